/*
 * Wraps nanobind callables in a Python function type that binds as a method, and assembles Python
 * classes, dataclasses and string enums from C++. A function is created either by make_function,
 * where calls go straight to the nanobind callable, or by make_bound_function, where a
 * SignatureBinder made by parse_signature first sorts the arguments into one value per parameter.
 * ClassBuilder gathers such functions and other attributes in one namespace dict, which build or
 * build_dataclass turns into a class. init_classes has to run before the first function object is
 * created, because it readies their shared type.
 */
#include "runtime/classes.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolva::rt {

namespace {

// A thin callable around a nanobind function: binds as a method, and has a __dict__ so the
// usual function decorations (abc.abstractmethod, inspect.markcoroutinefunction,
// functools.wraps) work on it.
struct FunctionObject {
    // A strong reference to the nanobind callable that does the work; fn_clear drops it.
    PyObject_HEAD PyObject* impl;
    // Owned, and the storage behind `__dict__`: new_function puts the name and module here, and
    // decorations add their attributes to it.
    PyObject* dict;
    // The entry point of this one object, fn_vectorcall or bound_vectorcall. The interpreter finds
    // it through tp_vectorcall_offset, so two functions of the same type can treat their arguments
    // differently.
    vectorcallfunc vectorcall;
    detail::SignatureBinder* binder;  // owned; null: calls go to `impl` as they are
};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }
nb::handle impl_ref(nb::handle fn) { return as_fn(fn.ptr())->impl; }

// Passes `nargsf` on whole, with its flag bits, so that `impl` may still use the spare slot before
// `args` when the caller offered one.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_fn(self)->impl, args, nargsf, kwnames);
}

// Access through an instance gives a bound method, access through the class gives the function
// itself. The method-descriptor flag lets the interpreter skip this step and pass the instance as
// first argument, so both routes have to mean the same call.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_fn(self)->impl);
    Py_VISIT(as_fn(self)->dict);
    return 0;
}

// Runs from the collector and again from fn_dealloc. Py_CLEAR nulls each field before dropping its
// reference, so a second run finds nothing to release.
int fn_clear(PyObject* self) {
    Py_CLEAR(as_fn(self)->impl);
    Py_CLEAR(as_fn(self)->dict);
    return 0;
}

// Untracking comes first, so that a collection started by one of the releases below can't traverse
// a half-dismantled object. It also accepts an object that was never tracked, which happens when
// new_function fails to get a dict.
void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    detail::SignatureBinderDelete()(std::exchange(as_fn(self)->binder, nullptr));
    Py_TYPE(self)->tp_free(self);
}

