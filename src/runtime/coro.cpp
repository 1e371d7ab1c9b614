// The Python coroutine type that drives C++ frames, and the awaiter that delegates to Python
// awaitables. The driver follows `yield from`: while a Python awaitable is pending, sends and
// throws go straight to its iterator and whatever it yields goes up to the asyncio task
// unchanged; when it finishes, the waiting C++ frame resumes with its value or exception.
#include "runtime/coro.hpp"

#include <frameobject.h>

#include <cstring>
#include <string>

namespace tolva::rt {

namespace {

struct CoroObject {
    PyObject_HEAD Driver driver;
    PyObject* name;  // str or nullptr
    PyObject* weakrefs;
};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

// Shortens "Task<nb::object> ns::fn(nb::object, int)" to "ns::fn".
std::string short_function_name(const char* full) {
    if (!full) return "<c++>";
    std::string s(full);
    // clang spells unnamed scopes with parentheses; keep them from looking like parameter lists.
    for (auto [from, to] :
         {std::pair{"(anonymous namespace)", "{anonymous}"}, std::pair{"(anonymous class)", "{lambda}"}}) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
            s.replace(at, std::strlen(from), to);
        }
    }
    auto paren = s.find('(');
    if (paren != std::string::npos) s.erase(paren);
    // Drop the return type: the last space outside template brackets.
    int depth = 0;
    size_t cut = std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (c == ' ' && depth == 0)
            cut = i;
    }
    if (cut != std::string::npos) s.erase(0, cut + 1);
    return s;
}

// Prepends a traceback entry "file:line in function" to the error indicator's traceback.
void add_traceback_entry(const std::source_location& site) noexcept {
    if (site.line() == 0) return;  // never awaited
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    std::string fn = short_function_name(site.function_name());
    PyCodeObject* code = PyCode_NewEmpty(site.file_name(), fn.c_str(), static_cast<int>(site.line()));
    PyObject* globals = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (!frame) {
        // Building the entry failed; keep the original error rather than the secondary one.
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    if (frame && PyTraceBack_Here(frame) < 0) {
        // PyTraceBack_Here chains its own failure onto the original; keep going with that.
    }
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

// asyncio's own rule for what can be awaited: coroutines as they are, anything else through
// __await__, which must give an iterator that is not itself a coroutine.
PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == coroutine_type()) return Py_NewRef(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        return nullptr;
    }
    PyObject* it = getter(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it) || Py_TYPE(it) == coroutine_type()) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Throws `exc` into a delegated iterator like `yield from` does. GeneratorExit closes it instead.
PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    *out = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject* close = PyObject_GetAttrString(it, "close");
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
        PyErr_SetObject(PyExc_GeneratorExit, exc);
        return PYGEN_ERROR;
    }
    PyObject* meth = PyObject_GetAttrString(it, "throw");
    if (!meth) {
        PyErr_Clear();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        PyObject* value = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (!value) return PYGEN_ERROR;
        *out = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Converts the finished root frame into the coroutine's outcome.
PySendResult finish(CoroObject* self, PyObject** out) {
    Driver& d = self->driver;
    auto root = std::exchange(d.root, {});
    PySendResult r;
    if (auto err = root.promise().error) {
        restore_error(err);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // PEP 479: a StopIteration leaking out of a coroutine must not end it silently.
            PyObject* stop = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject* rt = PyErr_GetRaisedException();
            PyException_SetCause(rt, Py_NewRef(stop));
            PyException_SetContext(rt, stop);
            PyErr_SetRaisedException(rt);
        }
        r = PYGEN_ERROR;
    } else {
        try {
            *out = d.take_result(root).release().ptr();
            r = PYGEN_RETURN;
        } catch (...) {
            restore_error(std::current_exception());
            r = PYGEN_ERROR;
        }
    }
    root.destroy();
    return r;
}

