// tolva_computer_use.agent.runner, kit-private: snapshots and resume tokens. A capture reads the
// screen size, saves the agent's trajectory, snapshots the sandbox and makes the token, then
// releases the snapshot and trajectory of the token the runner was restored from; a restore loads
// the saved trajectory back for the agent. The task end captures under the snapshot disposition.
//
// The choices where the obvious reading would misbehave:
//  - A resume token never carries a screen size that was not read: a failed read is a warning
//    (the size shows as 0 x 0) or, under strict_snapshot, a refusal before anything is saved.
//  - A snapshot is never left to nobody: a capture whose caller is cancelled while the predecessor
//    is being released keeps its token (`_pending_token`), which the task end and `finalize` take
//    as the runner's own, so it still reaches the caller as the result's or the session's token.
//  - Each capture saves its trajectory under a name of its own, so a later capture never replaces
//    what an earlier token names; releasing the predecessor never deletes what the new token names.
//    A capture whose snapshot fails deletes the trajectory it saved: every stored trajectory is named
//    by a token that can release it.
//  - A token whose trajectory another store holds (it was made with other artifact settings) is
//    refused with ResumeError before its sandbox is restored: resumed here, the agent would start
//    without its memory, and the resumed run's snapshot would replace the token's while its
//    trajectory stayed where no release of these settings reaches it.
//  - A predecessor's snapshot that the sandbox could delete only once it was gone (OpenSandbox: the
//    sandbox runs from it) is deleted at destroy: a failure of that deletion is a warning on the
//    result the runner has not handed out yet (`_open_result`, a Layer 1 run's: its caller receives
//    the terminal event after the teardown). A result handed out before stays as it was.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/agent/_runner.hpp"
#include "tolva_computer_use/artifact/base.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/metrics.hpp"
#include "tolva_computer_use/sandbox/base.hpp"
#include "tolva_computer_use/types.hpp"

#include <optional>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::runner {

