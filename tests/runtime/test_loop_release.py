"""A clean-up bound to the event loop (rt::define_loop_release and its calls): run at most once to its
end, whoever asks for it (callers, the owner's collection on any thread, the loop's shutdown), kept
until it has run, and run again by the shutdown when the shutdown's own cancellation cut it short."""
import asyncio
import gc
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref

import pytest

from support.waiting import default_signals, from_child, kill_group, leftover_tasks, rest_of_output, wait_for, within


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
    and has them run at the end. The loop's guard does not come back for it to find (a shutdown that
    cancels until no task is left ends): the loop's shutdown of its generators runs them."""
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

    assert run(main()) == (0, 0)
    assert cleanup.ended == 1


class GeneratorCleanup(Cleanup):
    """A clean-up that awaits an asynchronous generator, as an HTTP client's request does: refused
    once the loop's generators are shut down."""

    async def __call__(self):
        async def chunks():
            yield b"sent"

        self.started += 1
        async for _ in chunks():
            await asyncio.sleep(self.delay)
        self.ended += 1


@pytest.mark.parametrize("how", ["left open", "under way", "owner collected", "tasks cancelled first"])
def test_a_loop_ended_by_hand_runs_its_releases_before_its_generators_are_shut_down(rtt, how):
    """run_until_complete(main()), then run_until_complete(loop.shutdown_asyncgens()), then close():
    no task was cancelled, the guard never ran; the releases run to their end first all the same,
    under ResourceWarning as an error."""
    cleanup = GeneratorCleanup(delay=0.02)
    kept = []

    async def main():
        release = rtt.LoopRelease(cleanup, asyncio.get_running_loop())
        kept.append(release)
        if how == "under way":
            asyncio.ensure_future(rtt.release_now(release))
            await wait_for(lambda: cleanup.started, "the run to start")
        elif how == "owner collected":
            rtt.release_dropped(release)
            kept.clear()
        elif how == "tasks cancelled first":
            await asyncio.sleep(0)
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    loop = asyncio.new_event_loop()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        try:
            loop.run_until_complete(main())
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
    assert (cleanup.started, cleanup.ended) == (1, 1)


def test_the_runtime_keeps_no_task_on_an_asyncio_loop_whether_releases_are_open_or_not(rtt, run):
    """The loop's end runs from the loop's own shutdown of its generators: an application that looks
    for tasks left after its work (a release still open, or after it has run) finds none of the kit's."""
    async def main():
        release = rtt.LoopRelease(Cleanup(), asyncio.get_running_loop())
        rtt.at_loop_end(lambda: None)
        with_one_open = {t.get_name() for t in asyncio.all_tasks()} - {asyncio.current_task().get_name()}
        await rtt.release_now(release)
        return with_one_open, leftover_tasks()

    assert run(main()) == (set(), set())


def test_the_shutdown_starts_every_release_at_once_whatever_its_class(rtt, run):
    """Releases of different owners (a stream's, a sandbox's) run side by side from the start: none
    waits for another's group, so the end takes about the longest of them, not their sum."""
    seen, kept = [], []

    def cleanup(name):
        async def run_it():
            seen.append(("start", name))
            await asyncio.sleep(0.05)
            seen.append(("end", name))
        return run_it

    async def main():
        loop = asyncio.get_running_loop()
        kept.extend(rtt.LoopRelease(cleanup(f"sandbox {i}"), loop) for i in (1, 2))
        kept.extend(rtt.InnerLoopRelease(cleanup(f"stream {i}"), loop) for i in (1, 2))

    run(main())
    assert [step for step, _ in seen] == ["start"] * 4 + ["end"] * 4
    assert sorted(name for _, name in seen[:4]) == ["sandbox 1", "sandbox 2", "stream 1", "stream 2"]


@pytest.mark.parametrize("earlier", ["ends", "hangs", "dismissed"])
def test_a_release_ordered_after_another_starts_once_it_has_ended_or_at_half_the_deadline(rtt, deadline, earlier):
    """A clean-up that needs another's result first (a run's teardown that snapshots its sandbox before
    the sandbox's kill): the later one starts once the earlier has ended, or been dismissed, and at
    half the deadline at the latest, so that it still runs to its end however the earlier one hangs.
    The releases ordered after none start at once."""
    seen, kept = [], []

    def cleanup(name, hang=False):
        async def run_it():
            seen.append(("start", name))
            if hang:
                await asyncio.Event().wait()
            await asyncio.sleep(0.05)
            seen.append(("end", name))
        return run_it

    async def main():
        loop = asyncio.get_running_loop()
        first = rtt.InnerLoopRelease(cleanup("teardown", hang=earlier == "hangs"), loop)
        later = rtt.LoopRelease(cleanup("kill"), loop)
        other = rtt.LoopRelease(cleanup("other kill"), loop)
        rtt.order_releases(first, later)
        kept.extend([first, later, other])
        if earlier == "dismissed":
            rtt.dismiss_release(first)

    asyncio.run(main())
    started = [name for step, name in seen if step == "start"]
    ended = [name for step, name in seen if step == "end"]
    if earlier == "dismissed":
        assert sorted(started) == ["kill", "other kill"]
    else:
        assert sorted(started[:2]) == ["other kill", "teardown"] and started[2] == "kill"
    if earlier == "ends":
        assert seen.index(("end", "teardown")) < seen.index(("start", "kill")) and ended[-1] == "kill"
    if earlier == "hangs":
        [(_, left)] = rtt.given_up
        assert ended == ["other kill", "kill"] and left == [kept[0]]
    else:
        assert rtt.given_up == []


