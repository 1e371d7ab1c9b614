// tolva_computer_use.session.accessor: the five Layer 2 accessors a session hands out (task,
// desktop, sandbox, stream, take-over). Each holds the session that built it and nothing else:
// every operation reads the session, its runner and the runner's current sandbox afresh. They
// check their own arguments before anything starts (a TypeError or ValueError naming the
// argument), translate no error of the runner, the sandbox or the store but a file operation's,
// and take no lock. The module is imported when a session first hands an accessor out.
//
// Outline: what the accessors share (the task event queue, messages), then one section per
// accessor, then the module's registration. The five stay in one file, a little over the usual
// length: each is a thin class over the same reading of the session, and they load as one module.
//
// Where an accessor does more than pass a call on, and why:
//  - Task: the accessor keeps the handle of every agent loop it starts (in the session), so that
//    no loop is ever out of reach. Before a new loop starts, every earlier loop of the session
//    that still runs (cancelled, or abandoned by a `wait` that gave up) is stopped: no two loops
//    drive one sandbox. A task's queue lets its terminal event through even when full, so a loop
//    that is stopped can always report its end and finish, and a loop that ends without
//    reporting (cancelled, or failing outside its own handling) gets its terminal event put for
//    it: a `wait` never sits out its time-out for a loop that is gone. A `wait` that gives up (its
//    time-out, the caller's cancellation) stops its task's loop before the caller hears of it, and
//    its time-out is TaskWaitTimeoutError: the standard TimeoutError and the kit's time-out alike,
//    saying that the task was cancelled. A `create` that fails or is
//    cancelled before its loop starts takes back what it installed, so the session is not left
//    busy with a task that never ran. Each task's step screenshots go to the runner's GIF fallback
//    only (nothing is stored), and a result without a recording says why.
//  - Desktop: a click counted 2 with a button other than the left is two clicks of that button
//    (the sandbox's double click is the left button's), any other count that many clicks; the
//    four scroll directions each go their own way, in any letter case. Counts are bounded, as each
//    click or notch is sent in turn. A file that cannot be read or written (a directory, a missing
//    one, one too large for memory) is the kit's DesktopError naming it, not the bare failure.
//  - Every accessor refuses what would provision or act (a prepare or reset, a task, a desktop
//    action, a snapshot) once the session's block has been left: nothing would tear it down.
//  - Sandbox: a preparation that fails or is cancelled destroys the half-prepared sandbox, so the
//    next `prepare` provisions anew. A snapshot cancelled after the sandbox took it is released
//    again: its token can reach nobody. The deprecated checkpoint label is refused when it would
//    leave the marker's directory, and enters the shell command only quoted, written with printf
//    (echo would read backslashes in it).
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/agent/_takeover.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/session/session.hpp"
#include "tolva_computer_use/session/state.hpp"
#include "tolva_computer_use/types.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::session_accessor {

namespace {

constexpr const char* kModule = "tolva_computer_use.session.accessor";
constexpr const char* kTaskFailed = "TASK_FAILED";
constexpr const char* kTaskCompleted = "TASK_COMPLETED";
constexpr const char* kTaskCancelled = "TASK_CANCELLED";

constexpr const char* kCreateNotReady =
    "sandbox.prepare() must be called before task.create(). Call await session.sandbox.prepare() first.";
constexpr const char* kDesktopNotReady =
    "sandbox.prepare() must be called before using desktop methods. Call await session.sandbox.prepare() first.";
constexpr const char* kSandboxNotReady =
    "The session sandbox is not ready. Call await session.sandbox.prepare() first.";
constexpr const char* kSessionClosed =
    "The session has ended: its sandbox was torn down when its async with block was left, and it provisions and "
    "acts no more. Open a new session with client.session().";
constexpr const char* kCheckpointDeprecated =
    "SandboxAccessor.checkpoint() is deprecated and does not persist across sandbox teardown; use "
    "sandbox.snapshot() to obtain a resumable ResumeToken instead.";
constexpr const char* kGetCheckpointDeprecated =
    "SandboxAccessor.get_checkpoint() is deprecated; use sandbox.snapshot() / client.run(resume_from=...) instead.";
constexpr const char* kCheckpointDir = "/tmp/";
constexpr const char* kCheckpointName = "tolva-checkpoint-";
constexpr const char* kCheckpointSuffix = ".txt";
// The longest file name most file systems take, in bytes.
constexpr size_t kMaxFileName = 255;

constinit Logger logger{"session"};
rt::Pinned event_queue_class;
rt::Pinned report_unfinished_function;

nb::object session_of(nb::handle accessor) { return accessor.attr("_session"); }
nb::object runner_of(nb::handle accessor) { return session_of(accessor).attr("runner"); }
// The runner's current sandbox, or None.
nb::object current_sandbox(nb::handle accessor) { return rt::attr_or_none(runner_of(accessor), "_sandbox"); }

nb::object accessor_init(nb::object self, nb::object session) {
    self.attr("_session") = session;
    return nb::none();
}

[[noreturn]] void not_ready(const char* message) { rt::raise(err::SessionNotReadyError, message); }

// Refuses an operation that would provision or act once the session's block has been left.
void refuse_if_closed(nb::handle session) {
    if (rt::truthy(rt::attr_or_none(session, "_closed"))) not_ready(kSessionClosed);
}

[[noreturn]] void task_not_found(nb::handle task_id) {
    rt::raise(err::TaskNotFoundError,
              "Task " + quoted(task_id) + " is not registered in this session. Check the task id and try again.");
}

bool is_terminal(nb::handle event) { return session::is_terminal_event_type(rt::attr_or_none(event, "event_type")); }

bool is_timeout(nb::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TimeoutError) != 0; }

