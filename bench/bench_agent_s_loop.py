"""The Agent S agent's own cost per step, as a share of the whole step, on the host's desktop.

One step of the loop is: a screenshot of the desktop, the framework's `predict`, the reading of the
generated code, the action on the desktop, the description of the action and its step event. The
framework is the test suite's stand-in (tests/agent/standins): its `predict` asks the kit's
usage-recording OpenAI engine, and so the real `openai` client, against a loopback chat-completions
service in a process of its own, which answers every request at once with a click (alternating between
two points away from the corners) and every ITERATIONS-th with "DONE". The sandbox is the local desktop
on an Xvfb display of the benchmark's own whose background is a 1280x800 pattern that does not
compress, so that each screenshot is real-size (about a megabyte of PNG).

Measured in the same run, per step: the whole step (the run's time over its steps), the time inside
`predict` (timed in its worker thread) and the time inside the sandbox's operations (screenshot and
click, timed around each call). The loop's own cost is what is left: reading the code, carrying its
point to the screen, describing the action, building and queueing the events, decoding the screenshot
for the framework, the hop to the executor and back. Prints median and spread over ROUNDS runs of the
own cost per step and of its share of the step (goal: at most 2 %).

Needs Xvfb and openbox (scripts/bootstrap installs them); starts and stops its own display.
"""
import asyncio
import json
import multiprocessing
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from _model_server import json_response, serve
from bench_local_desktop import SCREEN, start_display, stop

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
STANDINS = Path(__file__).resolve().parent.parent / "tests" / "agent" / "standins"
ITERATIONS = 40
ROUNDS = 7
POINTS = ((700, 500), (900, 600))  # grounding space; on the screen they are away from every corner


# ---- the model service (its own process, so it takes no time from the measured one) -------------------


def answer(n, iterations):
    code = "DONE" if n % iterations == 0 else "pyautogui.click({}, {})".format(*POINTS[n % 2])
    content = json.dumps({"info": f"step {n}", "actions": [code]})
    return json_response(json.dumps(
        {"id": "c", "object": "chat.completion", "created": 0, "model": "gpt-4o",
         "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
         "usage": {"prompt_tokens": 1500, "completion_tokens": 40, "total_tokens": 1540}}).encode())


def serve_model(port_out, iterations):
    count = 0

    def respond(body):
        nonlocal count
        count += 1
        return answer(count, iterations)

    serve(port_out, respond)


# ---- the desktop ------------------------------------------------------------------------------------------


def noisy_background(env):
    """A 1280x800 background of random pixels from 8 colours, whose PNG barely compresses (about a
    megabyte, as a busy desktop's), set as the root window's pixmap."""
    from Xlib import X, display

    screen_display = display.Display(env["DISPLAY"])
    screen = screen_display.screen()
    root = screen.root
    width, height = SCREEN
    palette = [random.Random(i).randbytes(3) + b"\0" for i in range(8)]
    rng = random.Random(7)
    pixmap = root.create_pixmap(width, height, screen.root_depth)
    gc = pixmap.create_gc()
    band = 40  # rows per request, under the server's request size limit
    for top in range(0, height, band):
        data = b"".join(palette[rng.getrandbits(3)] for _ in range(width * band))
        pixmap.put_image(gc, 0, top, width, band, X.ZPixmap, screen.root_depth, 0, data)
    root.change_attributes(background_pixmap=pixmap)
    root.clear_area(0, 0, width, height)
    screen_display.sync()
    screen_display.close()


# ---- the measured run -------------------------------------------------------------------------------------


class Timed:
    """Seconds spent inside predict (in its worker thread) and inside the sandbox's operations."""

    predict = 0.0
    sandbox = 0.0


def timed_sandbox(config):
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    class TimedDesktop(LocalDesktopSandbox):
        async def screenshot(self, text=None):
            start = time.perf_counter()
            try:
                return await super().screenshot(text)
            finally:
                Timed.sandbox += time.perf_counter() - start

        async def click(self, x, y, button="left"):
            start = time.perf_counter()
            try:
                return await super().click(x, y, button)
            finally:
                Timed.sandbox += time.perf_counter() - start

    return TimedDesktop(config)


