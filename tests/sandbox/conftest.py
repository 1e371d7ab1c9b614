"""Fixtures of the sandbox tests: stand-ins for the input and clipboard libraries where a test needs
to see or steer the calls (support/fake_gui.py), and a lock-file directory of each test's own. The X
desktop and the X clients that report what reached the screen are the suite's (tests/conftest.py).
"""
import sys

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
