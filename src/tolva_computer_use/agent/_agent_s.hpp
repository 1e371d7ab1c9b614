// The Agent S agent's reading of generated code and its actions (_agent_s_code.cpp), for its loop
// (agent_s.cpp). A structured action is a dict whose first key is "type" ("click", "double_click",
// "right_click", "type", "key", "scroll", "move", "drag") followed by that type's keys. A typing
// ("type") has "text", then, only when the code did so, "overwrite": True (select-all and backspace
// before typing), "enter": True (the text ends with the line feed of an Enter press) and "_focus":
// {"x", "y"} (the point the loop clicks before executing; it removes the entry). All need the GIL.
#pragma once

#include "runtime/coro.hpp"

namespace tolva::cu::agent_s {

namespace nb = nanobind;

// Reads one generated code string literally (syntax tree, literal evaluation of single argument
// nodes, regular expressions; nothing of it is ever run): a structured action, the terminal result
// {"terminal": "DONE" or "FAIL"}, or None. A non-str is a TypeError; code nested beyond what the
// parser can build is an AgentError.
nb::object parse_pyautogui(nb::object code);

// Performs one structured action (its "_focus" entry already removed) on the sandbox; secret
// placeholders in typed text become their values only in the argument of the sandbox call.
rt::Task<void> execute_action(nb::object sandbox, nb::object action, nb::object sensitive_data);

// The ActionDetail that the action's step event carries.
nb::object action_to_detail(nb::object action);

// Defines _parse_pyautogui, _execute_action and _action_to_detail (and the constants they use) on
// the agent_s module.
void define_code(nb::module_ m);

}  // namespace tolva::cu::agent_s