class Hanging(Cleanup):
    """A clean-up that never ends unless cancelled, as a kill whose request hangs."""

    def __init__(self):
        super().__init__()
        self.cancelled = 0

    async def __call__(self):
        self.started += 1
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise


@pytest.fixture
def deadline(rtt):
    rtt.given_up.clear()
    rtt.set_loop_end_seconds(1.0)
    yield 1.0
    rtt.set_loop_end_seconds(20.0)
    rtt.given_up.clear()


@pytest.mark.parametrize("inner", [False, True], ids=["one class", "hanging releases of another class"])
def test_the_shutdown_gives_up_at_its_deadline_however_many_releases_hang(rtt, deadline, inner):
    """Twenty hanging releases end the loop within one deadline, not twenty: those left are reported
    once, all together, their runs cancelled, and neither the loop's asynchronous generators' shutdown
    nor a later loop waits for them. A release of another class than the hanging ones is run all the
    same, from the start."""
    hanging = [Hanging() for _ in range(20)]
    quick = Cleanup()
    kept = []

    async def main():
        loop = asyncio.get_running_loop()
        kept.append(rtt.LoopRelease(quick, loop))
        make = rtt.InnerLoopRelease if inner else rtt.LoopRelease
        kept.extend(make(cleanup, loop) for cleanup in hanging)

    started = time.monotonic()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        asyncio.run(main())
    took = time.monotonic() - started
    assert took < deadline + 2 + 3  # the deadline, the cancelled runs' settling, and slack
    assert [h.started for h in hanging] == [1] * 20 and [h.cancelled for h in hanging] == [1] * 20
    [(waited, left)] = rtt.given_up
    assert waited == deadline and len(left) == 20 and all(r._finished for r in kept)
    assert (quick.started, quick.ended) == (1, 1)
    assert asyncio.run(asyncio.sleep(0, "next")) == "next" and len(rtt.given_up) == 1


def end_by_asyncio_run_cancelled_again(rtt, hanging, kept):
    """asyncio.run's end, where a task that its cancellation of every task made cancels the loop's end
    once more while it runs the releases; gives the task that was cancelled twice."""
    ending = []

    async def cancel_once_running():
        await wait_for(lambda: hanging.started == 1, "the release's run")
        ending[0].cancel()

    async def cancel_again():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            # Made while every task is cancelled: it runs on into the loop's end.
            asyncio.ensure_future(cancel_once_running())
            raise

    async def main():
        loop = asyncio.get_running_loop()
        kept.append(rtt.LoopRelease(hanging, loop))
        shutdown = loop.shutdown_asyncgens

        async def noting_its_task():
            ending.append(asyncio.current_task())
            return await shutdown()

        loop.shutdown_asyncgens = noting_its_task
        asyncio.ensure_future(cancel_again())
        await asyncio.sleep(0)

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(main())
    return ending[0]


def end_by_hand_cancelled_again(rtt, hanging, kept):
    """A loop's shutdown of its generators run by hand, its task cancelled while it runs the
    releases; gives that task."""
    loop = asyncio.new_event_loop()
    try:
        async def make():
            kept.append(rtt.LoopRelease(hanging, asyncio.get_running_loop()))

        loop.run_until_complete(make())
        ending = loop.create_task(loop.shutdown_asyncgens())

        async def cancel_once_running():
            await wait_for(lambda: hanging.started == 1, "the release's run")
            ending.cancel()
            await asyncio.wait([ending])

        loop.run_until_complete(cancel_once_running())
    finally:
        loop.close()
    return ending


@pytest.mark.parametrize("end", [end_by_asyncio_run_cancelled_again, end_by_hand_cancelled_again],
                         ids=["asyncio.run", "by hand"])
