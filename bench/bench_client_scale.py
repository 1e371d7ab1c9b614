"""The client at scale: many concurrent Layer 1 runs in one event loop, and the cost of importing the kit.

1. Latency: RUNS concurrent `async for event in await client.run(...)` loops on one client, in one event
   loop, through the real session manager, runner and local artifact store. The sandbox is instant (its
   screenshot a small real PNG) and the registered scripted agent puts one step event every
   STEP_INTERVAL seconds on average (each pause drawn between half and one and a half times it, start
   times spread over the first interval, all runs stepping once every run has started), STEPS steps
   per run, then its terminal event. Each event is stamped when the agent creates it; the caller's loop reads the clock
   when it receives it. Step events pass the stream's step hook (the runner stores their screenshot)
   before the caller sees them; the terminal event comes after the task-ending hook and the release of
   the sandbox, by design, and is reported apart. Goal: p99 at most 5 ms over all events.
2. Memory per idle run: RUNS runs whose agent has started and waits, each caller parked in `async for`;
   the growth of the process's resident set (and what tracemalloc sees) divided by RUNS, after a
   warm-up round of the same. Goal: at most 1 MB per run.
3. Import cost: `import tolva_computer_use` against importing, alone, the required dependencies (the
   distribution's own, without extras) that importing the kit loads, each timed inside a fresh process
   by the CPU time of the import statement (the interpreter's start-up is the same on both sides and is
   left out; on a shared machine, time spent waiting for a core does not count). Rounds alternate. Prints the
   median times and the median of the per-round ratios with its middle half. Goal: at most 1.15x.

Run:
    .venv/bin/python bench/bench_client_scale.py
"""

import asyncio
import base64
import datetime
import importlib.metadata
import io
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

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
from tolva_computer_use.sandbox.base import BaseSandbox

RUNS = 200
STEPS = 10
# A step every second on average per run (between half a second and a second and a half): a model
# call, the actions and a screenshot take about that long at the quickest. 200 runs make about 200
# events a second.
STEP_INTERVAL = 1.0
LATENCY_GOAL_MS = 5.0
MEMORY_GOAL_MB = 1.0
IMPORT_ROUNDS = 21
IMPORT_GOAL = 1.15
NOW = datetime.datetime.now(datetime.UTC)

created = {}  # id(event) -> perf_counter_ns() when the agent made it


def small_png():
    image = Image.new("RGB", (64, 40))
    for x in range(64):
        for y in range(40):
            image.putpixel((x, y), (x * 4, y * 6, (x + y) * 2))
    out = io.BytesIO()
    image.save(out, format="PNG")
    return base64.b64encode(out.getvalue()).decode()


class InstantSandbox(BaseSandbox):
    shot = small_png()

    def __init__(self, config):
        self.config = config

    async def provision(self):
        pass

    async def destroy(self):
        pass

    async def screenshot(self, text=None):
        return InstantSandbox.shot

    async def get_dimensions(self):
        return (64, 40)

    async def _nothing(self, *args, **kwargs):
        return None

    get_environment = click = double_click = right_click = scroll = type = keypress = _nothing
    move = drag = wait = left_mouse_down = left_mouse_up = get_current_url = _nothing

    @property
    def stream_url(self):
        return None


class ScriptedAgent(BaseAgent):
    idle = None  # an asyncio event: when set, runs wait for it after TASK_STARTED instead of stepping
    go = None  # an asyncio event: steps begin once every run has started

    def __init__(self, config):
        self.config = config

    async def put(self, ctx, event):
        created[id(event)] = time.perf_counter_ns()
        await ctx.event_queue.put(event)

    async def run(self, ctx):
        task_id = ctx.session.task_id
        await self.put(ctx, TaskEvent("TASK_STARTED", task_id, NOW, prompt=ctx.session.prompt))
        if ScriptedAgent.idle is not None:
            await ScriptedAgent.idle.wait()
        else:
            await ScriptedAgent.go.wait()
            await asyncio.sleep(random.uniform(0, STEP_INTERVAL))
            for i in range(1, STEPS + 1):
                await asyncio.sleep(random.uniform(0.5, 1.5) * STEP_INTERVAL)
                shot = await ctx.sandbox.screenshot()
                await self.put(ctx, TaskEvent("STEP_COMPLETED", task_id, NOW, step_index=i, screenshot_b64=shot,
                                              action=ActionDetail(type="click", coordinate=(10, 10))))
        result = TaskResult(task_id=task_id, status="COMPLETED", output="done", steps=[], error=None)
        await self.put(ctx, TaskEvent("TASK_COMPLETED", task_id, NOW, result=result))


async def one_run(client, latencies, started):
    async for event in await client.run("bench", timeout=120):
        received = time.perf_counter_ns()
        made = created.pop(id(event), None)
        if made is not None:
            latencies.setdefault(event.event_type, []).append((received - made) / 1e6)
        if event.event_type == "TASK_STARTED":
            started()


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q / 100 * (len(values) - 1))))]