// Runs frames from `h` until they suspend on a pending Python awaitable or the root finishes.
PySendResult run_until_suspended(CoroObject* self, PromiseBase& frame, PyObject** out) {
    Driver& d = self->driver;
    d.set_running(true);
    // Frames of another coroutine may be running further up this thread's stack (one that sent
    // to this coroutine from C++): theirs is the running frame again once these suspend.
    PromiseBase* outer = std::exchange(detail::running_frame, &frame);
    std::coroutine_handle<PromiseBase>::from_promise(frame).resume();
    detail::running_frame = outer;
    d.set_running(false);
    if (d.inner) {
        *out = d.parked->awaiting->take_yielded();
        return PYGEN_NEXT;
    }
    return finish(self, out);
}

// One step of the coroutine: send `arg`, or throw `exc` when it is not null.
PySendResult step(CoroObject* self, PyObject* arg, PyObject* exc, PyObject** out) {
    Driver& d = self->driver;
    *out = nullptr;
    if (d.running()) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (d.finished()) {
        if (exc) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    if (!d.started()) {
        if (exc) {
            // Thrown into before it ran: the body never starts.
            std::exchange(d.root, {}).destroy();
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return PYGEN_ERROR;
        }
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        d.root.promise().started = true;
        return run_until_suspended(self, d.root.promise(), out);
    }
    PyObject* res = nullptr;
    PySendResult r;
    d.set_running(true);
    if (exc) {
        r = throw_into(d.inner, exc, &res);
    } else {
        r = PyIter_Send(d.inner, arg ? arg : Py_None, &res);
    }
    d.set_running(false);
    if (r == PYGEN_NEXT) {
        *out = res;
        return PYGEN_NEXT;
    }
    PromiseBase* leaf = std::exchange(d.parked, nullptr);
    PyAwaiter* slot = std::exchange(leaf->awaiting, nullptr);
    if (r == PYGEN_RETURN) {
        slot->set_result(res);
    } else {
        slot->set_error(PyErr_GetRaisedException());
    }
    // From here the frames run and change: the collector is shown the root frame only.
    Py_CLEAR(d.inner);
    return run_until_suspended(self, *leaf, out);
}

PyObject* result_as_stop(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None) {
            Py_DECREF(value);
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
            Py_DECREF(value);
            if (stop) PyErr_SetRaisedException(stop);
        }
    }
    return nullptr;
}

// --- type slots ---

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return step(as_coro(self), arg, nullptr, out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* value = nullptr;
    PySendResult r = step(as_coro(self), Py_None, nullptr, &value);
    if (r == PYGEN_RETURN && value == Py_None) {
        // Ending with None needs no StopIteration object.
        Py_DECREF(value);
        return nullptr;
    }
    return result_as_stop(r, value);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult r = step(as_coro(self), arg, nullptr, &value);
    return result_as_stop(r, value);
}

PyObject* make_exception(PyObject* typ, PyObject* val) {
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        return Py_NewRef(typ);
    }
    if (PyExceptionClass_Check(typ)) {
        if (val && PyExceptionInstance_Check(val)) return Py_NewRef(val);
        if (!val || val == Py_None) return PyObject_CallNoArgs(typ);
        return PyObject_CallOneArg(typ, val);
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    return nullptr;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr);
    if (!exc) return nullptr;
    if (nargs > 2 && args[2] != Py_None) {
        if (PyException_SetTraceback(exc, args[2]) < 0) {
            Py_DECREF(exc);
            return nullptr;
        }
    }
    PyObject* value = nullptr;
    PySendResult r = step(as_coro(self), nullptr, exc, &value);
    Py_DECREF(exc);
    return result_as_stop(r, value);
}

