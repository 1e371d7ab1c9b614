// The package module of our stand-in for the maker's core library: it creates the submodules and
// re-exports the names the kit uses.
#include "runtime/runtime.hpp"

namespace nb = nanobind;

NB_MODULE(tolvallm_core, m) {
    tolva::rt::init_runtime(m);
    tolva::rt::init_package(m);
    nb::module_ exceptions = tolva::rt::import_submodule("exceptions");
    m.attr("BaseError") = exceptions.attr("BaseError");
    m.attr("DebugInfo") = exceptions.attr("DebugInfo");
}
