// tolva_computer_use.session: the package of the session layer. It has no code and exports
// nothing; its modules (state, session, manager, accessor) are used directly.
#include "runtime/runtime.hpp"

namespace tolva::cu::session_package {

void init(nanobind::module_ m) {
    m.attr("__doc__") = "Sessions: states and transitions, the session, its manager and the Layer 2 accessors.";
}

}  // namespace tolva::cu::session_package

TOLVA_SUBMODULE("session", tolva::cu::session_package::init);
