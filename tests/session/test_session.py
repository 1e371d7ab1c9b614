"""A session as an application holds it: `async with` around its sandbox. However the block ends
(cleanly, with an error, cancelled, or cancelled again while the sandbox is being torn down) the
sandbox is destroyed, the session ends in an end state that says how it went, and the manager
forgets it; a snapshot taken on the way out always reaches the caller."""
import asyncio
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from tolva_computer_use.errors import (
    InvalidStateTransitionError,
    SessionNotReadyError,
    SnapshotError,
    TaskCancelledError,
)
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.session.session import Session
from tolva_computer_use.types import SandboxDisposition, SessionState

from support.waiting import leftover_tasks, wait_for, wait_until


def test_a_new_session_holds_nothing_yet(kit):
    manager = SessionManager(kit.settings())
    session = asyncio.run(manager.create())
    assert isinstance(session, Session)
    assert (session.state, session.disposition, session.resume_token, session._active_run_ctx) == (
        SessionState.PENDING, SandboxDisposition.DESTROY, None, None)
    assert session._task_queues == {} and session._task_objects == {}
    assert session._session_manager is manager
    assert [session._task_accessor, session._desktop_accessor, session._sandbox_accessor, session._stream_accessor,
            session._takeover_accessor] == [None] * 5


def test_a_session_is_entered_once(kit):
    async def main():
        session = await SessionManager(kit.settings()).create()
        entered = await session.__aenter__()
        with pytest.raises(InvalidStateTransitionError):
            await session.__aenter__()
        return session, entered

    session, entered = asyncio.run(main())
    assert entered is session and session.state is SessionState.STARTING


class BlockError(Exception):
    pass


# How the block ends, the disposition, whether the block prepared a sandbox -> the end state and
# whether a snapshot was taken on the way out.
ENDINGS = [
    ("clean", "destroy", True, SessionState.COMPLETED, False),
    ("clean", "snapshot", True, SessionState.COMPLETED, True),
    ("clean", "snapshot", False, SessionState.COMPLETED, False),
    ("error", "snapshot", True, SessionState.FAILED, False),
    ("cancelled", "snapshot", True, SessionState.CANCELLED, False),
    ("task-cancelled", "destroy", True, SessionState.CANCELLED, False),
    ("paused", "snapshot", True, SessionState.CANCELLED, True),
]


@pytest.mark.parametrize("ending, disposition, prepared, end_state, snapshotted", ENDINGS,
                         ids=[f"{e[0]}-{e[1]}-{'prepared' if e[2] else 'bare'}" for e in ENDINGS])
def test_leaving_the_block(kit, open_session, ending, disposition, prepared, end_state, snapshotted):
    manager = SessionManager(kit.settings())
    seen = {}

    async def block():
        async with open_session(manager, disposition) as session:
            seen["session"] = session
            if prepared:
                await session.sandbox.prepare()
            if ending == "paused":
                session.state = SessionState.PAUSED
            if ending == "error":
                raise BlockError("the block failed")
            if ending == "task-cancelled":
                raise TaskCancelledError()
            if ending == "cancelled":
                asyncio.current_task().cancel()
                await asyncio.sleep(0)

    async def main():
        task = asyncio.create_task(block())
        try:
            await task
        except (BlockError, TaskCancelledError, asyncio.CancelledError) as error:
            seen["error"] = type(error)
        return leftover_tasks()

    assert asyncio.run(main()) == set()
    session = seen["session"]
    expected_error = {"error": BlockError, "task-cancelled": TaskCancelledError,
                      "cancelled": asyncio.CancelledError}.get(ending)
    assert seen.get("error") is expected_error  # the block's own error, never swallowed
    assert session.state is end_state
    assert manager._sessions == {}
    if prepared:
        (box,) = kit.sandboxes
        assert box.destroyed
        assert bool(box.snapshots) == snapshotted
    if snapshotted:
        assert session.resume_token.sandbox_ref in box.snapshots
    else:
        assert session.resume_token is None


def test_leaving_while_still_starting_ends_failed_and_a_never_entered_session_fails_on_error(kit):
    manager = SessionManager(kit.settings())

    async def main():
        starting = await manager.create()
        await starting.__aenter__()
        await starting.__aexit__(None, None, None)
        pending = await manager.create()
        await pending.__aexit__(BlockError, BlockError("before entering"), None)
        return starting, pending

    starting, pending = asyncio.run(main())
    assert (starting.state, pending.state) == (SessionState.FAILED, SessionState.FAILED)


