"""The Layer 1 event stream, read as an application reads it: `async for` over a real asyncio queue
that a real agent task fills, with hooks and a cleanup routine that record what they were given.
"""

import asyncio
import concurrent.futures
import gc
import threading
import warnings
from datetime import UTC, datetime

import pytest

from tolva_computer_use.errors import InternalError, TolvaTimeoutError
from tolva_computer_use.stream.client import StreamClient
from tolva_computer_use.types import ResumeToken, TaskEvent, TaskResult

from support.waiting import SETTLE_SECONDS, wait_for, within


def event(event_type, **fields):
    return TaskEvent(event_type=event_type, task_id="task-1", timestamp=datetime.now(UTC), **fields)


def result(status="COMPLETED", token=None):
    return TaskResult(task_id="task-1", status=status, output="done", steps=[], error=None, resume_token=token)


TOKEN = ResumeToken(provider="local", sandbox_ref="snap-1", ref_kind="snapshot", dimensions=(1280, 800),
                    history_ref=None, model="openai/computer-use-preview")


async def one_item():
    yield "item"


class Run:
    """One run as the client wires it: a queue, an agent task that puts `events` and then parks
    (or puts `on_cancel` when cancelled), and a cleanup that stops the agent task as the client's
    does. Hooks are recorded; `fail` names hooks that raise."""

    def __init__(self, events=(), *, on_cancel=None, timeout=5.0, hooks=("step", "ending"), fail=(),
                 finish=False, cleanup_error=None, queue_size=64, cleanup_delay=0, cleanup_generator=False):
        self.queue = asyncio.Queue(queue_size)
        self.log = []
        self.cleanups = 0
        self.cleaned = asyncio.Event()
        self.parked = asyncio.Event()
        self.fail = set(fail)
        self.cleanup_error = cleanup_error

        async def agent():
            try:
                for e in events:
                    await self.queue.put(e)
                if finish:
                    return
                self.parked.set()
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                if on_cancel is not None:
                    self.queue.put_nowait(on_cancel)
                raise

        self.agent_task = asyncio.ensure_future(agent())

        async def cleanup():
            self.cleanups += 1
            self.log.append("cleanup")
            if cleanup_delay:
                # Some turns of the loop, as a sandbox's destroy takes.
                await asyncio.sleep(cleanup_delay)
            if cleanup_generator:
                # An asynchronous generator, as the HTTP client of a sandbox's destroy awaits.
                items = one_item()
                await anext(items)
                await items.aclose()
            if not self.agent_task.done():
                self.agent_task.cancel()
            await asyncio.gather(self.agent_task, return_exceptions=True)
            self.cleaned.set()
            if self.cleanup_error is not None:
                raise self.cleanup_error

        async def step(e):
            self.log.append(("step", e.event_type))
            if "step" in self.fail:
                raise ValueError("step hook failed")

        async def ending(e):
            self.log.append(("ending", e.event_type))
            if "ending" in self.fail:
                raise ValueError("ending hook failed")
            patched = TaskEvent(event_type=e.event_type, task_id=e.task_id, timestamp=e.timestamp,
                                result=e.result, message="patched")
            return patched

        async def takeover(e):
            self.log.append(("takeover", e.event_type))
            if "takeover" in self.fail:
                raise ValueError("take-over hook failed")

        self.stream = StreamClient(
            queue=self.queue, agent_task=self.agent_task, cleanup=cleanup, timeout=timeout,
            stream_url="http://live.example/view", task_id="task-1",
            on_step_completed=step if "step" in hooks else None,
            on_task_ending=ending if "ending" in hooks else None,
            on_takeover_event=takeover if "takeover" in hooks else None)

    async def read(self):
        out = []
        async for e in self.stream:
            self.log.append(("caller", e.event_type))
            out.append(e)
        return out


