"""Memory and file descriptors over many event loops, each one provisioning a remote sandbox, taking one
screenshot and destroying it, on the tests' loopback stand-ins of E2B and of an OpenSandbox server.

Per provider, two sides run RUNS times each, one `asyncio.run` a run, in a child process of their own,
one after the other:
- kit: the kit's sandbox (E2BSandbox / OpenSandboxComputer, configured for the stand-in): provision,
  which creates the sandbox and starts its live view (E2B: the SDK's create, then its stream with a
  password and the stream's URL, on the instance's worker pool; OpenSandbox: the create, the live
  view's endpoint, Xvfb, the session, x11vnc and websockify each started and waited for, the display
  probed, then a steady-state connection replacing the creation's), one `screenshot()`, `destroy()`.
- plain: the same work with the SDK alone, no kit imported. E2B: `e2b_desktop.Sandbox.create`,
  `stream.start(require_auth=True)`, `stream.get_url`, `screenshot()` (Base64-encoded) and `kill()`,
  each through asyncio.to_thread as the kit calls the synchronous SDK off the loop. OpenSandbox:
  `Sandbox.create` on a transport of its own, `get_endpoint(6080)`, the same desktop programs started
  and waited for with `commands.run`, `Sandbox.connect` and the creation's transport closed, a scrot
  capture read back as Base64, `kill()` and `close()`.

The stand-in runs in a third child process, so that what it keeps (its request log, its sandboxes'
records) is not measured; it prints its address and key on its standard output for the measured
processes, which get them in their environment, and serves until its standard input closes.

After every sixth of the runs the measured process waits, collects garbage and hands freed heap back
to the system (bench/_soak.py), then samples its resident set, open file descriptors and Python's
object count, and counts the objects the collector tracks by type. Prints each side's samples, the
growth per 100 runs from the second sample to the last (the first round warms pools, caches and
first-use imports up) and the types whose count grew most over that stretch; then per provider the
kit's growth less the plain way's against the goal: at most GOAL_MB per 100 runs, no descriptor more
than the plain way. With --trace, tracemalloc follows the Python allocations from the second sample
to the last and the allocation sites that grew most are printed (the resident set then counts
tracemalloc's own records too).

The stand-ins' sandboxes are real desktops (Xvfb, xdotool, scrot, x11vnc, websockify in namespaces of
their own; scripts/bootstrap installs them). Run (about an hour with the default RUNS):
    .venv/bin/python bench/bench_remote_soak.py [--runs 300] [--providers e2b,opensandbox] [--trace]
"""
import argparse
import asyncio
import base64
import collections
import datetime
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

from _remote_actions import load_support
from _soak import growth, print_samples, sample

RUNS = 300
SAMPLES = 6
SETTLE = 2.0
GOAL_MB = 1.0
PER = 100
PROVIDERS = ("e2b", "opensandbox")
SIDES = ("plain", "kit")
# Seconds a sandbox may live, should a run fail to kill it.
LIFETIME = 600
TOP = 12


# ---- the stand-ins' process -------------------------------------------------------------------------

def serve(provider):
    """Runs the stand-in of `provider`, prints what the measured processes need as one line of JSON,
    and serves until standard input closes."""
    name = {"e2b": "e2b_service", "opensandbox": "opensandbox_service"}[provider]
    support = load_support(name)
    if missing := support.missing_tools():
        sys.exit(f"the {provider} stand-in's sandboxes need {', '.join(missing)} (installed by scripts/bootstrap)")
    with tempfile.TemporaryDirectory(prefix=f"bench-remote-soak-{provider}-") as root:
        if provider == "e2b":
            service = support.E2BService(Path(root)).start()
            env = {"E2B_API_URL": service.url, "E2B_SANDBOX_URL": service.url, "E2B_API_KEY": service.api_key,
                   "E2B_DOMAIN": service.domain}
        else:
            service = support.OpenSandboxService(Path(root)).start()
            env = {"OPEN_SANDBOX_DOMAIN": service.url, "OPEN_SANDBOX_API_KEY": service.api_key,
                   "OPENSANDBOX_DISABLE_METRICS": "1"}
        try:
            print(json.dumps(env), flush=True)
            sys.stdin.read()
        finally:
            service.close()


# ---- one run of each side ---------------------------------------------------------------------------

def kit_run(make):
    """One run of the kit's side: a sandbox from `make()` provisioned, one screenshot, destroyed."""
    async def one():
        box = make()
        await box.provision()
        try:
            await box.screenshot()
        finally:
            await box.destroy()

    return one


