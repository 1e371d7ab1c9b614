// The take-over hand-off shared by the agents, for the kit's C++ modules. The Python module
// `tolva_computer_use.agent._takeover` exposes the same functions. All need the GIL.
#pragma once

#include "runtime/coro.hpp"

namespace tolva::cu::takeover {

namespace nb = nanobind;

// The current time as a timezone-aware UTC datetime: the timestamp of every agent event.
nb::object now();

// Announces a take-over on the run's queue, parks until the human hands back (or the caller asks
// the task to stop) and announces the resumption.
rt::Task<void> handle_takeover(nb::object ctx, nb::object reason);

// A new TakeoverPolicy for the given stuck phrases.
nb::object new_policy(nb::handle stuck_patterns);

}  // namespace tolva::cu::takeover
