"""Fixtures of the sandbox tests: stand-ins for the input and clipboard libraries where a test needs
to see or steer the calls (support/fake_gui.py), the local desktop provider provisioned over them,
each remote provider bound to its stand-in, and a lock-file directory of each test's own. The X
desktop and the X clients that report what reached the screen are the suite's (tests/conftest.py).
"""
import asyncio
import json
import sys
import threading

import pytest

from support import fake_gui as standins
from support.remote_providers import E2B, Bound, OpenSandbox


@pytest.fixture(autouse=True)
def lock_dir(lock_dir):
    """Each test claims the host desktop in a temporary directory of its own."""
    return lock_dir


@pytest.fixture
def fake_gui(monkeypatch):
    gui = standins.FakeGui()
    monkeypatch.setitem(sys.modules, "pyautogui", gui)
    return gui


@pytest.fixture
def x11_session(monkeypatch):
    """An X11 graphical session, as the local desktop reads it from the environment."""
    monkeypatch.setenv("XDG_SESSION_TYPE", "x11")


@pytest.fixture
def sandbox(fake_gui, x11_session):
    """The local desktop provider, provisioned over the stand-in library, destroyed afterwards. (The
    tests of a real screen bring their own.)"""
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    box = LocalDesktopSandbox(None)
    asyncio.run(box.provision())
    fake_gui.calls.clear()
    yield box
    asyncio.run(box.destroy())


@pytest.fixture
def log_lines(kit_log):
    """The kit's log lines as the application's handler receives them: (logger, level, fields)."""
    return lambda: [(r.name, r.levelname, json.loads(r.getMessage())) for r in kit_log.records]


@pytest.fixture
def fake_clipboard(monkeypatch):
    """pyperclip's stand-in: a clipboard that takes a copy only after `delay_reads` reads."""
    board = standins.clipboard()
    monkeypatch.setitem(sys.modules, "pyperclip", board)
    return board


@pytest.fixture
def pauses(monkeypatch):
    """The test's asyncio pauses, recorded instead of slept. Only the test's own thread's: a server of
    the suite (uvicorn's loop ticks every 0.1 s) may run an event loop on another thread of the same
    process."""
    slept = []
    real_sleep, own_thread = asyncio.sleep, threading.get_ident()

    async def sleep(seconds, *args, **kwargs):
        if threading.get_ident() != own_thread:
            return await real_sleep(seconds, *args, **kwargs)
        slept.append(seconds)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return slept


@pytest.fixture(params=[E2B, OpenSandbox], ids=lambda p: p.name)
def provider(request, clean_settings_env):
    """Each remote provider in turn, bound to its stand-in (support/remote_providers.py)."""
    return Bound(request.param, request.getfixturevalue(request.param.service_fixture))
