// tolva_computer_use.agent._takeover: how every agent hands the desktop to a human and takes it
// back, the per-run stuck-phrase matcher with its step-budget epoch, and the timestamp of every
// agent event. When to hand over is each agent loop's decision, but for one case both share: an
// answer that would end the task and reads stuck (StuckEnding). The human's side (pausing,
// resuming with guidance) is the session manager's, met only through the run context.
//
// Two cases decide the order of the hand-off's steps:
//  - A resume given while the announcement still waits for room in a full queue must not be
//    wiped out, or the agent would stay parked for good. The resume event is therefore cleared
//    before the announcement is queued, never after it; whatever sets it from then on counts.
//  - The paused event is set only once the announcement is in the queue, with nothing that can
//    suspend in between, so a consumer reacting to the announcement finds the agent parked.
// A parked agent also wakes when the caller asks the task to stop (the cancel event): the run
// context of a cancelled task may be dropped by its session, and no resume would ever come.
#include "tolva_computer_use/agent/_takeover.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/metrics.hpp"
#include "tolva_computer_use/types.hpp"

#include <chrono>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::takeover {

namespace {

constexpr const char* kStarted = "TAKEOVER_STARTED";
constexpr const char* kStuckUnguided =
    "The agent said it was stuck and asked for a human; the take-over was handed back without guidance and the "
    "agent was still stuck, so the task failed. Resume the take-over with a message telling the agent how to go "
    "on: takeover_resume(task_id, message), or an on_takeover_needed callback that returns "
    "TakeoverResponse(resume=True, message=...).";
constexpr const char* kResumed = "TAKEOVER_RESUMED";

rt::Pinned policy_class;

constinit Logger agent_logger{"agent"};

// Waits until the resume event or the cancel event is set; true when resumed. Neither wait
// outlives the hand-off, whatever ends it (a cancellation of the agent's own task included).
rt::Task<bool> wait_for_hand_back(nb::object resume, nb::object cancel) {
    if (rt::truthy(resume.attr("is_set")())) co_return true;
    if (rt::truthy(cancel.attr("is_set")())) co_return false;
    co_await rt::first_completed({resume.attr("wait")(), cancel.attr("wait")()});
    co_return rt::truthy(resume.attr("is_set")());
}

nb::object policy_init(nb::object self, nb::object stuck_patterns) {
    self.attr("steps_in_epoch") = 0;
    if (nb::len(stuck_patterns) == 0) {
        self.attr("stuck_re") = nb::none();
        return nb::none();
    }
    // Phrases match literally, anywhere in the text, in any letter case.
    nb::handle escape = rt::cached_import("re", "escape");
    nb::list escaped;
    for (nb::handle phrase : stuck_patterns) escaped.append(escape(phrase));
    nb::object alternation = nb::str("|").attr("join")(escaped);
    self.attr("stuck_re") = rt::cached_import("re", "compile")(alternation, rt::cached_import("re", "IGNORECASE"));
    return nb::none();
}

bool policy_is_stuck(nb::object self, nb::object text) {
    if (!rt::truthy(text)) return false;
    nb::object pattern = self.attr("stuck_re");
    if (pattern.is_none()) return false;
    return !pattern.attr("search")(text).is_none();
}

void init(nb::module_ m) {
    m.doc() = "Take-over hand-off, stuck-phrase policy and event timestamps shared by the agents.";
    m.attr("_TAKEOVER_STARTED") = kStarted;
    m.attr("_TAKEOVER_RESUMED") = kResumed;
    rt::def(m, "_now", "", &now, rt::doc("The current time, timezone-aware, in UTC."));
    rt::def(m, "handle_takeover", "ctx, reason", &handle_takeover,
            rt::doc("Announce a take-over, park until the human resumes (or the task is asked to stop), record "
                    "the parked time and announce the resumption."));

    rt::ClassBuilder b("TakeoverPolicy", m);
    b.doc("The step-budget epoch of one agent run and its compiled stuck-phrase matcher.");
    b.def("__init__", "self, stuck_patterns", &policy_init);
    b.def("is_stuck", "self, text", &policy_is_stuck,
          rt::doc("Whether one of the stuck phrases occurs in `text`, in any letter case."));
    policy_class = b.build();
}

}  // namespace

