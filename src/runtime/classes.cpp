#include "runtime/classes.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tolva::rt {

namespace {

// A thin callable around a nanobind function: binds as a method, and has a __dict__ so the
// usual function decorations (abc.abstractmethod, inspect.markcoroutinefunction,
// functools.wraps) work on it.
struct FunctionObject {
    PyObject_HEAD
    PyObject* impl;
    PyObject* dict;
    vectorcallfunc vectorcall;
};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }
nb::handle impl_ref(nb::handle fn) { return as_fn(fn.ptr())->impl; }

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_fn(self)->impl, args, nargsf, kwnames);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_fn(self)->impl);
    Py_VISIT(as_fn(self)->dict);
    return 0;
}

int fn_clear(PyObject* self) {
    Py_CLEAR(as_fn(self)->impl);
    Py_CLEAR(as_fn(self)->dict);
    return 0;
}

void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* fn_repr(PyObject* self) {
    PyObject* d = as_fn(self)->dict;
    PyObject* q = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<function %U>", q);
    return PyUnicode_FromFormat("<function at %p>", self);
}

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "tolva_computer_use.Function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function implemented in C++.";
    t.tp_call = PyVectorcall_Call;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_descr_get = fn_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_getset = fn_getset;
    t.tp_traverse = fn_traverse;
    t.tp_clear = fn_clear;
    t.tp_dealloc = fn_dealloc;
    t.tp_repr = fn_repr;
    return t;
}();

// The repr of a simple default value (None, bool, int, float, str), else "...".
std::string resolve_default(nb::handle defaults, int index) {
    if (!nb::isinstance<nb::tuple>(defaults) || index < 0 || index >= static_cast<int>(nb::len(defaults))) {
        return "...";
    }
    nb::handle v = nb::borrow<nb::tuple>(defaults)[index];
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) ||
        PyUnicode_CheckExact(v.ptr())) {
        return nb::cast<std::string>(nb::repr(v));
    }
    return "...";
}

// inspect.signature() reads "__text_signature__" on method-descriptor-like callables. Builds it
// from nanobind's own signature line, keeping parameter names, kinds and literal defaults (other
// defaults become "..."), since the text form cannot carry annotations.
std::string text_signature(const std::string& nb_sig, nb::handle defaults) {
    auto open = nb_sig.find('(');
    if (open == std::string::npos) return {};
    // Find the matching close of the parameter list.
    int depth = 0;
    size_t close = std::string::npos;
    char quote = 0;
    for (size_t i = open; i < nb_sig.size(); ++i) {
        char c = nb_sig[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) {
                close = i;
                break;
            }
        }
    }
    if (close == std::string::npos) return {};
    std::vector<std::string> params;
    std::string cur;
    depth = 0;
    quote = 0;
    for (size_t i = open + 1; i < close; ++i) {
        char c = nb_sig[i];
        if (quote) {
            if (c == '\\' && i + 1 < close) cur += c, c = nb_sig[++i];
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            params.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) params.push_back(cur);
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    auto literal = [](const std::string& v) {
        if (v == "None" || v == "True" || v == "False" || v == "...") return true;
        if (!v.empty() && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) return true;
        char* end = nullptr;
        std::strtod(v.c_str(), &end);
        return !v.empty() && end && *end == 0;
    };
    std::string out = "(";
    for (size_t k = 0; k < params.size(); ++k) {
        std::string p = trim(params[k]);
        std::string name = p, def;
        auto eq = p.find(" = ");
        if (eq != std::string::npos) {
            def = trim(p.substr(eq + 3));
            name = p.substr(0, eq);
        }
        auto colon = name.find(':');
        if (colon != std::string::npos) name = name.substr(0, colon);
        name = trim(name);
        if (name.empty()) return {};
        if (k) out += ", ";
        out += name;
        if (def.size() > 1 && def[0] == '\\' && std::isdigit(static_cast<unsigned char>(def[1]))) {
            // nanobind refers to a default by its index in the defaults tuple.
            def = resolve_default(defaults, std::atoi(def.c_str() + 1));
        }
        if (!def.empty()) out += "=" + (literal(def) ? def : std::string("..."));
    }
    return out + ")";
}

}  // namespace

