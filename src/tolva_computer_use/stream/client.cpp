// tolva_computer_use.stream.client: StreamClient, the asynchronous iterator over one task's event
// queue that the Layer 1 run hands to its caller.
//
// The stream knows nothing of sessions, runners or sandboxes: it takes one event at a time within
// a per-event time-out, has its hooks see step, take-over and terminal events before the caller
// does, and ends the run through the cleanup routine it was given, so that the caller receives
// the terminal event only after the sandbox has been released.
//
// However the caller stops reading, the run is released exactly once:
//  - the terminal event, a time-out, `aclose` and `async with` release it as they finish;
//  - a run closed before its terminal event was read (a time-out, `aclose`, a cancelled caller)
//    first stops its agent task and has the task-ending hook patch the terminal event it reported,
//    so that `last_terminal_event` names what the run kept as at any other end;
//  - a hook that fails (step, take-over or task-ending) finishes the stream and releases the run
//    before its error reaches the caller: nobody would read the stream again;
//  - a caller cancelled while it waits for an event (a task group, `asyncio.timeout`) releases the
//    run, then the cancellation goes on unchanged; cancelled while the task-ending hook runs, it
//    still finds the terminal event as `last_terminal_event`;
//  - a stream dropped unfinished (an `async for` left early whose stream nobody holds any more) has
//    its run released on its event loop as soon as it is collected, and the loop's shutdown
//    (asyncio.run's end) releases every run still open, before the loop is gone.
// A stream is read on the loop it was made on; its first use from another is refused.
// The cleanup always runs to its end (`rt::to_completion`): a cancellation arriving meanwhile is
// raised once the sandbox is gone, never in the middle of its teardown.
//
// The release belongs to a small object of its own beside the stream (`_RunRelease`, the runtime's
// release bound to the loop, runtime/loop_release.hpp), which holds the cleanup and nothing of the
// stream: the stream may be collected while its release still has to run. The loop's shutdown
// first cancels every task (the agent's and a release under way among them), then runs the release
// to its end, once more when the shutdown cut its run short. So a program that leaves a stream
// unfinished and ends asyncio.run has its sandbox destroyed, as Ctrl-C would, and a stream the kit
// never holds is collected as soon as its caller lets go of it.
//
// An agent task that ends without putting a terminal event (a custom agent that returned early,
// or crashed outside its own error handling) would otherwise leave the caller waiting for a whole
// time-out and then report a time-out. The stream watches the agent task instead, and once it has
// ended with nothing left in the queue, it ends the run with a failure of its own: a task that
// finished without a result is reported FAILED, never CANCELLED; only an agent task that was
// itself cancelled reports CANCELLED.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/agent/_takeover.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/types.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::stream_client {

namespace {

constexpr const char* kScreenshot = "SCREENSHOT";
constexpr const char* kTakeoverStarted = "TAKEOVER_STARTED";
constexpr const char* kStepCompleted = "STEP_COMPLETED";
constexpr const char* kTaskFailed = "TASK_FAILED";
constexpr const char* kTaskCancelled = "TASK_CANCELLED";
constexpr const char* kNoTerminalEvent =
    "The agent ended without reporting how the task ended. Run the task again; if it keeps failing, check the "
    "agent implementation.";

constinit Logger logger{"stream"};
rt::Pinned terminal_events;  // frozenset of the three terminal types
// Put on the queue to wake a stream waiting on an empty queue when the agent task ends. Never
// delivered.
rt::Pinned wake_marker;
rt::Pinned release_class;

bool is_terminal(nb::handle type) {
    int found = PySet_Contains(terminal_events.ptr(), type.ptr());
    if (found < 0) {
        // An unhashable type cannot be a terminal one.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return false;
        }
        throw nb::python_error();
    }
    return found == 1;
}

bool is_done(nb::handle self) { return rt::truthy(self.attr("_done")); }

