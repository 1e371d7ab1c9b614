"""The session manager: sessions and tasks found again by id, released without tear-down, every open
session's sandbox released at shutdown, and one manager used from the event loops of successive and
concurrent run_sync calls."""
import asyncio
import re
import threading
import uuid

import pytest

from tolva_computer_use.errors import ConfigError, SessionNotFoundError
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.types import SessionState

from support.waiting import joined


def test_each_create_makes_a_pending_session_with_its_own_runner_and_store(kit, logs):
    manager = SessionManager(kit.settings())

    async def main():
        return await manager.create(), await manager.create()

    first, second = asyncio.run(main())
    for session in (first, second):
        assert uuid.UUID(session.session_id).version == 4 and len(session.session_id) == 36
        assert session.session_id == str(uuid.UUID(session.session_id))
        assert session.state is SessionState.PENDING
        assert session.runner._config is manager._config and session.runner._artifact_store is session.artifact_store
    assert first.session_id != second.session_id
    assert first.runner is not second.runner and first.artifact_store is not second.artifact_store
    assert list(manager._sessions) == [first.session_id, second.session_id]
    assert [line["session_id"] for line in logs.lines("session_created")] == [first.session_id, second.session_id]
    assert {line["level"] for line in logs.lines("session_created")} == {"info"}


def test_an_unregistered_store_name_is_refused_and_registers_nothing(kit):
    manager = SessionManager(kit.settings(artifact="nowhere"))
    with pytest.raises(ConfigError, match="nowhere"):
        asyncio.run(manager.create())
    assert manager._sessions == {}


NO_OWNER = re.compile(r"^No session owns task '(.*)'\. Check the task id and try again\.$")
GONE = re.compile(r"^Session '(.*)' was not found; it may have been released\. Start a new session\.$")


def test_tasks_are_found_by_id_until_their_session_is_released(kit, logs):
    manager = SessionManager(kit.settings())

    async def main():
        a, b = await manager.create(), await manager.create()
        await manager.register_task(a.session_id, "t1")
        await manager.register_task(b.session_id, "t2")
        await manager.register_task("never-created", "t3")
        found = manager._get_session_by_task("t1"), manager._get_session_by_task("t2")
        refusals = {}
        for task_id in ("t3", "unknown"):
            with pytest.raises(SessionNotFoundError) as refused:
                manager._get_session_by_task(task_id)
            refusals[task_id] = refused.value
        await manager.release(a.session_id)
        with pytest.raises(KeyError) as after:
            manager._get_session_by_task("t1")
        return a, b, found, refusals, after.value

    a, b, found, refusals, after = asyncio.run(main())
    assert found == (a, b)
    assert GONE.match(str(refusals["t3"])).group(1) == "never-created"
    assert NO_OWNER.match(str(refusals["unknown"])).group(1) == "unknown"
    assert NO_OWNER.match(str(after)).group(1) == "t1"
    assert isinstance(after, SessionNotFoundError) and after.debug_info in (None, {})
    # The released session's tasks left with it; the other session kept its own.
    assert manager._task_sessions == {"t2": b.session_id, "t3": "never-created"}
    assert list(manager._sessions) == [b.session_id]
    assert a.state is SessionState.PENDING  # releasing is bookkeeping only
    assert [(line["task_id"], line["session_id"]) for line in logs.lines("task_registered")] == [
        ("t1", a.session_id), ("t2", b.session_id), ("t3", "never-created")]


def test_bookkeeping_on_ids_the_manager_does_not_hold_is_no_error(kit, logs):
    manager = SessionManager(kit.settings())

    async def main():
        await manager.unregister_task("nobody")
        await manager.release("nobody")
        await manager.register_task("s1", "t")
        await manager.register_task("s2", "t")
        return dict(manager._task_sessions)

    assert asyncio.run(main()) == {"t": "s2"}
    assert [line["session_id"] for line in logs.lines("session_released")] == ["nobody"]
    assert {line["level"] for line in logs.lines("session_released")} == {"debug"}