def kit_e2b():
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.sandbox.e2b import E2BSandbox

    config = TolvaComputerUseConfig(e2b_api_key=os.environ["E2B_API_KEY"], log_level="WARNING")
    return kit_run(lambda: E2BSandbox(config))


def kit_opensandbox():
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    config = TolvaComputerUseConfig(opensandbox_url=os.environ["OPEN_SANDBOX_DOMAIN"],
                                    opensandbox_api_key=os.environ["OPEN_SANDBOX_API_KEY"], log_level="WARNING")
    return kit_run(lambda: OpenSandboxComputer(config))


def plain_e2b():
    from e2b_desktop import Sandbox

    key = os.environ["E2B_API_KEY"]

    async def one():
        sdk = await asyncio.to_thread(Sandbox.create, api_key=key, timeout=LIFETIME, metadata={"bench": "soak"})
        try:
            await asyncio.to_thread(sdk.stream.start, require_auth=True)
            await asyncio.to_thread(sdk.stream.get_url, auth_key=sdk.stream.get_auth_key())
            base64.b64encode(await asyncio.to_thread(sdk.screenshot)).decode("ascii")
        finally:
            await asyncio.to_thread(sdk.kill)

    return one


# The desktop as the OpenSandbox side starts it: (command, what its output holds once done, or None).
DESKTOP = [
    ("mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix; nohup Xvfb :0 -screen 0 1280x800x24 -nolisten tcp "
     ">/tmp/xvfb.log 2>&1 &", None),
    ("test -S /tmp/.X11-unix/X0 && echo READY || echo WAIT", "READY"),
    ("nohup env DISPLAY=:0 dbus-launch startxfce4 >/tmp/xfce.log 2>&1 &", None),
    ("nohup x11vnc -display :0 -forever -shared -rfbport 5900 -localhost -nopw >/tmp/x11vnc.log 2>&1 &", None),
    ("nc -z 127.0.0.1 5900 && echo OPEN || echo CLOSED", "OPEN"),
    ("nohup websockify --web=/opt/novnc 0.0.0.0:6080 127.0.0.1:5900 >/tmp/websockify.log 2>&1 &", None),
    ("nc -z 127.0.0.1 6080 && echo OPEN || echo CLOSED", "OPEN"),
    ("DISPLAY=:0 xdotool getmouselocation", "x:"),
]


def plain_opensandbox():
    from opensandbox import Sandbox
    from opensandbox.config import ConnectionConfig

    protocol, _, domain = os.environ["OPEN_SANDBOX_DOMAIN"].partition("://")

    def connection():
        return ConnectionConfig(domain=domain, protocol=protocol, api_key=os.environ["OPEN_SANDBOX_API_KEY"],
                                request_timeout=datetime.timedelta(seconds=60))

    async def run(box, cmd):
        result = await box.commands.run(cmd)
        if result.error:
            raise RuntimeError(result.error)
        return "".join(m.text for m in result.logs.stdout) if result.logs else ""

    async def one():
        created = await Sandbox.create("opensandbox/desktop:latest", timeout=datetime.timedelta(seconds=LIFETIME),
                                       metadata={"bench": "soak"},
                                       connection_config=connection().with_transport_if_missing())
        box = created
        try:
            await created.get_endpoint(6080)
            for cmd, done in DESKTOP:
                for _ in range(50):
                    out = await run(created, cmd)
                    if done is None or done in out:
                        break
                    await asyncio.sleep(0.2)
                else:
                    raise RuntimeError(f"the desktop did not come up: {cmd}")
            box = await Sandbox.connect(created.id, connection_config=connection())
            await created.close()
            await run(box, "DISPLAY=:0 scrot -o /tmp/soak.png")
            await run(box, "base64 -w 0 /tmp/soak.png; rm -f /tmp/soak.png")
        finally:
            try:
                await box.kill()
            finally:
                await box.close()
                if box is not created:
                    await created.close()

    return one


ONE = {("kit", "e2b"): kit_e2b, ("kit", "opensandbox"): kit_opensandbox,
       ("plain", "e2b"): plain_e2b, ("plain", "opensandbox"): plain_opensandbox}


# ---- the measured process ---------------------------------------------------------------------------

def type_counts():
    return collections.Counter(f"{type(o).__module__}.{type(o).__qualname__}" for o in gc.get_objects())


