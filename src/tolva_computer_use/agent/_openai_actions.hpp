// The OpenAI agent's actions (_openai_actions.cpp), for its loop (openai_agent.cpp). An action is
// the mapping form of one action of a computer call ({"type": "click", "x": ..., "y": ...}).
// All need the GIL.
#pragma once

#include "runtime/coro.hpp"
#include "tolva_computer_use/_arguments.hpp"

namespace tolva::cu::openai_agent {

namespace nb = nanobind;

// Pixels of the tool's scroll delta per wheel notch of the sandbox.
inline constexpr long long kScrollPixelsPerNotch = 100;

// The most actions one computer call may ask for, far beyond what a model batches. A call with
// more is refused before any of them runs.
inline constexpr long long kMaxActionsPerCall = 100;

// Bounds of one action's arguments, beside the sandbox contract's own (sandbox/base.hpp): a
// coordinate beyond any screen (the sandboxes' own, _arguments.hpp), a name longer than any key,
// button or action type.
using arguments::kMaxCoordinate;
inline constexpr long long kMaxNameLength = 64;  // code points of a key, button or action type

// `mapping[key]` and `mapping.get(key, fallback)` (runtime/python.hpp).
using rt::item;
using rt::item_or;

// Wheel notches for a pixel delta: 100 pixels a notch, rounded half to even, at least one for
// any movement; the sign is kept.
nb::object scroll_delta_to_notches(nb::object delta);

// Refuses the actions of one computer call, before any of them runs, when there are more than
// kMaxActionsPerCall ("The model asked for <n> actions in one call, over the bound of <bound>.") or
// when one of them is malformed (check_action): the model's answer is at fault, an AgentError.
void check_actions(nb::handle actions);

// Refuses a malformed action with AgentError, naming the argument and what it must be: an action
// that is no mapping or has no text type; for the types the agent performs, a missing argument,
// a coordinate that is no whole number from 0 to kMaxCoordinate, keys that are no list of 1 to
// kMaxKeysPerPress key names, a text that is no text or longer than kMaxTypedCharacters, a drag
// path that is no list of at most kMaxDragPoints points, a scroll delta that is no finite number
// within kMaxScrollNotches notches. An optional argument that is None counts as absent.
void check_action(nb::handle action);

// Performs one action on the sandbox through its Python methods (an application's own provider
// may override them), once check_action has passed it. Secret placeholders in typed text become
// their values only here.
rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data);

// The ActionDetail that the action's step event carries.
nb::object action_to_detail(nb::object action);

// One "[code] message" line per pending safety check.
nb::object safety_check_summary(nb::object checks);

// The pending safety checks as a take-over hands them to a person: a list of {"id", "code",
// "message"}, each the check's text (None when it has none).
nb::list safety_check_records(nb::handle checks);

}  // namespace tolva::cu::openai_agent
