"""One step through the agent runner against the floor: the same screenshot's Base64 decoded and its
PNG written to one file in plain Python.

The kit's side is a real runner on the local artifact store: an instant sandbox whose screenshot is a
real 1280x800 PNG (Base64 text made once), a scripted agent that takes the screenshot and puts one step
event on the task's queue per step, and the consumer the Layer 1 stream is, which takes each event and
awaits the runner's `_save_screenshot` (decode, keep the frame for the GIF fallback, the upload span,
the store's owner-only write, the upload metric, the URL). Each round is a new runner of one session,
so both sides replace the same files round after round. Prints the time per step of each side, their
ratio (goal: at most 1.3x), and where the kit's time goes: the same steps while a live-view recorder
runs (no frame kept) tell the cost of keeping frames. Run:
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

from _testing_extension import find_testing_extension
from bench_artifact_local import desktop_png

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
    await runner.cleanup()
    return elapsed / STEPS


def floor_round(directory, text):
    t0 = time.perf_counter()
    for i in range(STEPS):
        data = base64.b64decode(text)
        with open(directory / f"screenshot_{i:04d}.png", "wb") as f:
            f.write(data)
    return (time.perf_counter() - t0) / STEPS


async def store_round(store, text):
    data = rtt.b64decode(text)
    t0 = time.perf_counter()
    for i in range(STEPS):
        await store.save_screenshot("bench-store", i, data)
    return (time.perf_counter() - t0) / STEPS


def decode_round(text):
    t0 = time.perf_counter()
    for _ in range(STEPS):
        rtt.b64decode(text)
    return (time.perf_counter() - t0) / STEPS


async def main():
    png = desktop_png()
    text = base64.b64encode(png).decode()
    InstantSandbox.shot = text
    registry.register_sandbox("bench-instant", InstantSandbox)
    registry.register_agent("bench-scripted", ScriptedAgent)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        config = TolvaComputerUseConfig(sandbox="bench-instant", agent="bench-scripted", artifact="local",
                                        local_artifact_dir=str(root / "kit"))
        store = LocalArtifact(config)
        floor_dir = root / "floor"
        floor_dir.mkdir()

        await kit_round(config, store)  # warm-up, and a check of what was written
        written = Path(LocalArtifact._path_from_uri(await store.save_screenshot("bench", 0, png)))
        assert written.read_bytes() == png

        kit, recorded, floor, saves, decodes = [], [], [], [], []
        for _ in range(ROUNDS):
            floor.append(floor_round(floor_dir, text))
            kit.append(await kit_round(config, store))
            recorded.append(await kit_round(config, store, keep_frames=False))
            saves.append(await store_round(store, text))
            decodes.append(decode_round(text))

    us = {name: statistics.median(values) * 1e6
          for name, values in (("kit", kit), ("recorded", recorded), ("floor", floor), ("save", saves),
                               ("decode", decodes))}
    ratio = us["kit"] / us["floor"]
    frames = us["kit"] - us["recorded"]
    rest = us["recorded"] - us["save"] - us["decode"]
    print(f"PNG {len(png)} bytes ({len(text)} characters of Base64), {ROUNDS} rounds of {STEPS} steps")
    print(f"floor: base64.b64decode + open/write/close         {us['floor']:8.1f} us/step")
    print(f"kit:   one step through the runner                 {us['kit']:8.1f} us/step")
    print(f"kit, a recorder running (no GIF frames kept)       {us['recorded']:8.1f} us/step")
    print(f"ratio: {ratio:.2f}x the floor (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")
    print("where the kit's step goes:")
    print(f"  runtime Base64 decode                            {us['decode']:8.1f} us")
    print(f"  LocalArtifact.save_screenshot (aiofiles)         {us['save']:8.1f} us")
    print(f"  keeping the frame for the GIF fallback           {frames:8.1f} us (fresh pages: kept buffers are "
          "never reused)")
    print(f"  the rest: agent, screenshot, event, queue, span  {rest:8.1f} us")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
