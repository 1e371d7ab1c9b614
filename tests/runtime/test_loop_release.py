"""A clean-up bound to the event loop (rt::define_loop_release and its calls): run at most once to its
end, whoever asks for it (callers, the owner's collection on any thread, the loop's shutdown), kept
until it has run, and run again by the shutdown when the shutdown's own cancellation cut it short."""
import asyncio
import gc
import threading
import warnings
import weakref

import pytest

from support.waiting import wait_for, within


class Cleanup:
    """A clean-up that counts its starts and ends, taking `delay` seconds."""

    def __init__(self, delay=0.0, error=None):
        self.delay, self.error = delay, error
        self.started = self.ended = 0

    async def __call__(self):
        self.started += 1
        await asyncio.sleep(self.delay)
        self.ended += 1
        if self.error:
            raise self.error


def test_every_caller_waits_for_the_one_run_and_a_later_one_finds_it_done(rtt, run):
    async def main():
        cleanup = Cleanup(delay=0.05)
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        await asyncio.gather(rtt.release_now(release), rtt.release_now(release))
        ended_by_then = cleanup.ended
        await rtt.release_now(release)
        return cleanup.started, ended_by_then, release._finished

    assert run(main()) == (1, 1, True)


def test_a_cancelled_caller_leaves_the_run_going_and_is_cancelled_once_it_has_ended(rtt, run):
    async def main():
        cleanup = Cleanup(delay=0.05)
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        waiting = asyncio.ensure_future(rtt.release_now(release))
        await wait_for(lambda: cleanup.started, "the run to start")
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        return cleanup.ended

    assert run(main()) == 1


def test_a_failed_run_raises_to_its_caller_and_is_never_run_again(rtt, run):
    cleanup = Cleanup(error=LookupError("the clean-up's own failure"))
    kept = []

    async def main():
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        kept.append(release)
        with pytest.raises(LookupError):
            await rtt.release_now(release)
        await rtt.release_now(release)

    run(main())
    assert cleanup.started == 1


def test_an_owner_collected_on_another_thread_has_its_release_run_on_the_loop_and_then_let_go(rtt, run):
    async def main():
        cleanup = Cleanup(delay=0.01)
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        released = weakref.ref(release)
        dropping = threading.Thread(target=rtt.release_dropped, args=(release,))
        dropping.start()
        dropping.join()
        # Nobody holds it but the runtime.
        del release
        gc.collect()
        await wait_for(lambda: cleanup.ended, "the release to run")
        await asyncio.sleep(0)
        gc.collect()
        return cleanup.started, released() is None

    assert run(main()) == (1, True)


async def _one_item():
    yield "item"


class GeneratorCleanup(Cleanup):
    """A clean-up that awaits an asynchronous generator, as an HTTP client's request does."""

    async def __call__(self):
        self.started += 1
        await asyncio.sleep(self.delay)
        items = _one_item()
        await anext(items)
        await items.aclose()
        self.ended += 1


@pytest.mark.parametrize("kind", [Cleanup, GeneratorCleanup], ids=["plain", "awaiting a generator"])
@pytest.mark.parametrize("when", ["held, never asked for", "dropped as the program ends",
                                  "under way as the program ends"])
def test_the_loop_s_shutdown_runs_a_release_still_open_to_its_end(rtt, run, when, kind):
    """asyncio.run ends: the loop's shutdown cancels every task (a run under way among them), then runs
    each release still open to its end before the loop is closed, and before it shuts the loop's
    asynchronous generators down: after that, a clean-up's generator would be refused with a
    ResourceWarning, an error under `-W error::ResourceWarning`, and the clean-up would fail."""
    cleanup = kind(delay=0.05)
    kept = []

    async def main():
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        if when == "held, never asked for":
            kept.append(release)
        elif when == "dropped as the program ends":
            rtt.release_dropped(release)
        else:
            kept.append(asyncio.ensure_future(rtt.release_now(release)))
            await wait_for(lambda: cleanup.started, "the run to start")

    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        run(main())
    cut_short = when == "under way as the program ends"
    assert (cleanup.started, cleanup.ended) == (1 + cut_short, 1)


def test_a_dismissed_release_never_runs(rtt, run):
    cleanup = Cleanup()
    kept = []

    async def main():
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        kept.append(release)
        rtt.dismiss_release(release)
        rtt.release_dropped(release)
        await rtt.release_now(release)

    run(main())
    assert cleanup.started == 0


@pytest.mark.parametrize(("started", "waits", "rounds"), [
    (False, False, 1), (False, True, 1), (True, False, 1), (True, True, 1), (True, True, 2),
], ids=["at once, and goes on", "at once, and waits for them", "later, and goes on", "later, and waits for them",
        "later, and waits for them, twice"])
