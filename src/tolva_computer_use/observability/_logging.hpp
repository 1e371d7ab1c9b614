// tolva_computer_use.observability.logging, kit-private: what the module's files share. logging.cpp
// configures structlog and the standard loggers and holds the kit's processors; _logging_records.cpp
// masks the records that the rest of the process makes through the standard library. All need the GIL.
#pragma once

#include "runtime/python.hpp"

namespace tolva::cu::logging_detail {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "tolva_computer_use.observability.logging";

// A function of the standard library's logging module.
nb::handle logging_fn(const char* name);

// The exception a line or a record logs, from its `exc_info` (an exception, a tuple of sys.exc_info()
// or a true value for the one being handled); None without one.
nb::object logged_exception(nb::handle exc_info);

// Puts the masking record factory in front of the process's own, once; `m` is the module.
void install_record_masking(nb::module_ m);

}  // namespace tolva::cu::logging_detail
