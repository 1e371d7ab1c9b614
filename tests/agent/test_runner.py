"""The agent runner's preparation and task start: provisioning or restoring the sandbox through the
registry, the saved trajectory, the live view and its recorder, and the agent task with the run's
secret values; a preparation that fails leaves nothing behind.

The sandbox and the agent are the tests' own (support/sandboxes.py, support/agents.py), registered as "fake" and
"scripted"; the store is the real local one; the recorder is a stand-in of the recording module.
"""

import asyncio
import re
import subprocess
import sys
import types
from datetime import UTC, datetime

import pytest
import structlog

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.base import BaseArtifact
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.observability import configure_logging
from tolva_computer_use.types import ResumeToken, SandboxDisposition, TaskEvent, TaskResult

from support.kit_log import attached, preserved_logging
from support.runs import drain
from support.waiting import wait_for

NOW = datetime.now(UTC)

URL = "http://127.0.0.1:6080/vnc.html?autoconnect=1"
# The live view's address as logs show it: whoever holds the address sees the desktop.
SHOWN = "http://***/vnc.html"
NOT_PROVISIONED = "The sandbox is not provisioned yet. Call await runner.prepare() first."


def make_runner(config, store=None, session_id="sess-1"):
    return AgentRunner(config, store or LocalArtifact(config), session_id)


def token(model="openai/computer-use-preview", ref="snap-0", history_ref=None):
    return ResumeToken(provider="fake", sandbox_ref=ref, ref_kind="snapshot", dimensions=(1280, 800),
                       history_ref=history_ref, model=model)


class NoHistoryStore(BaseArtifact):
    """A store without trajectory storage, whose saves land in a dict."""

    def __init__(self, config=None):
        self.saved = {}

    async def save_screenshot(self, session_id, seq, data):
        self.saved[("screenshot", session_id, seq)] = data
        return f"mem://{session_id}/{seq}"

    async def save_file(self, session_id, path, data):
        self.saved[("file", session_id, path)] = data
        return f"mem://{session_id}/files{path}"

    async def save_recording(self, session_id, data, ext):
        self.saved[("recording", session_id, ext)] = data
        return f"mem://{session_id}/recording.{ext}"


# ---- preparation ----------------------------------------------------------------------------------------


def test_a_fresh_preparation_provisions_waits_for_the_live_view_and_records_it(
        providers, runner_config, recording, logs, spans, meters, run):
    providers.sandbox_options = {"stream_url": URL}
    runner = make_runner(runner_config())

    async def main():
        first = await runner.prepare()
        second = await runner.prepare()
        return first, second

    assert run(main()) == (URL, URL)
    assert providers.order == ["sandbox", "agent"]
    (sandbox,) = providers.sandboxes
    assert sandbox.names() == ["provision", "stream_url", "wait_for_stream_ready"]
    assert sandbox.calls[-1] == ("wait_for_stream_ready", 15.0)
    (recorder,) = recording.recorders
    assert recorder.started_with == (URL, 1280, 800)
    assert runner._sandbox is sandbox and runner._agent is providers.agents[0] and runner._recorder is recorder
    assert [s.name for s in spans.get_finished_spans()] == ["tolvacu.sandbox.provision"]
    assert dict(spans.get_finished_spans()[0].attributes) == {"backend": "fake"}
    points = meters.points()
    assert points["tolvacu.sandbox.active_count"] == [({"backend": "fake"}, 1)]
    assert [p[0] for p in points["tolvacu.sandbox.provision_seconds"]] == [{"backend": "fake"}]
    (line,) = logs.lines("sandbox_provisioned")
    assert (line["session_id"], line["backend"], line["stream_url"], line["level"]) == ("sess-1", "fake", SHOWN, "info")
    # The loop's end stops the recorder of a runner that nobody tore down.
    assert [line["event"] for line in logs.lines() if line["component"] == "agent_runner"] == [
        "sandbox_provisioned", "recorder_started", "recorder_stopped_when_dropped"]
    assert logs.lines("recorder_stopped_when_dropped")[0]["at"] == "loop_shutdown" and recorder.stops == 1


