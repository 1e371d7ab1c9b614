// tolva_computer_use.agent.runner: the per-session orchestrator. One AgentRunner serves one
// session: it provisions the sandbox (or restores it from a resume token and loads the saved agent
// trajectory), builds the agent, records the live view, runs each task's agent loop as a
// background task, stores step screenshots, patches the terminal result (recording or its GIF
// fallback, retrieved files, resume token, warnings), captures snapshots into resume tokens and
// destroys the sandbox at the end.
//
// Outline: state and helpers; preparation (registry, provisioning or restore, trajectory load,
// live view, recorder); task start; step screenshots; snapshot capture and predecessor clean-up;
// task end; teardown; the class and the module's registration.
//
// The recorder and the stitcher come from `tolva_computer_use.recording`, looked up at each use;
// without that module the runner records nothing and stitches nothing (status "FAILED").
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
//  - A resume token never carries a screen size that was not read: a failed read is a warning
//    (the size shows as 0 x 0) or, under strict_snapshot, a refusal before anything is saved.
//  - A snapshot is never left to nobody: a capture whose caller is cancelled while the predecessor
//    is being released keeps its token (`_pending_token`), which the task end and `finalize` take
//    as the runner's own, so it still reaches the caller as the result's or the session's token.
//  - Each capture saves its trajectory under a name of its own and each recording under a name of
//    its own, so a later capture or recording never replaces what an earlier token or result
//    names; releasing the predecessor never deletes what the new token names.
//  - A strict snapshot failure of the task end still appends that task end's warnings.
//  - The live view's credentials (user information, token query values) are secret values while
//    the runner works with the URL, and the settings' secret values while it works on a task's
//    outputs, so log lines, spans and error texts never show them; they are active only inside
//    the runner's own calls and the agent task.
//  - Kept GIF frames are bounded in number and bytes; the stitching runs on the worker pool.
//  - The session id bound into the caller's log context is unbound again at teardown.
#include "runtime/base64.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/metrics.hpp"
#include "tolva_computer_use/observability/tracing.hpp"
#include "tolva_computer_use/types.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::runner {

namespace {

namespace metrics = tolva::cu::metrics;

constexpr const char* kModule = "tolva_computer_use.agent.runner";
constexpr const char* kRecordingModule = "tolva_computer_use.recording";

constexpr const char* kNoHistoryMessage =
    "The artifact store cannot persist agent trajectory history, so a resumed run starts with no agent memory. Use "
    "an artifact store that supports history to keep it.";
constexpr const char* kStrictNeedsHistory =
    "strict_snapshot=True requires an artifact store that supports save_history/load_history/delete_history when "
    "disposition='snapshot'.";
constexpr const char* kSandboxNotProvisioned = "The sandbox is not provisioned yet. Call await runner.prepare() first.";
constexpr const char* kAgentNotPrepared = "The agent is not prepared yet. Call await runner.prepare() first.";
constexpr const char* kNothingToSnapshot =
    "The sandbox is not running, so no snapshot can be captured. Provision it first.";
constexpr const char* kStoreCannotPersist =
    "The artifact store cannot persist agent trajectory history. Use an artifact store that supports history, or "
    "set strict_snapshot=False.";
constexpr const char* kNoDimensionsStrict =
    "The sandbox's screen size could not be read, so no resume token was made. Try again, or set "
    "strict_snapshot=False to accept a token without the screen size.";
constexpr const char* kNoDimensions =
    "The sandbox's screen size could not be read, so the resume token records it as 0 x 0. The snapshot was "
    "taken; check the screen size after resuming.";
constexpr const char* kDestroyFailed =
    "The sandbox could not be destroyed and may still be running. Delete it with the sandbox provider, then check "
    "the provider's status.";
constexpr const char* kNotPersistedHint =
    "This agent does not capture conversation trajectory; the resumed sandbox will restart with no prior agent "
    "memory.";
constexpr const char* kNotSeededHint =
    "history_ref is set but this agent does not seed prior trajectory; the resumed run will start with no agent "
    "memory.";
constexpr const char* kDriftHint =
    "Cross-provider replay may degrade behavior (for example different image payload formats).";
constexpr double kStreamReadyTimeout = 15.0;
// Bounds a hung browser, beyond the recorder's own time-outs: a teardown must reach `destroy`.
constexpr double kRecorderTimeout = 60.0;
// The GIF fallback keeps at most this many frames and bytes, thinning them evenly when either is
// passed: a long task would otherwise hold every screenshot it took until the session ends.
constexpr long kMaxKeptFrames = 120;
constexpr long kMaxKeptFrameBytes = 64L * 1024 * 1024;

rt::Pinned logger;
rt::Pinned task_warning_cls;
rt::Pinned agent_session_cls;
rt::Pinned run_context_cls;
rt::Pinned resume_token_cls;
rt::Pinned snapshot_disposition;
rt::Pinned parse_history_fn;

// ---- helpers --------------------------------------------------------------------------------

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nb::object config_of(nb::handle self) { return self.attr("_config"); }

// A new list with the items of the runner's list field `name` (nb::list of an object would share it).
nb::list copy_of(nb::handle self, const char* name) {
    nb::object field = self.attr(name);
    return nb::list(nb::handle(field));
}
nb::object session_id_of(nb::handle self) { return self.attr("_session_id"); }
bool flag(nb::handle self, const char* name) { return rt::truthy(self.attr(name)); }

// The sandbox a task may use: held, and provisioned or restored by a preparation that finished.
nb::object ready_sandbox(nb::handle self) {
    nb::object sandbox = self.attr("_sandbox");
    if (sandbox.is_none() || !flag(self, "_sandbox_ready")) return nb::none();
    return sandbox;
}

std::optional<nb::object> recording_attr(const char* name) { return rt::try_import_attr(kRecordingModule, name); }

bool is_not_implemented(nb::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_NotImplementedError); }

