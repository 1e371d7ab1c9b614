// Small helpers at the edge between C++ and the interpreter: references that may be dropped
// on any thread, cached imports, error tests and raising Python exceptions from C++.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <exception>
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

// `module.attr` imported once and kept for the life of the process. Cached objects are leaked
// on purpose: releasing them after finalization would touch freed interpreter state.
nb::handle cached_import(const char* module, const char* attr);

// True for the exceptions that must never be swallowed by a generic handler: cancellation,
// generator close, interrupts and interpreter exit.
bool is_cancellation(const nb::python_error& e) noexcept;
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Raises `exc_type(*args)` as a C++ exception that carries the Python exception object.
[[noreturn]] void raise(nb::handle exc_type, nb::handle message);
[[noreturn]] void raise(nb::handle exc_type, std::string_view message);
// Raises `exc_type(message)` with `__cause__` set to `cause`.
[[noreturn]] void raise_from(nb::handle exc_type, std::string_view message, nb::handle cause);
// Raises an existing exception instance.
[[noreturn]] void raise_instance(nb::handle exc);

// Moves the error held by a C++ exception into the interpreter's error indicator: Python errors
// unchanged, nanobind's builtin exceptions and the standard C++ exceptions as the matching
// Python types, anything else as RuntimeError.
void restore_error(const std::exception_ptr& e) noexcept;

// The exception object held by a C++ exception (a new Python exception for a C++ one).
nb::object exception_object(const std::exception_ptr& e);

// `repr(o)` as UTF-8, never throwing.
std::string safe_repr(nb::handle o) noexcept;

}  // namespace tolva::rt