@pytest.mark.parametrize("stream_url, ready, waits, recorded, warned", [
    (None, True, False, False, False),
    ("", True, True, False, False),
    (URL, False, True, True, True),
], ids=["no-live-view", "empty-url", "not-ready"])
def test_the_live_view_decides_the_wait_and_the_recorder(providers, runner_config, recording, logs, run,
                                                         stream_url, ready, waits, recorded, warned):
    providers.sandbox_options = {"stream_url": stream_url, "ready": ready}
    runner = make_runner(runner_config())
    assert run(runner.prepare()) == stream_url
    assert ("wait_for_stream_ready" in providers.sandboxes[0].names()) is waits
    assert bool(recording.recorders) is recorded
    assert [line["stream_url"] for line in logs.lines("stream_not_ready")] == ([SHOWN] if warned else [])
    assert logs.lines("sandbox_provisioned")[0]["stream_url"] == (SHOWN if stream_url else stream_url)


@pytest.mark.parametrize("case", ["unavailable", "module-missing", "start-fails", "start-hangs"])
def test_without_a_working_recorder_preparation_goes_on_and_frames_are_kept(
        providers, runner_config, recording, monkeypatch, logs, run, drive, case):
    import sys

    providers.sandbox_options = {"stream_url": URL}
    if case == "unavailable":
        recording.available = False
    elif case == "module-missing":
        monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", None)
    else:
        recording.start = "fail" if case == "start-fails" else "hang"
        monkeypatch.setattr(AgentRunner, "_RECORDER_START_TIMEOUT", 0.05)
    runner = make_runner(runner_config())

    async def main():
        await runner.prepare()
        return await drive(runner)

    run(main())
    assert runner._recorder is None
    # Without the recording module there is nothing to hand the frame to.
    if case == "module-missing":
        assert runner._animation is None
    else:
        assert runner._animation.offered == 1
    if case in ("unavailable", "module-missing"):
        assert [line["fallback"] for line in logs.lines("recorder_unavailable")] == ["screenshot_stitching"]
        assert recording.recorders == []
    else:
        (line,) = logs.lines("recorder_start_failed")
        assert line["level"] == "warning" and line["session_id"] == "sess-1"
        assert ("ERR_CONNECTION_REFUSED" if case == "start-fails" else "TimeoutError") in line["exception"]


@pytest.mark.parametrize("start", ["swallow", "swallow and fail"])
def test_a_cancellation_that_the_recorders_start_swallows_still_cancels_the_preparation(
        providers, runner_config, recording, logs, run, start):
    """A recorder whose start, cancelled, returns as if done or fails with an ordinary error: the
    preparation raises the cancellation all the same (no fallback, no warning), with its recorder stopped
    and its sandbox destroyed."""
    providers.sandbox_options = {"stream_url": URL}
    recording.start = start
    runner = make_runner(runner_config())

    async def main():
        preparing = asyncio.ensure_future(runner.prepare())
        await wait_for(lambda: recording.recorders and recording.recorders[0].started_with, "the recorder's start")
        preparing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await preparing
        return providers.sandboxes[0].destroyed

    assert run(main())
    assert runner._recorder is None and logs.lines("recorder_start_failed") == []
    assert recording.recorders[0].stops == (1 if start == "swallow" else 0)


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_a_recorder_whose_browser_is_not_installed_is_one_warning_line_naming_the_cause(
        providers, runner_config, run, tmp_path, monkeypatch, level):
    # The real recorder, with Playwright's browsers looked for in an empty folder: as on a machine
    # where tolva-computer-use-setup was never run.
    monkeypatch.setenv("PLAYWRIGHT_BROWSERS_PATH", str(tmp_path / "no-browsers"))
    providers.sandbox_options = {"stream_url": URL}
    runner = make_runner(runner_config())
    with preserved_logging():
        configure_logging(types.SimpleNamespace(log_level=level, log_format="console", pii_redaction_enabled=False))
        with attached() as handler:
            run(runner.prepare())
    assert runner._recorder is None
    (written,) = [handler.format(r) for r in handler.records if "recorder_start_failed" in r.getMessage()]
    assert "[warning  ] recorder_start_failed" in written and "Executable doesn't exist" in written
    if level == "DEBUG":
        assert "Traceback (most recent call last)" in written
    else:
        # One line, and no traceback or boxed hint after it.
        assert len(written.splitlines()) == 1 and "Traceback" not in written and "\u2554" not in written


