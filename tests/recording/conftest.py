"""Fixtures of the recording tests: a canary secret, a stand-in for Playwright where a test needs to
see or steer each call, and the real Playwright recording below the test's own temporary area (what
it leaves there, `machine`, is the suite's: tests/conftest.py)."""
import sys

import pytest

from support import playwright_standin, secrets
from support.recording import CANARY


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    with secrets.active({"CANARY": CANARY}):
        yield CANARY


# The bound of each of the real Playwright's calls in these tests. The recorder's own (30 s a call)
# holds a run's start no longer than that when the driver or the browser never answers, after which
# the run records without them; starting Node and Chromium on a machine whose cores the rest of the
# suite keeps busy can come near it, and these tests are about what a recording leaves, not that bound.
CALL_SECONDS = 180.0


@pytest.fixture
def real_playwright(playwright_browsers, machine, monkeypatch):
    """The real Playwright with Debian's browser, recording below the test's own temporary area."""
    from tolva_computer_use.recording import PlaywrightRecorder

    monkeypatch.setattr(PlaywrightRecorder, "_call_timeout", CALL_SECONDS)
    return machine


@pytest.fixture
def standin(monkeypatch, machine):
    """A stand-in `playwright.async_api` whose calls the test reads and steers (see PlaywrightScript)."""
    script = playwright_standin.PlaywrightScript()
    for name, module in playwright_standin.modules(script).items():
        monkeypatch.setitem(sys.modules, name, module)
    script.machine = machine
    return script
