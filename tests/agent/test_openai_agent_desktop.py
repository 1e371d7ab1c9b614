"""The OpenAI agent end to end on the host's own desktop: a real X server (Xvfb with openbox), the
local desktop sandbox, the real `openai` client against the loopback model service. The scripted
model clicks into a terminal, types a command, presses Enter and looks at the screen; the test reads
the effect of the command and the events in the queue.

Runs once the local desktop sandbox (`tolva_computer_use.sandbox.local`) is part of the kit and the
X tools are installed; skipped before.
"""

import asyncio
import base64
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

local = pytest.importorskip("tolva_computer_use.sandbox.local")

TOOLS = ("Xvfb", "openbox", "xterm", "xdotool", "xdpyinfo")
pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                                reason="needs " + ", ".join(TOOLS))


def wait_until(check, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen")
        time.sleep(0.05)


@pytest.fixture
def desktop(monkeypatch, tmp_path):
    """An X display of its own with a window manager and one terminal window; yields the window's
    centre."""
    processes = []
    display_file = tmp_path / "display"
    with open(display_file, "w") as out:
        # Xvfb picks a free display and writes its number to the descriptor it is given.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0", "1280x800x24", "-nolisten",
                                 "tcp"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                pass_fds=(out.fileno(),))
    processes.append(xvfb)
    try:
        wait_until(lambda: display_file.read_text().strip(), "Xvfb start-up")
        display = ":" + display_file.read_text().strip()
        env = {**os.environ, "DISPLAY": display}
        wait_until(lambda: subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0, "the display")
        for cmd in (["openbox"], ["xterm", "-T", "tolva-e2e", "-geometry", "80x20+100+100", "-e", "sh"]):
            processes.append(subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))

        def window():
            found = subprocess.run(["xdotool", "search", "--name", "tolva-e2e"], env=env, capture_output=True,
                                   text=True)
            return found.stdout.split()[0] if found.returncode == 0 and found.stdout.strip() else None

        wait_until(window, "the terminal window")
        # Typed keys go to the active window: make it the terminal before the model's first click.
        subprocess.run(["xdotool", "windowactivate", "--sync", window()], env=env, capture_output=True, check=True)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window()], env=env,
                                  capture_output=True, text=True, check=True).stdout
        g = dict(line.split("=") for line in geometry.split())
        monkeypatch.setenv("DISPLAY", display)
        monkeypatch.setenv("XDG_SESSION_TYPE", "x11")
        yield int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
    finally:
        for p in reversed(processes):
            p.terminate()
        for p in reversed(processes):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def test_the_agent_drives_the_real_desktop(server, wire, settings, runs, desktop, tmp_path):
    x, y = desktop
    target = tmp_path / "typed.txt"
    command = f"echo tolva-e2e-{os.getpid()} > {target}"
    server.answer(
        wire.response(wire.reasoning("Open the terminal"), wire.computer_call("c1", [
            {"type": "click", "button": "left", "x": x, "y": y},
            {"type": "type", "text": command},
            {"type": "keypress", "keys": ["enter"]},
        ]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.computer_call("c2", [{"type": "move", "x": 5, "y": 5}, {"type": "wait"}]),
                      response_id="resp_2", use=wire.usage()),
        wire.response(wire.message("The command ran."), response_id="resp_3", use=wire.usage()),
    )
    from tolva_computer_use.agent.openai_agent import OpenAIAgent

    config = settings(sandbox="local")

    async def main():
        sandbox = local.LocalDesktopSandbox(config)
        await sandbox.provision()
        try:
            ctx = runs.make_ctx(sandbox)
            await OpenAIAgent(config).run(ctx)
            return runs.drain(ctx.event_queue)
        finally:
            await sandbox.destroy()

    events = asyncio.run(main())
    assert [e.event_type for e in events] == ["TASK_STARTED"] + ["STEP_COMPLETED"] * 6 + ["TASK_COMPLETED"]
    assert [e.action.type for e in events[1:6]] == ["click", "type", "key", "move", "wait"]
    shot = base64.b64decode(events[1].screenshot_b64)
    assert shot[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(shot[16:20], "big"), int.from_bytes(shot[20:24], "big")) == (1280, 800)
    wait_until(target.exists, "the typed command's file")
    assert target.read_text().strip() == f"tolva-e2e-{os.getpid()}"
    # The model saw the screen after its actions, as a PNG data URL.
    second = server.bodies()[1]["input"][0]["output"]["image_url"]
    assert second == "data:image/png;base64," + events[1].screenshot_b64
    assert events[-1].result.output == "The command ran."
