"""What the session tests share: the providers a test registers (sandboxes and agents of the tests'
own beside the real local desktop and OpenAI agent), the settings, Layer 2 sessions opened as the
client opens them, and the shared X desktop with X clients that report what reached the screen.

The test sandbox (`ProbeSandbox`) keeps its state in memory, snapshots by copying it, and lets a
test hold any of its operations on an asyncio event, to cancel or interleave exactly there; its
shell variant runs commands with the host's real shell. The scripted agent follows the agent
contract (events on the run's queue, the take-over hand-off, the cancel event) step by step as the
test scripts it.
"""
import asyncio
import contextlib
import importlib.util
import sys
import tempfile
import types
import uuid
from pathlib import Path

import pytest

from tolva_computer_use.agent import _takeover
from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.session.state import transition
from tolva_computer_use.types import SandboxDisposition, SessionState, TaskEvent, TaskResult
from tolvacu_tests_x_desktop import SCREEN

# The loopback model service of the agent tests (tests/agent/conftest.py), for the OpenAI agent.
_spec = importlib.util.spec_from_file_location("tolvacu_tests_agent_conftest",
                                               Path(__file__).parent.parent / "agent" / "conftest.py")
_agent_fixtures = sys.modules.get(_spec.name) or importlib.util.module_from_spec(_spec)
if _spec.name not in sys.modules:
    sys.modules[_spec.name] = _agent_fixtures
    _spec.loader.exec_module(_agent_fixtures)
server = _agent_fixtures.server
wire = _agent_fixtures.wire
PNG_B64 = _agent_fixtures.PNG_B64

CANARY = 'Zq7\\K"\u00fc\x07pW3'


def now():
    return _takeover._now()


# ---- the test sandbox -------------------------------------------------------------------------------


class Gates:
    """asyncio events on which a test holds a sandbox's operations: `hold("destroy")` makes the next
    destroy wait until the returned release event is set, after announcing itself on `reached`."""

    def __init__(self):
        self._held = {}

    def hold(self, name):
        reached, release = asyncio.Event(), asyncio.Event()
        self._held[name] = (reached, release)
        return types.SimpleNamespace(reached=reached, release=release)

    async def pass_(self, name):
        gate = self._held.pop(name, None)
        if gate is not None:
            gate[0].set()
            await gate[1].wait()


class ProbeSandbox(BaseSandbox):
    """A sandbox whose screen is a record of what it was asked to do. It snapshots its state by
    copying it, runs one operation at a time per caller and counts how many agent steps drive it at
    once."""

    created = []

    def __init__(self, config, stream_url=None):
        self.config = config
        self.calls = []
        self.state = {}
        self.provisioned = False
        self.destroyed = False
        self.drivers = 0
        self.most_drivers = 0
        self.gates = Gates()
        self.fail = {}
        self._stream_url = stream_url
        self.snapshots = {}
        ProbeSandbox.created.append(self)

    @property
    def stream_url(self):
        return self._stream_url

    @property
    def sandbox_id(self):
        return f"probe-{id(self)}"

    async def _do(self, name, *args):
        self.calls.append((name, *args))
        await self.gates.pass_(name)
        if name in self.fail:
            error = self.fail[name]
            if not isinstance(error, list):
                raise error
            if error:
                raise error.pop(0)

    async def provision(self):
        await self._do("provision")
        self.provisioned = True

    async def resume_from(self, ref, kind="snapshot"):
        await self._do("resume_from", ref)
        self.state = dict(self.snapshots_of_all().get(ref, {}))
        self.provisioned = True

    @classmethod
    def snapshots_of_all(cls):
        out = {}
        for box in cls.created:
            out.update(box.snapshots)
        return out

    async def destroy(self):
        await self._do("destroy")
        self.destroyed = True

    async def snapshot(self):
        await self._do("snapshot")
        ref = f"snap-{uuid.uuid4().hex[:8]}"
        self.snapshots[ref] = dict(self.state)
        return ref

    async def delete_snapshot(self, ref):
        await self._do("delete_snapshot", ref)
        for box in ProbeSandbox.created:
            box.snapshots.pop(ref, None)

    async def get_environment(self):
        return "linux"

    async def get_dimensions(self):
        return SCREEN

    async def screenshot(self, text=None):
        await self._do("screenshot")
        return PNG_B64

    async def click(self, x, y, button="left"):
        await self._do("click", x, y, button)

    async def double_click(self, x, y):
        await self._do("double_click", x, y)

    async def right_click(self, x, y):
        await self._do("right_click", x, y)

    async def scroll(self, x, y, scroll_x, scroll_y):
        await self._do("scroll", x, y, scroll_x, scroll_y)

    async def type(self, text):
        await self._do("type", text)
        self.state["typed"] = self.state.get("typed", "") + text

    async def keypress(self, keys):
        await self._do("keypress", keys)

    async def move(self, x, y):
        await self._do("move", x, y)

    async def drag(self, path):
        await self._do("drag", path)

    async def wait(self, ms=1000):
        await self._do("wait", ms)

    async def left_mouse_down(self, x=None, y=None):
        await self._do("left_mouse_down", x, y)

    async def left_mouse_up(self, x=None, y=None):
        await self._do("left_mouse_up", x, y)

    async def get_current_url(self):
        return ""

    async def get_cursor_position(self):
        await self._do("get_cursor_position")
        return (640, 400)

    async def read_file(self, path):
        await self._do("read_file", path)
        return Path(path).read_bytes()

    async def write_file(self, path, data):
        await self._do("write_file", path, data)
        Path(path).write_bytes(data)


