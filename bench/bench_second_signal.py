"""A second shutdown signal at random moments, on a loaded machine, many times over: each run starts a
child whose client provisions a sandbox on a remote stand-in (E2B's or OpenSandbox's, their creates
taking 6 s), sends it SIGINT or SIGTERM while the create is under way and then a second SIGINT or
SIGTERM at a random moment (during the create, the first signal's release, the loop's end, the
interpreter's exit). Each run must end by a signal within BOUND seconds of the second one (by the
first when the child had ended before the second was due), with nothing on standard error that a
crash or an exception nobody could raise leaves. Prints each failure as it comes, then a summary.

LOAD busy processes (each bounded by the whole run's length) keep the processors busy meanwhile, as a
loaded build machine does. Under AddressSanitizer, run it with the environment scripts/asan sets up
(LD_PRELOAD of the sanitizer's runtime and libstdc++, PYTHONMALLOC=malloc, ASAN_OPTIONS,
PYTHONPATH=build/asan-packages): the children inherit it.

Run (RUNS runs, about 5 s each, several at once):
    .venv/bin/python bench/bench_second_signal.py [RUNS] [LOAD] [SEED]
"""
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(TESTS)]))

from support import e2b_service, opensandbox_service  # noqa: E402
from support.second_signal import CREATE_SECONDS, run_twice_signalled  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
LOAD = int(sys.argv[2]) if len(sys.argv) > 2 else 2 * os.cpu_count()
SEED = int(sys.argv[3]) if len(sys.argv) > 3 else int(time.time())
PARALLEL = 4
BOUND = 3.0
SIGNALS = (signal.SIGINT, signal.SIGTERM)

BUSY = "import time, sys\nend = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end: pass\n"


def one(case, services, root):
    provider, first, second, first_at, second_at = case
    workdir = tempfile.mkdtemp(dir=root)
    outcome = run_twice_signalled(provider, services[provider], workdir, first, second, first_at, second_at)
    faults = outcome.crashed()
    expected = -second if outcome.second_sent else -first
    if outcome.returncode not in (expected, -first):
        faults.append(f"status {outcome.returncode}")
    if outcome.second_sent and outcome.after_second > BOUND:
        faults.append(f"ended {outcome.after_second:.1f} s after the second signal")
    return case, outcome, faults


def main():
    rng = random.Random(SEED)
    print(f"seed {SEED}, {RUNS} runs, {LOAD} busy processes", flush=True)
    root = tempfile.mkdtemp(prefix="second-signal-")
    services = {"e2b": e2b_service.E2BService(Path(root) / "e2b").start(),
                "opensandbox": opensandbox_service.OpenSandboxService(Path(root) / "opensandbox").start()}
    cases = []
    for _ in range(RUNS):
        first_at = rng.uniform(0.2, 1.0)
        cases.append((rng.choice(list(services)), rng.choice(SIGNALS), rng.choice(SIGNALS), first_at,
                      first_at + rng.uniform(0.05, CREATE_SECONDS + 3.0)))
    busy = [subprocess.Popen([sys.executable, "-c", BUSY, str(RUNS / PARALLEL * 15 + 60)]) for _ in range(LOAD)]
    failed = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            for at in range(0, RUNS, PARALLEL):
                began = time.monotonic()
                for case, outcome, faults in pool.map(lambda c: one(c, services, root), cases[at:at + PARALLEL]):
                    if faults:
                        failed += 1
                        provider, first, second, first_at, second_at = case
                        print(f"FAILED {provider} {signal.Signals(first).name}@{first_at:.2f} "
                              f"{signal.Signals(second).name}@{second_at:.2f}: {'; '.join(faults)}\n"
                              f"{outcome.stderr[-3000:]}", flush=True)
                # A child stopped at once leaves the sandbox its create makes: gone before the next ones.
                time.sleep(max(0.0, began + CREATE_SECONDS + 2 - time.monotonic()))
                for service in services.values():
                    service.kill_all(keep=())
                print(f"{min(at + PARALLEL, RUNS)} runs, {failed} failed", flush=True)
    finally:
        for process in busy:
            process.kill()
            process.wait()
        for service in services.values():
            service.kill_all(keep=())
            service.close()
    print(f"{failed} of {RUNS} runs failed", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
