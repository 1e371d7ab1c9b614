"""How soon, and how light, a process's first task reaches the model.

A loopback model service in a process of its own (bench/_model_server.py) answers the Responses API as a
one-step task goes: a computer call (one click) to a request that continues no response, then a closing
message; every answer carries its usage. It notes when each request arrives (CLOCK_MONOTONIC, which all
processes on the machine share).

The kit's side, in a fresh process per round: `import tolva_computer_use`, then two tasks one after the
other through `client.run(...)` in the default configuration (the OpenAI agent, the local artifact
store, no live-view recording service, no tracing, metrics or Sentry) but for the sandbox, which is the
benchmarks' instant one (bench/_instant_sandbox.py: it hands out a real-size 1280x800 desktop PNG and
does nothing else): the default sandbox is a cloud service, and the instant one leaves the kit's own
cost alone in the figures. Each task's wait is from the `client.run` call to its first model request
arriving at the service; the first task's extra wait is its wait less the second task's.
The floor, in another fresh process per round: the same `import tolva_computer_use` (so that both sides
start from the same loaded modules; importing the kit loads no model library), then what an application
that uses the model library alone does: `import openai`, an `openai.AsyncOpenAI` client, its first
`client.responses.create(...)` with the same prompt, timed to that request's arrival.

Memory (VmRSS from /proc/self/status): after the import, after the first task and after the second on
the kit's side; on the floor's side, before `import openai` and after its first answer (the instant
sandbox has no libraries of its own to add). Goals: the first task's extra wait at most 1.3x the floor's
wait, and the memory the first task adds at most 1.3x the memory the floor's client adds. Rounds
alternate between the sides; figures are medians with the range of the rounds, each goal's verdict from
the medians. A shared machine's load shows in the waits: compare figures from one run.

The kit's prices come from litellm's price table, which the first task loads once its first answer is
in (seconds, and about 200 MiB: most of what the task adds). So that what remains is seen, each round
also runs the kit's side in a process where litellm cannot be imported, as where it is not installed
(every price unknown), and prints its figures against the same floor.

With --sandbox local the sandbox is the local desktop on an Xvfb display that the bench starts (with
openbox; bench/bench_local_desktop.py's), as the README's first program uses the host's desktop; the
floor's memory then also counts the local desktop's own libraries, PyAutoGUI and Pillow, with one capture,
imported before its timing starts.

With --modules, one more kit round prints what the first task loads, by top-level package, in the
order loaded, with the resident set it grew by.

Run:
    .venv/bin/python bench/bench_first_step.py [--rounds N] [--sandbox instant|local] [--modules]
"""

import argparse
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _model_server import serve

ROUNDS = 5
GOAL = 1.3
PROMPT = "Open the terminal and list the files"


# ---- the model service (its own process) ----------------------------------------------------------------


def serve_model(port_out, arrivals):
    from bench_openai_agent import answer_body  # the same answers, usage included

    chained = re.compile(rb'"previous_response_id":\s*"')
    call, done = answer_body("resp_call", False), answer_body("resp_done", True)

    def respond(body):
        if chained.search(body):
            return done
        arrivals.send(time.monotonic())  # a task's first request
        return call

    serve(port_out, respond)


# ---- the measured processes -------------------------------------------------------------------------------


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def kit_side(png_path, show_modules, sandbox, priced=True):
    if not priced:
        sys.modules["litellm"] = None  # as where litellm is not installed: every price unknown
    import asyncio
    import base64

    from _instant_sandbox import InstantSandbox

    import tolva_computer_use

    if sandbox == "instant":
        InstantSandbox.shots = [base64.b64encode(Path(png_path).read_bytes()).decode()]
        tolva_computer_use.register_sandbox("bench-instant", InstantSandbox)
    config = tolva_computer_use.TolvaComputerUseConfig(sandbox="bench-instant" if sandbox == "instant" else "local",
                                                       openai_api_key="sk-bench",
                                                       local_artifact_dir=str(Path.cwd() / "artifacts"))
    client = tolva_computer_use.TolvaComputerUseClient(config)
    out = {"starts": [], "rss": [rss_mib()]}
    before = set(sys.modules)
    loaded = []

    async def main():
        for _ in range(2):
            out["starts"].append(time.monotonic())
            async for event in await client.run(PROMPT, timeout=120):
                if event.event_type in ("TASK_FAILED", "TASK_CANCELLED", "TASK_TIMEOUT"):
                    raise SystemExit(f"the task ended {event.event_type}: {event.error}")
            out["rss"].append(rss_mib())
            if not loaded:
                loaded.extend(m for m in sys.modules if m not in before)

    asyncio.run(main())
    if show_modules:
        out["modules"] = loaded
    print(json.dumps(out))


