"""Reading a Layer 2 task's events as they come with `async for event in session.stream.task(id)`:
every event up to the terminal one, a quiet end when the task goes silent, and nothing of the task
finished on the reader's behalf."""
import asyncio
import re

import pytest

from tolva_computer_use.errors import TaskNotFoundError
from tolva_computer_use.session.manager import SessionManager


def run_block(kit, open_session, body, **settings):
    manager = SessionManager(kit.settings(**settings))

    async def main():
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            return await body(session)

    return asyncio.run(main())


def test_every_event_arrives_in_order_up_to_the_terminal_one(kit, open_session):
    kit.script(("click", (1, 1)), ("park", "POLICY_TRIGGERED"), ("click", (2, 2)))

    async def body(session):
        task = await session.task.create("go")
        seen = []
        async for event in session.stream.task(task.task_id):
            seen.append(event)
            if event.event_type == "TAKEOVER_STARTED":
                await session._session_manager.takeover_mark_paused(task.task_id)
                await session.takeover.resume(task.task_id)
        # Reading the end finishes nothing: the task is still the session's until waited for.
        still = (session._active_run_ctx is not None, (await session.task.get(task.task_id)).status,
                 task.task_id in session._task_queues)
        await session.task.cancel(task.task_id)
        return seen, still

    seen, still = run_block(kit, open_session, body)
    assert [e.event_type for e in seen] == ["TASK_STARTED", "STEP_COMPLETED", "TAKEOVER_STARTED",
                                           "TAKEOVER_RESUMED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert len({e.task_id for e in seen}) == 1
    assert still == (True, "RUNNING", True)


def test_a_task_id_is_looked_up_at_the_first_request(kit, open_session):
    async def body(session):
        early = session.stream.task("not-yet")
        with pytest.raises(TaskNotFoundError) as unknown:
            await anext(early)
        result = await session.task.run("quick")
        late = session.stream.task(result.task_id)  # no error yet
        with pytest.raises(TaskNotFoundError) as waited:
            async for _ in late:
                pass
        return unknown.value, waited.value, result.task_id

    unknown, waited, task_id = run_block(kit, open_session, body)
    pattern = re.compile(r"^Task '(.*)' is not registered in this session\. Check the task id and try again\.$")
    assert pattern.match(str(unknown)).group(1) == "not-yet"
    assert pattern.match(str(waited)).group(1) == task_id


def test_a_silent_task_ends_the_iteration_quietly_and_stays_registered(kit, open_session):
    async def body(session):
        silence = asyncio.Event()
        kit.script(("wait", silence), ("click", (1, 1)))
        task = await session.task.create("goes quiet")
        seen = [e.event_type async for e in session.stream.task(task.task_id)]
        registered = task.task_id in session._task_queues
        silence.set()
        result = await session.task.wait(task.task_id)
        return seen, registered, result

    seen, registered, result = run_block(kit, open_session, body, task_timeout=0.05)
    assert seen == ["TASK_STARTED"] and registered and result.status == "COMPLETED"
