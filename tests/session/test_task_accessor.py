"""Layer 2 tasks, run as an application runs them: `session.task.run`, or `create` then `wait`, one
at a time, cancelled from another task, waited for with a per-event time-out. Every agent loop the
accessor starts stays within reach: none outlives its session, none shares the sandbox with another,
and a wait learns at once how a loop ended even when the loop could not say so itself."""
import asyncio
import os
import re
import sys
from pathlib import Path

import pytest

from tolva_computer_use.errors import SessionBusyError, SessionNotReadyError, TaskNotFoundError, TolvaTimeoutError
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.types import SessionState, TaskResult

from support.recording import RecordingModule
from support.secrets import CANARY, assert_masked
from support.waiting import leftover_tasks, wait_for

NOT_REGISTERED = re.compile(r"^Task '(.*)' is not registered in this session\. Check the task id and try again\.$")


def test_a_task_runs_to_its_result_and_is_then_forgotten(kit, open_session):
    manager = SessionManager(kit.settings())
    kit.script(("click", (10, 20)), ("click", (30, 40)))

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            result = await session.task.run("Click twice")
            with pytest.raises(TaskNotFoundError) as gone:
                await session.task.get(result.task_id)
            state = (session._active_run_ctx, session._task_queues, session._task_objects)
        return result, gone.value, state, session, leftover_tasks()

    result, gone, state, session, left = asyncio.run(main())
    assert isinstance(result, TaskResult) and (result.status, result.output) == ("COMPLETED", "done after 2 steps")
    assert NOT_REGISTERED.match(str(gone)).group(1) == result.task_id
    assert state == (None, {}, {})
    assert [c for c in kit.sandboxes[0].calls if c[0] == "click"] == [("click", 10, 20, "left"),
                                                                      ("click", 30, 40, "left")]
    assert session.state is SessionState.COMPLETED and left == set()


def test_no_task_starts_before_the_sandbox_is_prepared(kit, open_session):
    manager = SessionManager(kit.settings())

    async def main():
        async with open_session(manager) as session:
            with pytest.raises(SessionNotReadyError) as refused:
                await session.task.create("too early")
            return str(refused.value), dict(session._task_objects), dict(manager._task_sessions)

    message, handles, registered = asyncio.run(main())
    assert message == ("sandbox.prepare() must be called before task.create(). "
                       "Call await session.sandbox.prepare() first.")
    assert handles == {} and registered == {} and kit.sandboxes == []


def test_one_task_at_a_time_and_never_two_loops_on_one_sandbox(kit, open_session):
    manager = SessionManager(kit.settings())

    async def main():
        hold = asyncio.Event()
        kit.script(("drive", hold), ("click", (1, 1)))
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            box = kit.sandboxes[0]
            first = await session.task.create("first")
            await wait_for(lambda: box.drivers, "the first task to drive the sandbox")
            with pytest.raises(SessionBusyError) as busy:
                await session.task.create("second")
            assert (await session.task.get(first.task_id)).status == "RUNNING"
            await session.task.cancel(first.task_id)
            assert (await session.task.get(first.task_id)) is first and first.status == "CANCELLED"
            # The first loop is still mid-step; the second task does not start until it has stopped.
            second = await session.task.create("second")
            assert box.drivers == 0
            hold.set()
            first_result = await session.task.wait(first.task_id)
            second_result = await session.task.wait(second.task_id)
        return busy.value, first, first_result, second_result, box, leftover_tasks()

    busy, first, first_result, second_result, box, left = asyncio.run(main())
    assert str(busy) == (f"Session already has an active task (task_id='{first.task_id}'). "
                         "Wait for it to complete or cancel it before creating a new task.")
    assert first_result.status == "CANCELLED" and second_result.status == "COMPLETED"
    assert box.most_drivers == 1
    assert left == set()


