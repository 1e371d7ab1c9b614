// asyncio from C++: the running loop, context variables, tasks, async iteration and async
// context managers, and capturing an error so that clean-up can await before it is rethrown.
#pragma once

#include "runtime/coro.hpp"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tolva::rt {

// asyncio.get_running_loop(); raises RuntimeError outside a running loop.
nb::object running_loop();
// The running loop, None outside one.
nb::object running_loop_or_none();
// A loop as an error names it: its repr (which shows its state) and where it lives, which tells two
// loops of one class apart.
std::string loop_name(nb::handle loop);

// The outcome of an awaited operation: its value or the exception it raised.
//
//   auto out = co_await capture(work());
//   if (!out) { co_await clean_up(); out.rethrow(); }
//
// Awaiting inside a catch handler is ill-formed; this is the way to await after a failure.
// Whether the failure is asyncio's task cancellation (CancelledError), as opposed to the other
// exceptions that must never be swallowed (GeneratorExit, KeyboardInterrupt, SystemExit).
bool is_cancelled_error(const std::exception_ptr& e) noexcept;

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome() = default;
    static Outcome success(T v) {
        Outcome o;
        o.value_.emplace(std::move(v));
        return o;
    }
    static Outcome failure(std::exception_ptr e) {
        Outcome o;
        o.error_ = std::move(e);
        return o;
    }
    explicit operator bool() const noexcept { return !error_; }
    T& value() {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    const std::exception_ptr& error() const noexcept { return error_; }
    bool cancelled() const noexcept { return is_cancellation(error_); }
    // GeneratorExit, an interrupt or the interpreter's exit: the cancellations that no clean-up may
    // hold on to, as it may asyncio's CancelledError.
    bool interrupted() const noexcept { return cancelled() && !is_cancelled_error(error_); }
    [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }
    // The Python exception object of the failure (None on success).
    nb::object exception() const { return error_ ? exception_object(error_) : nb::none(); }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class [[nodiscard]] Outcome<void> {
public:
    static Outcome success() { return {}; }
    static Outcome failure(std::exception_ptr e) {
        Outcome o;
        o.error_ = std::move(e);
        return o;
    }
    explicit operator bool() const noexcept { return !error_; }
    const std::exception_ptr& error() const noexcept { return error_; }
    bool cancelled() const noexcept { return is_cancellation(error_); }
    // GeneratorExit, an interrupt or the interpreter's exit: the cancellations that no clean-up may
    // hold on to, as it may asyncio's CancelledError.
    bool interrupted() const noexcept { return cancelled() && !is_cancelled_error(error_); }
    [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }
    nb::object exception() const { return error_ ? exception_object(error_) : nb::none(); }

private:
    std::exception_ptr error_;
};

template <class T>
Task<Outcome<T>> capture(Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return Outcome<void>::success();
        } else {
            co_return Outcome<T>::success(co_await std::move(task));
        }
    } catch (...) {
        co_return Outcome<T>::failure(std::current_exception());
    }
}

Task<Outcome<nb::object>> capture(nb::object awaitable);

// The ordinary failure of an awaited operation, with cancellation let through:
//
//   auto saved = co_await rt::attempt(store.attr("save")(key, data));
//   if (!saved) log.warning("save_failed", "exc_info"_a = saved.exception());
//
// As `capture`, except that cancellation, generator close, interrupts and interpreter exit are
// raised at once instead of being handed over: the outcome holds a value or an error that a
// handler may swallow. `capture` stays for clean-up that must also run on cancellation.
//
// With a callable, the callable is the body of a `try:` statement: it is kept alive by the
// attempt until its coroutine has ended, so a coroutine lambda may capture the caller's locals by
// reference.
//
//   auto out = co_await rt::attempt([&]() -> rt::Task<void> {
//       co_await sandbox.attr("delete_snapshot")(ref);
//       metrics::inc_snapshot_gc(nb::str("snapshot"));
//   });
template <class T>
Task<Outcome<T>> attempt(Task<T> task) {
    auto out = co_await capture(std::move(task));
    if (out.cancelled()) out.rethrow();
    co_return out;
}
Task<Outcome<nb::object>> attempt(nb::object awaitable);

template <class F>
    requires std::is_invocable_v<F&>
auto attempt(F body) -> Task<Outcome<typename std::invoke_result_t<F&>::value_type>> {
    // `body` lives in this frame until its coroutine has ended.
    auto out = co_await capture(body());
    if (out.cancelled()) out.rethrow();
    co_return out;
}

