"""Costs of the C++/asyncio bridge against the same code in pure Python.

Scenarios:
- awaiting a future that is already done (the C++ frame never suspends);
- a queue producer feeding an async-iterator consumer;
- tasks that really park: N tasks each await a pending future, then all futures are resolved and
  every task resumes and finishes (created, parked, resumed, finished and dropped, all timed);
- memory per parked task, by the growth of the resident set of a child process per side (and,
  for information, what tracemalloc sees of it).

Times are this thread's CPU time (on a shared machine, time spent waiting for a core does not
count), and C++ and Python rounds alternate, after a warm-up of both, so that drift in the
machine's speed hits both alike. Prints the median time per operation of each side, the median
of the per-round ratios C++/Python (below 1.0: the C++ side is faster) and their spread (the
middle half of the rounds, first to third quartile). The C++ side comes from the test suite's
own extension: build it first with `bash scripts/build-testing`. Run:
    .venv/bin/python bench/bench_runtime.py
"""
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import time

from _testing_extension import find_testing_extension

find_testing_extension()
from tolva_testing import runtime as rtt  # noqa: E402

AWAITS = 200_000
EVENTS = 50_000
PARKED = (10_000, 100_000)
MEMORY_TASKS = 100_000
ROUNDS = 15


async def py_await_done_loop(future, n):
    count = 0
    for _ in range(n):
        await future
        count += 1
    return count


async def py_await_value(awaitable):
    return await awaitable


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


async def awaits(cpp, _n):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(None)
    start = time.thread_time()
    count = await (rtt.await_done_loop if cpp else py_await_done_loop)(fut, AWAITS)
    elapsed = time.thread_time() - start
    assert count == AWAITS
    return elapsed


async def queue_events(cpp, _n):
    queue = asyncio.Queue(maxsize=64)
    produce = rtt.produce if cpp else py_produce
    consume = rtt.consume_sum if cpp else py_consume_sum
    drain = (rtt.fast_queue_drain if cpp else PyQueueDrain)(queue)
    start = time.thread_time()
    producer = asyncio.ensure_future(produce(queue, EVENTS))
    total = await consume(drain)
    await producer
    elapsed = time.thread_time() - start
    assert total == EVENTS * (EVENTS - 1) // 2
    return elapsed


async def park_all(cpp, futures):
    """Starts one task per future and lets each run to its await; returns the tasks."""
    loop = asyncio.get_running_loop()
    make = rtt.await_value if cpp else py_await_value
    tasks = [loop.create_task(make(f)) for f in futures]
    # Each task's first step was scheduled before this one's wake-up: all have parked after it.
    await asyncio.sleep(0)
    return tasks


async def parked(cpp, n):
    loop = asyncio.get_running_loop()
    futures = [loop.create_future() for _ in range(n)]
    start = time.thread_time()
    tasks = await park_all(cpp, futures)
    for i, f in enumerate(futures):
        f.set_result(i)
    # The wake-ups were scheduled by set_result, before this task's own: all finish first.
    await asyncio.sleep(0)
    assert tasks[-1].result() == n - 1 and all(t.done() for t in tasks)
    del tasks
    elapsed = time.thread_time() - start
    return elapsed


def one_round(scenario, cpp, n):
    gc.collect()
    return asyncio.run(scenario(cpp, n))


def compare(name, scenario, n, unit):
    for cpp in (True, False):  # warm-up of both sides
        one_round(scenario, cpp, n)
    cpp_times, py_times, ratios = [], [], []
    for i in range(ROUNDS):
        # Alternate which side goes first, so neither always runs on a warmer machine.
        order = (True, False) if i % 2 == 0 else (False, True)
        times = {cpp: one_round(scenario, cpp, n) for cpp in order}
        cpp_times.append(times[True])
        py_times.append(times[False])
        ratios.append(times[True] / times[False])
    c, p = statistics.median(cpp_times) / n * 1e9, statistics.median(py_times) / n * 1e9
    q1, median, q3 = statistics.quantiles(ratios, n=4)
    print(f"{name}: C++ {c:.0f} ns/{unit}, Python {p:.0f} ns/{unit}, "
          f"ratio C++/Python {median:.2f} (middle half {q1:.2f}-{q3:.2f})")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(cpp, n, traced):
    """Runs in a child process: the growth per parked task, as RSS or as tracemalloc sees it."""
    import tracemalloc

    async def main():
        loop = asyncio.get_running_loop()
        # Warm the path once so that first-use allocations are not counted.
        warm = [loop.create_future() for _ in range(1000)]
        for t in await park_all(cpp, warm):
            t.cancel()
        await asyncio.sleep(0)
        del warm
        futures = [loop.create_future() for _ in range(n)]
        gc.collect()
        if traced:
            tracemalloc.start()
            before = tracemalloc.get_traced_memory()[0]
        else:
            before = rss_bytes()
        tasks = await park_all(cpp, futures)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0] if traced else rss_bytes()
        assert all(not t.done() for t in tasks)
        for t in tasks:
            t.cancel()
        await asyncio.sleep(0)
        return (after - before) / n

    return asyncio.run(main())


def memory_per_task(cpp, traced):
    out = subprocess.run([sys.executable, __file__, "--memory", "cpp" if cpp else "py", str(MEMORY_TASKS),
                          "traced" if traced else "rss"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    compare("await a completed future", awaits, AWAITS, "await")
    compare("queue producer -> async-iterator consumer", queue_events, EVENTS, "item")
    for n in PARKED:
        compare(f"{n} tasks parked on a future, then resumed", parked, n, "task")
    for traced, what in ((False, "RSS"), (True, "tracemalloc")):
        runs = {cpp: [] for cpp in (True, False)}
        for _ in range(3):
            for cpp in (True, False):
                runs[cpp].append(memory_per_task(cpp, traced))
        c, p = statistics.median(runs[True]), statistics.median(runs[False])
        print(f"memory per parked task ({what}, {MEMORY_TASKS} tasks, median of 3 child processes): "
              f"C++ {c:.0f} B, Python {p:.0f} B, difference {c - p:+.0f} B")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        print(json.dumps(memory_child(sys.argv[2] == "cpp", int(sys.argv[3]), sys.argv[4] == "traced")))
    else:
        main()
