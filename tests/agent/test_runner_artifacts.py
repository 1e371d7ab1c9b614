"""What the agent runner stores: step screenshots with their numbering and the frames kept for the GIF
fallback, and resume tokens (the trajectory, the snapshot, the screen size) with the release of the
token a runner was restored from.

The sandbox and the agent are the tests' own (support/sandboxes.py, support/agents.py); the store is the real local
one, and for retrieved files and the bounds of uploads also the S3 store on the suite's Swift server.
"""

import asyncio
import base64
import datetime
import io
import json
import time
import uuid
from pathlib import Path

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.registry import get_registry
from tolva_computer_use.types import ResumeToken, TaskEvent, TaskResult

from support.agents import SHOT
from support.artifacts import fetch, path_of
from support.disks import small_tmpfs
from support.images import png_bytes
from support.stall_proxy import StallProxy
from support.waiting import wait_for

NOW = datetime.datetime.now(datetime.UTC)


def png(shade):
    return png_bytes((32, 20), (shade, 255 - shade, 90))


def step(data=None, text=None, kind="STEP_COMPLETED"):
    shot = text if text is not None else (base64.b64encode(data).decode() if data is not None else None)
    return TaskEvent(kind, "task-1", NOW, screenshot_b64=shot)


@pytest.fixture
def prepared(providers, runner_config, recording, run):
    """A runner prepared on the fake sandbox, without a live view (so frames are kept)."""
    def build(store=None, session_id="sess-1", **settings):
        config = runner_config(**settings)
        runner = AgentRunner(config, store or LocalArtifact(config), session_id)
        run(runner.prepare())
        return runner
    return build


class FlakyStore(LocalArtifact):
    """The local store, with saves that fail or answer as a test plants it."""

    def __init__(self, config):
        super().__init__(config)
        self.fail = {}
        self.answer = {}
        self.hold = None
        self.history_keys = []

    async def save_screenshot(self, session_id, seq, data):
        if self.hold is not None:
            await self.hold.wait()
        if "screenshot" in self.fail:
            raise self.fail["screenshot"]
        if "screenshot" in self.answer:
            return self.answer["screenshot"]
        return await super().save_screenshot(session_id, seq, data)

    async def save_history(self, session_id, data):
        self.history_keys.append(session_id)
        if "history" in self.fail:
            raise self.fail["history"]
        return await super().save_history(session_id, data)


# ---- step screenshots -----------------------------------------------------------------------------------


def test_step_screenshots_are_numbered_per_session_and_their_urls_kept(prepared, logs, run):
    runner = prepared()
    shots = [png(10), png(20), png(30)]

    async def main():
        for event in [step(), step(text=""), step(shots[0]), step(shots[1], kind="SCREENSHOT"), step(shots[2])]:
            await runner._save_screenshot(event)

    run(main())
    assert runner._screenshot_seq == 3
    assert [path_of(u).name for u in runner._screenshot_urls] == [
        "screenshot_0000.png", "screenshot_0001.png", "screenshot_0002.png"]
    assert [path_of(u).read_bytes() for u in runner._screenshot_urls] == shots
    assert runner._animation.given == shots
    assert logs.lines("screenshot_save_failed") == []


def test_base64_broken_into_lines_is_stored_as_one(prepared, run):
    runner = prepared()
    data = png(40) * 3
    text = base64.encodebytes(data).decode()
    assert "\n" in text
    run(runner._save_screenshot(step(text=text)))
    assert path_of(runner._screenshot_urls[0]).read_bytes() == data


