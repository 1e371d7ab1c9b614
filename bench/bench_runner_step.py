"""One step through the agent runner against its floor, a plain asyncio app that stores and queues the
same screenshots: pybase64's decode, one plain write of the PNG on a worker thread, a queue put.

The screenshots are real-size (1280x800, bench/_screenshots.py): first the same desktop at every step
(about 1 MB as a PNG; the unchanged screen of a task that waits), then a real task's screens, each step
raising a window, scrolling a page, running a command, opening or closing a dialog or maximising a
window (a few hundred KB each; the share of the screen each step changes is printed). The kit's side
is a real runner on the local artifact store: an instant sandbox whose screenshot is that PNG (Base64
text made once), a scripted agent that takes the screenshot and puts one step event on the task's
queue per step, and the consumer the Layer 1 stream is, which takes each event and awaits the
runner's `_save_screenshot` (decode, hand the frame to the GIF fallback, the upload span, the store's
owner-only write, the upload metric, the URL). Each round is a new runner of one session whose
directory is emptied before the round, out of its timing, as the floor's is: both sides write new
files, as a real task's steps do; a round's timing ends once its GIF is made.
Both sides' CPU is the process's (every thread's) over the round. Rounds alternate; each figure is the
median per step with the middle half of the rounds. Goals: the kit's step at most 1.3x the floor's
wall time, and its CPU with the GIF at most 3x the floor's.

Steps back to back come faster than frames are encoded, and the GIF fallback then encodes only some of
them (the newest always): the frames encoded are printed against the screenshots handed in. The paced
case waits after each step until its frame is in the GIF, as steps come when a model takes its time:
every frame is encoded, and the CPU of each step, its frame's encoding included, is its cost (median
and p90 over every step of every round, changed screens against unchanged ones). Then where the kit's
time goes: its Base64 decode, its save, handing the frame to the GIF fallback (the same steps while a
live-view recorder runs, so that no frame is kept, tell it), and the rest. Figures from a shared
machine vary with its load. Run:
    .venv/bin/python -m pip install pybase64    # or: pip install .[bench]
    .venv/bin/python bench/bench_runner_step.py
"""

import asyncio
import base64
import datetime
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from _instant_sandbox import InstantSandbox
from _screenshots import changed_shares, desktop_png, real_task_pngs
from _testing_extension import find_testing_extension

from tolva_computer_use import registry
from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.types import TaskEvent, TaskResult

find_testing_extension()
from tolva_testing import runtime as rtt  # noqa: E402

ROUNDS = 15
STEPS = 100
TASK_SCREENS = 12
GOAL = 1.3
CPU_GOAL = 3.0
NOW = datetime.datetime.now(datetime.UTC)


class ScriptedAgent(BaseAgent):
    def __init__(self, config):
        self.config = config

    async def run(self, ctx):
        task_id = ctx.session.task_id
        for i in range(STEPS):
            shot = await ctx.sandbox.screenshot()
            await ctx.event_queue.put(TaskEvent("STEP_COMPLETED", task_id, NOW, step_index=i, screenshot_b64=shot))
        result = TaskResult(task_id=task_id, status="COMPLETED", output="done", steps=[], error=None)
        await ctx.event_queue.put(TaskEvent("TASK_COMPLETED", task_id, NOW, result=result))


async def kit_round(config, store, keep_frames=True, paced=False):
    """(wall per step, CPU per step, frames encoded, screenshots handed in, each step's CPU when paced),
    the GIF of the round's frames made within the timing."""
    shutil.rmtree(Path(store._session_dir("bench")), ignore_errors=True)
    runner = AgentRunner(config, store, "bench")
    await runner.prepare()
    if not keep_frames:
        # As while a live-view recorder runs: no frame is kept for the GIF fallback.
        runner._recorder, runner._recording_stopped = object(), True
    ctx = runner.create_run_context(runner.create_agent_session(runner.new_task_id(), "bench"), asyncio.Queue(64))
    per_step = []
    t0, c0 = time.perf_counter(), time.process_time()
    task = runner.start_agent_task(ctx)
    while True:
        event = await ctx.event_queue.get()
        if event.event_type != "STEP_COMPLETED":
            break
        c1 = time.process_time()
        await runner._save_screenshot(event)
        if paced:
            # Until the step's frame is in the GIF (every one is, fewer than the frames it keeps).
            animation = runner._animation
            while animation.frames < animation.offered:
                await asyncio.sleep(0.001)
            per_step.append(time.process_time() - c1)
    animation = runner._animation
    gif = await animation.gif() if animation is not None else None
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
    await task
    assert len(runner._screenshot_urls) == STEPS
    assert gif is None or gif[1] == "gif"
    encoded = animation.encoded if animation is not None else 0
    offered = animation.offered if animation is not None else 0
    await runner.cleanup()
    return elapsed / STEPS, cpu / STEPS, encoded, offered, per_step


