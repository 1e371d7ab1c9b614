// tolva_computer_use.sandbox: the package of the sandbox contract and its providers. It imports
// none of them; each is imported by name where it is needed.
#include "runtime/runtime.hpp"

namespace tolva::cu::sandbox_package {

void init(nanobind::module_ m) { m.attr("__doc__") = "Desktop sandbox providers."; }

}  // namespace tolva::cu::sandbox_package

TOLVA_LAZY_SUBMODULE("sandbox", tolva::cu::sandbox_package::init);
