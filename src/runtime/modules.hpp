// The package's submodules. The extension is one shared object acting as a package: each
// submodule registers an initialiser next to its code, and an import finder creates it on
// first import. Eager submodules are imported when the package loads; lazy ones only when
// something imports them.
#pragma once

#include "runtime/python.hpp"

#include <string>

namespace tolva::rt {

using ModuleInit = void (*)(nb::module_ m);

struct ModuleRegistration {
    // `name` is relative to the package ("sandbox.local"); parent packages are implied.
    ModuleRegistration(const char* name, ModuleInit init, bool lazy = false) noexcept;
};

// Installs the finder for `package` and imports its eager submodules in name order. Called
// from the package's own initialisation, once the package object is in sys.modules.
void init_package(nb::module_ package);

// Imports `package.relative` (after init_package), for modules that need a sibling.
nb::module_ import_submodule(const char* relative);

}  // namespace tolva::rt

#define TOLVA_RT_CONCAT2(a, b) a##b
#define TOLVA_RT_CONCAT(a, b) TOLVA_RT_CONCAT2(a, b)
// Registers the initialiser of a submodule, imported when the package loads.
#define TOLVA_SUBMODULE(name, init) \
    static const ::tolva::rt::ModuleRegistration TOLVA_RT_CONCAT(tolva_submodule_, __COUNTER__)(name, init, false)
// Registers the initialiser of a submodule that is created only when first imported.
#define TOLVA_LAZY_SUBMODULE(name, init) \
    static const ::tolva::rt::ModuleRegistration TOLVA_RT_CONCAT(tolva_submodule_, __COUNTER__)(name, init, true)