def unknown_agent(runner, providers):
    runner._config.agent = "agents"


def strict_without_history(runner, providers):
    runner._config.strict_snapshot = True
    runner.set_disposition("snapshot")


def fail_first(operation, error):
    def setup(runner, providers):
        providers.sandbox_options = {"stream_url": URL}

        def configure(sandbox, index):
            if index == 0:
                sandbox.fail[operation] = error
        providers.configure = configure
    return setup


@pytest.mark.parametrize("setup, error, provisioned", [
    (unknown_agent, E.ConfigError, False),
    (strict_without_history, E.ConfigError, False),
    (fail_first("provision", ConnectionError("create refused")), ConnectionError, False),
    (fail_first("wait_for_stream_ready", OSError("live view check broke")), OSError, True),
], ids=["unknown-agent", "strict-store", "provision", "readiness"])
def test_a_failed_preparation_destroys_what_it_resolved_and_a_second_one_succeeds(
        providers, runner_config, recording, meters, logs, run, setup, error, provisioned):
    runner = make_runner(runner_config(), NoHistoryStore())
    setup(runner, providers)

    async def main():
        with pytest.raises(error):
            await runner.prepare()
        state = (runner._sandbox, runner._agent, runner._stream_url, runner._sandbox_ready)
        with pytest.raises(E.SessionNotReadyError, match=re.escape(NOT_PROVISIONED)):
            runner.create_run_context(runner.create_agent_session("t", "p"), asyncio.Queue())
        bound = structlog.contextvars.get_contextvars()
        runner._config.agent = "scripted"
        runner._config.strict_snapshot = False
        return state, bound, await runner.prepare()

    state, bound, url = run(main())
    assert state == (None, None, None, False)
    assert "session_id" not in bound
    first, second = providers.sandboxes
    assert first.names()[-1] == "destroy" and "destroy" not in second.names()
    assert ("provision" in first.names()) is (error is not E.ConfigError)
    assert runner._sandbox is second and runner._sandbox_ready
    assert url == providers.sandbox_options.get("stream_url")
    # Counted once provisioned and given back by its destroy; the second sandbox is counted now.
    assert meters.points()["tolvacu.sandbox.active_count"] == [({"backend": "fake"}, 1)]
    assert [line["event"] for line in logs.lines("sandbox_destroy_error")] == []


def test_the_strict_snapshot_check_passes_a_store_with_history_or_another_disposition(providers, runner_config, run):
    for store, disposition, strict in [(None, "snapshot", True), (NoHistoryStore(), "destroy", True),
                                       (NoHistoryStore(), "snapshot", False)]:
        runner = make_runner(runner_config(strict_snapshot=strict), store)
        runner.set_disposition(disposition)
        run(runner.prepare())
        assert runner._sandbox_ready


def test_cancelling_a_preparation_destroys_the_sandbox_before_the_cancellation_goes_on(
        providers, runner_config, run):
    runner = make_runner(runner_config())

    providers.configure = lambda sandbox, index: sandbox.hold.update(provision=asyncio.Event())

    async def main():
        task = asyncio.ensure_future(runner.prepare())
        await wait_for(lambda: providers.sandboxes and "provision" in providers.sandboxes[0].names(),
                       "the provisioning to start")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert providers.sandboxes[0].names() == ["provision", "destroy"]
    assert runner._sandbox is None and runner._agent is None


@pytest.mark.parametrize("disposition, expected", [
    ("SNAPSHOT", SandboxDisposition.SNAPSHOT), ("destroy", SandboxDisposition.DESTROY),
    (SandboxDisposition.SNAPSHOT, SandboxDisposition.SNAPSHOT),
])
def test_set_disposition_takes_a_member_or_its_text_in_any_case(runner_config, disposition, expected):
    runner = make_runner(runner_config())
    runner.set_disposition(disposition)
    assert runner._disposition is expected


