/*
 * Moves references, text and errors between C++ and the CPython API. Most helpers follow one
 * pattern: a null or negative result from the C API becomes nb::python_error, which takes the
 * pending Python error with it, and a new reference goes straight into a nanobind object through
 * steal. The raise functions fill the error indicator and throw at once, while restore_error goes
 * the other way, from a C++ exception to the indicator, and exception_object builds on it to
 * obtain an instance. The map inside cached_import is the one piece of state shared between calls,
 * and the GIL is what protects it.
 */
#include "runtime/python.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolva::rt {

// The pointer is cleared before the reference is dropped, because the decref can run a Python
// finalizer that comes back to this object; it then finds null, and a second reset does nothing.
void SafeRef::reset() noexcept {
    PyObject* p = std::exchange(ptr_, nullptr);
    if (!p) return;
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;  // leak: the interpreter is going away
    if (PyGILState_Check()) {
        Py_DECREF(p);
        return;
    }
    // This can block until another thread gives up the GIL, so a caller must not hold a lock that
    // the GIL's holder may be waiting for.
    PyGILState_STATE s = PyGILState_Ensure();
    Py_DECREF(p);
    PyGILState_Release(s);
}

nb::handle cached_import(const char* module, const char* attr) {
    // Keyed by the names' text; the map and the objects it holds are never released.
    static auto* cache = new std::map<std::pair<std::string, std::string>, PyObject*>();
    auto key = std::make_pair(std::string(module), std::string(attr));
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
    nb::object mod = nb::module_::import_(module);
    nb::object value = mod.attr(attr);
    PyObject* p = value.release().ptr();
    // The import above may let another thread run and store the same key first. emplace then
    // leaves that entry alone, and the reference returned here stays valid because it is never
    // released either.
    cache->emplace(std::move(key), p);
    return p;
}

nb::object import_module(const char* module) {
    PyObject* mod = PyImport_GetModule(nb::str(module).ptr());
    if (mod == Py_None) {
        // None in sys.modules blocks the import: the import statement raises ModuleNotFoundError,
        // and so does the full import below.
        Py_DECREF(mod);
        mod = nullptr;
    }
    if (!mod) {
        // A null result has two meanings: with an error set the look-up itself failed, without one
        // the module is just not in sys.modules and gets the full import.
        if (PyErr_Occurred()) throw nb::python_error();
        mod = PyImport_ImportModule(module);
        if (!mod) throw nb::python_error();
    }
    return nb::steal(mod);
}

nb::object import_attr(const char* module, const char* attr) { return import_module(module).attr(attr); }

bool module_findable(const char* module) {
    PyObject* loaded = nullptr;
    // Gives a strong reference in `loaded`, or null when the name is absent, hence the decref
    // below once it has been compared with None.
    if (PyDict_GetItemStringRef(PySys_GetObject("modules"), module, &loaded) < 0) throw nb::python_error();
    if (loaded) {
        bool usable = loaded != Py_None;
        Py_DECREF(loaded);
        return usable;
    }
    try {
        // find_spec returns None for an unknown top-level name, but for "a.b" with no "a" it
        // raises ModuleNotFoundError, an ImportError, which the handler turns into false.
        return !import_attr("importlib.util", "find_spec")(module).is_none();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

std::optional<nb::object> try_import_attr(const char* module, const char* attr) {
    nb::object mod;
    try {
        mod = import_module(module);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) return std::nullopt;
        throw;
    }
    PyObject* out = nullptr;
    // Outside the try on purpose: only a missing attribute gives nullopt here, so an ImportError
    // raised by a module's own __getattr__ propagates.
    if (PyObject_GetOptionalAttrString(mod.ptr(), attr, &out) < 0) throw nb::python_error();
    if (!out) return std::nullopt;
    return nb::steal(out);
}

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_subclass(nb::handle cls, nb::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Identity counts as equality for Py_EQ and Py_NE before any __eq__ runs, so a NaN object compared
// with itself by Py_EQ gives true, unlike `==` in Python.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool equals(nb::handle a, std::string_view text) { return compare(a, str_from_utf8(text), Py_EQ); }

nb::object attr_or_none(nb::handle o, const char* name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttrString(o.ptr(), name, &out) < 0) throw nb::python_error();
    return out ? nb::steal(out) : nb::none();
}

nb::object item_or_invalid(nb::handle mapping, const char* key) {
    PyObject* out = nullptr;
    if (PyMapping_GetOptionalItemString(mapping.ptr(), key, &out) < 0) throw nb::python_error();
    // For a missing key `out` is null and the result is an invalid object; a key stored with None
    // gives a valid None. Callers must test is_valid(), not is_none().
    return nb::steal(out);
}

nb::object item_or_invalid(nb::handle mapping, nb::handle key) {
    PyObject* out = nullptr;
    if (PyMapping_GetOptionalItem(mapping.ptr(), key.ptr(), &out) < 0) throw nb::python_error();
    return nb::steal(out);
}

nb::object item(nb::handle mapping, const char* key) {
    nb::object k = nb::str(key);
    PyObject* out = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

nb::object item_or(nb::handle mapping, const char* key, nb::handle fallback) {
    nb::object found = item_or_invalid(mapping, key);
    // The fallback is used only for an absent key: one mapped to None gives None.
    return found.is_valid() ? found : nb::borrow(fallback);
}

std::string type_name_of(nb::handle o) {
    return utf8(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))).attr("__name__"));
}