namespace {

constexpr const char* kNoHistoryMessage =
    "The artifact store cannot persist agent trajectory history, so a resumed run starts with no agent memory. Use "
    "an artifact store that supports history to keep it.";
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
constexpr const char* kNotPersistedHint =
    "This agent does not capture conversation trajectory; the resumed sandbox will restart with no prior agent "
    "memory.";
constexpr const char* kNotSeededHint =
    "history_ref is set but this agent does not seed prior trajectory; the resumed run will start with no agent "
    "memory.";

rt::Pinned parse_history_fn;

// On a worker: the saved trajectory's bytes, strictly UTF-8, parsed as JSON; the array, or None for
// any other value. A 64 MiB trajectory must not hold the event loop.
nb::object parse_history(nb::object data) {
    PyObject* text = nullptr;
    {
        rt::Buffer buffer(data);
        std::string_view bytes = buffer.bytes();
        text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    }
    if (!text) throw nb::python_error();
    nb::object value = rt::cached_import("json", "loads")(nb::steal(text));
    return PyList_Check(value.ptr()) ? value : nb::none();
}

// (width, height) as two positive whole numbers, or nullopt.
std::optional<nb::object> dimensions_of(nb::handle value) {
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        return std::nullopt;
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
    rt::Local given;
    auto read = co_await rt::attempt([&]() -> rt::Task<std::optional<nb::object>> {
        given = co_await sandbox.attr("get_dimensions")();
        co_return dimensions_of(given);
    });
    if (read && read.value()) co_return std::move(*read.value());
    rt::Local failure = read ? nb::handle(PyExc_ValueError)("get_dimensions() gave " + rt::safe_repr(given) +
                                                            ", not a (width, height) pair of positive whole numbers")
                             : read.exception();
    rt::Local error = translate_error(failure, "runner.get_dimensions", err::SnapshotError,
                                      rt::str_of(strict ? kNoDimensionsStrict : kNoDimensions));
    if (strict) rt::raise_from(error, failure);
    rt::set_cause(error, failure);
    record(self, error, err::SnapshotError, "get_dimensions", warnings);
    co_return nb::make_tuple(0, 0);
}

rt::Task<nb::object> save_trajectory(nb::object self, nb::object history) {
    rt::Local config = config_of(self);
    // ASCII (json.dumps escapes every other character), so its length is its size in bytes.
    rt::Local data = nb::steal(PyUnicode_AsASCIIString(rt::cached_import("json", "dumps")(history).ptr()));
    if (!data.is_valid()) throw nb::python_error();
    std::string_view text(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    metrics::record_snapshot_history_bytes(nb::int_(text.size()));
    rt::Local limit = config.attr("trajectory_max_bytes");
    if (!limit.is_none() && rt::compare(nb::int_(text.size()), limit, Py_GT)) {
        metrics::inc_snapshot_failure(nb::str("history_too_large"));
        raise_message(err::SnapshotError, "The agent trajectory (" + std::to_string(text.size()) +
                                              " bytes) exceeds trajectory_max_bytes (" + rt::utf8(nb::str(limit)) +
                                              "). Raise trajectory_max_bytes or split the task into shorter runs.");
    }
    rt::Local key = next_key(self, "_history_saves", "capture");
    co_return co_await self.attr("_artifact_store").attr("save_history")(key, data);
}

// The reference the trajectory was saved under, or None when it could not be saved: a warning,
// or under strict_snapshot a refusal.
rt::Task<nb::object> save_trajectory_for_token(nb::object self, nb::object history, nb::object warnings, bool strict) {
    auto saved = co_await rt::attempt(save_trajectory(self, history));
    if (saved) co_return std::move(saved.value());
    rt::Local exc = saved.exception();
    if (is_not_implemented(exc)) {
        metrics::inc_snapshot_failure(nb::str("history_store_unsupported"));
        if (strict) raise_message(err::SnapshotError, kStoreCannotPersist);
        rt::Local error = err::ArtifactStoreError(rt::str_of(kNoHistoryMessage));
        record(self, error, err::ArtifactStoreError, "save_history", warnings);
    } else if (rt::is_instance(exc, err::SnapshotError)) {
        saved.rethrow();
    } else {
        metrics::inc_snapshot_failure(nb::str("history_save_failed"));
        if (strict) rt::raise_from(translate_error(exc, "runner.save_history", err::SnapshotError), exc);
        record(self, exc, err::ArtifactStoreError, "save_history", warnings);
    }
    co_return nb::none();
}

// Deletes the trajectory saved for a capture whose snapshot failed. One that cannot be deleted is
// still stored under a name no token has: a warning names it.
rt::Task<void> discard_trajectory(nb::object self, nb::object ref, nb::object warnings) {
    auto deleted = co_await rt::attempt(self.attr("_artifact_store").attr("delete_history")(ref));
    if (deleted) co_return;
    rt::Local exc = deleted.exception();
    std::string message = "The agent trajectory " + quoted(ref) +
                          " saved for a snapshot that failed could not be deleted, so it is still stored. Delete "
                          "it from the artifact store.";
    rt::Local error = translate_error(exc, "runner.discard_history", err::ArtifactStoreError,
                                      mask_output(rt::str_of(message)));
    rt::set_cause(error, exc);
    record(self, error, err::ArtifactStoreError, "discard_history", warnings);
}

bool same_ref(nb::handle successor, const char* field, nb::handle ref) {
    return !successor.is_none() && rt::equals(successor.attr(field), ref);
}

// The kit's error for a predecessor's snapshot or trajectory that could not be deleted: a built-in
// provider's own error names it; any other failure is told in `what`'s words.
nb::object not_released(nb::handle exc, nb::handle ref, ErrorRef error_cls, const char* operation, const char* what) {
    if (rt::is_instance(exc, err::TolvaComputerUseError)) return nb::borrow(exc);
    std::string message = std::string("The ") + what + " " + quoted(ref) +
                          " of the resume token this run resumed from could not be deleted, so it is still "
                          "stored. Release that token again with client.release().";
    nb::object error =
        translate_error(exc, std::string("runner.") + operation, error_cls, mask_output(rt::str_of(message)));
    rt::set_cause(error, exc);
    return error;
}

// The predecessor's snapshot or trajectory that could not be deleted is still stored (a snapshot is
// billed): one warning line naming it, and a TaskWarning on the result that names it too.
void warn_not_released(nb::handle self, nb::handle exc, const char* event, nb::handle ref, ErrorRef error_cls,
                       const char* operation, const char* what, nb::handle warnings) {
    nb::object error = not_released(exc, ref, error_cls, operation, what);
    logger.warning_in_one_line(event, error, "session_id"_a = session_id_of(self), "ref"_a = ref);
    append_warning(error, error_cls, nb::str(operation), warnings);
}

// The store of the runner's settings as a person would name it.
std::string store_name(nb::handle self) {
    nb::object store = self.attr("_artifact_store");
    nb::object root = rt::attr_or_none(store, "_root");
    if (!root.is_none()) return "the local artifact directory " + quoted(root);
    nb::object bucket = rt::attr_or_none(store, "_bucket");
    if (!bucket.is_none()) return "the object store bucket " + quoted(bucket);
    return "the artifact store " + quoted(config_of(self).attr("artifact"));
}

// A token whose trajectory another store holds is refused before its sandbox is restored: resumed
// here, the agent would start without its memory, and the resumed run's snapshot would replace the
// token's, leaving the trajectory where no release of these settings reaches it.
nb::object foreign_history_refusal(nb::handle self, nb::handle ref) {
    std::string message = "The resume token's agent trajectory " + quoted(ref) + " is not in " + store_name(self) +
                          ", so the resumed agent would start without its memory. Resume with the artifact "
                          "settings that made the token.";
    return err::ResumeError(mask_output(rt::str_of(message)));
}

// A resume whose agent starts without its memory says so on the next task's result (a warning
// with the operation "load_history"), not only in a log line.
void warn_memory_lost(nb::handle self, ErrorRef cls, const std::string& message) {
    nb::object error = cls(mask_output(rt::str_of(message)));
    append_warning(error, cls.cls(), nb::str("load_history"), self.attr("_resume_warnings"));
}

}  // namespace

void init_snapshots(nb::module_ m) {
    parse_history_fn = rt::function(&parse_history, {"_parse_history", "_parse_history", kModule}, rt::Sig("data"));
    m.attr("_NO_HISTORY_MESSAGE") = kNoHistoryMessage;
    m.attr("_parse_history") = parse_history_fn.get();
}

rt::Task<void> load_resume_history(nb::object self, nb::object token) {
    self.attr("_resume_history") = nb::none();
    self.attr("_resume_warnings") = nb::list();
    rt::Local ref = token.attr("history_ref");
    if (ref.is_none() || !rt::truthy(ref)) co_return;
    rt::Local config = config_of(self);
    rt::Local agent = self.attr("_agent");
    rt::Local sid = session_id_of(self);
    if (!agent.is_none() && !rt::truthy(agent.attr("supports_trajectory_persistence"))) {
        if (rt::truthy(config.attr("strict_snapshot"))) {
            raise_message(err::ResumeError, "Agent " + quoted(config.attr("agent")) +
                                                " cannot load the trajectory history in this resume token, so "
                                                "resuming would silently lose the agent's memory. Resume with the "
                                                "agent that created the token, or set strict_snapshot=False.");
        }
        logger.warning("agent_trajectory_not_supported", "session_id"_a = sid, "agent"_a = config.attr("agent"),
                       "hint"_a = kNotSeededHint);
        warn_memory_lost(self, err::ResumeError,
                         "Agent " + quoted(config.attr("agent")) +
                             " does not load the trajectory history in the resume token, so the resumed agent "
                             "started without its memory of the earlier run. Resume with the agent that made the "
                             "token to keep it.");
        co_return;
    }
    auto loaded = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local data = co_await self.attr("_artifact_store").attr("load_history")(ref);
        co_return co_await rt::in_thread(parse_history_fn.get(), data);
    });
    if (loaded) {
        if (!loaded.value().is_none()) self.attr("_resume_history") = loaded.value();
        co_return;
    }
    rt::Local exc = loaded.exception();
    if (is_not_implemented(exc)) {
        logger.warning("artifact_store_no_history", "session_id"_a = sid);
        warn_memory_lost(self, err::ArtifactStoreError,
                         "The artifact store cannot load the agent trajectory " + quoted(ref) +
                             " of the resume token, so the resumed agent started without its memory of the earlier "
                             "run. Resume with the artifact settings that made the token to keep it.");
    } else if (artifact::is_foreign_history_refusal(exc)) {
        rt::raise_from(foreign_history_refusal(self, ref), exc);
    } else {
        logger.warning("load_history_failed", "session_id"_a = sid, "exc_info"_a = exc);
        warn_memory_lost(self, err::ArtifactStoreError,
                         "The agent trajectory " + quoted(ref) + " of the resume token could not be loaded (" +
                             excerpt(exception_text(exc), 200) +
                             "), so the resumed agent started without its memory of the earlier run.");
    }
}

