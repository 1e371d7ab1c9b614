// tolva_computer_use.agent.runner, kit-private: the recording of the live view and its GIF
// fallback. The recorder starts once the live view is up and stops at the task end (or, at the
// latest, in the teardown); without a recorder the runner hands each step screenshot to a GIF
// animation that encodes it on the worker pool as it arrives, so the runner keeps no screenshot
// and the task end only waits for the last frame. Each recording is stored under a name of its
// own.
//
// The recorder and the animation come from `tolva_computer_use.recording`, looked up at each use;
// without that module the runner records nothing and keeps no frame (status "FAILED").
//
// The recorder's browser and Playwright's driver run outside the process, and only a stop ends
// them: a runner dropped without its teardown (a session an application lost) would leave them
// running for as long as the event loop runs, and a loop that ends first (asyncio.run returning)
// would leave them running beyond it, their pipes open on a closed loop. So each recorder has a
// release bound to its loop (`_RecorderRelease`, runtime/loop_release.hpp) whose cleanup stops it
// and holds the recorder, never the runner: the runner's collection asks for it (a finalizer,
// `_recorder_watch`), and the loop's shutdown runs it to its end when the runner was not collected
// first, or when the shutdown's cancellation of every task cut the stop short. A recorder that its
// runner stopped, or that failed to start, is watched no more.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/agent/_runner.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/types.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/metrics.hpp"

#include <optional>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::runner {

namespace {

constexpr const char* kRecordingModule = "tolva_computer_use.recording";

std::optional<nb::object> recording_attr(const char* name) { return rt::try_import_attr(kRecordingModule, name); }

// `awaitable` within `timeout` seconds (None: no limit), as asyncio.wait_for runs it.
nb::object bounded(nb::object awaitable, nb::handle timeout) {
    return rt::cached_import("asyncio", "wait_for")(awaitable, timeout);
}

// The animation's GIF of the frames taken so far, or None.
rt::Task<nb::object> animated_gif(nb::object self, nb::object animation) {
    auto out = co_await rt::attempt(animation.attr("gif")());
    if (out) co_return std::move(out.value());
    logger.warning("recording_stitch_failed", "session_id"_a = session_id_of(self), "exc_info"_a = out.exception());
    co_return nb::none();
}

// ---- the recorder of a dropped runner --------------------------------------------------------------

rt::Pinned release_class;
rt::Pinned release_when_collected_fn;

// The release's cleanup. `runner` is a weak reference: still alive, the loop is shutting down
// under it.
rt::Task<void> stop_unclosed_recorder(nb::object recorder, nb::object session_id, nb::object runner) {
    rt::Local at = runner().is_none() ? nb::str("runner_collected") : nb::str("loop_shutdown");
    auto stopped = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local stopping = bounded(recorder.attr("stop_best_effort")(), nb::float_(kRecorderTimeout));
        co_return co_await stopping;
    });
    if (stopped) {
        logger.warning("recorder_stopped_when_dropped", "session_id"_a = session_id, "at"_a = at);
    } else {
        logger.warning("recorder_stop_when_dropped_failed", "session_id"_a = session_id, "at"_a = at,
                       "exc_info"_a = stopped.exception());
    }
}

// The finalizer's callback: runs wherever the runner is collected (any thread, the cycle collector)
// and only hands the stop to the recorder's loop.
void release_when_collected(nb::object release) {
    try {
        rt::release_dropped(std::move(release));
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("stopping the recorder of a dropped runner");
    }
}

void unwatch_recorder(nb::handle self) {
    nb::object watch = rt::attr_or_none(self, "_recorder_watch");
    if (watch.is_none()) return;
    self.attr("_recorder_watch") = nb::none();
    // (runner, callback, (release,), kwargs) while the runner lives: the release is not needed.
    nb::object detached = watch.attr("detach")();
    if (!detached.is_none()) rt::dismiss_release(nb::object(detached[2])[0]);
}

void watch_recorder(nb::handle self, nb::handle recorder) {
    unwatch_recorder(self);
    if (!release_when_collected_fn) {
        release_when_collected_fn =
            nb::cpp_function([](nb::object release) { release_when_collected(std::move(release)); });
    }
    nb::object kept = nb::borrow(recorder);
    nb::object session_id = session_id_of(self);
    nb::object runner = rt::cached_import("weakref", "ref")(self);
    nb::object cleanup = nb::cpp_function(
        [kept, session_id, runner]() { return rt::wrap(stop_unclosed_recorder(kept, session_id, runner)); });
    nb::object release = release_class.get()(cleanup, rt::running_loop());
    nb::object watch = rt::cached_import("weakref", "finalize")(self, release_when_collected_fn.get(), release);
    // At the interpreter's exit the loop is long gone.
    watch.attr("atexit") = false;
    self.attr("_recorder_watch") = watch;
}

}  // namespace