// The next event of `queue`, waiting at most `timeout` seconds (the standard time-out error then).
nb::object next_event(nb::handle queue, nb::handle timeout) {
    return rt::cached_import("asyncio", "wait_for")(queue.attr("get")(), timeout);
}

// ---- the task event queue ---------------------------------------------------------------------
//
// A bounded asyncio queue whose terminal events always fit: a loop holding its last event back
// for room that never comes could not end. Step events still wait for room, so a loop never runs
// further ahead of its reader than the queue's size.

nb::handle queue_base() { return rt::cached_import("asyncio", "Queue"); }

bool queue_full(nb::object self) {
    if (rt::truthy(self.attr("_overflow"))) return false;
    return rt::truthy(queue_base().attr("full")(self));
}

// `item` as the reader gets it: every text of an event masked with the run's secret values (kept by
// the queue as `_secret_values`), whoever put it: the agent, the runner, the take-over or the client.
nb::object masked_item(nb::handle queue, nb::handle item) {
    std::vector<nb::object> values;
    for (nb::handle v : rt::attr_or_none(queue, "_secret_values")) values.push_back(nb::borrow(v));
    return masked_record(item, values);
}

nb::object queue_put_nowait(nb::object self, nb::object item) {
    item = masked_item(self, item);
    if (!is_terminal(item)) return queue_base().attr("put_nowait")(self, item);
    self.attr("_overflow") = true;
    auto restore = [&] { self.attr("_overflow") = false; };
    try {
        queue_base().attr("put_nowait")(self, item);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    self.attr("_ended") = true;
    return nb::none();
}

rt::Task<nb::object> queue_put(nb::object self, nb::object item) {
    if (is_terminal(item)) co_return queue_put_nowait(self, item);
    co_return co_await queue_base().attr("put")(self, masked_item(self, item));
}

// The done callback of a Layer 2 agent loop: a loop that ended without putting its terminal
// event (cancelled, or failed outside its own handling) gets one, so its reader learns how it
// ended. Its failure is reported as the kit's error, masked also with the run's secret values,
// which are no longer active once the loop has ended.
nb::object report_unfinished(nb::object queue, nb::object task_id, nb::object config, nb::object task) {
    if (rt::truthy(queue.attr("_ended"))) return nb::none();
    nb::dict fields;
    const char* type = kTaskCancelled;
    if (!rt::truthy(task.attr("cancelled")())) {
        ExtraSecretValues secrets(settings_secret_values(config));
        nb::object exc = task.attr("exception")();
        nb::object error;
        if (exc.is_none()) {
            nb::handle internal = err::InternalError;
            nb::dict info = failure_debug_info(internal, "session.agent_task", "no_terminal_event",
                                               nb::str("the agent loop ended without a terminal event"));
            error = internal("debug_info"_a = info);
        } else {
            error = as_sdk_error(exc, "session.agent_task");
        }
        type = kTaskFailed;
        fields["error"] = error.attr("message");
        fields["error_code"] = error.attr("code");
        fields["exception"] = error;
    }
    nb::object event = task_event("event_type"_a = type, "task_id"_a = task_id, "timestamp"_a = takeover::now());
    for (auto [name, value] : fields) nb::setattr(event, name, value);
    queue_put_nowait(queue, event);
    return nb::none();
}

// ---- task accessor -----------------------------------------------------------------------------

// Takes back what `create` installed for a task whose loop never started.
void uninstall(nb::handle session, nb::handle task_id, nb::handle ctx) {
    session.attr("_task_queues").attr("pop")(task_id, nb::none());
    session.attr("_task_objects").attr("pop")(task_id, nb::none());
    if (session.attr("_active_run_ctx").is(ctx)) session.attr("_active_run_ctx") = nb::none();
}

rt::Task<> before_start(nb::object session, nb::object task_id) {
    co_await session::stop_agent_loops(session);
    co_await session.attr("runner").attr("_begin_task_recording")();
    co_await session.attr("_session_manager").attr("register_task")(session.attr("session_id"), task_id);
}

rt::Task<nb::object> task_create(nb::object self, nb::object prompt) {
    arguments::require_prompt(prompt, "prompt");
    rt::Local session = session_of(self);
    refuse_if_closed(session);
    rt::Local runner = session.attr("runner");
    if (rt::attr_or_none(runner, "_sandbox").is_none()) not_ready(kCreateNotReady);
    rt::Local active = session.attr("_active_run_ctx");
    if (!active.is_none()) {
        rt::Local active_id = active.attr("session").attr("task_id");
        rt::Local handle = rt::item_or_invalid(session.attr("_task_objects"), active_id);
        if (handle.is_valid() && rt::equals(handle.attr("status"), "RUNNING")) {
            rt::raise(err::SessionBusyError, "Session already has an active task (task_id=" + quoted(active_id) +
                                                 "). Wait for it to complete or cancel it before creating a new task.");
        }
    }
    // From the busy test to the installation nothing suspends: of two creates, the later one
    // always finds the earlier task busy.
    rt::Local task_id = runner.attr("new_task_id")();
    rt::Local agent_session = runner.attr("create_agent_session")(task_id, prompt);
    rt::Local config = runner.attr("_config");
    rt::Local queue = event_queue_class.get()(config.attr("stream_queue_size"));
    nb::list secrets;
    for (nb::object& v : settings_secret_values(config)) secrets.append(v);
    queue.attr("_secret_values") = nb::tuple(secrets);
    rt::Local ctx = runner.attr("create_run_context")(agent_session, queue);
    session.attr("_active_run_ctx") = ctx;
    session.attr("_task_queues")[task_id] = queue;
    rt::Local handle = types_class("Task")("task_id"_a = task_id, "prompt"_a = prompt, "status"_a = "RUNNING");
    session.attr("_task_objects")[task_id] = handle;

    // Captured: a create cancelled before its loop starts takes back what it installed too.
    auto ready = co_await rt::capture(before_start(session, task_id));
    rt::Local agent_task;
    if (ready) {
        try {
            agent_task = runner.attr("start_agent_task")(ctx);
        } catch (...) {
            ready = decltype(ready)::failure(std::current_exception());
        }
    }
    if (!ready) {
        uninstall(session, task_id, ctx);
        auto forgotten = co_await rt::capture(session.attr("_session_manager").attr("unregister_task")(task_id));
        (void)forgotten;
        ready.rethrow();
    }
    session.attr("_agent_tasks")[task_id] = agent_task;
    session.attr("_agent_queues")[task_id] = queue;
    agent_task.attr("add_done_callback")(
        rt::cached_import("functools", "partial")(report_unfinished_function.get(), queue, task_id, config));
    logger.debug("task_created", "task_id"_a = task_id);
    co_return handle;
}

rt::Task<nb::object> drain(nb::object session, nb::object queue, nb::object task_id, nb::object timeout,
                           nb::object retrieve_files) {
    for (;;) {
        rt::Local event = co_await next_event(queue, timeout);
        if (!is_terminal(event)) {
            // Stored nowhere: a step's screenshot only becomes a frame of the task's GIF, when no
            // recorder films the live view.
            session.attr("runner").attr("_keep_step_frame")(event);
            continue;
        }
        rt::Local ended = event.attr("event_type");
        session::record_task_end(session, ended);
        if (event.attr("result").is_none()) {
            // The result is made before the task end, which then patches it as any other: the
            // recording it stored, the warnings that say what was not kept, are this result's.
            // A completed task without a result still completed.
            const char* status = rt::equals(ended, kTaskFailed)      ? "FAILED"
                                 : rt::equals(ended, kTaskCompleted) ? "COMPLETED"
                                                                     : "CANCELLED";
            event.attr("result") = types_class("TaskResult")(
                "task_id"_a = task_id, "status"_a = status, "output"_a = nb::none(), "steps"_a = nb::list(),
                "error"_a = event.attr("error"), "error_code"_a = event.attr("error_code"));
        }
        event = co_await session.attr("runner").attr("on_task_ending")(event, "retrieve_files"_a = retrieve_files);
        co_return event.attr("result");
    }
}

// Stops the agent loop of `task_id` when it still runs: the caller's cancellation meanwhile is
// raised once the loop has ended. The session's latest task then ended cancelled.
rt::Task<> stop_task_loop(nb::object session, nb::object task_id) {
    rt::Local loop = rt::item_or_invalid(session.attr("_agent_tasks"), task_id);
    if (!loop.is_valid() || rt::truthy(loop.attr("done")())) co_return;
    session::record_task_end(session, nb::str(kTaskCancelled));
    co_await rt::cancel_and_wait(loop);
}

// The time-out of a wait, saying what ran out and that the task is gone: TaskWaitTimeoutError, both
// the standard TimeoutError (what the accessor's callers catch) and the kit's TolvaTimeoutError.
[[noreturn]] void raise_wait_timeout(nb::handle task_id, nb::handle timeout, nb::handle cause) {
    std::string message = "No event of task " + quoted(task_id) + " came within " + rt::utf8(nb::str(timeout)) +
                          " seconds (the per-event timeout of session.task.wait and session.task.run): the task "
                          "was cancelled, and its agent stopped. Run it again with a longer timeout.";
    nb::handle cls = err::TaskWaitTimeoutError;
    nb::dict info = failure_debug_info(cls, "session.task.wait", "event_timeout",
                                       rt::str_of("no event received within " + rt::utf8(nb::str(timeout)) + "s"));
    rt::raise_from(cls(rt::str_of(message), "debug_info"_a = info), cause);
}

rt::Task<nb::object> task_wait(nb::object self, nb::object task_id, nb::object timeout, nb::object retrieve_files) {
    arguments::require_seconds_or_none(timeout, "timeout");
    retrieve_files = arguments::path_list(retrieve_files, "retrieve_files");
    rt::Local session = session_of(self);
    rt::Local queue = rt::item_or_invalid(session.attr("_task_queues"), task_id);
    if (!queue.is_valid()) task_not_found(task_id);
    if (timeout.is_none()) timeout = session.attr("runner").attr("_config").attr("task_timeout");
    // Captured: the task is forgotten however the wait ends.
    auto out = co_await rt::capture(drain(session, queue, task_id, timeout, retrieve_files));
    session.attr("_task_queues").attr("pop")(task_id, nb::none());
    session.attr("_task_objects").attr("pop")(task_id, nb::none());
    rt::Local ctx = session.attr("_active_run_ctx");
    if (!ctx.is_none() && rt::equals(ctx.attr("session").attr("task_id"), task_id)) {
        session.attr("_active_run_ctx") = nb::none();
    }
    if (out) co_return out.value();
    // A wait that gave up (its time-out, the caller's cancellation, a failure) leaves nobody to
    // read the task's events: its loop is stopped before the caller hears of it, so nothing acts
    // on the desktop once the caller has been told the task is over.
    auto stopped = co_await rt::capture(stop_task_loop(session, task_id));
    if (!stopped && stopped.cancelled() && !out.cancelled()) stopped.rethrow();
    if (!out.cancelled() && is_timeout(out.exception())) raise_wait_timeout(task_id, timeout, out.exception());
    out.rethrow();
}

rt::Task<nb::object> task_run(nb::object self, nb::object prompt, nb::object timeout, nb::object retrieve_files) {
    // Checked before the task starts: a refused argument of the wait would leave it running.
    arguments::require_prompt(prompt, "prompt");
    arguments::require_seconds_or_none(timeout, "timeout");
    retrieve_files = arguments::path_list(retrieve_files, "retrieve_files");
    rt::Local handle = co_await task_create(self, prompt);
    co_return co_await task_wait(self, handle.attr("task_id"), timeout, retrieve_files);
}

rt::Task<nb::object> task_get(nb::object self, nb::object task_id) {
    rt::Local handle = rt::item_or_invalid(session_of(self).attr("_task_objects"), task_id);
    if (!handle.is_valid()) task_not_found(task_id);
    co_return handle;
}

rt::Task<> task_cancel(nb::object self, nb::object task_id) {
    rt::Local session = session_of(self);
    rt::Local handle = rt::item_or_invalid(session.attr("_task_objects"), task_id);
    if (!handle.is_valid()) task_not_found(task_id);
    rt::Local ctx = session.attr("_active_run_ctx");
    if (!ctx.is_none() && rt::equals(ctx.attr("session").attr("task_id"), task_id)) {
        // Reaches the agent also while it is parked for a take-over.
        ctx.attr("cancel_event").attr("set")();
        session.attr("_active_run_ctx") = nb::none();
    }
    handle.attr("status") = "CANCELLED";
    logger.debug("task_cancel_requested", "task_id"_a = task_id);
    co_return;
}

// ---- desktop accessor --------------------------------------------------------------------------

nb::object desktop_sandbox(nb::object self) {
    refuse_if_closed(session_of(self));
    nb::object sandbox = current_sandbox(self);
    if (sandbox.is_none()) not_ready(kDesktopNotReady);
    return sandbox;
}

// The most clicks one call makes, and the most notches one scroll turns, either way: far beyond
// what any task needs, and each click or notch is sent to the desktop in turn.
constexpr long long kMostClicks = 100;
constexpr long long kMostNotches = 1000;

// A whole number given as one (operator.index) from `least` to `most`: a count of clicks or of
// scroll notches.
long long whole(nb::handle value, const char* name, long long least, long long most) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        rt::raise(PyExc_TypeError, std::string(name) + " must be an int, not " + rt::type_name_of(value));
    }
    nb::object held = nb::steal(index);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(held.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || n < least || n > most) {
        rt::raise(PyExc_ValueError, std::string(name) + " must be from " + std::to_string(least) + " to " +
                                        std::to_string(most) + ", got " + rt::utf8(nb::str(held)));
    }
    return n;
}

