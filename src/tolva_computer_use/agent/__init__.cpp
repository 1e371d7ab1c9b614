// tolva_computer_use.agent: the package of the agent providers and what they share. It imports
// none of its modules: each is imported by whoever needs it.
#include "runtime/runtime.hpp"

namespace tolva::cu::agent_package {

void init(nanobind::module_ m) {
    m.attr("__doc__") = "Agent providers: the contract, the OpenAI agent, take-over and usage.";
}

}  // namespace tolva::cu::agent_package

TOLVA_SUBMODULE("agent", tolva::cu::agent_package::init);