void init_recording(nb::module_ m) {
    release_class = rt::define_loop_release(
        m, "_RecorderRelease",
        "The stop of a live-view recorder that its runner did not stop: run once its runner is collected, "
        "or at the loop's shutdown.");
}

rt::Task<void> start_recording(nb::object self, nb::object stream_url) {
    auto probe = recording_attr("is_playwright_available");
    if (!probe || !rt::truthy((*probe)())) {
        logger.debug("recorder_unavailable", "fallback"_a = "screenshot_stitching");
        co_return;
    }
    long requested = rt::cancel_requests();
    auto started = co_await rt::attempt([&]() -> rt::Task<void> {
        rt::Local recorder = rt::import_attr(kRecordingModule, "PlaywrightRecorder")();
        self.attr("_recorder") = recorder;
        watch_recorder(self, recorder);
        self.attr("_recording_stopped") = false;
        self.attr("_recorder_filmed") = false;
        co_await bounded(recorder.attr("start")(stream_url), self.attr("_RECORDER_START_TIMEOUT"));
        logger.debug("recorder_started");
    });
    // A cancellation of the caller that the start swallowed (caught, or turned into an ordinary
    // failure) is raised all the same: the preparation's roll-back stops a recorder that started.
    std::exception_ptr swallowed = rt::cancelled_since(requested);
    if (started && !swallowed) co_return;
    if (!started) {
        // Most often Playwright's browser is not installed (tolva-computer-use-setup was never run):
        // the run goes on with the GIF fallback, and one line says why.
        if (!swallowed) {
            logger.warning_in_one_line("recorder_start_failed", started.exception(),
                                       "session_id"_a = session_id_of(self));
        }
        // A start that failed has released what it had acquired.
        unwatch_recorder(self);
        self.attr("_recorder") = nb::none();
    }
    if (swallowed) std::rethrow_exception(swallowed);
}

// A recorder that does not answer in time, or fails although it should not, gives none.
rt::Task<nb::object> stop_recorder(nb::object self, nb::object recorder) {
    rt::Local timeout = self.attr("_RECORDER_STOP_TIMEOUT");
    auto out = co_await rt::attempt(bounded(recorder.attr("stop_best_effort")(), timeout));
    // Watched until the stop has ended: one cut short by the loop's shutdown runs again there.
    if (rt::attr_or_none(self, "_recorder").is(recorder)) unwatch_recorder(self);
    if (out) co_return std::move(out.value());
    rt::Local exc = out.exception();
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TimeoutError)) {
        logger.warning("recorder_stop_timeout", "session_id"_a = session_id_of(self), "timeout"_a = timeout);
    } else {
        logger.warning("recorder_stop_failed", "session_id"_a = session_id_of(self), "exc_info"_a = exc);
    }
    co_return nb::none();
}

// Every screenshot goes to the animation: which become frames, and for how long each shows, is
// its own choice (the newest always the last frame, every screenshot's time counted).
void keep_frame(nb::handle self, nb::handle data) {
    nb::object animation = self.attr("_animation");
    if (animation.is_none()) {
        auto make = recording_attr("ScreenshotAnimation");
        if (!make) return;
        animation = (*make)();
        self.attr("_animation") = animation;
    }
    animation.attr("add")(data);
}

namespace {

std::string recording_name(nb::handle ext) {
    return "The recording (" + rt::utf8(nb::str(ext)) + ")";
}

// The store's save of a recording, within the bounds of uploads.
rt::Task<nb::object> store_recording(nb::object self, nb::object recording) {
    rt::Local data = recording[0];
    rt::Local ext = recording[1];
    rt::Local key = next_key(self, "_recording_saves", "recording");
    rt::Local store = self.attr("_artifact_store");
    nb::object save = nb::cpp_function([store, key, data, ext]() { return store.attr("save_recording")(key, data, ext); });
    co_return co_await bounded_save(self, recording_name(ext), save, true);
}

// A recording that was not made: a warning saying why, with the code of `cls` (the recording's own
// upload failures have theirs already).
void warn_no_recording(nb::handle self, nb::handle warnings, const std::string& why, ErrorRef cls) {
    nb::object error = cls(mask_output(rt::str_of("No recording of this task was kept: " + why + ".")));
    record(self, error, cls, "recording", warnings);
}

// Why a task has no recording when nothing failed on the way: what a recording takes is named (a
// live view and its recorder, or step screenshots for the GIF). `missing` is set when the GIF's
// module is not installed.
std::string nothing_to_record(nb::handle self, bool& missing) {
    nb::object url = self.attr("_stream_url");
    std::string view = !PyUnicode_Check(url.ptr()) || PyUnicode_GET_LENGTH(url.ptr()) == 0
                           ? "the sandbox has no live view to record"
                           : "its live view was not recorded (that takes the extra recording and Playwright's "
                             "Chromium, installed once by tolva-computer-use-setup; the log line "
                             "recorder_start_failed or recorder_unavailable says which was missing)";
    missing = !recording_attr("ScreenshotAnimation");
    std::string frames = missing ? "the GIF of its step screenshots takes the extra recording (Pillow)"
                                 : "no step of the task carried a screenshot to make a GIF of";
    return view + ", and " + frames;
}

}  // namespace

