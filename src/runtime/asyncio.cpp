/*
 * Connects C++ coroutines to asyncio by calling its Python functions and awaiting what they
 * return. The longer waits (to_completion, cancel_and_wait, first_completed, with_timeout) go
 * through capture, which turns a failure into an Outcome, so they can finish their clean-up before
 * they rethrow. spawn starts a task in its own context copy; spawn_kept also stores it in a
 * process-wide set, which forget_closed_loop_tasks prunes. For async iteration,
 * make_async_iterator wraps a C++ function in a Python object, and AnextAwaiter either runs that
 * function directly or calls __anext__. init_async_iterators has to run before the first iterator
 * is made.
 */
#include "runtime/asyncio.hpp"

#include <cstdio>

namespace tolva::rt {

nb::object running_loop() { return cached_import("asyncio", "get_running_loop")(); }

nb::object running_loop_or_none() { return cached_import("asyncio", "_get_running_loop")(); }

std::string loop_name(nb::handle loop) {
    char where[32];
    std::snprintf(where, sizeof where, " at %p", static_cast<void*>(loop.ptr()));
    return utf8(nb::repr(loop)) + where;
}

// The by-value parameter lives in the coroutine frame, so the awaitable stays referenced until the
// await is over. The handler takes everything, cancellation included; callers sort that out with
// cancelled().
Task<Outcome<nb::object>> capture(nb::object awaitable) {
    try {
        co_return Outcome<nb::object>::success(co_await awaitable);
    } catch (...) {
        co_return Outcome<nb::object>::failure(std::current_exception());
    }
}

Task<Outcome<nb::object>> attempt(nb::object awaitable) {
    auto out = co_await capture(std::move(awaitable));
    if (out.cancelled()) out.rethrow();
    co_return out;
}

bool is_cancelled_error(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        // An exception_ptr cannot be inspected directly, so it is thrown again here to find its
        // type. Anything that is not a Python error answers false.
        std::rethrow_exception(e);
    } catch (const nb::python_error& pe) {
        PyObject* v = pe.value().ptr();
        if (!v) return false;
        // The import can itself raise, and an exception leaving this noexcept function would end
        // the process, so a failed lookup counts as no match.
        try {
            return PyErr_GivenExceptionMatches(v, cached_import("asyncio", "CancelledError").ptr()) != 0;
        } catch (...) {
            return false;
        }
    } catch (...) {
        return false;
    }
}

Task<nb::object> to_completion(nb::object awaitable) {
    // A coroutine becomes a task here, while a future is used as it is. Either way the loop below
    // waits on one and the same object, however often it has to start over.
    nb::object work = cached_import("asyncio", "ensure_future")(awaitable);
    std::exception_ptr held;  // the awaiting task's first cancellation
    for (;;) {
        // Cancelling the waiter cancels only the outer future that shield returns, and the work
        // runs on. That outer future is then spent, so each pass needs a new one.
        auto out = co_await capture(cached_import("asyncio", "shield")(work));
        bool done = truthy(work.attr("done")());
        if (out) {
            if (!held) co_return std::move(out.value());
            break;
        }
        // A CancelledError is the waiter's own unless the work is both done and cancelled. With
        // two cancellations during the work, the first pass fills held, the second leaves it
        // alone, and the third gets the result, breaks out and raises the first cancellation.
        if (is_cancelled_error(out.error()) && !(done && truthy(work.attr("cancelled")()))) {
            if (!held) held = out.error();
            // The work ended before this cancellation was delivered, so there is nothing left to
            // wait for.
            if (done) break;
            continue;
        }
        // The work's own failure, or an exception that ends the awaiting frame now.
        if (!held || out.cancelled()) out.rethrow();
        break;
    }
    // Reading exception() marks an error as retrieved, which keeps asyncio from logging it. The
    // call raises on a pending or cancelled future, hence the two tests before it.
    if (truthy(work.attr("done")()) && !truthy(work.attr("cancelled")())) work.attr("exception")();
    std::rethrow_exception(held);
}

