"""Taking a running task over and handing it back, through the session manager and the Layer 2
take-over accessor, with a real agent loop parking and waking on its run context. A take-over start
returns as soon as there is nothing more to wait for: the agent parked (now or before), someone
resumed, the task was asked to stop, or its loop ended."""
import asyncio

import pytest

from tolva_computer_use.errors import (
    InvalidStateTransitionError,
    SessionNotFoundError,
    TakeoverInProgressError,
    TakeoverNotActiveError,
)
from tolva_computer_use.session import manager as manager_module
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.types import SessionState, TakeoverContext, TakeoverState

from support.waiting import leftover_tasks, wait_for

PARK_WARNING = "takeover_start: agent did not pause within 60 s for task {} (still mid-step) \u2014 returning anyway"


@pytest.fixture
def no_park_limit(monkeypatch):
    """A day to park: only a park (or something that ends the wait) can end it. The tests' own
    guard turns a stall into a failure."""
    monkeypatch.setattr(manager_module, "_PARK_TIMEOUT_SECONDS", 86400.0)


def test_a_caller_takes_over_and_hands_back_with_guidance(kit, open_session, no_park_limit, logs):
    manager = SessionManager(kit.settings())

    async def main():
        gate = asyncio.Event()
        script = kit.script(("message", "The form wants a password"), ("wait", gate), ("click", (3, 3)))
        script.started = asyncio.Event()
        async with asyncio.timeout(60):
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                task = await session.task.create("Log in")
                await script.started.wait()
                starting = asyncio.create_task(session.takeover.start(task.task_id))
                await wait_for(lambda: session.state is SessionState.PAUSED)
                gate.set()  # the agent finishes its step, then finds the take-over at its next check
                context = await starting
                paused_state = session.takeover.state
                await session.takeover.resume(task.task_id, message="The password is in the vault")
                resumed_state = session.takeover.state
                events = [e async for e in session.stream.task(task.task_id)]
                await session.task.cancel(task.task_id)
        return context, paused_state, resumed_state, events

    context, paused_state, resumed_state, events = asyncio.run(main())
    assert context == TakeoverContext(task_id=context.task_id, reason="CALLER_INITIATED", vnc_url="",
                                      last_message="The form wants a password")
    assert (paused_state, resumed_state) == (TakeoverState.PAUSED, TakeoverState.RUNNING)
    kinds = [e.event_type for e in events]
    assert kinds == ["TASK_STARTED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert events[1].reason == "CALLER_INITIATED"
    assert events[2].message == "The password is in the vault"
    assert [line["task_id"] for line in logs.lines("takeover_started")] == [context.task_id]
    assert [line["task_id"] for line in logs.lines("takeover_resumed")] == [context.task_id]
    assert logs.lines("takeover_start: agent did not pause") == []


def wait_scenario(kit, open_session, what, steps):
    """Starts a take-over while the agent is mid-step, then makes `what` happen; returns what the
    start returned, the session's state and the task's events."""
    manager = SessionManager(kit.settings())

    async def main():
        gate = asyncio.Event()
        script = kit.script(*[(k, gate if a == "gate" else a) for k, a in steps])
        script.started = asyncio.Event()
        async with asyncio.timeout(60):
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                task = await session.task.create("go")
                await script.started.wait()
                starting = asyncio.create_task(session.takeover.start(task.task_id))
                await wait_for(lambda: session.state is SessionState.PAUSED)
                if what == "resume":
                    await session.takeover.resume(task.task_id)
                elif what == "cancel":
                    await session.task.cancel(task.task_id)
                elif what == "end":
                    pass
                gate.set()
                context = await starting
                state = session.state
                events = [e async for e in session.stream.task(task.task_id)]
                await session.task.cancel(task.task_id)
        return context, state, events, leftover_tasks()

    return asyncio.run(main())


@pytest.mark.parametrize("what, steps, state, kinds", [
    # Resumed before the agent parked: the agent never parks, and the start does not wait for it.
    ("resume", [("wait", "gate"), ("click", (1, 1))], SessionState.RUNNING,
     ["TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED"]),
    # Asked to stop: the agent ends instead of parking.
    ("cancel", [("wait", "gate"), ("click", (1, 1))], SessionState.PAUSED, ["TASK_STARTED", "TASK_CANCELLED"]),
    # The step was the last one: the loop ends without another check.
    ("end", [("wait", "gate")], SessionState.PAUSED, ["TASK_STARTED", "TASK_COMPLETED"]),
])
def test_the_start_stops_waiting_when_no_park_can_come(kit, open_session, no_park_limit, logs, what, steps, state,
                                                      kinds):
    context, after, events, left = wait_scenario(kit, open_session, what, steps)
    assert context.reason == "CALLER_INITIATED"
    assert after is state
    assert [e.event_type for e in events] == kinds
    assert left == set()
    assert [r for r in logs.records if "did not pause" in r.getMessage()] == []


def test_an_agent_already_parked_by_itself_is_taken_over_at_once(kit, open_session, no_park_limit, logs):
    manager = SessionManager(kit.settings())

    async def main():
        kit.script(("message", "I am stuck"), ("park", "AGENT_REQUESTED"), ("click", (4, 4)))
        async with asyncio.timeout(60):
            async with open_session(manager) as session:
                await session.sandbox.prepare()
                task = await session.task.create("go")
                stream = session.stream.task(task.task_id)
                async for event in stream:
                    if event.event_type == "TAKEOVER_STARTED":
                        break
                # Nothing in Layer 2 marks the session paused for the agent's own take-over.
                before = (session.state, session.takeover.state)
                with pytest.raises(TakeoverNotActiveError):
                    await session.takeover.resume(task.task_id)
                context = await session.takeover.start(task.task_id)
                still_parked = session._active_run_ctx.paused_event.is_set()
                await session.takeover.resume(task.task_id, message="Try the other button")
                rest = [e async for e in session.stream.task(task.task_id)]
                await session.task.cancel(task.task_id)
        return before, context, still_parked, rest

    before, context, still_parked, rest = asyncio.run(main())
    assert before == (SessionState.RUNNING, TakeoverState.RUNNING)
    assert context.last_message == "I am stuck" and still_parked
    assert [e.event_type for e in rest] == ["TAKEOVER_RESUMED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert rest[0].message == "Try the other button"
    assert [r for r in logs.records if "did not pause" in r.getMessage()] == []


def test_an_agent_that_does_not_park_in_time_gets_a_warning_and_parks_later(kit, open_session, monkeypatch, logs):
    monkeypatch.setattr(manager_module, "_PARK_TIMEOUT_SECONDS", 0.01)
    manager = SessionManager(kit.settings())

    async def main():
        gate = asyncio.Event()
        script = kit.script(("message", "busy"), ("wait", gate), ("click", (1, 1)))
        script.started = asyncio.Event()
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            task = await session.task.create("go")
            await script.started.wait()
            context = await session.takeover.start(task.task_id)
            ctx = session._active_run_ctx
            resume_clear = not ctx.resume_event.is_set()
            gate.set()
            await ctx.paused_event.wait()  # it parks at its next check
            await session.takeover.resume(task.task_id)
            result = await session.task.wait(task.task_id)
        return task, context, resume_clear, result

    task, context, resume_clear, result = asyncio.run(main())
    assert context.last_message == "busy" and resume_clear and result.status == "COMPLETED"
    (warning,) = [line for line in logs.lines() if "did not pause" in line["event"]]
    assert warning["level"] == "warning"
    assert warning["event"] == PARK_WARNING.format(task.task_id)


class TestWithoutARunningTask:
    def run(self, kit, body, stream_url=None):
        manager = SessionManager(kit.settings())
        if stream_url is not None:
            kit.registry.sandboxes["probe"] = lambda config: kit.ProbeSandbox(config, stream_url=stream_url)

        async def main():
            session = await manager.create()
            await session.__aenter__()
            session.state = SessionState.RUNNING
            await manager.register_task(session.session_id, "t")
            try:
                return await body(manager, session)
            finally:
                await session.__aexit__(None, None, None)

        return asyncio.run(main())

    def test_a_start_marks_the_session_paused_and_returns_at_once(self, kit, logs):
        async def body(manager, session):
            context = await manager.takeover_start("t")
            return context, session.state

        context, state = self.run(kit, body)
        assert context == TakeoverContext(task_id="t", reason="CALLER_INITIATED", vnc_url="", last_message="")
        assert state is SessionState.PAUSED

    def test_the_live_view_address_comes_from_the_prepared_sandbox(self, kit):
        async def body(manager, session):
            before = session.takeover.vnc_url
            await session.sandbox.prepare()
            return before, session.takeover.vnc_url, (await manager.takeover_start("t")).vnc_url

        assert self.run(kit, body, stream_url="http://127.0.0.1:6080/vnc.html") == (
            None, "http://127.0.0.1:6080/vnc.html", "http://127.0.0.1:6080/vnc.html")

    def test_refusals_name_the_task_and_change_nothing(self, kit, logs):
        async def body(manager, session):
            with pytest.raises(TakeoverNotActiveError) as not_active:
                await manager.takeover_resume("t")
            await manager.takeover_start("t")
            with pytest.raises(TakeoverInProgressError) as in_progress:
                await manager.takeover_start("t")
            await manager.takeover_mark_paused("t")
            with pytest.raises(SessionNotFoundError):
                await manager.takeover_start("unknown")
            with pytest.raises(SessionNotFoundError):
                await manager.takeover_resume("unknown")
            await manager.takeover_resume("t")
            session.state = SessionState.COMPLETED
            with pytest.raises(InvalidStateTransitionError):
                await manager.takeover_mark_paused("t")
            with pytest.raises(InvalidStateTransitionError):
                await manager.takeover_start("t")
            return not_active.value, in_progress.value, session.state

        not_active, in_progress, state = self.run(kit, body)
        assert str(not_active) == ("No takeover is active for task 't' (session state 'RUNNING'). "
                                   "Start a takeover before resuming one.")
        assert str(in_progress) == ("A takeover is already active for task 't'. "
                                    "Resume the current takeover before starting another.")
        assert state is SessionState.COMPLETED
        assert len(logs.lines("session_paused")) == 1  # the refused mark logs nothing

    def test_guidance_is_kept_unless_new_guidance_is_given(self, kit):
        async def body(manager, session):
            resume = asyncio.Event()
            session._active_run_ctx = types_ctx(resume)
            ctx = session._active_run_ctx
            seen = []
            for message in ("first", None, ""):
                await manager.takeover_mark_paused("t")
                await manager.takeover_resume("t", message=message)
                seen.append((ctx.handoff_message, ctx.resume_event.is_set(), session.state))
            session._active_run_ctx = None
            return seen

        assert self.run(kit, body) == [("first", True, SessionState.RUNNING), ("first", True, SessionState.RUNNING),
                                       ("", True, SessionState.RUNNING)]


def types_ctx(resume):
    import types
    return types.SimpleNamespace(handoff_message=None, resume_event=resume, paused_event=asyncio.Event(),
                                 cancel_event=asyncio.Event(), _last_message=None)


def test_a_cancelled_start_leaves_the_session_paused_and_no_wait_behind(kit, open_session, no_park_limit):
    manager = SessionManager(kit.settings())

    async def main():
        gate = asyncio.Event()
        script = kit.script(("wait", gate), ("click", (1, 1)))
        script.started = asyncio.Event()
        async with open_session(manager) as session:
            await session.sandbox.prepare()
            task = await session.task.create("go")
            await script.started.wait()
            starting = asyncio.create_task(session.takeover.start(task.task_id))
            await wait_for(lambda: session.state is SessionState.PAUSED)
            await asyncio.sleep(0)
            starting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await starting
            left = leftover_tasks() - set(session._agent_tasks.values())
            state, resume_set = session.state, session._active_run_ctx.resume_event.is_set()
            await session.task.cancel(task.task_id)
            gate.set()
        return left, state, resume_set

    left, state, resume_set = asyncio.run(main())
    assert left == set() and state is SessionState.PAUSED and not resume_set
