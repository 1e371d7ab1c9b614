// What the session layer's modules share about a session and its tasks. Needs the GIL and the
// module `session.session` to have been imported.
#pragma once

#include "runtime/coro.hpp"

namespace tolva::cu::session {

namespace nb = nanobind;
namespace rt = tolva::rt;

// Whether an event type is one of the three that end a task ("TASK_COMPLETED", "TASK_FAILED",
// "TASK_CANCELLED"), compared as plain text.
bool is_terminal_event_type(nb::handle event_type);

// Notes the end of the session's latest task (a terminal event type); a clean exit from RUNNING
// ends the session in the matching state.
void record_task_end(nb::handle session, nb::handle event_type);

// Stops the agent loops of the session's tasks that still run (cancelled and awaited, the
// waiter's own cancellation raised once they have ended) and forgets every loop that has ended.
// A loop stopped before it reported its end counts as a cancelled task. True when one was still
// running.
rt::Task<bool> stop_agent_loops(nb::object session);

}  // namespace tolva::cu::session