PyObject* fn_repr(PyObject* self) {
    PyObject* d = as_fn(self)->dict;
    // A borrowed reference, so nothing is released here. A function whose `__qualname__` was
    // deleted falls back to its address.
    PyObject* q = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<function %U>", q);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// The generic getter and setter reach the dict through tp_dictoffset, so that slot and this table
// belong together.
PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type filled in at load time but unusable until init_classes has named and readied it.
PyTypeObject FunctionType = [] {
    PyTypeObject t = blank_type();
    // tp_name is set by init_classes, for the extension hosting this runtime.
    t.tp_basicsize = sizeof(FunctionObject);
    // METHOD_DESCRIPTOR lets `obj.f(x)` run as `f(obj, x)` without building a bound method.
    // HAVE_GC is needed because `impl` and `dict` can take part in reference cycles, and it
    // obliges new_function to allocate and track through the collector's API.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function implemented in C++.";
    // Calls that arrive as a tuple and a dict are unpacked and sent to the same `vectorcall`
    // field, so argument handling lives in one place.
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
    // A missing tuple or an index outside it is no error: the default is merely shown as "...".
    if (!nb::isinstance<nb::tuple>(defaults) || index < 0 || index >= static_cast<int>(nb::len(defaults))) {
        return "...";
    }
    nb::handle v = nb::borrow<nb::tuple>(defaults)[index];
    // The exact checks keep subclasses out, since their repr may be no literal: a member of an
    // int-based enum prints as something like `<Color.RED: 1>`. bool needs no exact check because
    // it can't be subclassed.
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
    // With one default of 5, "def f(x: int, y: int = \0) -> None" becomes "(x, y=5)": the
    // annotations and the return type go, and the index is resolved.
    auto open = nb_sig.find('(');
    // An empty result means there is no usable signature; make_function then leaves
    // `__text_signature__` unset.
    if (open == std::string::npos) return {};
    // Find the matching close of the parameter list.
    int depth = 0;
    size_t close = std::string::npos;
    char quote = 0;
    // The scan starts on the opening parenthesis itself, so depth goes to 1 at once and returns to
    // 0 exactly at its partner. Brackets inside quoted defaults are not counted.
    for (size_t i = open; i < nb_sig.size(); ++i) {
        char c = nb_sig[i];
        if (quote) {
            // Steps over the escaped character, so that an escaped quote doesn't end the literal.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"')
            quote = c;
        else if (c == '(' || c == '[' || c == '{')
            ++depth;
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
    // The outer parentheses are excluded this time, so a comma at depth 0 separates parameters
    // while the one in `dict[str, int]` does not.
    depth = 0;
    quote = 0;
    for (size_t i = open + 1; i < close; ++i) {
        char c = nb_sig[i];
        if (quote) {
            // Keeps the backslash and moves on to the character after it; the shared append below
            // then adds that one without testing it as a closing quote.
            if (c == '\\' && i + 1 < close)
                cur += c, c = nb_sig[++i];
            else if (c == quote)
                quote = 0;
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
    // An empty list "()" leaves `cur` empty and so yields no parameter at all.
    if (!cur.empty()) params.push_back(cur);
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    // Decides whether a default can stand in the text as it is. strtod has to consume the whole
    // string: "1.5" passes, "1.5x" does not. The test for emptiness matters because strtod also
    // stops at the terminator of an empty string.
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
        // The default is cut off before the annotation, so a colon inside a default value is never
        // taken for the one after the name.
        auto eq = p.find(" = ");
        if (eq != std::string::npos) {
            def = trim(p.substr(eq + 3));
            name = p.substr(0, eq);
        }
        // "*", "/" and "*args" have no colon of their own and keep their stars here, which is how
        // the parameter kinds survive.
        auto colon = name.find(':');
        if (colon != std::string::npos) name = name.substr(0, colon);
        name = trim(name);
        // Gives up on the whole signature, as leaving out one parameter would describe a different
        // function.
        if (name.empty()) return {};
        if (k) out += ", ";
        out += name;
        // For "\12", atoi reads the digits after the backslash and gives index 12.
        if (def.size() > 1 && def[0] == '\\' && std::isdigit(static_cast<unsigned char>(def[1]))) {
            // nanobind refers to a default by its index in the defaults tuple.
            def = resolve_default(defaults, std::atoi(def.c_str() + 1));
        }
        // A resolved default passes through the same test. The repr of a str is quoted and a
        // number parses, so both stay; anything else becomes "...", which is itself valid in a
        // text signature.
        if (!def.empty()) out += "=" + (literal(def) ? def : std::string("..."));
    }
    return out + ")";
}

}  // namespace

namespace detail {

// ---- signatures ------------------------------------------------------------------------------

struct SignatureBinder {
    enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
    // Plain data without a destructor: its pointers belong to the SignatureBinder once the Param
    // is in `params`. Until then whoever builds one has to release them by hand.
    struct Param {
        std::string name;
        PyObject* name_obj = nullptr;  // interned, owned
        Kind kind = Kind::PositionalOrKeyword;
        PyObject* default_ = nullptr;  // owned; null: required
    };
    // In signature order. The positional parameters fill the first `positional` places, which lets
    // bind use an argument's index as its parameter's index.
    std::vector<Param> params;
    size_t positional = 0;           // positional-only and positional-or-keyword parameters
    size_t positional_defaults = 0;  // how many of those have a default
    // Index in `params` of the parameter that collects surplus positional arguments, or -1 if
    // there is none; `var_keyword` is the same for surplus keywords.
    int var_positional = -1;
    int var_keyword = -1;
    std::string qualname;
    std::string text;  // the __text_signature__

    // Reference counts can't be touched once the interpreter is gone or shutting down, so the
    // references are left behind in that case.
    ~SignatureBinder() {
        if (!Py_IsInitialized() || Py_IsFinalizing()) return;
        for (Param& p : params) {
            Py_XDECREF(p.name_obj);
            Py_XDECREF(p.default_);
        }
    }

    // Python's own wording for argument errors, with the function's qualified name.
    [[noreturn]] void fail(const std::string& what) const { raise(PyExc_TypeError, qualname + "() " + what); }

    // Gives 'a', then 'a' and 'b', then 'a', 'b', and 'c', with the comma before "and" only from
    // three names on.
    static std::string quoted_list(const std::vector<const Param*>& names) {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += names.size() > 2 ? ", " : " ";
            if (i && i + 1 == names.size()) out += "and ";
            out += "'" + names[i]->name + "'";
        }
        return out;
    }

    // Two missing names read: f() missing 2 required positional arguments: 'a' and 'b'.
    [[noreturn]] void missing(const std::vector<const Param*>& names, bool keyword_only) const {
        std::string n = std::to_string(names.size());
        fail("missing " + n + " required " + (keyword_only ? "keyword-only" : "positional") + " argument" +
             (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
    }

    // With 3 positional parameters, 1 of them with a default, and 4 arguments, this says "takes
    // from 2 to 3 positional arguments but 4 were given". The singular "argument" is used only for
    // exactly one parameter without a default.
    [[noreturn]] void too_many(size_t given) const {
        std::string takes = positional_defaults ? "from " + std::to_string(positional - positional_defaults) + " to " +
                                                      std::to_string(positional)
                                                : std::to_string(positional);
        fail("takes " + takes + " positional argument" + (positional == 1 && !positional_defaults ? "" : "s") +
             " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    // The parameter named `key` that a keyword may fill, or -1.
    int find_keyword(PyObject* key, bool& positional_only) const {
        positional_only = false;
        for (size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) continue;
            // Parameter names are interned and keyword names in calls usually are too, so
            // comparing pointers settles the common case without looking at the text.
            bool same = p.name_obj == key;
            if (!same) {
                int r = PyUnicode_Compare(p.name_obj, key);
                // PyUnicode_Compare returns -1 both for "less" and for failure; only the error
                // indicator tells them apart.
                if (r == -1 && PyErr_Occurred()) throw nb::python_error();
                same = r == 0;
            }
            if (!same) continue;
            // Reported through the flag instead of as an error, because the name may still be
            // legal: for `f(a, /, **kw)` the call `f(1, a=2)` puts `a` into `kw`.
            if (p.kind == Kind::PositionalOnly) {
                positional_only = true;
                return -1;
            }
            return static_cast<int>(i);
        }
        return -1;
    }

    // Binds a vectorcall's arguments to one value per parameter, in order (strong references).
    void bind(PyObject* const* args, size_t nargs, PyObject* kwnames, std::vector<nb::object>& out) const {
        // An invalid object marks a parameter that has no value yet. The checks for repeated and
        // missing arguments below both rely on it.
        out.assign(params.size(), nb::object());
        size_t take = nargs < positional ? nargs : positional;
        for (size_t i = 0; i < take; ++i) out[i] = nb::borrow(args[i]);
        if (nargs > positional) {
            if (var_positional < 0) too_many(nargs);
            // For `f(a, *args)` called with 1, 2, 3, `a` takes 1 and this tuple becomes (2, 3).
            // PyTuple_SET_ITEM steals a reference, hence the new one taken for each item.
            nb::object rest = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(nargs - positional)));
            if (!rest.is_valid()) throw nb::python_error();
            for (size_t i = positional; i < nargs; ++i) {
                PyTuple_SET_ITEM(rest.ptr(), static_cast<Py_ssize_t>(i - positional), Py_NewRef(args[i]));
            }
            out[static_cast<size_t>(var_positional)] = std::move(rest);
        }
        nb::object extra;
        // Valid only when the signature has a `**` parameter, so its validity serves below as the
        // test for whether unknown keywords are accepted.
        if (var_keyword >= 0) extra = nb::dict();
        if (kwnames) {
            Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
            std::string positional_only_names;
            for (Py_ssize_t k = 0; k < nk; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // A vectorcall lays the keyword values directly after the positional ones, in the
                // order of `kwnames`.
                PyObject* value = args[nargs + static_cast<size_t>(k)];
                bool positional_only = false;
                int at = find_keyword(key, positional_only);
                if (at >= 0) {
                    // The place was already filled by a positional argument, as in `f(1, a=2)` for
                    // `f(a)`.
                    if (out[static_cast<size_t>(at)].is_valid()) {
                        fail("got multiple values for argument '" + params[static_cast<size_t>(at)].name + "'");
                    }
                    out[static_cast<size_t>(at)] = nb::borrow(value);
                } else if (extra.is_valid()) {
                    // Tested before `positional_only`, so that a `**` parameter takes a keyword
                    // that shares its name with a positional-only parameter.
                    if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw nb::python_error();
                } else if (positional_only) {
                    // Collected instead of raised at once, so that one message can name all of
                    // them.
                    if (!positional_only_names.empty()) positional_only_names += ", ";
                    positional_only_names += utf8(key);
                } else {
                    fail("got an unexpected keyword argument '" + utf8(key) + "'");
                }
            }
            if (!positional_only_names.empty()) {
                fail("got some positional-only arguments passed as keyword arguments: '" + positional_only_names + "'");
            }
        }
        // Moved in even when empty, so the C++ callable gets an empty dict and not a missing
        // value. The empty tuple below does the same for `*args`.
        if (var_keyword >= 0) out[static_cast<size_t>(var_keyword)] = std::move(extra);
        if (var_positional >= 0 && !out[static_cast<size_t>(var_positional)].is_valid()) {
            out[static_cast<size_t>(var_positional)] = nb::tuple();
        }
        // Runs after both starred parameters have their values, so neither can be counted as
        // missing. Gathering the names first lets one error list them all, with positional ones
        // reported before keyword-only ones.
        std::vector<const Param*> missing_positional, missing_keyword;
        for (size_t i = 0; i < params.size(); ++i) {
            if (out[i].is_valid()) continue;
            const Param& p = params[i];
            if (p.default_) {
                // Each call receives the same default object, so a mutable default is shared
                // between calls, as in Python.
                out[i] = nb::borrow(p.default_);
            } else if (p.kind == Kind::KeywordOnly) {
                missing_keyword.push_back(&p);
            } else {
                missing_positional.push_back(&p);
            }
        }
        if (!missing_positional.empty()) missing(missing_positional, false);
        if (!missing_keyword.empty()) missing(missing_keyword, true);
    }

    // True when a call with these arguments needs no binding at all.
    bool passes_through(size_t nargs, PyObject* kwnames) const {
        // The second comparison rules out starred and keyword-only parameters. For `f(a, b=1)`,
        // two positional arguments pass through while one needs bind to add the default.
        return !kwnames && nargs == positional && positional == params.size();
    }
};

// Defined here, where SignatureBinder is a complete type. Null is accepted, and functions from
// make_function do hand one over.
void SignatureBinderDelete::operator()(SignatureBinder* b) const noexcept { delete b; }

namespace {

std::string trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\n"), b = s.find_last_not_of(" \t\n");
    return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

// Bytes from 0x80 up are accepted, so UTF-8 names pass without a check of their Unicode class. The
// casts to unsigned char keep such bytes from reaching the ctype functions as negative values.
bool is_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return false;
    }
    return true;
}

// The object a literal default stands for, or null when it is no literal this parser knows.
PyObject* literal_value(const std::string& v) {
    // Returns a new reference in each case, which the caller has to release or store.
    if (v == "None") return Py_NewRef(Py_None);
    if (v == "True") return Py_NewRef(Py_True);
    if (v == "False") return Py_NewRef(Py_False);
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
        std::string text;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            char c = v[i];
            // The bound leaves out the closing quote, so a backslash just before it is kept as an
            // ordinary character. Apart from \n and \t, an escaped character stands for itself.
            if (c == '\\' && i + 2 < v.size()) {
                char e = v[++i];
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            text += c;
        }
        return str_from_utf8(text).release().ptr();
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't reset it on success, so an old value would make a
    // good number look bad. Text such as "2.5" stops at the point and goes on to strtod.
    errno = 0;
    long long as_int = std::strtoll(v.c_str(), &end, 10);
    if (!v.empty() && end && *end == 0 && errno == 0) return PyLong_FromLongLong(as_int);
    double as_float = std::strtod(v.c_str(), &end);
    if (!v.empty() && end && *end == 0) return PyFloat_FromDouble(as_float);
    return nullptr;
}

// Splits at the commas that are not inside a quoted literal.
std::vector<std::string> split_parameters(std::string_view text) {
    // Turns "sep=',', n=1" into "sep=','" and "n=1". Brackets are not tracked, so a default
    // written as a tuple would be split at its commas.
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\' && i + 1 < text.size()) {
                cur += c;
                c = text[++i];
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ',') {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    std::string last = trim(cur);
    // Empty text means no parameters, but "a," yields "a" and an empty item, which parse_signature
    // refuses.
    if (!last.empty() || !out.empty()) out.push_back(last);
    return out;
}

}  // namespace

// Reads the items from left to right into `params`, and in parallel into `shown`, the pieces of
// the text signature. An `arity` of SIZE_MAX turns off the comparison with the C++ callable. A bad
// signature raises TypeError when the function is defined, not when it is called.
BinderPtr parse_signature(const char* sig, size_t arity, const char* qualname, const std::vector<Default>& defaults) {
    BinderPtr b(new SignatureBinder());
    b->qualname = qualname ? qualname : "<function>";
    // Never returns, since raise throws; the code after each call relies on that.
    auto refuse = [&](const std::string& why) -> void {
        raise(PyExc_TypeError, "signature \"" + std::string(sig) + "\" of " + b->qualname + ": " + why);
    };
    using Kind = SignatureBinder::Kind;
    bool keyword_only = false;
    std::vector<std::string> shown;
    for (const std::string& item : split_parameters(sig)) {
        if (item.empty()) refuse("empty parameter");
        if (b->var_keyword >= 0) refuse("nothing may follow **kwargs");
        // A "/" acts backwards, on everything read so far. `positional` counts both positional
        // kinds together and so needs no correction.
        if (item == "/") {
            if (keyword_only || b->params.empty()) refuse("misplaced '/'");
            for (auto& p : b->params) p.kind = Kind::PositionalOnly;
            shown.push_back(item);
            continue;
        }
        // A bare "*" appears in the shown text but adds no parameter, so it doesn't count towards
        // the arity; the same goes for "/".
        if (item == "*") {
            if (keyword_only) refuse("misplaced '*'");
            keyword_only = true;
            shown.push_back(item);
            continue;
        }
        SignatureBinder::Param p;
        std::string name = item;
        std::string value;
        // Has to be tested before the single star, which would match this item as well.
        if (item.rfind("**", 0) == 0) {
            p.kind = Kind::VarKeyword;
            name = trim(item.substr(2));
            // The parameter is appended further down, so the current size is the index it will
            // get.
            b->var_keyword = static_cast<int>(b->params.size());
        } else if (item[0] == '*') {
            if (keyword_only) refuse("misplaced '*args'");
            p.kind = Kind::VarPositional;
            name = trim(item.substr(1));
            b->var_positional = static_cast<int>(b->params.size());
            // Whatever follows `*args` can only be given by keyword, just as after a bare "*".
            keyword_only = true;
        } else {
            // Splits at the first "=", so a default that contains one, as in sep='=', stays whole.
            auto eq = item.find('=');
            if (eq != std::string::npos) {
                name = trim(item.substr(0, eq));
                value = trim(item.substr(eq + 1));
            }
            p.kind = keyword_only ? Kind::KeywordOnly : Kind::PositionalOrKeyword;
        }
        if (!is_identifier(name)) refuse("'" + name + "' is not a parameter name");
        for (auto& q : b->params) {
            if (q.name == name) refuse("duplicate parameter '" + name + "'");
        }
        p.name = name;
        std::string shown_item = item;
        // Defaults supplied as objects may have no literal form, so the text shows them as "...".
        // Giving one here and in the signature as well is refused.
        for (const Default& d : defaults) {
            if (name != d.name) continue;
            if (!value.empty()) refuse("'" + name + "' has a default in the signature and another one given");
            p.default_ = Py_NewRef(d.value.ptr());
            shown_item = name + "=...";
        }
        if (p.default_) {
            // Supplied apart from the text.
        } else if (!value.empty()) {
            p.default_ = literal_value(value);
            if (!p.default_) {
                // literal_value can also fail inside the Python API and leave an error set; it is
                // cleared so that the refusal below is the one reported.
                PyErr_Clear();
                refuse("the default of '" + name + "' is no literal (None, True, False, a number or a quoted string)");
            }
            // Shows the value as Python prints it, not as it was typed: `x = 1e3` becomes
            // "x=1000.0".
            nb::object r = nb::steal(PyObject_Repr(p.default_));
            if (!r.is_valid()) throw nb::python_error();
            shown_item = name + "=" + utf8(r);
        } else if (p.kind == Kind::PositionalOrKeyword && b->positional_defaults && !p.default_) {
            refuse("parameter without a default follows parameter with a default");
        }
        // Interned so that find_keyword can match by pointer.
        p.name_obj = PyUnicode_InternFromString(name.c_str());
        if (!p.name_obj) {
            // `p` is not in `params` yet, so the binder's destructor wouldn't release its default.
            Py_XDECREF(p.default_);
            throw nb::python_error();
        }
        if (p.kind == Kind::PositionalOrKeyword) {
            ++b->positional;
            if (p.default_) ++b->positional_defaults;
        }
        b->params.push_back(std::move(p));
        shown.push_back(shown_item);
    }
    // Starred parameters count as one each, matching the single tuple or dict that bind produces
    // for them.
    if (arity != SIZE_MAX && b->params.size() != arity) {
        refuse("names " + std::to_string(b->params.size()) + " parameters, the C++ callable takes " +
               std::to_string(arity));
    }
    b->text = "(";
    for (size_t i = 0; i < shown.size(); ++i) b->text += (i ? ", " : "") + shown[i];
    b->text += ")";
    return b;
}

}  // namespace detail

namespace {

PyObject* bound_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_fn(self);
    const detail::SignatureBinder& b = *fn->binder;
    size_t nargs = PyVectorcall_NARGS(nargsf);
    // The arguments are already one per parameter and in order, so the caller's array is handed on
    // without a copy.
    if (b.passes_through(nargs, kwnames)) return PyObject_Vectorcall(fn->impl, args, nargsf, nullptr);
    try {
        std::vector<nb::object> bound;
        b.bind(args, nargs, kwnames, bound);
        std::vector<PyObject*> flat(bound.size());
        // `flat` holds borrowed pointers; `bound` keeps the values alive until the call has
        // returned.
        for (size_t i = 0; i < bound.size(); ++i) flat[i] = bound[i].ptr();
        // The count goes without the offset flag, because `flat` has no spare slot before its
        // first element.
        return PyObject_Vectorcall(fn->impl, flat.data(), flat.size(), nullptr);
    } catch (...) {
        // The interpreter calls this through a C function pointer, which no C++ exception may
        // cross; it becomes the pending Python error instead.
        restore_error(std::current_exception());
        return nullptr;
    }
}

}  // namespace

