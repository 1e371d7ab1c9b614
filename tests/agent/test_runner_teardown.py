"""The agent runner's task end and teardown: the recording or its GIF fallback, retrieved files, the
task-end snapshot and its warnings, and a teardown that always ends in `destroy` (cancelled, with a
recorder that hangs, with a destroy that fails).

The sandbox, the agent and the recording module are the tests' own (support/sandboxes.py, support/agents.py,
support/recording.py); the store is the real local one; the GIFs are made with Pillow and read back.
"""

import asyncio
import datetime
import io

import pytest
from PIL import Image

from tolva_computer_use import errors as E
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.types import SandboxDisposition, TaskEvent, TaskResult, TaskWarning

from support.agents import SHOT
from support.artifacts import path_of
from support.waiting import wait_for

URL = "http://127.0.0.1:6080/vnc.html"
NOW = datetime.datetime.now(datetime.UTC)
SNAPSHOT_DEFAULT = ("The sandbox snapshot could not be captured. Please try again; the task result is still "
                    "available without a resume token.")


def terminal(kind="TASK_COMPLETED", status="COMPLETED", result=True):
    res = TaskResult(task_id="t1", status=status, output="done", steps=[], error=None) if result else None
    return TaskEvent(kind, "t1", NOW, result=res)


class Store(LocalArtifact):
    """The local store, with recording and file saves that fail or answer as a test plants it."""

    def __init__(self, config):
        super().__init__(config)
        self.fail = {}
        self.answer = {}
        self.recordings = []

    async def save_recording(self, session_id, data, ext):
        self.recordings.append((session_id, ext))
        if "recording" in self.fail:
            raise self.fail["recording"]
        if "recording" in self.answer:
            return self.answer["recording"]
        return await super().save_recording(session_id, data, ext)

    async def save_file(self, session_id, path, data):
        if path in self.fail:
            raise self.fail[path]
        return await super().save_file(session_id, path, data)


@pytest.fixture
def run():
    """One event loop for the whole test, as a program has one: the runner is prepared, used and torn down
    on it (the end of a loop stops the recorder of a runner prepared on it)."""
    with asyncio.Runner() as loop:
        yield loop.run


@pytest.fixture
def runner_for(providers, runner_config, recording, run):
    """A prepared runner over a Store; `live` gives the sandbox a live view (and so a recorder)."""
    def build(live=False, disposition="destroy", prepare=True, **settings):
        if live:
            providers.sandbox_options = {**providers.sandbox_options, "stream_url": URL}
        config = runner_config(**settings)
        runner = AgentRunner(config, Store(config), "sess-1")
        runner.set_disposition(disposition)
        if prepare:
            run(runner.prepare())
        return runner
    return build


def gif_frames(url):
    image = Image.open(io.BytesIO(path_of(url).read_bytes()))
    durations = []
    for i in range(image.n_frames):
        image.seek(i)
        durations.append(image.info["duration"])
    return image.format, image.n_frames, durations, image.info.get("loop")


# ---- the recording --------------------------------------------------------------------------------------


STORE = "TOLVA-CUA-ARTIFACT-STORE"


