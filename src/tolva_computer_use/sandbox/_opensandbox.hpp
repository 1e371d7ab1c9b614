// What the files of the OpenSandbox sandbox share: the command runners, the shaping of command
// failures, the shell quoting and the handle-less sandbox service. The module, the connection
// settings, the desktop bring-up, the life cycle and resume are in opensandbox.cpp; snapshots in
// _opensandbox_snapshots.cpp; screen capture and the desktop actions in _opensandbox_desktop.cpp; the
// transport that notes a create's answer in _opensandbox_create_answer.cpp.
#pragma once

#include "runtime/runtime.hpp"
#include "tolva_computer_use/errors.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::sandbox_opensandbox {

namespace nb = nanobind;
namespace rt = tolva::rt;

// The provider's name, as log lines and snapshot references give it.
inline constexpr const char* kBackend = "opensandbox";

// The shortest sandbox lifetime an OpenSandbox server takes (it answers a shorter one with 422).
inline constexpr long kLeastTimeoutSeconds = 60;

// Raises ConfigError when `timeout` (the settings' sandbox_timeout) is below what the server takes,
// so that a run fails before anything is created rather than at the create.
inline void refuse_short_timeout(nb::handle timeout) {
    if (rt::compare(timeout, nb::int_(kLeastTimeoutSeconds), Py_LT)) {
        rt::raise(err::ConfigError, "sandbox_timeout must be >= " + std::to_string(kLeastTimeoutSeconds) +
                                        " when sandbox='opensandbox' (the OpenSandbox server's minimum), got " +
                                        rt::utf8(nb::str(timeout)));
    }
}

// The command variable that carries typed text into the container (never its command line).
inline constexpr const char* kTextVariable = "TOLVACU_TYPED_TEXT";

// The secret values of the instance's own settings (its key, the credentials in its server's
// address), for an ExtraSecretValues around each call into the SDK: what the SDK logs and raises
// meanwhile is masked with them. Also registered as credentials of the process for the instance's
// life (register_credentials).
std::vector<nb::object> own_secrets(nb::handle self);

// Runs "DISPLAY=:0 " + cmd in the container and returns its standard output, stripped; every
// failure but cancellation is a DesktopError. `envs` (a dict or None) is the command's environment.
rt::Task<nb::object> run_desktop(nb::object self, std::string cmd, bool background = false,
                                 nb::object envs = nb::none());
// Runs cmd unchanged and returns its standard output as it came; a DesktopError only for the error
// record of a foreground command, anything else unchanged. `envs` as for run_desktop.
rt::Task<nb::object> run_raw(nb::object self, std::string cmd, bool background = false, nb::object envs = nb::none());

// A command's result as read from the SDK's answer: its output and its error (None without one).
struct Output {
    std::string stdout_text, stderr_text;
    nb::object error;
};
Output read_result(nb::handle result);
std::string strip(std::string text);
// Awaits `running`, a command on `handle`, bounded by the handle's per-request time-out.
rt::Task<nb::object> bounded_by_handle(nb::object handle, nb::object running);

// DesktopError (default message) for a failed command, operation "opensandbox.desktop_command".
nb::object command_failure(nb::handle detail);
// The "original_message" of an error's debug information, else its message.
std::string failure_detail(nb::handle error);

// `value` as one POSIX shell word.
std::string shell_word(std::string_view value);

// (service, cleanup) of a sandbox service without a handle, on the steady-state time-out: the
// caller awaits `cleanup()` once when done, after a failure too.
nb::tuple transient_service(nb::object self);
// The awaited result of `call(service)` on such a service, its transport closed after the call
// whatever its end.
rt::Task<nb::object> on_transient_service(nb::object self, std::function<nb::object(nb::object)> call);

inline constexpr const char* kDesktopStartup =
    "The sandbox desktop did not start. Run the task again; if it keeps failing, check the sandbox image and "
    "its desktop services.";

// The desktop bring-up (_opensandbox_bring_up.cpp): the desktop's start-up failure with `detail`; the
// live view's address for a sandbox endpoint; the desktop and live view started after a create.
nb::object startup_failure(const std::string& detail);
std::string live_view_url(const std::string& protocol, const std::string& domain, const std::string& endpoint);
rt::Task<> bring_up_after_create(nb::object self, std::string protocol, std::string domain);

// The sandbox id of a handle (the SDK's, or one a create that was cut after its answer made), as the
// service's answer gave it and the kit checked it (service_answers); None when it has none the kit
// takes. The kit names, kills and reconnects to a sandbox by this id alone.
nb::object handle_id(nb::handle handle);

// The create's answer (_opensandbox_create_answer.cpp): `config`, the connection settings of one
// create with the transport the kit made for it, as (settings, note): the same settings on a transport
// that wraps it and notes the service's answer to the create. The "id" that answer gives the new
// sandbox as it came (None when the answer is no JSON object or has none), once the SDK has read a
// 2xx answer; an invalid object before, or when there was none. Unchecked: the caller checks it with
// service_answers, as every id a service answers with.
nb::tuple noting_create_answer(nb::object config);
nb::object answered_id(nb::handle note);
// Whether the create went to the note's transport: before that, the service never heard of it.
bool create_handed_over(nb::handle note);

// What is wrong with `ref` as an OpenSandbox snapshot id, or the empty text. Tokens are checked
// when they are read; this holds for a reference handed to the provider directly too.
std::string ref_problem(nb::handle ref);

// Deletes the snapshots whose deletion waited for the instance's sandbox to go (a Docker runtime
// cannot delete the image a container still uses); called once the sandbox is gone.
rt::Task<> delete_deferred_snapshots(nb::object self);

// Defines the snapshot operations (snapshot, delete_snapshot) on the class.
void define_snapshots(rt::ClassBuilder& b);

// Defines screen capture and the desktop actions on the class.
void define_desktop(rt::ClassBuilder& b);

}  // namespace tolva::cu::sandbox_opensandbox
