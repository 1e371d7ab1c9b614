"""The scripted agent: it follows the agent contract (events on the run's queue, the take-over
hand-off, the cancel event) step by step as the test scripts it."""
import asyncio

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.agent import _takeover
from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.types import TaskEvent, TaskResult

SHOT = ("shot", None)


def now():
    return _takeover._now()


class Script:
    """The steps every run of a ScriptedAgent takes, in order, as (kind, argument) pairs:

    ("click", (x, y))   one sandbox click, reported as a step
    ("shot", None)      one sandbox screenshot, reported as a step that carries it
    ("drive", event)    an action that holds the sandbox until `event` is set
    ("park", reason)    hand over to a human (the shared take-over hand-off) and continue
    ("wait", event)     wait for `event` without touching the sandbox
    ("message", text)   the model's latest message
    ("stubborn", event) wait until cancelled, then hold on until `event` is set before ending
    ("terminal", (type, fields))  end with this terminal event, as given
    ("fail", None)      end with TASK_FAILED
    ("raise", exc)      let `exc` escape the run
    ("return", None)    end without any terminal event
    A run that reaches the end of its steps writes `history` as its captured trajectory, when there
    is one, and completes. Before each step the agent stops when asked to (the cancel event) and
    parks when the caller asked for a take-over (the resume event clear).
    """

    def __init__(self, *steps, history=None):
        self.steps = list(steps)
        self.history = history
        self.started = None  # an asyncio event, set when a run has put TASK_STARTED
        self.runs = 0
        self.ended = []  # terminal event types, in the order the runs put them


class ScriptedAgent(BaseAgent):
    """An agent that plays its own script, when it is given one, or else the class's (the one a test
    sets with `kit.script`). It keeps the context and the secret values active at the start of each
    run in `seen`; an agent whose script writes a trajectory says that it persists one."""

    script = Script()

    def __init__(self, config, script=None):
        self.config = config
        self.seen = []
        if script is not None:
            self.script = script
        self.supports_trajectory_persistence = self.script.history is not None

    async def run(self, ctx):
        script = self.script
        script.runs += 1
        self.seen.append((ctx, sd.active_sensitive_values()))
        queue, task_id = ctx.event_queue, ctx.session.task_id
        steps_done = 0

        async def put(kind, **fields):
            await queue.put(TaskEvent(event_type=kind, task_id=task_id, timestamp=now(), **fields))
            if kind.startswith("TASK_") and kind != "TASK_STARTED":
                script.ended.append(kind)

        def result(status, **fields):
            return TaskResult(task_id=task_id, status=status, output=fields.pop("output", None), steps=[],
                              error=fields.pop("error", None), **fields)

        await put("TASK_STARTED", prompt=ctx.session.prompt)
        if script.started is not None:
            script.started.set()
        try:
            for kind, argument in script.steps:
                if ctx.cancel_event.is_set():
                    await put("TASK_CANCELLED", result=result("CANCELLED"))
                    return
                if not ctx.resume_event.is_set():
                    await _takeover.handle_takeover(ctx, "CALLER_INITIATED")
                    if ctx.cancel_event.is_set():
                        await put("TASK_CANCELLED", result=result("CANCELLED"))
                        return
                if kind == "click":
                    await ctx.sandbox.click(*argument)
                    steps_done += 1
                    await put("STEP_COMPLETED", step_index=steps_done)
                elif kind == "shot":
                    shot = await ctx.sandbox.screenshot()
                    steps_done += 1
                    await put("STEP_COMPLETED", step_index=steps_done, screenshot_b64=shot)
                elif kind == "drive":
                    sandbox = ctx.sandbox
                    sandbox.drivers += 1
                    sandbox.most_drivers = max(sandbox.most_drivers, sandbox.drivers)
                    try:
                        await argument.wait()
                    finally:
                        sandbox.drivers -= 1
                    steps_done += 1
                    await put("STEP_COMPLETED", step_index=steps_done)
                elif kind == "park":
                    await _takeover.handle_takeover(ctx, argument)
                    if ctx.cancel_event.is_set():
                        await put("TASK_CANCELLED", result=result("CANCELLED"))
                        return
                elif kind == "wait":
                    await argument.wait()
                elif kind == "message":
                    ctx._last_message = argument
                elif kind == "fail":
                    await put("TASK_FAILED", error="The scripted step failed.", error_code="TOLVA-CUA-INTERNAL",
                              result=result("FAILED", error="The scripted step failed.",
                                            error_code="TOLVA-CUA-INTERNAL"))
                    return
                elif kind == "stubborn":
                    try:
                        await asyncio.Event().wait()
                    except asyncio.CancelledError:
                        await argument.wait()
                        raise
                elif kind == "terminal":
                    event_type, fields = argument
                    await put(event_type, **fields)
                    return
                elif kind == "raise":
                    raise argument
                elif kind == "return":
                    return
            if script.history is not None:
                ctx._captured_history = list(script.history)
            await put("TASK_COMPLETED", result=result("COMPLETED", output=f"done after {steps_done} steps"))
        except asyncio.CancelledError:
            await put("TASK_CANCELLED", result=result("CANCELLED"))
            raise