// A stream belongs to the loop it was made on, as its queue, its agent task and its release do:
// awaited from another loop, the queue would never wake its reader and no time-out would fire. So a
// use from another loop is refused at once, as asyncio's own objects refuse it.
void refuse_other_loop(nb::handle self) {
    nb::object release = rt::attr_or_none(self, "_release");
    nb::object loop = release.is_none() ? nb::none() : nb::object(release.attr("_loop"));
    if (loop.is_none()) return;
    nb::object running = rt::running_loop_or_none();
    if (running.is_none() || running.is(loop)) return;
    std::string message = "The task event stream of task " + rt::utf8(nb::repr(self.attr("task_id"))) +
                          " is bound to a different event loop (" + rt::loop_name(loop) +
                          ", where its task runs) than the running one (" + rt::loop_name(running) +
                          "). Read it on the loop that started the task.";
    rt::raise(PyExc_RuntimeError, mask_output(rt::str_of(message)));
}

[[noreturn]] void stop_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw nb::python_error();
}

// Awaits the run's release to its end (see the header comment). Started here, it runs the stream's
// cleanup as the stream holds it now.
rt::Task<void> release_run(nb::object self) {
    rt::Local release = self.attr("_release");
    rt::Local cleanup = self.attr("_cleanup");
    co_await rt::release_now(release, cleanup);
}

// Finishes the stream after `failure`, a hook's error, and raises it once the run is released. A
// failing cleanup raises its own error instead, with the hook's as its context: a cancellation of
// the release too, which is why the release is captured rather than attempted.
[[noreturn]] void raise_after(const std::exception_ptr& failure, rt::Outcome<void>& released) {
    if (!released) {
        nb::object cleanup_error = released.exception();
        nb::object hook_error = rt::exception_object(failure);
        if (nb::getattr(cleanup_error, "__context__", nb::none()).is_none()) {
            PyException_SetContext(cleanup_error.ptr(), hook_error.release().ptr());
        }
        released.rethrow();
    }
    std::rethrow_exception(failure);
}

// Finishes the stream after a hook's ordinary failure and raises it once the run is released.
rt::Task<void> fail_stream(nb::object self, std::exception_ptr failure) {
    self.attr("_done") = true;
    auto released = co_await rt::capture(release_run(self));
    raise_after(failure, released);
}

// Awaits a hook; an ordinary error of it finishes the stream and releases the run first.
rt::Task<void> run_hook(nb::object self, nb::object hook, nb::object event) {
    auto out = co_await rt::attempt(hook(event));
    if (!out) co_await fail_stream(self, out.error());
}

// The terminal path: the task-ending hook, then the release, then the event (or the hook's error).
rt::Task<nb::object> finish_with(nb::object self, nb::object event) {
    rt::Local ending = self.attr("_on_task_ending");
    rt::Local delivered = event;
    std::exception_ptr hook_failed;
    // Kept before the hook runs: a caller cancelled meanwhile still finds how the task ended, and
    // the close that follows does not run the hook a second time.
    self.attr("last_terminal_event") = event;
    self.attr("_ending_started") = true;
    if (!ending.is_none()) {
        auto out = co_await rt::attempt(ending(event));
        if (out) {
            delivered = out.value();
        } else {
            hook_failed = out.error();
        }
    }
    self.attr("_done") = true;
    self.attr("last_terminal_event") = delivered;
    auto released = co_await rt::capture(release_run(self));
    if (hook_failed) raise_after(hook_failed, released);
    if (!released) released.rethrow();
    co_return delivered;
}

// The terminal event of an agent task that ended without putting one.
nb::object missing_terminal_event(nb::handle self, nb::handle agent_task) {
    nb::object task_id = self.attr("task_id");
    nb::handle result_cls = types_class("TaskResult");
    if (rt::truthy(agent_task.attr("cancelled")())) {
        nb::object result = result_cls("task_id"_a = task_id, "status"_a = "CANCELLED", "output"_a = nb::none(),
                                       "steps"_a = nb::list(), "error"_a = nb::none());
        return task_event("event_type"_a = kTaskCancelled, "task_id"_a = task_id, "timestamp"_a = takeover::now(),
                          "result"_a = result);
    }
    nb::handle internal = err::InternalError;
    nb::object raised = agent_task.attr("exception")();
    nb::object error;
    if (raised.is_none()) {
        error = internal(kNoTerminalEvent,
                         "debug_info"_a = failure_debug_info(internal, "stream.agent_task", "missing_terminal_event",
                                                             nb::str("the agent task returned")));
    } else {
        error = translate_error(raised, "stream.agent_task", internal, nb::str(kNoTerminalEvent));
        rt::set_cause(error, raised);
    }
    nb::object code = error.attr("code");
    nb::object message = error.attr("message");
    nb::object result = result_cls("task_id"_a = task_id, "status"_a = "FAILED", "output"_a = nb::none(),
                                   "steps"_a = nb::list(), "error"_a = message, "error_code"_a = code);
    logger.warning("agent_ended_without_terminal_event", "task_id"_a = task_id, "error_code"_a = code);
    return task_event("event_type"_a = kTaskFailed, "task_id"_a = task_id, "timestamp"_a = takeover::now(),
                      "result"_a = result, "error"_a = message, "error_code"_a = code, "exception"_a = error);
}