def floor_side(sandbox):
    import asyncio

    import tolva_computer_use  # noqa: F401  (the same start as the kit's side)

    out = {"rss": [rss_mib()]}
    if sandbox == "local":
        # The local desktop's own libraries, used as a program of their own would: one capture.
        import pyautogui

        pyautogui.screenshot()

    async def main():
        out["starts"] = [time.monotonic()]
        import openai

        client = openai.AsyncOpenAI()
        await client.responses.create(model="computer-use-preview", input=PROMPT,
                                      tools=[{"type": "computer_use_preview", "display_width": 1280,
                                              "display_height": 800, "environment": "linux"}])
        out["rss"].append(rss_mib())
        await client.close()

    asyncio.run(main())
    print(json.dumps(out))


def measure(side, port, png_path, arrivals, sandbox, show_modules=False):
    env = dict(os.environ, OPENAI_BASE_URL=f"http://127.0.0.1:{port}/v1", OPENAI_API_KEY="sk-bench")
    env.pop("LITELLM_LOCAL_MODEL_COST_MAP", None)
    argv = [sys.executable, str(Path(__file__).resolve()), "--side", side, "--png", png_path, "--sandbox", sandbox]
    if show_modules:
        argv.append("--modules")
    while arrivals.poll():
        arrivals.recv()
    with tempfile.TemporaryDirectory() as cwd:  # no .env, and the artifacts go away with it
        done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    if done.returncode:
        raise SystemExit(f"the {side} side failed:\n{done.stderr[-3000:]}")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    out["arrivals"] = [arrivals.recv() for _ in out["starts"]]
    out["waits"] = [a - s for a, s in zip(out["arrivals"], out["starts"])]
    return out


# ---- the report -------------------------------------------------------------------------------------------


def spread(values, unit, scale=1.0):
    return (f"{statistics.median(values) * scale:.0f} {unit} ({min(values) * scale:.0f}-"
            f"{max(values) * scale:.0f})")


def verdict(value, floor):
    return f"{value / floor:.2f}x (goal <= {GOAL}x): {'met' if value <= GOAL * floor else 'NOT met'}"


