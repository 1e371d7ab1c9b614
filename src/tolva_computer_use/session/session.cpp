// tolva_computer_use.session.session: a session leases one sandbox, through one agent runner, for
// the length of an asynchronous block. Leaving the block always tears the sandbox down (a
// snapshot first only after a clean block under the snapshot disposition), settles the session's
// final state and removes it from its manager. The session also holds what the Layer 2
// accessors and the Layer 1 run share about its tasks.
//
// Where leaving does more than the obvious reading, and why:
//  - The agent loops of the session's Layer 2 tasks that still run are stopped first, so that
//    nothing drives a sandbox that is being snapshotted or destroyed and no loop outlives its
//    session.
//  - A snapshot the runner took before its teardown failed is still handed over as the
//    session's resume token: a snapshot nobody hears of could never be released.
//  - Once the block is left, the accessors refuse whatever would provision or act (a prepare, a
//    task, a desktop action): the session no longer owns a sandbox, and one made then would
//    outlive it.
//  - A clean exit from RUNNING ends in the state of the latest task's end (a failed or cancelled
//    task does not leave its session COMPLETED), and a session left PAUSED is CANCELLED: every
//    entered session ends in an end state.
//
// The session logs nothing; it records its duration with the state it ended in.
#include "tolva_computer_use/session/session.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/metrics.hpp"
#include "tolva_computer_use/session/state.hpp"
#include "tolva_computer_use/types.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::session {

