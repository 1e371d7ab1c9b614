#include "runtime/asyncio.hpp"

namespace tolva::rt {

nb::object running_loop() { return cached_import("asyncio", "get_running_loop")(); }

Task<Outcome<nb::object>> capture(nb::object awaitable) {
    try {
        co_return Outcome<nb::object>::success(co_await awaitable);
    } catch (...) {
        co_return Outcome<nb::object>::failure(std::current_exception());
    }
}

ContextVar::ContextVar(const char* name) {
    PyObject* v = PyContextVar_New(name, nullptr);
    if (!v) throw nb::python_error();
    var_ = nb::steal(v);
}

ContextVar::ContextVar(const char* name, nb::handle default_value) {
    PyObject* v = PyContextVar_New(name, default_value.ptr());
    if (!v) throw nb::python_error();
    var_ = nb::steal(v);
}

nb::object ContextVar::get(nb::handle fallback) const {
    PyObject* out = nullptr;
    if (PyContextVar_Get(var_.ptr(), fallback.ptr(), &out) < 0) throw nb::python_error();
    if (!out) return nb::none();
    return nb::steal(out);
}

nb::object ContextVar::set(nb::handle value) const {
    PyObject* token = PyContextVar_Set(var_.ptr(), value.ptr());
    if (!token) throw nb::python_error();
    return nb::steal(token);
}

void ContextVar::reset(nb::handle token) const {
    if (PyContextVar_Reset(var_.ptr(), token.ptr()) < 0) throw nb::python_error();
}

nb::object spawn(nb::object coroutine, nb::handle name) {
    nb::object loop = running_loop();
    nb::object ctx = nb::steal(PyContext_CopyCurrent());
    if (!ctx.is_valid()) throw nb::python_error();
    if (name.is_valid()) {
        return loop.attr("create_task")(coroutine, nb::arg("name") = name, nb::arg("context") = ctx);
    }
    return loop.attr("create_task")(coroutine, nb::arg("context") = ctx);
}

Task<> sleep(double seconds) { co_await cached_import("asyncio", "sleep")(seconds); }

Task<nb::object> async_with_enter(nb::object manager, nb::object exit_out) {
    nb::handle type = manager.type();
    if (!nb::hasattr(type, "__aenter__") || !nb::hasattr(type, "__aexit__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.100s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nb::python_error();
    }
    // Looked up on the type, bound before entering, as the async with statement does.
    nb::object exit = type.attr("__aexit__").attr("__get__")(manager, type);
    nb::object enter = type.attr("__aenter__").attr("__get__")(manager, type);
    nb::borrow<nb::list>(exit_out).append(exit);
    co_return co_await enter();
}

Task<bool> async_with_exit(nb::object exit, nb::object exc) {
    nb::object r;
    if (exc.is_none()) {
        r = co_await exit(nb::none(), nb::none(), nb::none());
    } else {
        nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
        if (!tb.is_valid()) tb = nb::none();
        r = co_await exit(exc.type(), exc, tb);
    }
    int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw nb::python_error();
    co_return truth == 1;
}

Task<std::optional<nb::object>> anext(nb::object iterator) {
    nb::object awaitable = iterator.type().attr("__anext__")(iterator);
    auto out = co_await capture(awaitable);
    if (!out) {
        nb::object exc = out.exception();
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopAsyncIteration)) co_return std::nullopt;
        out.rethrow();
    }
    co_return std::move(out.value());
}

}  // namespace tolva::rt