def time_predict():
    from gui_agents.s3.agents.agent_s import AgentS3

    plain = AgentS3.predict

    def predict(self, instruction, observation):
        start = time.perf_counter()
        try:
            return plain(self, instruction=instruction, observation=observation)
        finally:
            Timed.predict += time.perf_counter() - start

    AgentS3.predict = predict


async def one_round(config, sandbox):
    from tolva_computer_use.agent.agent_s import AgentSAgent
    from tolva_computer_use.types import AgentSession, RunContext

    resume = asyncio.Event()
    resume.set()
    ctx = RunContext(session=AgentSession("s", "t", "Click the two points", "openai/gpt-4o"), sandbox=sandbox,
                     event_queue=asyncio.Queue(), cancel_event=asyncio.Event(), resume_event=resume,
                     paused_event=asyncio.Event())
    Timed.predict = Timed.sandbox = 0.0
    start = time.perf_counter()
    await AgentSAgent(config).run(ctx)
    elapsed = time.perf_counter() - start
    events = list(ctx.event_queue._queue)
    assert events[-1].event_type == "TASK_COMPLETED", events[-1]
    shot = len(events[1].screenshot_b64) * 3 // 4
    return elapsed, Timed.predict, Timed.sandbox, shot


async def measure(port):
    from tolva_computer_use.config import TolvaComputerUseConfig

    config = TolvaComputerUseConfig(sandbox="local", agent="agents", openai_api_key="sk-bench", agents_step_delay=0,
                                    agents_max_steps=ITERATIONS, repeated_noop_threshold=0)
    os.environ["OPENAI_BASE_URL"] = f"http://127.0.0.1:{port}/v1"
    sandbox = timed_sandbox(config)
    await sandbox.provision()
    try:
        await one_round(config, sandbox)  # warm-up: imports, litellm's prices, the client's connection
        rounds = [await one_round(config, sandbox) for _ in range(ROUNDS)]
    finally:
        await sandbox.destroy()
    return rounds


def report(rounds):
    own, share, steps = [], [], []
    for elapsed, predicted, acted, _ in rounds:
        own.append((elapsed - predicted - acted) / ITERATIONS)
        share.append((elapsed - predicted - acted) / elapsed)
        steps.append(elapsed / ITERATIONS)
    shot = rounds[0][3]
    print(f"Agent S loop on the local desktop: {ITERATIONS} steps a run, {ROUNDS} runs, "
          f"screenshot PNG {shot / 1e6:.2f} MB")
    for name, values, unit in (("step", steps, 1e3), ("loop's own cost", own, 1e3)):
        print(f"  {name:16s} median {statistics.median(values) * unit:8.2f} ms   "
              f"spread {min(values) * unit:.2f} .. {max(values) * unit:.2f} ms")
    print(f"  {'share of step':16s} median {statistics.median(share) * 100:8.2f} %    "
          f"spread {min(share) * 100:.2f} .. {max(share) * 100:.2f} %   (goal: at most 2 %)")


def main():
    sys.path.insert(0, str(STANDINS))
    receiver, sender = multiprocessing.Pipe(duplex=False)
    service = multiprocessing.Process(target=serve_model, args=(sender, ITERATIONS), daemon=True)
    service.start()
    port = receiver.recv()
    with tempfile.TemporaryDirectory(prefix="bench-agent-s-") as root:
        processes, env = start_display(root)
        try:
            os.environ.update({k: env[k] for k in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE")})
            noisy_background(env)
            tempfile.tempdir = root
            os.chdir(root)
            import pyautogui

            pyautogui.PAUSE = 0
            time_predict()
            report(asyncio.run(measure(port)))
        finally:
            stop(processes)
            service.terminate()


if __name__ == "__main__":
    main()
