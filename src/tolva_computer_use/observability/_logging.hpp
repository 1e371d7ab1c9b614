// tolva_computer_use.observability.logging, kit-private: what the module's files share. logging.cpp
// configures structlog and the standard loggers and holds the kit's processors; _logging_records.cpp
// masks the records that the rest of the process makes through the standard library. All need the GIL.
#pragma once

#include "runtime/python.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

namespace tolva::cu::logging_detail {

namespace nb = nanobind;

inline constexpr const char* kModuleName = "tolva_computer_use.observability.logging";

// A function of the standard library's logging module.
nb::handle logging_fn(const char* name);

// The exception a line or a record logs, from its `exc_info` (an exception, a tuple of sys.exc_info()
// or a true value for the one being handled); None without one.
nb::object logged_exception(nb::handle exc_info);

// Puts the masking record factory in front of the process's own, once, and masks what the standard
// library's handlers write (install_output_masking); `m` is the module.
void install_record_masking(nb::module_ m);

// What a formatter prints of a record's field, masked: a text, or a container's texts, as mask_output
// does; any other object by its str() as well as its repr(), as "%(field)s" prints the one and a
// container of it the other. The same object when it shows nothing.
nb::object masked_field(nb::handle value, const SecretMaskPtr& mask);

// Masks what the standard library's handlers write, whatever made or changed the record
// (_logging_output.cpp); once, however often it is called. `m` is the module.
void install_output_masking(nb::module_ m);

}  // namespace tolva::cu::logging_detail
