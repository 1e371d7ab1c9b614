"""Fixtures of the session tests: the test providers on the registry for every test (`kit`, the
suite's: tests/conftest.py), Layer 2 sessions opened as the client opens them, and the kit's own
providers on the shared X desktop and the loopback model service.

The test sandbox (`ProbeSandbox`, support/sandboxes.py) keeps its state in memory, snapshots by
copying it, and lets a test hold any of its operations on an asyncio event, to cancel or interleave
exactly there; its shell variant runs commands with the host's real shell. The scripted agent
(support/agents.py) follows the agent contract step by step as the test scripts it.
"""
import pytest

from support.sessions import layer2


@pytest.fixture(autouse=True)
def kit(kit):
    """Every session test runs with the test providers on the registry."""
    return kit


@pytest.fixture
def open_session():
    return layer2


@pytest.fixture
def local_desktop(kit, desktop):
    """The real local desktop, the kit's sandbox "local", on the shared X desktop."""
    return desktop


@pytest.fixture
def openai_agent(kit, server):
    """The real OpenAI agent, the kit's agent "openai", talking to the loopback model service."""
    return server
