// Small helpers at the edge between C++ and the interpreter: references that may be dropped on
// any thread, references pinned for the process, imports, checked predicates, UTF-8 text, error
// tests and raising Python exceptions from C++. Everything here needs the GIL unless it says
// otherwise.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::rt {

namespace nb = nanobind;

// An owned reference that can be released from a thread that does not hold the GIL
// (worker threads, destructors run after a blocking section). Dropping it during interpreter
// finalization leaks on purpose rather than touching a dying runtime.
class SafeRef {
public:
    SafeRef() noexcept = default;
    explicit SafeRef(nb::object o) noexcept : ptr_(o.release().ptr()) {}
    SafeRef(const SafeRef&) = delete;
    SafeRef& operator=(const SafeRef&) = delete;
    SafeRef(SafeRef&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
    SafeRef& operator=(SafeRef&& o) noexcept {
        if (this != &o) {
            reset();
            ptr_ = o.ptr_;
            o.ptr_ = nullptr;
        }
        return *this;
    }
    ~SafeRef() { reset(); }

    // Requires the GIL.
    nb::object get() const { return nb::borrow(ptr_); }
    PyObject* ptr() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept;

private:
    PyObject* ptr_ = nullptr;
};

// A strong reference held for the life of the process and never released: releasing it after
// finalization would touch freed interpreter state. This is the one form for process-lifetime
// objects (classes and modules a module looks up once while it is being built, compiled patterns,
// interned names). Safe as a static or namespace-scope variable; `set` replaces (and leaks) the
// previous object.
class Pinned {
public:
    constexpr Pinned() noexcept = default;
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    Pinned& operator=(nb::handle o) {
        set(o);
        return *this;
    }
    void set(nb::handle o) { ptr_ = Py_NewRef(o.ptr()); }
    nb::handle get() const noexcept { return ptr_; }
    PyObject* ptr() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    operator nb::handle() const noexcept { return ptr_; }

private:
    PyObject* ptr_ = nullptr;
};

// A value made once for the process by code that runs Python (imports, `re.compile`, a context
// variable, a Python callable's construction). Never a function-local static for such a value:
// its initializer runs under the C++ guard, and Python code hands the GIL to other threads every
// few milliseconds; a thread that then reaches the same static waits on the guard while holding
// the GIL, which the initializing thread waits for, and neither moves again.
//
// Declare it `constinit static rt::MadeOnce<T> value;` (or at namespace scope): a plain pointer,
// constant-initialized, with nothing to guard nor to destroy. `get(make)` needs the GIL and gives
// the value, calling `make()` (which returns a T) while none is stored. Two threads may both make
// it (a making that runs Python lets the other in): the first stored wins, and the other's value is
// dropped there, with the GIL held. A making that raises stores nothing, and the next use makes it
// again. The value is kept for the process and never destroyed, as a Pinned object is.
template <class T>
class MadeOnce {
public:
    constexpr MadeOnce() noexcept = default;
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    template <class Make>
    const T& get(Make&& make) {
        if (value_) return *value_;
        std::unique_ptr<T> made(new T(make()));
        // Read again: the making may have let another thread store its own.
        if (!value_) value_ = made.release();
        return *value_;
    }

private:
    T* value_ = nullptr;  // read and written with the GIL held
};

// `module.attr` imported once and pinned for the life of the process: only for what never changes
// (the standard library's functions and classes). A library attribute that tests or applications
// may replace is looked up at each use with `import_attr`.
nb::handle cached_import(const char* module, const char* attr);

// `import module` / `module.attr`, looked up at each call (sys.modules first, so an imported module
// costs a dictionary look-up; a None entry there raises ModuleNotFoundError, as the import
// statement does).
nb::object import_module(const char* module);
nb::object import_attr(const char* module, const char* attr);

// Whether `module` can be imported, without importing it: loaded already (a None entry in sys.modules
// is an import refused, as for a missing library), or found by the import system. Finding a
// submodule imports its parent packages; a parent that cannot be imported makes it false. Any other
// failure propagates.
bool module_findable(const char* module);

// `from module import name`, or nullopt when the module or the name is missing (ImportError,
// AttributeError); any other failure of the import propagates.
std::optional<nb::object> try_import_attr(const char* module, const char* attr);

// Checked predicates: the C API returns -1 with an exception set on failure, which a bare truth
// test would read as true. These raise the exception instead.
bool truthy(nb::handle o);
bool is_instance(nb::handle o, nb::handle cls);
bool is_subclass(nb::handle cls, nb::handle base);
bool compare(nb::handle a, nb::handle b, int op);  // op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
inline bool equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
bool equals(nb::handle a, std::string_view text);
// getattr(o, name, None): only a missing attribute reads as None.
nb::object attr_or_none(nb::handle o, const char* name);
// mapping[key], or an invalid object when the key is missing.
nb::object item_or_invalid(nb::handle mapping, const char* key);
nb::object item_or_invalid(nb::handle mapping, nb::handle key);
// mapping[key], raising KeyError (or what the mapping raises) when it is missing.
nb::object item(nb::handle mapping, const char* key);
// mapping.get(key, fallback), for any mapping.
nb::object item_or(nb::handle mapping, const char* key, nb::handle fallback);

// The name of the object's type (`type(o).__name__`), for messages.
std::string type_name_of(nb::handle o);

// ---- text --------------------------------------------------------------------------------------
// Texts cross into C++ as UTF-8. Lone surrogates (file names decoded with "surrogateescape",
// environment values) are kept with "surrogatepass" rather than failing, and come back unchanged.

// The UTF-8 bytes of a str, borrowed from the str's cache when it has one (the common case).
struct Utf8 {
    nb::object owner;  // keeps the buffer alive
    std::string_view view;
};
Utf8 utf8_view(nb::handle s);  // raises TypeError for a non-str
std::string utf8(nb::handle s);
nb::str str_from_utf8(std::string_view text);
inline nb::str str_of(std::string_view text) { return str_from_utf8(text); }
// Length in code points, as Python counts it (a passed-through surrogate is one). No GIL needed.
size_t code_points(std::string_view utf8_text) noexcept;

// ---- bytes ---------------------------------------------------------------------------------------

// A bytes-like object's contiguous buffer, read in place (no copy) and released when done; the
// object stays alive and unchanged meanwhile, so the bytes may be read without the GIL.
class Buffer {
public:
    explicit Buffer(nb::handle o) {
        if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string_view bytes() const noexcept {
        return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// "<host>._runtime.<type>", the name of one of the runtime's static types. Every extension
// links its own copy of the runtime, so each names its types after itself: two extensions never
// show two different types under one name, and a type says which runtime it belongs to. The
// text lives for the process, as the type's tp_name must.
const char* runtime_type_name(std::string_view host, std::string_view type);

// True for the exceptions that must never be swallowed by a generic handler: cancellation,
// generator close, interrupts and interpreter exit.
bool is_cancellation(const nb::python_error& e) noexcept;
bool is_cancellation(const std::exception_ptr& e) noexcept;

// A static type object with nothing set but its header, for the runtime's own types to fill in.
inline PyTypeObject blank_type() noexcept {
    PyTypeObject t{};
    t.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return t;
}

// Raises `exc_type(*args)` as a C++ exception that carries the Python exception object.
[[noreturn]] void raise(nb::handle exc_type, nb::handle message);
[[noreturn]] void raise(nb::handle exc_type, std::string_view message);
// Raises `exc_type(message)` with `__cause__` set to `cause`.
[[noreturn]] void raise_from(nb::handle exc_type, std::string_view message, nb::handle cause);
// Raises an existing exception instance.
[[noreturn]] void raise_instance(nb::handle exc);
// Raises `error` as `raise error from cause` does inside the handler of `cause`.
[[noreturn]] void raise_from(nb::handle error, nb::handle cause);
// Chains `error` to `cause` as `raise error from cause` would, without raising it: for an error
// that is reported or handed on rather than raised. Gives `error` back.
nb::handle set_cause(nb::handle error, nb::handle cause);

// Moves the error held by a C++ exception into the interpreter's error indicator: Python errors
// unchanged, nanobind's builtin exceptions and the standard C++ exceptions as the matching
// Python types, anything else as RuntimeError.
void restore_error(const std::exception_ptr& e) noexcept;

// The exception object held by a C++ exception (a new Python exception for a C++ one).
nb::object exception_object(const std::exception_ptr& e);

// `with manager as value: body(value)`, as the statement runs it: __exit__ sees the body's
// exception (a C++ one converted) and may suppress it.
template <class Body>
void with(nb::handle manager, Body&& body);

// `repr(o)` as UTF-8, never throwing.
std::string safe_repr(nb::handle o) noexcept;

template <class Body>
void with(nb::handle manager, Body&& body) {
    nb::handle type = manager.type();
    // Looked up on the type and bound before entering, as the with statement does.
    nb::object exit = type.attr("__exit__").attr("__get__")(manager, type);
    nb::object value = type.attr("__enter__").attr("__get__")(manager, type)();
    std::exception_ptr failure;
    try {
        body(value);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        exit(nb::none(), nb::none(), nb::none());
        return;
    }
    nb::object error = exception_object(failure);
    nb::object tb = nb::steal(PyException_GetTraceback(error.ptr()));
    if (truthy(exit(error.type(), error, tb.is_valid() ? tb : nb::none()))) return;
    std::rethrow_exception(failure);
}

}  // namespace tolva::rt