def test_an_application_cancelling_every_task_does_not_run_the_releases(rtt, run, started, waits, rounds):
    """Only the end of asyncio.run is the loop's shutdown: a program that cancels every other task
    of its own mid-way, and waits for them to end as a Ctrl-C handler does, keeps its releases open
    and has them run at the end."""
    cleanup = Cleanup()
    kept = []

    async def main():
        kept.append(rtt.LoopRelease(cleanup, asyncio.get_running_loop()))
        if started:
            # The loop's guard has started waiting.
            await asyncio.sleep(0)
        for _ in range(rounds):
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            if waits:
                # Shielded: a task that will not end would hold up the cancelling of the wait as well.
                ended = asyncio.gather(*tasks, return_exceptions=True)
                await within(asyncio.shield(ended), "the cancelled tasks to end")
        await asyncio.sleep(0.05)
        guards = [t.get_name() for t in asyncio.all_tasks()].count("tolvacu-loop-guard")
        return cleanup.started, guards

    assert run(main()) == (0, 1)
    assert cleanup.ended == 1


def test_the_runtime_keeps_no_task_on_a_loop_without_open_releases(rtt, run):
    async def main():
        release = rtt.LoopRelease(Cleanup(), asyncio.get_running_loop())
        with_one_open = {t.get_name() for t in asyncio.all_tasks()} - {asyncio.current_task().get_name()}
        await rtt.release_now(release)
        await wait_for(lambda: len(asyncio.all_tasks()) == 1, "the loop's guard to end")
        return with_one_open

    assert run(main()) == {"tolvacu-loop-guard"}


def test_the_shutdown_runs_the_last_made_release_first_and_one_after_the_other(rtt, run):
    """As nested owners are left: a stream's release (made after its sandbox's) ends that sandbox
    itself, after what its teardown still does with it."""
    seen, kept = [], []

    def cleanup(name):
        async def run_it():
            seen.append(("start", name))
            await asyncio.sleep(0.02)
            seen.append(("end", name))
        return run_it

    async def main():
        loop = asyncio.get_running_loop()
        kept.extend(rtt.LoopRelease(cleanup(name), loop) for name in ("sandbox", "stream"))

    run(main())
    assert seen == [("start", "stream"), ("end", "stream"), ("start", "sandbox"), ("end", "sandbox")]


async def never_asked(rtt, cleanup):
    rtt.LoopRelease(cleanup, asyncio.get_running_loop())


async def asked(rtt, cleanup):
    await rtt.release_now(rtt.LoopRelease(cleanup, asyncio.get_running_loop()))


async def dropped_at_once(rtt, cleanup):
    rtt.release_dropped(rtt.LoopRelease(cleanup, asyncio.get_running_loop()))


async def dropped_as_the_loop_ends(rtt, cleanup):
    release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
    asyncio.get_running_loop().call_soon(rtt.release_dropped, release)


async def dismissed(rtt, cleanup):
    rtt.dismiss_release(rtt.LoopRelease(cleanup, asyncio.get_running_loop()))


async def every_task_cancelled_mid_run(rtt, cleanup):
    release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
    waiting = asyncio.ensure_future(rtt.release_now(release))
    await wait_for(lambda: cleanup.started, "the run to start")
    for task in asyncio.all_tasks() - {asyncio.current_task()}:
        task.cancel()
    await asyncio.gather(waiting, return_exceptions=True)


def run_by_hand(main):
    """A loop run and closed without the shutdown of asyncio.run: its open tasks are left as they are."""
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main)
    finally:
        for task in asyncio.all_tasks(loop):
            task._log_destroy_pending = False
        loop.close()
    return weakref.ref(loop)


def run_with_asyncio_run(main):
    with asyncio.Runner() as runner:
        loop = runner.get_loop()
        runner.run(main)
    return weakref.ref(loop)


@pytest.mark.parametrize("scenario", [never_asked, asked, dropped_at_once, dropped_as_the_loop_ends, dismissed,
                                      every_task_cancelled_mid_run])
@pytest.mark.parametrize("end", [run_with_asyncio_run, run_by_hand], ids=["asyncio.run", "closed by hand"])
def test_the_runtime_keeps_nothing_of_ended_loops_and_lets_them_be_collected(rtt, scenario, end):
    """Loop after loop, whatever became of their releases, the process's tables of loops stay empty
    once the loops have ended and one more release was made: a loop closed by hand is let go at the
    next entry. Each kept entry held its loop, its clean-up and all they reach for the process."""
    ended = [end(scenario(rtt, Cleanup(delay=0.01))) for _ in range(3)]
    run_with_asyncio_run(asked(rtt, Cleanup()))
    gc.collect()
    assert (rtt.kept_loop_entries(), [loop() for loop in ended]) == ((0, 0), [None] * 3)