long cancel_requests() {
    nb::object task = cached_import("asyncio", "current_task")();
    if (task.is_none()) return 0;
    return nb::cast<long>(task.attr("cancelling")());
}

std::exception_ptr cancelled_since(long before) {
    // The count is compared with the earlier reading and not with zero, as a task may already have
    // had requests when the await began: with before at 1, a count of 1 gives null and a count of
    // 2 gives the error.
    if (cancel_requests() <= before) return nullptr;
    try {
        raise_instance(cached_import("asyncio", "CancelledError")());
    } catch (...) {
        return std::current_exception();
    }
}

ContextVar::ContextVar(const char* name) {
    // A null default creates the variable without one, so a lookup in a context that never set it
    // can come back empty.
    PyObject* v = PyContextVar_New(name, nullptr);
    if (!v) throw nb::python_error();
    var_ = SafeRef(nb::steal(v));
}

ContextVar::ContextVar(const char* name, nb::handle default_value) {
    PyObject* v = PyContextVar_New(name, default_value.ptr());
    if (!v) throw nb::python_error();
    var_ = SafeRef(nb::steal(v));
}

nb::object ContextVar::get(nb::handle fallback) const {
    PyObject* out = nullptr;
    if (PyContextVar_Get(var_.ptr(), fallback.ptr(), &out) < 0) throw nb::python_error();
    // A null result with a successful return means no value and no default were found. Callers get
    // None for it and cannot tell it from a stored None.
    if (!out) return nb::none();
    return nb::steal(out);
}

nb::object ContextVar::set(nb::handle value) const {
    PyObject* token = PyContextVar_Set(var_.ptr(), value.ptr());
    if (!token) throw nb::python_error();
    return nb::steal(token);
}

// A token works once, and only in the context where its set() ran; otherwise Python raises and the
// error is passed on.
void ContextVar::reset(nb::handle token) const {
    if (PyContextVar_Reset(var_.ptr(), token.ptr()) < 0) throw nb::python_error();
}

nb::object spawn(nb::object coroutine, nb::handle name) {
    nb::object loop = running_loop();
    nb::object ctx = nb::steal(PyContext_CopyCurrent());
    if (!ctx.is_valid()) throw nb::python_error();
    // A null handle cannot be passed as a Python argument, so without a name the keyword is left
    // out and asyncio picks a name itself.
    if (name.is_valid()) {
        return loop.attr("create_task")(coroutine, nb::arg("name") = name, nb::arg("context") = ctx);
    }
    return loop.attr("create_task")(coroutine, nb::arg("context") = ctx);
}

namespace {
// The tasks spawn_kept keeps; made on first use (under the GIL) and kept for the process.
PyObject* kept_tasks() {
    // A plain pointer has no destructor, so nothing releases the set after the interpreter has
    // shut down. If creation fails it stays null and the next call tries again.
    static PyObject* running = nullptr;
    if (!running) {
        running = PySet_New(nullptr);
        if (!running) throw nb::python_error();
    }
    return running;
}
}  // namespace

namespace {
// Makes `loop` the thread's running loop for as long as it lives, then puts back the one before.
class RunningAs {
public:
    // The initialiser reads the current loop before the body replaces it. None stands for no loop
    // and is put back in the same way.
    explicit RunningAs(nb::handle loop) : before_(running_loop_or_none()) { set(loop); }
    ~RunningAs() {
        try {
            set(before_);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("restoring the running event loop");
        }
    }
    RunningAs(const RunningAs&) = delete;
    RunningAs& operator=(const RunningAs&) = delete;

private:
    static void set(nb::handle loop) { cached_import("asyncio", "_set_running_loop")(loop); }
    nb::object before_;
};
}  // namespace