# A recording that is FAILED always says why, with a code: what failed, or what a recording would take.
@pytest.mark.parametrize("case, status, warned, code, said", [
    ("video", "UPLOADED", None, None, None),
    ("video-empty-url", "UPLOADED", None, None, None),
    ("recorder-gives-nothing", "FAILED", "recording", STORE, "recorder gave no video"),
    ("video-refused", "FAILED", "recording_upload", STORE, "was not kept."),
    ("gif", "PARTIAL", None, None, None),
    ("gif-refused", "FAILED", "recording_upload", STORE, "was not kept."),
    ("no-frames", "FAILED", "recording", STORE, "no live view to record, and no step of the task carried a screenshot"),
    ("stitcher-gives-nothing", "FAILED", "recording", STORE, "GIF of the step screenshots could not be made"),
    ("no-recording-module", "FAILED", "recording", "TOLVA-CUA-MISSING-DEPENDENCY",
     "the GIF of its step screenshots takes the extra recording"),
])
def test_the_recording_or_its_gif_fallback(runner_for, providers, recording, monkeypatch, meters, logs, run, drive,
                                           case, status, warned, code, said):
    import sys

    live = case.startswith(("video", "recorder"))
    runner = runner_for(live=live)
    store = runner._artifact_store
    if case == "recorder-gives-nothing":
        recording.video = None
    if case in ("video-refused", "gif-refused"):
        store.fail["recording"] = OSError("disk full")
    if case == "video-empty-url":
        store.answer["recording"] = ""
    if case == "stitcher-gives-nothing":
        recording.ScreenshotStitcher.result = "none"
    if case == "no-recording-module":
        monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", None)
    providers.agents[0].script.steps = [SHOT] * (0 if case == "no-frames" else 3)

    events, _ = run(drive(runner))
    result = events[-1].result
    assert result.recording_status == status
    assert runner._recording_stopped
    if status == "FAILED":
        assert result.recording_url is None
    elif case == "video-empty-url":
        assert result.recording_url == ""
    elif case == "video":
        assert path_of(result.recording_url).read_bytes() == recording.video
        assert path_of(result.recording_url).name == "recording.webm"
    else:
        assert gif_frames(result.recording_url) == ("GIF", 3, [500, 500, 500], 0)
        (line,) = logs.lines("recording_stitch_fallback")
        assert line["frames"] == 3 and line["level"] == "debug"
    assert [w.operation for w in result.warnings] == ([warned] if warned else [])
    assert meters.points().get("tolvacu.artifact.upload_failures_total", []) == (
        [({"kind": "recording"}, 1)] if warned == "recording_upload" else [])
    if warned:
        # What was not kept, and why, in one line with its code.
        (warning,) = result.warnings
        assert warning.message.startswith(("The recording (", "No recording of this task was kept: "))
        assert said in warning.message and warning.code == code
        (line,) = logs.lines(f"{warned}_failed")
        assert line["code"] == code and said in line["error"]


def test_each_frame_goes_to_the_animation_at_its_step_and_the_gif_is_taken_at_the_end(runner_for, recording,
                                                                                      monkeypatch, run, drive):
    runner = runner_for()
    asked_during_steps = []
    add = recording.ScreenshotAnimation.add

    def watching_add(self, screenshot):
        asked_during_steps.append(list(self.asked))
        add(self, screenshot)

    monkeypatch.setattr(recording.ScreenshotAnimation, "add", watching_add)
    run(drive(runner))
    # The frame was handed over at its step, before anyone asked for the GIF; the GIF was asked
    # for once, at the task end, with that frame.
    assert asked_during_steps == [[]]
    assert runner._animation.asked == [1]
    assert [frames for _, frames in recording.ScreenshotStitcher.calls] == [1]


def test_a_later_recording_never_replaces_an_earlier_results(runner_for, recording, run, drive):
    runner = runner_for(live=True)

    async def main():
        first, _ = await drive(runner)
        # The sandbox accessor's reset, with a new live-view recording.
        await runner.cleanup()
        recording.video = b"\x1aE\xdf\xa3second-video"
        await runner.prepare()
        second, _ = await drive(runner)
        return first[-1].result, second[-1].result

    first, second = run(main())
    assert first.recording_url != second.recording_url
    assert path_of(first.recording_url).read_bytes() == b"\x1aE\xdf\xa3webm-video"
    assert path_of(second.recording_url).read_bytes() == b"\x1aE\xdf\xa3second-video"
    assert first.recording_status == second.recording_status == "UPLOADED"


def test_a_recorder_that_hangs_is_given_up_at_the_task_end(runner_for, recording, monkeypatch, logs, run, drive):
    monkeypatch.setattr(AgentRunner, "_RECORDER_STOP_TIMEOUT", 0.05)
    runner = runner_for(live=True)
    recording.stop = "hang"
    events, _ = run(drive(runner))
    assert events[-1].result.recording_status == "FAILED"
    assert [line["session_id"] for line in logs.lines("recorder_stop_timeout")] == ["sess-1"]


