"""The client at scale: many concurrent Layer 1 runs in one event loop, and the cost of importing the kit.

1. Latency: RUNS concurrent `async for event in await client.run(...)` loops on one client, in one event
   loop, through the real session manager, runner and local artifact store. The sandbox is instant (its
   screenshots real-size: a real task's 1280x800 screens, a window raised, a page scrolled, a command run
   at each step, a few hundred KB each, bench/_screenshots.py), there is no live view, so every run builds
   the GIF fallback from its screenshots as it goes (the frames encoded are printed against the
   screenshots handed in), and the registered scripted agent puts one step event every
   STEP_INTERVAL seconds on average (each pause drawn between half and one and a half times it, start
   times spread over the first interval, all runs stepping once every run has started), STEPS steps
   per run, then its terminal event. Each event is stamped when the agent creates it; the caller's loop reads the clock
   when it receives it. Step events pass the stream's step hook (the runner stores their screenshot)
   before the caller sees them; the terminal event comes after the task-ending hook (which stores the
   GIF) and the release of the sandbox, by design, and is reported apart. Goals: p99 of the step events
   at most 5 ms, p99 of the terminal events at most 100 ms, in each of BATCHES batches. Also printed:
   the process's CPU per step (every thread's: the frames' encoding included), and its resident set
   while the runs are in flight
   (sampled every 50 ms; the peak and the median above the set before they started), as screenshots
   waiting for the encoder would show there first.
2. Memory per idle run: RUNS runs whose agent has started and waits, each caller parked in `async for`;
   the growth of the process's resident set (and what tracemalloc sees) divided by RUNS, after a
   warm-up round of the same. Goal: at most 1 MB per run.
   Memory per active run: the same, with each run's agent waiting after its STEPS steps, once their
   frames are encoded (the process's CPU at rest): what a run holds between steps, its GIF so far
   included. Goal: at most 2 MB per run (a decoded frame is held only while it is encoded). Also
   printed: the peak of the resident set while those steps come at once and are encoded.
   The GIF's tail: one run alone, a step every STEP_INTERVAL / 5: the terminal event's latency (its
   GIF finished and stored) against the cost of one step (the step event's latency plus one frame
   encoded, ScreenshotAnimation on the same screenshots). Goal: at most 2 steps.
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

from _instant_sandbox import InstantSandbox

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

RUNS = 200
STEPS = 10
# A step every second on average per run (between half a second and a second and a half): a model
# call, the actions and a screenshot take about that long at the quickest. 200 runs make about 200
# events a second.
STEP_INTERVAL = 1.0
LATENCY_GOAL_MS = 5.0
TERMINAL_GOAL_MS = 100.0
BATCHES = 3
MEMORY_GOAL_MB = 1.0
ACTIVE_MEMORY_GOAL_MB = 2.0
TAIL_GOAL_STEPS = 2.0
IMPORT_ROUNDS = 21
IMPORT_GOAL = 1.15
NOW = datetime.datetime.now(datetime.UTC)

created = {}  # id(event) -> perf_counter_ns() when the agent made it


class ScriptedAgent(BaseAgent):
    idle = None  # an asyncio event: when set, runs wait for it after TASK_STARTED instead of stepping
    hold = None  # an asyncio event: when set, runs take their steps at once, then wait for it
    go = None  # an asyncio event: steps begin once every run has started
    interval = STEP_INTERVAL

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
        elif ScriptedAgent.hold is not None:
            for i in range(1, STEPS + 1):
                await self.step(ctx, i)
            ScriptedAgent.holding += 1
            await ScriptedAgent.hold.wait()
        else:
            interval = ScriptedAgent.interval
            await ScriptedAgent.go.wait()
            await asyncio.sleep(random.uniform(0, interval))
            for i in range(1, STEPS + 1):
                await asyncio.sleep(random.uniform(0.5, 1.5) * interval)
                await self.step(ctx, i)
        result = TaskResult(task_id=task_id, status="COMPLETED", output="done", steps=[], error=None)
        await self.put(ctx, TaskEvent("TASK_COMPLETED", task_id, NOW, result=result))

    async def step(self, ctx, i):
        shot = await ctx.sandbox.screenshot()
        await self.put(ctx, TaskEvent("STEP_COMPLETED", ctx.session.task_id, NOW, step_index=i, screenshot_b64=shot,
                                      action=ActionDetail(type="click", coordinate=(10, 10))))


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


async def sample_rss(samples, stop):
    while not stop.is_set():
        samples.append(rss_bytes())
        await asyncio.sleep(0.05)


async def latency(client, runs=RUNS, rss_samples=None):
    latencies = {}
    stop = asyncio.Event()
    sampler = asyncio.ensure_future(sample_rss(rss_samples if rss_samples is not None else [], stop))
    ScriptedAgent.go = asyncio.Event()
    count = 0

    def started():
        nonlocal count
        count += 1
        if count == runs:
            ScriptedAgent.go.set()

    t0 = time.perf_counter()
    everyone = asyncio.gather(*(one_run(client, latencies, started) for _ in range(runs)))
    await ScriptedAgent.go.wait()
    t1 = time.perf_counter()
    await everyone
    stop.set()
    await sampler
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


async def at_rest():
    """Waits (30 s at most) until the process's CPU rests: the frames handed to the pool are encoded."""
    for _ in range(120):
        before = time.process_time()
        await asyncio.sleep(0.25)
        if time.process_time() - before < 0.02:
            return