rt::Task<nb::object> capture_snapshot_token(nb::object self, nb::object warnings) {
    rt::Local sandbox = ready_sandbox(self);
    if (sandbox.is_none()) raise_message(err::SnapshotError, kNothingToSnapshot);
    ExtraSecretValues masked(output_secrets(self));
    if (warnings.is_none()) warnings = nb::list();
    rt::Local config = config_of(self);
    bool strict = rt::truthy(config.attr("strict_snapshot"));
    // The screen size first: a refusal must leave neither a trajectory nor a snapshot behind.
    rt::Local dimensions = co_await read_dimensions(self, sandbox, warnings, strict);

    rt::Local history_ref = nb::none();
    rt::Local ctx = self.attr("_run_ctx");
    rt::Local history = ctx.is_none() ? nb::none() : ctx.attr("_captured_history");
    rt::Local agent = self.attr("_agent");
    if (PyList_Check(history.ptr()) && PyList_GET_SIZE(history.ptr()) > 0) {
        history_ref = co_await save_trajectory_for_token(self, history, warnings, strict);
    } else if (!agent.is_none() && !rt::truthy(agent.attr("supports_trajectory_persistence"))) {
        metrics::inc_snapshot_failure(nb::str("agent_trajectory_not_supported"));
        if (strict) {
            raise_message(err::SnapshotError, "Agent " + quoted(config.attr("agent")) +
                                                  " does not capture trajectory history, so the snapshot would "
                                                  "resume with no agent memory. Use an agent that supports it, or "
                                                  "set strict_snapshot=False.");
        }
        logger.warning("agent_trajectory_not_persisted", "session_id"_a = session_id_of(self),
                       "agent"_a = config.attr("agent"), "hint"_a = kNotPersistedHint);
    }

    double start = now();
    auto snapshotted = co_await rt::attempt(sandbox.attr("snapshot")());
    if (!snapshotted) {
        // A sandbox that keeps no snapshots is not asked again (trying again cannot help), and the
        // trajectory saved for this token goes with it: no token will ever name it.
        if (is_not_implemented(snapshotted.exception())) self.attr("_snapshots_unsupported") = true;
        if (!history_ref.is_none()) co_await discard_trajectory(self, history_ref, warnings);
        snapshotted.rethrow();
    }
    rt::Local ref = snapshotted.value();
    metrics::record_snapshot_seconds(nb::float_(now() - start), config.attr("sandbox"));
    rt::Local token = types_class("ResumeToken")("provider"_a = config.attr("sandbox"), "sandbox_ref"_a = ref,
                                                 "ref_kind"_a = "snapshot", "dimensions"_a = dimensions,
                                                 "history_ref"_a = history_ref, "model"_a = config.attr("model"));
    self.attr("_pending_token") = token;
    co_await gc_predecessor(self, token, warnings);
    self.attr("_pending_token") = nb::none();
    co_return token;
}