[[noreturn]] void raise_message(ErrorRef cls, const std::string& message) {
    rt::raise(cls, mask_output(rt::str_of(message)));
}

// The URL as log lines show it: its credentials masked.
nb::object display_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return nb::borrow(url);
    rt::Utf8 text = rt::utf8_view(url);
    if (auto masked = mask_url_credentials(text.view, kSecretMask)) return rt::str_of(*masked);
    return nb::borrow(url);
}

// What the runner's outputs are masked with besides the values active in the caller's context:
// the settings' secret values and the live view's credentials.
std::vector<nb::object> output_secrets(nb::handle self) {
    std::vector<nb::object> out = secret_values_of(config_of(self).attr("sensitive_data"));
    for (nb::handle v : self.attr("_stream_secrets")) out.push_back(nb::borrow(v));
    return out;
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

// ---- warnings -------------------------------------------------------------------------------------

void record_warning(nb::object self, nb::object exc, nb::object error_cls, nb::object operation, nb::object warnings) {
    std::string op = rt::utf8(operation);
    nb::object error = as_sdk_error(exc, "runner." + op, error_cls);
    nb::object code = rt::attr_or_none(error, "code");
    logger.get().attr("warning")(rt::str_of(op + "_failed"), "session_id"_a = session_id_of(self), "code"_a = code,
                                 "exc_info"_a = error);
    nb::object message = mask_output(rt::attr_or_none(error, "message"), error);
    nb::object warning = task_warning_cls.get()(code.is_none() ? nb::object(nb::str("")) : code, message, operation);
    warnings.attr("append")(warning);
}

void record(nb::handle self, nb::handle exc, ErrorRef error_cls, const char* operation, nb::handle warnings) {
    self.attr("_record_warning")(exc, error_cls.cls(), operation, warnings);
}

// ---- the recorder -------------------------------------------------------------------------------

// `awaitable` within `timeout` seconds (None: no limit), as asyncio.wait_for runs it.
nb::object bounded(nb::object awaitable, nb::handle timeout) {
    return rt::cached_import("asyncio", "wait_for")(awaitable, timeout);
}

// The recording the recorder hands back, or None; a recorder that does not answer in time, or
// fails although it should not, gives none.
rt::Task<nb::object> stop_recorder(nb::object self, nb::object recorder) {
    auto out = co_await rt::capture(bounded(recorder.attr("stop_best_effort")(), self.attr("_RECORDER_STOP_TIMEOUT")));
    if (out) co_return std::move(out.value());
    if (out.cancelled()) out.rethrow();
    nb::object exc = out.exception();
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TimeoutError)) {
        logger.get().attr("warning")("recorder_stop_timeout", "session_id"_a = session_id_of(self),
                                     "timeout"_a = self.attr("_RECORDER_STOP_TIMEOUT"));
    } else {
        logger.get().attr("warning")("recorder_stop_failed", "session_id"_a = session_id_of(self), "exc_info"_a = exc);
    }
    co_return nb::none();
}

// The name a recording is stored under: the session id for the first, a name of its own for each
// later one, so that no recording replaces one an earlier result points to.
nb::object next_key(nb::handle self, const char* counter, const char* suffix) {
    long n = nb::cast<long>(self.attr(counter)) + 1;
    self.attr(counter) = n;
    nb::object sid = session_id_of(self);
    if (n == 1) return sid;
    return nb::str(sid) + rt::str_of(std::string("-") + suffix + "-" + std::to_string(n));
}

// ---- preparation ----------------------------------------------------------------------------------

rt::Task<void> start_recording(nb::object self, nb::object stream_url) {
    auto probe = recording_attr("is_playwright_available");
    if (!probe || !rt::truthy((*probe)())) {
        logger.get().attr("debug")("recorder_unavailable", "fallback"_a = "screenshot_stitching");
        co_return;
    }
    auto started = co_await rt::capture([](nb::object self, nb::object stream_url) -> rt::Task<void> {
        nb::object recorder = rt::import_attr(kRecordingModule, "PlaywrightRecorder")();
        self.attr("_recorder") = recorder;
        self.attr("_recording_stopped") = false;
        co_await bounded(recorder.attr("start")(stream_url), self.attr("_RECORDER_START_TIMEOUT"));
        logger.get().attr("debug")("recorder_started");
    }(self, stream_url));
    if (started) co_return;
    if (started.cancelled()) started.rethrow();
    logger.get().attr("warning")("recorder_start_failed", "session_id"_a = session_id_of(self),
                                 "exc_info"_a = started.exception());
    self.attr("_recorder") = nb::none();
}

// On a worker: the saved trajectory's bytes, strictly UTF-8, parsed as JSON; the array, or None for
// any other value. A 64 MiB trajectory must not hold the event loop.
nb::object parse_history(nb::object data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    PyObject* text = PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf), view.len, "strict");
    PyBuffer_Release(&view);
    if (!text) throw nb::python_error();
    rt::json::Loaded read = rt::json::loads(nb::steal(text));
    if (!read.value.is_valid()) rt::raise_instance(read.failure);
    return PyList_Check(read.value.ptr()) ? read.value : nb::none();
}