def plain_write(path, data):
    with open(path, "wb") as f:
        f.write(data)


async def floor_round(directory, texts, decode):
    """(wall, CPU) per step of the plain app: decode, one write on a worker thread, a queue put."""
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    queue = asyncio.Queue()
    t0, c0 = time.perf_counter(), time.process_time()
    for i in range(STEPS):
        data = decode(texts[i % len(texts)])
        await asyncio.to_thread(plain_write, directory / f"screenshot_{i:04d}.png", data)
        await queue.put(data)
    return (time.perf_counter() - t0) / STEPS, (time.process_time() - c0) / STEPS


async def store_round(store, text):
    shutil.rmtree(Path(store._session_dir("bench-store")), ignore_errors=True)
    data = rtt.b64decode(text)
    t0 = time.perf_counter()
    for i in range(STEPS):
        await store.save_screenshot("bench-store", i, data)
    return (time.perf_counter() - t0) / STEPS


def decode_round(text, decode):
    t0 = time.perf_counter()
    for _ in range(STEPS):
        decode(text)
    return (time.perf_counter() - t0) / STEPS


def spread(values):
    q1, _, q3 = statistics.quantiles([v * 1e6 for v in values], n=4)
    return f"(middle half {q1:7.1f}-{q3:7.1f})"


