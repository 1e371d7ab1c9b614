"""Memory and file descriptors over many event loops: THREADS threads each run asyncio.run back to back,
each run one whole Layer 1 task through a new client (the real session manager, runner and local
artifact store; an instant sandbox and a scripted agent: TASK_STARTED, one step with a small screenshot,
TASK_COMPLETED). The plain way does the same number of asyncio.run calls with a task of its own
(an agent task feeding a queue, one call on a worker thread) and no kit.

Each side runs in a child process of its own. After every ROUNDS-th part of the runs every thread
pauses, the main thread waits SETTLE seconds, collects garbage and hands freed heap back to the system
(malloc_trim: what glibc keeps in its per-thread arenas is no leak of anyone's); then it samples the
resident set, the open file descriptors, Python's object count and, for the kit, what the runtime
keeps for loops (the test suite's extension: loops with a guard, releases asked for; both 0 once every
loop has ended). Prints the samples and the growth per 1,000 runs from the first sample to the last
(the first round warms allocator pools, caches and first-use imports up). Goal for the kit: at most
GOAL_MB per 1,000 runs, no descriptor more than the plain way, nothing kept for ended loops.

Run (a few minutes; MALLOC_ARENA_MAX=2 in the environment narrows glibc's arenas further):
    .venv/bin/python bench/bench_loop_soak.py
"""
import asyncio
import base64
import datetime
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from _soak import growth, print_samples, sample
from _testing_extension import find_testing_extension

THREADS = 8
RUNS = 2_000  # per side, over every thread
ROUNDS = 5
SETTLE = 2.0
GOAL_MB = 2.0


def kit_task(root):
    """The kit's side: a coroutine function running one task, given the run's index; each thread's
    artifacts go to a directory of its own below `root`."""
    from _instant_sandbox import InstantSandbox
    from PIL import Image

    from tolva_computer_use import (
        ActionDetail,
        TaskEvent,
        TaskResult,
        TolvaComputerUseClient,
        TolvaComputerUseConfig,
        register_agent,
        register_sandbox,
    )
    from tolva_computer_use.agent.base import BaseAgent

    png = io.BytesIO()
    Image.new("RGB", (64, 40), "navy").save(png, "PNG")
    shot = base64.b64encode(png.getvalue()).decode()
    now = datetime.datetime.now(datetime.UTC)

    class OneStepAgent(BaseAgent):
        def __init__(self, config):
            self.config = config

        async def run(self, ctx):
            task_id = ctx.session.task_id
            await ctx.event_queue.put(TaskEvent("TASK_STARTED", task_id, now, prompt=ctx.session.prompt))
            screenshot = await ctx.sandbox.screenshot()
            await ctx.event_queue.put(TaskEvent("STEP_COMPLETED", task_id, now, step_index=1, screenshot_b64=screenshot,
                                                action=ActionDetail(type="click", coordinate=(1, 1))))
            result = TaskResult(task_id=task_id, status="COMPLETED", output="done", steps=[], error=None)
            await ctx.event_queue.put(TaskEvent("TASK_COMPLETED", task_id, now, result=result))

    InstantSandbox.shots, InstantSandbox.dimensions = [shot], (64, 40)
    register_sandbox("soak-instant", InstantSandbox)
    register_agent("soak-one-step", OneStepAgent)

    async def one(i):
        config = TolvaComputerUseConfig(sandbox="soak-instant", agent="soak-one-step", artifact="local",
                                        local_artifact_dir=os.path.join(root, f"artifacts-{i // RUNS}"),
                                        log_level="WARNING")
        client = TolvaComputerUseClient(config)
        async for _ in await client.run("soak", timeout=60):
            pass

    return one


async def plain_task(i):
    queue = asyncio.Queue()

    async def agent():
        await queue.put("started")
        await asyncio.to_thread(len, "screenshot")
        await queue.put("step")
        await queue.put(None)

    task = asyncio.create_task(agent())
    while await queue.get() is not None:
        pass
    await task


def child(side):
    """Runs one side and prints its samples as JSON."""
    kept = None
    root = tempfile.TemporaryDirectory(prefix="bench-loop-soak-")
    if side == "kit":
        find_testing_extension()
        from tolva_testing import runtime as rtt

        kept = rtt.kept_loop_entries
        task = kit_task(root.name)
    else:
        task = plain_task
    per_round = RUNS // ROUNDS // THREADS
    paused = threading.Barrier(THREADS + 1)
    resumed = threading.Barrier(THREADS + 1)

    def worker(k):
        try:
            for r in range(ROUNDS):
                for i in range(per_round):
                    asyncio.run(task(k * RUNS + r * per_round + i))
                paused.wait()
                resumed.wait()
        except BaseException:
            # A failed run ends the measurement instead of leaving the others waiting for this thread.
            paused.abort()
            resumed.abort()
            raise

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    samples = []
    t0 = time.perf_counter()
    for r in range(ROUNDS):
        paused.wait()
        samples.append(sample((r + 1) * per_round * THREADS, SETTLE, kept=list(kept()) if kept else None,
                              seconds=time.perf_counter() - t0 - r * SETTLE))
        resumed.wait()
    for t in threads:
        t.join()
    root.cleanup()
    print(json.dumps(samples))


def main():
    results = {}
    for side in ("plain", "kit"):
        out = subprocess.run([sys.executable, __file__, "--child", side], stdout=subprocess.PIPE, text=True, check=True)
        results[side] = samples = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{side}: {samples[-1]['runs']} asyncio.run on {THREADS} threads in {samples[-1]['seconds']:.0f} s")
        print_samples(samples, 1000, suffix=lambda s: f"  kept for loops (guards, releases) {tuple(s['kept'])}"
                      if s["kept"] is not None else "")
    kit, plain = results["kit"], results["plain"]
    rss_ok = growth(kit, "rss", 1000) / 2**20 <= GOAL_MB
    fds_ok = kit[-1]["fds"] - kit[0]["fds"] <= max(0, plain[-1]["fds"] - plain[0]["fds"])
    kept_ok = all(s["kept"] == [0, 0] for s in kit)
    print(f"goal: RSS growth at most {GOAL_MB} MB per 1,000 runs {'met' if rss_ok else 'MISSED'}; "
          f"fds level {'met' if fds_ok else 'MISSED'}; nothing kept for ended loops {'met' if kept_ok else 'MISSED'}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
