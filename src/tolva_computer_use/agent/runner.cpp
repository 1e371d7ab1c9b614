// tolva_computer_use.agent.runner: the per-session orchestrator. One AgentRunner serves one
// session: it provisions the sandbox (or restores it from a resume token and loads the saved agent
// trajectory), builds the agent, records the live view, runs each task's agent loop as a
// background task, stores step screenshots, patches the terminal result (recording or its GIF
// fallback, retrieved files, resume token, warnings), captures snapshots into resume tokens and
// destroys the sandbox at the end.
//
// Outline: state and helpers; preparation (registry, provisioning or restore, live view); task
// start; task end; teardown; the class and the module's registration. The recording and its GIF
// fallback are in _runner_recording.cpp, the step screenshots, the retrieved files and the bounds
// and warnings of uploads in _runner_artifacts.cpp, snapshots and resume tokens in
// _runner_snapshots.cpp; _runner.hpp declares what they share.
//
// The runner's methods call each other in C++: no subclass or test replaces one, so the class's
// methods are entry points for the session layer and the tests, never hooks.
//
// The runner's own choices where the obvious reading would misbehave:
//  - Preparation is all or nothing. A preparation that fails (or is cancelled) destroys the sandbox
//    it resolved, forgets its agent, and puts the resume state back as it was; no task can start on
//    a sandbox that is not provisioned, and a later `prepare` starts afresh. A preparation without
//    a token starts a fresh sandbox, so it also drops the trajectory and predecessor of an earlier
//    resume (the sandbox accessor's reset).
//  - Every teardown ends in `destroy`: a cancellation during the recorder's stop or the snapshot
//    still destroys the sandbox before it passes on (the recorder's stop itself is finished first,
//    so no browser outlives the run), the destroy itself runs to its end even when
//    its caller is cancelled, and a recorder that hangs is given up after a time-out. A destroy
//    that fails is logged and then raised to the caller once the teardown is complete.
//  - Each recording is saved under a name of its own, so a later recording never replaces what an
//    earlier result names (snapshots alike, see _runner_snapshots.cpp).
//  - A strict snapshot failure of the task end still appends that task end's warnings.
//  - A snapshot is attempted once: a Layer 1 run's teardown does not try again after its task end
//    failed to take one (its token would reach nobody), and a sandbox that refused one as
//    unsupported is not asked again. A failure is one warning line with its code and text.
//  - The live view's credentials (user information, token query values) are secret values while
//    the runner works with the URL, and the settings' secret values while it works on a task's
//    outputs, so log lines, spans and error texts never show them; they are active only inside
//    the runner's own calls and the agent task.
//  - The session id bound into the caller's log context is unbound again at teardown.
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/agent/_runner.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/metrics.hpp"
#include "tolva_computer_use/observability/tracing.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::runner {

constinit Logger logger{"agent_runner"};

namespace {

constexpr const char* kStrictNeedsHistory =
    "strict_snapshot=True requires an artifact store that supports save_history/load_history/delete_history when "
    "disposition='snapshot'.";
constexpr const char* kSandboxNotProvisioned = "The sandbox is not provisioned yet. Call await runner.prepare() first.";
constexpr const char* kAgentNotPrepared = "The agent is not prepared yet. Call await runner.prepare() first.";
constexpr const char* kDestroyFailed =
    "The sandbox could not be destroyed and may still be running. Delete it with the sandbox provider, then check "
    "the provider's status.";
constexpr const char* kDriftHint =
    "Cross-provider replay may degrade behavior (for example different image payload formats).";
constexpr double kStreamReadyTimeout = 15.0;

}  // namespace

// ---- state and helpers ----------------------------------------------------------------------------

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

nb::object config_of(nb::handle self) { return self.attr("_config"); }

nb::list copy_of(nb::handle self, const char* name) {
    nb::object field = self.attr(name);
    return nb::list(nb::handle(field));
}
nb::object session_id_of(nb::handle self) { return self.attr("_session_id"); }
bool flag(nb::handle self, const char* name) { return rt::truthy(self.attr(name)); }

nb::object ready_sandbox(nb::handle self) {
    nb::object sandbox = self.attr("_sandbox");
    if (sandbox.is_none() || !flag(self, "_sandbox_ready")) return nb::none();
    return sandbox;
}

nb::object snapshot_disposition() { return types_class("SandboxDisposition").attr("SNAPSHOT"); }