namespace detail {
const char* positional_name(size_t i) noexcept {
    static const char* names[] = {"arg0", "arg1", "arg2",  "arg3",  "arg4",  "arg5",  "arg6",  "arg7",
                                  "arg8", "arg9", "arg10", "arg11", "arg12", "arg13", "arg14", "arg15"};
    return i < 16 ? names[i] : "arg";
}
}  // namespace detail

nb::object make_function(nb::object impl, const char* name, const char* qualname, const char* module,
                         bool coroutine) {
    auto* self = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!self) throw nb::python_error();
    self->impl = impl.release().ptr();
    self->dict = PyDict_New();
    self->vectorcall = fn_vectorcall;
    nb::object fn = nb::steal(reinterpret_cast<PyObject*>(self));
    if (!self->dict) throw nb::python_error();
    PyObject_GC_Track(fn.ptr());
    nb::dict d = nb::borrow<nb::dict>(self->dict);
    d["__name__"] = name;
    d["__qualname__"] = qualname ? qualname : name;
    if (module) d["__module__"] = module;
    // nanobind's docstring already starts with the signature.
    d["__doc__"] = nb::getattr(impl_ref(fn), "__doc__", nb::none());
    nb::object sigs = nb::getattr(impl_ref(fn), "__nb_signature__", nb::none());
    if (nb::isinstance<nb::tuple>(sigs) && nb::len(sigs) == 1) {
        std::string text = text_signature(nb::cast<std::string>(sigs[0][0]), sigs[0][2]);
        if (!text.empty()) d["__text_signature__"] = text;
    }
    if (coroutine) {
        cached_import("inspect", "markcoroutinefunction")(fn);
    }
    return fn;
}

ClassBuilder::ClassBuilder(std::string name, nb::handle module)
    : name_(std::move(name)), qualname_(name_), module_(nb::borrow(module)) {
    module_name_ = nb::cast<std::string>(module.attr("__name__"));
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = qualname_;
}

ClassBuilder& ClassBuilder::base(nb::handle b) {
    bases_.push_back(nb::borrow(b));
    return *this;
}
ClassBuilder& ClassBuilder::metaclass(nb::handle m) {
    metaclass_ = nb::borrow(m);
    return *this;
}
ClassBuilder& ClassBuilder::keyword(const char* key, nb::handle value) {
    keywords_[key] = value;
    return *this;
}
ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = text;
    return *this;
}
ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    ns_[name] = value;
    return *this;
}
ClassBuilder& ClassBuilder::put(const char* name, nb::object value) {
    ns_[name] = value;
    return *this;
}
ClassBuilder& ClassBuilder::put_wrapped(const char* name, nb::object fn, Wrap how) {
    PyObject* w = how == Wrap::Static ? PyStaticMethod_New(fn.ptr()) : PyClassMethod_New(fn.ptr());
    if (!w) throw nb::python_error();
    ns_[name] = nb::steal(w);
    return *this;
}
ClassBuilder& ClassBuilder::put_property(const char* name, nb::object getter, nb::object setter, const char* doc) {
    nb::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);
    ns_[name] = property(getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    return *this;
}
void ClassBuilder::mark_abstract(const char* name) {
    nb::object fn = ns_[name];
    fn.attr("__isabstractmethod__") = true;
}