async def active_round(client, burst=None):
    """The resident set once every run has taken its steps at once and their frames are encoded;
    `burst` gets the samples taken meanwhile."""
    ScriptedAgent.hold = asyncio.Event()
    ScriptedAgent.holding = 0
    stop = asyncio.Event()
    sampler = asyncio.ensure_future(sample_rss(burst if burst is not None else [], stop))
    runs = [asyncio.ensure_future(one_run(client, {}, lambda: None)) for _ in range(RUNS)]
    while ScriptedAgent.holding < RUNS:
        await asyncio.sleep(0.05)
    await at_rest()
    stop.set()
    await sampler
    sample = rss_bytes()
    ScriptedAgent.hold.set()
    await asyncio.gather(*runs)
    ScriptedAgent.hold = None
    created.clear()
    await at_rest()
    return sample


async def active_memory(client):
    await active_round(client)  # warm-up
    base_rss = rss_bytes()
    burst = []
    rss = await active_round(client, burst)
    return (rss - base_rss) / RUNS, max(burst) - base_rss


async def gif_tail(client, texts):
    """(the terminal event's latency, one step's cost) of a run alone, in ms, over a few runs each."""
    from tolva_computer_use.recording import ScreenshotAnimation

    ScriptedAgent.interval = STEP_INTERVAL / 5
    tails, steps = [], []
    for _ in range(5):
        latencies, _, _ = await latency(client, runs=1)
        tails += latencies["TASK_COMPLETED"]
        steps += latencies["STEP_COMPLETED"]
    ScriptedAgent.interval = STEP_INTERVAL
    pngs = [base64.b64decode(t) for t in texts]
    encodes = []
    for png in pngs * 2:
        animation = ScreenshotAnimation()
        t0 = time.perf_counter()
        animation.add(png)
        await animation.gif()
        encodes.append((time.perf_counter() - t0) * 1000)
    return tails, statistics.median(steps) + statistics.median(encodes), statistics.median(encodes)


def spread(values):
    q1, _, q3 = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):.2f} (middle half {q1:.2f}-{q3:.2f})"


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


class CountedAnimations:
    """The GIF animations the runs make, counted: the runner takes the class from the recording module at
    each use. Each is held (its file open) until the next take, or until the counting stops."""

    def __init__(self):
        from tolva_computer_use import recording

        self.recording, self.original = recording, recording.ScreenshotAnimation
        made = self.made = []

        class Counted(recording.ScreenshotAnimation):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                made.append(self)

        recording.ScreenshotAnimation = Counted

    def take(self):
        """(frames encoded, screenshots handed in) of the animations made since the last take."""
        made, self.made[:] = list(self.made), []
        return sum(a.encoded for a in made), sum(a.offered for a in made)

    def stop(self):
        """Back to the kit's own class: the rounds after the batches hold no animation beyond their runs."""
        self.recording.ScreenshotAnimation = self.original
        self.made.clear()