rt::Task<nb::object> save_recording(nb::object self, nb::object recording, nb::object warnings) {
    if (recording.is_none()) co_return nb::none();
    auto out = co_await rt::attempt(store_recording(self, recording));
    if (out) co_return std::move(out.value());
    metrics::inc_artifact_upload_failure(nb::str("recording"));
    nb::object error = not_kept(recording_name(recording[1]), out.exception(), "runner.save_recording");
    record(self, error, err::ArtifactStoreError, "recording_upload", warnings);
    co_return nb::none();
}

rt::Task<nb::object> upload_recording(nb::object self, nb::object warnings, bool recorder_is_fresh) {
    rt::Local recorder = self.attr("_recorder");
    size_t warned_before = nb::len(warnings);
    std::string why;
    if (!recorder.is_none() && recorder_is_fresh) {
        // Run to its end even when the waiting caller is cancelled meanwhile: the recorder counts as
        // stopped already, so a stop cut short would leave its driver and browser running unwatched.
        rt::Local video = co_await rt::to_completion(rt::spawn(stop_recorder(self, recorder)));
        if (video.is_none()) why = "the live view's recorder gave no video (its log lines say why)";
        rt::Local url = co_await save_recording(self, video, warnings);
        if (!url.is_none()) co_return nb::make_tuple(url, "UPLOADED");
    }
    rt::Local animation = self.attr("_animation");
    if (!animation.is_none() && nb::cast<long>(animation.attr("offered")) > 0) {
        logger.debug("recording_stitch_fallback", "frames"_a = animation.attr("offered"));
        rt::Local gif = co_await animated_gif(self, animation);
        if (gif.is_none()) {
            nb::object failure = rt::attr_or_none(animation, "failure");
            why = (why.empty() ? "" : why + "; and ") + "the GIF of the step screenshots could not be made" +
                  (PyUnicode_Check(failure.ptr()) ? ": " + rt::utf8(failure)
                                                  : std::string(" (the log lines of the component recording say why)"));
        }
        rt::Local url = co_await save_recording(self, gif, warnings);
        if (!url.is_none()) co_return nb::make_tuple(url, "PARTIAL");
    }
    // Every result without a recording says why: what failed on the way, or, when nothing did and no
    // upload warning tells it, what a recording would have taken.
    if (!why.empty()) {
        warn_no_recording(self, warnings, why, err::ArtifactStoreError);
    } else if (nb::len(warnings) == warned_before) {
        bool missing = false;
        std::string reason = nothing_to_record(self, missing);
        warn_no_recording(self, warnings, reason, missing ? err::MissingDependencyError : err::ArtifactStoreError);
    }
    co_return nb::make_tuple(nb::none(), "FAILED");
}

rt::Task<void> stop_recorder_best_effort(nb::object self) {
    rt::Local recorder = self.attr("_recorder");
    if (flag(self, "_recording_stopped") || recorder.is_none()) co_return;
    logger.debug("recorder_stop_best_effort", "path"_a = "teardown");
    // The stop runs to its end even when the teardown's caller is cancelled meanwhile: a stop cut
    // short leaves Playwright's driver and the browser running. It is bounded by its own time-out.
    rt::Local recording = co_await rt::to_completion(rt::spawn(stop_recorder(self, recorder)));
    if (!recording.is_none()) {
        auto saved = co_await rt::attempt(store_recording(self, recording));
        if (!saved) {
            metrics::inc_artifact_upload_failure(nb::str("recording"));
            logger.warning("partial_recording_upload_failed", "session_id"_a = session_id_of(self),
                           "exc_info"_a = saved.exception());
        }
    }
    self.attr("_recording_stopped") = true;
}

}  // namespace tolva::cu::runner