// A pause in milliseconds: an int or a float (not a bool), finite, from 0 to the longest time-out
// the kit takes.
void require_milliseconds(nb::handle value, const char* name) {
    bool number = (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr());
    if (!number) {
        rt::raise(PyExc_TypeError, std::string(name) + " must be a number of milliseconds (an int or a float), not " +
                                       rt::type_name_of(value));
    }
    bool finite = !PyFloat_Check(value.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
    if (!finite || rt::compare(value, nb::int_(0), Py_LT) ||
        rt::compare(value, nb::int_(arguments::kMostSeconds * 1000LL), Py_GT)) {
        rt::raise(PyExc_ValueError, std::string(name) + " must be a number of milliseconds from 0 to " +
                                        std::to_string(arguments::kMostSeconds * 1000LL) + " (30 days), got " +
                                        rt::utf8(nb::str(value)));
    }
}

// An (x, y) pair: a point of a drag or where to scroll. The values themselves are the sandbox's
// to check, as for every other coordinate.
std::pair<nb::object, nb::object> point(nb::handle value, const char* name) {
    constexpr const char* kTakes = " must be an (x, y) pair, ";
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        rt::raise(PyExc_TypeError, std::string(name) + kTakes + "not " + rt::type_name_of(value));
    }
    PyObject* items = PySequence_Tuple(value.ptr());
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        rt::raise(PyExc_TypeError, std::string(name) + kTakes + "not " + rt::type_name_of(value));
    }
    nb::tuple unpacked = nb::steal<nb::tuple>(items);
    if (nb::len(unpacked) != 2) {
        rt::raise(PyExc_ValueError,
                  std::string(name) + kTakes + "got " + std::to_string(nb::len(unpacked)) + " values");
    }
    return {unpacked[0], unpacked[1]};
}

