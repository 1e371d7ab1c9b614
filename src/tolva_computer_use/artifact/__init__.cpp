// tolva_computer_use.artifact: the package of the artifact stores. It holds no code and exports no
// name: the contract is in `.base`, the stores in `.local` and `.minio`.
#include "runtime/runtime.hpp"

namespace tolva::cu::artifact_package {

void init(nanobind::module_ m) {
    m.attr("__doc__") = "Artifact stores for screenshots, files, recordings and trajectories.";
}

}  // namespace tolva::cu::artifact_package

TOLVA_SUBMODULE("artifact", tolva::cu::artifact_package::init);