def show_modules(out):
    groups = {}
    for name in out["modules"]:
        groups.setdefault(name.partition(".")[0], []).append(name)
    print(f"the first task loaded {len(out['modules'])} modules, by top-level package in the order loaded "
          f"(resident set {out['rss'][0]:.0f} -> {out['rss'][1]:.0f} MiB):")
    for top, names in groups.items():
        print(f"  {top}: {len(names)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--modules", action="store_true", help="also list what the first task loads")
    parser.add_argument("--sandbox", choices=["instant", "local"], default="instant",
                        help="the benchmarks' instant sandbox, or the local desktop on an Xvfb of the bench's own")
    parser.add_argument("--side", choices=["kit", "kit-unpriced", "floor"], help=argparse.SUPPRESS)
    parser.add_argument("--png", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side in ("kit", "kit-unpriced"):
        return kit_side(args.png, args.modules, args.sandbox, priced=args.side == "kit")
    if args.side == "floor":
        return floor_side(args.sandbox)
    if args.sandbox == "local":
        with tempfile.TemporaryDirectory(prefix="bench-first-step-") as root:
            from bench_local_desktop import start_display, stop

            processes, env = start_display(root)
            try:
                os.environ.update({k: env[k] for k in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE")})
                os.environ["TMPDIR"] = root  # the host desktop's claim, away from any real session's
                return run_rounds(args)
            finally:
                stop(processes)
    return run_rounds(args)


def run_rounds(args):
    from _screenshots import desktop_png

    receive, send = multiprocessing.Pipe(duplex=False)
    arrivals_in, arrivals_out = multiprocessing.Pipe(duplex=False)
    server = multiprocessing.Process(target=serve_model, args=(send, arrivals_out), daemon=True)
    server.start()
    try:
        port = receive.recv()
        with tempfile.NamedTemporaryFile(suffix=".png") as png:
            png.write(desktop_png())
            png.flush()
            sides = {"kit": [], "kit-unpriced": [], "floor": []}
            measure("floor", port, png.name, arrivals_in, args.sandbox)  # warm-up: the file system's cache
            for i in range(args.rounds):
                for side in (sides if i % 2 else reversed(sides)):
                    sides[side].append(measure(side, port, png.name, arrivals_in, args.sandbox))
            profiled = (measure("kit", port, png.name, arrivals_in, args.sandbox, show_modules=True)
                        if args.modules else None)
    finally:
        server.terminate()
        server.join(10)

    kit, unpriced, floor = sides["kit"], sides["kit-unpriced"], sides["floor"]
    first = [k["waits"][0] for k in kit]
    second = [k["waits"][1] for k in kit]
    extra = [k["waits"][0] - k["waits"][1] for k in kit]
    floor_wait = [f["waits"][0] for f in floor]
    sandbox = ("the benchmarks' instant one" if args.sandbox == "instant"
               else "the local desktop, on an Xvfb display of the bench's own")
    print(f"{args.rounds} rounds of fresh processes, alternating; medians (range of the rounds); the default "
          f"configuration but for the sandbox, {sandbox}; a one-step task")
    print("wait from client.run(...) to the task's first model request:")
    print(f"  first task  {spread(first, 'ms', 1000)}")
    print(f"  second task {spread(second, 'ms', 1000)}")
    print(f"  the first task's extra wait {spread(extra, 'ms', 1000)}")
    print(f"the model library alone (import openai, AsyncOpenAI, its first request): "
          f"{spread(floor_wait, 'ms', 1000)}")
    print(f"  extra wait against it: {verdict(statistics.median(extra), statistics.median(floor_wait))}")
    after_import = [k["rss"][0] for k in kit]
    first_adds = [k["rss"][1] - k["rss"][0] for k in kit]
    second_adds = [k["rss"][2] - k["rss"][1] for k in kit]
    floor_adds = [f["rss"][1] - f["rss"][0] for f in floor]
    print("resident set (VmRSS):")
    print(f"  after import tolva_computer_use {spread(after_import, 'MiB')}; the first task adds "
          f"{spread(first_adds, 'MiB')}, the second {spread(second_adds, 'MiB')}")
    alone = ("the model library's client alone adds" if args.sandbox == "instant"
             else "the model library's client and the local desktop's libraries (PyAutoGUI, one capture) alone add")
    print(f"  {alone} {spread(floor_adds, 'MiB')}")
    print(f"  the first task's memory against it: "
          f"{verdict(statistics.median(first_adds), statistics.median(floor_adds))}")
    unpriced_extra = [k["waits"][0] - k["waits"][1] for k in unpriced]
    unpriced_adds = [k["rss"][1] - k["rss"][0] for k in unpriced]
    print(f"the kit without litellm (every price unknown): the first task's extra wait "
          f"{spread(unpriced_extra, 'ms', 1000)}, "
          f"{statistics.median(unpriced_extra) / statistics.median(floor_wait):.2f}x; its memory "
          f"{spread(unpriced_adds, 'MiB')}, {statistics.median(unpriced_adds) / statistics.median(floor_adds):.2f}x")
    if profiled:
        show_modules(profiled)


if __name__ == "__main__":
    main()
