"""Fixtures of the recording tests: a canary secret, a stand-in for Playwright where a test needs to
see or steer each call, and what a recording leaves on the machine (support/recording.py)."""
import os
import sys

import pytest

from support import playwright_standin, secrets
from support.recording import CANARY, TAG_VARIABLE, Machine


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    with secrets.active({"CANARY": CANARY}):
        yield CANARY


@pytest.fixture
def machine(short_tmp, monkeypatch):
    """Recordings of the test make their directories below its own short temporary area, which is
    also the temporary directory of every process they start, and every such process carries the
    test's own tag."""
    monkeypatch.setenv("TMPDIR", str(short_tmp))
    m = Machine(short_tmp)
    monkeypatch.setenv(TAG_VARIABLE, m.tag)
    yield m
    # Whatever a failed test left running is ended here, not left behind.
    for pid in m.processes():
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


@pytest.fixture
def real_playwright(playwright_browsers, machine):
    """The real Playwright with Debian's browser, recording below the test's own temporary area."""
    return machine


@pytest.fixture
def standin(monkeypatch, machine):
    """A stand-in `playwright.async_api` whose calls the test reads and steers (see PlaywrightScript)."""
    script = playwright_standin.PlaywrightScript()
    for name, module in playwright_standin.modules(script).items():
        monkeypatch.setitem(sys.modules, name, module)
    script.machine = machine
    return script
