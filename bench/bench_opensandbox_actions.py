"""Cost of one screenshot and one click through the OpenSandbox sandbox against the same commands sent
with the `opensandbox` SDK directly, on the same container of the tests' loopback stand-in of an
OpenSandbox server, in the same run.

The kit's side is `OpenSandboxComputer.click` / `.screenshot`; the direct side sends, on the very handle
the kit holds, the commands they send (one xdotool command for a click; a scrot capture, then the
file read back as Base64 for a screenshot) with `commands.run` and reads the output as the kit does.
Rounds of the two forms alternate; the mean and the median time per action are printed with the ratio
kit / direct of the medians (goal: at most 1.05).

The stand-in (tests/support/opensandbox_service.py) runs real containers' desktops: Xvfb, xdotool and
scrot in namespaces of their own (scripts/bootstrap installs what they need). Run:
    .venv/bin/python bench/bench_opensandbox_actions.py
"""
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

from _remote_actions import load_support, report

ROUNDS = 9
PER_ROUND = {"click": 20, "screenshot": 10}
POINTS = [(300, 300), (340, 320)]
FORMS = ("kit", "direct")


def output(result):
    logs = result.logs
    return "".join(m.text for m in logs.stdout) if logs else ""


def measure(service):
    from opensandbox.models.execd import RunCommandOpts

    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    samples = {(op, form): [] for op in PER_ROUND for form in FORMS}

    async def rounds():
        box = OpenSandboxComputer(TolvaComputerUseConfig(opensandbox_url=service.url,
                                                         opensandbox_api_key=service.api_key))
        await box.provision()
        try:
            sdk = box._sandbox
            path = "/tmp/bench_screen.png"

            async def run(cmd):
                result = await sdk.commands.run("DISPLAY=:0 " + cmd, opts=RunCommandOpts(background=False))
                if result.error:
                    raise RuntimeError(result.error)
                return output(result).strip()

            async def direct_click(i):
                x, y = POINTS[i % 2]
                await run(f"xdotool mousemove {x} {y} click 1")

            async def direct_screenshot(i):
                await run(f"scrot -o {path}")
                return await run(f"base64 -w 0 {path}")

            kit = {"click": lambda i: box.click(*POINTS[i % 2]), "screenshot": lambda i: box.screenshot()}
            direct = {"click": direct_click, "screenshot": direct_screenshot}
            for op in PER_ROUND:
                await kit[op](0)
                await direct[op](1)
            for _ in range(ROUNDS):
                for op, count in PER_ROUND.items():
                    for form, calls in (("kit", kit), ("direct", direct)):
                        start = time.perf_counter()
                        for i in range(count):
                            await calls[op](i)
                        samples[op, form].append((time.perf_counter() - start) / count)
        finally:
            await box.destroy()

    asyncio.run(rounds())
    return samples


def main():
    osb = load_support("opensandbox_service")
    if missing := osb.missing_tools():
        sys.exit(f"the OpenSandbox stand-in's sandboxes need {', '.join(missing)} (installed by scripts/bootstrap)")
    with tempfile.TemporaryDirectory(prefix="bench-opensandbox-") as root:
        service = osb.OpenSandboxService(Path(root)).start()
        try:
            for name, value in (("OPEN_SANDBOX_DOMAIN", service.url), ("OPEN_SANDBOX_API_KEY", service.api_key),
                                ("OPENSANDBOX_DISABLE_METRICS", "1")):
                os.environ[name] = value
            report(measure(service), ROUNDS, PER_ROUND, FORMS)
        finally:
            service.close()


if __name__ == "__main__":
    main()