def test_a_loop_that_ended_unwaited_still_keeps_the_session_busy(kit, open_session):
    manager = SessionManager(kit.settings())

    async def main():
        kit.script(("click", (1, 1)))
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            task = await session.task.create("quick")
            events = [event async for event in session.stream.task(task.task_id)]
            with pytest.raises(SessionBusyError):
                await session.task.create("next")
            await session.task.cancel(task.task_id)
            nxt = await session.task.create("next")
            result = await session.task.wait(nxt.task_id)
        return [e.event_type for e in events], result

    types, result = asyncio.run(main())
    assert types == ["TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert result.status == "COMPLETED"


@pytest.mark.parametrize("operation", ["get", "cancel", "wait"])
def test_unknown_and_finished_task_ids_are_refused(kit, open_session, operation):
    manager = SessionManager(kit.settings())

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            done = await session.task.run("quick")
            refusals = []
            for task_id in ("never-created", done.task_id):
                with pytest.raises(TaskNotFoundError) as refused:
                    await getattr(session.task, operation)(task_id)
                refusals.append(refused.value)
        return done, refusals

    done, refusals = asyncio.run(main())
    assert [NOT_REGISTERED.match(str(r)).group(1) for r in refusals] == ["never-created", done.task_id]
    assert all(isinstance(r, KeyError) for r in refusals)


@pytest.mark.parametrize("event_type, fields, status, shots", [
    ("TASK_FAILED", {"error": "It broke.", "error_code": "TOLVA-CUA-DESKTOP"}, "FAILED", 0),
    ("TASK_CANCELLED", {}, "CANCELLED", 2),
    ("TASK_COMPLETED", {}, "COMPLETED", 0),
])
def test_a_terminal_event_without_a_result_still_says_how_the_task_ended(kit, open_session, event_type, fields,
                                                                         status, shots):
    """And its result is patched as any other: the GIF of its steps is named, or a warning says why there is none."""
    pytest.importorskip("tolva_computer_use.recording", reason="the GIF fallback needs the recording extra")
    manager = SessionManager(kit.settings())
    kit.script(*[("shot", None)] * shots, ("terminal", (event_type, fields)))

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            return await session.task.run("end bare")

    result = asyncio.run(main())
    assert (result.status, result.output, result.steps) == (status, None, [])
    assert (result.error, result.error_code) == (fields.get("error"), fields.get("error_code"))
    if shots:
        assert result.recording_status == "PARTIAL" and Path(result.recording_url.removeprefix("file://")).is_file()
        assert result.warnings == []
    else:
        assert (result.recording_status, result.recording_url) == ("FAILED", None)
        assert [(w.operation, w.code) for w in result.warnings] == [("recording", "TOLVA-CUA-ARTIFACT-STORE")]


class TestLoopsThatCannotReport:
    """A loop that ends without a terminal event of its own still tells its reader how it ended, at
    once: no wait sits out its time-out for a loop that is gone."""

    def run_to_end(self, kit, open_session, *steps, **settings):
        # A day per event: only the reported end can finish these waits (the guard only stops a hang).
        manager = SessionManager(kit.settings(task_timeout=86400, **settings))
        kit.script(*steps)

        async def main():
            async with asyncio.timeout(60):
                async with open_session(manager) as session:
                    await session.sandbox.prepare()
                    task = await session.task.create("go")
                    events = [e async for e in session.stream.task(task.task_id)]
                    await session.task.cancel(task.task_id)
                    return events

        return asyncio.run(main())

    def test_a_loop_that_raises_is_reported_failed_and_its_secret_stays_masked(self, kit, open_session):
        events = self.run_to_end(kit, open_session, ("raise", OSError(f"could not type {CANARY}")),
                                 sensitive_data={"password": CANARY})
        end = events[-1]
        assert (end.event_type, end.error_code) == ("TASK_FAILED", "TOLVA-CUA-INTERNAL")
        assert end.exception.code == "TOLVA-CUA-INTERNAL" and end.error == end.exception.message
        shown = repr(end.exception.debug_info) + str(end.exception.debug_info) + end.error
        assert "could not type ***" in end.exception.debug_info["original_message"]
        assert_masked(shown, CANARY)

    def test_a_loop_that_returns_without_reporting_is_reported_failed(self, kit, open_session):
        events = self.run_to_end(kit, open_session, ("click", (1, 1)), ("return", None))
        assert [e.event_type for e in events] == ["TASK_STARTED", "STEP_COMPLETED", "TASK_FAILED"]
        assert events[-1].exception.debug_info["error_type"] == "no_terminal_event"

    def test_a_wait_learns_the_end_of_a_loop_that_raised(self, kit, open_session):
        manager = SessionManager(kit.settings(task_timeout=86400))
        kit.script(("raise", RuntimeError("escaped")))

        async def main():
            async with asyncio.timeout(60):
                async with open_session(manager) as session:
                    await session.sandbox.prepare()
                    return await session.task.run("go")

        result = asyncio.run(main())
        assert (result.status, result.error_code) == ("FAILED", "TOLVA-CUA-INTERNAL")


class TestStopping:
    def test_cancelling_reaches_an_agent_parked_for_a_human(self, kit, open_session):
        manager = SessionManager(kit.settings())
        kit.script(("park", "AGENT_REQUESTED"), ("click", (5, 5)))

        async def main():
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                task = await session.task.create("needs a human")
                async for event in session.stream.task(task.task_id):
                    if event.event_type == "TAKEOVER_STARTED":
                        break
                await session.task.cancel(task.task_id)
                result = await session.task.wait(task.task_id)
            return event, result, leftover_tasks()

        parked, result, left = asyncio.run(main())
        assert parked.reason == "AGENT_REQUESTED"
        assert result.status == "CANCELLED"
        assert not [c for c in kit.sandboxes[0].calls if c[0] == "click"]
        assert left == set()

    def test_cancelling_a_task_that_is_not_the_active_one_only_marks_it(self, kit, open_session):
        manager = SessionManager(kit.settings())

        async def main():
            hold = asyncio.Event()
            kit.script(("wait", hold))
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                first = await session.task.create("first")
                await session.task.cancel(first.task_id)
                second = await session.task.create("second")
                ctx = session._active_run_ctx
                await session.task.cancel(first.task_id)
                untouched = session._active_run_ctx is ctx and not ctx.cancel_event.is_set()
                hold.set()
                await session.task.wait(second.task_id)
            return untouched, first.status

        assert asyncio.run(main()) == (True, "CANCELLED")

    def test_a_create_cancelled_before_its_loop_starts_takes_back_what_it_installed(self, kit, open_session):
        manager = SessionManager(kit.settings())

        async def main():
            let_go = asyncio.Event()
            script = kit.script(("stubborn", let_go))
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                first = await session.task.create("stubborn")
                await asyncio.sleep(0)
                await session.task.cancel(first.task_id)
                creating = asyncio.create_task(session.task.create("never runs"))
                await wait_for(lambda: creating.done() or len(session._task_objects) >= 2,
                               "the second task to be made")
                await asyncio.sleep(0)
                creating.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await creating
                state = (list(session._task_objects), session._active_run_ctx, dict(manager._task_sessions))
                # The session is free: the next task runs.
                script.steps = [("click", (2, 2))]
                result = await session.task.run("runs")
            return first, state, result, script.runs, leftover_tasks()

        first, (handles, active, registered), result, runs, left = asyncio.run(main())
        assert handles == [first.task_id] and active is None
        assert list(registered) == [first.task_id]
        assert result.status == "COMPLETED" and runs == 2
        assert left == set()

    def test_a_runner_that_cannot_start_the_loop_leaves_the_session_free(self, kit, open_session):
        manager = SessionManager(kit.settings())

        async def main():
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                session.runner._agent = None
                with pytest.raises(SessionNotReadyError, match="The agent is not prepared yet"):
                    await session.task.create("no agent")
                return dict(session._task_objects), session._active_run_ctx, dict(manager._task_sessions)

        assert asyncio.run(main()) == ({}, None, {})

    @pytest.mark.parametrize("call", ["run", "wait-during-take-over"])
    def test_a_time_out_cancels_the_task_before_the_caller_hears_of_it(self, kit, open_session, call):
        manager = SessionManager(kit.settings())
        answered = asyncio.Event()  # a model that answers only after the caller gave up
        steps = [("park", "AGENT_REQUESTED")] if call != "run" else [("wait", answered)]
        script = kit.script(*steps, ("click", (5, 6)))

        async def main():
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                sandbox = session.runner._sandbox
                if call == "run":
                    with pytest.raises(TimeoutError) as info:
                        await session.task.run("slow model", timeout=0.05)
                    [loop_task] = session._agent_tasks.values()
                else:
                    task = await session.task.create("parks")
                    loop_task = session._agent_tasks[task.task_id]
                    with pytest.raises(TimeoutError) as info:
                        await session.task.wait(task.task_id, timeout=0.05)
                after = (dict(session._task_queues), session._active_run_ctx, loop_task.done())
                answered.set()
                for _ in range(20):
                    await asyncio.sleep(0)
                acted = [call for call in sandbox.actions() if call[0] == "click"]
                await session.task.create("next")
            return info.value, after, acted, script.ended, leftover_tasks()

        error, (queues, active, done_then), acted, ended, left = asyncio.run(main())
        # The standard time-out error and the kit's alike, saying what ran out, after how long, and that the
        # task is gone.
        assert isinstance(error, TimeoutError) and isinstance(error, TolvaTimeoutError)
        assert error.code == "TOLVA-CUA-TASK-TIMEOUT" and error.debug_info["operation"] == "session.task.wait"
        assert isinstance(error.__cause__, TimeoutError)
        assert re.fullmatch(r"No event of task '[0-9a-f-]{36}' came within 0\.05 seconds \(the per-event timeout of "
                            r"session\.task\.wait and session\.task\.run\): the task was cancelled, and its agent "
                            r"stopped\. Run it again with a longer timeout\.", str(error)), str(error)
        assert queues == {} and active is None and done_then is True
        assert acted == [] and ended[0] == "TASK_CANCELLED" and left == set()


@pytest.mark.parametrize("how", ["timeout", "task-group"])
def test_a_wait_cut_short_by_the_callers_own_cancellation(kit, open_session, how):
    """asyncio.timeout and task groups keep working around a wait; the loop it leaves behind ends with
    the block."""
    manager = SessionManager(kit.settings())
    seen = {}

    async def main():
        script = kit.script(("wait", asyncio.Event()))
        script.started = asyncio.Event()
        async with open_session(manager) as session:
            seen["session"] = session
            await session.sandbox.prepare()
            task = await session.task.create("never ends")
            await script.started.wait()
            if how == "timeout":
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(None) as deadline:
                        deadline.reschedule(asyncio.get_running_loop().time())
                        await session.task.wait(task.task_id)
            else:
                async def sibling_fails():
                    raise LookupError("a sibling failed")
                with pytest.raises(ExceptionGroup) as group:
                    async with asyncio.TaskGroup() as tasks:
                        tasks.create_task(session.task.wait(task.task_id))
                        tasks.create_task(sibling_fails())
                assert [type(e) for e in group.value.exceptions] == [LookupError]
            seen["after"] = (dict(session._task_queues), session._active_run_ctx)
            seen["loop"] = session._agent_tasks[task.task_id]
        return leftover_tasks()

    assert asyncio.run(main()) == set()
    assert seen["after"] == ({}, None)
    assert seen["loop"].done() and seen["session"].state is SessionState.CANCELLED


def test_the_openai_agent_runs_a_layer2_task_on_the_real_desktop(kit, open_session, local_desktop, openai_agent,
                                                                wire, terminal, tmp_path):
    server = openai_agent
    window = local_desktop.run("xdotool", "getwindowgeometry", "--shell", terminal.window).stdout
    g = dict(line.split("=") for line in window.split())
    x, y = int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
    line = f"tolva-layer2-{os.getpid()}"
    server.answer(
        wire.response(wire.computer_call("c1", [
            {"type": "click", "button": "left", "x": x, "y": y},
            {"type": "type", "text": line},
            {"type": "keypress", "keys": ["enter"]},
        ]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("Typed it."), response_id="resp_2", use=wire.usage()),
    )
    manager = SessionManager(kit.settings(sandbox="local", agent="openai", model="openai/computer-use-preview"))

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            shot = await session.desktop.screenshot()
            result = await session.task.run("Type the line into the terminal")
        return session, shot, result

    session, shot, result = asyncio.run(main())
    assert shot[:8] == b"\x89PNG\r\n\x1a\n"
    assert (result.status, result.output) == ("COMPLETED", "Typed it.")
    assert terminal.wait_for_lines(1).strip().endswith(line)
    assert session.state is SessionState.COMPLETED


def test_the_task_end_step_retrieves_files_and_snapshots_once(kit, open_session, tmp_path):
    report = tmp_path / "report.txt"
    report.write_bytes(b"quarterly numbers")
    manager = SessionManager(kit.settings())
    kit.script(("click", (1, 1)))

    async def main():
        async with open_session(manager, "snapshot") as session:
            await session.sandbox.prepare()
            result = await session.task.run("Write the report", retrieve_files=[str(report)])
        return session, result

    session, result = asyncio.run(main())
    stored = result.file_urls[str(report)]
    assert stored.startswith("file://") and stored.endswith("report.txt")
    assert open(stored[len("file://"):], "rb").read() == b"quarterly numbers"
    # The task end took the session's one snapshot; leaving took no second one.
    (box,) = kit.sandboxes
    assert result.resume_token is not None and list(box.snapshots) == [result.resume_token.sandbox_ref]
    assert session.resume_token == result.resume_token


TIMEOUT_RANGE = "timeout must be a finite number of seconds above 0 and at most 2592000 seconds (30 days), got "
BAD_TASK_INPUT = [
    ("create", {"prompt": None}, TypeError, "prompt must be a str, not NoneType"),
    ("create", {"prompt": 123}, TypeError, "prompt must be a str, not int"),
    ("run", {"prompt": b"Click"}, TypeError, "prompt must be a str, not bytes"),
    ("create", {"prompt": " \n"}, ValueError, "prompt must say what the task is; it is empty or blank"),
    ("run", {"prompt": ""}, ValueError, "prompt must say what the task is; it is empty or blank"),
    ("run", {"timeout": "5"}, TypeError, "timeout must be a number of seconds (an int or a float) or None, not str"),
    ("run", {"timeout": 0}, ValueError, f"{TIMEOUT_RANGE}0"),
    ("run", {"timeout": float("nan")}, ValueError, f"{TIMEOUT_RANGE}nan"),
    ("run", {"timeout": 10**19}, ValueError, f"{TIMEOUT_RANGE}10000000000000000000"),
    # A text is one path, never a list of its characters.
    ("run", {"retrieve_files": "abc"}, TypeError, "retrieve_files must be a list of paths (str) or None, not str"),
    ("run", {"retrieve_files": [None]}, TypeError, "retrieve_files[0] must be a path (str), not NoneType"),
    ("wait", {"timeout": -1}, ValueError, f"{TIMEOUT_RANGE}-1"),
    ("wait", {"retrieve_files": "abc"}, TypeError, "retrieve_files must be a list of paths (str) or None, not str"),
]


def test_each_task_of_a_session_keeps_a_recording_of_its_own_or_says_why_not(kit, open_session):
    """Without a live view to film, a task's recording is the GIF of its own step screenshots, stored
    under a name of its own; a task without any says why it has none."""
    pytest.importorskip("tolva_computer_use.recording", reason="the GIF fallback needs the recording extra")
    from PIL import Image

    from tolva_computer_use.artifact.local import LocalArtifact

    manager = SessionManager(kit.settings())

    async def main():
        results = []
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            for shots in (3, 1, 0):
                kit.script(*[("shot", None)] * shots)
                results.append(await session.task.run(f"{shots} steps with a screenshot"))
        return session.session_id, results

    session_id, (first, second, third) = asyncio.run(main())
    paths = []
    for result, steps in ((first, 3), (second, 1)):
        assert (result.recording_status, result.warnings, result.screenshot_urls) == ("PARTIAL", [], [])
        path = LocalArtifact._path_from_uri(result.recording_url)
        with Image.open(path) as gif:
            durations = [gif.seek(i) or gif.info["duration"] for i in range(gif.n_frames)]
        assert sum(durations) == 500 * steps, durations  # half a second a step: this task's steps alone
        paths.append(path)
    assert session_id in paths[0] and f"{session_id}-recording-2" in paths[1]
    assert (third.recording_status, third.recording_url) == ("FAILED", None)
    assert [(w.code, w.operation, w.message) for w in third.warnings] == [
        ("TOLVA-CUA-ARTIFACT-STORE", "recording",
         "No recording of this task was kept: the sandbox has no live view to record, and no step of the task carried "
         "a screenshot to make a GIF of.")]


@pytest.mark.parametrize("given_up", ["wait timed out", "wait cancelled", "cancelled, never waited"])
def test_a_task_given_up_is_not_filmed_into_the_next_tasks_recording(kit, open_session, monkeypatch, given_up):
    """A task whose wait gave up, or that was cancelled and never waited on, never reaches its task end, which
    stops the recorder: the next task stops that recorder to its end (its video discarded) and films itself
    with a recorder of its own, so its result's video does not show the abandoned task too."""
    recording = RecordingModule()
    monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", recording)
    url = "http://127.0.0.1:6080/vnc.html"
    kit.registry.sandboxes["probe"] = lambda config: kit.ProbeSandbox(config, stream_url=url)
    manager = SessionManager(kit.settings())

    async def main():
        script = kit.script(("wait", asyncio.Event()))
        script.started = asyncio.Event()
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            first = await session.task.create("given up")
            await script.started.wait()
            if given_up == "wait timed out":
                with pytest.raises(TimeoutError):
                    await session.task.wait(first.task_id, timeout=0.05)
            elif given_up == "wait cancelled":
                waiting = asyncio.ensure_future(session.task.wait(first.task_id))
                await asyncio.sleep(0)
                waiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiting
            else:
                await session.task.cancel(first.task_id)
            stops_then = [r.stops for r in recording.recorders]
            kit.script(("click", (1, 1)))
            result = await session.task.run("next")
        return stops_then, result

    stops_then, result = asyncio.run(main())
    assert stops_then == [0]
    assert [(r.started_with[0], r.stops) for r in recording.recorders] == [(url, 1), (url, 1)]
    assert (result.status, result.recording_status, result.warnings) == ("COMPLETED", "UPLOADED", [])
    # The discarded video was stored nowhere.
    assert [p.name for p in (kit.tmp / "artifacts").rglob("recording.*")] == ["recording.webm"]


@pytest.mark.parametrize("method, kwargs, error, message", BAD_TASK_INPUT,
                         ids=[f"{m}-{k}" for m, k, _, _ in BAD_TASK_INPUT])
def test_bad_task_input_is_refused_before_a_task_starts(kit, open_session, method, kwargs, error, message):
    manager = SessionManager(kit.settings())
    script = kit.script(("click", (10, 20)))

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            args = {"prompt": "Click"} if method != "wait" else {"task_id": "no-such-task"}
            with pytest.raises(error) as refused:
                await getattr(session.task, method)(**{**args, **kwargs})
            return str(refused.value), dict(session._task_objects), dict(manager._task_sessions)

    text, handles, registered = asyncio.run(main())
    assert text == message
    assert handles == {} and registered == {} and script.runs == 0
    assert [c[0] for c in kit.sandboxes[0].calls] == ["provision", "destroy"]