// close(): GeneratorExit at the current await; the frame may clean up but not await again.
int do_close(CoroObject* self) {
    Driver& d = self->driver;
    if (d.running()) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    if (d.finished()) return 0;
    if (!d.started()) {
        std::exchange(d.root, {}).destroy();
        return 0;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return -1;
    PyObject* value = nullptr;
    PySendResult r = step(self, nullptr, exc, &value);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) {
        Py_XDECREF(value);
        // The frame awaited again: drop it and everything it holds.
        d.parked = nullptr;
        Py_CLEAR(d.inner);
        std::exchange(d.root, {}).destroy();
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (r == PYGEN_RETURN) {
        Py_XDECREF(value);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (do_close(as_coro(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

void coro_finalize(PyObject* self) {
    CoroObject* c = as_coro(self);
    // An adopted coroutine's frames are closed by the driver running them.
    const Driver& d = c->driver;
    if (d.finished() || !d.started() || &d.active() != &d) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (do_close(c) < 0) PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

int visit_params(const PromiseBase& p, visitproc visit, void* arg) {
    const nb::handle* const* params = p.params();
    for (unsigned i = 0; i < p.param_count; ++i) Py_VISIT(params[i]->ptr());
    return 0;
}

int visit_frame(const PromiseBase& p, visitproc visit, void* arg) {
    if (int r = visit_params(p, visit, arg)) return r;
    for (const Local* l = p.locals; l; l = l->next_local()) Py_VISIT(l->ptr());
    return p.awaiting ? p.awaiting->traverse(visit, arg) : 0;
}

// Shows the collector what this coroutine's frames hold: exactly the references they own, each
// once. While frames run they come and go, so only the root (alive until the coroutine ends)
// is shown. While suspended, the chain from the parked frame up to the root is alive; it may
// pass through coroutine objects adopted on the way (each a root of its own): the frames
// between two roots belong to the lower one, whose own traverse shows them, and the adopting
// frame's awaiter holds that coroutine object.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    const Driver& d = c->driver;
    Py_VISIT(d.inner);
    Py_VISIT(c->name);
    if (!d.root) return 0;
    const PromiseBase& root = d.root.promise();
    const Driver& active = d.active();
    if (!active.running() && active.parked) {
        const PromiseBase* first = active.parked;
        for (const PromiseBase* f = active.parked; f; f = f->parent) {
            if (!f->is_root) continue;
            if (f != &root) {
                first = f->parent;
                continue;
            }
            for (const PromiseBase* g = first;; g = g->parent) {
                if (int r = visit_frame(*g, visit, arg)) return r;
                if (g == f) return 0;
            }
        }
    }
    return visit_params(root, visit, arg);
}

int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    Py_CLEAR(c->name);
    // The frames and the delegated iterator stay: by now the finalizer has closed a suspended
    // frame (or the driver that adopted it has), and what is left is dropped with the object.
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    c->driver.parked = nullptr;
    if (auto root = std::exchange(c->driver.root, {})) root.destroy();
    Py_CLEAR(c->driver.inner);
    Py_CLEAR(c->name);
    c->driver.~Driver();
    Py_TYPE(self)->tp_free(self);
}

PyObject* coro_repr(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (c->name) return PyUnicode_FromFormat("<coroutine %U at %p>", c->name, self);
    return PyUnicode_FromFormat("<coroutine at %p>", self);
}

PyObject* get_name(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    if (c->name) return Py_NewRef(c->name);
    return PyUnicode_FromString("<c++ coroutine>");
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->driver.running()); }
PyObject* get_await(PyObject* self, void*) {
    PyObject* inner = as_coro(self)->driver.inner;
    return Py_NewRef(inner ? inner : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_suspended(PyObject* self, void*) {
    const Driver& d = as_coro(self)->driver;
    return PyBool_FromLong(d.started() && !d.finished() && !d.running());
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> send 'value' into the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(exc) -> raise 'exc' at the coroutine's current await."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},          {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},     {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},          {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject CoroType = [] {
    PyTypeObject t = blank_type();
    // tp_name is set by init_coroutines, for the extension hosting this runtime.
    t.tp_basicsize = sizeof(CoroObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A coroutine implemented in C++.";
    t.tp_as_async = &coro_async;
    t.tp_iternext = coro_iternext;
    t.tp_methods = coro_methods;
    t.tp_getset = coro_getset;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_dealloc = coro_dealloc;
    t.tp_finalize = coro_finalize;
    t.tp_repr = coro_repr;
    t.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    return t;
}();

}  // namespace

void PromiseBase::unhandled_exception() noexcept {
    error = std::current_exception();
    try {
        throw;
    } catch (nb::python_error& e) {
        // The same exception object travels on, so the entry sticks to it.
        PyObject* value = e.value().ptr();
        if (value && PyExceptionInstance_Check(value)) {
            PyErr_SetRaisedException(Py_NewRef(value));
            add_traceback_entry(site);
            PyObject* again = PyErr_GetRaisedException();
            Py_XDECREF(again);
        }
    } catch (...) {
        // A C++ exception gets its entry where it becomes a Python one.
        try {
            nb::object converted = exception_object(error);
            PyErr_SetRaisedException(converted.release().ptr());
            add_traceback_entry(site);
            error = std::make_exception_ptr(nb::python_error());
        } catch (...) {
        }
    }
}

PyAwaiter PromiseBase::await_transform(nb::handle awaitable, std::source_location loc) {
    note(loc);
    return PyAwaiter(awaitable);
}

bool PyAwaiter::await_ready() {
    if (Py_TYPE(awaitable_) == &CoroType) {
        Driver& cd = as_coro(awaitable_)->driver;
        if (!cd.started()) {
            // Claimed now so that nothing else can start it; it runs in await_suspend.
            cd.root.promise().started = true;
            cd.set_running(true);
            held_ = Py_NewRef(awaitable_);
            adopted_ = true;
            return false;
        }
    }
    PyObject* it = awaitable_iter(awaitable_);
    if (!it) {
        set_error(PyErr_GetRaisedException());
        return true;
    }
    PyObject* res = nullptr;
    switch (PyIter_Send(it, Py_None, &res)) {
        case PYGEN_NEXT:
            held_ = it;
            value_ = res;
            return false;
        case PYGEN_RETURN:
            value_ = res;
            break;
        case PYGEN_ERROR:
            set_error(PyErr_GetRaisedException());
            break;
    }
    Py_DECREF(it);
    return true;
}

void PyAwaiter::abandon_adopted() noexcept {
    // The awaiting frame is being destroyed before the adopted one finished.
    Driver& cd = as_coro(held_)->driver;
    if (auto root = std::exchange(cd.root, {})) root.destroy();
}

std::coroutine_handle<> PyAwaiter::suspend(PromiseBase& p) noexcept {
    p.awaiting = this;
    if (adopted_) {
        Driver& cd = as_coro(held_)->driver;
        cd.root.promise().attach(p);
        detail::running_frame = &cd.root.promise();
        return cd.root;
    }
    // The yielded value stays here until the driver hands it to the event loop.
    Driver* d = p.driver;
    d->inner = std::exchange(held_, nullptr);
    d->parked = &p;
    return std::noop_coroutine();
}

nb::object PyAwaiter::await_resume() {
    if (adopted_) {
        adopted_ = false;
        nb::object coro = nb::steal(std::exchange(held_, nullptr));
        CoroObject* c = as_coro(coro.ptr());
        c->driver.root.promise().parent->awaiting = nullptr;
        c->driver.set_running(false);
        PyObject* value = nullptr;
        if (finish(c, &value) == PYGEN_RETURN) return nb::steal(value);
        throw nb::python_error();
    }
    PyObject* v = std::exchange(value_, nullptr);
    if (failed_) {
        PyErr_SetRaisedException(v);
        throw nb::python_error();
    }
    return v ? nb::steal(v) : nb::none();
}

namespace detail {

nb::object wrap_handle(std::coroutine_handle<PromiseBase> h, nb::object (*take)(std::coroutine_handle<PromiseBase>),
                       const char* name) {
    auto* self = PyObject_GC_New(CoroObject, &CoroType);
    if (!self) {
        h.destroy();
        throw nb::python_error();
    }
    new (&self->driver) Driver();
    self->driver.root = h;
    self->driver.take_result = take;
    h.promise().is_root = true;
    self->name = name ? PyUnicode_FromString(name) : nullptr;
    if (name && !self->name) PyErr_Clear();
    self->weakrefs = nullptr;
    h.promise().driver = &self->driver;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}
}  // namespace detail

PyTypeObject* coroutine_type() noexcept { return &CoroType; }

bool is_coroutine(nb::handle o) noexcept { return Py_TYPE(o.ptr()) == &CoroType; }

void init_coroutines(std::string_view host) {
    if (CoroType.tp_flags & Py_TPFLAGS_READY) return;
    CoroType.tp_name = runtime_type_name(host, "Coroutine");
    if (PyType_Ready(&CoroType) < 0) throw nb::python_error();
}

}  // namespace tolva::rt
