// The package module: it sets the version and creates the submodules registered across the kit.
#include "runtime/runtime.hpp"

namespace nb = nanobind;

NB_MODULE(tolva_computer_use, m) {
    tolva::rt::init_runtime(m);
    m.attr("__version__") = "0.0.0";
    tolva::rt::init_package(m);
}