namespace detail {
// Gives "arg0" to "arg15" for the first 16 positions and the same "arg" for any later one, so
// names are distinct only up to there. The strings are static and need no release.
const char* positional_name(size_t i) noexcept {
    static const char* names[] = {"arg0", "arg1", "arg2",  "arg3",  "arg4",  "arg5",  "arg6",  "arg7",
                                  "arg8", "arg9", "arg10", "arg11", "arg12", "arg13", "arg14", "arg15"};
    return i < 16 ? names[i] : "arg";
}
}  // namespace detail

namespace {

// A function object around `impl` with its name, qualified name and module; its dictionary, for
// the caller to complete, is returned beside it.
std::pair<nb::object, nb::dict> new_function(nb::object impl, vectorcallfunc call, detail::BinderPtr binder,
                                             const char* name, const char* qualname, const char* module) {
    auto* self = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!self) throw nb::python_error();
    // PyObject_GC_New doesn't clear the memory past the header, so each field is set before `fn`
    // takes ownership: from then on a failure runs fn_dealloc, which reads them all.
    self->impl = impl.release().ptr();
    self->dict = PyDict_New();
    self->vectorcall = call;
    self->binder = binder.release();
    nb::object fn = nb::steal(reinterpret_cast<PyObject*>(self));
    if (!self->dict) throw nb::python_error();
    // Tracked only once the fields are valid, as the collector may traverse the object from this
    // point on.
    PyObject_GC_Track(fn.ptr());
    // Another reference to the same dict, not a copy, so entries the caller adds later show up on
    // the function.
    nb::dict d = nb::borrow<nb::dict>(self->dict);
    d["__name__"] = name;
    d["__qualname__"] = qualname ? qualname : name;
    if (module) d["__module__"] = module;
    return {fn, d};
}

}  // namespace