namespace {

constexpr const char* kAccessorModule = "session.accessor";
constexpr const char* kTaskCompleted = "TASK_COMPLETED";
constexpr const char* kTaskFailed = "TASK_FAILED";
constexpr const char* kTaskCancelled = "TASK_CANCELLED";

using session_state::state;
using session_state::transition;

bool is_done(nb::handle task) { return rt::truthy(task.attr("done")()); }

nb::object session_init(nb::object self, nb::object session_id, nb::object runner, nb::object artifact_store,
                        nb::object session_manager) {
    self.attr("session_id") = session_id;
    self.attr("state") = state("PENDING");
    self.attr("runner") = runner;
    self.attr("artifact_store") = artifact_store;
    self.attr("_session_manager") = session_manager;
    self.attr("disposition") = types_class("SandboxDisposition").attr("DESTROY");
    self.attr("resume_token") = nb::none();
    self.attr("_active_run_ctx") = nb::none();
    self.attr("_task_queues") = nb::dict();
    self.attr("_task_objects") = nb::dict();
    for (const char* cache :
         {"_task_accessor", "_desktop_accessor", "_sandbox_accessor", "_stream_accessor", "_takeover_accessor"}) {
        self.attr(cache) = nb::none();
    }
    // Task id to the asyncio task of its agent loop: the loops the session stops when it is left.
    self.attr("_agent_tasks") = nb::dict();
    // Task id to the event queue of a loop in `_agent_tasks`, when known: it tells whether the loop
    // has reported its end.
    self.attr("_agent_queues") = nb::dict();
    // The terminal event type of the latest task to end, or None.
    self.attr("_last_task_end") = nb::none();
    // time.monotonic() at entry, until the duration has been recorded.
    self.attr("_entered_at") = nb::none();
    // Set when the block is left: from then on the accessors provision and act no more.
    self.attr("_closed") = false;
    return nb::none();
}

rt::Task<nb::object> session_aenter(nb::object self) {
    self.attr("state") = transition(self.attr("state"), state("STARTING"));
    self.attr("_entered_at") = rt::cached_import("time", "monotonic")();
    co_return self;
}

bool is_cancellation_class(nb::handle exc_type) {
    if (!PyType_Check(exc_type.ptr())) return false;
    return rt::is_subclass(exc_type, err::TaskCancelledError) ||
           rt::is_subclass(exc_type, rt::cached_import("asyncio", "CancelledError"));
}

// The end state of a clean exit from RUNNING: that of the latest task's end.
nb::object outcome_state(nb::handle self) {
    nb::object ended = self.attr("_last_task_end");
    if (!ended.is_none() && rt::equals(ended, kTaskFailed)) return state("FAILED");
    if (!ended.is_none() && rt::equals(ended, kTaskCancelled)) return state("CANCELLED");
    return state("COMPLETED");
}

// The state is read only now, after the teardown: a take-over resume may have changed it meanwhile.
void settle_state(nb::handle self, nb::handle exc_type) {
    nb::object current = self.attr("state");
    if (exc_type.is_none()) {
        if (rt::equals(current, state("RUNNING"))) {
            self.attr("state") = transition(current, outcome_state(self));
        } else if (rt::equals(current, state("PAUSED"))) {
            self.attr("state") = transition(current, state("CANCELLED"));
        } else if (rt::equals(current, state("STARTING"))) {
            self.attr("state") = state("FAILED");
        }
        return;
    }
    self.attr("state") = state(is_cancellation_class(exc_type) ? "CANCELLED" : "FAILED");
}

void record_duration(nb::handle self) {
    nb::object entered = self.attr("_entered_at");
    if (entered.is_none()) return;
    self.attr("_entered_at") = nb::none();
    nb::object now = rt::cached_import("time", "monotonic")();
    metrics::record_session_duration(now - entered, self.attr("state").attr("value"));
}

rt::Task<bool> session_aexit(nb::object self, nb::object exc_type, nb::object /*exc_val*/, nb::object /*exc_tb*/) {
    // First of all: a prepare or an action that comes during the teardown, or after it, would make
    // or drive a sandbox that nothing tears down any more.
    self.attr("_closed") = true;
    // Every step is captured: each runs whatever became of the ones before it, a cancellation
    // included, and the first failure is raised at the end.
    auto stopped = co_await rt::capture(stop_agent_loops(self));
    rt::Local runner = self.attr("runner");
    rt::Local disposition = self.attr("disposition");
    rt::Outcome<nb::object> teardown;
    if (exc_type.is_none() && disposition.is(types_class("SandboxDisposition").attr("SNAPSHOT"))) {
        teardown = co_await rt::capture(runner.attr("finalize")(disposition));
        if (teardown) {
            self.attr("resume_token") = teardown.value();
        } else if (rt::Local taken = rt::attr_or_none(runner, "_snapshot_token"); !taken.is_none()) {
            self.attr("resume_token") = taken;
        }
    } else {
        teardown = co_await rt::capture(runner.attr("cleanup")());
    }
    settle_state(self, exc_type);
    record_duration(self);
    auto released = co_await rt::capture(self.attr("_session_manager").attr("release")(self.attr("session_id")));
    if (!teardown) teardown.rethrow();
    if (!stopped) stopped.rethrow();
    if (!released) released.rethrow();
    co_return false;
}

nb::object accessor(nb::object self, const char* cache, const char* cls) {
    nb::object built = self.attr(cache);
    if (built.is_none()) {
        built = rt::import_submodule(kAccessorModule).attr(cls)(self);
        self.attr(cache) = built;
    }
    return built;
}

nb::object session_record_task_end(nb::object self, nb::object event_type) {
    record_task_end(self, event_type);
    return nb::none();
}

rt::Task<bool> session_stop_agent_loops(nb::object self) { co_return co_await stop_agent_loops(self); }

void init(nb::module_ m) {
    m.attr("__doc__") = "The session: one sandbox leased for the length of an asynchronous block.";
    rt::import_submodule("errors");
    rt::import_submodule("session.state");
    rt::import_submodule("observability.metrics");
    rt::import_submodule("types");

    rt::ClassBuilder b("Session", m);
    b.doc(
        "One sandbox, leased through one agent runner for the length of an `async with` block; its five "
        "accessors are the Layer 2 interface.");
    b.def("__init__", "self, session_id, runner, artifact_store, session_manager", &session_init);
    b.def("__aenter__", "self", &session_aenter, rt::doc("Move the session from PENDING to STARTING; return it."));
    b.def("__aexit__", "self, exc_type, exc_val, exc_tb", &session_aexit,
          rt::doc("Stop the session's agent loops, tear the sandbox down (a snapshot first after a clean block "
                  "under the snapshot disposition), settle the end state and leave the manager. Never "
                  "suppresses the block's error."));
    b.def("_record_task_end", "self, event_type", &session_record_task_end,
          rt::doc("Note how the latest task ended (a terminal event type): a clean exit from RUNNING ends the "
                  "session in the matching state."));
    b.def("_stop_agent_loops", "self", &session_stop_agent_loops,
          rt::doc("Stop the agent loops of the session's tasks that still run; true when one did."));
    b.def_property(
        "task", [](nb::object self) { return accessor(self, "_task_accessor", "TaskAccessor"); },
        "Runs agent tasks, one at a time.");
    b.def_property(
        "desktop", [](nb::object self) { return accessor(self, "_desktop_accessor", "DesktopAccessor"); },
        "Drives the sandbox's desktop directly.");
    b.def_property(
        "sandbox", [](nb::object self) { return accessor(self, "_sandbox_accessor", "SandboxAccessor"); },
        "Provisions, snapshots, resets and cleans up the sandbox.");
    b.def_property(
        "stream", [](nb::object self) { return accessor(self, "_stream_accessor", "StreamAccessor"); },
        "Reads a task's events as they come.");
    b.def_property(
        "takeover", [](nb::object self) { return accessor(self, "_takeover_accessor", "TakeoverAccessor"); },
        "Hands a running task to a human and back.");
    b.build();
}

}  // namespace

