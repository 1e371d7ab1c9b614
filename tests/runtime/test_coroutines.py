"""C++ coroutines seen from asyncio: protocol, delegation, errors, cancellation, closing."""
import asyncio
import collections.abc
import functools
import gc
import inspect
import sys
import traceback
import warnings
import weakref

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


class TestAttempt:
    """`attempt` hands over ordinary failures only: a handler never swallows a cancellation."""

    def test_body_sees_the_frames_locals_and_its_value_comes_back(self, rtt, run):
        log = []
        assert run(rtt.attempt_body(_later("a"), _later("b"), log)) == "b"
        assert log == ["first-done", "raii"]

    @pytest.mark.parametrize("error", [ValueError, KeyError, OSError])
    def test_ordinary_failure_is_handed_over(self, rtt, run, error):
        async def fail():
            raise error("inner")

        log = []
        assert run(rtt.attempt_body(_later("a"), fail(), log)) == "a"
        assert log == ["first-done", f"swallowed {error.__name__}", "raii"]

    @pytest.mark.parametrize("stage", ["first", "second"])
    def test_cancellation_passes_through(self, rtt, run, stage):
        log = []

        async def main():
            # Futures, so that an await that never comes leaves no coroutine behind.
            loop = asyncio.get_running_loop()
            first = loop.create_future()
            if stage == "second":
                first.set_result("a")
            task = asyncio.ensure_future(rtt.attempt_body(first, loop.create_future(), log))
            await asyncio.sleep(0.02)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return task.cancelled()

        assert run(main()) is True
        assert log == (["raii"] if stage == "first" else ["first-done", "raii"])

    @pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
    def test_interrupts_pass_through(self, rtt, run, exc):
        async def interrupt():
            raise exc()

        async def main():
            await rtt.attempt_body(interrupt(), asyncio.get_running_loop().create_future(), log)

        log = []
        with pytest.raises(exc):
            run(main())
        assert log == ["raii"]

    def test_awaitable_form_lets_cancellation_through(self, rtt, run):
        async def main():
            task = asyncio.ensure_future(rtt.raise_from_awaited(asyncio.sleep(10)))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())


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


class TestToCompletion:
    """Clean-up awaited through to_completion ends even when the awaiting task is cancelled."""

    @staticmethod
    async def work(started, release, log, fail=None):
        started.set()
        await release.wait()
        log.append("work done")
        if fail is not None:
            raise fail
        return "result"

    @pytest.mark.parametrize("how", ["cancel", "cancel twice", "timeout"])
    def test_the_caller_s_cancellation_is_raised_once_the_work_has_ended(self, rtt, run, how):
        log = []

        async def main():
            started, release = asyncio.Event(), asyncio.Event()

            async def caller():
                if how == "timeout":
                    async with asyncio.timeout(None) as scope:
                        started_task = asyncio.ensure_future(started.wait())
                        started_task.add_done_callback(lambda _: scope.reschedule(asyncio.get_running_loop().time()))
                        await rtt.to_completion(self.work(started, release, log))
                else:
                    await rtt.to_completion(self.work(started, release, log))
                log.append("caller went on")

            task = asyncio.ensure_future(caller())
            await started.wait()
            if how != "timeout":
                task.cancel()
                await asyncio.sleep(0)
                if how == "cancel twice":
                    task.cancel()
                    await asyncio.sleep(0)
            else:
                for _ in range(5):
                    await asyncio.sleep(0)
            assert not task.done()
            log.append("released")
            release.set()
            with pytest.raises(TimeoutError if how == "timeout" else asyncio.CancelledError):
                await task

        run(main())
        assert log == ["released", "work done"]

    def test_a_task_group_s_cancellation_waits_for_the_work(self, rtt, run):
        log = []

        async def main():
            started, release = asyncio.Event(), asyncio.Event()

            async def failing_sibling():
                await started.wait()
                release_later = asyncio.get_running_loop().call_soon
                release_later(release.set)
                raise ValueError("sibling failed")

            with pytest.raises(ExceptionGroup) as info:
                async with asyncio.TaskGroup() as group:
                    group.create_task(rtt.to_completion(self.work(started, release, log)))
                    group.create_task(failing_sibling())
            return info.value

        group = run(main())
        assert [type(e) for e in group.exceptions] == [ValueError]
        assert log == ["work done"]

    def test_without_a_cancellation_the_work_s_outcome_is_the_outcome(self, rtt, run):
        async def main():
            started, release = asyncio.Event(), asyncio.Event()
            release.set()
            assert await rtt.to_completion(self.work(started, release, [])) == "result"
            with pytest.raises(KeyError, match="gone"):
                await rtt.to_completion(self.work(started, release, [], KeyError("gone")))

        run(main())

    def test_a_failure_of_the_work_after_a_cancellation_is_consumed(self, rtt, run):
        reported = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
            started, release, log = asyncio.Event(), asyncio.Event(), []
            task = asyncio.ensure_future(rtt.to_completion(self.work(started, release, log, OSError("late"))))
            await started.wait()
            task.cancel()
            await asyncio.sleep(0)
            release.set()
            with pytest.raises(asyncio.CancelledError):
                await task
            return log

        assert run(main()) == ["work done"]
        import gc
        gc.collect()
        assert reported == []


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


async def _py_await_value(awaitable):
    return await awaitable


async def _py_nested(depth, awaitable):
    if depth == 0:
        await awaitable
        return 0
    return await _py_nested(depth - 1, awaitable) + 1


async def _py_await_made(make):
    return await make()


class _Gate:
    """An awaitable whose iterator does not refer back to it: only its holders keep it alive."""
    def __init__(self, future):
        self.future = future

    def __await__(self):
        return self.future.__await__()


class _Payload:
    pass


