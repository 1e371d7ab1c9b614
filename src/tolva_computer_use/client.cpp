// tolva_computer_use.client: TolvaComputerUseClient, the one object a caller constructs.
//
// Layer 1 (`run`, `run_once`, `run_sync`) runs a whole task and hands back its event stream or its
// result; Layer 2 (`session`) opens a session block whose accessors the caller drives; the client
// also releases resume tokens, pauses and resumes tasks for a human, and releases its open sessions
// on SIGTERM and SIGINT. The client keeps no state of a task: each call creates a session of its
// own through the session manager.
//
// Where the client does more than the obvious reading, and why:
//  - A cancellation of `run` (a caller's time-out, a task group) during the set-up is handled like
//    a failure: the session is left with it, so the sandbox prepared so far is destroyed, before
//    the cancellation goes on. Teardowns run to their end (`rt::to_completion`), so a second
//    cancellation cannot cut them short.
//  - Input files are written concurrently; when one fails, the others are cancelled and awaited,
//    so no upload outlives the failed run.
//  - The Layer 1 session ends in the state of its task's end (a failed or cancelled task does not
//    leave it COMPLETED): the task-ending hook records the terminal event, and a run stopped before
//    its terminal event counts as cancelled.
//  - A snapshot that a run's teardown took after the run was cut short (its stream dropped, or left
//    at the loop's end) reaches no result, and a deadline around `run_once` shows its caller only a
//    TimeoutError: one warning line ("cancelled_run_snapshot_kept") names such a snapshot and holds
//    its token, so that it can still be resumed or released.
//  - A plain (not asynchronous) take-over callback runs on a worker thread, so that a callback
//    waiting for a human does not stop the event loop and every other task on it.
//  - `run_once`'s automatic answer never resumes a take-over that the caller started with
//    `takeover_start`: the run waits until the caller resumes it with `takeover_resume`.
//  - Nor one for the model's pending safety checks: only a person may acknowledge them (a
//    callback of the caller's, or `takeover_resume`). The automatic answer ends the run instead,
//    with an error that names the checks, and the actions they flag never run.
//  - What the client itself writes for a run (log lines, error texts, and what the session layer
//    and the runner write while the client awaits them) is masked with the secret values of the
//    run's settings as well, as the agent task's own output is.
//  - A run that could not start is logged on one line with the reason underneath the error (a
//    kit error's message says what to do; its debug information says what failed).
//  - The release on a shutdown signal (_client_signals.cpp) stops the runs and destroys their
//    sandboxes, then calls the handler that was in place before the client's. A run's own ending
//    (the task-ending hook and the cleanup) waits for that release first: the caller learns of the
//    signal (asyncio.run's handler cancels its main task, an application's handler notes it)
//    before it reads how the run ended, and the run's teardown never races the release for the
//    sandbox.
//
// Two seams live in files of their own beside this one, sharing `_client.hpp`: the signal handlers
// (`_client_signals.cpp`) and the release of a resume token (`_client_release.cpp`).
//
// Outline: module members and helpers; construction and resume input; the Layer 1 run (uploads,
// cleanup, task-ending hook); run to completion; take-over; Layer 2 entry; the class and the
// module's registration.
#include "tolva_computer_use/_client.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/agent/_takeover.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::client {

namespace {

constexpr const char* kInputUploadMessage =
    "An input file could not be uploaded to the sandbox. Check the file path and size, then run the task again.";
constexpr const char* kCallbackFailed =
    "The on_takeover_needed callback raised an error, so the task was cancelled. Fix the callback and run the task "
    "again.";
constexpr const char* kCallbackDeclined =
    "The on_takeover_needed callback declined to resume, so the task was cancelled. Run the task again when it can "
    "continue.";
constexpr const char* kStreamEmpty =
    "The task stream closed before the task finished. Run the task again; if it keeps failing, check the agent "
    "implementation.";
constexpr const char* kNoResult =
    "The task finished without a result. Run the task again; if it keeps failing, check the agent implementation.";
constexpr const char* kCallerInitiated = "CALLER_INITIATED";
constexpr const char* kUnacknowledged =
    " Only a person may acknowledge a safety check, and run_once answers take-overs by itself, so the task was "
    "stopped before those actions ran. Pass an on_takeover_needed callback that asks a person, or run the task "
    "with run() and have a person resume it with takeover_resume.";

rt::Pinned module_ref;
// run_once's automatic answer to a take-over: one function object, recognised by identity.
rt::Pinned auto_resume;
rt::Pinned session_block_class;

}  // namespace

nb::object member(const char* name) { return module_ref.get().attr(name); }

std::vector<nb::object> secret_values(nb::handle config) { return settings_secret_values(config); }

void provider_mismatch(nb::handle token_provider, nb::handle configured, const char* ending) {
    std::string message = "The resume token was created by sandbox provider " + quoted(token_provider) +
                          ", but the configured provider is " + quoted(configured) + ending;
    rt::raise_instance(err::ProviderMismatchError(rt::str_of(message)));
}