# ---- files, snapshot, warnings --------------------------------------------------------------------------


def test_files_of_a_completed_task_are_retrieved_each_on_its_own(runner_for, providers, meters, run):
    providers.sandbox_options = {"files": {"/home/u/a.txt": b"first", "/home/u/b.txt": b"second"}}
    runner = runner_for()
    runner._artifact_store.fail["/home/u/b.txt"] = OSError("quota")
    paths = ["/home/u/a.txt", "/home/u/missing.txt", "/home/u/a.txt", "/home/u/b.txt"]
    event = terminal()
    event.result.warnings.append(TaskWarning("EARLIER", "from the agent", "agent"))

    run(runner.on_task_ending(event, paths))
    urls = event.result.file_urls
    assert list(urls) == ["/home/u/a.txt", "/home/u/missing.txt", "/home/u/b.txt"]
    assert path_of(urls["/home/u/a.txt"]).read_bytes() == b"first"
    assert urls["/home/u/missing.txt"] == "" and urls["/home/u/b.txt"] == ""
    reads = [c for c in providers.sandboxes[0].calls if c[0] == "read_file"]
    assert len(reads) == 4
    assert event.result.warnings[0] == TaskWarning("EARLIER", "from the agent", "agent")
    assert sorted(w.operation for w in event.result.warnings[1:]) == ["file_retrieval", "file_retrieval", "recording"]
    assert meters.points()["tolvacu.artifact.upload_failures_total"] == [({"kind": "file"}, 2)]


@pytest.mark.parametrize("kind, status, files", [
    ("TASK_FAILED", "FAILED", ["/home/u/a.txt"]), ("TASK_CANCELLED", "CANCELLED", ["/home/u/a.txt"]),
    ("TASK_COMPLETED", "COMPLETED", None), ("TASK_COMPLETED", "COMPLETED", []),
])
def test_files_are_retrieved_only_for_a_completed_task_that_asks_for_some(runner_for, providers, run, kind,
                                                                           status, files):
    providers.sandbox_options = {"files": {"/home/u/a.txt": b"first"}}
    runner = runner_for()
    event = terminal(kind, status)
    before = event.result.file_urls
    run(runner.on_task_ending(event, files))
    assert event.result.file_urls is before and "read_file" not in providers.sandboxes[0].names()


def test_a_task_end_without_a_result_only_finishes_the_recording(runner_for, recording, run):
    runner = runner_for(live=True, disposition="snapshot")
    event = terminal("TASK_CANCELLED", result=False)
    assert run(runner.on_task_ending(event)) is event and event.result is None
    assert recording.recorders[0].stops == 1 and runner._recording_stopped and not runner._snapshotted
    assert runner._artifact_store.recordings == [("sess-1", "webm")]


def test_the_task_end_snapshot_puts_the_token_in_the_result_once(runner_for, providers, run, drive):
    runner = runner_for(disposition="snapshot")

    async def main():
        first, _ = await drive(runner)
        second, _ = await drive(runner)
        return first[-1].result, second[-1].result

    first, second = run(main())
    token = first.resume_token
    assert token is runner._snapshot_token and runner._snapshotted
    assert first.metadata["resume_token"] == token.to_json()
    assert second.resume_token is None and "resume_token" not in second.metadata
    assert providers.sandboxes[0].names().count("snapshot") == 1
    assert first.screenshot_urls == second.screenshot_urls[:1] and len(second.screenshot_urls) == 2


