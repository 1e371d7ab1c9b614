// Blocking work off the event loop: a fixed pool of joined worker threads. Each call returns an
// asyncio future of the running loop. A result that arrives after the future was cancelled, or
// after its loop closed, is dropped; a job whose future was cancelled before it started never
// runs. The pool starts on first use and is joined at interpreter exit. Its workers are
// Python daemon threads named tolva-worker-N, each with one interpreter thread state for life.
// A child forked at any moment (os.fork, multiprocessing's 'fork') starts a pool of its own at its
// first use: no worker survives a fork, and the parent's queued work stays the parent's.
#pragma once

#include "runtime/python.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tolva::rt {

namespace detail {
using Deliver = std::function<nb::object()>;
using Work = std::function<Deliver(const std::atomic<bool>&)>;
nb::object submit(Work work);

template <class F, class... A>
Deliver run_for_delivery(F& fn, A&... a) {
    using R = std::invoke_result_t<F&, A&...>;
    if constexpr (std::is_void_v<R>) {
        fn(a...);
        return [] { return nb::none(); };
    } else {
        auto value = std::make_shared<R>(fn(a...));
        return [value]() -> nb::object { return nb::cast(std::move(*value)); };
    }
}
}  // namespace detail

// Runs the pure C++ callable `fn()` (or `fn(cancelled)`, to watch for cancellation) on a worker
// without the GIL and returns an awaitable future of its result, converted on the loop thread.
// A C++ exception becomes the future's exception.
template <class F>
nb::object to_thread(F fn) {
    return detail::submit([fn = std::move(fn)](const std::atomic<bool>& cancelled) mutable -> detail::Deliver {
        if constexpr (std::is_invocable_v<F&, const std::atomic<bool>&>) {
            return detail::run_for_delivery(fn, cancelled);
        } else {
            return detail::run_for_delivery(fn);
        }
    });
}

// Runs a Python callable on a worker in a copy of the current context (like asyncio.to_thread,
// but on the joined pool).
nb::object to_thread_py(nb::object fn, nb::args args, nb::kwargs kwargs);

// Calls `fn(args...)` on a worker in a copy of the current context and returns an awaitable of its
// result; the arguments are those of any nanobind call, keywords included:
//
//   co_await rt::in_thread(pyautogui.attr("click"), x, y, "button"_a = button);
template <class... A>
nb::object in_thread(nb::handle fn, A&&... args) {
    nb::object call = cached_import("functools", "partial")(fn, std::forward<A>(args)...);
    return to_thread_py(std::move(call), nb::borrow<nb::args>(nb::tuple()), nb::borrow<nb::kwargs>(nb::dict()));
}

// Number of worker threads; fixed when the pool starts.
size_t worker_count() noexcept;

// Stops and joins the workers (taking the GIL to do so); registered with atexit.
void shutdown_workers() noexcept;

}  // namespace tolva::rt