bool is_not_implemented(nb::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_NotImplementedError); }

void raise_message(ErrorRef cls, const std::string& message) { rt::raise(cls, mask_output(rt::str_of(message))); }

std::vector<nb::object> output_secrets(nb::handle self) {
    std::vector<nb::object> out = settings_secret_values(config_of(self));
    for (nb::handle v : self.attr("_stream_secrets")) out.push_back(nb::borrow(v));
    return out;
}

nb::object next_key(nb::handle self, const char* counter, const char* suffix) {
    long n = nb::cast<long>(self.attr(counter)) + 1;
    self.attr(counter) = n;
    nb::object sid = session_id_of(self);
    if (n == 1) return sid;
    return nb::str(sid) + rt::str_of(std::string("-") + suffix + "-" + std::to_string(n));
}

nb::object warning_code(nb::handle error, nb::handle error_cls) {
    nb::object code = rt::attr_or_none(error, "code");
    if (rt::truthy(code)) return code;
    nb::object fallback = rt::attr_or_none(error_cls, "code");
    return rt::truthy(fallback) ? fallback : nb::object(err::InternalError.cls().attr("code"));
}

void append_warning(nb::handle error, nb::handle error_cls, nb::handle operation, nb::handle warnings) {
    nb::object message = mask_output(rt::attr_or_none(error, "message"), error);
    warnings.attr("append")(types_class("TaskWarning")(warning_code(error, error_cls), message, operation));
}

void record_warning(nb::object self, nb::object exc, nb::object error_cls, nb::object operation, nb::object warnings) {
    std::string op = rt::utf8(operation);
    nb::object error = as_sdk_error(exc, "runner." + op, error_cls);
    // One line: the warning on the result says what was not kept and why, and the kit's own frames
    // would tell the reader nothing more (the traceback comes with the debug level).
    logger.warning_in_one_line(rt::str_of(op + "_failed"), error, "session_id"_a = session_id_of(self),
                               "code"_a = warning_code(error, error_cls));
    append_warning(error, error_cls, operation, warnings);
}

void record(nb::handle self, nb::handle exc, ErrorRef error_cls, const char* operation, nb::handle warnings) {
    record_warning(nb::borrow(self), nb::borrow(exc), nb::borrow(error_cls.cls()), nb::str(operation),
                   nb::borrow(warnings));
}

namespace {

// The live view's URL as log lines show it: whoever holds it sees the desktop (and may steer it),
// so only its scheme and path are shown.
nb::object display_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()) || PyUnicode_GET_LENGTH(url.ptr()) == 0) return nb::borrow(url);
    return rt::str_of(live_view_for_log(rt::utf8_view(url).view));
}

// Makes `exc`, which leaves the runner as it is, remember the runner's secret values besides those
// it already remembers, so that whoever logs it later masks them too. Only an exception that can be
// weakly referenced can remember (the kit's errors, and classes written in Python); a built-in one
// leaves with its own text.
void remember_secrets(nb::handle self, nb::handle exc) {
    std::vector<nb::object> values = output_secrets(self);
    if (values.empty() || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(exc.ptr()))) return;
    for (const std::string& v : captured_secret_values(exc)) values.push_back(rt::str_of(v));
    ExtraSecretValues scope(values);
    capture_secret_values(exc);
}

// ---- the log context ----------------------------------------------------------------------------

void bind_log_context(nb::handle self) {
    auto bind = rt::try_import_attr("structlog.contextvars", "bind_contextvars");
    if (!bind) return;
    self.attr("_log_context_tokens") = (*bind)("session_id"_a = session_id_of(self));
}

// Undoes the binding where it was made; elsewhere (a teardown in another task) it unbinds the key
// in the current context. A binding made over ours since (another session prepared in the same
// task) is left alone.
void unbind_log_context(nb::handle self) {
    nb::object tokens = self.attr("_log_context_tokens");
    if (tokens.is_none()) return;
    self.attr("_log_context_tokens") = nb::none();
    nb::object current = rt::import_attr("structlog.contextvars", "get_contextvars")().attr("get")("session_id");
    if (current.is_none() || !rt::equals(current, session_id_of(self))) return;
    try {
        rt::import_attr("structlog.contextvars", "reset_contextvars")(**nb::borrow<nb::dict>(tokens));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError)) throw;
        rt::import_attr("structlog.contextvars", "unbind_contextvars")("session_id");
    }
}

