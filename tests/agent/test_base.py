"""The agent contract: an abstract base class that Python code subclasses."""

import abc
import asyncio
import inspect

import pytest

from tolva_computer_use.agent import base, openai_agent
from tolva_computer_use.agent._takeover import handle_takeover
from tolva_computer_use.agent.base import BaseAgent

from support.waiting import within


def test_the_base_is_abstract_over_run_and_persists_no_trajectory():
    assert BaseAgent.__bases__ == (abc.ABC,)
    assert BaseAgent.__abstractmethods__ == frozenset({"run"})
    assert BaseAgent.supports_trajectory_persistence is False
    assert inspect.iscoroutinefunction(BaseAgent.run)
    assert str(inspect.signature(BaseAgent.run)) == "(self, ctx)"
    assert issubclass(openai_agent.OpenAIAgent, BaseAgent)


@pytest.mark.parametrize("cls", [BaseAgent, type("NoRun", (BaseAgent,), {})])
def test_a_class_without_its_own_run_cannot_be_built(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_the_base_run_reached_through_super_puts_nothing(runs):
    class Delegating(BaseAgent):
        async def run(self, ctx):
            return await super().run(ctx)

    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox())
        result = await Delegating().run(ctx)
        return result, ctx.event_queue.qsize()

    assert asyncio.run(main()) == (None, 0)


def test_a_python_agent_runs_through_the_same_contract(runs):
    """A custom agent built on the kit's hand-off: its events reach the queue as the built-in agent's do."""
    from tolva_computer_use.agent._takeover import _now
    from tolva_computer_use.types import TaskEvent, TaskResult

    class Custom(BaseAgent):
        supports_trajectory_persistence = True

        def __init__(self, config):
            self._config = config

        async def run(self, ctx):
            task_id = ctx.session.task_id
            await ctx.event_queue.put(TaskEvent("TASK_STARTED", task_id, _now(), prompt=ctx.session.prompt))
            await handle_takeover(ctx, "AGENT_REQUESTED")
            ctx._captured_history = [{"step": ctx.handoff_message}]
            result = TaskResult(task_id, "COMPLETED", ctx.handoff_message, [], None)
            await ctx.event_queue.put(TaskEvent("TASK_COMPLETED", task_id, _now(), result=result))

    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox())
        agent = asyncio.create_task(Custom(None).run(ctx))
        events = []
        while not events or events[-1].event_type != "TASK_COMPLETED":
            events.append(await within(ctx.event_queue.get(), "the agent's next event"))
            if events[-1].event_type == "TAKEOVER_STARTED":
                ctx.handoff_message = "done by hand"
                ctx.resume_event.set()
        await agent
        return events, ctx

    events, ctx = asyncio.run(main())
    assert [e.event_type for e in events] == ["TASK_STARTED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "TASK_COMPLETED"]
    assert events[-1].result.output == "done by hand" and ctx._captured_history == [{"step": "done by hand"}]


def test_the_agent_package_imports_none_of_its_modules_by_itself():
    import subprocess
    import sys

    code = ("import sys, tolva_computer_use.agent as a; print(a.__doc__);"
            "print(sorted(n for n in sys.modules if n.startswith('gui_agents') or n in ('litellm', 'anthropic', "
            "'backoff')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    doc, loaded = out.splitlines()
    assert doc and loaded == "[]"
    assert base.__name__ == "tolva_computer_use.agent.base"
