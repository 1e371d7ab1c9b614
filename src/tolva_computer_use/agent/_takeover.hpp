// The take-over hand-off shared by the agents, and the events every agent's run stamps and ends
// with, for the kit's C++ modules. The Python module
// `tolva_computer_use.agent._takeover` exposes the same functions. All need the GIL.
#pragma once

#include "runtime/coro.hpp"
#include "tolva_computer_use/types.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tolva::cu::takeover {

namespace nb = nanobind;

// The event types that every agent's run puts on its queue.
inline constexpr const char* kTaskStarted = "TASK_STARTED";
inline constexpr const char* kStepCompleted = "STEP_COMPLETED";
inline constexpr const char* kTaskCompleted = "TASK_COMPLETED";
inline constexpr const char* kTaskFailed = "TASK_FAILED";
inline constexpr const char* kTaskCancelled = "TASK_CANCELLED";

// The current time as a timezone-aware UTC datetime: the timestamp of every agent event.
nb::object now();

// A task event of an agent's run, stamped now:
//   takeover::stamped_event(task_id, "STEP_COMPLETED", "step_index"_a = 3, ...)
template <class... F>
nb::object stamped_event(nb::handle task_id, const char* type, F&&... fields) {
    using namespace nb::literals;
    return task_event("event_type"_a = type, "task_id"_a = task_id, "timestamp"_a = now(), std::forward<F>(fields)...);
}

// Announces a take-over on the run's queue, parks until the human hands back (or the caller asks
// the task to stop) and announces the resumption.
rt::Task<void> handle_takeover(nb::object ctx, nb::object reason);

// The agent classes' `_handle_takeover(self, ctx, reason)`: the shared hand-off.
rt::Task<void> agent_handle_takeover(nb::object self, nb::object ctx, nb::object reason);

// The TASK_FAILED exit of an agent's run: `exc` as the kit's error for `operation` (an error of the
// kit as it is, anything else InternalError), logged as the warning "task_failed", and the event
// with the result that `result_for(message)` builds, carrying the error's code.
rt::Task<void> report_failure(nb::object queue, nb::object task_id, nb::object exc, std::string operation,
                              std::function<nb::object(nb::object message)> result_for);

// A new TakeoverPolicy for the given stuck phrases.
nb::object new_policy(nb::handle stuck_patterns);

// The answer that would end a task (the model asks for no further action) when it reads stuck: the
// agent asked for a human, so the task hands over ("AGENT_REQUESTED") instead of completing with
// that request as its output. A human who hands back with guidance lets the agent go on with it. A
// hand-back without guidance (nobody there to help: run_once's automatic answer, or a person with
// nothing to say) lets the model answer once more; when that answer reads stuck again, nobody can
// help and the task fails with TakeoverRequiredError. One per run; any other answer of the model
// (an action) starts the count afresh.
class StuckEnding {
public:
    // Whether `output`, the ending answer, reads stuck by `policy` and so hands over; logs
    // "stuck_pattern_detected" when it does. Raises TakeoverRequiredError (its debug information
    // naming `operation`) when the previous such take-over came back without guidance.
    bool hands_over(nb::handle policy, nb::handle output, nb::handle task_id, std::string_view operation);
    // After that take-over: whether the human sent guidance.
    void handed_back(bool guided) { unguided_ = !guided; }
    // The model answered with something else than an ending.
    void reset() { unguided_ = false; }

private:
    bool unguided_ = false;
};

}  // namespace tolva::cu::takeover
