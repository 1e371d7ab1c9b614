"""Kit overhead per desktop operation of the local desktop sandbox against calling the input library
directly from Python, on the same Xvfb display in the same run.

Operations: a left click (alternating between two points away from the screen corners), a key
press (shift) and a screenshot (PNG, then Base64 text, which is what the kit returns). The kit's
calls run on its worker pool under the provider's lock and are awaited on an event loop; the
direct calls are PyAutoGUI's own, made synchronously from Python, plus `base64.b64encode` for
the screenshot. PyAutoGUI's pause after every call (0.1 s by default) is set to 0 for both, so
that the figures show the cost of the calls themselves. Rounds of each form alternate; the
median time per operation is printed with the ratio kit / direct (goal: at most 1.1), and, for
information, the same direct calls made through asyncio.to_thread.

Needs Xvfb, openbox and scrot (scripts/bootstrap installs them); starts and stops its own display.
"""
import asyncio
import base64
import io
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 9
PER_ROUND = {"click": 400, "keypress": 400, "screenshot": 8}
SCREEN = (1280, 800)


def start_display(root):
    """Xvfb on a free display with openbox; returns the processes and the environment."""
    xauthority = os.path.join(root, "Xauthority")
    open(xauthority, "w").close()
    env = dict(os.environ, XAUTHORITY=xauthority, XDG_SESSION_TYPE="x11")
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                             "-nolisten", "tcp"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, pass_fds=(write_end,), start_new_session=True)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as announced:
        while not number.endswith(b"\n"):
            if not select.select([announced], [], [], 10)[0]:
                xvfb.kill()
                sys.exit("Xvfb did not start")
            number += announced.read1(16)
    env["DISPLAY"] = f":{int(number)}"
    for _ in range(500):
        if subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.02)
    wm = subprocess.Popen(["openbox"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, start_new_session=True)
    subprocess.run(["xdotool", "mousemove", str(SCREEN[0] // 2), str(SCREEN[1] // 2)], env=env, check=True)
    return [wm, xvfb], env


def stop(processes):
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    with tempfile.TemporaryDirectory(prefix="bench-desktop-") as root:
        processes, env = start_display(root)
        try:
            os.environ.update({k: env[k] for k in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE")})
            # Claim the host desktop in a directory of our own, away from any real session's claim.
            tempfile.tempdir = root
            os.chdir(root)  # PyAutoGUI's capture leaves its temporary file in the working directory
            report(measure())
        finally:
            stop(processes)


def measure():
    import pyautogui

    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    pyautogui.PAUSE = 0
    points = [(300, 300), (340, 320)]

    def direct_click(i):
        x, y = points[i % 2]
        pyautogui.click(x=x, y=y, button="left")

    def direct_keypress(i):
        pyautogui.press("shift")

    def direct_screenshot(i):
        stream = io.BytesIO()
        pyautogui.screenshot().save(stream, format="PNG")
        return base64.b64encode(stream.getvalue()).decode("ascii")

    direct = {"click": direct_click, "keypress": direct_keypress, "screenshot": direct_screenshot}
    samples = {(op, form): [] for op in PER_ROUND for form in ("kit", "direct", "to_thread")}

    async def rounds():
        box = LocalDesktopSandbox(None)
        await box.provision()
        kit = {
            "click": lambda i: box.click(*points[i % 2]),
            "keypress": lambda i: box.keypress("shift"),
            "screenshot": lambda i: box.screenshot(),
        }
        try:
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
    return {key: statistics.median(values) for key, values in samples.items()}


def report(medians):
    print(f"{'operation':<12}{'kit':>12}{'direct':>12}{'ratio':>8}{'to_thread':>12}")
    worst = 0.0
    for op in PER_ROUND:
        kit, direct, threaded = (medians[op, form] for form in ("kit", "direct", "to_thread"))
        ratio = kit / direct
        worst = max(worst, ratio)
        unit, scale = ("ms", 1e3) if op == "screenshot" else ("us", 1e6)
        print(f"{op:<12}{kit * scale:>10.1f}{unit}{direct * scale:>10.1f}{unit}{ratio:>8.2f}"
              f"{threaded * scale:>10.1f}{unit}")
    print(f"worst ratio kit / direct: {worst:.2f} (goal: at most 1.10)")


if __name__ == "__main__":
    main()