@pytest.mark.parametrize("case", ["one-character-too-many", "not-base64", "store-fails", "store-answers-empty"])
def test_a_screenshot_that_cannot_be_stored_never_fails_the_step(prepared, runner_config, logs, meters, run, case):
    config = runner_config()
    store = FlakyStore(config)
    runner = prepared(store=store)
    good = base64.b64encode(png(50)).decode()
    text = {"one-character-too-many": good + "A", "not-base64": "not*base64!"}.get(case, good)
    if case == "store-fails":
        store.fail["screenshot"] = OSError(28, "No space left on device")
    if case == "store-answers-empty":
        store.answer["screenshot"] = ""

    async def main():
        await runner._save_screenshot(step(text=text))
        store.fail.clear()
        store.answer.clear()
        await runner._save_screenshot(step(png(60)))

    run(main())
    # The number is used up either way: the next screenshot takes the following one.
    assert [path_of(u).name for u in runner._screenshot_urls] == ["screenshot_0001.png"]
    failed = logs.lines("screenshot_save_failed")
    failures = meters.points().get("tolvacu.artifact.upload_failures_total", [])
    if case == "store-answers-empty":
        assert failed == [] and failures == []
        assert runner._animation.offered == 2
        return
    (line,) = failed
    assert (line["level"], line["session_id"], line["seq"]) == ("warning", "sess-1", 0)
    assert failures == [({"kind": "screenshot"}, 1)]
    # A frame that decoded is kept for the GIF even when the store failed.
    assert runner._animation.offered == (2 if case == "store-fails" else 1)


BOUND = len(png(50))
STEP_TEXTS = {
    # (the step's Base64 text, whether it is stored): the bound is the length of png(50).
    "at the bound": (base64.b64encode(png(50)).decode(), True),
    "at the bound, in lines": (base64.encodebytes(png(50)).decode(), True),
    "a byte over": (base64.b64encode(png(50) + b"\0").decode(), False),
    # Weighed before it is decoded: refused for its size, though decoding would have failed.
    "over, and no Base64 midway": ("*" + base64.b64encode(png(50) * 2).decode()[1:], False),
}


@pytest.mark.parametrize("case", list(STEP_TEXTS))
def test_a_step_screenshot_over_the_sandboxes_bound_is_never_decoded_stored_or_kept(prepared, logs, run, case):
    text, stored = STEP_TEXTS[case]
    runner = prepared(screenshot_max_bytes=BOUND)
    run(runner._save_screenshot(step(text=text)))
    assert len(runner._screenshot_urls) == int(stored)
    assert (runner._animation is not None and runner._animation.offered == 1) == stored
    failed = logs.lines("screenshot_save_failed")
    if stored:
        assert failed == []
        return
    (line,) = failed
    assert "ArtifactStoreError" in line["exception"] and f"over the bound of {BOUND} bytes" in line["exception"]


def test_no_frame_is_kept_while_a_recorder_runs(prepared, run):
    runner = prepared()
    runner._recorder = object()
    run(runner._save_screenshot(step(png(70))))
    assert runner._animation is None and len(runner._screenshot_urls) == 1