def test_set_disposition_refuses_other_text_and_keeps_the_disposition(runner_config):
    runner = make_runner(runner_config())
    runner.set_disposition("snapshot")
    with pytest.raises(ValueError):
        runner.set_disposition("keep")
    assert runner._disposition is SandboxDisposition.SNAPSHOT


# ---- resuming ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("token_model, allow, outcome", [
    ("", False, "restored"),
    ("openai/computer-use-preview", False, "restored"),
    ("openai/other's", False, "refused"),
    ("openai/other", True, "drifted"),
])
def test_a_token_of_another_model_is_refused_unless_drift_is_allowed(
        providers, runner_config, logs, meters, run, token_model, allow, outcome):
    providers.snapshots["snap-0"] = "earlier"
    runner = make_runner(runner_config(allow_model_drift=allow))
    if outcome == "refused":
        with pytest.raises(E.ResumeError) as info:
            run(runner.prepare(token(model=token_model)))
        assert str(info.value) == (
            "ResumeToken was produced with model \"openai/other's\" but the configured model is "
            "'openai/computer-use-preview'. Trajectory, image, and prompt-caching formats differ across "
            "models/providers, so replaying cross-model can corrupt the run. Resume with the same model, or set "
            "config.allow_model_drift=True to override.")
        assert providers.sandboxes[0].names() == ["destroy"]
        assert runner._predecessor_token is None
        return
    run(runner.prepare(token(model=token_model)))
    sandbox = providers.sandboxes[0]
    assert sandbox.calls[0] == ("resume_from", "snap-0", "snapshot") and sandbox.state == "earlier"
    drift = logs.lines("resume_model_drift")
    points = meters.points()
    assert points["tolvacu.sandbox.active_count"] == [({"backend": "fake"}, 1)]
    assert [p[0] for p in points["tolvacu.sandbox.resume_seconds"]] == [{"backend": "fake"}]
    if outcome == "drifted":
        (line,) = drift
        assert (line["token_model"], line["config_model"]) == ("openai/other", "openai/computer-use-preview")
        assert line["compatibility_hint"] == ("Cross-provider replay may degrade behavior (for example different "
                                              "image payload formats).")
        assert points["tolvacu.snapshot.model_drift_total"] == [
            ({"token_model": "openai/other", "config_model": "openai/computer-use-preview"}, 1)]
    else:
        assert drift == [] and "tolvacu.snapshot.model_drift_total" not in points


@pytest.mark.parametrize("stored, loaded, logged", [
    (None, None, None),
    (b"", None, None),
    (b"[]", [], None),
    (b'[{"response_id": "resp_9"}, 3]', [{"response_id": "resp_9"}, 3], None),
    (b'{"response_id": "resp_9"}', None, None),
    (b'"text"', None, None),
    # The constants the writer writes for non-finite numbers, and a literal beyond a double's range.
    (b"[Infinity, -Infinity, 1e999]", [float("inf"), float("-inf"), float("inf")], None),
    # Large: a trajectory is bounded by trajectory_max_bytes, not by the reader.
    (b"[" + b'{"response_id": "resp_9", "n": 12345},' * 100_000 + b"null]",
     [{"response_id": "resp_9", "n": 12345}] * 100_000 + [None], None),
    (b"\xff\xfe[]", None, "load_history_failed"),
    (b"[1,", None, "load_history_failed"),
    # Deeper than the reader recurses, and an integer longer than the interpreter converts: refused,
    # on the worker that reads it, without taking the process down.
    (b"[" * 100_000 + b"]" * 100_000, None, "load_history_failed"),
    (b"[" + b"9" * 10_000 + b"]", None, "load_history_failed"),
    ("no-history-store", None, "artifact_store_no_history"),
], ids=["no-ref", "empty-ref", "empty-array", "array", "object", "string", "non-finite", "large", "not-utf8",
        "not-json", "too-deep", "long-integer", "no-store"])