rt::Task<> desktop_move(nb::object self, nb::object x, nb::object y) {
    co_await desktop_sandbox(self).attr("move")(x, y);
}

rt::Task<> desktop_click(nb::object self, nb::object x, nb::object y, nb::object button, nb::object count) {
    rt::Local sandbox = desktop_sandbox(self);
    long long n = whole(count, "count", 1, kMostClicks);
    if (n == 2 && PyUnicode_Check(button.ptr()) && rt::equals(button, "left")) {
        co_await sandbox.attr("double_click")(x, y);
        co_return;
    }
    for (long long i = 0; i < n; ++i) co_await sandbox.attr("click")(x, y, "button"_a = button);
}

rt::Task<> desktop_drag(nb::object self, nb::object from, nb::object to) {
    nb::list path;
    for (auto [end, name] : {std::pair{from, "from_"}, std::pair{to, "to"}}) {
        auto [x, y] = point(end, name);
        nb::dict p;
        p["x"] = x;
        p["y"] = y;
        path.append(p);
    }
    co_await desktop_sandbox(self).attr("drag")(path);
}

rt::Task<> desktop_scroll(nb::object self, nb::object direction, nb::object count, nb::object at) {
    rt::Local sandbox{desktop_sandbox(self)};
    rt::Local x, y;
    bool here = at.is_none() || !rt::truthy(at);
    if (!here) std::tie(x, y) = point(at, "at");
    if (!PyUnicode_Check(direction.ptr())) {
        rt::raise(PyExc_TypeError, "direction must be a str, not " + rt::type_name_of(direction));
    }
    long long n = whole(count, "count", -kMostNotches, kMostNotches);
    std::string way = rt::utf8(direction.attr("lower")());
    long long dx = 0, dy = 0;
    // The sandbox counts notches positive to the right and upwards.
    if (way == "up")
        dy = n;
    else if (way == "down")
        dy = -n;
    else if (way == "right")
        dx = n;
    else if (way == "left")
        dx = -n;
    else {
        rt::raise(PyExc_ValueError,
                  "direction must be \"up\", \"down\", \"left\" or \"right\", got " + quoted(direction));
    }
    if (here) {
        // Where the pointer is. A provider that cannot tell gets the screen's origin.
        x = nb::int_(0);
        y = nb::int_(0);
        auto position = co_await rt::attempt(sandbox.attr("get_cursor_position")());
        if (position) {
            x = nb::object(position.value()[0]);
            y = nb::object(position.value()[1]);
        } else if (!rt::is_instance(position.exception(), PyExc_NotImplementedError)) {
            position.rethrow();
        }
    }
    co_await sandbox.attr("scroll")(x, y, "scroll_x"_a = dx, "scroll_y"_a = dy);
}