def test_the_caller_sees_every_event_but_screenshots_and_the_terminal_one_after_the_release(run):
    async def main():
        r = Run([event("SANDBOX_READY"), event("TASK_STARTED"), event("STEP_COMPLETED", step_index=1),
                 event("SCREENSHOT", screenshot_b64="AAAA"), event("CUSTOM_KIND"), event("TAKEOVER_STARTED"),
                 event("TASK_COMPLETED", result=result())], hooks=("step", "ending", "takeover"))
        assert r.stream.task_id == "task-1" and r.stream.stream_url == "http://live.example/view"
        seen = await r.read()
        return r, seen

    r, seen = run(main())
    assert [e.event_type for e in seen] == ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "CUSTOM_KIND",
                                             "TAKEOVER_STARTED", "TASK_COMPLETED"]
    log = r.log
    # The step hook saw both step and screenshot events, in order, and had finished with them before
    # the task-ending hook ran; the take-over hook answered before the caller saw its event.
    assert [entry for entry in log if entry[0] == "step"] == [("step", "STEP_COMPLETED"), ("step", "SCREENSHOT")]
    assert log.index(("step", "SCREENSHOT")) < log.index(("ending", "TASK_COMPLETED"))
    assert log.index(("takeover", "TAKEOVER_STARTED")) < log.index(("caller", "TAKEOVER_STARTED"))
    assert log[-3:] == [("ending", "TASK_COMPLETED"), "cleanup", ("caller", "TASK_COMPLETED")]
    # The delivered terminal event is the hook's, and the stream keeps that same object.
    assert seen[-1].message == "patched"
    assert r.stream.last_terminal_event is seen[-1]


def test_a_step_event_reaches_the_caller_only_once_its_hook_has_finished_with_it(run):
    async def main():
        release = asyncio.Event()
        stored = []
        queue = asyncio.Queue()
        queue.put_nowait(event("STEP_COMPLETED", step_index=1))

        async def store(e):
            await release.wait()
            stored.append(e.step_index)

        async def cleanup():
            pass

        stream = StreamClient(queue, None, cleanup, 5.0, on_step_completed=store)
        first = asyncio.ensure_future(anext(stream))
        for _ in range(10):
            await asyncio.sleep(0)
        waited = not first.done()
        release.set()
        delivered = await first
        return waited, list(stored), delivered.step_index

    assert run(main()) == (True, [1], 1)


def test_without_hooks_screenshots_are_still_consumed_and_the_rest_delivered_unchanged(run):
    async def main():
        events = [event("SCREENSHOT"), event("STEP_COMPLETED"), event("TAKEOVER_STARTED"),
                  event("TASK_FAILED", error="boom")]
        r = Run(events, hooks=())
        seen = await r.read()
        return events, seen

    events, seen = run(main())
    assert seen == events[1:]
    assert seen[-1] is events[-1]


def test_a_finished_stream_ends_iteration_and_closes_without_a_second_cleanup(run):
    async def main():
        r = Run([event("TASK_COMPLETED", result=result())])
        await r.read()
        with pytest.raises(StopAsyncIteration):
            await anext(r.stream)
        await r.stream.aclose()
        await r.stream.aclose()
        return r.cleanups

    assert run(main()) == 1


@pytest.mark.parametrize("timeout, shown", [(0.02, "0.02"), (0, "0")])
def test_a_wait_that_runs_out_closes_the_stream_and_raises_the_time_out_error(run, timeout, shown):
    async def main():
        r = Run([event("SANDBOX_READY")], timeout=timeout)
        await r.parked.wait()
        await anext(r.stream)
        with pytest.raises(TolvaTimeoutError) as info:
            await anext(r.stream)
        return r, info.value

    r, error = run(main())
    assert isinstance(error.__cause__, TimeoutError)
    assert error.code == "TOLVA-CUA-TASK-TIMEOUT"
    assert error.debug_info == {"class_name": "TolvaTimeoutError", "error_type": "event_timeout",
                                "original_message": f"no event received within {shown}s",
                                "operation": "stream.next_event"}
    assert error.result is None and error.resume_token is None
    assert r.cleanups == 1 and r.agent_task.cancelled()
    assert r.stream._done