@pytest.mark.parametrize("kind, status, strict, raised", [
    ("TASK_COMPLETED", "COMPLETED", False, False),
    ("TASK_FAILED", "FAILED", True, False),
    ("TASK_COMPLETED", "COMPLETED", True, True),
])
@pytest.mark.parametrize("unsupported", [False, True], ids=["refused", "no-snapshots"])
def test_a_failed_task_end_snapshot(runner_for, providers, meters, run, kind, status, strict, raised, unsupported):
    providers.sandbox_options = {"files": {"/f.txt": b"x"}}
    runner = runner_for(disposition="snapshot", strict_snapshot=strict)
    if unsupported:
        # Trying again cannot help a sandbox that keeps no snapshots: the message says what would.
        failure = NotImplementedError("FakeSandbox does not support snapshot()")
        said = (f"The sandbox {runner._config.sandbox!r} keeps no snapshots, so disposition='snapshot' "
                "gives no resume token there. Use a sandbox that keeps them (e2b or opensandbox) to "
                "resume later, or the disposition 'destroy'.")
    else:
        failure = ConnectionError("snapshot refused")
        said = SNAPSHOT_DEFAULT
    providers.sandboxes[0].fail["snapshot"] = failure
    runner._artifact_store.fail["/f.txt"] = OSError("quota")
    event = terminal(kind, status)
    if raised:
        with pytest.raises(E.SnapshotError) as info:
            run(runner.on_task_ending(event, ["/f.txt"]))
        assert (str(info.value), info.value.code) == (said, "TOLVA-CUA-SNAPSHOT")
        assert info.value.__cause__ is failure
        assert info.value.debug_info["operation"] == "runner.snapshot_on_task_ending"
        # The result is patched and keeps this task end's warnings, though the snapshot is refused.
        assert event.result.file_urls == {"/f.txt": ""}
        assert [w.operation for w in event.result.warnings] == ["recording", "file_retrieval"]
    else:
        run(runner.on_task_ending(event, ["/f.txt"]))
        ops = [w.operation for w in event.result.warnings]
        assert ops[-1] == "snapshot" and event.result.warnings[-1].message == said
    assert event.result.resume_token is None and not runner._snapshotted
    assert meters.points()["tolvacu.snapshot.failure_total"] == [({"reason": "snapshot"}, 1)]


def test_after_a_teardown_a_task_end_retrieves_and_snapshots_nothing(runner_for, providers, run):
    providers.sandbox_options = {"files": {"/f.txt": b"x"}}
    runner = runner_for(disposition="snapshot")
    run(runner._save_screenshot(TaskEvent("STEP_COMPLETED", "t1", NOW,
                                          screenshot_b64="iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4//8/AAX+Av4N70a4AAAAAElFTkSuQmCC")))
    run(runner.cleanup())
    event = run(runner.on_task_ending(terminal(), ["/f.txt"]))
    assert event.result.file_urls == {} and event.result.resume_token is None
    assert len(event.result.screenshot_urls) == 1 and event.result.recording_status == "PARTIAL"


# ---- teardown ---------------------------------------------------------------------------------------------


def test_finalize_after_a_task_end_snapshot_destroys_and_returns_that_token(runner_for, providers, run, drive):
    runner = runner_for(disposition="snapshot")

    async def main():
        events, _ = await drive(runner)
        return events[-1].result.resume_token, await runner.finalize(SandboxDisposition.SNAPSHOT)

    taken, returned = run(main())
    assert returned is taken
    names = providers.sandboxes[0].names()
    assert names.count("snapshot") == 1 and names[-1] == "destroy" and runner._sandbox is None
    # Repeated, a teardown only answers the token again.
    assert run(runner.finalize(SandboxDisposition.SNAPSHOT)) is taken
    assert providers.sandboxes[0].names() == names


