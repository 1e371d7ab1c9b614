"""Waiting for the first of several things, and stopping a task, from C++ (rt::first_completed,
rt::cancel_and_wait): nothing the wait started outlives it, and the waiter's own cancellation is
never lost."""
import asyncio

import pytest

from support.waiting import leftover_tasks


class TestFirstCompleted:
    def test_the_first_event_set_wins_and_the_other_waits_are_gone(self, rtt, run):
        async def main():
            a, b = asyncio.Event(), asyncio.Event()
            waiter = asyncio.create_task(rtt.first_completed([a.wait(), b.wait()]))
            await asyncio.sleep(0)
            b.set()
            first = await waiter
            return first, leftover_tasks()

        assert run(main()) == (1, set())

    def test_a_watched_task_is_neither_cancelled_nor_raised(self, rtt, run):
        async def fails():
            raise OSError("the watched task's own failure")

        async def main():
            never = asyncio.Event()
            watched = asyncio.create_task(fails())
            first = await rtt.first_completed([never.wait(), watched])
            return first, watched.done() and not watched.cancelled(), type(watched.exception()), leftover_tasks()

        assert run(main()) == (1, True, OSError, set())

    def test_time_running_out_gives_none_and_leaves_nothing_behind(self, rtt, run):
        async def main():
            never = asyncio.Event()
            running = asyncio.create_task(never.wait())
            first = await rtt.first_completed([never.wait(), running], 0.01)
            still_running = not running.done()
            running.cancel()
            return first, still_running, leftover_tasks() - {running}

        assert run(main()) == (None, True, set())

    def test_the_waiters_cancellation_propagates_after_its_waits_have_ended(self, rtt, run):
        async def main():
            never = asyncio.Event()
            watched = asyncio.create_task(never.wait())
            waiter = asyncio.create_task(rtt.first_completed([never.wait(), watched]))
            await asyncio.sleep(0)
            waiter.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiter
            untouched = not watched.done()
            watched.cancel()
            return untouched, leftover_tasks() - {watched}

        assert run(main()) == (True, set())


class TestCancelAndWait:
    def test_the_task_is_cancelled_and_its_outcome_not_raised(self, rtt, run):
        async def main():
            started = asyncio.Event()

            async def body():
                started.set()
                try:
                    await asyncio.Event().wait()
                except asyncio.CancelledError:
                    raise OSError("failed while being cancelled")  # noqa: B904  (raised as such, on purpose)

            task = asyncio.create_task(body())
            await started.wait()
            await rtt.cancel_and_wait(task)
            return task.done(), type(task.exception())

        assert run(main()) == (True, OSError)

    def test_a_finished_task_is_left_as_it_is(self, rtt, run):
        async def main():
            task = asyncio.create_task(asyncio.sleep(0, result="kept"))
            await task
            await rtt.cancel_and_wait(task)
            return task.result()

        assert run(main()) == "kept"

    def test_the_waiters_cancellation_is_raised_only_once_the_task_has_ended(self, rtt, run):
        async def main():
            cleaning, seen = asyncio.Event(), []

            async def slow_to_stop():
                try:
                    await asyncio.Event().wait()
                except asyncio.CancelledError:
                    cleaning.set()
                    try:
                        await asyncio.Event().wait()
                    finally:
                        seen.append("task ended")
                    raise

            task = asyncio.create_task(slow_to_stop())
            await asyncio.sleep(0)
            waiter = asyncio.create_task(rtt.cancel_and_wait(task))
            await cleaning.wait()
            waiter.cancel()
            try:
                await waiter
            except asyncio.CancelledError:
                seen.append("waiter cancelled")
            return seen, task.cancelled(), leftover_tasks()

        assert run(main()) == (["task ended", "waiter cancelled"], True, set())