@pytest.mark.parametrize("timeout, shown", [(300.0, "300.0"), (120, "120")])
def test_the_time_out_error_renders_the_time_out_as_it_was_given(run, timeout, shown):
    async def main():
        r = Run(timeout=timeout)
        return await r.stream._timeout_error(), r

    error, r = run(main())
    assert error.debug_info["original_message"] == f"no event received within {shown}s"
    assert r.cleanups == 1


def test_a_time_out_carries_what_the_agent_reported_while_it_was_cancelled(run):
    async def main():
        cancelled = event("TASK_CANCELLED", result=result("CANCELLED", TOKEN))
        r = Run(on_cancel=cancelled, timeout=0.01)
        with pytest.raises(TolvaTimeoutError) as info:
            await anext(r.stream)
        return cancelled, info.value, r

    cancelled, error, r = run(main())
    # The task-ending hook patched what the agent reported, before the release, as at any other end.
    kept = r.stream.last_terminal_event
    assert (kept.event_type, kept.message) == ("TASK_CANCELLED", "patched")
    assert r.log.index(("ending", "TASK_CANCELLED")) < r.log.index("cleanup")
    assert error.result is cancelled.result
    assert error.resume_token == TOKEN


def test_a_time_out_of_none_waits_without_limit(run):
    async def main():
        r = Run(timeout=None)
        waiting = asyncio.ensure_future(anext(r.stream))
        await r.parked.wait()
        for _ in range(10):
            await asyncio.sleep(0)
        assert not waiting.done()
        await r.queue.put(event("TASK_COMPLETED", result=result()))
        return (await waiting).event_type

    assert run(main()) == "TASK_COMPLETED"


@pytest.mark.parametrize("hook, events", [
    ("step", [event("STEP_COMPLETED")]),
    ("step", [event("SCREENSHOT")]),
    ("takeover", [event("TAKEOVER_STARTED")]),
    ("ending", [event("TASK_COMPLETED", result=result())]),
])
def test_a_failing_hook_releases_the_run_before_its_error_reaches_the_caller(run, hook, events):
    async def main():
        r = Run(events, hooks=("step", "ending", "takeover"), fail={hook})
        with pytest.raises(ValueError, match=f"{'take-over' if hook == 'takeover' else hook} hook failed"):
            await r.read()
        with pytest.raises(StopAsyncIteration):
            await anext(r.stream)
        return r

    r = run(main())
    assert r.cleanups == 1 and r.agent_task.done()
    if hook == "ending":
        # The event as it came from the queue is kept.
        assert r.stream.last_terminal_event is events[-1]
    else:
        assert r.stream.last_terminal_event is None


def test_a_failing_cleanup_replaces_the_terminal_event(run):
    async def main():
        r = Run([event("TASK_COMPLETED", result=result())], cleanup_error=OSError("teardown failed"))
        with pytest.raises(OSError, match="teardown failed"):
            await r.read()
        with pytest.raises(StopAsyncIteration):
            await anext(r.stream)
        return r

    r = run(main())
    assert r.stream.last_terminal_event.message == "patched"


def test_aclose_before_reading_stops_the_run_and_keeps_the_last_queued_terminal_event(run):
    async def main():
        first = event("TASK_FAILED", error="first")
        later = event("TASK_CANCELLED")
        r = Run([event("SANDBOX_READY"), first, event("STEP_COMPLETED"), later])
        await r.parked.wait()
        await r.stream.aclose()
        return r, later

    r, later = run(main())
    assert r.cleanups == 1 and r.agent_task.cancelled()
    # The last terminal event, and only it, went through the task-ending hook, before the release.
    kept = r.stream.last_terminal_event
    assert (kept.event_type, kept.message, kept.timestamp) == ("TASK_CANCELLED", "patched", later.timestamp)
    assert [entry for entry in r.log if entry[0] == "ending"] == [("ending", "TASK_CANCELLED")]
    assert r.log.index(("ending", "TASK_CANCELLED")) < r.log.index("cleanup")
    assert r.queue.empty()
    assert ("step", "STEP_COMPLETED") not in r.log