// ---- preparation ----------------------------------------------------------------------------------

// Checks a token's model against the configured one: a refusal, or a warning when drift is allowed.
void check_model_drift(nb::handle self, nb::handle config, nb::handle token) {
    nb::object token_model = token.attr("model");
    nb::object config_model = config.attr("model");
    if (!rt::truthy(token_model) || rt::equals(token_model, config_model)) return;
    if (!rt::truthy(config.attr("allow_model_drift"))) {
        raise_message(err::ResumeError,
                      "ResumeToken was produced with model " + quoted(token_model) + " but the configured model is " +
                          quoted(config_model) +
                          ". Trajectory, image, and prompt-caching formats differ across models/providers, so "
                          "replaying cross-model can corrupt the run. Resume with the same model, or set "
                          "config.allow_model_drift=True to override.");
    }
    logger.warning("resume_model_drift", "session_id"_a = session_id_of(self), "token_model"_a = token_model,
                   "config_model"_a = config_model, "compatibility_hint"_a = kDriftHint);
    metrics::inc_model_drift(token_model, config_model);
}

rt::Task<nb::object> provision_and_start(nb::object self, nb::object resume_from) {
    rt::Local config = config_of(self);
    rt::Local sid = session_id_of(self);
    rt::Local registry = rt::import_attr("tolva_computer_use.registry", "get_registry")();
    rt::Local sandbox = registry.attr("resolve_sandbox")(config.attr("sandbox"), config);
    self.attr("_sandbox") = sandbox;
    self.attr("_sandbox_counted") = false;
    self.attr("_snapshots_unsupported") = false;
    self.attr("_agent") = registry.attr("resolve_agent")(config.attr("agent"), config);

    if (self.attr("_disposition").is(snapshot_disposition()) && rt::truthy(config.attr("strict_snapshot")) &&
        !rt::truthy(self.attr("_artifact_store").attr("supports_history"))) {
        raise_message(err::ConfigError, kStrictNeedsHistory);
    }
    double start = now();
    rt::Local backend = config.attr("sandbox");
    if (!resume_from.is_none()) {
        self.attr("_predecessor_token") = resume_from;
        check_model_drift(self, config, resume_from);
        // The trajectory first: a token this store cannot load from is refused before a sandbox
        // is restored.
        co_await load_resume_history(self, resume_from);
        co_await traced("tolvacu.sandbox.resume", {{"backend", backend}},
                        sandbox.attr("resume_from")(resume_from.attr("sandbox_ref"), resume_from.attr("ref_kind")));
        metrics::record_resume_seconds(nb::float_(now() - start), backend);
        metrics::inc_active_sandboxes(backend, nb::int_(1));
        self.attr("_sandbox_counted") = true;
    } else {
        // A fresh sandbox has nothing to do with an earlier resume: its trajectory would mislead
        // the agent, and its predecessor is no ancestor of what this sandbox will snapshot.
        self.attr("_predecessor_token") = nb::none();
        self.attr("_resume_history") = nb::none();
        self.attr("_resume_warnings") = nb::list();
        co_await traced("tolvacu.sandbox.provision", {{"backend", backend}}, sandbox.attr("provision")());
        metrics::record_provision_seconds(nb::float_(now() - start), backend);
        metrics::inc_active_sandboxes(backend, nb::int_(1));
        self.attr("_sandbox_counted") = true;
    }

    rt::Local stream_url = sandbox.attr("stream_url");
    self.attr("_stream_url") = stream_url;
    nb::list secrets;
    if (PyUnicode_Check(stream_url.ptr()) && PyUnicode_GET_LENGTH(stream_url.ptr()) > 0) {
        // The whole address is a credential too: an error that quotes it (the recorder's, say)
        // shows the mask instead.
        secrets.append(stream_url);
        for (const std::string& s : url_credentials(rt::utf8_view(stream_url).view)) secrets.append(rt::str_of(s));
    }
    self.attr("_stream_secrets") = secrets;
    ExtraSecretValues masked(output_secrets(self));
    if (!stream_url.is_none()) {
        rt::Local ready = co_await sandbox.attr("wait_for_stream_ready")("poll_timeout"_a = kStreamReadyTimeout);
        if (!rt::truthy(ready)) {
            logger.warning("stream_not_ready", "session_id"_a = sid, "stream_url"_a = display_url(stream_url));
        }
    }
    logger.info("sandbox_provisioned", "session_id"_a = sid, "backend"_a = backend,
                "stream_url"_a = display_url(stream_url));
    if (PyUnicode_Check(stream_url.ptr()) && PyUnicode_GET_LENGTH(stream_url.ptr()) > 0) {
        co_await start_recording(self, stream_url);
    }
    co_return stream_url;
}

