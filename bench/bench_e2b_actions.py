"""Kit overhead per E2B desktop action against calling E2B's desktop SDK directly from Python, on the
same sandbox of the tests' loopback stand-in of E2B's service, in the same run.

Actions: a left click at a point (alternating between two points, so that the pointer really moves)
and a screenshot (PNG, then Base64 text, which is what the kit returns). The kit's side is
`E2BSandbox.click` / `E2BSandbox.screenshot`, awaited on an event loop while the SDK call runs on the
instance's worker pool; the direct side is the SDK's own `left_click(x, y)` / `screenshot()` (plus
`base64.b64encode`) on the very handle the kit holds, made synchronously from Python. Rounds of the
two forms alternate; the mean and the median time per action are printed with the ratio kit / direct
of the medians (goal: at most 1.05), and, for information, the direct calls made through
asyncio.to_thread.

The stand-in (tests/support/e2b_service.py) runs real sandboxes: Xvfb, xdotool and scrot in namespaces
of their own (scripts/bootstrap installs what they need). Run:
    .venv/bin/python bench/bench_e2b_actions.py
"""
import asyncio
import base64
import os
import sys
import tempfile
import time
from pathlib import Path

from _remote_actions import load_support, report

ROUNDS = 9
PER_ROUND = {"click": 20, "screenshot": 10}
POINTS = [(300, 300), (340, 320)]
FORMS = ("kit", "direct", "to_thread")


def measure(service):
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.sandbox.e2b import E2BSandbox

    samples = {(op, form): [] for op in PER_ROUND for form in FORMS}

    async def rounds():
        box = E2BSandbox(TolvaComputerUseConfig(e2b_api_key=service.api_key))
        await box.provision()
        try:
            sdk = box._sandbox

            def direct_click(i):
                sdk.left_click(*POINTS[i % 2])

            def direct_screenshot(i):
                return base64.b64encode(sdk.screenshot()).decode("ascii")

            kit = {"click": lambda i: box.click(*POINTS[i % 2]), "screenshot": lambda i: box.screenshot()}
            direct = {"click": direct_click, "screenshot": direct_screenshot}
            # Warm-up: the first calls open the SDK's connections. Every click lands where the pointer
            # is not: the SDK's move waits for a motion, which never comes when the pointer is already
            # at the point, for a quarter of a minute.
            for op in PER_ROUND:
                await kit[op](0)
                direct[op](1)
            for _ in range(ROUNDS):
                for op, count in PER_ROUND.items():
                    start = time.perf_counter()
                    for i in range(count):
                        await kit[op](i)
                    samples[op, "kit"].append((time.perf_counter() - start) / count)

                    start = time.perf_counter()
                    for i in range(count):
                        direct[op](i)
                    samples[op, "direct"].append((time.perf_counter() - start) / count)

                    start = time.perf_counter()
                    for i in range(count):
                        await asyncio.to_thread(direct[op], i)
                    samples[op, "to_thread"].append((time.perf_counter() - start) / count)
        finally:
            await box.destroy()

    asyncio.run(rounds())
    return samples


def main():
    e2b_service = load_support("e2b_service")
    if missing := e2b_service.missing_tools():
        sys.exit(f"the E2B stand-in's sandboxes need {', '.join(missing)} (installed by scripts/bootstrap)")
    with tempfile.TemporaryDirectory(prefix="bench-e2b-") as root:
        service = e2b_service.E2BService(Path(root)).start()
        try:
            for name, value in (("E2B_API_URL", service.url), ("E2B_SANDBOX_URL", service.url),
                                ("E2B_API_KEY", service.api_key), ("E2B_DOMAIN", service.domain)):
                os.environ[name] = value
            report(measure(service), ROUNDS, PER_ROUND, FORMS)
        finally:
            service.close()


if __name__ == "__main__":
    main()
