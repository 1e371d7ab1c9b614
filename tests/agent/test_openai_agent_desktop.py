"""The OpenAI agent end to end on the host's own desktop: the shared X desktop (Xvfb with openbox),
the local desktop sandbox, the real `openai` client against the loopback model service. The scripted
model clicks into a terminal, types a command, presses Enter and looks at the screen; the test reads
the effect of the command and the events in the queue.
"""

import asyncio
import base64
import os

import pytest

from tolva_computer_use.sandbox import local

from support.waiting import wait_until
from support.x_desktop import shell_window


@pytest.fixture
def desktop(x_desktop):
    """A shell in an xterm, its window active; yields the window's centre."""
    with shell_window(x_desktop, "tolva-e2e") as centre:
        yield centre


def test_the_agent_drives_the_real_desktop(server, wire, settings, runs, desktop, tmp_path, monkeypatch):
    import tempfile

    # The host claim's lock file in a directory of the test's own.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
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
