"""Fixtures shared by the whole suite."""
import asyncio
import os

import pytest


@pytest.fixture
def run():
    """Runs a coroutine on a fresh event loop and returns its result."""
    def runner(coro, **kwargs):
        return asyncio.run(coro, **kwargs)
    return runner


@pytest.fixture
def clean_settings_env(monkeypatch, tmp_path):
    """No TOLVACU_* variable from the outside, and a working directory without a .env file."""
    for name in list(os.environ):
        if name.upper().startswith("TOLVACU_"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path