bool is_terminal_event_type(nb::handle event_type) {
    if (!PyUnicode_Check(event_type.ptr())) return false;
    return rt::equals(event_type, kTaskCompleted) || rt::equals(event_type, kTaskFailed) ||
           rt::equals(event_type, kTaskCancelled);
}

void record_task_end(nb::handle session, nb::handle event_type) {
    if (!is_terminal_event_type(event_type)) {
        rt::raise(
            PyExc_ValueError,
            "event_type must be \"TASK_COMPLETED\", \"TASK_FAILED\" or \"TASK_CANCELLED\", got " + quoted(event_type));
    }
    session.attr("_last_task_end") = nb::str(event_type);
}

rt::Task<bool> stop_agent_loops(nb::object session) {
    nb::dict loops = nb::borrow<nb::dict>(session.attr("_agent_tasks"));
    nb::dict queues = nb::borrow<nb::dict>(session.attr("_agent_queues"));
    std::vector<nb::object> running;
    bool cut_short = false;  // a loop stopped before it reported its end
    for (auto [task_id, task] : loops) {
        if (is_done(task)) continue;
        running.push_back(nb::borrow(task));
        rt::Local queue = rt::item_or_invalid(queues, task_id);
        if (!queue.is_valid() || !rt::truthy(rt::attr_or_none(queue, "_ended"))) cut_short = true;
    }
    std::exception_ptr failure;
    for (nb::object& task : running) {
        auto out = co_await rt::capture(rt::cancel_and_wait(task));
        if (!out && !failure) failure = out.error();
    }
    for (nb::handle task_id : nb::list(loops.attr("keys")())) {
        if (!is_done(loops[task_id])) continue;
        if (PyDict_DelItem(loops.ptr(), task_id.ptr()) < 0) throw nb::python_error();
        queues.attr("pop")(task_id, nb::none());
    }
    if (cut_short) session.attr("_last_task_end") = nb::str(kTaskCancelled);
    if (failure) std::rethrow_exception(failure);
    co_return !running.empty();
}

}  // namespace tolva::cu::session

TOLVA_SUBMODULE("session.session", tolva::cu::session::init);