@pytest.mark.parametrize("failure, result_open, again", [
    # A session's exit tries again: its token is the session's, for the caller to take.
    (ConnectionError("busy"), False, True),
    # A Layer 1 run's teardown does not: a token taken then would reach nobody, its snapshot stored for good.
    (ConnectionError("busy"), True, False),
    # Nor after a sandbox that keeps no snapshots has said so.
    (NotImplementedError("FakeSandbox does not support snapshot()"), False, False),
])
def test_after_a_failed_task_end_snapshot_finalize_captures_only_for_a_caller(runner_for, providers, logs, run, drive,
                                                                              failure, result_open, again):
    runner = runner_for(disposition="snapshot")

    async def main():
        providers.sandboxes[0].fail["snapshot"] = failure
        events, _ = await drive(runner)
        if isinstance(failure, ConnectionError):
            del providers.sandboxes[0].fail["snapshot"]
        if result_open:
            runner._open_result = events[-1].result
        return events[-1].result, await runner.finalize(SandboxDisposition.SNAPSHOT)

    result, token = run(main())
    assert result.resume_token is None and [w.operation for w in result.warnings].count("snapshot") == 1
    names = providers.sandboxes[0].names()
    assert names.count("snapshot") == (2 if again else 1) and names[-1] == "destroy"
    assert len(logs.lines("snapshot_failed")) == 1
    if again:
        assert token is runner._snapshot_token and runner._snapshotted and token.sandbox_ref in providers.snapshots
    else:
        assert token is None and providers.snapshots == {} and runner._open_result is None


@pytest.mark.parametrize("call", ["finalize-destroy", "cleanup"])
def test_without_the_snapshot_disposition_a_teardown_only_destroys(runner_for, providers, run, call):
    runner = runner_for(disposition="snapshot")
    result = run(runner.finalize(SandboxDisposition.DESTROY) if call == "finalize-destroy" else runner.cleanup())
    assert result is None and providers.sandboxes[0].names()[-1] == "destroy"
    assert "snapshot" not in providers.sandboxes[0].names()


def test_a_strict_finalize_destroys_then_raises_the_default_snapshot_error(runner_for, providers, run):
    runner = runner_for(disposition="snapshot", strict_snapshot=True, trajectory_max_bytes=5)
    ctx = runner.create_run_context(runner.create_agent_session("t", "p"), asyncio.Queue())
    ctx._captured_history = [{"response_id": "longer than five bytes"}]
    with pytest.raises(E.SnapshotError) as info:
        run(runner.finalize(SandboxDisposition.SNAPSHOT))
    assert str(info.value) == SNAPSHOT_DEFAULT and info.value.debug_info["operation"] == "runner.finalize"
    assert str(info.value.__cause__).startswith("The agent trajectory (")
    assert providers.sandboxes[0].names()[-1] == "destroy" and runner._sandbox is None


def test_a_failed_finalize_snapshot_is_logged_when_not_strict(runner_for, providers, logs, run):
    runner = runner_for(disposition="snapshot")
    providers.sandboxes[0].fail["snapshot"] = ConnectionError("busy")
    assert run(runner.finalize(SandboxDisposition.SNAPSHOT)) is None
    (line,) = logs.lines("snapshot_failed")
    assert line["code"] == "TOLVA-CUA-SNAPSHOT" and line["session_id"] == "sess-1"
    assert providers.sandboxes[0].names()[-1] == "destroy"


def test_a_runner_never_prepared_tears_down_nothing(runner_for, providers, meters, run):
    runner = runner_for(prepare=False)
    assert run(runner.finalize(SandboxDisposition.SNAPSHOT)) is None
    run(runner.cleanup())
    assert providers.sandboxes == [] and "tolvacu.sandbox.active_count" not in meters.points()


def test_a_destroy_that_fails_is_reported_after_the_teardown(runner_for, providers, logs, meters, spans, run):
    runner = runner_for()
    failure = ConnectionError("sandbox service unreachable")
    providers.sandboxes[0].fail["destroy"] = failure
    with pytest.raises(E.InternalError) as info:
        run(runner.cleanup())
    assert str(info.value) == ("The sandbox could not be destroyed and may still be running. Delete it with the "
                               "sandbox provider, then check the provider's status.")
    assert info.value.__cause__ is failure and info.value.debug_info["operation"] == "runner.destroy"
    assert runner._sandbox is None
    (line,) = logs.lines("sandbox_destroy_error")
    assert "sandbox service unreachable" in line["exception"]
    (span,) = [s for s in spans.get_finished_spans() if s.name == "tolvacu.sandbox.destroy"]
    assert dict(span.attributes)["triggered_by"] == "cleanup" and span.status.status_code.name == "ERROR"
    assert meters.points()["tolvacu.sandbox.active_count"] == [({"backend": "fake"}, 0)]
    run(runner.cleanup())  # nothing held any more
    assert providers.sandboxes[0].names().count("destroy") == 1