async def latency(client):
    latencies = {}
    ScriptedAgent.go = asyncio.Event()
    count = 0

    def started():
        nonlocal count
        count += 1
        if count == RUNS:
            ScriptedAgent.go.set()

    t0 = time.perf_counter()
    runs = asyncio.gather(*(one_run(client, latencies, started) for _ in range(RUNS)))
    await ScriptedAgent.go.wait()
    t1 = time.perf_counter()
    await runs
    return latencies, t1 - t0, time.perf_counter() - t1


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def idle_round(client, measure):
    ScriptedAgent.idle = asyncio.Event()
    count = 0
    all_started = asyncio.Event()

    def started():
        nonlocal count
        count += 1
        if count == RUNS:
            all_started.set()

    runs = [asyncio.ensure_future(one_run(client, {}, started)) for _ in range(RUNS)]
    await all_started.wait()
    for _ in range(10):
        await asyncio.sleep(0)
    sample = measure()
    ScriptedAgent.idle.set()
    await asyncio.gather(*runs)
    ScriptedAgent.idle = None
    created.clear()
    return sample


async def memory(client):
    await idle_round(client, lambda: None)  # warm-up: allocator pools, caches, first-use imports
    base_rss = rss_bytes()
    tracemalloc.start()
    base_traced = tracemalloc.get_traced_memory()[0]
    rss, traced = await idle_round(client, lambda: (rss_bytes(), tracemalloc.get_traced_memory()[0]))
    tracemalloc.stop()
    return (rss - base_rss) / RUNS, (traced - base_traced) / RUNS


# ---- import cost --------------------------------------------------------------------------------

TIMED = "import time; t = time.process_time(); import {names}; print(time.process_time() - t)"


def required_modules():
    """Top-level modules of the kit's required dependencies that importing the kit loads."""
    top_level = importlib.metadata.packages_distributions()
    required = set()
    for line in importlib.metadata.requires("tolva-computer-use") or []:
        if "extra ==" in line:
            continue
        required.add(re.split(r"[ ;<>=!~\[]", line, maxsplit=1)[0].lower().replace("_", "-"))
    candidates = sorted(module for module, dists in top_level.items()
                        if any(d.lower().replace("_", "-") in required for d in dists) and module.isidentifier())
    probe = ("import sys, json, tolva_computer_use; "
             f"print(json.dumps([m for m in {candidates!r} if m in sys.modules]))")
    loaded = json.loads(subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                                       check=True).stdout)
    return loaded


def timed_import(names):
    out = subprocess.run([sys.executable, "-c", TIMED.format(names=", ".join(names))], capture_output=True,
                         text=True, check=True)
    return float(out.stdout)


def import_cost():
    deps = required_modules()
    kit, alone, ratios = [], [], []
    for i in range(IMPORT_ROUNDS + 2):
        first, second = (("kit", "deps") if i % 2 else ("deps", "kit"))
        times = {}
        for side in (first, second):
            times[side] = timed_import(["tolva_computer_use"] if side == "kit" else deps)
        if i < 2:
            continue  # warm-up: the file system cache
        kit.append(times["kit"])
        alone.append(times["deps"])
        ratios.append(times["kit"] / times["deps"])
    return deps, kit, alone, ratios


async def main():
    register_sandbox("bench-instant", InstantSandbox)
    register_agent("bench-scripted", ScriptedAgent)
    with tempfile.TemporaryDirectory() as tmp:
        config = TolvaComputerUseConfig(sandbox="bench-instant", agent="bench-scripted", artifact="local",
                                        local_artifact_dir=os.path.join(tmp, "artifacts"), log_level="WARNING",
                                        stream_queue_size=64)
        client = TolvaComputerUseClient(config)
        latencies, setup, elapsed = await latency(client)
        per_run_rss, per_run_traced = await memory(client)

    steps = latencies.get("STEP_COMPLETED", [])
    ends = latencies.get("TASK_COMPLETED", [])
    every = [v for values in latencies.values() for v in values]
    events = len(every)
    print(f"{RUNS} concurrent runs in one event loop ({setup:.2f} s to start them all), {STEPS} steps each, a step "
          f"every {STEP_INTERVAL * 1000:.0f} ms per run on average ({events} events in {elapsed:.1f} s, "
          f"{events / elapsed:.0f} events/s)")
    print("  latency, event made -> caller's async for (ms):")
    for name, values in (("step events", steps), ("terminal events (after teardown)", ends), ("all events", every)):
        print(f"    {name:34s} p50 {percentile(values, 50):6.2f}  p99 {percentile(values, 99):6.2f}  "
              f"max {max(values):7.2f}  (n={len(values)})")
    p99 = percentile(every, 99)
    print(f"  p99 over all events: {p99:.2f} ms (goal <= {LATENCY_GOAL_MS} ms): "
          f"{'met' if p99 <= LATENCY_GOAL_MS else 'NOT met'}")
    print(f"memory per idle run ({RUNS} runs started and waiting): resident set {per_run_rss / 1024:.0f} KiB, "
          f"traced by tracemalloc {per_run_traced / 1024:.0f} KiB (goal <= {MEMORY_GOAL_MB} MB): "
          f"{'met' if per_run_rss <= MEMORY_GOAL_MB * 1024 * 1024 else 'NOT met'}")

    deps, kit, alone, ratios = import_cost()
    q1, _, q3 = statistics.quantiles(ratios, n=4)
    ratio = statistics.median(ratios)
    print(f"import cost, fresh processes, {IMPORT_ROUNDS} alternating rounds; required dependencies the kit "
          f"loads: {', '.join(deps)}")
    print(f"  import tolva_computer_use {statistics.median(kit) * 1000:.0f} ms, the dependencies alone "
          f"{statistics.median(alone) * 1000:.0f} ms: ratio {ratio:.2f} (middle half {q1:.2f}-{q3:.2f}; "
          f"goal <= {IMPORT_GOAL}): {'met' if ratio <= IMPORT_GOAL else 'NOT met'}")


if __name__ == "__main__":
    asyncio.run(main())