rt::Task<void> stream_aclose(nb::object self);

// The time-out's error, after closing the stream.
rt::Task<nb::object> timeout_error(nb::object self) {
    co_await stream_aclose(self);
    rt::Local last = self.attr("last_terminal_event");
    rt::Local partial = last.is_none() ? nb::none() : nb::object(last.attr("result"));
    rt::Local token = partial.is_none() ? nb::none() : nb::object(partial.attr("resume_token"));
    nb::handle cls = err::TolvaTimeoutError;
    rt::Local shown = nb::steal(PyObject_Str(self.attr("_timeout").ptr()));
    if (!shown.is_valid()) throw nb::python_error();
    rt::Local detail = nb::str("no event received within ") + shown + nb::str("s");
    nb::dict info = failure_debug_info(cls, "stream.next_event", "event_timeout", detail);
    co_return cls("debug_info"_a = info, "resume_token"_a = token, "result"_a = partial);
}

// The next queue item within the time-out; the terminal event of the agent task when it has
// ended with the queue empty.
rt::Task<nb::object> take(nb::object self) {
    rt::Local queue = self.attr("_queue");
    for (;;) {
        if (!rt::truthy(queue.attr("empty")())) {
            rt::Local item = queue.attr("get_nowait")();
            if (item.is(wake_marker.get())) continue;
            co_return item;
        }
        rt::Local agent_task = self.attr("_agent_task");
        if (!agent_task.is_none() && rt::truthy(agent_task.attr("done")())) {
            co_return missing_terminal_event(self, agent_task);
        }
        // Built in a statement of its own: the temporaries of an await's full expression (here the
        // bound `queue.get`) would live across the suspension where the collector cannot see them.
        rt::Local waiting = rt::cached_import("asyncio", "wait_for")(queue.attr("get")(), self.attr("_timeout"));
        auto out = co_await rt::attempt(std::move(waiting));
        if (!out) {
            if (rt::is_instance(out.exception(), PyExc_TimeoutError)) {
                rt::Local error = co_await timeout_error(self);
                rt::raise_from(error, out.exception());
            }
            out.rethrow();
        }
        if (out.value().is(wake_marker.get())) continue;
        co_return std::move(out.value());
    }
}

rt::Task<nb::object> next_event(nb::object self) {
    for (;;) {
        rt::Local event = co_await take(self);
        rt::Local type = event.attr("event_type");
        rt::Local step_hook = self.attr("_on_step_completed");
        if (rt::equals(type, kScreenshot)) {
            if (!step_hook.is_none()) co_await run_hook(self, step_hook, event);
            continue;
        }
        if (rt::equals(type, kStepCompleted) && !step_hook.is_none()) {
            co_await run_hook(self, step_hook, event);
        } else if (rt::equals(type, kTakeoverStarted)) {
            rt::Local takeover_hook = self.attr("_on_takeover_event");
            if (!takeover_hook.is_none()) co_await run_hook(self, takeover_hook, event);
        } else if (is_terminal(type)) {
            co_return co_await finish_with(self, event);
        }
        co_return event;
    }
}

// ---- the class ------------------------------------------------------------------------------