def test_the_saved_trajectory_is_loaded_when_it_is_an_array(providers, runner_config, logs, run, tmp_path,
                                                            stored, loaded, logged):
    providers.snapshots["snap-0"] = "earlier"
    config = runner_config()
    store = LocalArtifact(config)
    history_ref = None
    if stored == "no-history-store":
        store, history_ref = NoHistoryStore(), "mem://old/history.json"
    elif stored:
        history_ref = run(store.save_history("old-session", stored))
    elif stored == b"":
        history_ref = ""
    runner = make_runner(config, store)
    run(runner.prepare(token(history_ref=history_ref)))
    assert runner._resume_history == loaded and runner._sandbox_ready
    assert [line["event"] for line in logs.lines() if line["level"] == "warning"] == ([logged] if logged else [])
    # A trajectory that could not be loaded is no silent loss: the first task's result says the agent
    # started without its memory; the next task's says nothing more of it.
    results = [TaskResult(task_id=f"task-{n}", status="COMPLETED", output="done", steps=[], error=None) for n in (1, 2)]
    for result in results:
        run(runner.on_task_ending(TaskEvent("TASK_COMPLETED", result.task_id, NOW, result=result)))
    lost = [w for w in results[0].warnings if w.operation == "load_history"]
    assert [w.operation for w in results[1].warnings if w.operation == "load_history"] == []
    if not logged:
        assert lost == []
        return
    (warning,) = lost
    assert warning.code == "TOLVA-CUA-ARTIFACT-STORE"
    assert f"'{history_ref}'" in warning.message
    assert "the resumed agent started without its memory of the earlier run" in warning.message


MEMORY_CHILD = r"""
import json, sys
from tolva_computer_use.agent.runner import _parse_history

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

item, count = sys.argv[2], int(sys.argv[3])
data = ("[" + item * (count - 1) + item.rstrip(",") + "]").encode()
read = _parse_history if sys.argv[1] == "trajectory" else (lambda raw: json.loads(raw.decode()))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS")
value = read(data)
print(len(value), (status("VmHWM") - before) / len(data))
"""


def peak_growth_per_byte(reader, item, count):
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, reader, item, str(count)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    values, per_byte = child.stdout.split()
    assert int(values) == count
    return float(per_byte)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak resident size from /proc")
@pytest.mark.parametrize(
    "item, count",
    [("0,", 2_000_000), ('"ab\\u00e9",', 300_000), ('{"k":[true,{"k":-1.5}]},', 100_000)],
    ids=["zeros", "strings", "records"],
)
def test_loading_a_saved_trajectory_needs_about_the_memory_the_standard_reader_needs(item, count):
    # Bytes of peak growth per byte read, against decoding the text and reading it with json.loads.
    ours = peak_growth_per_byte("trajectory", item, count)
    theirs = peak_growth_per_byte("json", item, count)
    assert ours <= 1.5 * theirs + 1, (ours, theirs)


@pytest.mark.parametrize("strict", [False, True])
def test_an_agent_that_keeps_no_trajectory_does_not_load_one(providers, runner_config, logs, run, strict):
    providers.snapshots["snap-0"] = "earlier"
    providers.agent_setup = lambda agent: setattr(agent, "supports_trajectory_persistence", False)
    config = runner_config(strict_snapshot=strict)
    store = LocalArtifact(config)
    ref = run(store.save_history("old-session", b'[{"response_id": "r"}]'))
    runner = make_runner(config, store)
    if strict:
        with pytest.raises(E.ResumeError, match="^Agent 'scripted' cannot load the trajectory history in this resume "
                                                "token, so resuming would silently lose the agent's memory"):
            run(runner.prepare(token(history_ref=ref)))
        # Refused before a sandbox is restored from the token; nothing stays half-set.
        assert "resume_from" not in providers.sandboxes[0].names()
        assert runner._sandbox is None and runner._predecessor_token is None
        return
    run(runner.prepare(token(history_ref=ref)))
    (line,) = logs.lines("agent_trajectory_not_supported")
    assert line["agent"] == "scripted" and line["hint"].startswith("history_ref is set but this agent")
    assert runner._resume_history is None
    # The task's result says the agent started without its memory.
    result = TaskResult(task_id="task-1", status="COMPLETED", output="done", steps=[], error=None)
    run(runner.on_task_ending(TaskEvent("TASK_COMPLETED", "task-1", NOW, result=result)))
    (warning,) = [w for w in result.warnings if w.operation == "load_history"]
    assert (warning.code, warning.message) == (E.ResumeError.code, (
        "Agent 'scripted' does not load the trajectory history in the resume token, so the resumed agent started "
        "without its memory of the earlier run. Resume with the agent that made the token to keep it."))


