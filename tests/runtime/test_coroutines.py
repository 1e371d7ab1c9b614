"""C++ coroutines seen from asyncio: protocol, delegation, errors, cancellation, closing."""
import asyncio
import collections.abc
import gc
import inspect
import sys
import traceback
import warnings

import pytest


async def _later(value, delay=0.01):
    await asyncio.sleep(delay)
    return value


def test_is_a_coroutine_for_asyncio_and_abc(rtt):
    coro = rtt.add_one(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert inspect.iscoroutinefunction(rtt.add_one)
        assert not inspect.iscoroutinefunction(rtt.gil_free_sum)
    finally:
        coro.close()


@pytest.mark.parametrize("driver", [
    "run", "create_task", "ensure_future", "gather", "wait_for", "shield", "timeout", "task_group",
])
def test_accepted_by_asyncio_entry_points(rtt, driver):
    async def main():
        coro = rtt.nested_depth(3, _later(None))
        if driver == "create_task":
            return await asyncio.get_running_loop().create_task(coro)
        if driver == "ensure_future":
            return await asyncio.ensure_future(coro)
        if driver == "gather":
            return (await asyncio.gather(coro))[0]
        if driver == "wait_for":
            return await asyncio.wait_for(coro, 5)
        if driver == "shield":
            return await asyncio.shield(coro)
        if driver == "timeout":
            async with asyncio.timeout(5):
                return await coro
        if driver == "task_group":
            async with asyncio.TaskGroup() as tg:
                task = tg.create_task(coro)
            return task.result()
        return await coro

    if driver == "run":
        assert asyncio.run(rtt.nested_depth(3, _later(None))) == 3
    else:
        assert asyncio.run(main()) == 3


def test_values_come_back_through_nested_cpp_frames(rtt, run):
    assert run(rtt.await_value(_later("x"))) == "x"
    assert run(rtt.await_all([_later("a"), asyncio.sleep(0, "b"), rtt.add_one(41)])) == ["a", "b", 42]
    assert run(rtt.nested_depth(50, _later(None, 0))) == 50


def test_delegates_in_the_same_task_without_loop_hops(rtt, run):
    """Awaiting from C++ is `yield from`: same task, and a completed awaitable never yields."""
    async def whoami():
        return asyncio.current_task()

    async def main():
        outer = asyncio.current_task()
        assert await rtt.await_value(whoami()) is outer

        done = asyncio.get_running_loop().create_future()
        done.set_result(1)
        ticked = []
        asyncio.get_running_loop().call_soon(ticked.append, True)
        assert await rtt.await_done_loop(done, 1000) == 1000
        return list(ticked)

    # The callback scheduled before the loop could only run if the C++ frame had suspended.
    assert run(main()) == []


def test_pending_future_is_handed_to_the_task_unchanged(rtt):
    """The very future the C++ frame awaits is what the task sees, and its value comes back."""
    async def main():
        fut = asyncio.get_running_loop().create_future()
        coro = rtt.await_value(fut)
        assert coro.send(None) is fut
        assert coro.cr_await is not None
        fut.set_result("done")
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == "done"

    asyncio.run(main())


@pytest.mark.parametrize("kind, expected", [
    ("runtime", RuntimeError),
    ("invalid_argument", ValueError),
    ("out_of_range", IndexError),
    ("value_error", ValueError),
    ("key_error", KeyError),
    ("python", LookupError),
])
def test_cpp_errors_reach_python_as_the_right_type(rtt, run, kind, expected):
    with pytest.raises(expected) as info:
        run(rtt.raise_nested(kind, _later(None, 0)))
    # The traceback names both C++ frames, outer first, with their file.
    frames = [f for f in traceback.extract_tb(info.value.__traceback__) if f.filename.endswith(".cpp")]
    names = [f.name for f in frames]
    assert any("raise_nested" in n for n in names) and any("raise_cpp" in n for n in names)
    assert names.index(next(n for n in names if "raise_nested" in n)) < \
        names.index(next(n for n in names if "raise_cpp" in n))
    assert all(f.lineno > 0 for f in frames)


def test_stop_iteration_leaking_from_cpp_becomes_runtime_error(rtt, run):
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        run(rtt.raise_cpp("stop_iteration", _later(None, 0)))
    assert isinstance(info.value.__cause__, StopIteration)


def test_python_error_passes_through_cpp_unchanged(rtt, run):
    original = KeyError("k")
    original.__cause__ = OSError("root cause")
    seen = []

    async def fail():
        await asyncio.sleep(0)
        raise original

    with pytest.raises(KeyError) as info:
        run(rtt.catch_and_reraise(fail(), seen))
    assert info.value is original and seen == [original]
    assert isinstance(info.value.__cause__, OSError)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "fail" in names and any("catch_and_reraise" in n for n in names)


def test_new_error_is_chained_to_the_awaited_one(rtt, run):
    async def fail():
        raise ValueError("inner")

    with pytest.raises(RuntimeError, match="wrapped failure") as info:
        run(rtt.raise_from_awaited(fail()))
    assert isinstance(info.value.__cause__, ValueError)


class TestCancellation:
    def test_cancel_runs_async_cleanup_then_raii(self, rtt, run):
        log = []

        async def main():
            task = asyncio.ensure_future(rtt.guarded(asyncio.sleep(10), _later(None), log))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return task.cancelled()

        assert run(main()) is True
        assert log == ["caught-cancel", "cleanup-done", "raii"]

    @pytest.mark.parametrize("how", ["timeout", "wait_for"])
    def test_timeouts_cancel_the_cpp_frame(self, rtt, run, how):
        log = []

        async def main():
            coro = rtt.guarded(asyncio.sleep(10), _later(None, 0), log)
            if how == "timeout":
                async with asyncio.timeout(0.01):
                    await coro
            else:
                await asyncio.wait_for(coro, 0.01)

        with pytest.raises(TimeoutError):
            run(main())
        assert log == ["caught-cancel", "cleanup-done", "raii"]

    def test_shield_keeps_the_cpp_task_running(self, rtt, run):
        async def main():
            inner = asyncio.ensure_future(rtt.await_value(_later("kept", 0.05)))
            outer = asyncio.ensure_future(asyncio.shield(inner))
            await asyncio.sleep(0.01)
            outer.cancel()
            with pytest.raises(asyncio.CancelledError):
                await outer
            return await inner

        assert run(main()) == "kept"

    @pytest.mark.parametrize("impl", ["cpp", "python"])
    def test_swallowed_cancel_behaves_as_in_python(self, rtt, run, impl):
        """A frame that swallows the cancellation ends normally; the task keeps its cancel count."""
        async def py_swallow(aw):
            try:
                return await aw
            except asyncio.CancelledError:
                return "swallowed"

        make = rtt.swallow_cancel if impl == "cpp" else py_swallow

        async def main():
            task = asyncio.ensure_future(make(asyncio.sleep(10)))
            await asyncio.sleep(0)
            task.cancel()
            result = await task
            return result, task.cancelling()

        assert run(main()) == ("swallowed", 1)


class TestProtocolAndClose:
    def test_send_and_throw_rules(self, rtt):
        coro = rtt.add_one(1)
        with pytest.raises(TypeError, match="just-started"):
            coro.send(5)
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == 2
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

        unstarted = rtt.add_one(1)
        with pytest.raises(ValueError, match="thrown"):
            unstarted.throw(ValueError("thrown"))
        with pytest.raises(RuntimeError, match="cannot reuse"):
            unstarted.send(None)

    def test_close_never_started_is_silent(self, rtt):
        log = []
        loop = asyncio.new_event_loop()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                coro = rtt.hold_and_await(loop.create_future(), log)
                coro.close()
                del coro
                # Dropping a coroutine that never ran must not warn either.
                rtt.hold_and_await(loop.create_future(), log)
                gc.collect()
        finally:
            loop.close()
        assert log == []

    @pytest.mark.parametrize("how", ["close", "del"])
    def test_close_suspended_releases_the_frame(self, rtt, how):
        log = []

        async def main():
            fut = asyncio.get_running_loop().create_future()
            coro = rtt.hold_and_await(fut, log)
            assert coro.send(None) is fut
            if how == "close":
                coro.close()
            else:
                del coro
                gc.collect()
            assert log == ["released"]
            # The awaited future is not cancelled by closing the coroutine, as in Python.
            assert not fut.done()

        asyncio.run(main())

    def test_awaiting_during_close_is_refused_and_frame_dropped(self, rtt):
        async def main():
            loop = asyncio.get_running_loop()
            first, second = loop.create_future(), loop.create_future()
            coro = rtt.await_in_cleanup(first, second)
            assert coro.send(None) is first
            with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
                coro.close()
            with pytest.raises(RuntimeError, match="cannot reuse"):
                coro.send(None)

        asyncio.run(main())


class TestNoLeaks:
    def test_frames_release_their_references(self, rtt):
        marker = object()
        base = sys.getrefcount(marker)

        async def main():
            loop = asyncio.get_running_loop()
            for _ in range(300):
                await rtt.await_value(asyncio.sleep(0, marker))
                done = loop.create_future()
                done.set_result(marker)
                coro = rtt.await_value(done)
                coro.close()
                fut = asyncio.get_running_loop().create_future()
                suspended = rtt.await_all([asyncio.sleep(0, marker), fut])
                asyncio.get_running_loop().call_soon(fut.set_result, marker)
                task = asyncio.ensure_future(suspended)
                await asyncio.sleep(0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task

        asyncio.run(main())
        gc.collect()
        assert sys.getrefcount(marker) == base

    def test_pending_task_left_behind_is_released_at_loop_end(self, rtt):
        """asyncio.run cancels what is still pending; the C++ frame unwinds with it."""
        log = []

        async def main():
            fut = asyncio.get_running_loop().create_future()
            asyncio.ensure_future(rtt.hold_and_await(fut, log))
            await asyncio.sleep(0)

        asyncio.run(main())
        assert log == ["released"]