void forget_closed_loop_tasks() {
    nb::handle kept(kept_tasks());
    if (PySet_GET_SIZE(kept.ptr()) == 0) return;
    // Iterates over a list copy because the body removes entries from the set, and changing a set
    // during iteration raises RuntimeError. The copy also keeps each task alive after its removal.
    for (nb::handle task : nb::iter(cached_import("builtins", "list")(kept))) {
        if (!truthy(task.attr("get_loop")().attr("is_closed")())) continue;
        // It can never end, and its collection is no news.
        task.attr("_log_destroy_pending") = false;
        // Removed before the coroutine is closed: closing runs clean-up code that may get back
        // here through spawn_kept, and that call must not meet this task again.
        kept.attr("discard")(task);
        // Its coroutine is closed, so that its frame lets go of what it awaits: a runtime coroutine's
        // frame holds more than the cycle collector sees, and a future it awaits holds the task. It
        // unwinds in the task's context, where its scopes were entered, and with its own loop as the
        // running one: what a clean-up of its would start meanwhile is refused there ("Event loop is
        // closed") rather than left to run on the caller's loop. What it raises on a closed loop is
        // of no more use to anyone.
        nb::object coroutine = task.attr("get_coro")();
        if (coroutine.is_none()) continue;
        try {
            RunningAs own_loop(task.attr("get_loop")());
            task.attr("get_context")().attr("run")(coroutine.attr("close"));
        } catch (nb::python_error& e) {
            // Ordinary errors from the closing are dropped, but KeyboardInterrupt, SystemExit and
            // the like go on. Tasks not yet visited are then still in the set for the next call.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

nb::object spawn_kept(nb::object coroutine, nb::handle name) {
    forget_closed_loop_tasks();
    nb::object task = spawn(std::move(coroutine), name);
    nb::handle kept(kept_tasks());
    kept.attr("add")(task);
    // The loop calls discard with the finished task as its argument. It does so in a later step,
    // never from within add_done_callback, so the removal follows the add above.
    task.attr("add_done_callback")(kept.attr("discard"));
    return task;
}

Task<> sleep(double seconds) { co_await cached_import("asyncio", "sleep")(seconds); }

namespace {
bool is_done(nb::handle future) { return truthy(future.attr("done")()); }
// Turns a Python awaitable into a Task, the form that a body given to async_with must return.
Task<nb::object> await_object(nb::object awaitable) { co_return co_await awaitable; }
}  // namespace

Task<> cancel_and_wait(nb::object task) {
    if (is_done(task)) co_return;
    task.attr("cancel")();
    std::exception_ptr own_cancellation;
    nb::handle wait = cached_import("asyncio", "wait");
    // cancel() only requests: the task may take several steps to unwind or may swallow the
    // request, so the loop goes by done() alone.
    while (!is_done(task)) {
        // asyncio.wait never raises the task's own outcome, only the waiter's cancellation.
        auto out = co_await capture(wait(nb::make_tuple(task)));
        if (out) continue;
        if (!out.cancelled()) out.rethrow();
        // A later cancellation of the waiter replaces an earlier one, so the last is raised. Each
        // is also forwarded to the task, which may have swallowed the one before.
        own_cancellation = out.error();
        task.attr("cancel")();
    }
    if (own_cancellation) std::rethrow_exception(own_cancellation);
}

Task<std::optional<size_t>> first_completed(std::vector<nb::object> awaitables, std::optional<double> timeout) {
    nb::handle is_future = cached_import("asyncio", "isfuture");
    std::vector<nb::object> watched;
    std::vector<nb::object> owned;
    watched.reserve(awaitables.size());
    for (nb::object& a : awaitables) {
        // Tasks count as futures here, so they are only watched. Anything else is spawned and also
        // listed in owned, which decides what gets cancelled below.
        if (truthy(is_future(a))) {
            watched.push_back(a);
        } else {
            watched.push_back(spawn(a));
            owned.push_back(watched.back());
        }
    }
    nb::tuple all = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(watched.size())));
    // PyTuple_SET_ITEM takes over a reference, so each entry gets one of its own while watched
    // keeps its reference.
    for (size_t i = 0; i < watched.size(); ++i) PyTuple_SET_ITEM(all.ptr(), i, watched[i].inc_ref().ptr());
    nb::object limit = timeout ? nb::object(nb::float_(*timeout)) : nb::none();
    // Captured so that the owned tasks are stopped before a cancellation of the waiter is raised.
    // An empty list makes asyncio.wait raise ValueError, which leaves through failure as well.
    auto waited = co_await capture(cached_import("asyncio", "wait")(
        all, nb::arg("timeout") = limit, nb::arg("return_when") = cached_import("asyncio", "FIRST_COMPLETED")));
    std::optional<size_t> first;
    // asyncio.wait returns unordered sets, so the futures are scanned in the caller's order: if
    // the second and third of three are done, the result is 1. This must precede the loop below,
    // where cancelling ends the owned tasks and would make them look finished.
    for (size_t i = 0; i < watched.size() && !first; ++i) {
        if (is_done(watched[i])) first = i;
    }
    std::exception_ptr failure = waited ? std::exception_ptr() : waited.error();
    for (nb::object& task : owned) {
        auto stopped = co_await capture(cancel_and_wait(task));
        // The first failure is the one raised; later ones do not stop the remaining tasks from
        // being cancelled and awaited.
        if (!stopped && !failure) failure = stopped.error();
        // A finished task of ours whose outcome nobody reads must not be reported as unretrieved.
        if (!truthy(task.attr("cancelled")())) task.attr("exception")();
    }
    if (failure) std::rethrow_exception(failure);
    co_return first;
}

Task<nb::object> with_timeout(double seconds, nb::object awaitable, std::string what) {
    nb::object deadline = cached_import("asyncio", "timeout")(seconds);
    // The lambda is mutable because it moves the awaitable out, which works as async_with calls
    // its body once. The value that entering yields is not needed.
    auto out = co_await capture(async_with(deadline, [awaitable = std::move(awaitable)](nb::object) mutable {
        return await_object(std::move(awaitable));
    }));
    if (out) co_return std::move(out.value());
    // Only the deadline's own expiry is reported as running out of time; the work may raise
    // TimeoutError itself, and that one goes on as it is.
    if (!out.cancelled() && truthy(deadline.attr("expired")())) {
        char limit[32];
        // %g drops trailing zeros: 30.0 reads "30" and 0.5 reads "0.5".
        std::snprintf(limit, sizeof limit, "%g", seconds);
        raise_from(PyExc_TimeoutError, what + " did not finish within " + limit + " seconds", out.exception());
    }
    out.rethrow();
}

// The task's result is the entered value, so the bound __aexit__ travels back through the list
// exit_out, where async_with reads it as element 0. If entering fails, async_with stops there and
// __aexit__ is not called.
Task<nb::object> async_with_enter(nb::object manager, nb::object exit_out) {
    nb::handle type = manager.type();
    if (!nb::hasattr(type, "__aenter__") || !nb::hasattr(type, "__aexit__")) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object does not support the asynchronous context manager protocol",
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
        // An exception that was never raised through a frame has no traceback; the null then
        // becomes the None that __aexit__ expects.
        if (!tb.is_valid()) tb = nb::none();
        r = co_await exit(exc.type(), exc, tb);
    }
    co_return truthy(r);
}

