"""The Agent S agent end to end on the host's own desktop (the shared 1280x800 X desktop), registered
under "agents" and run through the public client, Layer 1 and Layer 2: the tests' stand-in framework
predicts through the kit's patched engine and the real `openai` client against the loopback model
service, in the grounding's fixed 1920x1080 space; the tests read what reached the screen."""

import asyncio
import tempfile
import time
import types

import pytest

from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig, register_agent

from support.providers import registry_restored
from support.x_desktop import SCREEN, Terminal, presses

GROUNDING = (1920, 1080)


def grounded(x, y):
    """The grounding-space point whose cell holds the screen pixel (x, y)."""
    return -(-x * GROUNDING[0] // SCREEN[0]), -(-y * GROUNDING[1] // SCREEN[1])


@pytest.fixture
def agents(gui_agents, clean_settings_env, tmp_path, monkeypatch):
    """"agents" registered for the test; settings of a local-desktop run builds them. The host claim's
    lock file in a directory of the test's own."""
    from gui_agents.s3.agents import agent_s as standin

    from tolva_computer_use.agent.agent_s import AgentSAgent

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    standin.AgentS3.built = []
    standin.AgentS3.before_predict = None
    with registry_restored():
        register_agent("agents", AgentSAgent)

        def settings(**fields):
            return TolvaComputerUseConfig(sandbox="local", agent="agents", model="openai/gpt-4o",
                                          openai_api_key="sk-loopback", artifact="local", agents_step_delay=0,
                                          local_artifact_dir=str(tmp_path / "artifacts"), **fields)
        yield types.SimpleNamespace(settings=settings, reply=standin.reply, AgentS3=standin.AgentS3)


@pytest.fixture
def terminal(x_desktop):
    """An xterm whose typed lines land in a file, its window active, with its centre."""
    window = Terminal(x_desktop, f"agents-{time.monotonic_ns()}")
    geometry = x_desktop.run("xdotool", "getwindowgeometry", "--shell", window.window).stdout
    g = dict(line.split("=") for line in geometry.split())
    window.centre = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
    yield window
    window.close()


def typing_frames(server, wire, agents, terminal, line):
    gx, gy = grounded(*terminal.centre)
    for info, code in (("Type into the terminal", f"pyautogui.click({gx}, {gy}); pyautogui.write('{line}'); "
                                                  "pyautogui.press('enter')"),
                       ("The line is typed.", "DONE")):
        server.answer(wire.chat_completion(agents.reply(info, code)))


async def through_the_stream(client):
    events = [event async for event in await client.run("Type a line into the terminal")]
    return [e.event_type for e in events], events[-1].result


async def through_a_layer2_task(client):
    async with client.session() as session:
        await session.sandbox.prepare()
        return None, await session.task.run("Type a line into the terminal")


@pytest.mark.parametrize("drive", [through_the_stream, through_a_layer2_task])
def test_the_agent_types_into_a_terminal_through_the_client(x_desktop, terminal, server, wire, agents, drive):
    line = f"agents-{drive.__name__}"
    typing_frames(server, wire, agents, terminal, line)
    types, result = asyncio.run(drive(TolvaComputerUseClient(agents.settings())))
    assert terminal.wait_for_lines(1) == f"{line}\n"
    assert result.status == "COMPLETED" and result.output == "The line is typed."
    assert result.metadata["steps"] == 2 and result.metadata["tokens_total"] == 240
    if types is not None:
        assert types == ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    [agent] = agents.AgentS3.built
    [(instruction, shot, _), _] = agent.calls
    # The framework was shown the real screen.
    assert (int.from_bytes(shot[16:20], "big"), int.from_bytes(shot[20:24], "big")) == SCREEN


def test_grounding_points_land_on_the_real_screen(x_desktop, xev, server, wire, agents):
    inside = xev.point(150, 120)
    for info, code in (("click the window", "pyautogui.click({}, {})".format(*grounded(*inside))),
                       ("to the corner", "pyautogui.click(1919, 1079)"),
                       ("done", "DONE")):
        server.answer(wire.chat_completion(agents.reply(info, code)))
    result = asyncio.run(TolvaComputerUseClient(agents.settings()).run_once("Click the window, then the corner"))
    assert result.status == "COMPLETED"
    assert presses(xev, 2)[:2] == [("ButtonPress", 1, *inside), ("ButtonRelease", 1, *inside)]
    # The grounding's bottom-right pixel is the screen's.
    assert x_desktop.pointer() == (SCREEN[0] - 1, SCREEN[1] - 1)