@pytest.mark.parametrize("steps, end_state", [
    ([("click", (1, 1))], SessionState.COMPLETED),
    ([("fail", None)], SessionState.FAILED),
    ([("wait", "cancel-me")], SessionState.CANCELLED),
], ids=["completed", "failed", "cancelled"])
def test_a_clean_block_ends_as_its_latest_task_ended(kit, open_session, steps, end_state):
    manager = SessionManager(kit.settings())

    async def main():
        steps_here = [(kind, asyncio.Event() if arg == "cancel-me" else arg) for kind, arg in steps]
        kit.script(*steps_here)
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            task = await session.task.create("do it")
            if steps[0][1] == "cancel-me":
                await session.task.cancel(task.task_id)
                steps_here[0][1].set()
            result = await session.task.wait(task.task_id)
        return session, result

    session, result = asyncio.run(main())
    assert result.status == end_state.value
    assert session.state is end_state


def test_a_task_still_running_at_the_end_of_the_block_is_stopped_before_the_sandbox_goes(kit, open_session):
    manager = SessionManager(kit.settings())

    async def main():
        forever = asyncio.Event()
        script = kit.script(("drive", forever))
        script.started = asyncio.Event()
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            await session.task.create("keep driving")
            await script.started.wait()
            box = kit.sandboxes[0]
            await wait_for(lambda: box.drivers, "the agent to drive the sandbox")
        return session, box, script, leftover_tasks()

    session, box, script, left = asyncio.run(main())
    assert left == set()
    assert box.drivers == 0 and box.destroyed
    assert script.ended == ["TASK_CANCELLED"]
    assert session.state is SessionState.CANCELLED


class TestTeardownInterrupted:
    """The caller's own cancellation (here: asyncio.timeout firing) arrives while the sandbox is being
    torn down."""

    @pytest.mark.parametrize("disposition", ["destroy", "snapshot"])
    def test_the_sandbox_is_still_destroyed_and_the_cancellation_still_arrives(self, kit, open_session,
                                                                              disposition):
        manager = SessionManager(kit.settings())
        seen = {}

        async def main():
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(None) as deadline:
                    async with open_session(manager, disposition) as session:
                        seen["session"] = session
                        await session.sandbox.prepare()
                        box = kit.sandboxes[0]
                        held = box.gates.hold("destroy")

                        async def expire_when_held():
                            await held.reached.wait()
                            deadline.reschedule(asyncio.get_running_loop().time())
                            await asyncio.sleep(0)
                            held.release.set()  # the destroy under way runs to its end
                        seen["expiry"] = asyncio.create_task(expire_when_held())
            await seen["expiry"]
            return leftover_tasks()

        assert asyncio.run(main()) == set()
        session = seen["session"]
        (box,) = kit.sandboxes
        assert box.destroyed
        assert manager._sessions == {}
        assert session.state is SessionState.COMPLETED
        if disposition == "snapshot":
            # The snapshot was taken before the destroy was interrupted: it reaches the caller.
            assert session.resume_token is not None and session.resume_token.sandbox_ref in box.snapshots

    def test_a_snapshot_whose_predecessor_clean_up_is_interrupted_still_reaches_the_caller(self, kit, open_session):
        """Leaving a resumed session snapshots it and then releases the snapshot it was resumed from;
        the caller's cancellation arrives during that release."""
        async def first():
            async with open_session(SessionManager(kit.settings()), "snapshot") as session:
                await session.sandbox.prepare()
                await session.desktop.type("kept")
            return session.resume_token

        token = asyncio.run(first())
        seen = {}

        async def resumed():
            manager = SessionManager(kit.settings())
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(None) as deadline:
                    async with open_session(manager, resume_from=token) as session:
                        seen["session"] = session
                        held = session.runner._sandbox.gates.hold("delete_snapshot")

                        async def expire_when_held():
                            await held.reached.wait()
                            deadline.reschedule(asyncio.get_running_loop().time())
                        seen["expiry"] = asyncio.create_task(expire_when_held())
            await seen["expiry"]
            return leftover_tasks()

        assert asyncio.run(resumed()) == set()
        session = seen["session"]
        box = kit.sandboxes[-1]
        assert box.destroyed and session.state is SessionState.COMPLETED
        taken = [ref for ref in box.snapshots]
        assert len(taken) == 1 and session.resume_token is not None and session.resume_token.sandbox_ref == taken[0]

    def test_a_failed_snapshot_under_strict_settings_still_ends_and_releases_the_session(self, kit, open_session):
        manager = SessionManager(kit.settings(strict_snapshot=True))
        seen = {}

        async def main():
            with pytest.raises(SnapshotError):
                async with open_session(manager, "snapshot") as session:
                    seen["session"] = session
                    await session.sandbox.prepare()
                    kit.sandboxes[0].fail["snapshot"] = OSError("disk full")

        asyncio.run(main())
        session = seen["session"]
        assert kit.sandboxes[0].destroyed
        assert (session.state, session.resume_token) == (SessionState.COMPLETED, None)
        assert manager._sessions == {}

    def test_a_failing_release_reaches_the_caller_after_the_teardown(self, kit, open_session, monkeypatch):
        manager = SessionManager(kit.settings())

        async def refuse(session_id):
            raise RuntimeError("the registry is gone")
        monkeypatch.setattr(manager, "release", refuse)
        seen = {}

        async def main():
            with pytest.raises(RuntimeError, match="the registry is gone"):
                async with open_session(manager) as session:
                    seen["session"] = session
                    await session.sandbox.prepare()

        asyncio.run(main())
        assert kit.sandboxes[0].destroyed and seen["session"].state is SessionState.COMPLETED


