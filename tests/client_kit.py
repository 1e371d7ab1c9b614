"""What the client tests share: the session layer's test providers (tests/session/conftest.py: the
probe sandbox whose operations a test can hold, the scripted agent) and clients built on them, over
the kit's own runner and registry. Test modules import the fixtures they use
from here; `kit` applies to every test of a module that imports it.

The providers are on the process-wide registry (put back after each test): `kit.registry.sandboxes[name]
= factory` registers a sandbox of the test's own.

A client installs its SIGTERM and SIGINT handlers on its first run; `signals_restored` puts back the
handlers the test started with, so that no test leaves a client's handler behind.
"""
import importlib.util
import signal
import sys
from pathlib import Path

import pytest

from tolva_computer_use.client import TolvaComputerUseClient
from tolvacu_tests_loop_checks import leftover_tasks, wait_for  # noqa: F401 (the client tests import them from here)

_name = "tolvacu_tests_session_conftest"
if _name in sys.modules:
    session_fixtures = sys.modules[_name]
else:
    _spec = importlib.util.spec_from_file_location(_name, Path(__file__).parent / "session" / "conftest.py")
    session_fixtures = importlib.util.module_from_spec(_spec)
    sys.modules[_name] = session_fixtures
    _spec.loader.exec_module(session_fixtures)

kit = session_fixtures.kit
server = session_fixtures.server
wire = session_fixtures.wire
ProbeSandbox = session_fixtures.ProbeSandbox
ScriptedAgent = session_fixtures.ScriptedAgent
CANARY = session_fixtures.CANARY
now = session_fixtures.now


@pytest.fixture(autouse=True)
def signals_restored():
    saved = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGINT)}
    yield
    for sig, handler in saved.items():
        signal.signal(sig, handler)


@pytest.fixture
def client(kit):
    """A client on the test providers: `client(**settings)`. Building a client configures logging from
    its settings; these log every level as JSON lines, as the `kit_log` fixture reads them."""
    def build(**fields):
        fields.setdefault("log_level", "DEBUG")
        fields.setdefault("log_format", "json")
        return TolvaComputerUseClient(kit.settings(**fields))
    return build


async def read_all(stream):
    return [event async for event in stream]


def task_ids(client):
    """The task ids the client's session manager knows now."""
    return list(client._session_manager._task_sessions)


def record_sessions(client):
    """The sessions the client's own manager creates from now on, in order."""
    manager = client._session_manager
    created = []
    original = manager.create

    async def create():
        session = await original()
        created.append(session)
        return session

    manager.create = create
    return created
