// tolva_computer_use.session.manager: creates sessions and keeps the registry through which the
// kit finds them again (sessions by id, tasks by id, each task naming its session), and carries
// the take-over life cycle, which a caller reaches with a task id alone.
//
// The manager is bookkeeping: it starts no task and never tears a session down when it forgets
// it. The one exception is `release_all`, the release on a shutdown signal, which stops every
// session's running tasks and then destroys their sandboxes. Its lock guards the two maps and
// the check-and-change steps of a take-over; no critical section suspends, so nothing waits on
// it for long. One manager serves every event loop it is
// used from (run_sync drives the client's manager from a new loop at each call): each loop gets a
// lock of its own, made when that loop first needs one, since an asyncio lock belongs to one loop.
//
// Taking over, where the obvious reading would stall or lose a wake-up:
//  - An agent that has already parked by itself is not asked again: its paused event stays set
//    and the start returns at once (clearing it would leave the start waiting for a park that
//    never comes).
//  - The wait for the agent to park also ends when someone resumes the task meanwhile, when the
//    task is asked to stop, or when its agent loop ends: none of these will ever be followed by a
//    park.
//
// The runner class and the registry are looked up in this module at each `create`, so an
// application or a test may replace either here.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/session/state.hpp"
#include "tolva_computer_use/types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::session_manager {

