"""Costs of the C++/asyncio bridge against the same code in pure Python.

Prints, for each scenario, the time of the C++ version divided by the time of the Python
version (below 1.0: the C++ side is faster). The C++ side comes from the test suite's own
extension: build it first with `bash scripts/build-testing`.
"""
import asyncio
import statistics
import time

from _testing_extension import find_testing_extension

find_testing_extension()
from tolva_testing import runtime as rtt  # noqa: E402

AWAITS = 200_000
EVENTS = 50_000
ROUNDS = 7


async def py_await_done_loop(future, n):
    count = 0
    for _ in range(n):
        await future
        count += 1
    return count


async def py_produce(queue, n):
    for i in range(n):
        await queue.put(i)
    await queue.put(None)


class PyQueueDrain:
    def __init__(self, queue):
        self.get = queue.get

    def __aiter__(self):
        return self

    async def __anext__(self):
        item = await self.get()
        if item is None:
            raise StopAsyncIteration
        return item


async def py_consume_sum(drain):
    total = 0
    async for item in drain:
        total += item
    return total


async def awaits(cpp):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(None)
    start = time.perf_counter()
    count = await (rtt.await_done_loop if cpp else py_await_done_loop)(fut, AWAITS)
    elapsed = time.perf_counter() - start
    assert count == AWAITS
    return elapsed


async def queue_events(cpp):
    queue = asyncio.Queue(maxsize=64)
    produce = rtt.produce if cpp else py_produce
    consume = rtt.consume_sum if cpp else py_consume_sum
    drain = (rtt.fast_queue_drain if cpp else PyQueueDrain)(queue)
    start = time.perf_counter()
    producer = asyncio.ensure_future(produce(queue, EVENTS))
    total = await consume(drain)
    await producer
    elapsed = time.perf_counter() - start
    assert total == EVENTS * (EVENTS - 1) // 2
    return elapsed


def measure(scenario, cpp):
    return statistics.median(asyncio.run(scenario(cpp)) for _ in range(ROUNDS))


def main():
    for name, scenario, n in [("await a completed future", awaits, AWAITS),
                              ("queue producer -> async-iterator consumer", queue_events, EVENTS)]:
        measure(scenario, True)  # warm-up
        cpp, py = measure(scenario, True), measure(scenario, False)
        print(f"{name}: C++ {cpp / n * 1e9:.0f} ns/op, Python {py / n * 1e9:.0f} ns/op, "
              f"ratio C++/Python {cpp / py:.2f}")


if __name__ == "__main__":
    main()