def test_leaving_again_changes_nothing(kit, open_session):
    manager = SessionManager(kit.settings())

    async def main():
        async with open_session(manager, "snapshot") as session:
            await session.sandbox.prepare()
        token = session.resume_token
        assert await session.__aexit__(None, None, None) is False
        return session, token

    session, token = asyncio.run(main())
    assert session.state is SessionState.COMPLETED and session.resume_token is token
    (box,) = kit.sandboxes
    assert [c[0] for c in box.calls].count("snapshot") == 1


# What would provision or act, once the block is left.
AFTER_THE_BLOCK = {
    "sandbox.prepare": lambda s: s.sandbox.prepare(),
    "sandbox.reset": lambda s: s.sandbox.reset(),
    "sandbox.snapshot": lambda s: s.sandbox.snapshot(),
    "task.create": lambda s: s.task.create("Type hello"),
    "task.run": lambda s: s.task.run("Type hello"),
    "desktop.click": lambda s: s.desktop.click(10, 20),
    "desktop.type": lambda s: s.desktop.type("hello"),
    "desktop.screenshot": lambda s: s.desktop.screenshot(),
}


@pytest.mark.parametrize("when", ["after", "during the teardown"])
def test_a_session_that_was_left_provisions_and_acts_no_more(kit, open_session, when):
    """The session owned its sandbox for the length of the block: a sandbox made afterwards would be
    torn down by nobody, and a task run on it would drive it for nothing."""
    kit.script(("type", "hello"))
    manager = SessionManager(kit.settings())

    async def main():
        refusals = {}

        async def try_all(session):
            for name, call in AFTER_THE_BLOCK.items():
                with pytest.raises(SessionNotReadyError) as refused:
                    await call(session)
                refusals[name] = str(refused.value)

        async with open_session(manager) as session:
            await session.sandbox.prepare()
            if when == "during the teardown":
                held = kit.sandboxes[0].gates.hold("destroy")

                async def meanwhile():
                    await held.reached.wait()
                    try:
                        await try_all(session)
                    finally:
                        held.release.set()
                other = asyncio.create_task(meanwhile())
        if when == "after":
            await try_all(session)
        else:
            await other
        await session.sandbox.cleanup()  # nothing left to clean: no failure either
        return refusals, leftover_tasks()

    refusals, left = asyncio.run(main())
    assert set(refusals.values()) == {
        "The session has ended: its sandbox was torn down when its async with block was left, and it provisions "
        "and acts no more. Open a new session with client.session()."}
    assert len(kit.sandboxes) == 1 and kit.sandboxes[0].destroyed and left == set()
    assert "type" not in kit.sandboxes[0].names()


def test_the_session_duration_is_recorded_with_its_end_state(kit, open_session, meters):
    manager = SessionManager(kit.settings())

    async def main():
        with pytest.raises(BlockError):
            async with open_session(manager):
                raise BlockError()

    asyncio.run(main())
    recorded = [(dict(p.attributes), p.count) for p in meters.data_points("tolvacu.session.duration_seconds")]
    assert recorded == [({"terminal_status": "FAILED"}, 1)]