// Turning a failure into another error, raised from the original:
//
//   nb::object shot = co_await rt::translating(to_desktop_error, rt::in_thread(lib.attr("grab")));
//
// `translate(exc)` gets the failure as a Python exception and returns the error to raise in its
// place (raised from it), or `exc` itself to let it go on unchanged, traceback and all.
// Cancellation, interrupts and interpreter exit never reach `translate`.
template <class Translate>
[[noreturn]] void raise_translated(const std::exception_ptr& failure, Translate& translate) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    nb::object exc = exception_object(failure);
    nb::object error = translate(nb::handle(exc));
    if (error.is(exc)) std::rethrow_exception(failure);
    raise_from(error, exc);
}

template <class Translate>
Task<nb::object> translating(Translate translate, nb::object awaitable) {
    auto out = co_await capture(std::move(awaitable));
    if (!out) raise_translated(out.error(), translate);
    co_return std::move(out.value());
}

template <class T, class Translate>
Task<T> translating(Translate translate, Task<T> task) {
    auto out = co_await capture(std::move(task));
    if (!out) raise_translated(out.error(), translate);
    if constexpr (!std::is_void_v<T>) co_return std::move(out.value());
}


// Awaits `awaitable` to its end even when the awaiting task is cancelled meanwhile, for clean-up
// that a caller's time-out or task group must not cut short (leaving a session, destroying a
// sandbox):
//
//   co_await rt::to_completion(session.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
//
// The work runs as a task of its own, in a copy of the current context, behind asyncio.shield. A
// cancellation of the awaiting task (any number of them) is held until the work has ended and is
// then raised, the work's own outcome discarded (an error of it marked retrieved); without one,
// the work's result or error is the outcome. Cancelling the work's own task (the event loop's
// shutdown cancels every task) still reaches it, and GeneratorExit, KeyboardInterrupt and
// SystemExit pass at once.
Task<nb::object> to_completion(nb::object awaitable);

// The cancellations requested of the running task and not taken back (Task.cancelling()); 0
// outside a task. Read before an await, it shows a cancellation that the awaited work swallowed (a
// library that caught CancelledError, or turned it into an ordinary failure):
//
//   long requested = rt::cancel_requests();
//   auto out = co_await rt::capture(work());
//   if (auto swallowed = rt::cancelled_since(requested)) std::rethrow_exception(swallowed);
long cancel_requests();
// A CancelledError to raise when more cancellations are requested of the running task than
// `before`, else null.
std::exception_ptr cancelled_since(long before);

// A contextvars.ContextVar held from C++. Safe as a static: it is never released after the
// interpreter has gone.
class ContextVar {
public:
    ContextVar() = default;
    explicit ContextVar(const char* name);
    ContextVar(const char* name, nb::handle default_value);

    // The value in the current context; `fallback` when unset and there is no default.
    nb::object get(nb::handle fallback = nb::handle()) const;
    // Sets the value in the current context; returns the token for reset().
    nb::object set(nb::handle value) const;
    void reset(nb::handle token) const;
    nb::handle object() const { return var_.ptr(); }

private:
    SafeRef var_;
};

// Sets a context variable for the rest of a scope and resets it on the way out.
class ContextVarScope {
public:
    ContextVarScope(const ContextVar& var, nb::handle value) : var_(var), token_(var.set(value)) {}
    ~ContextVarScope() {
        try {
            var_.reset(token_);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("resetting a context variable");
        }
    }
    ContextVarScope(const ContextVarScope&) = delete;
    ContextVarScope& operator=(const ContextVarScope&) = delete;

private:
    const ContextVar& var_;
    nb::object token_;
};

// Starts an asyncio task on the running loop with a copy of the current context.
nb::object spawn(nb::object coroutine, nb::handle name = nb::handle());
template <class T>
nb::object spawn(Task<T>&& task, const char* name = nullptr) {
    nb::object coro = wrap(std::move(task), name);
    nb::object task_name = name ? nb::object(nb::str(name)) : nb::object();
    return spawn(std::move(coro), task_name);
}

// The same for a task that nobody may still be awaiting when it ends (a clean-up a cancelled caller
// stopped waiting for): the loop holds its tasks weakly, so the task is kept referenced here until it
// has ended, or until its loop is found closed (forget_closed_loop_tasks): a loop closed by hand with
// such a task pending never runs it again, and would be kept for good with it.
nb::object spawn_kept(nb::object coroutine, nb::handle name = nb::handle());
// Lets go of the kept tasks of loops closed since: called by spawn_kept and whenever the runtime adds
// an entry for a loop, so that what is kept stays bounded by the loops open at once.
void forget_closed_loop_tasks();
template <class T>
nb::object spawn_kept(Task<T>&& task, const char* name = nullptr) {
    nb::object coro = wrap(std::move(task), name);
    nb::object task_name = name ? nb::object(nb::str(name)) : nb::object();
    return spawn_kept(std::move(coro), task_name);
}