nb::object now() { return rt::cached_import("datetime", "datetime").attr("now")(rt::cached_import("datetime", "UTC")); }

nb::object new_policy(nb::handle stuck_patterns) { return policy_class.get()(stuck_patterns); }

bool StuckEnding::hands_over(nb::handle policy, nb::handle output, nb::handle task_id, std::string_view operation) {
    if (output.is_none() || !rt::truthy(policy.attr("is_stuck")(output))) return false;
    if (unguided_) {
        nb::dict info = failure_debug_info(err::TakeoverRequiredError, operation, "stuck_without_guidance",
                                           nb::str("the agent answered stuck again after a hand-back without guidance"));
        rt::raise_instance(err::TakeoverRequiredError(kStuckUnguided, "debug_info"_a = info));
    }
    agent_logger.info("stuck_pattern_detected", "task_id"_a = task_id);
    return true;
}

rt::Task<void> handle_takeover(nb::object ctx, nb::object reason) {
    rt::Local task_id = ctx.attr("session").attr("task_id");
    ctx.attr("_pending_takeover_reason") = reason;
    rt::Local resume = ctx.attr("resume_event");
    resume.attr("clear")();
    // The model's pending safety checks, when they are what the take-over is for: the person they
    // are handed to must be able to tell them from any other reason to stop.
    rt::Local checks = rt::attr_or_none(ctx, "_pending_safety_checks");
    rt::Local started = task_event("event_type"_a = kStarted, "task_id"_a = task_id, "timestamp"_a = now(),
                                   "reason"_a = reason, "stream_url"_a = ctx.attr("sandbox").attr("stream_url"),
                                   "message"_a = ctx.attr("_last_message"),
                                   "safety_checks"_a = rt::truthy(checks) ? nb::object(checks) : nb::none());
    co_await ctx.attr("event_queue").attr("put")(started);
    rt::Local paused = ctx.attr("paused_event");
    paused.attr("set")();

    auto parked_at = std::chrono::steady_clock::now();
    bool resumed = co_await wait_for_hand_back(resume, ctx.attr("cancel_event"));
    std::chrono::duration<double> parked = std::chrono::steady_clock::now() - parked_at;
    metrics::record_takeover_duration(nb::float_(parked.count()), reason);
    paused.attr("clear")();
    ctx.attr("_pending_takeover_reason") = nb::none();
    // Asked to stop instead: the calling loop ends the task; nothing was handed back.
    if (!resumed) co_return;
    rt::Local back = task_event("event_type"_a = kResumed, "task_id"_a = task_id, "timestamp"_a = now(),
                                "message"_a = ctx.attr("handoff_message"));
    co_await ctx.attr("event_queue").attr("put")(back);
}

rt::Task<void> agent_handle_takeover(nb::object /*self*/, nb::object ctx, nb::object reason) {
    co_await handle_takeover(ctx, reason);
}

rt::Task<void> report_failure(nb::object queue, nb::object task_id, nb::object exc, std::string operation,
                              std::function<nb::object(nb::object message)> result_for) {
    rt::Local error = as_sdk_error(exc, operation);
    rt::Local code = error.attr("code");
    rt::Local message = error.attr("message");
    agent_logger.warning("task_failed", "task_id"_a = task_id, "code"_a = code);
    rt::Local result = result_for(message);
    result.attr("error_code") = code;
    rt::Local failed =
        stamped_event(task_id, kTaskFailed, "result"_a = nb::object(result), "error"_a = nb::object(message),
                      "error_code"_a = nb::object(code), "exception"_a = nb::object(error));
    co_await queue.attr("put")(failed);
}

}  // namespace tolva::cu::takeover

TOLVA_SUBMODULE("agent._takeover", tolva::cu::takeover::init);