ClassBuilder& ClassBuilder::def_abstract(const char* name, bool coroutine, const char* doc) {
    std::string qn = qualify(name);
    nb::object fn;
    if (coroutine) {
        fn = function(
            [qn](nb::args, nb::kwargs) -> Task<> {
                raise(PyExc_NotImplementedError, qn);
                co_return;
            },
            {name, qn.c_str(), module_name_.c_str()});
    } else {
        fn = function([qn](nb::args, nb::kwargs) -> nb::object { raise(PyExc_NotImplementedError, qn); },
                      {name, qn.c_str(), module_name_.c_str()});
    }
    if (doc) fn.attr("__doc__") = doc;
    put(name, fn);
    mark_abstract(name);
    return *this;
}

nb::object ClassBuilder::build(bool publish) {
    nb::tuple bases = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(bases_.size())));
    for (size_t i = 0; i < bases_.size(); ++i) {
        PyTuple_SET_ITEM(bases.ptr(), static_cast<Py_ssize_t>(i), bases_[i].inc_ref().ptr());
    }
    nb::dict kwds;
    for (auto [k, v] : keywords_) kwds[k] = v;
    if (metaclass_.is_valid()) kwds["metaclass"] = metaclass_;
    nb::dict body = ns_;
    // types.new_class resolves the metaclass, runs __prepare__ and __init_subclass__ as the
    // class statement would; the body callback only copies our namespace in.
    nb::object exec_body = nb::cpp_function([body](nb::dict target) {
        for (auto [k, v] : body) target[k] = v;
    });
    nb::object cls = cached_import("types", "new_class")(name_, bases, kwds, exec_body);
    if (publish) module_.attr(name_.c_str()) = cls;
    return cls;
}

nb::object make_dataclass(const char* name, nb::handle module, const std::vector<Field>& fields,
                          const DataclassOptions& options, nb::dict extra, bool publish) {
    nb::handle field_fn = cached_import("dataclasses", "field");
    nb::handle any = cached_import("typing", "Any");
    nb::list specs;
    for (const Field& f : fields) {
        nb::dict kw;
        if (f.value) kw["default"] = *f.value;
        if (f.factory.is_valid()) kw["default_factory"] = f.factory;
        kw["repr"] = f.repr;
        kw["compare"] = f.compare;
        kw["hash"] = f.hash ? nb::object(nb::bool_(*f.hash)) : nb::none();
        kw["init"] = f.init;
        if (f.kw_only) kw["kw_only"] = true;
        nb::object spec = field_fn(**kw);
        specs.append(nb::make_tuple(f.name, f.type.is_valid() ? f.type : nb::borrow(any), spec));
    }
    nb::dict kw;
    nb::list bases;
    for (auto& b : options.bases) bases.append(b);
    kw["bases"] = nb::tuple(bases);
    kw["namespace"] = extra;
    kw["frozen"] = options.frozen;
    kw["eq"] = options.eq;
    kw["order"] = options.order;
    kw["kw_only"] = options.kw_only;
    kw["slots"] = options.slots;
    if (options.unsafe_hash) kw["unsafe_hash"] = *options.unsafe_hash;
    kw["module"] = module.attr("__name__");
    nb::object cls = cached_import("dataclasses", "make_dataclass")(name, specs, **kw);
    if (publish) module.attr(name) = cls;
    return cls;
}

nb::object make_str_enum_with_values(const char* name, nb::handle module,
                                     const std::vector<std::pair<std::string, std::string>>& members, bool publish) {
    nb::list items;
    for (auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object module_name = module.attr("__name__");
    nb::object cls = cached_import("enum", "StrEnum")(name, items, nb::arg("module") = module_name,
                                                      nb::arg("qualname") = name);
    if (publish) module.attr(name) = cls;
    return cls;
}

nb::object make_str_enum(const char* name, nb::handle module, const std::vector<std::string>& names, bool publish) {
    std::vector<std::pair<std::string, std::string>> members;
    members.reserve(names.size());
    for (auto& n : names) members.emplace_back(n, n);
    return make_str_enum_with_values(name, module, members, publish);
}

void init_classes() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    if (PyType_Ready(&FunctionType) < 0) throw nb::python_error();
}

}  // namespace tolva::rt
