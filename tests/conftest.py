"""Fixtures shared by the whole suite."""
import asyncio

import pytest


@pytest.fixture
def run():
    """Runs a coroutine on a fresh event loop and returns its result."""
    def runner(coro, **kwargs):
        return asyncio.run(coro, **kwargs)
    return runner
