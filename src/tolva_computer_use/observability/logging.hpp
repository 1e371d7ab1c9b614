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

// `error` in one line: "Type: first line of its text", masked as every output is, with the secret
// values its chain remembers. A wrapper without text of its own is named with its cause (or context):
// "Type <- CauseType: first line of the cause's text".
nb::object error_line(nb::handle error);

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
    // For a failure the kit works around: one warning line that names `error` in the field `error`
    // (its type and the first line of its text), with the traceback (`exc_info`) only while this
    // logger writes debug lines. A library's failure can run to dozens of lines (a boxed hint, a
    // call log, the frames) that tell a user nothing beyond that first line.
    template <class E, class... F>
    void warning_in_one_line(E&& event, nb::handle error, F&&... fields) const {
        in_one_line("warning", std::forward<E>(event), error, std::forward<F>(fields)...);
    }
    // The same at info, for a failure that another line already tells the reader about.
    template <class E, class... F>
    void info_in_one_line(E&& event, nb::handle error, F&&... fields) const {
        in_one_line("info", std::forward<E>(event), error, std::forward<F>(fields)...);
    }
    // Whether a debug line would be written (true when the logger cannot say).
    bool debug_enabled() const;
    // The structlog logger itself, for what the methods above do not cover.
    nb::handle object() const;

private:
    template <class E, class... F>
    void in_one_line(const char* method, E&& event, nb::handle error, F&&... fields) const {
        if (debug_enabled()) {
            object().attr(method)(std::forward<E>(event), std::forward<F>(fields)..., nb::arg("error") = error_line(error),
                                  nb::arg("exc_info") = error);
        } else {
            object().attr(method)(std::forward<E>(event), std::forward<F>(fields)..., nb::arg("error") = error_line(error));
        }
    }

    const char* component_;
    mutable rt::Pinned logger_;
};

// The observability library's personal-data masking function (str -> str), a new one per call,
// or None when the library cannot be imported.
nb::object pii_masker();

}  // namespace tolva::cu