async def main():
    try:
        import pybase64
    except ImportError:
        print("The floor needs pybase64: .venv/bin/python -m pip install pybase64")
        return 2

    def fast_decode(text):
        return pybase64.b64decode(text, validate=True)

    png = desktop_png()
    text = base64.b64encode(png).decode()
    assert fast_decode(text) == rtt.b64decode(text) == png
    InstantSandbox.shots = [text]
    task_png = real_task_pngs(TASK_SCREENS)
    task = [base64.b64encode(p).decode() for p in task_png]
    shares = changed_shares(task_png + task_png[:1])
    registry.register_sandbox("bench-instant", InstantSandbox)
    registry.register_agent("bench-scripted", ScriptedAgent)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        config = TolvaComputerUseConfig(sandbox="bench-instant", agent="bench-scripted", artifact="local",
                                        local_artifact_dir=str(root / "kit"))
        store = LocalArtifact(config)
        floor_dir = root / "floor"

        await kit_round(config, store)  # warm-up, and a check of what was written
        written = Path(LocalArtifact._path_from_uri(await store.save_screenshot("bench", 0, png)))
        assert written.read_bytes() == png
        await floor_round(floor_dir, [text], fast_decode)
        assert (floor_dir / "screenshot_0000.png").read_bytes() == png

        samples = {name: [] for name in ("kit", "kit_cpu", "recorded", "floor", "floor_cpu", "save", "decode",
                                         "fast", "plain", "task_kit", "task_kit_cpu", "task_floor",
                                         "task_floor_cpu", "paced", "task_paced")}
        counts = {"": [0, 0], "task_": [0, 0], "paced": [0, 0], "task_paced": [0, 0]}  # [encoded, handed in]
        for i in range(ROUNDS):
            # Alternated: neither side always runs first.
            for side in (("floor", "kit") if i % 2 else ("kit", "floor")):
                for prefix, shots in (("", [text]), ("task_", task)):
                    InstantSandbox.shots = shots
                    if side == "floor":
                        wall, cpu = await floor_round(floor_dir, shots, fast_decode)
                    else:
                        wall, cpu, encoded, offered, _ = await kit_round(config, store)
                        counts[prefix][0] += encoded
                        counts[prefix][1] += offered
                    samples[prefix + side].append(wall)
                    samples[prefix + side + "_cpu"].append(cpu)
            for prefix, shots in (("", [text]), ("task_", task)):
                InstantSandbox.shots = shots
                _, _, encoded, offered, per_step = await kit_round(config, store, paced=True)
                counts[prefix + "paced"][0] += encoded
                counts[prefix + "paced"][1] += offered
                # The first step's frame is a whole screen, in both cases: the others tell the cases apart.
                samples[prefix + "paced"] += per_step[1:]
            InstantSandbox.shots = [text]
            samples["recorded"].append((await kit_round(config, store, keep_frames=False))[0])
            samples["save"].append(await store_round(store, text))
            samples["decode"].append(decode_round(text, rtt.b64decode))
            samples["fast"].append(decode_round(text, fast_decode))
            samples["plain"].append((await floor_round(floor_dir, [text], base64.b64decode))[0])

    paced = {name: (statistics.median(samples[name]) * 1e3, statistics.quantiles(samples[name], n=10)[-1] * 1e3)
             for name in ("paced", "task_paced")}
    del samples["paced"], samples["task_paced"]
    us = {name: statistics.median(values) * 1e6 for name, values in samples.items()}
    ratio = us["kit"] / us["floor"]
    cpu_ratio = us["kit_cpu"] / us["floor_cpu"]
    frames = us["kit"] - us["recorded"]
    rest = us["recorded"] - us["save"] - us["decode"]
    print(f"PNG {len(png)} bytes ({len(text)} characters of Base64), {ROUNDS} alternated rounds of {STEPS} steps; "
          "medians per step, with the middle half of the rounds (a shared machine: figures vary with its load)")
    print(f"a real task's screens: {TASK_SCREENS} PNGs of {min(map(len, task_png)) // 1024}-"
          f"{max(map(len, task_png)) // 1024} KiB in turn, {min(shares) * 100:.0f}-{max(shares) * 100:.0f}% of the "
          f"screen changed a step (median {statistics.median(shares) * 100:.0f}%)")
    print(f"floor: pybase64 + a plain write on a worker thread + a queue put {us['floor']:8.1f} us "
          f"{spread(samples['floor'])}, CPU {us['floor_cpu']:8.1f} us {spread(samples['floor_cpu'])}")
    print(f"kit:   one step through the runner, its GIF made           {us['kit']:8.1f} us {spread(samples['kit'])}, "
          f"CPU {us['kit_cpu']:8.1f} us {spread(samples['kit_cpu'])}")
    print(f"step:  {ratio:.2f}x the floor's wall time (goal: at most {GOAL}x) -> "
          f"{'met' if ratio <= GOAL else 'NOT met'}")
    print(f"CPU:   {cpu_ratio:.2f}x the floor's CPU with the GIF (goal: at most {CPU_GOAL}x) -> "
          f"{'met' if cpu_ratio <= CPU_GOAL else 'NOT met'}")
    print(f"       frames encoded: {counts[''][0]} of the {counts[''][1]} screenshots handed in (the same "
          "screenshot again is a repeat of its frame, never decoded)")
    task_ratio = us["task_kit"] / us["task_floor"]
    task_cpu_ratio = us["task_kit_cpu"] / us["task_floor_cpu"]
    print(f"the same with a real task's screens, back to back: frames encoded {counts['task_'][0]} of the "
          f"{counts['task_'][1]} screenshots handed in (the others thinned while the encoder was behind; the "
          "newest always encoded)")
    print(f"  floor {us['task_floor']:8.1f} us, CPU {us['task_floor_cpu']:8.1f} us "
          f"{spread(samples['task_floor_cpu'])}; kit {us['task_kit']:8.1f} us, CPU {us['task_kit_cpu']:8.1f} us "
          f"{spread(samples['task_kit_cpu'])}")
    print(f"  step: {task_ratio:.2f}x the floor's wall time (goal: at most {GOAL}x) -> "
          f"{'met' if task_ratio <= GOAL else 'NOT met'}; CPU: {task_cpu_ratio:.2f}x the floor's (goal: at most "
          f"{CPU_GOAL}x) -> {'met' if task_cpu_ratio <= CPU_GOAL else 'NOT met'}")
    print("paced, each step waiting until its frame is in the GIF (as steps come when a model takes its time); "
          f"CPU a step, the step's own work (the floor's: {us['floor_cpu'] / 1000:.2f} ms) and its frame included:")
    for name, label in (("task_paced", "a real task's screens"), ("paced", "the same screenshot again")):
        median, p90 = paced[name]
        print(f"  {label:26s} median {median:6.2f} ms, p90 {p90:6.2f} ms; screenshots decoded and encoded "
              f"{counts[name][0]} of {counts[name][1]} handed in (every one a frame of the GIF)")
    print(f"(the same floor with CPython's base64.b64decode                  {us['plain']:8.1f} us)")
    print("where the kit's step goes:")
    print(f"  decode: the runtime's Base64                         {us['decode']:8.1f} us "
          f"(pybase64 {us['fast']:.1f} us)")
    print(f"  save:   LocalArtifact.save_screenshot                {us['save']:8.1f} us")
    print(f"  frame:  handing it to the GIF fallback, its GIF      {frames:8.1f} us "
          f"(a recorder running: {us['recorded']:.1f} us a step)")
    print(f"  the rest: agent, screenshot, event, queue, span      {rest:8.1f} us")
    ok = max(ratio, task_ratio) <= GOAL and max(cpu_ratio, task_cpu_ratio) <= CPU_GOAL
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