namespace {

// ---- the arguments of a call ----------------------------------------------------------------
//
// Checked before anything else happens: a refused argument leaves no sandbox, host claim, session
// or signal handler behind.

void require_config_or_none(nb::handle config) {
    if (config.is_none() || rt::is_instance(config, member("TolvaComputerUseConfig"))) return;
    rt::raise(PyExc_TypeError, "config must be a TolvaComputerUseConfig or None, not " + rt::type_name_of(config));
}

// The input and output files of a run, as new lists (or None).
struct RunFiles {
    nb::object files, retrieve_files;
};

// Input files go to absolute paths of the sandbox: a POSIX file system on the remote sandboxes, the
// host's own on the local desktop.
bool windows_paths(nb::handle self, nb::handle config) {
    nb::object settings = config.is_none() ? nb::object(self.attr("_config")) : nb::borrow(config);
    return rt::equals(settings.attr("sandbox"), "local") && rt::equals(rt::import_attr("sys", "platform"), "win32");
}

RunFiles checked_run_arguments(nb::handle self, nb::handle prompt, nb::handle config, nb::handle timeout,
                               nb::handle files, nb::handle retrieve_files, nb::handle on_takeover_needed) {
    arguments::require_prompt(prompt, "prompt");
    require_config_or_none(config);
    arguments::require_seconds_or_none(timeout, "timeout");
    RunFiles out{arguments::file_list(files, "files", windows_paths(self, config)),
                 arguments::path_list(retrieve_files, "retrieve_files")};
    arguments::require_callable_or_none(on_takeover_needed, "on_takeover_needed");
    return out;
}

// ---- construction and resume input ---------------------------------------------------------

nb::object client_init(nb::object self, nb::object config) {
    require_config_or_none(config);
    if (config.is_none()) {
        member("load_dotenv")();
        config = member("TolvaComputerUseConfig")();
    }
    // The settings' credentials never show in what the client writes, from its construction on.
    ExtraSecretValues secrets(settings_secret_values(config));
    config.attr("validate_for_sandbox")();
    self.attr("_config") = config;
    member("configure_logging")(config);
    member("init_tracing")(config);
    member("init_metrics")(config);
    self.attr("_session_manager") = member("SessionManager")(config);
    self.attr("_signals_registered") = false;
    self.attr("_shutdown_task") = nb::none();
    return nb::none();
}

bool is_blank_resume(nb::handle resume_from) {
    if (resume_from.is_none()) return true;
    if (PyUnicode_Check(resume_from.ptr())) {
        // The str type's own methods: a subclass cannot change what counts as blank.
        nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        nb::object text = str_type.attr("lower")(str_type.attr("strip")(resume_from));
        for (const char* blank : {"", "null", "none", "{}"}) {
            if (rt::equals(text, blank)) return true;
        }
        return false;
    }
    if (PyDict_Check(resume_from.ptr())) return PyDict_Size(resume_from.ptr()) == 0;
    return false;
}

// The resume token of a call (or None) and its disposition.
nb::object resolve_resume(nb::handle resume_from, nb::handle disposition, nb::handle config) {
    nb::object token = nb::none();
    if (!is_blank_resume(resume_from)) token = resume_token_coerce(resume_from);
    if (!token.is_none()) {
        nb::object provider = token.attr("provider");
        nb::object configured = config.attr("sandbox");
        if (!rt::equals(provider, configured)) {
            provider_mismatch(provider, configured, ". Resume it with the provider that created it.");
        }
    }
    nb::object disp;
    if (!disposition.is_none()) {
        disp = sandbox_disposition_coerce(disposition);
    } else if (!token.is_none()) {
        disp = types_class("SandboxDisposition").attr("SNAPSHOT");
    } else {
        disp = sandbox_disposition_coerce(config.attr("default_disposition"));
    }
    return nb::make_tuple(token, disp);
}

// ---- the Layer 1 run ------------------------------------------------------------------------

// The upload's DesktopError for any failure of the write, one of the kit's own included.
nb::object upload_error(nb::handle raw) {
    return translate_error(raw, "client.upload_input_file", err::DesktopError, nb::str(kInputUploadMessage));
}

// One input file into the sandbox.
rt::Task<void> upload_one(nb::object sandbox, nb::object file) {
    rt::Local path = file.attr("path");
    co_await rt::translating(&upload_error, sandbox.attr("write_file")(path, file.attr("data")));
    logger.debug("input_file_uploaded", "path"_a = path);
}

// Every file at once. The first failure ends the wait; the other uploads are cancelled and awaited
// before it is raised, as they are when the caller is cancelled meanwhile.
rt::Task<void> upload_all(nb::object sandbox, nb::object files) {
    nb::list tasks;
    for (nb::handle file : files) tasks.append(rt::spawn(upload_one(sandbox, nb::borrow(file)), "tolvacu-upload"));
    nb::handle asyncio_wait = rt::cached_import("asyncio", "wait");
    auto waited =
        co_await rt::capture(asyncio_wait(tasks, "return_when"_a = rt::cached_import("asyncio", "FIRST_EXCEPTION")));
    for (nb::handle task : tasks) task.attr("cancel")();
    auto gathered = co_await rt::capture(
        rt::to_completion(rt::cached_import("asyncio", "gather")(*tasks, "return_exceptions"_a = true)));
    if (!waited) waited.rethrow();
    if (!gathered) gathered.rethrow();
    for (nb::handle task : tasks) {
        if (rt::truthy(task.attr("cancelled")())) continue;
        rt::Local failure = task.attr("exception")();
        if (!failure.is_none()) rt::raise_instance(failure);
    }
}

// Records how the Layer 1 task ended in its session, so that leaving the session settles its end
// state from it. Sessions without the record keep their own rule.
void record_task_end(nb::handle session, const char* event_type) {
    nb::object record = rt::attr_or_none(session, "_record_task_end");
    if (!record.is_none()) record(event_type);
}
void record_task_end(nb::handle session, nb::handle event_type) {
    nb::object record = rt::attr_or_none(session, "_record_task_end");
    if (!record.is_none()) record(event_type);
}

// The secret values of the settings a session's runner was built with: what the client's own output
// for that run is masked with, as the agent task's is.
nb::object run_config(nb::handle session) { return rt::attr_or_none(session.attr("runner"), "_config"); }

// What the task-ending hook learnt of the task's end, shared by the run's two routines: whether it
// recorded the end, and the result it patched (which carries a task-end snapshot's token).
struct RunEnd {
    bool ended = false;
    nb::object result;
};
using Ended = std::shared_ptr<RunEnd>;

constexpr const char* kSnapshotKeptHint =
    "The run was cancelled after its sandbox was snapshotted, and the snapshot stays with the provider (and is "
    "billed) until its token is released. Resume from the token (ResumeToken.from_json), or release it with "
    "client.release().";

// A snapshot of a cancelled run that its caller may never see (the token is on no result it
// receives, or only on the cancellation): one warning line names it and holds the token, so that
// it can still be resumed or released.
void name_kept_snapshot(nb::handle token, nb::handle task_id) {
    logger.warning("cancelled_run_snapshot_kept", "task_id"_a = task_id, "snapshot_id"_a = token.attr("sandbox_ref"),
                   "history_ref"_a = token.attr("history_ref"),
                   "resume_token"_a = rt::str_of(resume_token_to_json(token)), "hint"_a = kSnapshotKeptHint);
}

// Whether `token` is the one on the result the task-ending hook patched.
bool on_result(nb::handle token, const Ended& ended) {
    if (!ended->result.is_valid() || ended->result.is_none()) return false;
    return rt::attr_or_none(ended->result, "resume_token").is(token);
}

// Waits until the client's release on a shutdown signal, when one is under way on this loop, has
// ended (see the header comment). The release is only watched: neither its outcome nor a
// cancellation of the waiter reaches it.
rt::Task<void> after_shutdown_release(nb::object client) {
    rt::Local running = rt::attr_or_none(client, "_shutdown_task");
    if (running.is_none() || rt::truthy(running.attr("done")())) co_return;
    if (!running.attr("get_loop")().is(rt::running_loop())) co_return;
    co_await rt::first_completed({running});
}

// The run's cleanup routine: forget the task, stop the agent task, leave the session cleanly.
rt::Task<void> cleanup_run(nb::object client, nb::object manager, nb::object task_id, nb::object agent_task,
                           nb::object session, Ended ended) {
    ExtraSecretValues secrets(secret_values(run_config(session)));
    co_await manager.attr("unregister_task")(task_id);
    bool stopped = !rt::truthy(agent_task.attr("done")());
    if (stopped) {
        // Its outcome is of no interest any more; a cancellation of this wait is swallowed too, so
        // that the session is still left. Only an interrupt or the interpreter's exit goes on.
        auto waited = co_await rt::capture(rt::cancel_and_wait(agent_task));
        if (waited.interrupted()) waited.rethrow();
    }
    // Stopped before it ended by itself, here or by the event loop's shutdown (which cancels every
    // task before it releases the runs still open): the run was cancelled.
    if (!ended->ended && (stopped || rt::truthy(agent_task.attr("cancelled")()))) {
        record_task_end(session, "TASK_CANCELLED");
    }
    // The session is left once a shutdown release has destroyed its sandbox, never beside it.
    // Swallowed as above.
    auto released = co_await rt::capture(after_shutdown_release(client));
    if (released.interrupted()) released.rethrow();
    auto left = co_await rt::capture(session.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
    // The teardown snapshots a run that ended before its task end did (its stream closed, dropped
    // or left at the loop's end): that token reaches no caller but through the log.
    rt::Local token = rt::attr_or_none(session, "resume_token");
    if (!token.is_none() && !on_result(token, ended)) name_kept_snapshot(token, task_id);
    if (!left) left.rethrow();
}

rt::Task<nb::object> end_task(nb::object client, nb::object runner, nb::object retrieve, nb::object session,
                              Ended ended, nb::object event) {
    ExtraSecretValues secrets(secret_values(run_config(session)));
    co_await after_shutdown_release(client);
    // Captured: the end is recorded as reached also when the hook is cancelled.
    auto out = co_await rt::capture(runner.attr("on_task_ending")(event, "retrieve_files"_a = retrieve));
    ended->ended = true;
    ended->result = rt::attr_or_none(event, "result");
    if (!out) {
        // The task end itself failed (a strict snapshot): the run did not complete.
        if (!out.cancelled()) record_task_end(session, "TASK_FAILED");
        out.rethrow();
    }
    record_task_end(session, out.value().attr("event_type"));
    // The caller receives the result once the run is released: until the runner's teardown ends, what
    // it learns on the way (a predecessor's snapshot that could be deleted only once the sandbox had
    // gone, and was not) is still added to it.
    runner.attr("_open_result") = rt::attr_or_none(out.value(), "result");
    co_return std::move(out.value());
}

nb::object make_takeover_handler(nb::object self, nb::object callback, nb::object task_id, nb::object session_manager);

// What `run` builds, for its failure handler.
struct RunState {
    nb::object session;
    nb::object agent_task;  // invalid until started
};
using RunStatePtr = std::shared_ptr<RunState>;

rt::Task<nb::object> start_run(nb::object self, RunStatePtr st, nb::object manager, nb::object effective,
                               nb::object token, nb::object disp, nb::object prompt, nb::object timeout,
                               nb::object files, nb::object retrieve_files, nb::object on_takeover_needed) {
    rt::Local session = st->session;
    co_await session.attr("__aenter__")();
    session.attr("disposition") = disp;
    rt::Local runner = session.attr("runner");
    runner.attr("set_disposition")(disp);
    rt::Local stream_url = co_await runner.attr("prepare")("resume_from"_a = token);
    session.attr("state") = member("transition")(session.attr("state"), types_class("SessionState").attr("RUNNING"));
    rt::Local task_id = runner.attr("new_task_id")();
    rt::Local agent_session = runner.attr("create_agent_session")(task_id, prompt);
    co_await manager.attr("register_task")(session.attr("session_id"), task_id);
    if (!files.is_none() && rt::truthy(files)) co_await upload_all(runner.attr("_sandbox"), files);
    rt::Local queue = rt::cached_import("tolva_computer_use.session.accessor",
                                        "_TaskEventQueue")(effective.attr("stream_queue_size"));
    nb::list secrets;
    for (nb::object& v : secret_values(effective)) secrets.append(v);
    queue.attr("_secret_values") = nb::tuple(secrets);
    rt::Local run_ctx = runner.attr("create_run_context")(agent_session, queue, "retrieve_files"_a = retrieve_files);
    session.attr("_active_run_ctx") = run_ctx;
    queue.attr("put_nowait")(task_event("event_type"_a = "SANDBOX_READY", "task_id"_a = task_id,
                                        "timestamp"_a = takeover::now(), "stream_url"_a = stream_url));
    rt::Local agent_task = runner.attr("start_agent_task")(run_ctx);
    st->agent_task = agent_task;
    // The session knows its agent loops: a take-over waits for this one to park or end, and leaving
    // the session stops it if nothing else has.
    rt::Local loops = rt::attr_or_none(session, "_agent_tasks");
    if (!loops.is_none()) loops[task_id] = agent_task;

    Ended ended = std::make_shared<RunEnd>();
    rt::Local cleanup =
        rt::function([self, manager, task_id, agent_task, session,
                      ended]() { return cleanup_run(self, manager, task_id, agent_task, session, ended); },
                     {"_cleanup", "TolvaComputerUseClient.run.<locals>._cleanup", kModule}, rt::Sig(""));
    rt::Local on_takeover_event = nb::none();
    if (!on_takeover_needed.is_none()) {
        on_takeover_event = make_takeover_handler(self, on_takeover_needed, task_id, manager);
    }
    rt::Local retrieve =
        (!retrieve_files.is_none() && rt::truthy(retrieve_files)) ? retrieve_files : nb::object(nb::list());
    rt::Local on_task_ending = rt::function(
        [self, runner, retrieve, session, ended](nb::object event) {
            return end_task(self, runner, retrieve, session, ended, event);
        },
        {"_on_task_ending", "TolvaComputerUseClient.run.<locals>._on_task_ending", kModule}, rt::Sig("event"));
    rt::Local stream = member("StreamClient")(
        "queue"_a = queue, "agent_task"_a = agent_task, "cleanup"_a = cleanup, "timeout"_a = timeout,
        "stream_url"_a = stream_url, "task_id"_a = task_id, "on_step_completed"_a = runner.attr("_save_screenshot"),
        "on_task_ending"_a = on_task_ending, "on_takeover_event"_a = on_takeover_event);
    // Under the snapshot disposition the run's teardown snapshots its sandbox before it destroys it:
    // at the loop's end, the kit's own kill of that sandbox waits for the teardown.
    if (rt::equals(session.attr("disposition"), types_class("SandboxDisposition").attr("SNAPSHOT"))) {
        kill_at_loop_end_after(runner.attr("_sandbox"), stream.attr("_release"));
    }
    co_return std::move(stream);
}

// Leaves `session` with the failure of its set-up; the failure is raised afterwards by the caller.
rt::Task<void> abandon_session(nb::object session, nb::object agent_task, nb::object failure) {
    if (agent_task.is_valid()) {
        // Whatever ends the wait, the session is still left.
        auto stopped = co_await rt::capture(rt::cancel_and_wait(agent_task));
        (void)stopped;
    }
    rt::Local tb = nb::steal(PyException_GetTraceback(failure.ptr()));
    if (!tb.is_valid()) tb = nb::none();
    auto left = co_await rt::attempt(rt::to_completion(session.attr("__aexit__")(failure.type(), failure, tb)));
    if (!left) logger.warning("session_teardown_failed", "exc_info"_a = left.exception());
}

// One line for a run that could not start, with the reason its failure gives: a kit error's
// debug information holds what went wrong underneath the message that says what to do.
void log_start_failure(nb::handle failure) {
    nb::object info = rt::attr_or_none(failure, "debug_info");
    nb::object reason =
        PyDict_Check(info.ptr()) ? nb::borrow<nb::dict>(info).attr("get")("original_message") : nb::none();
    if (reason.is_none()) reason = exception_text(failure);
    logger.warning("run_start_failed", "error_code"_a = rt::attr_or_none(failure, "code"),
                   "error_type"_a = rt::type_name_of(failure), "reason"_a = reason);
}

rt::Task<nb::object> client_run(nb::object self, nb::object prompt, nb::object config, nb::object timeout,
                                nb::object files, nb::object retrieve_files, nb::object on_takeover_needed,
                                nb::object resume_from, nb::object disposition) {
    RunFiles checked = checked_run_arguments(self, prompt, config, timeout, files, retrieve_files, on_takeover_needed);
    files = checked.files;
    retrieve_files = checked.retrieve_files;
    ensure_signal_handlers(self);
    rt::Local own = self.attr("_config");
    rt::Local effective = config.is_none() ? own : config;
    rt::Local manager =
        effective.is(own) ? nb::object(self.attr("_session_manager")) : member("SessionManager")(effective);
    ExtraSecretValues secrets(secret_values(effective));
    rt::Local resolved = resolve_resume(resume_from, disposition, effective);
    rt::Local token = resolved[0], disp = resolved[1];
    auto st = std::make_shared<RunState>();
    st->session = co_await manager.attr("create")();
    auto started = co_await rt::capture(start_run(self, st, manager, effective, token, disp, prompt, timeout, files,
                                                  retrieve_files, on_takeover_needed));
    if (started) co_return std::move(started.value());
    // A frame being closed cannot await, and an interrupt ends the program: only ordinary errors
    // and the caller's cancellation leave the session here.
    if (started.interrupted()) started.rethrow();
    if (!started.cancelled()) log_start_failure(started.exception());
    co_await abandon_session(st->session, st->agent_task, started.exception());
    started.rethrow();
}

// ---- run to completion ------------------------------------------------------------------------

nb::object task_failed_error(nb::object event, nb::object resume_token) {
    nb::handle cls = err::TaskFailedError;
    nb::object cause = event.attr("exception");
    nb::object result = event.attr("result");
    if (cause.is_none()) {
        nb::object text = event.attr("error");
        if (text.is_none()) return cls("resume_token"_a = resume_token, "result"_a = result);
        return cls(mask_output(text), "resume_token"_a = resume_token, "result"_a = result);
    }
    nb::dict info;
    nb::object theirs = rt::attr_or_none(cause, "debug_info");
    if (!theirs.is_none()) info = nb::borrow<nb::dict>(rt::cached_import("builtins", "dict")(theirs));
    info["class_name"] = "TaskFailedError";
    nb::object error = cls(mask_output(cause.attr("message"), cause), "debug_info"_a = info,
                           "resume_token"_a = resume_token, "result"_a = result);
    rt::set_cause(error, cause);
    return error;
}

nb::object auto_resume_takeover(nb::object context) {
    logger.warning("auto_resume_takeover", "task_id"_a = context.attr("task_id"), "reason"_a = context.attr("reason"));
    return types_class("TakeoverResponse")("resume"_a = true, "message"_a = nb::none());
}

// The last event of the stream, read to its end; None when it had none.
rt::Task<nb::object> last_event(nb::object stream) {
    rt::Local last = nb::none();
    while (auto event = co_await rt::anext(stream)) last = std::move(*event);
    co_return last;
}

[[noreturn]] void raise_message(ErrorRef cls, nb::handle message) { rt::raise_instance(cls(mask_output(message))); }

rt::Task<nb::object> client_run_once(nb::object self, nb::object prompt, nb::object config, nb::object timeout,
                                     nb::object files, nb::object retrieve_files, nb::object on_takeover_needed,
                                     nb::object auto_resume_on_takeover, nb::object resume_from,
                                     nb::object disposition) {
    checked_run_arguments(self, prompt, config, timeout, files, retrieve_files, on_takeover_needed);
    rt::Local callback = on_takeover_needed;
    if (callback.is_none() && rt::truthy(auto_resume_on_takeover)) callback = nb::borrow(auto_resume.get());
    rt::Local per_event = timeout.is_none() ? nb::object(self.attr("_config").attr("task_timeout")) : timeout;
    rt::Local effective = config.is_none() ? nb::object(self.attr("_config")) : config;
    ExtraSecretValues secrets(secret_values(effective));
    rt::Local stream =
        co_await client_run(self, prompt, config, per_event, files, retrieve_files, callback, resume_from, disposition);

    // Captured: the stream is closed however the reading ends.
    auto read = co_await rt::capture(last_event(stream));
    if (!read && rt::is_cancelled_error(read.error())) {
        co_await stream.attr("aclose")();
        rt::Local kept = stream.attr("last_terminal_event");
        if (!kept.is_none() && !kept.attr("result").is_none()) {
            rt::Local result = kept.attr("result");
            read.exception().attr("result") = result;
            // The caller sees a cancellation (or the TimeoutError of a deadline around the call),
            // which hides the token of the snapshot the run's end took.
            rt::Local token = rt::attr_or_none(result, "resume_token");
            if (!token.is_none()) name_kept_snapshot(token, stream.attr("task_id"));
        }
        read.rethrow();
    }
    if (read.cancelled()) read.rethrow();
    co_await stream.attr("aclose")();
    rt::Local last = std::move(read.value());

    if (last.is_none()) raise_message(err::TaskFailedError, nb::str(kStreamEmpty));
    rt::Local type = last.attr("event_type");
    rt::Local result = last.attr("result");
    if (rt::equals(type, "TASK_COMPLETED")) {
        if (result.is_none()) raise_message(err::TaskFailedError, nb::str(kNoResult));
        co_return result;
    }
    rt::Local token = result.is_none() ? nb::none() : nb::object(result.attr("resume_token"));
    if (rt::equals(type, "TASK_FAILED")) rt::raise_instance(task_failed_error(last, token));
    if (rt::equals(type, "TASK_CANCELLED")) {
        rt::raise_instance(err::TaskCancelledError("resume_token"_a = token, "result"_a = result));
    }
    raise_message(err::TaskFailedError, rt::str_of("The task stream ended with an unknown terminal event " +
                                                   quoted(type) + ". Check the agent implementation."));
}

nb::object client_run_sync(nb::object self, nb::object prompt, nb::object config, nb::object timeout, nb::object files,
                           nb::object retrieve_files, nb::object on_takeover_needed, nb::object auto_resume_on_takeover,
                           nb::object resume_from, nb::object disposition) {
    checked_run_arguments(self, prompt, config, timeout, files, retrieve_files, on_takeover_needed);
    // Through the attribute: asyncio.run is handed the method's own coroutine object, named as the
    // method is, on this thread or on a worker's loop.
    nb::object coro = self.attr("run_once")(
        prompt, "config"_a = config, "timeout"_a = timeout, "files"_a = files, "retrieve_files"_a = retrieve_files,
        "on_takeover_needed"_a = on_takeover_needed, "auto_resume_on_takeover"_a = auto_resume_on_takeover,
        "resume_from"_a = resume_from, "disposition"_a = disposition);
    nb::object loop = nb::none();
    try {
        loop = rt::cached_import("asyncio", "get_running_loop")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    nb::handle asyncio_run = rt::cached_import("asyncio", "run");
    if (loop.is_none() || !rt::truthy(loop.attr("is_running")())) return asyncio_run(coro);
    // Called from inside a running loop: the task runs on a loop of its own in one worker thread,
    // while this thread (and its loop) waits for it.
    nb::object pool = rt::import_attr("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 1);
    nb::object out;
    rt::with(pool, [&](nb::handle executor) { out = executor.attr("submit")(asyncio_run, coro).attr("result")(); });
    return out;
}

// ---- take-over ------------------------------------------------------------------------------

nb::object text_or_empty(nb::handle value) {
    if (value.is_none() || !rt::truthy(value)) return nb::str("");
    return nb::borrow(value);
}

// The callback's answer: awaited when it gives a coroutine; a plain callback runs on a worker
// thread (see the header comment).
rt::Task<nb::object> ask_callback(nb::object callback, nb::object context) {
    rt::Local value;
    if (callback.is(auto_resume.get())) {
        value = callback(context);
    } else if (rt::truthy(rt::cached_import("inspect", "iscoroutinefunction")(callback))) {
        value = callback(context);
    } else {
        value = co_await rt::cached_import("asyncio", "to_thread")(callback, context);
    }
    if (rt::truthy(rt::cached_import("asyncio", "iscoroutine")(value))) value = co_await value;
    co_return value;
}

// A take-over that the caller started belongs to the caller: the automatic answer waits until the
// caller has resumed it rather than resuming it itself.
rt::Task<void> wait_for_caller(nb::object manager, nb::object task_id) {
    rt::Local session = manager.attr("_get_session_by_task")(task_id);
    rt::Local ctx = session.attr("_active_run_ctx");
    if (ctx.is_none()) co_return;
    co_await ctx.attr("resume_event").attr("wait")();
}

// Whatever the callback raised, one of the kit's errors included, ends the run.
nb::object callback_failed(nb::handle) { return err::TakeoverRequiredError(kCallbackFailed); }

// The run's end when the automatic answer meets the model's pending safety checks.
[[noreturn]] void refuse_unacknowledged(nb::handle checks) {
    std::string named;
    for (nb::handle check : checks) {
        auto field = [&](const char* name) {
            nb::object value = PyDict_Check(check.ptr()) ? rt::item_or(check, name, nb::none()) : nb::none();
            return value.is_none() ? std::string("None") : excerpt(nb::str(value), 200);
        };
        if (!named.empty()) named += "; ";
        named += "[" + field("code") + "] " + field("message");
    }
    std::string message = "The model flagged its next actions with a safety check (" + named + ")." + kUnacknowledged;
    rt::raise_instance(err::TakeoverRequiredError(mask_output(rt::str_of(message))));
}

rt::Task<void> handle_takeover_event(nb::object callback, nb::object task_id, nb::object manager, nb::object event) {
    ExtraSecretValues secrets(secret_values(manager.attr("_config")));
    rt::Local reason = text_or_empty(event.attr("reason"));
    if (callback.is(auto_resume.get()) && rt::equals(reason, kCallerInitiated)) {
        co_await wait_for_caller(manager, task_id);
        co_return;
    }
    co_await manager.attr("takeover_mark_paused")(task_id);
    rt::Local checks = rt::attr_or_none(event, "safety_checks");
    if (callback.is(auto_resume.get()) && rt::truthy(checks)) refuse_unacknowledged(checks);
    if (!rt::truthy(reason)) reason = nb::str("POLICY_TRIGGERED");
    rt::Local context = types_class("TakeoverContext")(
        "task_id"_a = task_id, "reason"_a = reason, "vnc_url"_a = text_or_empty(event.attr("stream_url")),
        "last_message"_a = text_or_empty(event.attr("message")),
        "safety_checks"_a = rt::truthy(checks) ? nb::object(nb::list(checks)) : nb::object(nb::list()));
    rt::Local response = co_await rt::translating(&callback_failed, ask_callback(callback, context));
    if (!rt::truthy(response.attr("resume"))) {
        rt::raise_instance(err::TakeoverRequiredError(kCallbackDeclined));
    }
    co_await manager.attr("takeover_resume")(task_id, "message"_a = response.attr("message"));
}

nb::object make_takeover_handler(nb::object self, nb::object callback, nb::object task_id, nb::object session_manager) {
    nb::object manager = session_manager.is_none() ? nb::object(self.attr("_session_manager")) : session_manager;
    return rt::function(
        [callback, task_id, manager](nb::object event) {
            return handle_takeover_event(callback, task_id, manager, event);
        },
        {"_on_takeover_event", "TolvaComputerUseClient._make_takeover_handler.<locals>._on_takeover_event", kModule},
        rt::Sig("event"));
}

rt::Task<nb::object> client_takeover_start(nb::object self, nb::object task_id) {
    co_return co_await self.attr("_session_manager").attr("takeover_start")(task_id);
}

rt::Task<void> client_takeover_resume(nb::object self, nb::object task_id, nb::object message) {
    rt::Local manager = self.attr("_session_manager");
    co_await manager.attr("takeover_mark_paused")(task_id);
    co_await manager.attr("takeover_resume")(task_id, "message"_a = message);
}

// ---- Layer 2 entry ----------------------------------------------------------------------------

nb::object client_session(nb::object self, nb::object resume_from, nb::object disposition) {
    return session_block_class.get()(self, resume_from, disposition);
}

nb::object block_init(nb::object self, nb::object client, nb::object resume_from, nb::object disposition) {
    self.attr("_client") = client;
    self.attr("_resume_from") = resume_from;
    self.attr("_disposition") = disposition;
    self.attr("_session") = nb::none();
    return nb::none();
}

rt::Task<void> ready_session(nb::object session, nb::object token) {
    if (!token.is_none()) co_await session.attr("runner").attr("prepare")("resume_from"_a = token);
    session.attr("state") = member("transition")(session.attr("state"), types_class("SessionState").attr("RUNNING"));
}

rt::Task<nb::object> block_aenter(nb::object self) {
    rt::Local client = self.attr("_client");
    ensure_signal_handlers(client);
    rt::Local config = client.attr("_config");
    ExtraSecretValues secrets(secret_values(config));
    rt::Local resolved = resolve_resume(self.attr("_resume_from"), self.attr("_disposition"), config);
    rt::Local token = resolved[0], disp = resolved[1];
    rt::Local session = co_await client.attr("_session_manager").attr("create")();
    session.attr("disposition") = disp;
    session.attr("runner").attr("set_disposition")(disp);
    co_await session.attr("__aenter__")();
    // Captured: the caller's cancellation leaves the session too (see client_run).
    auto ready = co_await rt::capture(ready_session(session, token));
    if (!ready) {
        if (ready.interrupted()) ready.rethrow();
        rt::Local failure = ready.exception();
        rt::Local tb = nb::steal(PyException_GetTraceback(failure.ptr()));
        if (!tb.is_valid()) tb = nb::none();
        co_await rt::to_completion(session.attr("__aexit__")(failure.type(), failure, tb));
        ready.rethrow();
    }
    self.attr("_session") = session;
    co_return session;
}

rt::Task<bool> block_aexit(nb::object self, nb::object exc_type, nb::object exc, nb::object tb) {
    rt::Local session = self.attr("_session");
    if (session.is_none()) co_return false;
    ExtraSecretValues secrets(secret_values(self.attr("_client").attr("_config")));
    co_await rt::to_completion(session.attr("__aexit__")(exc_type, exc, tb));
    co_return false;
}

// ---- the class and the module -------------------------------------------------------------

void build_client(nb::module_ m) {
    rt::ClassBuilder b("TolvaComputerUseClient", m);
    b.doc(
        "The kit's entry point: runs computer-use tasks (Layer 1: run, run_once, run_sync), opens sessions "
        "(Layer 2: session), releases resume tokens and hands running tasks to a human and back.");
    b.def("__init__", "self, config=None", &client_init,
          rt::doc("Build the client from `config`, or from the environment and .env when it is None."));
    b.def_static("_is_blank_resume", "resume_from", &is_blank_resume,
                 rt::doc("Whether `resume_from` carries no token (None, a blank text, 'null', 'none', '{}', {})."));
    b.def_class(
        "_resolve_resume", "cls, resume_from, disposition, config",
        [](nb::object, nb::object resume_from, nb::object disposition, nb::object config) {
            return resolve_resume(resume_from, disposition, config);
        },
        rt::doc("The resume token (or None) and the disposition of a call."));
    b.def("run",
          "self, prompt, config=None, timeout=300.0, files=None, retrieve_files=None, on_takeover_needed=None, "
          "resume_from=None, disposition=None",
          &client_run,
          rt::doc("Provision (or restore) a sandbox, start the agent on `prompt` and return the task's event "
                  "stream."));
    b.def("run_once",
          "self, prompt, config=None, timeout=None, files=None, retrieve_files=None, on_takeover_needed=None, "
          "auto_resume_on_takeover=True, resume_from=None, disposition=None",
          &client_run_once, rt::doc("Run a task to its end and return its TaskResult, or raise the task's error."));
    b.def("run_sync",
          "self, prompt, config=None, timeout=None, files=None, retrieve_files=None, on_takeover_needed=None, "
          "auto_resume_on_takeover=True, resume_from=None, disposition=None",
          &client_run_sync, rt::doc("run_once from synchronous code: blocks until the task has ended."));
    b.def("_make_takeover_handler", "self, callback, task_id, session_manager=None", &make_takeover_handler,
          rt::doc("The stream's take-over hook for one run: asks `callback`, then resumes or ends the run."));
    b.def("session", "self, resume_from=None, disposition=None", &client_session,
          rt::doc("An `async with` block around one Layer 2 session; leaving it releases the sandbox."));
    b.def("release", "self, token", &client_release,
          rt::doc("Delete the snapshot and the saved trajectory that a resume token names."));
    b.def(
        "delete_resume_token", "self, token",
        [](nb::object self, nb::object token) { return client_release(self, token); },
        rt::doc("The same as release()."));
    b.def("takeover_start", "self, task_id", &client_takeover_start,
          rt::doc("Pause a running task for a human; returns what the human needs to step in."));
    b.def("takeover_resume", "self, task_id, message=None", &client_takeover_resume,
          rt::doc("Hand a paused task back to the agent, with optional guidance."));
    b.def("_schedule_shutdown_release", "self, loop", &schedule_shutdown_release,
          rt::doc("Start the release of every open session on `loop`, unless one is running."));
    b.def("_ensure_signal_handlers", "self", &ensure_signal_handlers,
          rt::doc("Install the SIGTERM and SIGINT handlers once, from the main thread."));
    b.build();

    rt::ClassBuilder block("_SessionBlock", m);
    block.doc("The `async with` block of TolvaComputerUseClient.session().");
    block.def("__init__", "self, client, resume_from, disposition", &block_init);
    block.def("__aenter__", "self", &block_aenter, rt::doc("Create and enter the session; restore it when resuming."));
    block.def("__aexit__", "self, exc_type, exc_value, traceback", &block_aexit,
              rt::doc("Leave the session; an error of the block goes on."));
    session_block_class = block.build();
}

// Binds `name` from `module` into the client module when it exists yet.
void bind_from(nb::module_ m, const char* module, const char* name) {
    if (auto found = rt::try_import_attr(module, name)) m.attr(name) = *found;
}

void init(nb::module_ m) {
    m.doc() = "The client: the kit's entry point for Layer 1 runs and Layer 2 sessions.";
    module_ref = m;
    m.attr("load_dotenv") = rt::import_attr("dotenv", "load_dotenv");
    for (const char* name : {"translate_error", "failure_debug_info"}) {
        m.attr(name) = rt::import_submodule("_error_translation").attr(name);
    }
    m.attr("TolvaComputerUseConfig") = rt::import_submodule("config").attr("TolvaComputerUseConfig");
    rt::import_submodule("errors");
    m.attr("configure_logging") = rt::import_submodule("observability.logging").attr("configure_logging");
    m.attr("init_metrics") = rt::import_submodule("observability.metrics").attr("init_metrics");
    m.attr("init_tracing") = rt::import_submodule("observability.tracing").attr("init_tracing");
    bind_from(m, "tolva_computer_use.registry", "get_registry");
    bind_from(m, "tolva_computer_use.session.manager", "SessionManager");
    bind_from(m, "tolva_computer_use.session.state", "transition");
    m.attr("StreamClient") = rt::import_submodule("stream.client").attr("StreamClient");
    for (const char* name : {"File", "ResumeToken", "RunContext", "SandboxDisposition", "SessionState",
                             "TakeoverContext", "TakeoverResponse", "TaskEvent", "TaskResult"}) {
        m.attr(name) = types_class(name);
    }

    m.attr("logger") = logger.object();
    m.attr("_INPUT_UPLOAD_MESSAGE") = kInputUploadMessage;
    rt::def(m, "_task_failed_error", "event, resume_token", &task_failed_error,
            rt::doc("The TaskFailedError of a TASK_FAILED event, chained to the error that failed the task."));
    auto_resume = rt::function(&auto_resume_takeover,
                               {"_auto_resume", "TolvaComputerUseClient.run_once.<locals>._auto_resume", kModule},
                               rt::Sig("context"));
    build_client(m);
}

}  // namespace

}  // namespace tolva::cu::client

TOLVA_SUBMODULE("client", tolva::cu::client::init);
