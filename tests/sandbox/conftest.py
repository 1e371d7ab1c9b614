"""Fixtures of the sandbox tests: stand-ins for the input and clipboard libraries where a test needs
to see or steer the calls (support/fake_gui.py), and a lock-file directory of each test's own. The X
desktop and the X clients that report what reached the screen are the suite's (tests/conftest.py).
"""
import asyncio
import sys
import threading

import pytest

from support import fake_gui as standins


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