def test_accessors_are_built_on_first_use_from_a_module_loaded_then():
    code = """
import asyncio, sys
import tolva_computer_use
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.session.session import Session
assert "tolva_computer_use.session.accessor" not in sys.modules
session = Session("s", None, None, None)
first = [session.task, session.desktop, session.sandbox, session.stream, session.takeover]
assert "tolva_computer_use.session.accessor" in sys.modules
again = [session.task, session.desktop, session.sandbox, session.stream, session.takeover]
assert all(a is b for a, b in zip(first, again))
assert [type(a).__name__ for a in first] == ["TaskAccessor", "DesktopAccessor", "SandboxAccessor",
                                             "StreamAccessor", "TakeoverAccessor"]
assert all(a._session is session for a in first)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


def descendants():
    """The live processes this test process has started, directly or not."""
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    out, todo = set(), [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            out.add(child)
            todo.append(child)
    return out


@pytest.mark.parametrize("when", ["recorder-starting", "block-cancelled", "teardown"])
def test_a_recorded_session_cancelled_leaves_no_browser_and_no_temporary_directory(
        kit, open_session, live_view, playwright_browsers, when):
    """The real live-view recorder (Playwright, headless Chromium) records the session's live view; the
    caller's cancellation arrives while the recorder starts, or while the session is left."""
    pytest.importorskip("playwright", reason="Playwright (extra 'recording') is not installed")
    deadline_box = {}

    class LiveProbe(kit.ProbeSandbox):
        def __init__(self, config):
            super().__init__(config, stream_url=live_view.url)

        async def wait_for_stream_ready(self, poll_timeout=15.0):
            if when == "recorder-starting":
                # The next thing the runner awaits is the recorder's start.
                deadline_box["deadline"].reschedule(asyncio.get_running_loop().time())
            return True

    kit.registry.sandboxes["live-probe"] = LiveProbe
    manager = SessionManager(kit.settings(sandbox="live-probe"))
    before = descendants()
    seen = {}

    async def main():
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(None) as deadline:
                deadline_box["deadline"] = deadline
                async with open_session(manager) as session:
                    seen["session"] = session
                    await session.sandbox.prepare()
                    seen["recorder"] = session.runner._recorder
                    loop = asyncio.get_running_loop()
                    if when == "block-cancelled":
                        deadline.reschedule(loop.time())
                        await asyncio.sleep(0)  # the block ends as the deadline fires
                    else:
                        # The block ends cleanly; the deadline fires at the teardown's first wait.
                        loop.call_soon(lambda: deadline.reschedule(loop.time()))
        # Playwright's pipe reader ends on its own once the driver is gone; a task that never ends
        # is still caught.
        left = leftover_tasks()
        if left:
            await asyncio.wait(left, timeout=30)
        return leftover_tasks()

    assert asyncio.run(main()) == set()
    if when != "recorder-starting":
        assert seen["recorder"] is not None
    assert kit.sandboxes[0].destroyed and manager._sessions == {}
    # A directory whose remover was cancelled is removed on the worker pool, without waiting for it.
    wait_until(lambda: not list(Path(tempfile.gettempdir()).glob("tolvacu-recording-*")),
               "the recorder's temporary directory to go")
    assert descendants() - before == set()


def test_each_task_of_a_recorded_session_has_a_video_of_its_own(kit, open_session, live_view, playwright_browsers):
    """The recorder the first task's end stopped is started afresh for the next task: each result names
    a video of its own task, stored under a name of its own."""
    pytest.importorskip("playwright", reason="Playwright (extra 'recording') is not installed")
    from tolva_computer_use.artifact.local import LocalArtifact

    class LiveProbe(kit.ProbeSandbox):
        def __init__(self, config):
            super().__init__(config, stream_url=live_view.url)

    kit.registry.sandboxes["live-probe"] = LiveProbe
    manager = SessionManager(kit.settings(sandbox="live-probe"))
    kit.script(("click", (10, 20)))

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            results = [await session.task.run("first"), await session.task.run("second")]
            recorder_after = session.runner._recorder
        return session.session_id, results, recorder_after

    session_id, results, recorder = asyncio.run(main())
    paths = [LocalArtifact._path_from_uri(result.recording_url) for result in results]
    assert [(r.recording_status, r.warnings) for r in results] == [("UPLOADED", []), ("UPLOADED", [])]
    assert [Path(p).name for p in paths] == ["recording.webm", "recording.webm"]
    assert Path(paths[0]).parent.name == session_id and Path(paths[1]).parent.name == f"{session_id}-recording-2"
    assert all(Path(p).read_bytes()[:4] == b"\x1aE\xdf\xa3" for p in paths)
    assert kit.sandboxes[0].destroyed and recorder is not None
