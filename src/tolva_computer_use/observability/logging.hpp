// Structured logging for the kit's C++ modules. The Python module
// `tolva_computer_use.observability.logging` exposes the same entry points.
//
//   constinit cu::Logger logger{"sandbox.local"};                      // at namespace scope
//   logger.warning("sandbox_destroy_failed", "sandbox_id"_a = id);    // an event and its fields
//
// Loggers are lazy: one obtained at import logs under whatever configuration is in force when it
// is called, so keeping it for the life of the process is right.
#pragma once

#include "runtime/python.hpp"

#include <utility>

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

// "<class name>: <first line of its text>" of an exception; a failure without text of its own is
// named by its cause (or context) as well.
nb::str brief_failure(nb::handle exc);

// A component's logger, kept for the process: the structlog logger of get_logger(component),
// obtained at its first line. An event is a constant name; its fields are keyword arguments
// (`"session_id"_a = sid`), `"exc_info"_a = error` included. Needs the GIL.
class Logger {
public:
    constexpr explicit Logger(const char* component) noexcept : component_(component) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <class E, class... F>
    void debug(E&& event, F&&... fields) const {
        object().attr("debug")(std::forward<E>(event), std::forward<F>(fields)...);
    }
    template <class E, class... F>
    void info(E&& event, F&&... fields) const {
        object().attr("info")(std::forward<E>(event), std::forward<F>(fields)...);
    }
    template <class E, class... F>
    void warning(E&& event, F&&... fields) const {
        object().attr("warning")(std::forward<E>(event), std::forward<F>(fields)...);
    }
    template <class E, class... F>
    void error(E&& event, F&&... fields) const {
        object().attr("error")(std::forward<E>(event), std::forward<F>(fields)...);
    }
    // A failure expected in operation (a service that cannot be reached, refuses or times out):
    // one warning line that names it ("error": its class and first line of text, masked like every
    // field), and its traceback on a debug line of the same event only.
    template <class E, class... F>
    void warning_in_brief(E&& event, nb::handle exc, const F&... fields) const {
        object().attr("warning")(event, nb::arg("error") = brief_failure(exc), fields...);
        object().attr("debug")(event, nb::arg("exc_info") = exc, fields...);
    }
    // The structlog logger itself, for what the methods above do not cover.
    nb::handle object() const;

private:
    const char* component_;
    mutable rt::Pinned logger_;
};

// The observability library's personal-data masking function (str -> str), a new one per call,
// or None when the library cannot be imported.
nb::object pii_masker();

}  // namespace tolva::cu