def numbered(i):
    """A small picture that tells its step: the step's number in black and white cells (kept exactly by
    a GIF), and the PNG of it."""
    from PIL import Image

    picture = Image.new("RGB", (24, 8), (200, 30, 30))
    for bit in range(12):
        if i >> bit & 1:
            picture.paste((255, 255, 255), ((bit % 6) * 4, (bit // 6) * 4, (bit % 6) * 4 + 4, (bit // 6) * 4 + 4))
    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


def step_of(frame):
    return sum(1 << bit for bit in range(12) if frame.getpixel(((bit % 6) * 4 + 1, (bit // 6) * 4 + 1))[1] > 128)


@pytest.mark.parametrize("steps", [200, 2000])
def test_a_long_task_s_gif_ends_on_its_last_screenshot_and_lasts_every_step(providers, runner_config, run, steps):
    """Through the runner and the real GIF animation: every step's screenshot goes to the animation, which
    thins the frames of a long task, each frame showing until the next one kept, the last screenshot
    last. Steps come as fast as the animation encodes them: one that falls behind drops the screenshots
    waiting between the next and the newest, which a loaded machine would decide."""
    from PIL import Image

    config = runner_config()
    runner = AgentRunner(config, LocalArtifact(config), "sess-long")
    run(runner.prepare())
    shots = [numbered(i) for i in range(steps)]

    async def main():
        for shot in shots:
            await runner._save_screenshot(step(shot))
            animation = runner._animation
            await wait_for(lambda: animation.encoded == animation.offered, "the animation to encode the step")
        result = TaskResult(task_id="task-1", status="COMPLETED", output="done", steps=[], error=None)
        return await runner.on_task_ending(TaskEvent("TASK_COMPLETED", "task-1", NOW, result=result))

    result = run(main()).result
    assert result.recording_status == "PARTIAL" and len(result.screenshot_urls) == steps
    gif = Image.open(path_of(result.recording_url))
    shown = []  # (step, ms): a frame shows the step's screenshot for that long; repeats add to it
    for index in range(gif.n_frames):
        gif.seek(index)
        at = step_of(gif.convert("RGB"))
        if shown and shown[-1][0] == at:
            shown[-1] = (at, shown[-1][1] + gif.info["duration"])
        else:
            shown.append((at, gif.info["duration"]))
    kept = [at for at, _ in shown]
    assert kept[0] == 0 and kept[-1] == steps - 1 and kept == sorted(kept)
    # Each frame shows from its step until the next frame's: the GIF lasts 500 ms a step.
    assert [ms for _, ms in shown] == [500 * (after - at) for at, after in zip(kept, kept[1:] + [steps])]
    assert sum(ms for _, ms in shown) == 500 * steps
    # A long task's frames thin out: fewer than its steps, yet spread over all of it.
    if steps == 2000:
        assert len(kept) < 400 and max(after - at for at, after in zip(kept, kept[1:])) <= 64


def test_a_cancelled_save_passes_the_cancellation_on_and_keeps_its_number(prepared, runner_config, run):
    store = FlakyStore(runner_config())
    store.hold = asyncio.Event()
    runner = prepared(store=store)

    async def main():
        task = asyncio.ensure_future(runner._save_screenshot(step(png(80))))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert runner._screenshot_seq == 1 and runner._screenshot_urls == []


# ---- resume tokens --------------------------------------------------------------------------------------


def with_context(runner, history):
    ctx = runner.create_run_context(runner.create_agent_session("t1", "p"), asyncio.Queue())
    ctx._captured_history = history
    return ctx


def test_a_capture_saves_the_trajectory_snapshots_and_reads_the_screen_size(prepared, providers, meters, run):
    runner = prepared()
    history = [{"response_id": "resp_\u00e9"}, {"n": 1}]

    async def main():
        with_context(runner, history)
        return await runner._capture_snapshot_token()

    token = run(main())
    text = json.dumps(history)
    assert path_of(token.history_ref).read_bytes() == text.encode() and "\\u00e9" in text
    assert path_of(token.history_ref).parent.name == "sess-1"
    assert (token.provider, token.sandbox_ref, token.ref_kind, token.dimensions, token.model) == (
        "fake", "snap-1", "snapshot", (1280, 800), "openai/computer-use-preview")
    assert token.schema_version == 1 and token.created_at.tzinfo is not None
    points = meters.points()
    assert points["tolvacu.snapshot.history_bytes"] == [({}, (len(text), 1))]
    assert [p[0] for p in points["tolvacu.sandbox.snapshot_seconds"]] == [{"backend": "fake"}]
    assert runner._snapshotted is False and runner._snapshot_token is None


@pytest.mark.parametrize("extra, strict", [(0, False), (1, False), (1, True)])
def test_the_trajectory_size_limit_is_checked_before_anything_is_saved(prepared, providers, runner_config, meters,
                                                                        run, extra, strict):
    history = [{"response_id": "r" * 40}]
    limit = len(json.dumps(history)) - extra
    runner = prepared(trajectory_max_bytes=limit, strict_snapshot=strict)
    with_context(runner, history)
    if extra == 0:
        assert run(runner._capture_snapshot_token()).history_ref
        return
    with pytest.raises(E.SnapshotError) as info:
        run(runner._capture_snapshot_token())
    assert str(info.value) == (f"The agent trajectory ({limit + 1} bytes) exceeds trajectory_max_bytes ({limit}). "
                               "Raise trajectory_max_bytes or split the task into shorter runs.")
    assert "snapshot" not in providers.sandboxes[0].names()
    points = meters.points()
    assert points["tolvacu.snapshot.history_bytes"] == [({}, (limit + 1, 1))]
    assert points["tolvacu.snapshot.failure_total"] == [({"reason": "history_too_large"}, 1)]


@pytest.mark.parametrize("failure, unsupported, discarded", [
    (NotImplementedError("FakeSandbox does not support snapshot()"), True, True),
    (ConnectionError("snapshot service down"), False, True),
    (NotImplementedError("FakeSandbox does not support snapshot()"), True, False),
])
def test_a_capture_whose_snapshot_fails_keeps_no_trajectory(prepared, providers, runner_config, logs, run, failure,
                                                            unsupported, discarded):
    """No token names the trajectory saved for a snapshot that failed: it is deleted, and one that cannot be is a
    warning naming it. A sandbox that keeps no snapshots is not asked again."""
    store = FlakyStore(runner_config())
    if not discarded:
        async def refuse(uri):
            raise OSError(13, "Permission denied")
        store.delete_history = refuse
    runner = prepared(store=store)
    providers.sandboxes[0].fail["snapshot"] = failure
    with_context(runner, [{"response_id": "r"}])
    warnings = []
    with pytest.raises(type(failure)):
        run(runner._capture_snapshot_token(warnings))
    saved = Path(store._root) / "sess-1" / "history.json"
    assert store.history_keys == ["sess-1"] and saved.exists() is not discarded
    assert runner._snapshots_unsupported is unsupported
    if discarded:
        assert warnings == [] and logs.lines("discard_history_failed") == []
    else:
        (warning,) = warnings
        assert (warning.code, warning.operation) == ("TOLVA-CUA-ARTIFACT-STORE", "discard_history")
        assert warning.message == (f"The agent trajectory '{saved.as_uri()}' saved for a snapshot that failed "
                                   "could not be deleted, so it is still stored. Delete it from the artifact store.")
        (line,) = logs.lines("discard_history_failed")
        assert line["code"] == "TOLVA-CUA-ARTIFACT-STORE"


@pytest.mark.parametrize("persists, strict", [(True, False), (False, False), (False, True)])
def test_a_capture_before_any_task_has_no_trajectory(prepared, providers, logs, meters, run, persists, strict):
    providers.agent_setup = lambda agent: setattr(agent, "supports_trajectory_persistence", persists)
    runner = prepared(strict_snapshot=strict)
    if strict:
        with pytest.raises(E.SnapshotError, match="^Agent 'scripted' does not capture trajectory history, so the "
                                                  "snapshot would resume with no agent memory"):
            run(runner._capture_snapshot_token())
        assert "snapshot" not in providers.sandboxes[0].names()
        return
    warnings = []
    token = run(runner._capture_snapshot_token(warnings))
    assert token.history_ref is None and warnings == []
    logged = logs.lines("agent_trajectory_not_persisted")
    assert len(logged) == (0 if persists else 1)
    assert meters.points().get("tolvacu.snapshot.failure_total", []) == (
        [] if persists else [({"reason": "agent_trajectory_not_supported"}, 1)])


@pytest.mark.parametrize("dimensions", [OSError("display gone"), (0, 0), (1280, 800, 24), "1280x800"],
                         ids=["raises", "zero", "three-values", "text"])
@pytest.mark.parametrize("strict", [False, True])
def test_a_screen_size_that_cannot_be_read_never_passes_as_a_good_token(prepared, providers, logs, run,
                                                                        dimensions, strict):
    providers.sandbox_options = {"dimensions": dimensions}
    runner = prepared(strict_snapshot=strict)
    with_context(runner, [{"response_id": "r"}])
    warnings = []
    if strict:
        with pytest.raises(E.SnapshotError, match="^The sandbox's screen size could not be read, so no resume "
                                                  "token was made") as info:
            run(runner._capture_snapshot_token(warnings))
        assert info.value.debug_info["operation"] == "runner.get_dimensions"
        # Refused before anything was saved or snapshotted.
        assert "snapshot" not in providers.sandboxes[0].names()
        assert not (Path(runner._artifact_store._root) / "sess-1" / "history.json").exists()
        return
    token = run(runner._capture_snapshot_token(warnings))
    assert token.dimensions == (0, 0)
    (warning,) = warnings
    assert (warning.code, warning.operation) == ("TOLVA-CUA-SNAPSHOT", "get_dimensions")
    assert warning.message.startswith("The sandbox's screen size could not be read, so the resume token records it "
                                      "as 0 x 0.")
    assert [line["code"] for line in logs.lines("get_dimensions_failed")] == ["TOLVA-CUA-SNAPSHOT"]


@pytest.mark.parametrize("failure, strict, outcome", [
    (NotImplementedError("NoHistory does not support save_history()"), False, "warned-no-history"),
    (NotImplementedError("NoHistory does not support save_history()"), True, "refused-no-history"),
    (ConnectionResetError("store dropped"), False, "warned"),
    (ConnectionResetError("store dropped"), True, "refused"),
    (E.SnapshotError("the store's own refusal"), False, "passed-on"),
])
def test_a_trajectory_that_cannot_be_saved(prepared, runner_config, meters, run, failure, strict, outcome):
    store = FlakyStore(runner_config())
    store.fail["history"] = failure
    runner = prepared(store=store, strict_snapshot=strict)
    with_context(runner, [{"response_id": "r"}])
    warnings = []
    if outcome.startswith("warned"):
        token = run(runner._capture_snapshot_token(warnings))
        assert token.history_ref is None
        (warning,) = warnings
        assert (warning.code, warning.operation) == ("TOLVA-CUA-ARTIFACT-STORE", "save_history")
        if outcome == "warned-no-history":
            assert warning.message.startswith(
                "The artifact store cannot persist agent trajectory history, so a resumed")
        return
    with pytest.raises(E.SnapshotError) as info:
        run(runner._capture_snapshot_token(warnings))
    if outcome == "refused-no-history":
        assert str(info.value) == ("The artifact store cannot persist agent trajectory history. Use an artifact store "
                                   "that supports history, or set strict_snapshot=False.")
        assert info.value.__cause__ is None
    elif outcome == "refused":
        assert info.value.debug_info["operation"] == "runner.save_history"
        assert info.value.__cause__ is failure
    else:
        assert info.value is failure


@pytest.fixture
def resumed_runner(providers, runner_config, recording, run):
    def build(store_cls=LocalArtifact, **settings):
        config = runner_config(**settings)
        store = store_cls(config)
        providers.snapshots["snap-0"] = "earlier"
        ref = run(store.save_history("old-session", b'[{"response_id": "resp_0"}]'))
        predecessor = ResumeToken(provider="fake", sandbox_ref="snap-0", ref_kind="snapshot",
                                  dimensions=(1280, 800), history_ref=ref, model="openai/computer-use-preview")
        runner = AgentRunner(config, store, "sess-2")
        run(runner.prepare(predecessor))
        return runner, predecessor
    return build


def test_the_predecessor_is_released_once_a_successor_exists(resumed_runner, providers, meters, run):
    runner, predecessor = resumed_runner()

    async def main():
        with_context(runner, [{"response_id": "resp_1"}])
        first = await runner._capture_snapshot_token()
        second = await runner._capture_snapshot_token()
        return first, second

    first, second = run(main())
    sandbox = providers.sandboxes[0]
    assert [c for c in sandbox.calls if c[0] == "delete_snapshot"] == [("delete_snapshot", "snap-0")]
    assert not path_of(predecessor.history_ref).exists()
    assert runner._predecessor_token is None
    assert sorted(meters.points()["tolvacu.snapshot.gc_total"], key=str) == [
        ({"target": "history"}, 1), ({"target": "snapshot"}, 1)]
    # Two captures of one session keep two trajectories: releasing one leaves the other.
    assert first.history_ref != second.history_ref
    run(runner._artifact_store.delete_history(first.history_ref))
    assert json.loads(run(runner._artifact_store.load_history(second.history_ref))) == [{"response_id": "resp_1"}]


def test_keeping_snapshot_history_releases_nothing(resumed_runner, providers, run):
    runner, predecessor = resumed_runner(keep_snapshot_history=True)
    run(runner._capture_snapshot_token())
    assert "delete_snapshot" not in providers.sandboxes[0].names()
    assert path_of(predecessor.history_ref).exists() and runner._predecessor_token is predecessor


@pytest.mark.parametrize("failure, said", [
    # A provider's own error names the snapshot; any other failure is told in the runner's words.
    (E.SnapshotError("The E2B snapshot 'snap-0' could not be deleted, so it is still stored."),
     "The E2B snapshot 'snap-0' could not be deleted, so it is still stored."),
    (ConnectionError("snapshot service down"),
     "The snapshot 'snap-0' of the resume token this run resumed from could not be deleted, so it is still stored. "
     "Release that token again with client.release()."),
])
def test_a_predecessor_that_could_not_be_released_is_a_warning_on_the_result(resumed_runner, providers, logs, run,
                                                                               failure, said):
    """The predecessor's snapshot stays stored (and billed): the resumed task still ends as it ran, and
    its result says what is left and how to release it."""
    runner, predecessor = resumed_runner()
    runner.set_disposition("snapshot")
    providers.sandboxes[0].fail["delete_snapshot"] = failure

    async def main():
        result = TaskResult(task_id="task-1", status="COMPLETED", output="done", steps=[], error=None)
        return await runner.on_task_ending(TaskEvent("TASK_COMPLETED", "task-1", NOW, result=result))

    result = run(main()).result
    assert result.status == "COMPLETED" and result.resume_token.sandbox_ref in providers.snapshots
    assert [(w.code, w.message, w.operation) for w in result.warnings if w.operation != "recording"] == [
        ("TOLVA-CUA-SNAPSHOT", said, "gc_snapshot")]
    (line,) = logs.lines("gc_snapshot_failed")
    assert (line["ref"], line["level"]) == ("snap-0", "warning")
    assert line["error"] == "SnapshotError: " + said
    # The rest of the clean-up went on.
    assert not path_of(predecessor.history_ref).exists() and runner._predecessor_token is None


def test_a_release_never_deletes_what_the_new_token_names(resumed_runner, providers, monkeypatch, run):
    runner, predecessor = resumed_runner()
    sandbox = providers.sandboxes[0]

    async def same_snapshot():
        sandbox.calls.append(("snapshot",))
        return "snap-0"  # a provider that names its snapshot by the sandbox

    monkeypatch.setattr(sandbox, "snapshot", same_snapshot)
    token = run(runner._capture_snapshot_token())
    assert token.sandbox_ref == "snap-0" and "delete_snapshot" not in sandbox.names()
    assert "snap-0" in providers.snapshots
    assert not path_of(predecessor.history_ref).exists()


def test_a_cancelled_release_keeps_the_predecessor(resumed_runner, providers, run):
    runner, predecessor = resumed_runner()
    providers.sandboxes[0].hold["delete_snapshot"] = asyncio.Event()

    async def main():
        task = asyncio.ensure_future(runner._capture_snapshot_token())
        await wait_for(lambda: "delete_snapshot" in providers.sandboxes[0].names(), "the release to start")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert runner._predecessor_token is predecessor


def test_no_capture_without_a_prepared_sandbox(providers, runner_config, run):
    runner = AgentRunner(runner_config(), LocalArtifact(runner_config()), "sess-1")
    with pytest.raises(E.SnapshotError) as info:
        run(runner._capture_snapshot_token())
    assert str(info.value) == "The sandbox is not running, so no snapshot can be captured. Provision it first."
    assert info.value.code == "TOLVA-CUA-SNAPSHOT"


# ---- retrieved files, bounds and warnings, against both stores ---------------------------------------------


@pytest.fixture(params=["local", "minio"])
def store_settings(request, tmp_path):
    """The settings of the store a test runs against: the local one, or the S3 one on the suite's Swift
    server (behind the test's own loopback proxy, which can stop answering)."""
    if request.param == "local":
        yield {}
        return
    server = request.getfixturevalue("s3_server")
    proxy = StallProxy("127.0.0.1", int(server.endpoint.rsplit(":", 1)[1]))
    request.node.proxy = proxy
    yield {"artifact": "minio", "object_store_endpoint": proxy.endpoint, "object_store_access_key": server.access_key,
           "object_store_secret_key": server.secret_key, "object_store_region": server.region,
           "object_store_bucket": f"t-{uuid.uuid4().hex[:12]}"}
    proxy.close()


@pytest.fixture
def store_runner(providers, runner_config, recording, store_settings, run):
    """A prepared runner over the store of `store_settings`, its sandbox serving `files`."""
    def build(files=None, **settings):
        providers.sandbox_options = {**providers.sandbox_options, "files": dict(files or {})}
        config = runner_config(**{**store_settings, **settings})
        store = get_registry().resolve_artifact(config.artifact, config)
        runner = AgentRunner(config, store, "sess-1")
        run(runner.prepare())
        return runner
    return build


def test_each_retrieved_path_is_stored_under_a_name_of_its_own_or_refused_naming_it(store_runner, providers,
                                                                                   drive, run):
    files = {path: f"bytes of {path}".encode() for path in
             ["notes.txt", "/notes.txt", "home/report.txt", "/home/report.txt", "//home/./report.txt",
              "/zz/../home/report.txt"]}
    runner = store_runner(files)
    events, _ = run(drive(runner, retrieve_files=list(files)))
    result = events[-1].result
    stored = {path: url for path, url in result.file_urls.items() if url}
    assert {path: fetch(url) for path, url in stored.items()} == {
        "/notes.txt": b"bytes of /notes.txt", "/home/report.txt": b"bytes of /home/report.txt"}
    refused = [path for path in files if path not in stored]
    assert [result.file_urls[path] for path in refused] == ["", "", "", ""]
    messages = [w.message for w in result.warnings if w.operation == "file_retrieval"]
    assert [m.startswith(f"The sandbox path {path!r} is not ") for m, path in zip(messages, refused)] == [True] * 4
    # Refused before the sandbox was asked for them.
    assert [c[1] for c in providers.sandboxes[0].calls if c[0] == "read_file"] == ["/notes.txt", "/home/report.txt"]


def test_each_task_of_a_session_keeps_its_own_files(store_runner, providers, drive, run):
    runner = store_runner({"/out/report.txt": b"first task's"})

    async def two_tasks():
        first, _ = await drive(runner, retrieve_files=["/out/report.txt"])
        providers.sandboxes[0].files["/out/report.txt"] = b"second task's"
        second, _ = await drive(runner, retrieve_files=["/out/report.txt"])
        return first[-1].result, second[-1].result

    first, second = run(two_tasks())
    urls = [first.file_urls["/out/report.txt"], second.file_urls["/out/report.txt"]]
    assert urls[0] != urls[1]
    assert [fetch(url) for url in urls] == [b"first task's", b"second task's"]
    # The session's first retrieval keeps the layout it always had.
    assert "/sess-1/files/out/report.txt" in urls[0]


def test_files_are_read_and_stored_one_at_a_time(store_runner, providers, run):
    files = {f"/data/{i}.bin": bytes([i]) * 1000 for i in range(4)}
    runner = store_runner(files)
    store = runner._artifact_store
    journal = providers.sandboxes[0].calls
    save = store.save_file

    async def journaled_save(session_id, path, data):
        journal.append(("save_file", path))
        return await save(session_id, path, data)

    store.save_file = journaled_save
    event = TaskEvent("TASK_COMPLETED", "t1", NOW, result=TaskResult(task_id="t1", status="COMPLETED", output=None,
                                                                     steps=[], error=None))
    run(runner.on_task_ending(event, list(files)))
    order = [c for c in journal if c[0] in ("read_file", "save_file")]
    assert order == [(kind, path) for path in files for kind in ("read_file", "save_file")]


@pytest.mark.parametrize("store_settings", ["minio"], indirect=True)
def test_a_store_that_stops_answering_holds_a_task_no_longer_than_its_bound(store_runner, providers, drive, request,
                                                                            run):
    """Every upload stalls (the bucket check's first): each is given up after artifact_upload_timeout,
    and once the task's uploads have taken three times that, the rest at once, each named."""
    request.node.proxy.stall = True
    runner = store_runner({"/a.txt": b"a", "/b.txt": b"b"}, artifact_upload_timeout=0.5)
    providers.agents[0].script.steps = [SHOT] * 4
    started = time.monotonic()
    events, _ = run(drive(runner, retrieve_files=["/a.txt", "/b.txt"]))
    took = time.monotonic() - started
    result = events[-1].result
    assert took < 1.5 + 5  # three times the bound, and the task's own work
    assert result.file_urls == {"/a.txt": "", "/b.txt": ""} and result.screenshot_urls == []
    by_operation = {w.operation: w.message for w in result.warnings}
    assert by_operation["screenshot_upload"].startswith("4 of 4 step screenshots of this task were not kept")
    assert "artifact_upload_timeout" in by_operation["screenshot_upload"]
    files = [w.message for w in result.warnings if w.operation == "file_retrieval"]
    assert [m.split(" was not kept: ")[0] for m in files] == ["The sandbox file '/a.txt'", "The sandbox file '/b.txt'"]
    assert all("artifact_upload_timeout" in m for m in files)


def test_a_full_local_disk_names_the_directory_and_what_was_lost(providers, runner_config, recording, tmp_path,
                                                                 drive, run):
    with small_tmpfs(tmp_path / "disk", "1m") as disk:
        with open(disk / "filler", "wb") as filler:
            try:
                while True:
                    filler.write(b"\0" * 4096)
                    filler.flush()
            except OSError:
                pass
        providers.sandbox_options = {"files": {"/home/u/report.txt": b"report"}}
        config = runner_config(local_artifact_dir=str(disk))
        runner = AgentRunner(config, LocalArtifact(config), "sess-1")
        run(runner.prepare())
        providers.agents[0].script.steps = [SHOT] * 3
        events, _ = run(drive(runner, retrieve_files=["/home/u/report.txt"]))
    result = events[-1].result
    by_operation = {w.operation: w for w in result.warnings}
    assert set(by_operation) == {"screenshot_upload", "file_retrieval", "recording_upload"}
    for warning in by_operation.values():
        assert warning.code == "TOLVA-CUA-ARTIFACT-STORE"
        assert f"no space left on the device of {disk}/sess-1" in warning.message
        assert "object store" not in warning.message
    assert by_operation["screenshot_upload"].message.startswith("3 of 3 step screenshots of this task were not kept")
    assert by_operation["file_retrieval"].message.startswith("The sandbox file '/home/u/report.txt' was not kept: ")


def test_a_retrieved_path_whose_place_another_one_took_says_so(providers, runner_config, recording, tmp_path, run):
    """/a/b makes a directory of /a, and /c makes a file of what /c/d needs as a directory: the local
    directory's own causes, naming the file."""
    providers.sandbox_options = {"files": {path: path.encode() for path in ["/a/b", "/a", "/c", "/c/d"]}}
    config = runner_config()
    runner = AgentRunner(config, LocalArtifact(config), "sess-1")
    run(runner.prepare())
    event = TaskEvent("TASK_COMPLETED", "t1", NOW, result=TaskResult(task_id="t1", status="COMPLETED", output=None,
                                                                     steps=[], error=None))
    run(runner.on_task_ending(event, ["/a/b", "/a", "/c", "/c/d"]))
    files = tmp_path / "artifacts" / "sess-1" / "files"
    assert [fetch(event.result.file_urls[p]) for p in ("/a/b", "/c")] == [b"/a/b", b"/c"]
    assert [w.message for w in event.result.warnings if w.operation == "file_retrieval"] == [
        f"The sandbox file '/a' was not kept: {files / 'a'} is a directory, which the store does not replace.",
        f"The sandbox file '/c/d' was not kept: a part of {files / 'c'} is a file, where a directory would have "
        "to be."]
