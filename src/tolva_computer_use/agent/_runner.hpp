// tolva_computer_use.agent.runner, kit-private: what the runner's source files share. runner.cpp
// holds the runner's state, preparation, task start, task end, teardown and the class;
// _runner_recording.cpp the live view's recording and its GIF fallback; _runner_artifacts.cpp the
// step screenshots, the retrieved files and the bounds and warnings of uploads;
// _runner_snapshots.cpp the snapshots and resume tokens. `self` is always the Python runner object, whose attributes are
// the runner's state. All need the GIL.
#pragma once

#include "runtime/runtime.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tolva::cu::runner {

namespace nb = nanobind;
namespace rt = tolva::rt;

// The component "agent_runner", shared by the three files.
extern constinit Logger logger;

inline constexpr const char* kModule = "tolva_computer_use.agent.runner";

// Bounds a hung browser, beyond the recorder's own time-outs: a teardown must reach `destroy`.
inline constexpr double kRecorderTimeout = 60.0;

// ---- the runner's state (runner.cpp) -------------------------------------------------------------

// A steady clock's seconds, for durations.
double now();
nb::object config_of(nb::handle self);
nb::object session_id_of(nb::handle self);
bool flag(nb::handle self, const char* name);
// A new list with the items of the runner's list field `name` (nb::list of an object would share it).
nb::list copy_of(nb::handle self, const char* name);
// The sandbox a task may use: held, and provisioned or restored by a preparation that finished;
// else None.
nb::object ready_sandbox(nb::handle self);
// SandboxDisposition.SNAPSHOT.
nb::object snapshot_disposition();
// What the runner's outputs are masked with besides the values active in the caller's context:
// the settings' secret values and the live view's credentials.
std::vector<nb::object> output_secrets(nb::handle self);

bool is_not_implemented(nb::handle exc);
// Raises `cls` with `message`, masked.
[[noreturn]] void raise_message(ErrorRef cls, const std::string& message);

// The name the next save of a kind is stored under: the session id for the first, a name of its
// own for each later one (counted in the runner's field `counter`), so that no save replaces one
// that an earlier token or result names.
nb::object next_key(nb::handle self, const char* counter, const char* suffix);

// The code a warning of `error` carries: the error's own, else that of `error_cls` (the class the
// runner reports such a failure as), so that no warning goes without one.
nb::object warning_code(nb::handle error, nb::handle error_cls);
// Appends to `warnings` the TaskWarning of `error`, an error of the kit's: its code (see
// warning_code), its message (masked) and `operation`.
void append_warning(nb::handle error, nb::handle error_cls, nb::handle operation, nb::handle warnings);
// The `_record_warning` method: logs a degraded outcome in one line (its code and text) and appends
// its TaskWarning to `warnings`.
void record_warning(nb::object self, nb::object exc, nb::object error_cls, nb::object operation, nb::object warnings);
void record(nb::handle self, nb::handle exc, ErrorRef error_cls, const char* operation, nb::handle warnings);

// ---- recording (_runner_recording.cpp) -----------------------------------------------------------

// The module's private class of this seam (`_RecorderRelease`).
void init_recording(nb::module_ m);
rt::Task<void> start_recording(nb::object self, nb::object stream_url);
// The recording the recorder hands back, or None.
rt::Task<nb::object> stop_recorder(nb::object self, nb::object recorder);
// Hands a step screenshot to the GIF fallback's animation (made at the first), which decides what
// becomes a frame.
void keep_frame(nb::handle self, nb::handle data);
rt::Task<nb::object> save_recording(nb::object self, nb::object recording, nb::object warnings);
// (url, status) of the task's recording: the recorder's (when `recorder_is_fresh`: not stopped by an
// earlier task end or teardown), else the animation's GIF. "FAILED" always comes with a warning
// saying why: the upload that failed, the recording that was not made, or what one would take.
rt::Task<nb::object> upload_recording(nb::object self, nb::object warnings, bool recorder_is_fresh);
rt::Task<void> stop_recorder_best_effort(nb::object self);

// ---- screenshots, retrieved files, upload bounds (_runner_artifacts.cpp) --------------------------

// Opens a task's account of uploads: the time they may take together, and its lost screenshots.
void start_upload_account(nb::handle self);
// Awaits `save()` (a store's save, made only when the task's uploads have time left) within the
// bounds of uploads; raises ArtifactStoreError naming `what` when it is given up. Its time counts
// against the task's bound always, or (`always_counts` false: a step screenshot) when it failed.
// `save` is any callable, a Python one included: a step's own is a plain C++ one.
rt::Task<nb::object> bounded_save(nb::object self, std::string what, std::function<nb::object()> save,
                                  bool always_counts);
// The kit's error for an artifact (`what`, as a sentence begins: "The sandbox file '/a'") that
// `exc` kept from being stored: its own class and code when it is one of the kit's, else
// ArtifactStoreError; its message says what was not kept and why (for the local directory, the
// operating system's cause, the path and what to do).
nb::object not_kept(const std::string& what, nb::handle exc, const char* operation);
rt::Task<void> save_screenshot(nb::object self, nb::object event);
// A step screenshot of a task whose screenshots are not stored (a session's): handed to the GIF
// fallback's animation when no recorder runs, else dropped. A screenshot over the bound, or one
// that does not decode, is left out with a warning line.
void keep_step_frame(nb::object self, nb::object event);
// One warning for the task's step screenshots that could not be kept, if any; the account of them
// starts anew.
void warn_lost_screenshots(nb::handle self, nb::handle warnings);
rt::Task<nb::object> upload_retrieved_files(nb::object self, nb::object paths, nb::object warnings);

// ---- snapshots and resume tokens (_runner_snapshots.cpp) ----------------------------------------

// The module's private helpers of this seam (`_parse_history`, `_NO_HISTORY_MESSAGE`).
void init_snapshots(nb::module_ m);
rt::Task<void> load_resume_history(nb::object self, nb::object token);
rt::Task<nb::object> capture_snapshot_token(nb::object self, nb::object warnings);
// After a capture that was cancelled once its snapshot existed: that snapshot becomes the runner's
// own. True when there was one.
bool adopt_pending_token(nb::handle self);
rt::Task<void> gc_predecessor(nb::object self, nb::object successor, nb::object warnings);
rt::Task<void> snapshot_on_task_ending(nb::object self, nb::object event, nb::object warnings);
// The SnapshotError of a snapshot that failed with `exc`; a sandbox that keeps no snapshots
// (NotImplementedError) is named as such, since trying again cannot help.
nb::object snapshot_failure(nb::handle self, nb::handle exc, const char* operation);
// After `sandbox` was destroyed: each deletion of a predecessor's snapshot that its destroy made and
// could not finish (sandbox/base.hpp) becomes a "gc_snapshot" warning on the runner's open result,
// the one not handed out yet (`_open_result`), when there is one.
void warn_deletes_failed_at_destroy(nb::handle self, nb::handle sandbox);

}  // namespace tolva::cu::runner