bool adopt_pending_token(nb::handle self) {
    nb::object token = self.attr("_pending_token");
    if (token.is_none()) return false;
    self.attr("_pending_token") = nb::none();
    self.attr("_snapshot_token") = token;
    self.attr("_snapshotted") = true;
    return true;
}

rt::Task<void> gc_predecessor(nb::object self, nb::object successor, nb::object warnings) {
    rt::Local predecessor = self.attr("_predecessor_token");
    if (predecessor.is_none() || rt::truthy(config_of(self).attr("keep_snapshot_history"))) co_return;
    if (warnings.is_none()) warnings = nb::list();
    rt::Local sandbox = ready_sandbox(self);
    rt::Local ref = predecessor.attr("sandbox_ref");
    // What the new token names is never released, even when a provider hands back a reference it
    // gave before.
    if (!sandbox.is_none() && rt::truthy(ref) && !same_ref(successor, "sandbox_ref", ref)) {
        auto deleted = co_await rt::attempt([&]() -> rt::Task<void> {
            co_await sandbox.attr("delete_snapshot")(ref);
            if (rt::truthy(sandbox.attr("deletes_snapshots"))) metrics::inc_snapshot_gc(nb::str("snapshot"));
        });
        if (!deleted) {
            warn_not_released(self, deleted.exception(), "gc_snapshot_failed", ref, err::SnapshotError,
                              "gc_snapshot", "snapshot", warnings);
        }
    }
    rt::Local history = predecessor.attr("history_ref");
    if (!history.is_none() && rt::truthy(history) && !same_ref(successor, "history_ref", history)) {
        auto deleted = co_await rt::attempt(self.attr("_artifact_store").attr("delete_history")(history));
        if (deleted) {
            metrics::inc_snapshot_gc(nb::str("history"));
        } else {
            warn_not_released(self, deleted.exception(), "gc_history_failed", history, err::ArtifactStoreError,
                              "gc_history", "agent trajectory", warnings);
        }
    }
    self.attr("_predecessor_token") = nb::none();
}