namespace {

constexpr const char* kModule = "tolva_computer_use.session.manager";
constexpr const char* kParkWarning =
    "takeover_start: agent did not pause within 60 s for task %s (still mid-step) \u2014 returning anyway";

constinit Logger logger{"session_manager"};
rt::Pinned module_object;
rt::Pinned session_class;

using session_state::state;
using session_state::transition;

// ---- the lock of the running loop --------------------------------------------------------------

nb::object loop_lock(nb::handle self) {
    nb::object loop = rt::running_loop();
    nb::object locks = self.attr("_locks");
    nb::object lock = locks.attr("get")(loop);
    if (lock.is_none()) {
        lock = rt::cached_import("asyncio", "Lock")();
        locks[loop] = lock;
    }
    return lock;
}

// Holds the lock until the end of the scope. Nothing between acquiring and releasing suspends.
class Held {
public:
    explicit Held(nb::object lock) : lock_(std::move(lock)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
    }

private:
    nb::object lock_;
};

rt::Task<nb::object> acquire(nb::object self) {
    rt::Local lock = loop_lock(self);
    co_await lock.attr("acquire")();
    co_return lock;
}

// ---- the registry ----------------------------------------------------------------------------

nb::object manager_init(nb::object self, nb::object config) {
    self.attr("_config") = config;
    self.attr("_sessions") = nb::dict();
    self.attr("_task_sessions") = nb::dict();
    self.attr("_locks") = rt::cached_import("weakref", "WeakKeyDictionary")();
    return nb::none();
}

rt::Task<nb::object> create(nb::object self) {
    rt::Local session_id = nb::str(rt::cached_import("uuid", "uuid4")());
    rt::Local config = self.attr("_config");
    rt::Local module = nb::borrow(module_object.get());
    rt::Local store = module.attr("get_registry")().attr("resolve_artifact")(config.attr("artifact"), config);
    // A store that can tell, before anything runs, that it could keep nothing (the local store's
    // directory) refuses the session here.
    rt::Local ensure_usable = rt::attr_or_none(store, "_ensure_usable");
    if (!ensure_usable.is_none()) co_await ensure_usable();
    rt::Local runner = module.attr("AgentRunner")(config, store, session_id);
    rt::Local session = session_class.get()("session_id"_a = session_id, "runner"_a = runner,
                                            "artifact_store"_a = store, "session_manager"_a = self);
    {
        Held held(co_await acquire(self));
        self.attr("_sessions")[session_id] = session;
    }
    logger.info("session_created", "session_id"_a = session_id);
    co_return session;
}

rt::Task<> register_task(nb::object self, nb::object session_id, nb::object task_id) {
    {
        Held held(co_await acquire(self));
        self.attr("_task_sessions")[task_id] = session_id;
    }
    logger.debug("task_registered", "task_id"_a = task_id, "session_id"_a = session_id);
}

rt::Task<> unregister_task(nb::object self, nb::object task_id) {
    Held held(co_await acquire(self));
    self.attr("_task_sessions").attr("pop")(task_id, nb::none());
}

nb::object session_by_task(nb::handle self, nb::handle task_id) {
    nb::object session_id = rt::item_or_invalid(self.attr("_task_sessions"), task_id);
    nb::handle not_found = err::SessionNotFoundError;
    if (!session_id.is_valid()) {
        rt::raise(not_found, "No session owns task " + quoted(task_id) + ". Check the task id and try again.");
    }
    nb::object session = rt::item_or_invalid(self.attr("_sessions"), session_id);
    if (!session.is_valid()) {
        rt::raise(not_found,
                  "Session " + quoted(session_id) + " was not found; it may have been released. Start a new session.");
    }
    return session;
}

rt::Task<> release(nb::object self, nb::object session_id) {
    {
        Held held(co_await acquire(self));
        self.attr("_sessions").attr("pop")(session_id, nb::none());
        nb::dict tasks = nb::borrow<nb::dict>(self.attr("_task_sessions"));
        std::vector<nb::object> owned;
        for (auto [task_id, owner] : tasks) {
            if (rt::equals(owner, session_id)) owned.push_back(nb::borrow(task_id));
        }
        for (nb::object& task_id : owned) {
            if (PyDict_DelItem(tasks.ptr(), task_id.ptr()) < 0) throw nb::python_error();
        }
    }
    logger.debug("session_released", "session_id"_a = session_id);
}

rt::Task<> release_all(nb::object self) {
    nb::list sessions;
    {
        Held held(co_await acquire(self));
        sessions = nb::list(self.attr("_sessions").attr("values")());
    }
    // Every run stops first: a run still going when its sandbox is destroyed would fail on it
    // instead of ending cancelled.
    for (nb::handle session : sessions) {
        auto out = co_await rt::attempt(session.attr("_stop_agent_loops")());
        if (out) continue;
        logger.warning("release_all_stop_failed", "session_id"_a = session.attr("session_id"),
                       "exc_info"_a = out.exception());
    }
    for (nb::handle session : sessions) {
        auto out = co_await rt::attempt(session.attr("runner").attr("cleanup")());
        if (out) continue;
        logger.warning("release_all_cleanup_failed", "session_id"_a = session.attr("session_id"),
                       "exc_info"_a = out.exception());
    }
    Held held(co_await acquire(self));
    self.attr("_sessions").attr("clear")();
    self.attr("_task_sessions").attr("clear")();
}

// ---- take-over --------------------------------------------------------------------------------

bool is_set(nb::handle event) { return rt::truthy(event.attr("is_set")()); }

// The text of a field that may be None or empty: "" then.
nb::object text_or_empty(nb::handle value) {
    if (value.is_none() || !rt::truthy(value)) return nb::str("");
    return nb::borrow(value);
}

rt::Task<nb::object> takeover_start(nb::object self, nb::object task_id) {
    rt::Local session = session_by_task(self, task_id);
    rt::Local ctx;
    bool already_parked = false;
    {
        Held held(co_await acquire(self));
        rt::Local current = session.attr("state");
        if (rt::equals(current, state("PAUSED"))) {
            rt::raise(err::TakeoverInProgressError, "A takeover is already active for task " + quoted(task_id) +
                                                        ". Resume the current takeover before starting another.");
        }
        session.attr("state") = transition(current, state("PAUSED"));
        ctx = session.attr("_active_run_ctx");
        if (!ctx.is_none()) {
            already_parked = is_set(ctx.attr("paused_event"));
            if (!already_parked) {
                ctx.attr("paused_event").attr("clear")();
                ctx.attr("resume_event").attr("clear")();
            }
        }
    }
    if (!ctx.is_none() && !already_parked) {
        std::vector<nb::object> ends{ctx.attr("paused_event").attr("wait")(), ctx.attr("resume_event").attr("wait")(),
                                     ctx.attr("cancel_event").attr("wait")()};
        rt::Local agent_task = rt::item_or_invalid(session.attr("_agent_tasks"), task_id);
        if (agent_task.is_valid()) ends.push_back(agent_task);
        double limit = nb::cast<double>(nb::borrow(module_object.get()).attr("_PARK_TIMEOUT_SECONDS"));
        std::optional<size_t> first = co_await rt::first_completed(std::move(ends), limit);
        if (!first) logger.warning(kParkWarning, task_id);
    }
    rt::Local vnc_url = text_or_empty(rt::attr_or_none(session.attr("runner"), "_stream_url"));
    rt::Local last_message = ctx.is_none() ? nb::object(nb::str("")) : text_or_empty(ctx.attr("_last_message"));
    logger.info("takeover_started", "task_id"_a = task_id);
    co_return types_class("TakeoverContext")("task_id"_a = task_id, "reason"_a = "CALLER_INITIATED",
                                             "vnc_url"_a = vnc_url, "last_message"_a = last_message);
}

rt::Task<> takeover_mark_paused(nb::object self, nb::object task_id) {
    rt::Local session = session_by_task(self, task_id);
    rt::Local current = session.attr("state");
    if (!rt::equals(current, state("PAUSED"))) session.attr("state") = transition(current, state("PAUSED"));
    logger.debug("session_paused", "task_id"_a = task_id);
    co_return;
}

rt::Task<> takeover_resume(nb::object self, nb::object task_id, nb::object message) {
    {
        Held held(co_await acquire(self));
        rt::Local session = session_by_task(self, task_id);
        rt::Local current = session.attr("state");
        if (!rt::equals(current, state("PAUSED"))) {
            rt::raise(err::TakeoverNotActiveError, "No takeover is active for task " + quoted(task_id) +
                                                       " (session state '" + rt::utf8(nb::str(current.attr("value"))) +
                                                       "'). Start a takeover before resuming one.");
        }
        rt::Local ctx = session.attr("_active_run_ctx");
        if (!ctx.is_none()) {
            if (!message.is_none()) ctx.attr("handoff_message") = message;
            ctx.attr("resume_event").attr("set")();
        }
        session.attr("state") = transition(current, state("RUNNING"));
    }
    logger.info("takeover_resumed", "task_id"_a = task_id);
}

void init(nb::module_ m) {
    m.attr("__doc__") = "The session manager: the registry of sessions and tasks, and the take-over life cycle.";
    module_object = m;
    rt::import_submodule("errors");
    rt::import_submodule("session.state");
    session_class = rt::import_submodule("session.session").attr("Session");
    rt::import_submodule("types");
    m.attr("logger") = logger.object();
    m.attr("_PARK_TIMEOUT_SECONDS") = 60.0;
    // Replaceable here, looked up at each create (see the top of this file).
    m.attr("AgentRunner") = rt::import_submodule("agent.runner").attr("AgentRunner");
    m.attr("get_registry") = rt::import_submodule("registry").attr("get_registry");

    rt::ClassBuilder b("SessionManager", m);
    b.doc("Creates sessions, finds them by session or task id, and carries the take-over life cycle.");
    b.def("__init__", "self, config", &manager_init);
    b.def_property(
        "_lock", [](nb::object self) { return loop_lock(self); },
        "The lock of the running event loop: one per loop, made when first needed.");
    b.def("create", "self", &create,
          rt::doc("A new PENDING session with its own runner and artifact store, entered in the registry."));
    b.def("register_task", "self, session_id, task_id", &register_task,
          rt::doc("Note that `session_id` owns `task_id` (a later registration of the id replaces it)."));
    b.def("unregister_task", "self, task_id", &unregister_task,
          rt::doc("Forget a task id; an unknown one is no error."));
    b.def(
        "_get_session_by_task", "self, task_id",
        [](nb::object self, nb::object task_id) { return session_by_task(self, task_id); },
        rt::doc("The session that owns `task_id`; SessionNotFoundError otherwise."));
    b.def("release", "self, session_id", &release, rt::doc("Forget a session and its tasks; tears nothing down."));
    b.def("release_all", "self", &release_all,
          rt::doc("Stop the running tasks of every open session (they end cancelled), clean up each session's "
                  "runner (stop the recorder, destroy the sandbox), then forget them all."));
    b.def("takeover_start", "self, task_id", &takeover_start,
          rt::doc("Pause the task for a human: mark its session PAUSED, ask the agent to park, wait for it (at "
                  "most 60 s) and return the take-over context."));
    b.def("takeover_mark_paused", "self, task_id", &takeover_mark_paused,
          rt::doc("Mark the task's session PAUSED for a take-over that the agent began by itself."));
    b.def("takeover_resume", "self, task_id, message=None", &takeover_resume,
          rt::doc("Hand the task back to the agent, with guidance text when given; the session is RUNNING again."));
    b.build();
}

}  // namespace

}  // namespace tolva::cu::session_manager

TOLVA_SUBMODULE("session.manager", tolva::cu::session_manager::init);