@pytest.mark.parametrize("gives, task_end_first, stored", [
    (True, False, True), (False, False, False), (True, True, False),
])
def test_a_recording_still_running_at_teardown_is_stored(runner_for, recording, run, gives, task_end_first, stored):
    runner = runner_for(live=True)
    if not gives:
        recording.video = None
    if task_end_first:
        run(runner.on_task_ending(terminal("TASK_CANCELLED", result=False)))
        runner._artifact_store.recordings.clear()
    run(runner.cleanup())
    assert runner._recording_stopped
    assert runner._artifact_store.recordings == ([("sess-1", "webm")] if stored else [])
    assert recording.recorders[0].stops == 1


def test_a_partial_recording_that_cannot_be_stored_is_logged(runner_for, meters, logs, run):
    runner = runner_for(live=True)
    runner._artifact_store.fail["recording"] = OSError("disk full")
    run(runner.cleanup())
    assert [line["session_id"] for line in logs.lines("partial_recording_upload_failed")] == ["sess-1"]
    assert meters.points()["tolvacu.artifact.upload_failures_total"] == [({"kind": "recording"}, 1)]


@pytest.mark.parametrize("where", ["recorder-stop", "snapshot"])
def test_a_teardown_cancelled_on_the_way_still_destroys_the_sandbox(runner_for, providers, recording, monkeypatch, run,
                                                                    where):
    runner = runner_for(live=True, disposition="snapshot")
    if where == "recorder-stop":
        # The recorder never answers: the teardown gives up on it after its time-out, here a short one.
        monkeypatch.setattr(AgentRunner, "_RECORDER_STOP_TIMEOUT", 0.05)
        recording.stop = "hang"
    else:
        providers.sandboxes[0].hold["snapshot"] = asyncio.Event()

    async def main():
        task = asyncio.ensure_future(runner.finalize(SandboxDisposition.SNAPSHOT))
        await wait_for(lambda: (recording.recorders[0].stops if where == "recorder-stop"
                                else "snapshot" in providers.sandboxes[0].names()), f"the teardown to reach {where}")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert providers.sandboxes[0].names()[-1] == "destroy" and runner._sandbox is None


def test_a_destroy_runs_to_its_end_when_the_teardown_is_cancelled(runner_for, providers, run):
    runner = runner_for()
    release = asyncio.Event()
    providers.sandboxes[0].hold["destroy"] = release

    async def main():
        task = asyncio.ensure_future(runner.cleanup())
        await wait_for(lambda: "destroy" in providers.sandboxes[0].names(), "the destroy to start")
        task.cancel()
        await asyncio.sleep(0.01)
        assert not task.done()  # waiting for the destroy, not cut short
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert runner._sandbox is None


def test_a_browser_that_hangs_does_not_keep_the_sandbox_alive(runner_for, recording, providers, monkeypatch, logs,
                                                              run):
    monkeypatch.setattr(AgentRunner, "_RECORDER_STOP_TIMEOUT", 0.05)
    runner = runner_for(live=True)
    recording.stop = "hang"
    run(runner.cleanup())
    assert providers.sandboxes[0].names()[-1] == "destroy"
    assert len(logs.lines("recorder_stop_timeout")) == 1


def test_after_a_reset_the_next_teardown_stops_the_new_recorder(runner_for, recording, run):
    runner = runner_for(live=True)

    async def main():
        await runner.cleanup()
        await runner.prepare()
        await runner.cleanup()

    run(main())
    assert [r.stops for r in recording.recorders] == [1, 1]
    assert [key for key, _ in runner._artifact_store.recordings] == ["sess-1", "sess-1-recording-2"]