Utf8 utf8_view(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) raise(PyExc_TypeError, "expected a str, not " + type_name_of(s));
    Py_ssize_t size = 0;
    // These bytes belong to the str's own cached UTF-8 form, so the str itself is the owner that
    // keeps the view valid.
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) {
        return {nb::borrow(s), std::string_view(data, static_cast<size_t>(size))};
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw nb::python_error();
    nb::object owner = nb::steal(bytes);
    return {owner, std::string_view(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)))};
}

std::string utf8(nb::handle s) { return std::string(utf8_view(s).view); }

nb::str str_from_utf8(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

size_t code_points(std::string_view s) noexcept {
    size_t n = 0;
    // Counts the bytes that are not continuation bytes (10xxxxxx). "é" is C3 A9: C3 & C0 is C0 and
    // counts, A9 & C0 is 80 and does not, so the length is 1. The input must be well-formed UTF-8.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

const char* runtime_type_name(std::string_view host, std::string_view type) {
    // Leaked: a static type keeps reading its name until the process ends.
    auto* name = new std::string(host);
    name->append("._runtime.").append(type);
    return name->c_str();
}

bool is_cancellation(const nb::python_error& e) noexcept {
    // CancelledError, GeneratorExit, KeyboardInterrupt and SystemExit all derive from
    // BaseException but not from Exception; anything in that family must go through.
    PyObject* v = e.value().ptr();
    if (!v) return false;
    return !PyErr_GivenExceptionMatches(v, PyExc_Exception);
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
    // Rethrowing a null exception_ptr is undefined, so it is ruled out first.
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const nb::python_error& pe) {
        return is_cancellation(pe);
    } catch (...) {
        return false;
    }
}

void raise_instance(nb::handle exc) {
    // The indicator takes over a reference, so a new one is made and the caller keeps its own. The
    // python_error built next empties the indicator again.
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

nb::handle set_cause(nb::handle error, nb::handle cause) {
    if (cause.is_valid() && !cause.is_none()) {
        // Both setters steal a reference, so each gets its own. Setting the cause also sets
        // __suppress_context__; the context is set by hand because no handler is active here to
        // supply it.
        PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    }
    return error;
}

void raise_from(nb::handle error, nb::handle cause) { raise_instance(set_cause(error, cause)); }

void raise(nb::handle exc_type, nb::handle message) {
    PyObject* exc = PyObject_CallOneArg(exc_type.ptr(), message.ptr());
    // If the constructor itself fails, its error is the one thrown, in place of the requested
    // type.
    if (!exc) throw nb::python_error();
    PyErr_SetRaisedException(exc);
    throw nb::python_error();
}

void raise(nb::handle exc_type, std::string_view message) {
    nb::str msg(message.data(), message.size());
    raise(exc_type, msg);
}

void raise_from(nb::handle exc_type, std::string_view message, nb::handle cause) {
    nb::str msg(message.data(), message.size());
    PyObject* exc = PyObject_CallOneArg(exc_type.ptr(), msg.ptr());
    if (!exc) throw nb::python_error();
    raise_from(nb::steal(exc), cause);
}

namespace {
PyObject* builtin_type(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::stop_iteration:
            return PyExc_StopIteration;
        case nb::exception_type::index_error:
            return PyExc_IndexError;
        case nb::exception_type::key_error:
            return PyExc_KeyError;
        case nb::exception_type::value_error:
            return PyExc_ValueError;
        case nb::exception_type::type_error:
            return PyExc_TypeError;
        case nb::exception_type::buffer_error:
            return PyExc_BufferError;
        case nb::exception_type::import_error:
            return PyExc_ImportError;
        case nb::exception_type::attribute_error:
            return PyExc_AttributeError;
        default:
            return PyExc_RuntimeError;
    }
}
}  // namespace

// The order of the handlers matters: nanobind's exceptions and the specific standard ones derive
// from std::exception, so that handler has to come after them. A plain std::runtime_error("x")
// falls through to it and becomes RuntimeError("x"). `e` must not be null.
void restore_error(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        // restore() consumes the payload; work on a copy so the stored exception stays whole.
        nb::python_error copy(pe);
        copy.restore();
    } catch (const nb::builtin_exception& be) {
        PyErr_SetString(builtin_type(be.type()), be.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& x) {
        PyErr_SetString(PyExc_IndexError, x.what());
    } catch (const std::overflow_error& x) {
        PyErr_SetString(PyExc_OverflowError, x.what());
    } catch (const std::invalid_argument& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::domain_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::length_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::range_error& x) {
        PyErr_SetString(PyExc_ValueError, x.what());
    } catch (const std::bad_cast&) {
        PyErr_SetString(PyExc_TypeError, "value of unexpected type");
    } catch (const std::exception& x) {
        PyErr_SetString(PyExc_RuntimeError, x.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

nb::object exception_object(const std::exception_ptr& e) {
    // The caller's pending error, if there is one, is set aside and put back, so this can be
    // called while another error is being handled. A Python error comes back as the very object
    // `e` holds; a C++ one gives a new object at each call.
    PyObject* saved = PyErr_GetRaisedException();
    restore_error(e);
    PyObject* exc = PyErr_GetRaisedException();
    PyErr_SetRaisedException(saved);
    return nb::steal(exc);
}

std::string safe_repr(nb::handle o) noexcept {
    // repr runs Python code, which must not start with an error pending, so that error is parked
    // until the end.
    PyObject* saved = PyErr_GetRaisedException();
    std::string out;
    PyObject* r = PyObject_Repr(o.ptr());
    if (r) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(r, &n);
        if (s) out.assign(s, static_cast<size_t>(n));
        Py_DECREF(r);
    }
    // Covers a repr that raised, one that cannot be encoded as strict UTF-8 (a lone surrogate) and
    // one that is empty.
    if (out.empty()) out = "<unrepresentable object>";
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    return out;
}

}  // namespace tolva::rt