rt::Task<nb::object> destroy_sandbox(nb::object self);

// Puts the runner back as it was before a preparation that failed, destroying what it resolved.
rt::Task<void> roll_back(nb::object self, nb::object failure, nb::object predecessor, nb::object history,
                         nb::object recorder_before) {
    remember_secrets(self, failure);
    // Captured, not attempted: the roll-back goes on to the destroy whatever ends the recorder's
    // stop, and the preparation's own failure (or cancellation) is what the caller gets.
    rt::Local recorder = self.attr("_recorder");
    if (!recorder.is_none() && !recorder.is(recorder_before)) {
        auto stopped = co_await rt::capture(stop_recorder(self, recorder));
        (void)stopped;
        self.attr("_recorder") = nb::none();
        self.attr("_recording_stopped") = true;
    }
    if (!self.attr("_sandbox").is_none()) {
        auto destroyed = co_await rt::capture(destroy_sandbox(self));
        (void)destroyed;  // logged there
    }
    self.attr("_agent") = nb::none();
    self.attr("_stream_url") = nb::none();
    self.attr("_stream_secrets") = nb::list();
    self.attr("_predecessor_token") = predecessor;
    self.attr("_resume_history") = history;
    // The resume did not happen: what it would have warned of goes with it.
    self.attr("_resume_warnings") = nb::list();
    unbind_log_context(self);
}

rt::Task<nb::object> prepare_locked(nb::object self, nb::object resume_from) {
    if (!ready_sandbox(self).is_none()) co_return self.attr("_stream_url");
    // A recorder that an earlier preparation started and a teardown stopped is done with: this
    // preparation starts its own or none, and without one the step screenshots are kept again.
    if (flag(self, "_recording_stopped")) self.attr("_recorder") = nb::none();
    bind_log_context(self);
    rt::Local predecessor = self.attr("_predecessor_token");
    rt::Local history = self.attr("_resume_history");
    rt::Local recorder = self.attr("_recorder");
    // Captured: a cancelled preparation is rolled back too.
    auto out = co_await rt::capture(provision_and_start(self, resume_from));
    if (out) {
        self.attr("_sandbox_ready") = true;
        co_return std::move(out.value());
    }
    co_await roll_back(self, out.exception(), predecessor, history, recorder);
    out.rethrow();
}

rt::Task<nb::object> prepare(nb::object self, nb::object resume_from) {
    // One preparation at a time: a second caller waits, then finds the sandbox ready (or prepares
    // anew after a failure).
    rt::Local lock = self.attr("_prepare_lock");
    co_await lock.attr("acquire")();
    // Captured: the lock is released on a cancellation too.
    auto out = co_await rt::capture(prepare_locked(self, resume_from));
    lock.attr("release")();
    if (!out) out.rethrow();
    co_return std::move(out.value());
}

void set_disposition(nb::object self, nb::object disposition) {
    self.attr("_disposition") = sandbox_disposition_coerce(disposition);
}

// ---- task start -------------------------------------------------------------------------------------

nb::object new_task_id() { return nb::str(rt::cached_import("uuid", "uuid4")()); }

nb::object create_agent_session(nb::object self, nb::object task_id, nb::object prompt) {
    return types_class("AgentSession")("session_id"_a = session_id_of(self), "task_id"_a = task_id, "prompt"_a = prompt,
                                       "model"_a = config_of(self).attr("model"));
}