namespace {

// Python allocates this object and runs no C++ constructor or destructor for it, so the function
// sits behind an owning pointer that make_async_iterator fills and aiter_dealloc deletes.
struct AsyncIterObject {
    PyObject_HEAD AsyncNext* next;
};

PyObject* aiter_self(PyObject* self) { return Py_NewRef(self); }

// Called by the interpreter, which C++ exceptions must not reach: a failure becomes the pending
// Python error and a null return. On success the caller owns the awaitable.
PyObject* aiter_anext(PyObject* self) {
    try {
        return wrap((*reinterpret_cast<AsyncIterObject*>(self)->next)(nb::borrow(self)), "__anext__").release().ptr();
    } catch (...) {
        restore_error(std::current_exception());
        return nullptr;
    }
}

void aiter_dealloc(PyObject* self) {
    delete reinterpret_cast<AsyncIterObject*>(self)->next;
    Py_TYPE(self)->tp_free(self);
}

// The slots are am_await, am_aiter, am_anext and am_send; the iterator is not awaitable itself.
PyAsyncMethods aiter_async = {nullptr, aiter_self, aiter_anext, nullptr};

PyTypeObject AsyncIterType = [] {
    PyTypeObject t = blank_type();
    // tp_name is set by init_async_iterators, for the extension hosting this runtime.
    t.tp_basicsize = sizeof(AsyncIterObject);
    // Without the garbage collection flag the cycle collector cannot see what the function
    // captures. A function that captured its own iterator would keep both alive for good.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "An asynchronous iterator implemented in C++.";
    t.tp_as_async = &aiter_async;
    t.tp_dealloc = aiter_dealloc;
    return t;
}();

// Returns a new reference, or null with a Python error set, which the AnextAwaiter constructor
// then picks up.
PyObject* call_anext(PyObject* it) {
    PyTypeObject* t = Py_TYPE(it);
    if (t->tp_as_async && t->tp_as_async->am_anext) return t->tp_as_async->am_anext(it);
    PyErr_Format(PyExc_TypeError, "'%.100s' object is not an async iterator", t->tp_name);
    return nullptr;
}
}  // namespace