void warn_deletes_failed_at_destroy(nb::handle self, nb::handle sandbox) {
    nb::list failed = take_deletes_failed_at_destroy(sandbox);
    nb::object result = rt::attr_or_none(self, "_open_result");
    // A result already handed out stays as it was: the provider's own line has told the failure.
    if (failed.size() == 0 || result.is_none()) return;
    ExtraSecretValues masked(output_secrets(self));
    nb::object warnings = result.attr("warnings");
    for (nb::handle pair : failed) {
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) continue;
        nb::object error = not_released(pair[1], pair[0], err::SnapshotError, "gc_snapshot", "snapshot");
        append_warning(error, err::SnapshotError, nb::str("gc_snapshot"), warnings);
    }
}

nb::object snapshot_failure(nb::handle self, nb::handle exc, const char* operation) {
    if (!is_not_implemented(exc)) return translate_error(exc, operation, err::SnapshotError);
    // Trying again cannot help: say that this sandbox keeps no snapshots, and what would.
    nb::object sandbox = config_of(self).attr("sandbox");
    nb::object error = translate_error(
        exc, operation, err::SnapshotError,
        rt::str_of("The sandbox " + quoted(sandbox) +
                   " keeps no snapshots, so disposition='snapshot' gives no resume token there. Use a sandbox "
                   "that keeps them (e2b or opensandbox) to resume later, or the disposition 'destroy'."));
    rt::set_cause(error, exc);
    return error;
}

rt::Task<void> snapshot_on_task_ending(nb::object self, nb::object event, nb::object warnings) {
    // Captured, not attempted: a capture cancelled once its snapshot exists still hands its token
    // to the result before the cancellation goes on.
    auto out = co_await rt::capture(capture_snapshot_token(self, warnings));
    if (!out) {
        if (out.cancelled()) {
            if (adopt_pending_token(self)) event.attr("result").attr("resume_token") = self.attr("_snapshot_token");
            out.rethrow();
        }
        rt::Local exc = out.exception();
        metrics::inc_snapshot_failure(nb::str("snapshot"));
        if (rt::truthy(config_of(self).attr("strict_snapshot")) &&
            rt::equals(event.attr("event_type"), "TASK_COMPLETED")) {
            rt::raise_from(snapshot_failure(self, exc, "runner.snapshot_on_task_ending"), exc);
        }
        record(self, is_not_implemented(exc) ? snapshot_failure(self, exc, "runner.snapshot") : nb::object(exc),
               err::SnapshotError, "snapshot", warnings);
        co_return;
    }
    rt::Local token = out.value();
    self.attr("_snapshot_token") = token;
    self.attr("_snapshotted") = true;
    rt::Local result = event.attr("result");
    result.attr("resume_token") = token;
    result.attr("metadata")["resume_token"] = rt::str_of(resume_token_to_json(token));
}

}  // namespace tolva::cu::runner