nb::object create_run_context(nb::object self, nb::object agent_session, nb::object event_queue,
                              nb::object retrieve_files) {
    nb::object sandbox = ready_sandbox(self);
    if (sandbox.is_none()) raise_message(err::SessionNotReadyError, kSandboxNotProvisioned);
    nb::handle event = rt::cached_import("asyncio", "Event");
    nb::object cancel = event();
    nb::object resume = event();
    resume.attr("set")();
    nb::object paused = event();
    bool given = PyList_Check(retrieve_files.ptr()) && PyList_GET_SIZE(retrieve_files.ptr()) > 0;
    nb::object ctx =
        types_class("RunContext")("session"_a = agent_session, "sandbox"_a = sandbox, "event_queue"_a = event_queue,
                                  "cancel_event"_a = cancel, "resume_event"_a = resume, "paused_event"_a = paused,
                                  "retrieve_files"_a = given ? retrieve_files : nb::object(nb::list()));
    ctx.attr("_resume_history") = self.attr("_resume_history");
    self.attr("_run_ctx") = ctx;
    start_upload_account(self);
    return ctx;
}

// The agent's run with the settings' credentials (and the live view's) secret values beside the
// activated `sensitive_data`: what the agent writes and the errors it builds never show them.
rt::Task<void> run_masked(nb::object self, nb::object agent, nb::object run_ctx) {
    ExtraSecretValues masked(output_secrets(self));
    co_await agent.attr("run")(run_ctx);
}

rt::Task<void> run_agent(nb::object self, nb::object agent, nb::object run_ctx) {
    rt::Local token = rt::import_attr("tolva_computer_use._sensitive_data",
                                      "activate_sensitive_values")(config_of(self).attr("sensitive_data"));
    // Captured: the values are deactivated however the run ends, a cancellation included.
    auto out = co_await rt::capture(run_masked(self, agent, run_ctx));
    rt::import_attr("tolva_computer_use._sensitive_data", "deactivate_sensitive_values")(token);
    if (!out) out.rethrow();
}

nb::object start_agent_task(nb::object self, nb::object run_ctx) {
    nb::object agent = self.attr("_agent");
    if (agent.is_none()) raise_message(err::SessionNotReadyError, kAgentNotPrepared);
    // A context made before a teardown names a sandbox that is gone.
    nb::object sandbox = ready_sandbox(self);
    if (sandbox.is_none() || !run_ctx.attr("sandbox").is(sandbox)) {
        raise_message(err::SessionNotReadyError, kSandboxNotProvisioned);
    }
    return rt::spawn(run_agent(self, agent, run_ctx));
}

// A session's task (the second and later of one sandbox) is recorded on its own: a recorder that
// filmed an earlier task is started afresh on the live view (one still filming a task that was given
// up or never waited on is stopped first, its video discarded), and the GIF fallback starts a new
// animation, so each result's recording shows its own task.
rt::Task<void> begin_task_recording(nb::object self) {
    self.attr("_animation") = nb::none();
    rt::Local url = self.attr("_stream_url");
    rt::Local recorder = self.attr("_recorder");
    if (recorder.is_none() || ready_sandbox(self).is_none()) co_return;
    bool stopped = flag(self, "_recording_stopped");
    if (!stopped && !flag(self, "_recorder_filmed")) {
        // The preparation's recorder: this is the first task it films.
        self.attr("_recorder_filmed") = true;
        co_return;
    }
    if (!PyUnicode_Check(url.ptr()) || PyUnicode_GET_LENGTH(url.ptr()) == 0) co_return;
    ExtraSecretValues masked(output_secrets(self));
    if (!stopped) {
        // To its end, as a task end's stop: one cut short leaves its driver and browser running.
        self.attr("_recording_stopped") = true;
        rt::Local discarded = co_await rt::to_completion(rt::spawn(stop_recorder(self, recorder)));
    }
    co_await start_recording(self, url);
    self.attr("_recorder_filmed") = true;
}

// ---- task end ---------------------------------------------------------------------------------------