def test_async_with_closes_the_stream_when_the_block_ends(run):
    async def main():
        r = Run([event("SANDBOX_READY")])
        with pytest.raises(KeyError):
            async with r.stream as stream:
                assert stream is r.stream
                await anext(stream)
                raise KeyError("the caller's own error")
        return r

    r = run(main())
    assert r.cleanups == 1 and r.stream._done


class TestARunClosedBeforeItsEnd:
    """A run closed before its terminal event was read still has the task-ending hook patch that event
    (what the run kept) before its release; the close itself never fails on the hook."""

    @pytest.mark.parametrize("how", ["raises", "cancelled"])
    def test_a_hook_that_fails_or_is_cancelled_still_releases_the_run(self, run, kit_log, how):
        async def main():
            reported = event("TASK_CANCELLED", result=result("CANCELLED"))
            r = Run([event("SANDBOX_READY")], on_cancel=reported)
            in_hook = asyncio.Event()

            async def ending(e):
                r.log.append(("ending", e.event_type))
                if how == "raises":
                    raise ValueError("ending hook failed")
                in_hook.set()
                await asyncio.Event().wait()

            r.stream._on_task_ending = ending
            await r.parked.wait()
            closing = asyncio.ensure_future(r.stream.aclose())
            if how == "raises":
                await closing
            else:
                await in_hook.wait()
                closing.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await closing
            return r, reported

        r, reported = run(main())
        assert r.cleanups == 1 and r.stream._done
        assert r.stream.last_terminal_event is reported
        assert [entry for entry in r.log if entry[0] == "ending"] == [("ending", "TASK_CANCELLED")]
        failed = kit_log.events("stream_task_ending_failed")
        assert [line["task_id"] for line in failed] == (["task-1"] if how == "raises" else [])