rt::Task<> desktop_type(nb::object self, nb::object text) { co_await desktop_sandbox(self).attr("type")(text); }

rt::Task<> desktop_keys(nb::object self, nb::object key_combo) {
    co_await desktop_sandbox(self).attr("keypress")(key_combo);
}

rt::Task<nb::object> desktop_screenshot(nb::object self) {
    rt::Local text = co_await desktop_sandbox(self).attr("screenshot")();
    co_return rt::b64decode(text);
}

rt::Task<nb::object> desktop_cursor(nb::object self) {
    co_return co_await desktop_sandbox(self).attr("get_cursor_position")();
}

// Why a file operation failed, in a few words: the operating system's reason (a directory, no such
// file, no permission), running out of memory, or the failure's class.
std::string file_failure_reason(nb::handle exc) {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_MemoryError)) return "too large to hold in memory";
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError)) {
        nb::object reason = rt::attr_or_none(exc, "strerror");
        if (PyUnicode_Check(reason.ptr())) return rt::utf8(reason);
    }
    return rt::type_name_of(exc);
}

// A file operation of the sandbox whose failure reaches the caller as the kit's DesktopError,
// naming the file and why (the failure itself is its cause); the kit's own errors pass unchanged.
rt::Task<nb::object> file_operation(nb::object self, const char* operation, const char* what, nb::object path,
                                    nb::object work) {
    rt::Local config = rt::attr_or_none(runner_of(self), "_config");
    ExtraSecretValues secrets(settings_secret_values(config));
    std::string op = std::string("desktop.") + operation;
    co_return co_await rt::translating(
        [&](nb::handle exc) -> nb::object {
            if (rt::is_instance(exc, err::TolvaComputerUseError)) return nb::borrow(exc);
            std::string reason = file_failure_reason(exc);
            std::string message = "The file " + quoted(path) + " could not be " + what + " (" + reason +
                                  "). Check that the path names a regular file the sandbox can use.";
            return translate_error(exc, op, err::DesktopError, mask_output(rt::str_of(message)));
        },
        std::move(work));
}

rt::Task<nb::object> desktop_read_file(nb::object self, nb::object path) {
    rt::Local work = desktop_sandbox(self).attr("read_file")(path);
    co_return co_await file_operation(self, "read_file", "read from the sandbox", path, std::move(work));
}

rt::Task<> desktop_write_file(nb::object self, nb::object path, nb::object data) {
    rt::Local work = desktop_sandbox(self).attr("write_file")(path, data);
    co_await file_operation(self, "write_file", "written in the sandbox", path, std::move(work));
}

rt::Task<> desktop_wait(nb::object self, nb::object duration_ms) {
    require_milliseconds(duration_ms, "duration_ms");
    co_await desktop_sandbox(self).attr("wait")(duration_ms);
}

// ---- sandbox accessor ----------------------------------------------------------------------------

nb::object sandbox_accessor_init(nb::object self, nb::object session) {
    self.attr("_session") = session;
    self.attr("_screenshot_seq") = 0;
    return nb::none();
}

nb::object ready_sandbox(nb::handle self) {
    refuse_if_closed(session_of(self));
    nb::object sandbox = current_sandbox(self);
    if (sandbox.is_none()) not_ready(kSandboxNotReady);
    return sandbox;
}

nb::object stream_url(nb::object self) { return rt::attr_or_none(runner_of(self), "_stream_url"); }

bool degraded(nb::object self) {
    nb::object sandbox = current_sandbox(self);
    if (sandbox.is_none()) return false;
    return rt::truthy(rt::attr_or_none(sandbox, "steady_state_degraded"));
}

// The runner's preparation; one that fails or is cancelled leaves no sandbox behind.
rt::Task<> prepare_fresh(nb::object runner) {
    auto out = co_await rt::capture(runner.attr("prepare")());
    if (out) co_return;
    if (!rt::attr_or_none(runner, "_sandbox").is_none()) {
        auto cleaned = co_await rt::capture(runner.attr("cleanup")());
        (void)cleaned;  // the preparation's own failure is what the caller needs
    }
    out.rethrow();
}

rt::Task<> sandbox_prepare(nb::object self) {
    refuse_if_closed(session_of(self));
    co_await prepare_fresh(runner_of(self));
}