class ShellSandbox(ProbeSandbox):
    """The test sandbox with the host's own shell: commands run for real with /bin/sh."""

    async def run_command(self, cmd):
        await self._do("run_command", cmd)
        process = await asyncio.create_subprocess_shell(cmd, stdout=asyncio.subprocess.PIPE,
                                                        stderr=asyncio.subprocess.PIPE)
        out, err = await process.communicate()
        if process.returncode:
            raise RuntimeError(f"command failed with status {process.returncode}: {err.decode()}")
        return out.decode()


# ---- the scripted agent ---------------------------------------------------------------------------------


class Script:
    """The steps every ScriptedAgent run takes, in order, as (kind, argument) pairs:

    ("click", (x, y))   one sandbox click, reported as a step
    ("drive", event)    an action that holds the sandbox until `event` is set
    ("park", reason)    hand over to a human (the shared take-over hand-off) and continue
    ("wait", event)     wait for `event` without touching the sandbox
    ("message", text)   the model's latest message
    ("stubborn", event) wait until cancelled, then hold on until `event` is set before ending
    ("terminal", (type, fields))  end with this terminal event, as given
    ("fail", None)      end with TASK_FAILED
    ("raise", exc)      let `exc` escape the run
    ("return", None)    end without any terminal event
    A run that reaches the end of its steps completes. Before each step the agent stops when asked to
    (the cancel event) and parks when the caller asked for a take-over (the resume event clear).
    """

    def __init__(self, *steps):
        self.steps = list(steps)
        self.started = None  # an asyncio event, set when a run has put TASK_STARTED
        self.runs = 0
        self.ended = []  # terminal event types, in the order the runs put them


class ScriptedAgent(BaseAgent):
    script = Script()

    def __init__(self, config):
        self.config = config

    async def run(self, ctx):
        script = ScriptedAgent.script
        script.runs += 1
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
            await put("TASK_COMPLETED", result=result("COMPLETED", output=f"done after {steps_done} steps"))
        except asyncio.CancelledError:
            await put("TASK_CANCELLED", result=result("CANCELLED"))
            raise


# ---- the providers on the registry ------------------------------------------------------------------------


class Names:
    """`names[name] = factory` registers (or replaces) a factory under `name`."""

    def __init__(self, register):
        self._register = register

    def __setitem__(self, name, factory):
        self._register(name, factory)


# ---- fixtures ------------------------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def kit(monkeypatch, tmp_path, clean_settings_env):
    """The tests' providers on the process-wide registry (put back afterwards: "probe", "shell" and
    "scripted" beside the kit's own "local" and "openai") and the settings."""
    from tolva_computer_use import registry

    reg = registry.get_registry()
    saved = {family: dict(getattr(reg, family)) for family in ("_agents", "_sandboxes", "_artifacts")}
    reg.register_sandbox("probe", ProbeSandbox)
    reg.register_sandbox("shell", ShellSandbox)
    reg.register_agent("scripted", ScriptedAgent)
    ProbeSandbox.created = []
    ScriptedAgent.script = Script()
    # The local desktop claims the host in a lock-file directory of the test's own.
    lock_dir = tmp_path / "lockdir"
    lock_dir.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(lock_dir))

    def settings(**fields):
        fields.setdefault("sandbox", "probe")
        fields.setdefault("agent", "scripted")
        fields.setdefault("local_artifact_dir", str(tmp_path / "artifacts"))
        fields.setdefault("openai_api_key", "sk-loopback")
        return TolvaComputerUseConfig(**fields)

    def script(*steps):
        ScriptedAgent.script = Script(*steps)
        return ScriptedAgent.script

    yield types.SimpleNamespace(settings=settings, script=script, sandboxes=ProbeSandbox.created, tmp=tmp_path,
                                registry=types.SimpleNamespace(sandboxes=Names(reg.register_sandbox),
                                                               agents=Names(reg.register_agent)),
                                ProbeSandbox=ProbeSandbox, ShellSandbox=ShellSandbox)
    for family, entries in saved.items():
        getattr(reg, family).clear()
        getattr(reg, family).update(entries)


@contextlib.asynccontextmanager
async def layer2(manager, disposition=None, resume_from=None):
    """A session opened as the client's `session` opens one: created, its disposition set on it and
    its runner, entered, restored when resuming, RUNNING, handed to the block, left by the block's
    end."""
    session = await manager.create()
    if disposition is None:
        disposition = SandboxDisposition.SNAPSHOT if resume_from is not None else SandboxDisposition.DESTROY
    session.disposition = SandboxDisposition.coerce(disposition)
    session.runner.set_disposition(session.disposition)
    async with session:
        if resume_from is not None:
            await session.runner.prepare(resume_from=resume_from)
        session.state = transition(session.state, SessionState.RUNNING)
        yield session


@pytest.fixture
def open_session():
    return layer2


def events_until(queue_items, kind):
    return [e for e in queue_items if e.event_type == kind]


@pytest.fixture
def local_desktop(kit, desktop):
    """The real local desktop, the kit's sandbox "local", on the shared X desktop."""
    return desktop


@pytest.fixture
def openai_agent(kit, server):
    """The real OpenAI agent, the kit's agent "openai", talking to the loopback model service."""
    return server