class TestTheCallerStopsWaiting:
    """However the caller gives up on the stream, the run is released and the caller's own
    cancellation goes on."""

    @pytest.mark.parametrize("how", ["cancel", "timeout", "task group"])
    def test_a_cancelled_wait_releases_the_run_and_the_cancellation_goes_on(self, run, how):
        async def main():
            r = Run([event("SANDBOX_READY")])
            started = asyncio.Event()

            async def consumer():
                async for _ in r.stream:
                    started.set()

            if how == "cancel":
                task = asyncio.ensure_future(consumer())
                await started.wait()
                await r.parked.wait()
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                assert task.cancelled()
            elif how == "timeout":
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(None) as scope:
                        consuming = asyncio.ensure_future(consumer())
                        await started.wait()
                        await r.parked.wait()
                        scope.reschedule(asyncio.get_running_loop().time())
                        await consuming
            else:
                async def sibling():
                    await started.wait()
                    await r.parked.wait()
                    raise LookupError("sibling failed")

                with pytest.raises(ExceptionGroup) as info:
                    async with asyncio.TaskGroup() as group:
                        group.create_task(consumer())
                        group.create_task(sibling())
                assert [type(e) for e in info.value.exceptions] == [LookupError]
            return r

        r = run(main())
        assert r.cleanups == 1 and r.agent_task.cancelled() and r.stream._done

    def test_a_cancellation_during_the_release_waits_for_it_to_end(self, run):
        async def main():
            r = Run()
            release = asyncio.Event()
            original = r.stream._cleanup

            async def slow_cleanup():
                r.log.append("cleanup started")
                await release.wait()
                await original()

            r.stream._cleanup = slow_cleanup
            closing = asyncio.ensure_future(r.stream.aclose())
            await wait_for(lambda: "cleanup started" in r.log, "the release to start")
            closing.cancel()
            await asyncio.sleep(0)
            closing.cancel()
            await asyncio.sleep(0)
            assert not closing.done()
            release.set()
            with pytest.raises(asyncio.CancelledError):
                await closing
            return r

        r = run(main())
        assert r.cleanups == 1 and r.agent_task.cancelled()

    def test_a_caller_cancelled_during_the_task_ending_hook_still_finds_the_terminal_event(self, run):
        async def main():
            r = Run([event("TASK_STARTED"), event("TASK_CANCELLED", result=result("CANCELLED"))])
            in_hook = asyncio.Event()

            async def ending(e):
                in_hook.set()
                await asyncio.Event().wait()

            r.stream._on_task_ending = ending
            reading = asyncio.ensure_future(r.read())
            await in_hook.wait()
            reading.cancel()
            with pytest.raises(asyncio.CancelledError):
                await reading
            return r

        r = run(main())
        assert r.cleanups == 1 and r.stream._done
        assert r.stream.last_terminal_event.event_type == "TASK_CANCELLED"

    def test_an_async_for_left_early_releases_the_run_once_the_stream_is_dropped(self, run):
        async def main():
            r = Run([event("SANDBOX_READY"), event("STEP_COMPLETED")])
            stream, r.stream = r.stream, None
            async for e in stream:
                assert e.event_type == "SANDBOX_READY"
                break
            del stream, e
            gc.collect()
            await asyncio.wait_for(r.cleaned.wait(), 10)
            return r

        r = run(main())
        assert r.cleanups == 1 and r.agent_task.cancelled()

    @pytest.mark.parametrize("when", ["as main returns", "while its release runs", "left in its async for"])
    def test_a_stream_dropped_as_the_program_ends_is_released_before_the_loop_is_gone(self, run, when):
        """The stream is dropped unfinished and asyncio.run ends at once: the loop's shutdown cancels
        every task, a release already under way among them, and still the run's cleanup runs to its
        end before the loop is closed, and before its asynchronous generators are shut down (after
        that, a generator the cleanup awaits would be refused with a ResourceWarning, an error here)."""
        kept = {}

        async def main():
            r = Run([event("SANDBOX_READY")], cleanup_delay=0.05, cleanup_generator=True)
            kept["run"] = r
            stream, r.stream = r.stream, None
            async for _ in stream:
                break
            if when == "left in its async for":
                return
            del stream
            if when == "while its release runs":
                await wait_for(lambda: r.cleanups, "the release to begin")

        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            run(main())
        r = kept["run"]
        assert r.cleaned.is_set() and r.agent_task.cancelled()

    @pytest.mark.parametrize("first", ["anext", "aclose"])
    def test_a_stream_used_from_another_loop_is_refused_at_once_naming_its_loop(self, run, first):
        """Made on one loop (a thread's asyncio.run) and read on another: the queue would never wake
        the reader and no time-out would fire. The first use is refused, as asyncio's own objects
        refuse it, and the stream still works on its own loop."""
        made = {}
        ready, done = threading.Event(), threading.Event()

        async def own_loop():
            r = Run([event("SANDBOX_READY"), event("TASK_COMPLETED", result=result())], hooks=())
            made.update(run=r, loop=asyncio.get_running_loop())
            ready.set()
            while not done.is_set():
                await asyncio.sleep(0.01)
            return await r.read()

        owner = concurrent.futures.ThreadPoolExecutor(1)
        reading = owner.submit(run, own_loop())
        assert ready.wait(SETTLE_SECONDS)

        async def other_loop():
            stream = made["run"].stream
            with pytest.raises(RuntimeError, match="bound to a different event loop") as refused:
                await within(anext(stream) if first == "anext" else stream.aclose(), "the refusal")
            return str(refused.value)

        try:
            message = run(other_loop())
        finally:
            done.set()
            events = reading.result(SETTLE_SECONDS)
            owner.shutdown()
        assert f"at {hex(id(made['loop']))}, where its task runs" in message
        assert [e.event_type for e in events] == ["SANDBOX_READY", "TASK_COMPLETED"]

    def test_the_loop_s_shutdown_closes_a_stream_still_open(self, run):
        kept = {}

        async def main():
            r = Run([event("SANDBOX_READY")])
            kept["run"] = r
            await anext(r.stream)

        run(main())
        r = kept["run"]
        assert r.cleanups == 1 and r.agent_task.cancelled() and r.stream._done