class TestReleaseAll:
    def test_every_sandbox_is_destroyed_and_a_failing_cleanup_is_reported(self, kit, logs):
        manager = SessionManager(kit.settings())

        async def main():
            sessions = [await manager.create() for _ in range(3)]
            for s in sessions:
                await s.runner.prepare()
            await manager.register_task(sessions[0].session_id, "t0")

            async def refuse():
                raise OSError("the control plane is down")
            sessions[1].runner.cleanup = refuse
            await manager.release_all()
            return sessions

        sessions = asyncio.run(main())
        boxes = kit.sandboxes
        assert [b.destroyed for b in boxes] == [True, False, True]
        (warning,) = logs.lines("release_all_cleanup_failed")
        assert warning["level"] == "warning" and warning["session_id"] == sessions[1].session_id
        assert "the control plane is down" in warning["exception"]
        assert manager._sessions == {} and manager._task_sessions == {}
        assert [s.state for s in sessions] == [SessionState.PENDING] * 3

    def test_cancelled_during_a_cleanup_it_stops_there_and_forgets_nothing(self, kit):
        manager = SessionManager(kit.settings())

        async def main():
            sessions = [await manager.create() for _ in range(3)]
            for s in sessions:
                await s.runner.prepare()
            held = kit.sandboxes[1].gates.hold("destroy")
            releasing = asyncio.create_task(manager.release_all())
            await held.reached.wait()
            releasing.cancel()
            await asyncio.sleep(0)
            held.release.set()  # a destroy under way runs to its end; the cancellation then goes on
            with pytest.raises(asyncio.CancelledError):
                await releasing
            return sessions

        sessions = asyncio.run(main())
        assert [b.destroyed for b in kit.sandboxes] == [True, True, False]
        assert list(manager._sessions) == [s.session_id for s in sessions]

    def test_without_sessions_it_does_nothing(self, kit):
        manager = SessionManager(kit.settings())
        asyncio.run(manager.release_all())
        assert manager._sessions == {} and manager._task_sessions == {}


class TestOneManagerManyLoops:
    """run_sync drives the client's manager from a new event loop at every call, possibly from
    several threads at once; an asyncio lock belongs to one loop."""

    def test_successive_loops_each_use_the_manager(self, kit):
        manager = SessionManager(kit.settings())

        async def use(n):
            session = await manager.create()
            await manager.register_task(session.session_id, f"t{n}")
            lock = manager._lock
            assert manager._lock is lock  # one lock for the whole of one loop
            await manager.release(session.session_id)
            return lock

        locks = [asyncio.run(use(n)) for n in range(3)]
        assert len({id(lock) for lock in locks}) == 3
        assert manager._sessions == {} and manager._task_sessions == {}

    def test_a_loop_holding_its_lock_does_not_hold_up_another_threads_loop(self, kit):
        manager = SessionManager(kit.settings())

        async def main():
            lock = manager._lock
            await lock.acquire()
            try:
                # Another thread's run_sync, while this loop holds its lock. (A lock shared by both
                # loops would keep it waiting for good; the time-out only turns that into a failure.)
                async with asyncio.timeout(30):
                    return await asyncio.to_thread(asyncio.run, manager.register_task("s", "t"))
            finally:
                lock.release()

        asyncio.run(main())
        assert manager._task_sessions == {"t": "s"}

    def test_concurrent_loops_in_threads_keep_the_maps_consistent(self, kit):
        manager = SessionManager(kit.settings())
        errors = []

        def worker(n):
            async def churn():
                for i in range(50):
                    session = await manager.create()
                    await manager.register_task(session.session_id, f"t{n}-{i}")
                    await asyncio.sleep(0)
                    assert manager._get_session_by_task(f"t{n}-{i}") is session
                    await manager.release(session.session_id)
            try:
                asyncio.run(churn())
            except BaseException as error:  # reported below, with the thread's failure
                errors.append(error)

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            joined(t, "a churning thread")
        assert errors == []
        assert manager._sessions == {} and manager._task_sessions == {}
