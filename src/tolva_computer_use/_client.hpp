// What the three source files of tolva_computer_use.client share: client.cpp (the class, its runs,
// take-over and sessions), _client_signals.cpp (the release of open sessions on SIGTERM and
// SIGINT) and _client_release.cpp (the release of what a resume token names). Kit-private: no
// other module includes it. All need the GIL.
#pragma once

#include "runtime/coro.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <vector>

namespace tolva::cu::client {

namespace nb = nanobind;
namespace rt = tolva::rt;

inline constexpr const char* kModule = "tolva_computer_use.client";

inline constinit Logger logger{"client"};

// A member of the client module, looked up at each use: an application or a test may replace it
// (the session manager's class, the registry, the stream).
nb::object member(const char* name);

// The values of the settings' `sensitive_data` (none for None settings), for an ExtraSecretValues
// scope around what the client writes for a call.
std::vector<nb::object> secret_values(nb::handle config);

// Refuses a resume token of another sandbox provider than the configured one; `ending` completes
// the message with what to do.
[[noreturn]] void provider_mismatch(nb::handle token_provider, nb::handle configured, const char* ending);

// ---- _client_signals.cpp ----

// TolvaComputerUseClient._ensure_signal_handlers: installs the SIGTERM and SIGINT handlers once,
// from the main thread.
void ensure_signal_handlers(nb::object self);
// TolvaComputerUseClient._schedule_shutdown_release: starts the release of every open session on
// `loop`, unless one is running.
void schedule_shutdown_release(nb::object self, nb::object loop);

// ---- _client_release.cpp ----

// TolvaComputerUseClient.release: deletes the snapshot and the saved trajectory a resume token names.
rt::Task<void> client_release(nb::object self, nb::object token);

}  // namespace tolva::cu::client