def test_every_task_of_a_resumed_runner_starts_from_the_loaded_trajectory_until_a_fresh_preparation(
        providers, runner_config, run):
    providers.snapshots["snap-0"] = "earlier"
    config = runner_config()
    store = LocalArtifact(config)
    ref = run(store.save_history("old-session", b'[{"response_id": "resp_0"}]'))
    predecessor = token(history_ref=ref)
    runner = make_runner(config, store)

    async def main():
        await runner.prepare(predecessor)
        contexts = [runner.create_run_context(runner.create_agent_session(f"t{i}", "p"), asyncio.Queue())
                    for i in range(2)]
        before_reset = (runner._predecessor_token, runner._run_ctx)
        # The sandbox accessor's reset: a teardown, then a preparation without a token.
        await runner.cleanup()
        await runner.prepare()
        after = runner.create_run_context(runner.create_agent_session("t2", "p"), asyncio.Queue())
        return contexts, before_reset, after

    contexts, (kept, last), after = run(main())
    assert [c._resume_history for c in contexts] == [[{"response_id": "resp_0"}]] * 2
    assert kept is predecessor and last is contexts[1]
    assert after._resume_history is None and runner._predecessor_token is None
    # The earlier token is not this sandbox's ancestor: nothing of it was released.
    assert "snap-0" in providers.snapshots and run(store.load_history(ref))


# ---- task start -------------------------------------------------------------------------------------


def test_task_ids_are_new_version_4_uuids():
    ids = {AgentRunner.new_task_id() for _ in range(50)}
    assert len(ids) == 50
    assert all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i) for i in ids)


@pytest.mark.parametrize("files, expected", [(None, []), ([], []), (["/tmp/a.txt"], ["/tmp/a.txt"])])
def test_a_run_context_binds_the_prepared_sandbox_and_fresh_events(providers, runner_config, run, files, expected):
    runner = make_runner(runner_config())

    async def main():
        with pytest.raises(E.SessionNotReadyError, match=re.escape(NOT_PROVISIONED)):
            runner.create_run_context(runner.create_agent_session("t0", "p"), asyncio.Queue())
        assert runner._run_ctx is None
        await runner.prepare()
        session = runner.create_agent_session("t1", "Open Firefox")
        queue = asyncio.Queue(3)
        first = runner.create_run_context(session, queue, files)
        second = runner.create_run_context(session, queue, files)
        return session, queue, first, second

    session, queue, ctx, second = run(main())
    assert (session.session_id, session.task_id, session.prompt, session.model) == (
        "sess-1", "t1", "Open Firefox", "openai/computer-use-preview")
    assert ctx.session is session and ctx.sandbox is providers.sandboxes[0] and ctx.event_queue is queue
    assert ctx.resume_event.is_set() and not ctx.cancel_event.is_set() and not ctx.paused_event.is_set()
    assert (ctx.handoff_message, ctx.noop_count, ctx._captured_history) == (None, 0, None)
    assert ctx.retrieve_files == expected and (ctx.retrieve_files is files) is bool(files)
    assert runner._run_ctx is second