def test_a_loop_s_end_cancelled_again_gives_up_its_releases_and_ends_cancelled(rtt, end):
    """A cancellation of the loop's end while it runs the releases is the deadline come early: the
    releases left are given up, reported and their runs cancelled, the loop's entry goes, and the
    cancellation is raised, not swallowed."""
    rtt.given_up.clear()
    hanging, kept = Hanging(), []
    cancelled = end(rtt, hanging, kept)
    assert cancelled.cancelled()
    assert (hanging.started, hanging.cancelled, kept[0]._finished) == (1, 1, True)
    assert [left for _, left in rtt.given_up] == [kept]
    assert asyncio.run(asyncio.sleep(0, "next")) == "next" and rtt.kept_loop_entries() == (0, 0)
    rtt.given_up.clear()


def test_what_waits_for_the_loop_s_end_is_called_once_after_its_releases(rtt, run):
    seen, kept = [], []

    async def release():
        seen.append("release")

    async def main():
        loop = asyncio.get_running_loop()
        rtt.at_loop_end(lambda: seen.append(("end", rtt.loop_end_under_way())))
        kept.append(rtt.LoopRelease(release, loop))
        await asyncio.sleep(0.05)
        seen.append("main")

    run(main())
    assert seen == ["main", "release", ("end", False)]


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


def test_a_kept_task_of_a_loop_closed_by_hand_unwinds_on_its_own_loop(rtt):
    """A task kept to its end whose loop was closed by hand with it pending is let go of, its
    coroutine closed, once another loop keeps a task: its clean-up runs with its own loop as the
    running one, so that what it would start meanwhile is refused there and nothing of it lands on
    the loop that runs now."""
    unwound = []

    async def pending():
        try:
            await asyncio.Event().wait()
        finally:
            loop = asyncio.get_running_loop()
            try:
                loop.call_soon(unwound.append, "ran")
                started = "started"
            except RuntimeError as refused:
                started = str(refused)
            unwound.append((loop, started))

    first = asyncio.new_event_loop()

    async def keep():
        rtt.spawn_kept(pending())
        await asyncio.sleep(0)

    first.run_until_complete(keep())
    first.close()

    async def next_loop():
        await rtt.spawn_kept(asyncio.sleep(0))
        await asyncio.sleep(0)
        return leftover_tasks()

    assert asyncio.run(next_loop()) == set()
    assert unwound == [(first, "Event loop is closed")]


# A program whose loop's end runs a clean-up that keeps state between its statements, as a library's
# bookkeeping does (anyio's cancel scopes under httpx): a KeyboardInterrupt raised in the middle of it
# comes out as an ordinary error, as anyio's RuntimeError does.
INTERRUPTED_END = textwrap.dedent("""
    import asyncio, signal, sys
    from tolva_testing import runtime as rtt

    loop_kind, interrupted = sys.argv[1], sys.argv[2] == "interrupted"
    kept = []

    async def bookkeeping():
        print("ending", flush=True)
        for _ in range(10**9 if interrupted else 20):
            try:
                for _ in range(10000):
                    pass
            except KeyboardInterrupt as interrupt:
                raise RuntimeError("the interrupt broke the library's state") from interrupt
            await asyncio.sleep(0)

    async def main():
        kept.append(rtt.LoopRelease(bookkeeping, asyncio.get_running_loop()))

    try:
        if loop_kind == "uvloop":
            import uvloop
            uvloop.run(main())
        else:
            asyncio.run(main())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(130)
    print("ended", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
""")


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("interrupted, said, code", [(True, "interrupted", 130), (False, "ended True", 0)],
                         ids=["a Ctrl-C while a clean-up runs", "no Ctrl-C"])
def test_a_ctrl_c_during_the_loop_s_end_is_raised_between_its_tasks_steps(tmp_path, loop, interrupted, said, code):
    """Under Python's own SIGINT handling, a Ctrl-C while the loop's end runs a clean-up's code ends the
    program by KeyboardInterrupt, raised between the steps of the loop's tasks rather than inside the
    clean-up, where a library may turn it into an ordinary failure and the program would go on to exit
    0. Once the end is over, Python's own handling is in place again."""
    script = tmp_path / "interrupted_end.py"
    script.write_text(INTERRUPTED_END)
    child = subprocess.Popen([*default_signals, sys.executable, str(script), loop,
                              "interrupted" if interrupted else "quiet"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                             start_new_session=True)
    try:
        assert from_child(child, child.stdout.readline, "the loop's end", timeout=60) == "ending\n"
        if interrupted:
            child.send_signal(signal.SIGINT)
        out, err = rest_of_output(child, timeout=60)
    finally:
        kill_group(child)
    assert (child.returncode, out.strip()) == (code, said), err[-3000:]
    assert "RuntimeError" not in err, err[-3000:]
