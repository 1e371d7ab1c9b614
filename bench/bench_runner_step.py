"""One step through the agent runner against its floor: the same screenshot's Base64 decoded by a fast
decoder and its PNG written by the same aiofiles save the store's interface prescribes, in plain Python.

The screenshot is real-size: a 1280x800 desktop of about 1 MB as a PNG (bench/_screenshots.py). The
kit's side is a real runner on the local artifact store: an instant sandbox whose screenshot is that
PNG (Base64 text made once), a scripted agent that takes the screenshot and puts one step event on the
task's queue per step, and the consumer the Layer 1 stream is, which takes each event and awaits the
runner's `_save_screenshot` (decode, hand the frame to the GIF fallback, the upload span, the store's
owner-only write, the upload metric, the URL). Each round is a new runner of one session, so both
sides replace the same files round after round; a round's frames are encoded after its timing ends.
The floor: pybase64 (SIMD; a benchmark-only dependency, the extra "bench") and aiofiles' makedirs,
open, write and close. Prints the median time per step of each side with its spread, their ratio
(goal: at most 1.3x), and where the kit's time goes: its Base64 decode, its save, handing the frame to
the GIF fallback (the same steps while a live-view recorder runs, so that no frame is kept, tell it),
and the rest. Run:
    .venv/bin/python -m pip install pybase64    # or: pip install .[bench]
    .venv/bin/python bench/bench_runner_step.py
"""

import asyncio
import base64
import datetime
import statistics
import sys
import tempfile
import time
from pathlib import Path

import aiofiles
import aiofiles.os
from _screenshots import desktop_png
from _testing_extension import find_testing_extension

from tolva_computer_use import registry
from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.types import TaskEvent, TaskResult

find_testing_extension()
from tolva_testing import runtime as rtt  # noqa: E402

ROUNDS = 15
STEPS = 100
GOAL = 1.3
NOW = datetime.datetime.now(datetime.UTC)


class InstantSandbox(BaseSandbox):
    shot = None  # the Base64 text of the PNG, made once

    def __init__(self, config):
        self.config = config

    async def provision(self):
        pass

    async def destroy(self):
        pass

    async def screenshot(self, text=None):
        return InstantSandbox.shot

    async def _nothing(self, *args, **kwargs):
        return None

    get_environment = get_dimensions = click = double_click = right_click = scroll = type = keypress = _nothing
    move = drag = wait = left_mouse_down = left_mouse_up = get_current_url = _nothing

    @property
    def stream_url(self):
        return None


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


async def kit_round(config, store, keep_frames=True):
    runner = AgentRunner(config, store, "bench")
    await runner.prepare()
    if not keep_frames:
        # As while a live-view recorder runs: no frame is kept for the GIF fallback.
        runner._recorder, runner._recording_stopped = object(), True
    ctx = runner.create_run_context(runner.create_agent_session(runner.new_task_id(), "bench"), asyncio.Queue(64))
    t0 = time.perf_counter()
    task = runner.start_agent_task(ctx)
    while True:
        event = await ctx.event_queue.get()
        if event.event_type != "STEP_COMPLETED":
            break
        await runner._save_screenshot(event)
    elapsed = time.perf_counter() - t0
    await task
    assert len(runner._screenshot_urls) == STEPS
    if runner._animation is not None:
        assert (await runner._animation.gif())[1] == "gif"
    await runner.cleanup()
    return elapsed / STEPS


async def aiofiles_save(directory, name, data):
    """The save as the store's interface prescribes it: aiofiles' makedirs, open, write, close."""
    await aiofiles.os.makedirs(directory, exist_ok=True)
    async with aiofiles.open(directory / name, "wb") as f:
        await f.write(data)


async def floor_round(directory, text, decode):
    t0 = time.perf_counter()
    for i in range(STEPS):
        await aiofiles_save(directory, f"screenshot_{i:04d}.png", decode(text))
    return (time.perf_counter() - t0) / STEPS


async def store_round(store, text):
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
    InstantSandbox.shot = text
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
        await floor_round(floor_dir, text, fast_decode)
        assert (floor_dir / "screenshot_0000.png").read_bytes() == png

        samples = {name: [] for name in ("kit", "recorded", "floor", "save", "decode", "fast", "plain")}
        for _ in range(ROUNDS):
            samples["floor"].append(await floor_round(floor_dir, text, fast_decode))
            samples["kit"].append(await kit_round(config, store))
            samples["recorded"].append(await kit_round(config, store, keep_frames=False))
            samples["save"].append(await store_round(store, text))
            samples["decode"].append(decode_round(text, rtt.b64decode))
            samples["fast"].append(decode_round(text, fast_decode))
            samples["plain"].append(await floor_round(floor_dir, text, base64.b64decode))

    us = {name: statistics.median(values) * 1e6 for name, values in samples.items()}
    ratio = us["kit"] / us["floor"]
    frames = us["kit"] - us["recorded"]
    rest = us["recorded"] - us["save"] - us["decode"]
    print(f"PNG {len(png)} bytes ({len(text)} characters of Base64), {ROUNDS} rounds of {STEPS} steps; "
          "medians per step, with the middle half of the rounds")
    print(f"floor: pybase64 decode + aiofiles makedirs/open/write/close {us['floor']:8.1f} us "
          f"{spread(samples['floor'])}")
    print(f"kit:   one step through the runner                     {us['kit']:8.1f} us {spread(samples['kit'])}")
    print(f"ratio: {ratio:.2f}x the floor (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")
    print(f"(the same floor with CPython's base64.b64decode              {us['plain']:8.1f} us)")
    print("where the kit's step goes:")
    print(f"  decode: the runtime's Base64                         {us['decode']:8.1f} us "
          f"(pybase64 {us['fast']:.1f} us)")
    print(f"  save:   LocalArtifact.save_screenshot                {us['save']:8.1f} us")
    print(f"  frame:  handing it to the GIF fallback               {frames:8.1f} us "
          f"(a recorder running: {us['recorded']:.1f} us a step)")
    print(f"  the rest: agent, screenshot, event, queue, span      {rest:8.1f} us")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