def test_a_task_starts_only_with_the_agent_on_the_sandbox_that_is_prepared(providers, runner_config, run):
    runner = make_runner(runner_config())

    async def main():
        never_prepared = make_runner(runner_config())
        with pytest.raises(E.SessionNotReadyError,
                           match=re.escape("The agent is not prepared yet. Call await runner.prepare() first.")):
            never_prepared.start_agent_task(None)
        await runner.prepare()
        ctx = runner.create_run_context(runner.create_agent_session("t1", "p"), asyncio.Queue())
        task = runner.start_agent_task(ctx)
        started_before_running = ctx.event_queue.empty()
        await task
        await runner.cleanup()
        # A context made before the teardown names a sandbox that is gone.
        with pytest.raises(E.SessionNotReadyError, match=re.escape(NOT_PROVISIONED)):
            runner.start_agent_task(ctx)
        return started_before_running, task, ctx

    started_before_running, task, ctx = run(main())
    assert started_before_running and task.done() and task.result() is None
    assert [e.event_type for e in drain(ctx.event_queue)] == ["TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED"]


@pytest.mark.parametrize("ending", ["completed", "failed", "cancelled"])
def test_the_runs_secret_values_are_active_in_the_agent_task_only(providers, runner_config, run, ending):
    secret = 'Pa\\ss"wörd-1'
    runner = make_runner(runner_config(sensitive_data={"PASSWORD": secret}))
    hold = asyncio.Event() if ending == "cancelled" else None
    then = {"completed": [], "failed": [("raise", RuntimeError("x"))], "cancelled": [("wait", hold)]}[ending]
    providers.agent_setup = lambda agent: agent.script.steps.extend(then)

    async def main():
        outer = sd.activate_sensitive_values({"OUTER": "outer-value"})
        await runner.prepare()
        ctx = runner.create_run_context(runner.create_agent_session("t1", "p"), asyncio.Queue())
        task = runner.start_agent_task(ctx)
        await wait_for(lambda: providers.agents[0].seen, "the agent to start")
        if ending == "cancelled":
            await asyncio.sleep(0)
            task.cancel()
        outcome = await asyncio.gather(task, return_exceptions=True)
        after = sd.active_sensitive_values()
        sd.deactivate_sensitive_values(outer)
        return outcome[0], after

    outcome, after = run(main())
    # The run's secret values: its sensitive data and the settings' own credentials (the model key).
    assert providers.agents[0].seen[0][1] == (secret, "sk-loopback")
    assert after == ("outer-value",)
    expected = {"completed": type(None), "failed": RuntimeError, "cancelled": asyncio.CancelledError}[ending]
    assert type(outcome) is expected


def test_the_session_id_is_in_the_agent_tasks_context_and_unbound_after_the_teardown(providers, runner_config, run):
    runner = make_runner(runner_config(), session_id="sess-bound")

    async def main():
        await runner.prepare()
        during = structlog.contextvars.get_contextvars().get("session_id")
        seen = []

        async def agent_run(ctx):
            seen.append(structlog.contextvars.get_contextvars().get("session_id"))
        providers.agents[0].run = agent_run
        ctx = runner.create_run_context(runner.create_agent_session("t1", "p"), asyncio.Queue())
        await runner.start_agent_task(ctx)
        await runner.finalize(SandboxDisposition.DESTROY)
        return during, seen, structlog.contextvars.get_contextvars()

    during, seen, after = run(main())
    assert during == "sess-bound" and seen == ["sess-bound"]
    assert "session_id" not in after


def test_a_binding_made_over_the_runners_is_left_alone(providers, runner_config, run):
    runner = make_runner(runner_config(), session_id="sess-a")

    async def main():
        structlog.contextvars.bind_contextvars(session_id="sess-outer")
        await runner.prepare()
        structlog.contextvars.bind_contextvars(session_id="sess-b")
        await runner.cleanup()
        over = structlog.contextvars.get_contextvars().get("session_id")
        structlog.contextvars.bind_contextvars(session_id="sess-a2")
        second = make_runner(runner_config(), session_id="sess-c")
        await second.prepare()
        await second.cleanup()
        return over, structlog.contextvars.get_contextvars().get("session_id")

    assert run(main()) == ("sess-b", "sess-a2")