nb::object make_async_iterator(AsyncNext next) {
    auto* self = PyObject_New(AsyncIterObject, &AsyncIterType);
    if (!self) throw nb::python_error();
    self->next = new AsyncNext(std::move(next));
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

void init_async_iterators(std::string_view host) {
    // A second call changes nothing, so the type keeps the name from the first host.
    if (AsyncIterType.tp_flags & Py_TPFLAGS_READY) return;
    AsyncIterType.tp_name = runtime_type_name(host, "AsyncIterator");
    if (PyType_Ready(&AsyncIterType) < 0) throw nb::python_error();
}

namespace {
// Compares the exact type, which is what permits the cast to AsyncIterObject in AnextAwaiter.
bool is_own_iterator(nb::handle it) { return Py_TYPE(it.ptr()) == &AsyncIterType; }
}  // namespace

// Each initialiser tests the members before it, so this relies on the class declaring task_,
// inner_ and error_ in that order. One of our own iterators fills only task_; any other fills
// inner_, or error_ when __anext__ returned null, and fetching that error also clears it from the
// interpreter.
AnextAwaiter::AnextAwaiter(nb::handle iterator)
    : task_(is_own_iterator(iterator)
                ? (*reinterpret_cast<AsyncIterObject*>(iterator.ptr())->next)(nb::borrow(iterator))
                : Task<nb::object>()),
      inner_(task_ ? nb::object() : nb::steal(call_anext(iterator.ptr()))),
      error_(task_ || inner_.valid() ? nb::object() : nb::steal(PyErr_GetRaisedException())) {}

std::optional<nb::object> AnextAwaiter::await_resume() {
    if (task_) {
        auto& p = task_.handle().promise();
        if (p.error) {
            try {
                // A C++ item function ends the iteration by throwing, so its stored error is
                // thrown again to be examined: StopAsyncIteration becomes nullopt and anything
                // else goes on to the caller.
                std::rethrow_exception(p.error);
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_StopAsyncIteration)) return std::nullopt;
                throw;
            }
        }
        return std::move(*p.value);
    }
    if (error_.is_valid()) raise_instance(error_);
    if (inner_.failed_with(PyExc_StopAsyncIteration)) return std::nullopt;
    try {
        return inner_.await_resume();
    } catch (nb::python_error& e) {
        // An adopted C++ __anext__ raises here rather than through the awaiter's error slot.
        if (e.matches(PyExc_StopAsyncIteration)) return std::nullopt;
        throw;
    }
}

}  // namespace tolva::rt
