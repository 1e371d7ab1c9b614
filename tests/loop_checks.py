"""Checks on the event loop that tests of asynchronous code share: the tasks a test left behind, and a
bounded wait for a condition that other tasks bring about."""
import asyncio


def leftover_tasks():
    """The unfinished tasks of the running loop other than the current one."""
    return {t for t in asyncio.all_tasks() if t is not asyncio.current_task()}


async def wait_for(predicate, what="the condition"):
    """Lets the event loop run until `predicate()` holds (the agent and the stream are tasks)."""
    for _ in range(10_000):
        if predicate():
            return
        await asyncio.sleep(0)
    raise AssertionError(f"gave up waiting for {what}")