// A snapshot whose caller gave up on it (cancelled after the sandbox had taken it, while the runner
// was releasing the predecessor) is released again rather than left to nobody.
rt::Task<> release_undelivered(nb::object self, nb::object runner, nb::object sandbox) {
    rt::Local token = rt::attr_or_none(runner, "_pending_token");
    if (token.is_none()) co_return;
    runner.attr("_pending_token") = nb::none();
    rt::Local ref = token.attr("sandbox_ref");
    // Captured: the trajectory is deleted also when the release of the snapshot was cancelled.
    auto released = co_await rt::capture(sandbox.attr("release_ref")(ref, token.attr("ref_kind")));
    rt::Local history = token.attr("history_ref");
    if (!history.is_none() && rt::truthy(history)) {
        auto deleted = co_await rt::capture(session_of(self).attr("artifact_store").attr("delete_history")(history));
        if (!deleted && !released) released = std::move(deleted);
    }
    if (!released) {
        if (released.cancelled()) released.rethrow();
        logger.debug("undelivered_snapshot_release_failed", "ref"_a = ref, "exc_info"_a = released.exception());
    }
}

rt::Task<nb::object> sandbox_snapshot(nb::object self) {
    rt::Local sandbox = ready_sandbox(self);
    rt::Local runner = runner_of(self);
    auto out = co_await rt::capture(runner.attr("_capture_snapshot_token")());
    if (out) co_return std::move(out.value());
    if (out.cancelled()) {
        auto released = co_await rt::capture(release_undelivered(self, runner, sandbox));
        (void)released;  // the caller's cancellation is what goes on
    }
    out.rethrow();
}

void deprecated(const char* text) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) throw nb::python_error();
}

[[noreturn]] void refuse_label(nb::handle label, const char* why) {
    rt::raise(PyExc_ValueError, "checkpoint label " + quoted(label) + " " + why);
}

// The marker file's path for `label`. A label that would put the file elsewhere (a separator), cut
// its name short (NUL) or make an unusable name (control characters, too long) is refused.
std::string checkpoint_path(nb::handle label) {
    if (!PyUnicode_Check(label.ptr())) {
        rt::raise(PyExc_TypeError, "label must be a str, not " + rt::type_name_of(label));
    }
    PyObject* encoded = PyUnicode_AsUTF8String(label.ptr());
    if (!encoded) {
        PyErr_Clear();
        refuse_label(label, "is not valid text (it holds a lone surrogate)");
    }
    nb::object held = nb::steal(encoded);
    std::string text(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    for (unsigned char c : text) {
        if (c == '/') refuse_label(label, "must not contain \"/\": the checkpoint file stays in /tmp");
        if (c < 0x20 || c == 0x7f) refuse_label(label, "must not contain control characters");
    }
    std::string name = kCheckpointName + text + kCheckpointSuffix;
    if (name.size() > kMaxFileName) refuse_label(label, "is too long for a file name");
    return kCheckpointDir + name;
}

rt::Task<> sandbox_checkpoint(nb::object self, nb::object label) {
    deprecated(kCheckpointDeprecated);
    rt::Local sandbox = ready_sandbox(self);
    std::string path = checkpoint_path(label);
    nb::handle quote = rt::cached_import("shlex", "quote");
    rt::Local marker = nb::str("checkpoint:") + label;
    std::string command = "printf '%s\\n' " + rt::utf8(quote(marker)) + " > " + rt::utf8(quote(rt::str_of(path)));
    auto out = co_await rt::attempt(sandbox.attr("run_command")(rt::str_of(command)));
    if (out) co_return;
    if (PyErr_GivenExceptionMatches(out.exception().ptr(), PyExc_NotImplementedError)) {
        logger.debug("checkpoint_skipped", "reason"_a = "run_command_unsupported");
        co_return;
    }
    out.rethrow();
}

rt::Task<nb::object> sandbox_get_checkpoint(nb::object self, nb::object label) {
    deprecated(kGetCheckpointDeprecated);
    rt::Local sandbox = ready_sandbox(self);
    std::string path = checkpoint_path(label);
    auto out = co_await rt::attempt(sandbox.attr("read_file")(rt::str_of(path)));
    if (out) co_return std::move(out.value());
    co_return nb::none();
}

rt::Task<nb::object> sandbox_upload_screenshot(nb::object self, nb::object data, nb::object /*label*/) {
    rt::Local seq = self.attr("_screenshot_seq");
    self.attr("_screenshot_seq") = seq + nb::int_(1);
    rt::Local session = session_of(self);
    co_return co_await session.attr("artifact_store").attr("save_screenshot")(session.attr("session_id"), seq, data);
}

rt::Task<> sandbox_reset(nb::object self) {
    refuse_if_closed(session_of(self));
    rt::Local runner = runner_of(self);
    co_await runner.attr("cleanup")();
    co_await prepare_fresh(runner);
}

rt::Task<> sandbox_cleanup(nb::object self) { co_await runner_of(self).attr("cleanup")(); }

// ---- stream accessor -----------------------------------------------------------------------------

struct StreamState {
    nb::object session;
    nb::object task_id;
    nb::object queue;    // looked up at the first request
    nb::object timeout;  // task_timeout, read once
    bool ended = false;
};

rt::Task<nb::object> stream_next(std::shared_ptr<StreamState> s) {
    if (s->ended) rt::raise(PyExc_StopAsyncIteration, "");
    if (!s->queue.is_valid()) {
        rt::Local queue = rt::item_or_invalid(s->session.attr("_task_queues"), s->task_id);
        if (!queue.is_valid()) {
            s->ended = true;
            task_not_found(s->task_id);
        }
        s->queue = queue;
        s->timeout = s->session.attr("runner").attr("_config").attr("task_timeout");
    }
    auto out = co_await rt::attempt(next_event(s->queue, s->timeout));
    if (!out) {
        // A silent task ends the iteration quietly; the agent keeps running.
        if (is_timeout(out.exception())) {
            s->ended = true;
            rt::raise(PyExc_StopAsyncIteration, "");
        }
        out.rethrow();
    }
    rt::Local event = std::move(out.value());
    if (is_terminal(event)) {
        s->ended = true;
        session::record_task_end(s->session, event.attr("event_type"));
    }
    co_return event;
}

nb::object stream_task(nb::object self, nb::object task_id) {
    auto state = std::make_shared<StreamState>();
    state->session = session_of(self);
    state->task_id = task_id;
    return rt::make_async_iterator([state](nb::object) { return stream_next(state); });
}

// ---- take-over accessor --------------------------------------------------------------------------

nb::object takeover_vnc_url(nb::object self) { return rt::attr_or_none(runner_of(self), "_stream_url"); }

nb::object takeover_state(nb::object self) {
    nb::object paused = session_state::state("PAUSED");
    bool is_paused = rt::equals(session_of(self).attr("state"), paused);
    return types_class("TakeoverState").attr(is_paused ? "PAUSED" : "RUNNING");
}

rt::Task<nb::object> takeover_start(nb::object self, nb::object task_id) {
    co_return co_await session_of(self).attr("_session_manager").attr("takeover_start")(task_id);
}

rt::Task<> takeover_resume(nb::object self, nb::object task_id, nb::object message) {
    co_await session_of(self).attr("_session_manager").attr("takeover_resume")(task_id, "message"_a = message);
}

// ---- the module -----------------------------------------------------------------------------------

// ---- the session's secret values in every accessor call ----------------------------------------
//
// An accessor call runs with the session's secret values active, so that what it writes and the
// errors it builds mask them (a caller's argument may hold one), and every error it lets out,
// its own or one of a library passed through, is masked the same way before it leaves.

std::vector<nb::object> session_secrets(nb::handle accessor) {
    nb::object session = rt::attr_or_none(accessor, "_session");
    nb::object runner = session.is_none() ? nb::none() : rt::attr_or_none(session, "runner");
    return runner.is_none() ? std::vector<nb::object>{} : settings_secret_values(rt::attr_or_none(runner, "_config"));
}

// `error` and the errors it was raised from, masked with the values active now: an error that can
// remember them does (whoever reports it later masks them), and the texts every error is printed
// from (its arguments, the file names of an operating system error) are replaced by masked ones.
void mask_escaping(nb::handle error) {
    nb::object seen = nb::set();
    nb::object current = nb::borrow(error);
    for (int depth = 0; depth < 32 && PyExceptionInstance_Check(current.ptr()); ++depth) {
        if (rt::truthy(seen.attr("__contains__")(nb::int_(reinterpret_cast<intptr_t>(current.ptr()))))) break;
        seen.attr("add")(nb::int_(reinterpret_cast<intptr_t>(current.ptr())));
        if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(current.ptr()))) {
            std::vector<nb::object> remembered;
            for (const std::string& v : captured_secret_values(current)) remembered.push_back(rt::str_of(v));
            ExtraSecretValues both(remembered);
            capture_secret_values(current);
        }
        nb::object args = rt::attr_or_none(current, "args");
        if (PyTuple_Check(args.ptr())) {
            nb::object masked = mask_output(args);
            if (!rt::equals(masked, args)) current.attr("args") = nb::tuple(masked);
        }
        if (PyErr_GivenExceptionMatches(current.ptr(), PyExc_OSError)) {
            for (const char* name : {"filename", "filename2"}) {
                nb::object value = rt::attr_or_none(current, name);
                if (PyUnicode_Check(value.ptr())) nb::setattr(current, name, mask_output(value));
            }
        }
        nb::object next = rt::attr_or_none(current, "__cause__");
        current = next.is_none() ? rt::attr_or_none(current, "__context__") : next;
    }
}