async def main():
    from _screenshots import changed_shares, real_task_pngs

    pngs = real_task_pngs(STEPS)
    shares = changed_shares(pngs)
    counted = CountedAnimations()
    InstantSandbox.shots = [base64.b64encode(png).decode() for png in pngs]
    register_sandbox("bench-instant", InstantSandbox)
    register_agent("bench-scripted", ScriptedAgent)
    with tempfile.TemporaryDirectory() as tmp:
        config = TolvaComputerUseConfig(sandbox="bench-instant", agent="bench-scripted", artifact="local",
                                        local_artifact_dir=os.path.join(tmp, "artifacts"), log_level="WARNING",
                                        stream_queue_size=64)
        client = TolvaComputerUseClient(config)
        in_flight = []
        rss0 = rss_bytes()
        cpu0 = time.process_time()
        latencies, setup, elapsed = await latency(client, rss_samples=in_flight)
        cpu = time.process_time() - cpu0
        encoded = [counted.take()]
        # More batches of the same: the terminal events' p99 of each.
        batches = [percentile(latencies["TASK_COMPLETED"], 99)]
        for _ in range(BATCHES - 1):
            more, _, _ = await latency(client)
            batches.append(percentile(more["TASK_COMPLETED"], 99))
            encoded.append(counted.take())
        counted.stop()
        tails, step_cost, encode = await gif_tail(client, InstantSandbox.shots)
        per_run_rss, per_run_traced = await memory(client)
        per_active_run, burst_peak = await active_memory(client)

    steps = latencies.get("STEP_COMPLETED", [])
    ends = latencies.get("TASK_COMPLETED", [])
    every = [v for values in latencies.values() for v in values]
    events = len(every)
    print(f"screenshots: a real task's 1280x800 screens, PNGs of {min(map(len, pngs)) // 1024}-"
          f"{max(map(len, pngs)) // 1024} KiB, {min(shares) * 100:.0f}-{max(shares) * 100:.0f}% of the screen "
          f"changed a step (median {statistics.median(shares) * 100:.0f}%)")
    print(f"{RUNS} concurrent runs in one event loop ({setup:.2f} s to start them all), {STEPS} steps each, a step "
          f"every {STEP_INTERVAL * 1000:.0f} ms per run on average ({events} events in {elapsed:.1f} s, "
          f"{events / elapsed:.0f} events/s; the process's CPU {cpu:.1f} s, "
          f"{cpu / max(1, len(steps)) * 1000:.1f} ms per step)")
    print(f"  CPU per step (every thread's, the frames' encoding included): {cpu / max(1, len(steps)) * 1000:.2f} ms")
    print(f"  resident set while the runs are in flight, above the set before: peak "
          f"{(max(in_flight) - rss0) / 2**20:.0f} MiB, median {(statistics.median(in_flight) - rss0) / 2**20:.0f} MiB "
          f"({len(in_flight)} samples)")
    print("  latency, event made -> caller's async for (ms):")
    for name, values in (("step events", steps), ("terminal events (after teardown)", ends), ("all events", every)):
        print(f"    {name:34s} p50 {percentile(values, 50):6.2f}  p99 {percentile(values, 99):6.2f}  "
              f"max {max(values):7.2f}  (n={len(values)})")
    for name, values, goal in (("step events", steps, LATENCY_GOAL_MS), ("terminal events", ends, TERMINAL_GOAL_MS)):
        p99 = percentile(values, 99)
        print(f"  p99 of the {name}: {p99:.2f} ms (goal <= {goal:.0f} ms): {'met' if p99 <= goal else 'NOT met'}")
    print(f"  frames encoded of the screenshots handed in, each batch: "
          f"{', '.join(f'{e} of {o}' for e, o in encoded)} (the newest of each run always encoded)")
    print(f"  p99 of the terminal events in each of {BATCHES} batches: "
          f"{', '.join(f'{p99:.1f}' for p99 in batches)} ms (goal <= {TERMINAL_GOAL_MS:.0f} ms in every batch): "
          f"{'met' if max(batches) <= TERMINAL_GOAL_MS else 'NOT met'}")
    print(f"memory per idle run ({RUNS} runs started and waiting): resident set {per_run_rss / 1024:.0f} KiB, "
          f"traced by tracemalloc {per_run_traced / 1024:.0f} KiB (goal <= {MEMORY_GOAL_MB} MB): "
          f"{'met' if per_run_rss <= MEMORY_GOAL_MB * 1024 * 1024 else 'NOT met'}")
    print(f"memory per active run ({RUNS} runs after {STEPS} steps, their frames encoded): resident set "
          f"{per_active_run / 1024:.0f} KiB (goal <= {ACTIVE_MEMORY_GOAL_MB} MB): "
          f"{'met' if per_active_run <= ACTIVE_MEMORY_GOAL_MB * 1024 * 1024 else 'NOT met'}")
    print(f"  while those {RUNS * STEPS} screenshots came at once and were encoded: resident set up to "
          f"{burst_peak / 2**20:.0f} MiB above the set before (the screenshots waiting are held to 16 MiB in all)")
    tail = statistics.median(tails)
    print(f"the GIF's tail, one run alone: terminal event {spread(tails)} ms; one step costs {step_cost:.2f} ms "
          f"(its frame encoded in {encode:.2f} ms): {tail / step_cost:.2f} steps (goal <= {TAIL_GOAL_STEPS:.0f}): "
          f"{'met' if tail <= TAIL_GOAL_STEPS * step_cost else 'NOT met'}")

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