rt::Task<nb::object> on_task_ending(nb::object self, nb::object event, nb::object retrieve_files) {
    ExtraSecretValues masked(output_secrets(self));
    bool stopped_before = flag(self, "_recording_stopped");
    self.attr("_recording_stopped") = true;
    nb::list warnings;
    rt::Local recording = co_await upload_recording(self, warnings, !stopped_before);
    warn_lost_screenshots(self, warnings);
    rt::Local result = event.attr("result");
    if (result.is_none()) co_return event;
    // The first task of a resume that lost the agent's memory says so first.
    rt::Local resumed = self.attr("_resume_warnings");
    if (PyList_SetSlice(warnings.ptr(), 0, 0, resumed.ptr()) < 0) throw nb::python_error();
    self.attr("_resume_warnings") = nb::list();
    result.attr("screenshot_urls") = copy_of(self, "_screenshot_urls");
    result.attr("recording_url") = recording[0];
    result.attr("recording_status") = recording[1];
    rt::Local sandbox = ready_sandbox(self);
    if (rt::equals(result.attr("status"), "COMPLETED") && !sandbox.is_none()) {
        rt::Local paths = retrieve_files.is_none() ? nb::object(nb::list()) : retrieve_files;
        if (rt::truthy(paths)) result.attr("file_urls") = co_await upload_retrieved_files(self, paths, warnings);
    }
    if (self.attr("_disposition").is(snapshot_disposition()) && !sandbox.is_none() && !flag(self, "_snapshotted")) {
        // Captured: a strict refusal, or a cancellation, reaches the caller with the result as
        // patched so far, its warnings too.
        auto out = co_await rt::capture(snapshot_on_task_ending(self, event, warnings));
        if (!out) {
            result.attr("warnings").attr("extend")(warnings);
            out.rethrow();
        }
    }
    result.attr("warnings").attr("extend")(warnings);
    co_return event;
}

// ---- teardown ---------------------------------------------------------------------------------------

// The destroy itself, with its bookkeeping: runs as a task of its own, so that a caller that is
// cancelled while it runs does not cut it short. Gives the error to report, or None.
rt::Task<nb::object> destroy_held_sandbox(nb::object self) {
    rt::Local sandbox = self.attr("_sandbox");
    if (sandbox.is_none()) co_return nb::none();
    self.attr("_sandbox_ready") = false;
    rt::Local backend = config_of(self).attr("sandbox");
    if (flag(self, "_sandbox_counted")) {
        metrics::inc_active_sandboxes(backend, nb::int_(-1));
        self.attr("_sandbox_counted") = false;
    }
    auto destroyed = co_await rt::attempt(
        traced("tolvacu.sandbox.destroy", {{"triggered_by", nb::str("cleanup")}}, sandbox.attr("destroy")()));
    if (self.attr("_sandbox").is(sandbox)) self.attr("_sandbox") = nb::none();
    warn_deletes_failed_at_destroy(self, sandbox);
    if (destroyed) co_return nb::none();
    rt::Local exc = destroyed.exception();
    logger.warning("sandbox_destroy_error", "session_id"_a = session_id_of(self), "exc_info"_a = exc);
    rt::Local error = translate_error(exc, "runner.destroy", err::InternalError, rt::str_of(kDestroyFailed));
    rt::set_cause(error, exc);
    co_return error;
}

rt::Task<nb::object> destroy_sandbox(nb::object self) {
    if (self.attr("_sandbox").is_none()) co_return nb::none();
    // Cancelled while the sandbox is being destroyed: the destroy finishes, then the cancellation
    // goes on.
    co_return co_await rt::to_completion(rt::spawn(destroy_held_sandbox(self)));
}

[[noreturn]] void raise_error(nb::handle error) {
    nb::object cause = nb::steal(PyException_GetCause(error.ptr()));
    if (cause.is_valid()) rt::raise_from(error, cause);
    rt::raise_instance(error);
}

// The teardowns below capture rather than attempt: each step runs whatever ended the one before,
// a cancellation included, and what ended them is raised once the sandbox is destroyed.

