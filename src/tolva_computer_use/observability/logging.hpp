// Structured logging for the kit's C++ modules. The Python module
// `tolva_computer_use.observability.logging` exposes the same entry points.
//
//   static nb::object log = tolva::cu::get_logger("sandbox");   // at module initialisation
//   log.attr("warning")("sandbox_destroy_failed", nb::arg("sandbox_id") = id);
//
// Loggers are lazy: one obtained at import logs under whatever configuration is in force when it
// is called, so keeping it for the life of the process is right.
#pragma once

#include "runtime/python.hpp"

#include <string_view>

namespace tolva::cu {

namespace nb = nanobind;

// The kit's root logger in the standard logger tree; every component logger is a child of it.
inline constexpr std::string_view kSdkLoggerName = "tolva_computer_use";

// All of these need the GIL.

// A structlog logger bound to `component` (its `component` field), writing to the standard logger
// "tolva_computer_use.<component>". Configures structlog first when nothing has configured it yet.
nb::object get_logger(std::string_view component);

// Replaces the process's logging configuration from the settings object's `log_level`,
// `log_format` and `pii_redaction_enabled`.
void configure_logging(nb::handle config);

// The observability library's personal-data masking function (str -> str), a new one per call,
// or None when the library cannot be imported.
nb::object pii_masker();

}  // namespace tolva::cu