rt::Task<void> load_resume_history(nb::object self, nb::object token) {
    self.attr("_resume_history") = nb::none();
    nb::object ref = token.attr("history_ref");
    if (ref.is_none() || !rt::truthy(ref)) co_return;
    nb::object config = config_of(self);
    nb::object agent = self.attr("_agent");
    nb::object sid = session_id_of(self);
    if (!agent.is_none() && !rt::truthy(agent.attr("supports_trajectory_persistence"))) {
        if (rt::truthy(config.attr("strict_snapshot"))) {
            raise_message(err::ResumeError, "Agent " + quoted(config.attr("agent")) +
                                             " cannot load the trajectory history in this resume token, so resuming "
                                             "would silently lose the agent's memory. Resume with the agent that "
                                             "created the token, or set strict_snapshot=False.");
        }
        logger.get().attr("warning")("agent_trajectory_not_supported", "session_id"_a = sid,
                                     "agent"_a = config.attr("agent"), "hint"_a = kNotSeededHint);
        co_return;
    }
    auto loaded = co_await rt::capture(self.attr("_artifact_store").attr("load_history")(ref));
    if (loaded) {
        auto parsed = co_await rt::capture(rt::in_thread(parse_history_fn.get(), loaded.value()));
        if (parsed) {
            if (!parsed.value().is_none()) self.attr("_resume_history") = parsed.value();
            co_return;
        }
        loaded = rt::Outcome<nb::object>::failure(parsed.error());
    }
    if (loaded.cancelled()) loaded.rethrow();
    nb::object exc = loaded.exception();
    if (is_not_implemented(exc)) {
        logger.get().attr("warning")("artifact_store_no_history", "session_id"_a = sid);
    } else {
        logger.get().attr("warning")("load_history_failed", "session_id"_a = sid, "exc_info"_a = exc);
    }
}

rt::Task<nb::object> provision_and_start(nb::object self, nb::object resume_from) {
    nb::object config = config_of(self);
    nb::object sid = session_id_of(self);
    nb::object registry = rt::import_attr("tolva_computer_use.registry", "get_registry")();
    nb::object sandbox = registry.attr("resolve_sandbox")(config.attr("sandbox"), config);
    self.attr("_sandbox") = sandbox;
    self.attr("_sandbox_counted") = false;
    self.attr("_agent") = registry.attr("resolve_agent")(config.attr("agent"), config);

    if (self.attr("_disposition").is(snapshot_disposition.get()) && rt::truthy(config.attr("strict_snapshot")) &&
        !rt::truthy(self.attr("_artifact_store").attr("supports_history"))) {
        raise_message(err::ConfigError, kStrictNeedsHistory);
    }
    double start = now();
    nb::object backend = config.attr("sandbox");
    if (!resume_from.is_none()) {
        self.attr("_predecessor_token") = resume_from;
        nb::object token_model = resume_from.attr("model");
        nb::object config_model = config.attr("model");
        if (rt::truthy(token_model) && !rt::equals(token_model, config_model)) {
            if (!rt::truthy(config.attr("allow_model_drift"))) {
                raise_message(err::ResumeError,
                              "ResumeToken was produced with model " + quoted(token_model) +
                                  " but the configured model is " + quoted(config_model) +
                                  ". Trajectory, image, and prompt-caching formats differ across models/providers, "
                                  "so replaying cross-model can corrupt the run. Resume with the same model, or set "
                                  "config.allow_model_drift=True to override.");
            }
            logger.get().attr("warning")("resume_model_drift", "session_id"_a = sid, "token_model"_a = token_model,
                                         "config_model"_a = config_model, "compatibility_hint"_a = kDriftHint);
            metrics::inc_model_drift(token_model, config_model);
        }
        co_await traced("tolvacu.sandbox.resume", {{"backend", backend}},
                        sandbox.attr("resume_from")(resume_from.attr("sandbox_ref"), resume_from.attr("ref_kind")));
        metrics::record_resume_seconds(nb::float_(now() - start), backend);
        metrics::inc_active_sandboxes(backend, nb::int_(1));
        self.attr("_sandbox_counted") = true;
        co_await self.attr("_load_resume_history")(resume_from);
    } else {
        // A fresh sandbox has nothing to do with an earlier resume: its trajectory would mislead
        // the agent, and its predecessor is no ancestor of what this sandbox will snapshot.
        self.attr("_predecessor_token") = nb::none();
        self.attr("_resume_history") = nb::none();
        co_await traced("tolvacu.sandbox.provision", {{"backend", backend}}, sandbox.attr("provision")());
        metrics::record_provision_seconds(nb::float_(now() - start), backend);
        metrics::inc_active_sandboxes(backend, nb::int_(1));
        self.attr("_sandbox_counted") = true;
    }

    nb::object stream_url = sandbox.attr("stream_url");
    self.attr("_stream_url") = stream_url;
    nb::list secrets;
    if (PyUnicode_Check(stream_url.ptr())) {
        for (const std::string& s : url_credentials(rt::utf8_view(stream_url).view)) secrets.append(rt::str_of(s));
    }
    self.attr("_stream_secrets") = secrets;
    ExtraSecretValues masked(output_secrets(self));
    if (!stream_url.is_none()) {
        nb::object ready = co_await sandbox.attr("wait_for_stream_ready")("poll_timeout"_a = kStreamReadyTimeout);
        if (!rt::truthy(ready)) {
            logger.get().attr("warning")("stream_not_ready", "session_id"_a = sid, "stream_url"_a = display_url(stream_url));
        }
    }
    logger.get().attr("info")("sandbox_provisioned", "session_id"_a = sid, "backend"_a = backend,
                              "stream_url"_a = display_url(stream_url));
    if (PyUnicode_Check(stream_url.ptr()) && PyUnicode_GET_LENGTH(stream_url.ptr()) > 0) {
        co_await self.attr("_start_recording")(stream_url);
    }
    co_return stream_url;
}

rt::Task<nb::object> destroy_sandbox(nb::object self);

// Puts the runner back as it was before a preparation that failed, destroying what it resolved.
rt::Task<void> roll_back(nb::object self, nb::object failure, nb::object predecessor, nb::object history,
                         nb::object recorder_before) {
    remember_secrets(self, failure);
    nb::object recorder = self.attr("_recorder");
    if (!recorder.is_none() && !recorder.is(recorder_before)) {
        auto stopped = co_await rt::capture(stop_recorder(self, recorder));
        (void)stopped;
        self.attr("_recorder") = nb::none();
        self.attr("_recording_stopped") = true;
    }
    if (!self.attr("_sandbox").is_none()) {
        auto destroyed = co_await rt::capture(destroy_sandbox(self));
        (void)destroyed;  // logged there; the preparation's own failure is what the caller gets
    }
    self.attr("_agent") = nb::none();
    self.attr("_stream_url") = nb::none();
    self.attr("_stream_secrets") = nb::list();
    self.attr("_predecessor_token") = predecessor;
    self.attr("_resume_history") = history;
    unbind_log_context(self);
}