rt::Task<nb::object> finalize(nb::object self, nb::object disposition) {
    ExtraSecretValues masked(output_secrets(self));
    rt::Local wanted = sandbox_disposition_coerce(disposition);
    auto stopped = co_await rt::capture(stop_recorder_best_effort(self));
    rt::Local strict_error = nb::none();
    std::exception_ptr cancelled;
    if (!stopped && stopped.cancelled()) cancelled = stopped.error();
    // One attempt a snapshot: none after a sandbox has refused one as unsupported, and none at the
    // end of a run whose result is still open (a Layer 1 run's): its task end has tried already,
    // and a token taken now would reach nobody, its snapshot and trajectory stored for good.
    if (!cancelled && wanted.is(snapshot_disposition()) && !ready_sandbox(self).is_none() &&
        !flag(self, "_snapshotted") && !flag(self, "_snapshots_unsupported") &&
        rt::attr_or_none(self, "_open_result").is_none()) {
        auto out = co_await rt::capture(capture_snapshot_token(self, nb::none()));
        if (out) {
            self.attr("_snapshot_token") = out.value();
            self.attr("_snapshotted") = true;
        } else if (out.cancelled()) {
            cancelled = out.error();
            adopt_pending_token(self);
        } else {
            rt::Local exc = out.exception();
            metrics::inc_snapshot_failure(nb::str("snapshot"));
            if (rt::truthy(config_of(self).attr("strict_snapshot"))) {
                strict_error = snapshot_failure(self, exc, "runner.finalize");
                rt::set_cause(strict_error, exc);
            } else {
                rt::Local error = is_not_implemented(exc) ? snapshot_failure(self, exc, "runner.finalize")
                                                          : as_sdk_error(exc, "runner.finalize", err::SnapshotError);
                logger.warning_in_one_line("snapshot_failed", error, "session_id"_a = session_id_of(self),
                                           "code"_a = warning_code(error, err::SnapshotError));
            }
        }
    }
    auto destroyed = co_await rt::capture(destroy_sandbox(self));
    unbind_log_context(self);
    self.attr("_open_result") = nb::none();
    if (cancelled) std::rethrow_exception(cancelled);
    if (!destroyed) destroyed.rethrow();
    if (!stopped) stopped.rethrow();
    if (!strict_error.is_none()) raise_error(strict_error);
    if (!destroyed.value().is_none()) raise_error(destroyed.value());
    co_return self.attr("_snapshot_token");
}

rt::Task<void> cleanup(nb::object self) {
    ExtraSecretValues masked(output_secrets(self));
    auto stopped = co_await rt::capture(stop_recorder_best_effort(self));
    auto destroyed = co_await rt::capture(destroy_sandbox(self));
    unbind_log_context(self);
    self.attr("_open_result") = nb::none();
    if (!stopped && stopped.cancelled()) stopped.rethrow();
    if (!destroyed) destroyed.rethrow();
    if (!stopped) stopped.rethrow();
    if (!destroyed.value().is_none()) raise_error(destroyed.value());
}

// ---- the class ----------------------------------------------------------------------------------

void init_runner(nb::object self, nb::object config, nb::object artifact_store, nb::object session_id) {
    self.attr("_config") = config;
    self.attr("_artifact_store") = artifact_store;
    self.attr("_session_id") = session_id;
    self.attr("_sandbox") = nb::none();
    self.attr("_agent") = nb::none();
    self.attr("_stream_url") = nb::none();
    self.attr("_recorder") = nb::none();
    // The finalizer that stops the recorder once the runner is collected, or None.
    self.attr("_recorder_watch") = nb::none();
    self.attr("_animation") = nb::none();
    self.attr("_screenshot_urls") = nb::list();
    self.attr("_screenshot_seq") = 0;
    self.attr("_recording_stopped") = false;
    // Whether the recorder has filmed a task: the next task needs a recorder of its own.
    self.attr("_recorder_filmed") = false;
    self.attr("_disposition") = types_class("SandboxDisposition").attr("DESTROY");
    self.attr("_predecessor_token") = nb::none();
    self.attr("_resume_history") = nb::none();
    // The warnings of a resume whose agent starts without its memory, for the next task's result.
    self.attr("_resume_warnings") = nb::list();
    self.attr("_run_ctx") = nb::none();
    self.attr("_snapshot_token") = nb::none();
    self.attr("_snapshotted") = false;
    // Whether the sandbox refused a snapshot as unsupported: it is not asked again.
    self.attr("_snapshots_unsupported") = false;
    self.attr("_pending_token") = nb::none();
    // The result of the task that ended last while its caller has not received it (a Layer 1 run's
    // until its teardown ends), else None.
    self.attr("_open_result") = nb::none();
    // Beyond the session's state: what the runner's own safeguards keep.
    self.attr("_sandbox_ready") = false;
    self.attr("_sandbox_counted") = false;
    self.attr("_prepare_lock") = rt::cached_import("asyncio", "Lock")();
    self.attr("_stream_secrets") = nb::list();
    self.attr("_log_context_tokens") = nb::none();
    self.attr("_history_saves") = 0;
    self.attr("_recording_saves") = 0;
    self.attr("_file_retrievals") = 0;
    start_upload_account(self);
}

