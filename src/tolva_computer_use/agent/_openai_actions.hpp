// The OpenAI agent's actions (_openai_actions.cpp), for its loop (openai_agent.cpp). An action is
// the mapping form of one action of a computer call ({"type": "click", "x": ..., "y": ...}).
// All need the GIL.
#pragma once

#include "runtime/coro.hpp"

namespace tolva::cu::openai_agent {

namespace nb = nanobind;

// Pixels of the tool's scroll delta per wheel notch of the sandbox.
inline constexpr long long kScrollPixelsPerNotch = 100;

// The most actions one computer call may ask for, far beyond what a model batches. A call with
// more is refused before any of them runs.
inline constexpr long long kMaxActionsPerCall = 100;

// `mapping[key]` and `mapping.get(key, fallback)` (runtime/python.hpp).
using rt::item;
using rt::item_or;

// Wheel notches for a pixel delta: 100 pixels a notch, rounded half to even, at least one for
// any movement; the sign is kept.
nb::object scroll_delta_to_notches(nb::object delta);

// Refuses the actions of one computer call when there are more than kMaxActionsPerCall:
// DesktopError "The model asked for <n> actions in one call, over the bound of <bound>."
void check_action_count(nb::handle actions);

// Performs one action on the sandbox through its Python methods (an application's own provider
// may override them). Secret placeholders in typed text become their values only here.
rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data);

// The ActionDetail that the action's step event carries.
nb::object action_to_detail(nb::object action);

// One "[code] message" line per pending safety check.
nb::object safety_check_summary(nb::object checks);

}  // namespace tolva::cu::openai_agent