// await asyncio.sleep(seconds).
Task<> sleep(double seconds);

// Waits until the first of `awaitables` has finished, or `timeout` seconds have passed (none: no
// limit), and gives the index of the first finished one in the order given (the lowest index when
// several finished together), or nullopt when the time ran out. Futures and tasks are only watched:
// never cancelled, and their outcome is not raised (read it from them). Anything else (a coroutine)
// runs as a task of this wait, cancelled and awaited however the wait ends, so none outlives it. A
// cancellation of the waiter propagates once those tasks have ended.
//
//   auto first = co_await rt::first_completed({paused.attr("wait")(), agent_task}, 60.0);
Task<std::optional<size_t>> first_completed(std::vector<nb::object> awaitables,
                                            std::optional<double> timeout = std::nullopt);

// Cancels `task` (an asyncio task or future) and waits until it has ended, without raising its
// outcome. A cancellation of the waiter meanwhile is passed on to the task and raised once the task
// has ended: the caller's cancellation is never lost and the task never outlives the wait. Does
// nothing to a task that has already ended.
Task<> cancel_and_wait(nb::object task);

// Awaits `awaitable` for at most `seconds`, as `async with asyncio.timeout(seconds)` does, in the
// same task: when the time runs out the awaited work is cancelled and TimeoutError("<what> did not
// finish within <seconds> seconds") is raised from asyncio's own. A failure of the work, and a
// cancellation from outside, pass unchanged.
//
//   nb::object browser = co_await rt::with_timeout(30, chromium.attr("launch")(), "Launching Chromium");
Task<nb::object> with_timeout(double seconds, nb::object awaitable, std::string what);

// async with: enters `manager`, runs `body(value)` and exits, passing a body error to
// __aexit__ and rethrowing it unless __aexit__ suppresses it.
template <class Body>
Task<nb::object> async_with(nb::object manager, Body body);

// A Python async iterator whose items come from a C++ coroutine function; the function ends
// the iteration by raising StopAsyncIteration. `async for` works on it, and C++ code awaiting
// it through anext() runs `next` inline without making a Python coroutine per item. `next`
// receives the iterator object: holding it (a by-value parameter) keeps the function and its
// captures alive while the item is pending.
using AsyncNext = std::function<Task<nb::object>(nb::object iterator)>;
nb::object make_async_iterator(AsyncNext next);

// Registers the async iterator type, named for `host` (the package of the extension); called
// once from module initialisation.
void init_async_iterators(std::string_view host);

// Awaits the next item of an async iterator: `while (auto item = co_await anext(it))`. Gives
// nullopt at StopAsyncIteration; other errors are raised.
class AnextAwaiter {
public:
    explicit AnextAwaiter(nb::handle iterator);
    bool await_ready() {
        if (task_) return false;
        return !inner_.valid() || inner_.await_ready();
    }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        if (task_) {
            task_.handle().promise().attach(h.promise());
            detail::running_frame = &task_.handle().promise();
            return task_.handle();
        }
        return inner_.await_suspend(h);
    }
    std::optional<nb::object> await_resume();

private:
    Task<nb::object> task_;  // the next item of one of our own iterators
    PyAwaiter inner_;        // owns what __anext__ returned, otherwise
    nb::object error_;       // __anext__ itself failed
};

inline AnextAwaiter anext(nb::handle iterator) { return AnextAwaiter(iterator); }

// Implementation ------------------------------------------------------------------------------

Task<nb::object> async_with_enter(nb::object manager, nb::object exit_out);
Task<bool> async_with_exit(nb::object exit, nb::object exc);

template <class Body>
Task<nb::object> async_with(nb::object manager, Body body) {
    nb::object exit_holder = nb::list();
    nb::object value = co_await async_with_enter(manager, exit_holder);
    nb::object exit = nb::borrow<nb::list>(exit_holder)[0];
    auto out = co_await capture(body(value));
    nb::object error = out ? nb::none() : out.exception();
    bool suppress = co_await async_with_exit(exit, error);
    if (!out && !suppress) out.rethrow();
    if (!out) co_return nb::none();
    co_return std::move(out.value());
}

}  // namespace tolva::rt