async def _py_await_holding(keep, awaitable):
    held = keep
    del keep
    await awaitable
    return held


# Coroutines that park on the future they are given, written in C++ and as `async def` twins.
_PARKING = {
    "awaits its argument": (lambda rtt, fut: rtt.await_value(fut), _py_await_value),
    "lambda frame": (lambda rtt, fut: rtt.await_in_lambda(fut), _py_await_value),
    "nested frames": (lambda rtt, fut: rtt.nested_depth(2, fut), lambda fut: _py_nested(2, fut)),
    "adopted coroutine": (lambda rtt, fut: rtt.await_value(rtt.await_value(fut)),
                          lambda fut: _py_await_value(_py_await_value(fut))),
    "awaited temporary": (lambda rtt, fut: rtt.await_made(functools.partial(_py_await_value, fut)),
                          lambda fut: _py_await_made(functools.partial(_py_await_value, fut))),
    # The future is also held by a local variable of the frame, beside the awaited gate.
    "local across the await": (lambda rtt, fut: rtt.await_holding(fut, _Gate(fut)),
                               lambda fut: _py_await_holding(fut, _Gate(fut))),
}


class TestCycleCollection:
    """Suspended C++ frames show the collector what they hold, so cycles through them are freed."""

    @pytest.mark.parametrize("impl", ["cpp", "python"])
    @pytest.mark.parametrize("shape", list(_PARKING))
    def test_dropped_pending_tasks_are_collected(self, rtt, monkeypatch, shape, impl):
        """Fire and forget: task, coroutine and the future it awaits keep only each other alive."""
        make_cpp, make_py = _PARKING[shape]
        make = functools.partial(make_cpp, rtt) if impl == "cpp" else make_py
        count = 10_000
        futures, reports, unraisable = [], [], []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda _loop, context: reports.append(context["message"]))

        async def start():
            for _ in range(count):
                fut = loop.create_future()
                futures.append(weakref.ref(fut))
                loop.create_task(make(fut))
            await asyncio.sleep(0)

        try:
            loop.run_until_complete(start())
            gc.collect()
            alive = sum(ref() is not None for ref in futures)
        finally:
            loop.close()
        assert alive == 0
        # asyncio's own report of each pending task, as for the Python twin, and nothing else.
        assert reports == ["Task was destroyed but it is pending!"] * count
        assert unraisable == []

    @pytest.mark.parametrize("shape", ["root frame", "nested frames", "adopted coroutine"])
    def test_object_held_only_by_a_suspended_frame_survives_collection(self, rtt, shape):
        done = []

        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            payload = _Payload()
            payload.me = payload
            payload.data = [1, 2, 3]
            ref = weakref.ref(payload)
            if shape == "root frame":
                coro = rtt.keep_nested(0, payload, None, fut)
            elif shape == "nested frames":
                coro = rtt.keep_nested(3, payload, asyncio.sleep(0), fut)
            else:
                coro = rtt.await_value(rtt.keep_nested(2, payload, asyncio.sleep(0), fut))
            # Only the future's callback holds the task; only the frames hold the payload.
            loop.create_task(coro).add_done_callback(done.append)
            del coro, payload
            for _ in range(3):
                await asyncio.sleep(0)
            gc.collect()
            assert ref() is not None and not done
            fut.set_result(None)
            for _ in range(3):
                await asyncio.sleep(0)

        asyncio.run(main())
        result = done[0].result()
        assert result.me is result and result.data == [1, 2, 3]

    @pytest.mark.parametrize("shape", [
        "root frame", "nested frames", "adopted coroutine", "lambda frame", "awaited temporary", "while running",
    ])
    def test_reports_exactly_the_references_the_frames_own(self, rtt, shape):
        """What tp_traverse reports of an object never exceeds the references the frames hold
        (an excess would let the collector free a live object), and while suspended equals them."""
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            gate = _Gate(fut)
            payload = _Payload()
            coros, made, running = [], [], []

            def reported(obj):
                # What the coroutines report, the awaited Python one included.
                return sum(gc.get_referents(c).count(obj) for c in coros + made)

            def make():
                made.append(_py_await_value(gate))
                return made[-1]

            async def probe():
                # Runs inside the C++ driver without suspending: the frames are running.
                gc.collect()
                running.append((reported(payload), sys.getrefcount(payload) - outside[0]))
                await gate

            # The references held outside the frames, counted the same way before and after.
            checked = [payload, gate, make]

            def refs(i):
                return sys.getrefcount(checked[i])

            outside = [refs(i) for i in range(len(checked))]
            if shape == "root frame":
                coros.append(rtt.keep_nested(0, payload, None, gate))
            elif shape == "nested frames":
                coros.append(rtt.keep_nested(3, payload, asyncio.sleep(0), gate))
            elif shape == "adopted coroutine":
                coros.append(rtt.keep_nested(2, payload, asyncio.sleep(0), gate))
                checked.append(coros[0])
                outside.append(refs(-1))
                coros.insert(0, rtt.await_value(coros[0]))
            elif shape == "lambda frame":
                coros.append(rtt.await_in_lambda(gate))
            elif shape == "awaited temporary":
                coros.append(rtt.await_made(make))
            else:
                coros.append(rtt.keep_nested(2, payload, None, probe()))
            while coros[0].send(None) is not fut:
                pass
            if made:
                checked.append(made[0])
                outside.append(3)  # `made`, `checked` and getrefcount's argument
            counts = [(reported(checked[i]), refs(i) - outside[i]) for i in range(len(checked))]
            assert all(r == h for r, h in counts), (shape, counts)
            assert sum(h for _, h in counts) > 0
            if running:
                (reported_running, held_running), = running
                assert 0 < reported_running <= held_running == 3
            for c in coros:
                c.close()
        finally:
            loop.close()
