// The kit's error classes for its C++ modules, and the one way to import an optional library.
#pragma once

#include "runtime/python.hpp"

#include <string_view>

namespace tolva::cu {

namespace nb = nanobind;

// The class `name` of tolva_computer_use.errors ("DesktopError", ...). Needs the GIL.
nb::handle error_class(const char* name);

// `import module` for a library that only some providers need. When it cannot be imported, raises
// MissingDependencyError with `message` (which says what to install), from the ImportError; any
// other failure of the import propagates as it is.
nb::object require_module(const char* module, std::string_view message);

}  // namespace tolva::cu