rt::Task<nb::object> prepare_locked(nb::object self, nb::object resume_from) {
    if (!ready_sandbox(self).is_none()) co_return self.attr("_stream_url");
    // A recorder that an earlier preparation started and a teardown stopped is done with: this
    // preparation starts its own or none, and without one the step screenshots are kept again.
    if (flag(self, "_recording_stopped")) self.attr("_recorder") = nb::none();
    bind_log_context(self);
    nb::object predecessor = self.attr("_predecessor_token");
    nb::object history = self.attr("_resume_history");
    nb::object recorder = self.attr("_recorder");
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
    nb::object lock = self.attr("_prepare_lock");
    co_await lock.attr("acquire")();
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
    return agent_session_cls.get()("session_id"_a = session_id_of(self), "task_id"_a = task_id, "prompt"_a = prompt,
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
    nb::object ctx = run_context_cls.get()(
        "session"_a = agent_session, "sandbox"_a = sandbox, "event_queue"_a = event_queue, "cancel_event"_a = cancel,
        "resume_event"_a = resume, "paused_event"_a = paused,
        "retrieve_files"_a = given ? retrieve_files : nb::object(nb::list()));
    ctx.attr("_resume_history") = self.attr("_resume_history");
    self.attr("_run_ctx") = ctx;
    return ctx;
}

nb::object start_agent_task(nb::object self, nb::object run_ctx) {
    nb::object agent = self.attr("_agent");
    if (agent.is_none()) raise_message(err::SessionNotReadyError, kAgentNotPrepared);
    // A context made before a teardown names a sandbox that is gone.
    nb::object sandbox = ready_sandbox(self);
    if (sandbox.is_none() || !run_ctx.attr("sandbox").is(sandbox)) {
        raise_message(err::SessionNotReadyError, kSandboxNotProvisioned);
    }
    return rt::spawn(self.attr("_run_agent")(agent, run_ctx));
}

rt::Task<void> run_agent(nb::object self, nb::object agent, nb::object run_ctx) {
    nb::object token = rt::import_attr("tolva_computer_use._sensitive_data", "activate_sensitive_values")(
        config_of(self).attr("sensitive_data"));
    auto out = co_await rt::capture(agent.attr("run")(run_ctx));
    rt::import_attr("tolva_computer_use._sensitive_data", "deactivate_sensitive_values")(token);
    if (!out) out.rethrow();
}

// ---- step screenshots -------------------------------------------------------------------------------

// Keeps a frame for the GIF fallback, thinning the kept frames to every other one (and taking only
// every other one from then on) whenever they pass their bounds, so the GIF still spans the task.
void keep_frame(nb::handle self, nb::handle data) {
    long seen = nb::cast<long>(self.attr("_frames_seen"));
    long stride = nb::cast<long>(self.attr("_frame_stride"));
    self.attr("_frames_seen") = seen + 1;
    if (seen % stride != 0) return;
    nb::list frames = nb::borrow<nb::list>(self.attr("_screenshot_bytes"));
    frames.append(data);
    long kept_bytes = nb::cast<long>(self.attr("_kept_frame_bytes")) + static_cast<long>(nb::len(data));
    long max_frames = nb::cast<long>(self.attr("_MAX_KEPT_FRAMES"));
    long max_bytes = nb::cast<long>(self.attr("_MAX_KEPT_FRAME_BYTES"));
    while ((static_cast<long>(nb::len(frames)) > max_frames || kept_bytes > max_bytes) && nb::len(frames) > 1) {
        nb::list thinned;
        kept_bytes = 0;
        for (size_t i = 0; i < nb::len(frames); i += 2) {
            thinned.append(frames[i]);
            kept_bytes += static_cast<long>(nb::len(nb::object(frames[i])));
        }
        // In place: the list is the runner's own field.
        if (PyList_SetSlice(frames.ptr(), 0, PyList_GET_SIZE(frames.ptr()), thinned.ptr()) != 0) {
            throw nb::python_error();
        }
        stride *= 2;
    }
    self.attr("_frame_stride") = stride;
    self.attr("_kept_frame_bytes") = kept_bytes;
}

rt::Task<void> store_screenshot(nb::object self, nb::object seq, nb::object text) {
    nb::object data = rt::b64decode(text);
    if (self.attr("_recorder").is_none()) keep_frame(self, data);
    double start = now();
    nb::object url = co_await traced(
        "tolvacu.artifact.upload", {{"kind", nb::str("screenshot")}},
        self.attr("_artifact_store").attr("save_screenshot")(session_id_of(self), seq, data));
    metrics::record_artifact_upload(nb::float_(now() - start), nb::str("screenshot"));
    if (PyUnicode_Check(url.ptr()) && PyUnicode_GET_LENGTH(url.ptr()) > 0) self.attr("_screenshot_urls").attr("append")(url);
}

rt::Task<void> save_screenshot(nb::object self, nb::object event) {
    nb::object text = event.attr("screenshot_b64");
    if (text.is_none() || !rt::truthy(text)) co_return;
    nb::object seq = self.attr("_screenshot_seq");
    self.attr("_screenshot_seq") = nb::int_(nb::cast<long long>(seq) + 1);
    ExtraSecretValues masked(output_secrets(self));
    auto out = co_await rt::capture(store_screenshot(self, seq, text));
    if (out) co_return;
    if (out.cancelled()) out.rethrow();
    metrics::inc_artifact_upload_failure(nb::str("screenshot"));
    logger.get().attr("warning")("screenshot_save_failed", "session_id"_a = session_id_of(self), "seq"_a = seq,
                                 "exc_info"_a = out.exception());
}

// ---- snapshot capture -------------------------------------------------------------------------------

// (width, height) as two positive whole numbers, or nullopt.
std::optional<nb::object> dimensions_of(nb::handle value) {
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return std::nullopt;
    Py_ssize_t n = PySequence_Size(value.ptr());
    if (n < 0) throw nb::python_error();
    if (n != 2) return std::nullopt;
    nb::object pair[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PySequence_GetItem(value.ptr(), i);
        if (!item) throw nb::python_error();
        PyObject* number = PyNumber_Long(item);
        Py_DECREF(item);
        if (!number) throw nb::python_error();
        pair[i] = nb::steal(number);
        if (!rt::compare(pair[i], nb::int_(0), Py_GT)) return std::nullopt;
    }
    return nb::make_tuple(pair[0], pair[1]);
}

rt::Task<nb::object> read_dimensions(nb::object self, nb::object sandbox, nb::object warnings, bool strict) {
    auto out = co_await rt::capture(sandbox.attr("get_dimensions")());
    nb::object failure;
    if (out) {
        try {
            if (auto dims = dimensions_of(out.value())) co_return *dims;
            failure = nb::handle(PyExc_ValueError)("get_dimensions() gave " + rt::safe_repr(out.value()) +
                                                   ", not a (width, height) pair of positive whole numbers");
        } catch (nb::python_error& e) {
            if (rt::is_cancellation(e)) throw;
            failure = nb::borrow(e.value());
        }
    } else {
        if (out.cancelled()) out.rethrow();
        failure = out.exception();
    }
    nb::object error = translate_error(failure, "runner.get_dimensions", err::SnapshotError,
                                       rt::str_of(strict ? kNoDimensionsStrict : kNoDimensions));
    if (strict) rt::raise_from(error, failure);
    PyException_SetCause(error.ptr(), failure.inc_ref().ptr());
    record(self, error, err::SnapshotError, "get_dimensions", warnings);
    co_return nb::make_tuple(0, 0);
}

rt::Task<nb::object> save_trajectory(nb::object self, nb::object history) {
    nb::object config = config_of(self);
    std::string text = rt::json::dumps(history);
    metrics::record_snapshot_history_bytes(nb::int_(text.size()));
    nb::object limit = config.attr("trajectory_max_bytes");
    if (!limit.is_none() && rt::compare(nb::int_(text.size()), limit, Py_GT)) {
        metrics::inc_snapshot_failure(nb::str("history_too_large"));
        raise_message(err::SnapshotError, "The agent trajectory (" + std::to_string(text.size()) +
                                           " bytes) exceeds trajectory_max_bytes (" + rt::utf8(nb::str(limit)) +
                                           "). Raise trajectory_max_bytes or split the task into shorter runs.");
    }
    nb::object key = next_key(self, "_history_saves", "capture");
    co_return co_await self.attr("_artifact_store").attr("save_history")(key, nb::bytes(text.data(), text.size()));
}

rt::Task<nb::object> capture_snapshot_token(nb::object self, nb::object warnings) {
    nb::object sandbox = ready_sandbox(self);
    if (sandbox.is_none()) raise_message(err::SnapshotError, kNothingToSnapshot);
    ExtraSecretValues masked(output_secrets(self));
    if (warnings.is_none()) warnings = nb::list();
    nb::object config = config_of(self);
    bool strict = rt::truthy(config.attr("strict_snapshot"));
    // The screen size first: a refusal must leave neither a trajectory nor a snapshot behind.
    nb::object dimensions = co_await read_dimensions(self, sandbox, warnings, strict);

    nb::object history_ref = nb::none();
    nb::object ctx = self.attr("_run_ctx");
    nb::object history = ctx.is_none() ? nb::none() : ctx.attr("_captured_history");
    nb::object agent = self.attr("_agent");
    if (PyList_Check(history.ptr()) && PyList_GET_SIZE(history.ptr()) > 0) {
        auto saved = co_await rt::capture(save_trajectory(self, history));
        if (saved) {
            history_ref = saved.value();
        } else {
            if (saved.cancelled()) saved.rethrow();
            nb::object exc = saved.exception();
            if (is_not_implemented(exc)) {
                metrics::inc_snapshot_failure(nb::str("history_store_unsupported"));
                if (strict) raise_message(err::SnapshotError, kStoreCannotPersist);
                nb::object error = err::ArtifactStoreError(rt::str_of(kNoHistoryMessage));
                record(self, error, err::ArtifactStoreError, "save_history", warnings);
            } else if (rt::is_instance(exc, err::SnapshotError)) {
                saved.rethrow();
            } else {
                metrics::inc_snapshot_failure(nb::str("history_save_failed"));
                if (strict) {
                    rt::raise_from(translate_error(exc, "runner.save_history", err::SnapshotError), exc);
                }
                record(self, exc, err::ArtifactStoreError, "save_history", warnings);
            }
        }
    } else if (!agent.is_none() && !rt::truthy(agent.attr("supports_trajectory_persistence"))) {
        metrics::inc_snapshot_failure(nb::str("agent_trajectory_not_supported"));
        if (strict) {
            raise_message(err::SnapshotError, "Agent " + quoted(config.attr("agent")) +
                                               " does not capture trajectory history, so the snapshot would resume "
                                               "with no agent memory. Use an agent that supports it, or set "
                                               "strict_snapshot=False.");
        }
        logger.get().attr("warning")("agent_trajectory_not_persisted", "session_id"_a = session_id_of(self),
                                     "agent"_a = config.attr("agent"), "hint"_a = kNotPersistedHint);
    }

    double start = now();
    nb::object ref = co_await sandbox.attr("snapshot")();
    metrics::record_snapshot_seconds(nb::float_(now() - start), config.attr("sandbox"));
    nb::object token = resume_token_cls.get()(
        "provider"_a = config.attr("sandbox"), "sandbox_ref"_a = ref, "ref_kind"_a = "snapshot",
        "dimensions"_a = dimensions, "history_ref"_a = history_ref, "model"_a = config.attr("model"));
    self.attr("_pending_token") = token;
    co_await self.attr("_gc_predecessor")(token);
    self.attr("_pending_token") = nb::none();
    co_return token;
}

// After a capture that was cancelled once its snapshot existed: that snapshot becomes the runner's
// own. True when there was one.
bool adopt_pending_token(nb::handle self) {
    nb::object token = self.attr("_pending_token");
    if (token.is_none()) return false;
    self.attr("_pending_token") = nb::none();
    self.attr("_snapshot_token") = token;
    self.attr("_snapshotted") = true;
    return true;
}

bool same_ref(nb::handle successor, const char* field, nb::handle ref) {
    return !successor.is_none() && rt::equals(successor.attr(field), ref);
}

rt::Task<void> gc_predecessor(nb::object self, nb::object successor) {
    nb::object predecessor = self.attr("_predecessor_token");
    if (predecessor.is_none() || rt::truthy(config_of(self).attr("keep_snapshot_history"))) co_return;
    nb::object sandbox = ready_sandbox(self);
    nb::object ref = predecessor.attr("sandbox_ref");
    // What the new token names is never released, even when a provider hands back a reference it
    // gave before.
    if (!sandbox.is_none() && rt::truthy(ref) && !same_ref(successor, "sandbox_ref", ref)) {
        auto out = co_await rt::capture([](nb::object sandbox, nb::object ref) -> rt::Task<void> {
            co_await sandbox.attr("delete_snapshot")(ref);
            if (rt::truthy(sandbox.attr("deletes_snapshots"))) metrics::inc_snapshot_gc(nb::str("snapshot"));
        }(sandbox, ref));
        if (!out) {
            if (out.cancelled()) out.rethrow();
            logger.get().attr("warning")("gc_snapshot_failed", "ref"_a = ref, "exc_info"_a = out.exception());
        }
    }
    nb::object history = predecessor.attr("history_ref");
    if (!history.is_none() && rt::truthy(history) && !same_ref(successor, "history_ref", history)) {
        auto out = co_await rt::capture(self.attr("_artifact_store").attr("delete_history")(history));
        if (out) {
            metrics::inc_snapshot_gc(nb::str("history"));
        } else {
            if (out.cancelled()) out.rethrow();
            logger.get().attr("warning")("gc_history_failed", "ref"_a = history, "exc_info"_a = out.exception());
        }
    }
    self.attr("_predecessor_token") = nb::none();
}

// ---- task end ---------------------------------------------------------------------------------------

rt::Task<nb::object> save_recording(nb::object self, nb::object recording, nb::object warnings) {
    if (recording.is_none()) co_return nb::none();
    auto out = co_await rt::capture([](nb::object self, nb::object recording) -> rt::Task<nb::object> {
        nb::object data = recording[0];
        nb::object ext = recording[1];
        nb::object key = next_key(self, "_recording_saves", "recording");
        co_return co_await self.attr("_artifact_store").attr("save_recording")(key, data, ext);
    }(self, recording));
    if (out) co_return std::move(out.value());
    if (out.cancelled()) out.rethrow();
    metrics::inc_artifact_upload_failure(nb::str("recording"));
    record(self, out.exception(), err::ArtifactStoreError, "recording_upload", warnings);
    co_return nb::none();
}

// The GIF of the kept frames, stitched on the worker pool, or None.
rt::Task<nb::object> stitch(nb::object self, nb::object frames) {
    auto stitcher = recording_attr("ScreenshotStitcher");
    if (!stitcher) co_return nb::none();
    auto out = co_await rt::capture(rt::in_thread(stitcher->attr("stitch"), frames));
    if (out) co_return std::move(out.value());
    if (out.cancelled()) out.rethrow();
    logger.get().attr("warning")("recording_stitch_failed", "session_id"_a = session_id_of(self),
                                 "exc_info"_a = out.exception());
    co_return nb::none();
}

rt::Task<nb::object> upload_recording(nb::object self, nb::object warnings) {
    nb::object recorder = self.attr("_recorder");
    if (!recorder.is_none()) {
        nb::object video = co_await stop_recorder(self, recorder);
        nb::object url = co_await self.attr("_save_recording")(video, warnings);
        if (!url.is_none()) co_return nb::make_tuple(url, "UPLOADED");
    }
    nb::list frames = copy_of(self, "_screenshot_bytes");
    if (nb::len(frames) > 0) {
        logger.get().attr("debug")("recording_stitch_fallback", "frames"_a = nb::len(frames));
        nb::object gif = co_await stitch(self, frames);
        nb::object url = co_await self.attr("_save_recording")(gif, warnings);
        if (!url.is_none()) co_return nb::make_tuple(url, "PARTIAL");
    }
    co_return nb::make_tuple(nb::none(), "FAILED");
}

rt::Task<nb::object> retrieve_file(nb::object self, nb::object sandbox, nb::object path, nb::object warnings) {
    auto out = co_await rt::capture([](nb::object self, nb::object sandbox, nb::object path) -> rt::Task<nb::object> {
        nb::object data = co_await sandbox.attr("read_file")(path);
        nb::object url = co_await self.attr("_artifact_store").attr("save_file")(session_id_of(self), path, data);
        logger.get().attr("debug")("file_retrieved", "path"_a = path);
        co_return url;
    }(self, sandbox, path));
    if (out) co_return nb::make_tuple(path, out.value());
    if (out.cancelled()) out.rethrow();
    metrics::inc_artifact_upload_failure(nb::str("file"));
    record(self, out.exception(), err::ArtifactStoreError, "file_retrieval", warnings);
    co_return nb::make_tuple(path, "");
}

rt::Task<nb::object> upload_retrieved_files(nb::object self, nb::object paths, nb::object warnings) {
    nb::dict urls;
    nb::object sandbox = ready_sandbox(self);
    if (sandbox.is_none()) co_return urls;
    nb::list coroutines;
    for (nb::handle path : paths) {
        coroutines.append(rt::wrap(retrieve_file(self, sandbox, nb::borrow(path), warnings), "retrieve_file"));
    }
    nb::object pairs = co_await rt::cached_import("asyncio", "gather")(*coroutines);
    for (nb::handle pair : pairs) urls[pair[0]] = pair[1];
    co_return urls;
}

rt::Task<void> snapshot_on_task_ending(nb::object self, nb::object event, nb::object warnings) {
    auto out = co_await rt::capture(self.attr("_capture_snapshot_token")(warnings));
    if (!out) {
        if (out.cancelled()) {
            if (adopt_pending_token(self)) event.attr("result").attr("resume_token") = self.attr("_snapshot_token");
            out.rethrow();
        }
        nb::object exc = out.exception();
        metrics::inc_snapshot_failure(nb::str("snapshot"));
        if (rt::truthy(config_of(self).attr("strict_snapshot")) && rt::equals(event.attr("event_type"), "TASK_COMPLETED")) {
            rt::raise_from(translate_error(exc, "runner.snapshot_on_task_ending", err::SnapshotError), exc);
        }
        record(self, exc, err::SnapshotError, "snapshot", warnings);
        co_return;
    }
    nb::object token = out.value();
    self.attr("_snapshot_token") = token;
    self.attr("_snapshotted") = true;
    nb::object result = event.attr("result");
    result.attr("resume_token") = token;
    result.attr("metadata")["resume_token"] = rt::str_of(resume_token_to_json(token));
}

rt::Task<nb::object> on_task_ending(nb::object self, nb::object event, nb::object retrieve_files) {
    ExtraSecretValues masked(output_secrets(self));
    self.attr("_recording_stopped") = true;
    nb::list warnings;
    nb::object recording = co_await self.attr("_upload_recording")(warnings);
    nb::object result = event.attr("result");
    if (result.is_none()) co_return event;
    result.attr("screenshot_urls") = copy_of(self, "_screenshot_urls");
    result.attr("recording_url") = recording[0];
    result.attr("recording_status") = recording[1];
    nb::object sandbox = ready_sandbox(self);
    if (rt::equals(result.attr("status"), "COMPLETED") && !sandbox.is_none()) {
        nb::object paths = retrieve_files.is_none() ? nb::object(nb::list()) : retrieve_files;
        if (rt::truthy(paths)) result.attr("file_urls") = co_await self.attr("_upload_retrieved_files")(paths, warnings);
    }
    if (self.attr("_disposition").is(snapshot_disposition.get()) && !sandbox.is_none() && !flag(self, "_snapshotted")) {
        auto out = co_await rt::capture(self.attr("_snapshot_on_task_ending")(event, warnings));
        if (!out) {
            // A strict refusal reaches the caller with the result as patched so far: its warnings too.
            result.attr("warnings").attr("extend")(warnings);
            out.rethrow();
        }
    }
    result.attr("warnings").attr("extend")(warnings);
    co_return event;
}

// ---- teardown ---------------------------------------------------------------------------------------

rt::Task<void> stop_recorder_best_effort(nb::object self) {
    nb::object recorder = self.attr("_recorder");
    if (flag(self, "_recording_stopped") || recorder.is_none()) co_return;
    logger.get().attr("debug")("recorder_stop_best_effort", "path"_a = "teardown");
    // The stop runs to its end even when the teardown's caller is cancelled meanwhile: a stop cut
    // short leaves Playwright's driver and the browser running. It is bounded by its own time-out.
    nb::object recording = co_await rt::to_completion(rt::spawn(stop_recorder(self, recorder)));
    if (!recording.is_none()) {
        auto out = co_await rt::capture([](nb::object self, nb::object recording) -> rt::Task<nb::object> {
            nb::object key = next_key(self, "_recording_saves", "recording");
            co_return co_await self.attr("_artifact_store").attr("save_recording")(key, recording[0], recording[1]);
        }(self, recording));
        if (!out) {
            if (out.cancelled()) out.rethrow();
            metrics::inc_artifact_upload_failure(nb::str("recording"));
            logger.get().attr("warning")("partial_recording_upload_failed", "session_id"_a = session_id_of(self),
                                         "exc_info"_a = out.exception());
        }
    }
    self.attr("_recording_stopped") = true;
}

// The destroy itself, with its bookkeeping: runs as a task of its own, so that a caller that is
// cancelled while it runs does not cut it short. Gives the error to report, or None.
rt::Task<nb::object> destroy_held_sandbox(nb::object self) {
    nb::object sandbox = self.attr("_sandbox");
    if (sandbox.is_none()) co_return nb::none();
    self.attr("_sandbox_ready") = false;
    nb::object backend = config_of(self).attr("sandbox");
    if (flag(self, "_sandbox_counted")) {
        metrics::inc_active_sandboxes(backend, nb::int_(-1));
        self.attr("_sandbox_counted") = false;
    }
    auto out = co_await rt::capture(
        traced("tolvacu.sandbox.destroy", {{"triggered_by", nb::str("cleanup")}}, sandbox.attr("destroy")()));
    if (out.cancelled()) out.rethrow();
    if (self.attr("_sandbox").is(sandbox)) self.attr("_sandbox") = nb::none();
    if (out) co_return nb::none();
    nb::object exc = out.exception();
    logger.get().attr("warning")("sandbox_destroy_error", "session_id"_a = session_id_of(self), "exc_info"_a = exc);
    nb::object error = translate_error(exc, "runner.destroy", err::InternalError, rt::str_of(kDestroyFailed));
    PyException_SetCause(error.ptr(), exc.inc_ref().ptr());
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

rt::Task<nb::object> finalize(nb::object self, nb::object disposition) {
    ExtraSecretValues masked(output_secrets(self));
    nb::object wanted = sandbox_disposition_coerce(disposition);
    auto stopped = co_await rt::capture(self.attr("_stop_recorder_best_effort")());
    nb::object strict_error = nb::none();
    std::exception_ptr cancelled;
    if (!stopped && stopped.cancelled()) cancelled = stopped.error();
    if (!cancelled && wanted.is(snapshot_disposition.get()) && !ready_sandbox(self).is_none() &&
        !flag(self, "_snapshotted")) {
        auto out = co_await rt::capture(self.attr("_capture_snapshot_token")());
        if (out) {
            self.attr("_snapshot_token") = out.value();
            self.attr("_snapshotted") = true;
        } else if (out.cancelled()) {
            cancelled = out.error();
            adopt_pending_token(self);
        } else {
            nb::object exc = out.exception();
            metrics::inc_snapshot_failure(nb::str("snapshot"));
            if (rt::truthy(config_of(self).attr("strict_snapshot"))) {
                strict_error = translate_error(exc, "runner.finalize", err::SnapshotError);
                PyException_SetCause(strict_error.ptr(), exc.inc_ref().ptr());
            } else {
                nb::object error = as_sdk_error(exc, "runner.finalize", err::SnapshotError);
                logger.get().attr("warning")("snapshot_failed", "session_id"_a = session_id_of(self),
                                             "code"_a = rt::attr_or_none(error, "code"), "exc_info"_a = error);
            }
        }
    }
    auto destroyed = co_await rt::capture(self.attr("_destroy_sandbox")());
    unbind_log_context(self);
    if (cancelled) std::rethrow_exception(cancelled);
    if (!destroyed) destroyed.rethrow();
    if (!stopped) stopped.rethrow();
    if (!strict_error.is_none()) raise_error(strict_error);
    if (!destroyed.value().is_none()) raise_error(destroyed.value());
    co_return self.attr("_snapshot_token");
}

rt::Task<void> cleanup(nb::object self) {
    ExtraSecretValues masked(output_secrets(self));
    auto stopped = co_await rt::capture(self.attr("_stop_recorder_best_effort")());
    auto destroyed = co_await rt::capture(self.attr("_destroy_sandbox")());
    unbind_log_context(self);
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
    self.attr("_screenshot_bytes") = nb::list();
    self.attr("_screenshot_urls") = nb::list();
    self.attr("_screenshot_seq") = 0;
    self.attr("_recording_stopped") = false;
    self.attr("_disposition") = rt::import_submodule("types").attr("SandboxDisposition").attr("DESTROY");
    self.attr("_predecessor_token") = nb::none();
    self.attr("_resume_history") = nb::none();
    self.attr("_run_ctx") = nb::none();
    self.attr("_snapshot_token") = nb::none();
    self.attr("_snapshotted") = false;
    self.attr("_pending_token") = nb::none();
    // Beyond the session's state: what the runner's own safeguards keep.
    self.attr("_sandbox_ready") = false;
    self.attr("_sandbox_counted") = false;
    self.attr("_prepare_lock") = rt::cached_import("asyncio", "Lock")();
    self.attr("_stream_secrets") = nb::list();
    self.attr("_log_context_tokens") = nb::none();
    self.attr("_history_saves") = 0;
    self.attr("_recording_saves") = 0;
    self.attr("_frames_seen") = 0;
    self.attr("_frame_stride") = 1;
    self.attr("_kept_frame_bytes") = 0;
}

void init(nb::module_ m) {
    m.doc() = "The agent runner: one session's sandbox, agent, recording, artifacts and resume tokens.";
    rt::import_submodule("errors");
    rt::import_submodule("registry");
    nb::module_ types = rt::import_submodule("types");
    task_warning_cls = types.attr("TaskWarning");
    agent_session_cls = types.attr("AgentSession");
    run_context_cls = types.attr("RunContext");
    resume_token_cls = types.attr("ResumeToken");
    snapshot_disposition = types.attr("SandboxDisposition").attr("SNAPSHOT");
    parse_history_fn = rt::function(&parse_history, {"_parse_history", "_parse_history", kModule}, rt::Sig("data"));

    logger = get_logger("agent_runner");
    m.attr("logger") = logger.get();
    m.attr("_NO_HISTORY_MESSAGE") = kNoHistoryMessage;
    m.attr("_parse_history") = parse_history_fn.get();

    rt::ClassBuilder b("AgentRunner", m);
    b.doc("One session's orchestrator: provisions or restores the sandbox, runs each task's agent loop, stores its "
          "artifacts, captures resume tokens and destroys the sandbox at the end.");
    b.attr("_RECORDER_START_TIMEOUT", nb::float_(kRecorderTimeout));
    b.attr("_RECORDER_STOP_TIMEOUT", nb::float_(kRecorderTimeout));
    b.attr("_MAX_KEPT_FRAMES", nb::int_(kMaxKeptFrames));
    b.attr("_MAX_KEPT_FRAME_BYTES", nb::int_(kMaxKeptFrameBytes));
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
    b.def("_save_screenshot", "self, event", &save_screenshot,
          rt::doc("Store the event's screenshot, if any, under the session's next number; never fails the task."));
    b.def("_capture_snapshot_token", "self, warnings=None", &capture_snapshot_token,
          rt::doc("Save the trajectory, snapshot the sandbox and return the resume token."));
    b.def("_gc_predecessor", "self, successor=None", &gc_predecessor,
          rt::doc("Release the snapshot and trajectory of the token this runner was restored from, except what "
                  "`successor` names."));
    b.def("on_task_ending", "self, event, retrieve_files=None", &on_task_ending,
          rt::doc("Finish the recording and patch the terminal event's result: recording, screenshots, retrieved "
                  "files, resume token and warnings. Returns the event."));
    b.def("_upload_recording", "self, warnings", &upload_recording);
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