class TestAnAgentTaskThatEndsWithoutATerminalEvent:
    @pytest.mark.parametrize("ending", ["returned", "raised"])
    def test_the_run_ends_failed_not_cancelled(self, run, ending):
        async def main():
            queue = asyncio.Queue()
            cleaned = []

            async def agent():
                await queue.put(event("TASK_STARTED"))
                if ending == "raised":
                    raise KeyError("agent crashed")

            task = asyncio.ensure_future(agent())

            async def cleanup():
                cleaned.append(True)

            stream = StreamClient(queue, task, cleanup, 5.0, task_id="task-1")
            seen = [e async for e in stream]
            return seen, cleaned, stream

        seen, cleaned, stream = run(main())
        assert [e.event_type for e in seen] == ["TASK_STARTED", "TASK_FAILED"]
        failed = seen[-1]
        assert failed.result.status == "FAILED" and failed.error_code == "TOLVA-CUA-INTERNAL"
        assert isinstance(failed.exception, InternalError)
        assert failed.exception.debug_info["operation"] == "stream.agent_task"
        if ending == "raised":
            assert isinstance(failed.exception.__cause__, KeyError)
        assert cleaned == [True] and stream.last_terminal_event is failed

    def test_a_cancelled_agent_task_ends_the_run_cancelled(self, run):
        async def main():
            queue = asyncio.Queue()
            task = asyncio.ensure_future(asyncio.Event().wait())
            await asyncio.sleep(0)
            task.cancel()

            async def cleanup():
                pass

            return [e async for e in StreamClient(queue, task, cleanup, 5.0, task_id="task-1")]

        (cancelled,) = run(main())
        assert cancelled.event_type == "TASK_CANCELLED" and cancelled.result.status == "CANCELLED"


def test_a_screenshot_put_on_a_full_queue_is_dropped_with_a_warning(run, kit_log):
    async def main():
        queue = asyncio.Queue(1)
        first = event("SCREENSHOT", step_index=1)
        StreamClient.try_put_screenshot(queue, first)
        StreamClient.try_put_screenshot(queue, event("SCREENSHOT", step_index=2))
        return queue, first

    queue, first = run(main())
    assert queue.qsize() == 1 and queue.get_nowait() is first
    (line,) = kit_log.events("screenshot_dropped")
    assert line["step_index"] == 2 and line["task_id"] == "task-1"


class _PyStream:
    """The stream's waiting pattern written in Python: the twin a dropped C++ stream is held to."""

    def __init__(self, queue, timeout):
        self._queue = queue
        self._timeout = timeout

    def __aiter__(self):
        return self

    async def __anext__(self):
        queue = self._queue
        return await asyncio.wait_for(queue.get(), self._timeout)


@pytest.mark.parametrize("how", ["task", "by hand"])
@pytest.mark.parametrize("impl", ["cpp", "python"])
def test_an_abandoned_wait_for_the_next_event_is_collected(monkeypatch, impl, how):
    """Streams whose pending `__anext__` nobody holds any more are freed by the cycle collector,
    queue and all, as the same pattern written in Python is."""
    import sys
    import weakref

    count = 2_000
    queues, reports = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda hook_args: None)
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda _loop, context: reports.append(context["message"]))

    async def cleanup():
        pass

    async def start():
        for _ in range(count):
            queue = asyncio.Queue()
            queues.append(weakref.ref(queue))
            if impl == "cpp":
                stream = StreamClient(queue=queue, agent_task=None, cleanup=cleanup, timeout=None, stream_url=None,
                                      task_id="task-1")
            else:
                stream = _PyStream(queue, None)
            pending = stream.__anext__()
            if how == "task":
                loop.create_task(pending)
            else:
                # Driven as a task would, then dropped by hand.
                asyncio.ensure_future(pending)
        await asyncio.sleep(0)

    try:
        loop.run_until_complete(start())
        for _ in range(3):
            gc.collect()
            # What the loop's finalizer hooks scheduled for the collected streams runs, then goes.
            loop.run_until_complete(asyncio.sleep(0.01))
        gc.collect()
        alive = sum(ref() is not None for ref in queues)
    finally:
        loop.close()
    assert alive == 0
