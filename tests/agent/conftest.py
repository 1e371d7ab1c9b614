"""What the agent tests share: an in-memory sandbox, run contexts, the runner's providers and a
recording module of the tests' own (support/sandboxes.py, support/agents.py, support/recording.py).
The loopback model service (`server`, `wire`) is the suite's (tests/conftest.py)."""

import sys
import types

import pytest

from tolva_computer_use.agent import _anthropic_usage as au
from tolva_computer_use.config import TolvaComputerUseConfig

from support import runs as run_helpers
from support.agents import SHOT, Script, ScriptedAgent
from support.providers import registry_restored
from support.recording import RecordingModule
from support.sandboxes import FakeSandbox, RecordingSandbox

RUNNER_MODEL = "openai/computer-use-preview"


@pytest.fixture
def sandbox():
    return RecordingSandbox()


@pytest.fixture
def settings(clean_settings_env):
    """Settings for the OpenAI agent, built from keywords."""
    def build(**fields):
        fields.setdefault("openai_api_key", "sk-loopback")
        return TolvaComputerUseConfig(**fields)
    return build


@pytest.fixture
def runs():
    return types.SimpleNamespace(make_ctx=run_helpers.make_ctx, drain=run_helpers.drain,
                                 MemorySandbox=RecordingSandbox)


@pytest.fixture
def accum():
    """A fresh accumulator, current for the test's context."""
    a = au._Accum()
    token = au._current.set(a)
    yield a
    au._current.reset(token)


@pytest.fixture
def recording(monkeypatch):
    """The stand-in recording module, where the runner looks it up."""
    module = RecordingModule()
    monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", module)
    return module


@pytest.fixture
def no_recording_module(monkeypatch):
    """No recording module at all, as before the recorder is installed."""
    monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", None)


@pytest.fixture
def providers():
    """The tests' sandbox "fake" and agent "scripted" on the process-wide registry (put back afterwards);
    every instance built is kept, in order, with the order of the resolutions. `sandbox_options` are the
    next sandboxes' constructor keywords; `configure(sandbox, index)` and `agent_setup(agent)` adjust each
    new one; `snapshots` holds the sandboxes' snapshots by id. Each agent plays a script of its own: one
    screenshot step, then a trajectory written and the task completed."""
    FakeSandbox.snapshots = {}
    built = types.SimpleNamespace(sandboxes=[], agents=[], order=[], sandbox_options={}, configure=None,
                                  agent_setup=None, snapshots=FakeSandbox.snapshots)

    def make_sandbox(config):
        built.order.append("sandbox")
        sandbox = FakeSandbox(config, **built.sandbox_options)
        if built.configure:
            built.configure(sandbox, len(built.sandboxes))
        built.sandboxes.append(sandbox)
        return sandbox

    def make_agent(config):
        built.order.append("agent")
        agent = ScriptedAgent(config, Script(SHOT, history=[{"response_id": "resp_1"}]))
        if built.agent_setup:
            built.agent_setup(agent)
        built.agents.append(agent)
        return agent

    with registry_restored() as reg:
        reg.register_sandbox("fake", make_sandbox)
        reg.register_agent("scripted", make_agent)
        yield built


@pytest.fixture
def runner_config(clean_settings_env, tmp_path):
    """Settings for a runner over the test providers and a local store in the test's directory."""
    def build(**fields):
        values = {"sandbox": "fake", "agent": "scripted", "artifact": "local", "model": RUNNER_MODEL,
                  "local_artifact_dir": str(tmp_path / "artifacts"), "openai_api_key": "sk-loopback"}
        values.update(fields)
        return TolvaComputerUseConfig(**values)
    return build


@pytest.fixture
def drive():
    return run_helpers.drive_task