// No binder is used here: nanobind itself checks and converts the arguments, and this wrapper only
// adds the name, the text signature and the method behaviour.
nb::object make_function(nb::object impl, const char* name, const char* qualname, const char* module, bool coroutine) {
    auto [fn, d] = new_function(std::move(impl), fn_vectorcall, nullptr, name, qualname, module);
    // nanobind's docstring already starts with the signature.
    d["__doc__"] = nb::getattr(impl_ref(fn), "__doc__", nb::none());
    // One entry per overload. A text signature can describe only one, so an overloaded function
    // gets none.
    nb::object sigs = nb::getattr(impl_ref(fn), "__nb_signature__", nb::none());
    if (nb::isinstance<nb::tuple>(sigs) && nb::len(sigs) == 1) {
        std::string text = text_signature(nb::cast<std::string>(sigs[0][0]), sigs[0][2]);
        if (!text.empty()) d["__text_signature__"] = text;
    }
    // The marker makes `inspect.iscoroutinefunction` true for a function whose code is C++. It is
    // set on the wrapper, the object callers see.
    if (coroutine) cached_import("inspect", "markcoroutinefunction")(fn);
    return fn;
}

namespace detail {

nb::object make_bound_function(nb::object impl, BinderPtr binder, const char* name, const char* qualname,
                               const char* module, bool coroutine, const char* doc) {
    // Copied before `binder` is moved into the new function on the next line.
    std::string text = binder->text;
    auto [fn, d] = new_function(std::move(impl), bound_vectorcall, std::move(binder), name, qualname, module);
    // Taken from the caller alone; the docstring of `impl` is not consulted here.
    d["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    d["__text_signature__"] = text;
    if (coroutine) cached_import("inspect", "markcoroutinefunction")(fn);
    return fn;
}

// The first decorator ends up innermost: for {a, b} the result is b(a(fn)).
nb::object apply_decorators(nb::object fn, const Options& options) {
    for (const nb::object& d : options.decorators) fn = d(fn);
    return fn;
}

}  // namespace detail

// The namespace begins with the two entries a class statement would set itself; later calls can
// overwrite them, like any other name.
ClassBuilder::ClassBuilder(std::string name, nb::handle module)
    : name_(std::move(name)), qualname_(name_), module_(nb::borrow(module)) {
    module_name_ = nb::cast<std::string>(module.attr("__name__"));
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = qualname_;
}

// Call order is the order of the bases, and so affects the method resolution order of the class
// made by build.
ClassBuilder& ClassBuilder::base(nb::handle b) {
    bases_.push_back(nb::borrow(b));
    return *this;
}
ClassBuilder& ClassBuilder::metaclass(nb::handle m) {
    metaclass_ = nb::borrow(m);
    return *this;
}
// A keyword of the class statement, as in `class C(Base, key=value)`; build passes it to
// types.new_class.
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
// The None between setter and doc is the deleter, so `del obj.name` fails. With no `doc`, property
// takes the docstring of the getter.
ClassBuilder& ClassBuilder::put_property(const char* name, nb::object getter, nb::object setter, const char* doc) {
    nb::handle property = reinterpret_cast<PyObject*>(&PyProperty_Type);
    ns_[name] = property(getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
    return *this;
}
// The name has to be in the namespace already. The flag is stored on the function object, and
// ABCMeta looks for it when the class is created.
void ClassBuilder::mark_abstract(const char* name) {
    nb::object fn = ns_[name];
    fn.attr("__isabstractmethod__") = true;
}

// The stub takes any arguments and raises NotImplementedError with the qualified name, which a
// subclass meets when it calls up through `super()`.
ClassBuilder& ClassBuilder::def_abstract(const char* name, bool coroutine, const char* doc) {
    std::string qn = qualify(name);
    nb::object fn;
    if (coroutine) {
        fn = function(
            [qn](nb::args, nb::kwargs) -> Task<> {
                // The unreachable co_return below is what makes this lambda a coroutine and lets
                // it return a Task.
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

// Unlike the overload above, this one checks calls against `sig` first, so wrong arguments raise
// TypeError before NotImplementedError. The stub takes `nb::args`, so there is no parameter count
// to compare and SIZE_MAX is passed.
ClassBuilder& ClassBuilder::def_abstract(const char* name, const char* sig, FunctionKind kind, const char* doc) {
    std::string qn = qualify(name);
    auto binder = detail::parse_signature(sig, SIZE_MAX, qn.c_str());
    nb::object impl;
    if (kind == FunctionKind::Async) {
        impl = nb::cpp_function([qn](nb::args) -> Task<> {
            raise(PyExc_NotImplementedError, qn);
            co_return;
        });
    } else {
        impl = nb::cpp_function([qn](nb::args) -> nb::object { raise(PyExc_NotImplementedError, qn); });
    }
    put(name, detail::make_bound_function(std::move(impl), std::move(binder), name, qn.c_str(), module_name_.c_str(),
                                          kind == FunctionKind::Async, doc));
    mark_abstract(name);
    return *this;
}

// Uses only the builder's name, module and namespace. Bases come from `options`, and those set
// with base, metaclass or keyword play no part.
nb::object ClassBuilder::build_dataclass(const std::vector<Field>& fields, const DataclassOptions& options,
                                         bool publish) {
    nb::object cls = make_dataclass(name_.c_str(), module_, fields, options, ns_, false);
    if (publish) module_.attr(name_.c_str()) = cls;
    return cls;
}

nb::object ClassBuilder::build(bool publish) {
    // The tuple steals a reference for each base, hence the inc_ref; `bases_` keeps its own.
    nb::tuple bases = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(bases_.size())));
    for (size_t i = 0; i < bases_.size(); ++i) {
        PyTuple_SET_ITEM(bases.ptr(), static_cast<Py_ssize_t>(i), bases_[i].inc_ref().ptr());
    }
    nb::dict kwds;
    for (auto [k, v] : keywords_) kwds[k] = v;
    if (metaclass_.is_valid()) kwds["metaclass"] = metaclass_;
    // A second handle on the same dict, captured by the callback so that it stays alive while the
    // class is being created.
    nb::dict body = ns_;
    // types.new_class resolves the metaclass, runs __prepare__ and __init_subclass__ as the
    // class statement would; the body callback only copies our namespace in.
    // The namespace may be a mapping of the metaclass's own (an enum's member dict): assign
    // through its __setitem__, never around it.
    nb::object exec_body = nb::cpp_function([body](nb::handle target) {
        for (auto [k, v] : body) {
            if (PyObject_SetItem(target.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
        }
    });
    nb::object cls = cached_import("types", "new_class")(name_, bases, kwds, exec_body);
    if (publish) module_.attr(name_.c_str()) = cls;
    return cls;
}

// Describes each field through `dataclasses.field` and leaves the rest to the standard library, so
// its rules hold: giving both a value and a factory, for example, raises ValueError.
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
        // Three states: true, false, and None for "not set", in which case the field follows its
        // `compare` setting.
        kw["hash"] = f.hash ? nb::object(nb::bool_(*f.hash)) : nb::none();
        kw["init"] = f.init;
        // Passed only when set. An explicit False would override the class-wide `kw_only` option
        // for this field.
        if (f.kw_only) kw["kw_only"] = true;
        nb::object spec = field_fn(**kw);
        // A field without a type is annotated as `Any`, since a dataclass field has to have an
        // annotation.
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
    // Names the module the class belongs to; without it pickle would look for the class in the
    // wrong place.
    kw["module"] = module.attr("__name__");
    nb::object cls = cached_import("dataclasses", "make_dataclass")(name, specs, **kw);
    if (publish) module.attr(name) = cls;
    return cls;
}

// Members keep the order of the list, and a repeated value makes an alias of the earlier member.
// Module and qualified name are given outright because enum would otherwise guess the module from
// the calling Python frame.
nb::object make_str_enum_with_values(const char* name, nb::handle module,
                                     const std::vector<std::pair<std::string, std::string>>& members, bool publish) {
    nb::list items;
    for (auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object module_name = module.attr("__name__");
    nb::object cls =
        cached_import("enum", "StrEnum")(name, items, nb::arg("module") = module_name, nb::arg("qualname") = name);
    if (publish) module.attr(name) = cls;
    return cls;
}

// The case where each member's value equals its name.
nb::object make_str_enum(const char* name, nb::handle module, const std::vector<std::string>& names, bool publish) {
    std::vector<std::pair<std::string, std::string>> members;
    members.reserve(names.size());
    for (auto& n : names) members.emplace_back(n, n);
    return make_str_enum_with_values(name, module, members, publish);
}

void init_classes(std::string_view host) {
    // A repeated call does nothing, so the type keeps the name built from the first `host`.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = runtime_type_name(host, "Function");
    // Fills in the inherited slots and sets the READY flag tested above; the name has to be in
    // place by then.
    if (PyType_Ready(&FunctionType) < 0) throw nb::python_error();
}

}  // namespace tolva::rt