void init(nb::module_ m) {
    m.doc() = "The agent runner: one session's sandbox, agent, recording, artifacts and resume tokens.";
    rt::import_submodule("errors");
    rt::import_submodule("registry");
    rt::import_submodule("types");

    m.attr("logger") = logger.object();
    init_snapshots(m);
    init_recording(m);

    rt::ClassBuilder b("AgentRunner", m);
    b.doc(
        "One session's orchestrator: provisions or restores the sandbox, runs each task's agent loop, stores its "
        "artifacts, captures resume tokens and destroys the sandbox at the end.");
    b.attr("_RECORDER_START_TIMEOUT", nb::float_(kRecorderTimeout));
    b.attr("_RECORDER_STOP_TIMEOUT", nb::float_(kRecorderTimeout));
    b.def("__init__", "self, config, artifact_store, session_id", &init_runner);
    b.def("set_disposition", "self, disposition", &set_disposition,
          rt::doc("What the session's end does with the sandbox: a SandboxDisposition or its text, any case."));
    b.def("prepare", "self, resume_from=None", &prepare,
          rt::doc("Provision a new sandbox, or restore one from the token's snapshot; build the agent, wait for the "
                  "live view and start recording it. Returns the live-view URL or None."));
    b.def("_start_recording", "self, stream_url", &start_recording);
    b.def("_load_resume_history", "self, token", &load_resume_history);
    b.def("_record_warning", "self, exc, error_cls, operation, warnings", &record_warning,
          rt::doc("Log a degraded outcome and append its TaskWarning to `warnings`."));
    b.def_static("new_task_id", "", &new_task_id, rt::doc("A new random task id: a version 4 UUID's text."));
    b.def("create_agent_session", "self, task_id, prompt", &create_agent_session);
    b.def("create_run_context", "self, agent_session, event_queue, retrieve_files=None", &create_run_context,
          rt::doc("The run context of a new task on the prepared sandbox; SessionNotReadyError before `prepare`."));
    b.def("start_agent_task", "self, run_ctx", &start_agent_task,
          rt::doc("Start the agent's run as a background task on the running loop and return the task."));
    b.def("_run_agent", "self, agent, run_ctx", &run_agent);
    b.def("_begin_task_recording", "self", &begin_task_recording,
          rt::doc("Record the next task of a session on its own: restart a recorder an earlier task end stopped, "
                  "and start a new GIF animation."));
    b.def("_keep_step_frame", "self, event", &keep_step_frame,
          rt::doc("Hand a step screenshot that is not stored to the GIF fallback when no recorder runs."));
    b.def("_save_screenshot", "self, event", &save_screenshot,
          rt::doc("Store the event's screenshot, if any, under the session's next number; never fails the task."));
    b.def("_capture_snapshot_token", "self, warnings=None", &capture_snapshot_token,
          rt::doc("Save the trajectory, snapshot the sandbox and return the resume token."));
    b.def("_gc_predecessor", "self, successor=None, warnings=None", &gc_predecessor,
          rt::doc("Release the snapshot and trajectory of the token this runner was restored from, except what "
                  "`successor` names; a deletion that fails is a warning, appended to `warnings`."));
    b.def("on_task_ending", "self, event, retrieve_files=None", &on_task_ending,
          rt::doc("Finish the recording and patch the terminal event's result: recording, screenshots, retrieved "
                  "files, resume token and warnings. Returns the event."));
    b.def("_upload_recording", "self, warnings", [](nb::object self, nb::object warnings) {
        return upload_recording(self, warnings, true);
    });
    b.def("_save_recording", "self, recording, warnings", &save_recording);
    b.def("_upload_retrieved_files", "self, paths, warnings", &upload_retrieved_files);
    b.def("_snapshot_on_task_ending", "self, event, warnings", &snapshot_on_task_ending);
    b.def("finalize", "self, disposition", &finalize,
          rt::doc("Stop the recording, snapshot under the snapshot disposition unless done, destroy the sandbox; "
                  "returns the runner's resume token or None."));
    b.def("cleanup", "self", &cleanup, rt::doc("Stop the recording and destroy the sandbox, never snapshotting."));
    b.def("_stop_recorder_best_effort", "self", &stop_recorder_best_effort);
    b.def("_destroy_sandbox", "self", &destroy_sandbox,
          rt::doc("Destroy the held sandbox; gives the error to report when the destroy failed, else None."));
    b.build();
}

}  // namespace

}  // namespace tolva::cu::runner

TOLVA_SUBMODULE("agent.runner", tolva::cu::runner::init);