nb::object stream_init(nb::object self, nb::object queue, nb::object agent_task, nb::object cleanup, nb::object timeout,
                       nb::object stream_url, nb::object task_id, nb::object on_step_completed,
                       nb::object on_task_ending, nb::object on_takeover_event) {
    self.attr("_queue") = queue;
    self.attr("_agent_task") = agent_task;
    self.attr("_cleanup") = cleanup;
    self.attr("_timeout") = timeout;
    self.attr("_on_step_completed") = on_step_completed;
    self.attr("_on_task_ending") = on_task_ending;
    self.attr("_on_takeover_event") = on_takeover_event;
    self.attr("_done") = false;
    // Whether the task-ending hook has been called: it runs once, on the terminal event.
    self.attr("_ending_started") = false;
    self.attr("last_terminal_event") = nb::none();
    self.attr("stream_url") = stream_url;
    self.attr("task_id") = task_id;
    // The event loop's hooks for asynchronous generators: the loop's shutdown closes the stream if
    // it is still open, and its release in any case.
    nb::object firstiter = rt::cached_import("sys", "get_asyncgen_hooks")().attr("firstiter");
    if (!firstiter.is_none()) firstiter(self);
    nb::object loop = nb::none();
    try {
        loop = rt::cached_import("asyncio", "get_running_loop")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    self.attr("_release") = release_class.get()(cleanup, loop);
    // Wakes a stream that waits on an empty queue once the agent task has ended.
    auto wake = [queue]() {
        try {
            queue.attr("put_nowait")(wake_marker.get());
        } catch (nb::python_error& e) {
            // A full queue is read by the stream before it waits again.
            if (!e.matches(rt::cached_import("asyncio", "QueueFull"))) throw;
        }
    };
    if (!agent_task.is_none() && nb::hasattr(agent_task, "add_done_callback")) {
        agent_task.attr("add_done_callback")(nb::cpp_function([wake](nb::handle) { wake(); }));
    }
    return nb::none();
}

rt::Task<nb::object> stream_anext(nb::object self) {
    refuse_other_loop(self);
    if (is_done(self)) stop_iteration();
    // Captured: a cancelled caller still releases the run.
    auto out = co_await rt::capture(next_event(self));
    if (out) co_return std::move(out.value());
    // The caller gave up waiting (its task cancelled, a time-out or task group around it): nobody
    // reads this stream any more.
    if (rt::is_cancelled_error(out.error()) && !is_done(self)) {
        // Captured: the caller's own cancellation is what goes on, whatever ends the release.
        auto closed = co_await rt::capture(stream_aclose(self));
        if (!closed && !closed.cancelled()) {
            // What the release reported is logged, not lost.
            logger.warning("stream_release_failed", "task_id"_a = self.attr("task_id"),
                           "exc_info"_a = closed.exception());
        }
    }
    out.rethrow();
}

// Takes every event still queued; the last terminal one among them becomes `last_terminal_event`.
// True when there was one.
bool drain_queue(nb::handle self) {
    rt::Local queue = self.attr("_queue");
    bool found = false;
    while (!rt::truthy(queue.attr("empty")())) {
        rt::Local item = queue.attr("get_nowait")();
        if (item.is(wake_marker.get())) continue;
        rt::Local type = rt::attr_or_none(item, "event_type");
        if (!type.is_none() && is_terminal(type)) {
            self.attr("last_terminal_event") = item;
            found = true;
        }
    }
    return found;
}

// A run closed before its terminal event reached the caller ends as the others do: the agent task
// is stopped (it reports how it ended), and the task-ending hook patches that terminal event with
// what the run kept (its screenshots, its recording, a snapshot's resume token) before the release,
// once. Events between are dropped unread. A failure of the hook is logged and the event kept as
// the agent reported it; a cancellation of it is given back, for the release to run first.
rt::Task<std::exception_ptr> end_closed_run(nb::object self) {
    rt::Local agent_task = self.attr("_agent_task");
    if (!agent_task.is_none() && nb::hasattr(agent_task, "cancel") && !rt::truthy(agent_task.attr("done")())) {
        auto stopped = co_await rt::capture(rt::cancel_and_wait(agent_task));
        if (stopped.interrupted()) stopped.rethrow();
        if (stopped.cancelled()) co_return stopped.error();
    }
    if (!drain_queue(self) || rt::truthy(self.attr("_ending_started"))) co_return nullptr;
    rt::Local ending = self.attr("_on_task_ending");
    if (ending.is_none()) co_return nullptr;
    self.attr("_ending_started") = true;
    rt::Local event = self.attr("last_terminal_event");
    auto out = co_await rt::capture(ending(event));
    if (out) {
        self.attr("last_terminal_event") = out.value();
        co_return nullptr;
    }
    if (out.interrupted()) out.rethrow();
    if (out.cancelled()) co_return out.error();
    logger.warning_in_one_line("stream_task_ending_failed", out.exception(), "task_id"_a = self.attr("task_id"));
    co_return nullptr;
}

rt::Task<void> stream_aclose(nb::object self) {
    if (is_done(self)) co_return;
    refuse_other_loop(self);
    self.attr("_done") = true;
    std::exception_ptr cancelled = co_await end_closed_run(self);
    co_await release_run(self);
    drain_queue(self);
    if (cancelled) std::rethrow_exception(cancelled);
}

rt::Task<nb::object> stream_timeout_error(nb::object self) { co_return co_await timeout_error(self); }

rt::Task<nb::object> stream_aenter(nb::object self) { co_return self; }

rt::Task<bool> stream_aexit(nb::object self, nb::object, nb::object, nb::object) {
    co_await stream_aclose(self);
    co_return false;
}

// Called when the stream is collected: the run of an unfinished one is released on its loop.
void stream_del(nb::object self) {
    try {
        nb::object release = rt::attr_or_none(self, "_release");
        if (release.is_none() || is_done(self)) return;
        self.attr("_done") = true;
        rt::release_dropped(release);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("releasing the run of a dropped task event stream");
    }
}

void try_put_screenshot(nb::object queue, nb::object event) {
    try {
        queue.attr("put_nowait")(event);
    } catch (nb::python_error& e) {
        if (!e.matches(rt::cached_import("asyncio", "QueueFull"))) throw;
        logger.warning("screenshot_dropped", "step_index"_a = event.attr("step_index"),
                       "task_id"_a = event.attr("task_id"));
    }
}

void init(nb::module_ m) {
    m.doc() = "Async event stream over a task's event queue.";
    m.attr("logger") = logger.object();
    nb::object terminal = nb::steal(PyFrozenSet_New(nullptr));
    for (const char* type : {"TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED"}) {
        if (PySet_Add(terminal.ptr(), nb::str(type).ptr()) < 0) throw nb::python_error();
    }
    terminal_events = terminal;
    m.attr("_TERMINAL_EVENTS") = terminal;
    m.attr("_SCREENSHOT_EVENT") = kScreenshot;
    m.attr("_TAKEOVER_STARTED") = kTakeoverStarted;
    wake_marker = rt::cached_import("builtins", "object")();
    release_class = rt::define_loop_release(
        m, "_RunRelease",
        "The release of one stream's run: its cleanup, run once whoever asks, and kept until it has run.");

    rt::ClassBuilder b("StreamClient", m);
    b.doc(
        "The events of one task as an asynchronous iterator.\n\n"
        "Each event is awaited within `timeout` seconds; SCREENSHOT events are stored and consumed, step and "
        "take-over events reach the caller after their hooks, and the terminal event after the task-ending hook "
        "and the release of the run. `aclose()` (or leaving `async with`) stops the run early.");
    b.def("__init__",
          "self, queue, agent_task, cleanup, timeout, stream_url=None, task_id=None, on_step_completed=None, "
          "on_task_ending=None, on_takeover_event=None",
          &stream_init);
    b.def("__aiter__", "self", [](nb::object self) { return self; });
    b.def("__anext__", "self", &stream_anext, rt::doc("The next event the caller may see."));
    b.def("aclose", "self", &stream_aclose,
          rt::doc("Stop the run and finish the stream, keeping the last terminal event still queued."));
    b.def("_timeout_error", "self", &stream_timeout_error,
          rt::doc("Close the stream and return the TolvaTimeoutError of a wait that ran out."));
    b.def("__aenter__", "self", &stream_aenter);
    b.def("__aexit__", "self, exc_type, exc_value, traceback", &stream_aexit,
          rt::doc("Close the stream; an error of the block goes on."));
    b.def("__del__", "self", &stream_del);
    b.def_static("try_put_screenshot", "queue, event", &try_put_screenshot,
                 rt::doc("Put a screenshot event without waiting; drop it, with a warning, when the queue is full."));
    b.build();
}

}  // namespace

}  // namespace tolva::cu::stream_client

TOLVA_SUBMODULE("stream.client", tolva::cu::stream_client::init);