def measure(provider, side, runs, trace):
    """Runs one side and prints its samples, the types that grew and, traced, the allocation sites
    that grew, as one line of JSON."""
    one = ONE[side, provider]()
    every = runs // SAMPLES
    samples, counts, snapshot, sites = [], None, None, []
    spent = 0.0
    for k in range(1, SAMPLES + 1):
        start = time.perf_counter()
        for _ in range(every):
            asyncio.run(one())
        spent += time.perf_counter() - start
        samples.append(sample(k * every, SETTLE, seconds=spent))
        if k == 2:
            # Counted twice: the count kept then holds the first one's Counter, as the last count
            # holds the kept one's, so that the counts themselves cancel out.
            counts = type_counts()
            counts = type_counts()
            if trace:
                tracemalloc.start(12)
                snapshot = tracemalloc.take_snapshot()
    grown = type_counts()
    grown.subtract(counts)
    if trace:
        ignore = [tracemalloc.Filter(False, tracemalloc.__file__), tracemalloc.Filter(False, "<frozen importlib.*")]
        stats = tracemalloc.take_snapshot().filter_traces(ignore).compare_to(snapshot.filter_traces(ignore),
                                                                             "traceback")
        for stat in [s for s in stats if s.size_diff > 0][:TOP]:
            sites.append({"size": stat.size_diff, "count": stat.count_diff,
                          "where": [f"{f.filename}:{f.lineno}" for f in stat.traceback[-6:]]})
    print(json.dumps({"samples": samples, "types": [t for t in grown.most_common(TOP) if t[1] > 0],
                      "sites": sites}))


# ---- the whole ----------------------------------------------------------------------------------------

def run_side(provider, side, env, runs, trace):
    command = [sys.executable, __file__, "--measure", provider, side, "--runs", str(runs)] + (["--trace"] if trace
                                                                                             else [])
    out = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True, env={**os.environ, **env})
    result = json.loads(out.stdout.strip().splitlines()[-1])
    samples = result["samples"]
    print(f"{provider} {side}: {samples[-1]['runs']} runs in {samples[-1]['seconds']:.0f} s")
    print_samples(samples, PER, start=1)
    if result["types"]:
        print("  objects that grew most by type, second sample to last: "
              + ", ".join(f"{name} {count:+}" for name, count in result["types"]))
    for site in result["sites"]:
        print(f"  {site['size'] / 1024:+.1f} KiB in {site['count']:+} blocks at " + " < ".join(reversed(site["where"])))
    return samples


def verdict(provider, kit, plain):
    kit_mb, plain_mb = (growth(s, "rss", PER, start=1) / 2**20 for s in (kit, plain))
    kit_fds, plain_fds = (s[-1]["fds"] - s[1]["fds"] for s in (kit, plain))
    rss_ok, fds_ok = kit_mb - plain_mb <= GOAL_MB, kit_fds <= max(0, plain_fds)
    print(f"{provider}: kit {kit_mb:+.2f} MB - plain {plain_mb:+.2f} MB = {kit_mb - plain_mb:+.2f} MB per {PER} runs "
          f"(goal at most {GOAL_MB} MB) {'met' if rss_ok else 'MISSED'}; fds kit {kit_fds:+} plain {plain_fds:+} "
          f"{'level' if fds_ok else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per side (sampled every sixth)")
    parser.add_argument("--providers", default=",".join(PROVIDERS))
    parser.add_argument("--sides", default=",".join(SIDES))
    parser.add_argument("--trace", action="store_true", help="follow Python's allocations with tracemalloc")
    parser.add_argument("--serve", choices=PROVIDERS, help=argparse.SUPPRESS)
    parser.add_argument("--measure", nargs=2, metavar=("PROVIDER", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runs < 2 * SAMPLES:
        parser.error(f"--runs must be at least {2 * SAMPLES}")
    if args.serve:
        return serve(args.serve)
    if args.measure:
        return measure(*args.measure, args.runs, args.trace)
    verdicts = []
    for provider in args.providers.split(","):
        service = subprocess.Popen([sys.executable, __file__, "--serve", provider], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        try:
            line = service.stdout.readline()
            if not line:
                sys.exit(f"the {provider} stand-in did not start")
            env = json.loads(line)
            results = {side: run_side(provider, side, env, args.runs, args.trace) for side in args.sides.split(",")}
        finally:
            service.stdin.close()
            service.wait(60)
        if set(results) == set(SIDES):
            verdicts.append((provider, results["kit"], results["plain"]))
    for provider, kit, plain in verdicts:
        verdict(provider, kit, plain)


if __name__ == "__main__":
    main()
