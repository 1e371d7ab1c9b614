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
// running for as long as the event loop runs. So each recorder is watched through its runner's
// collection (a finalizer that holds the recorder and the loop, never the runner), which stops it
// on its loop; a recorder stopped by the runner is watched no more.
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

rt::Pinned stop_when_dropped_fn;

rt::Task<void> stop_dropped_recorder(nb::object recorder, nb::object session_id) {
    auto stopped = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        rt::Local stopping = bounded(recorder.attr("stop_best_effort")(), nb::float_(kRecorderTimeout));
        co_return co_await stopping;
    });
    if (stopped) {
        logger.warning("recorder_stopped_when_dropped", "session_id"_a = session_id);
    } else {
        logger.warning("recorder_stop_when_dropped_failed", "session_id"_a = session_id,
                       "exc_info"_a = stopped.exception());
    }
}

// The finalizer's callback: runs wherever the runner is collected (any thread, the cycle collector)
// and only hands the stop to the recorder's loop. Once the loop is closed there is nobody left to
// stop it on: its driver has lost its pipes with the loop.
void stop_when_dropped(nb::object recorder, nb::object loop, nb::object session_id) {
    try {
        if (rt::truthy(loop.attr("is_closed")())) return;
        nb::object begin = nb::cpp_function([recorder, session_id]() {
            (void)rt::spawn_kept(stop_dropped_recorder(recorder, session_id), "tolvacu-recorder-stop");
        });
        loop.attr("call_soon_threadsafe")(begin);
    } catch (nb::python_error& e) {
        // The loop closed meanwhile.
        if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("stopping the recorder of a dropped runner");
    }
}

void unwatch_recorder(nb::handle self) {
    nb::object watch = rt::attr_or_none(self, "_recorder_watch");
    if (watch.is_none()) return;
    self.attr("_recorder_watch") = nb::none();
    watch.attr("detach")();
}

void watch_recorder(nb::handle self, nb::handle recorder) {
    unwatch_recorder(self);
    if (!stop_when_dropped_fn) {
        stop_when_dropped_fn = nb::cpp_function(
            [](nb::object recorder, nb::object loop, nb::object session_id) {
                stop_when_dropped(std::move(recorder), std::move(loop), std::move(session_id));
            });
    }
    nb::object watch = rt::cached_import("weakref", "finalize")(self, stop_when_dropped_fn.get(), recorder,
                                                                 rt::running_loop(), session_id_of(self));
    // At the interpreter's exit the loop is long gone.
    watch.attr("atexit") = false;
    self.attr("_recorder_watch") = watch;
}

}  // namespace

rt::Task<void> start_recording(nb::object self, nb::object stream_url) {
    auto probe = recording_attr("is_playwright_available");
    if (!probe || !rt::truthy((*probe)())) {
        logger.debug("recorder_unavailable", "fallback"_a = "screenshot_stitching");
        co_return;
    }
    auto started = co_await rt::attempt([&]() -> rt::Task<void> {
        rt::Local recorder = rt::import_attr(kRecordingModule, "PlaywrightRecorder")();
        self.attr("_recorder") = recorder;
        watch_recorder(self, recorder);
        self.attr("_recording_stopped") = false;
        co_await bounded(recorder.attr("start")(stream_url), self.attr("_RECORDER_START_TIMEOUT"));
        logger.debug("recorder_started");
    });
    if (started) co_return;
    // Most often Playwright's browser is not installed (tolva-computer-use-setup was never run): the
    // run goes on with the GIF fallback, and one line says why.
    logger.warning_in_one_line("recorder_start_failed", started.exception(), "session_id"_a = session_id_of(self));
    // A start that failed has released what it had acquired.
    unwatch_recorder(self);
    self.attr("_recorder") = nb::none();
}

// A recorder that does not answer in time, or fails although it should not, gives none.
rt::Task<nb::object> stop_recorder(nb::object self, nb::object recorder) {
    rt::Local timeout = self.attr("_RECORDER_STOP_TIMEOUT");
    if (rt::attr_or_none(self, "_recorder").is(recorder)) unwatch_recorder(self);
    auto out = co_await rt::attempt(bounded(recorder.attr("stop_best_effort")(), timeout));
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

// A recording that was not made: a warning saying why (the recording's own upload failures have
// theirs already).
void warn_no_recording(nb::handle self, nb::handle warnings, const std::string& why) {
    std::string message = "No recording of this task was kept: " + why + ".";
    logger.warning("recording_failed", "session_id"_a = session_id_of(self), "reason"_a = why);
    nb::object warning = types_class("TaskWarning")("", mask_output(rt::str_of(message)), "recording");
    warnings.attr("append")(warning);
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
    std::string why;
    if (!recorder.is_none() && recorder_is_fresh) {
        rt::Local video = co_await stop_recorder(self, recorder);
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
    if (!why.empty()) warn_no_recording(self, warnings, why);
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