// `Masked<&fn>::call`: the accessor's method `fn`, run as this section says.
template <auto Fn>
struct Masked;

template <class T, class... A, rt::Task<T> (*Fn)(nb::object, A...)>
struct Masked<Fn> {
    static rt::Task<T> call(nb::object self, A... args) {
        ExtraSecretValues secrets(session_secrets(self));
        auto out = co_await rt::capture(Fn(self, std::move(args)...));
        if (!out) {
            if (!out.cancelled()) mask_escaping(out.exception());
            out.rethrow();
        }
        if constexpr (std::is_void_v<T>) {
            co_return;
        } else {
            co_return std::move(out.value());
        }
    }
};

template <class... A, nb::object (*Fn)(nb::object, A...)>
struct Masked<Fn> {
    static nb::object call(nb::object self, A... args) {
        ExtraSecretValues secrets(session_secrets(self));
        try {
            return Fn(self, std::move(args)...);
        } catch (nb::python_error& e) {
            if (!rt::is_cancellation(std::current_exception())) mask_escaping(e.value());
            throw;
        }
    }
};

void init(nb::module_ m) {
    m.attr("__doc__") = "The Layer 2 accessors of a session: task, desktop, sandbox, stream and take-over.";
    rt::import_submodule("errors");
    rt::import_submodule("session.session");
    rt::import_submodule("agent._takeover");
    rt::import_submodule("types");
    m.attr("logger") = logger.object();

    {
        rt::ClassBuilder b("_TaskEventQueue", m);
        b.base(queue_base());
        b.doc(
            "A task's bounded event queue whose terminal event always fits, and whose events come out masked "
            "with the run's secret values.");
        b.attr("_overflow", nb::bool_(false));
        b.attr("_secret_values", nb::tuple());
        b.attr("_ended", nb::bool_(false));
        b.def("full", "self", &queue_full);
        b.def("put_nowait", "self, item", &queue_put_nowait);
        b.def("put", "self, item", &queue_put);
        event_queue_class = b.build();
    }
    rt::def(m, "_report_unfinished", "queue, task_id, config, task", &report_unfinished,
            rt::doc("Put the terminal event of an agent loop that ended without one."));
    report_unfinished_function = m.attr("_report_unfinished");

    {
        rt::ClassBuilder b("TaskAccessor", m);
        b.doc("Runs agent tasks on the session's sandbox, one at a time.");
        b.def("__init__", "self, session", &accessor_init);
        b.def("create", "self, prompt", &Masked<&task_create>::call, rt::doc("Start a task; return its handle."));
        b.def("run", "self, prompt, timeout=None, retrieve_files=None", &Masked<&task_run>::call,
              rt::doc("Start a task and wait for its result."));
        b.def("wait", "self, task_id, timeout=None, retrieve_files=None", &Masked<&task_wait>::call,
              rt::doc("Wait for the task's terminal event (at most `timeout` seconds, else `task_timeout`, per "
                      "event), finish its artifacts and return its result."));
        b.def("get", "self, task_id", &Masked<&task_get>::call, rt::doc("The task's handle."));
        b.def("cancel", "self, task_id", &Masked<&task_cancel>::call,
              rt::doc("Ask the task to stop; returns at once."));
        b.build();
    }
    {
        rt::ClassBuilder b("DesktopAccessor", m);
        b.doc("Drives the session's sandbox directly: pointer, keyboard, screenshots, files and pauses.");
        b.def("__init__", "self, session", &accessor_init);
        b.def(
            "_sandbox", "self", [](nb::object self) { return desktop_sandbox(self); },
            rt::doc("The runner's current sandbox; SessionNotReadyError without one."));
        b.def("move", "self, x, y", &Masked<&desktop_move>::call);
        b.def("click", "self, x, y, button='left', count=1", &Masked<&desktop_click>::call,
              rt::doc("Click `count` times (at most 100) with `button`; a left double click is the sandbox's "
                      "double click."));
        b.def("drag", "self, from_, to", &Masked<&desktop_drag>::call, rt::doc("Press at `from_`, release at `to`."));
        b.def("scroll", "self, direction, count, at=None", &Masked<&desktop_scroll>::call,
              rt::doc("Scroll `count` notches \"up\", \"down\", \"left\" or \"right\" at `at` (where the "
                      "pointer is when None)."));
        b.def("type", "self, text", &Masked<&desktop_type>::call);
        b.def("keys", "self, key_combo", &Masked<&desktop_keys>::call,
              rt::doc("Press a key combination such as \"ctrl+c\"."));
        b.def("screenshot", "self", &Masked<&desktop_screenshot>::call, rt::doc("The screen as PNG bytes."));
        b.def("cursor", "self", &Masked<&desktop_cursor>::call, rt::doc("The pointer's (x, y)."));
        b.def("read_file", "self, path", &Masked<&desktop_read_file>::call);
        b.def("write_file", "self, path, data", &Masked<&desktop_write_file>::call);
        b.def("wait", "self, duration_ms", &Masked<&desktop_wait>::call,
              rt::doc("Pause for `duration_ms` milliseconds."));
        b.build();
    }
    {
        rt::ClassBuilder b("SandboxAccessor", m);
        b.doc("Provisions, snapshots, resets and cleans up the session's sandbox.");
        b.def("__init__", "self, session", &sandbox_accessor_init);
        b.def_property("stream_url", &stream_url, "The live-view URL that the latest prepare recorded, or None.");
        b.def_property("degraded", &degraded,
                       "Whether the sandbox runs with its provisioning time-outs still in force.");
        b.def("prepare", "self", &Masked<&sandbox_prepare>::call,
              rt::doc("Provision the sandbox unless it is already there."));
        b.def("snapshot", "self", &Masked<&sandbox_snapshot>::call,
              rt::doc("Snapshot the sandbox into a new resume token."));
        b.def("checkpoint", "self, label", &Masked<&sandbox_checkpoint>::call,
              rt::doc("Deprecated: write a marker file inside the sandbox."));
        b.def("get_checkpoint", "self, label", &Masked<&sandbox_get_checkpoint>::call,
              rt::doc("Deprecated: the marker file's bytes, or None."));
        b.def("upload_screenshot", "self, data, label=None", &Masked<&sandbox_upload_screenshot>::call,
              rt::doc("Store a PNG of the caller's own in the session's artifact store; return its URI."));
        b.def("reset", "self", &Masked<&sandbox_reset>::call,
              rt::doc("Destroy the sandbox without a snapshot and provision a new one."));
        b.def("cleanup", "self", &Masked<&sandbox_cleanup>::call, rt::doc("Destroy the sandbox without a snapshot."));
        b.build();
    }
    {
        rt::ClassBuilder b("StreamAccessor", m);
        b.doc("Reads a task's events as they come, without finishing the task.");
        b.def("__init__", "self, session", &accessor_init);
        b.def("task", "self, task_id", &Masked<&stream_task>::call,
              rt::doc("An asynchronous iterator of the task's events, up to its terminal event; it stops quietly "
                      "when no event comes within `task_timeout` seconds."));
        b.build();
    }
    {
        rt::ClassBuilder b("TakeoverAccessor", m);
        b.doc("The session's take-over state, and starting and resuming a take-over.");
        b.def("__init__", "self, session", &accessor_init);
        b.def_property("vnc_url", &takeover_vnc_url, "The live-view URL, or None.");
        b.def_property("state", &takeover_state, "PAUSED while the session is paused, RUNNING otherwise.");
        b.def("start", "self, task_id", &Masked<&takeover_start>::call, rt::doc("Pause the task for a human."));
        b.def("resume", "self, task_id, message=None", &Masked<&takeover_resume>::call,
              rt::doc("Hand the task back to the agent, with guidance text when given."));
        b.build();
    }
}

}  // namespace

}  // namespace tolva::cu::session_accessor

TOLVA_LAZY_SUBMODULE("session.accessor", tolva::cu::session_accessor::init);
