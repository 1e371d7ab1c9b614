"""Async iterators and async context managers, defined in C++ and used from C++."""
import asyncio

import pytest


def test_cpp_async_iterator_in_async_for_and_anext(rtt, run):
    async def main():
        items = [x async for x in rtt.Countdown(3)]
        it = rtt.Countdown(1)
        first = await anext(it)
        with pytest.raises(StopAsyncIteration):
            await anext(it)
        return items, first

    assert run(main()) == ([3, 2, 1], 1)


@pytest.mark.parametrize("source", ["python-generator", "cpp-iterator"])
def test_cpp_consumes_async_iterators(rtt, run, source):
    async def gen():
        for i in (3, 2, 1):
            await asyncio.sleep(0)
            yield i

    iterable = gen() if source == "python-generator" else rtt.Countdown(3)
    assert run(rtt.collect_async(iterable)) == [3, 2, 1]


def test_error_inside_python_async_iterator_reaches_the_cpp_caller(rtt, run):
    async def gen():
        yield 1
        raise OSError("broken stream")

    with pytest.raises(OSError, match="broken stream"):
        run(rtt.collect_async(gen()))


class PyManager:
    def __init__(self, log, suppress):
        self.log, self.suppress = log, suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.log.append("enter")
        return "resource"

    async def __aexit__(self, typ, value, tb):
        await asyncio.sleep(0)
        self.log.append(("exit", typ, value))
        return self.suppress


@pytest.mark.parametrize("manager", ["cpp", "python"])
@pytest.mark.parametrize("fail, suppress, outcome", [
    (False, False, "body-result"),
    (True, False, ValueError),
    (True, True, None),
])
def test_cpp_async_with(rtt, run, manager, fail, suppress, outcome):
    log = []
    cm = rtt.Resource(log, suppress) if manager == "cpp" else PyManager(log, suppress)
    if isinstance(outcome, type):
        with pytest.raises(outcome, match="body failed"):
            run(rtt.use_manager(cm, fail, log))
    else:
        assert run(rtt.use_manager(cm, fail, log)) == outcome
    assert log[:2] == ["enter", ("body", "resource")]
    kind, typ, value = log[2]
    assert kind == "exit"
    if fail:
        assert typ is ValueError and str(value) == "body failed"
    else:
        assert typ is None and value is None


def test_python_async_with_on_cpp_manager_passes_body_errors(rtt, run):
    log = []

    async def main():
        async with rtt.Resource(log, False) as value:
            assert value == "resource"
            raise KeyError("k")

    with pytest.raises(KeyError):
        run(main())
    assert log[0] == "enter" and log[1][1] is KeyError


def test_not_a_context_manager_is_a_type_error(rtt, run):
    with pytest.raises(TypeError, match="asynchronous context manager"):
        run(rtt.use_manager(object(), False, []))


class TestNativeAsyncIterator:
    @staticmethod
    async def fill(queue, items):
        for item in items:
            await queue.put(item)

    @pytest.mark.parametrize("consumer", ["python", "cpp"])
    def test_items_until_stop(self, rtt, run, consumer):
        async def main():
            queue = asyncio.Queue()
            filler = asyncio.ensure_future(self.fill(queue, [1, 2, 3, None]))
            drain = rtt.fast_queue_drain(queue)
            if consumer == "python":
                total = sum([x async for x in drain])
            else:
                total = await rtt.consume_sum(drain)
            await filler
            return total

        assert run(main()) == 6

    def test_iterator_dropped_while_an_item_is_pending(self, rtt, run):
        async def main():
            queue = asyncio.Queue()
            pending = anext(rtt.fast_queue_drain(queue))  # the only reference to the iterator
            task = asyncio.ensure_future(pending)
            await asyncio.sleep(0)
            await queue.put(5)
            return await task

        assert run(main()) == 5

    def test_error_in_next_reaches_the_consumer(self, rtt, run):
        class Broken:
            async def get(self):
                raise OSError("queue broke")

        with pytest.raises(OSError, match="queue broke"):
            run(rtt.consume_sum(rtt.fast_queue_drain(Broken())))


class TestWithTimeout:
    """rt::with_timeout: a deadline on one awaited operation, in the caller's own task."""

    def test_a_result_in_time_comes_back(self, rtt, run):
        async def quick():
            await asyncio.sleep(0)
            return "done"

        assert run(rtt.with_timeout(30, quick(), "The quick step")) == "done"

    def test_running_out_of_time_cancels_the_work_and_says_what_ran_late(self, rtt, run):
        seen = []

        async def stuck():
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

        async def main():
            with pytest.raises(TimeoutError) as caught:
                await rtt.with_timeout(0.05, stuck(), "Closing the browser")
            # The caller's task was not left cancelled: it goes on awaiting.
            await asyncio.sleep(0)
            return caught.value

        error = run(main())
        assert str(error) == "Closing the browser did not finish within 0.05 seconds"
        assert isinstance(error.__cause__, TimeoutError)
        assert seen == ["cancelled"]

    @pytest.mark.parametrize("raised", [TimeoutError("the work's own"), OSError("pipe closed")])
    def test_a_failure_of_the_work_passes_unchanged(self, rtt, run, raised):
        async def failing():
            raise raised

        with pytest.raises(type(raised)) as caught:
            run(rtt.with_timeout(30, failing(), "The step"))
        assert caught.value is raised

    def test_a_cancellation_from_outside_is_not_turned_into_a_timeout(self, rtt, run):
        async def main():
            task = asyncio.ensure_future(rtt.with_timeout(30, asyncio.Event().wait(), "The step"))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return task.cancelled()

        assert run(main())
