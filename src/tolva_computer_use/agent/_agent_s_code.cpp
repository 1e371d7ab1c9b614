// tolva_computer_use.agent.agent_s, its code half: the literal reader of the Agent S framework's
// generated input-automation code, and the execution and description of the actions it yields.
#include "tolva_computer_use/agent/_agent_s.hpp"

#include "runtime/runtime.hpp"

namespace tolva::cu::agent_s {

namespace rt = tolva::rt;

nb::object parse_pyautogui(nb::object) { rt::raise_instance(nb::handle(PyExc_NotImplementedError)("not yet")); }

rt::Task<void> execute_action(nb::object, nb::object, nb::object) {
    rt::raise_instance(nb::handle(PyExc_NotImplementedError)("not yet"));
    co_return;
}

nb::object action_to_detail(nb::object) { rt::raise_instance(nb::handle(PyExc_NotImplementedError)("not yet")); }

void define_code(nb::module_ m) {
    rt::def(m, "_parse_pyautogui", "code", &parse_pyautogui,
            rt::doc("Read generated code literally: a structured action, 'DONE', 'FAIL' or None."));
    rt::def(m, "_execute_action", "sandbox, action, sensitive_data=None", &execute_action,
            rt::doc("Perform one structured action on the sandbox."));
    rt::def(m, "_action_to_detail", "action", &action_to_detail,
            rt::doc("The ActionDetail that the action's step event carries."));
}

}  // namespace tolva::cu::agent_s
