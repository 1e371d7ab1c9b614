// tolva_computer_use.agent.agent_s: the Agent S agent. It lets the Agent S framework choose each
// action from a screenshot and turns the code the framework generates into typed actions by
// reading it, never by running it. Nothing imports this module but a caller that registers the
// agent under "agents".
#include "tolva_computer_use/agent/_agent_s.hpp"

#include "runtime/runtime.hpp"

namespace tolva::cu::agent_s {

namespace {

void init(nb::module_ m) {
    m.doc() = "The Agent S agent: the Agent S framework's predictions, read as typed actions.";
    define_code(m);
}

}  // namespace

}  // namespace tolva::cu::agent_s

TOLVA_LAZY_SUBMODULE("agent.agent_s", tolva::cu::agent_s::init);
