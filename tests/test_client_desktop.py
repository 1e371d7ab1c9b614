"""The client as an application uses it, on the real components: the host's own desktop (the shared X
desktop), the OpenAI agent with the real `openai` client against the loopback model service, the real
runner and registry, and the real artifact stores (local files, and the S3-compatible Swift server).
The scripted model clicks into a terminal whose typed lines land in a file and types a line; each test
reads what reached the screen, the events the caller received and the artifacts the run stored."""
import asyncio
import base64
import io
import tempfile
import time
from pathlib import Path

import pytest
from PIL import Image

from tolva_computer_use import File, TolvaComputerUseClient, TolvaComputerUseConfig
from tolva_computer_use.sandbox.local import LocalDesktopSandbox
from tolva_computer_use.types import SessionState

from support.artifacts import fetch
from support.waiting import leftover_tasks
from support.x_desktop import Terminal


@pytest.fixture
def terminal(x_desktop, tmp_path, monkeypatch):
    """An xterm whose typed lines land in a file, its window active; the host claim's lock file in a
    directory of the test's own."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    window = Terminal(x_desktop, f"client-{time.monotonic_ns()}")
    geometry = x_desktop.run("xdotool", "getwindowgeometry", "--shell", window.window).stdout
    g = dict(line.split("=") for line in geometry.split())
    window.centre = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
    yield window
    window.close()


@pytest.fixture
def settings(clean_settings_env, tmp_path):
    def build(**fields):
        fields.setdefault("artifact", "local")
        fields.setdefault("local_artifact_dir", str(tmp_path / "artifacts"))
        return TolvaComputerUseConfig(sandbox="local", agent="openai", openai_api_key="sk-loopback",
                                      model="openai/computer-use-preview", **fields)
    return build


def typing_answers(wire, terminal, line):
    x, y = terminal.centre
    return (
        wire.response(wire.reasoning("Type into the terminal"), wire.computer_call("c1", [
            {"type": "click", "button": "left", "x": x, "y": y},
            {"type": "type", "text": line},
            {"type": "keypress", "keys": ["enter"]},
        ]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("The line is typed."), response_id="resp_2", use=wire.usage()),
    )


def host_is_free(config):
    """The local desktop's host claim was given back: a new sandbox can take it."""
    async def claim():
        sandbox = LocalDesktopSandbox(config)
        await sandbox.provision()
        await sandbox.destroy()
    asyncio.run(claim())
    return True


def test_async_for_streams_a_task_on_the_host_s_desktop_and_its_artifacts_are_stored(
        x_desktop, terminal, server, wire, settings, store_settings, tmp_path):
    server.answer(*typing_answers(wire, terminal, "hello from the client"))
    incoming = tmp_path / "incoming.txt"
    config = settings(**store_settings)

    async def main():
        client = TolvaComputerUseClient(config)
        events = []
        async for event in await client.run("Type a line into the terminal",
                                            files=[File(path=str(incoming), data=b"input for the agent")],
                                            retrieve_files=[str(incoming)]):
            events.append(event)
        return client, events, leftover_tasks()

    client, events, left = asyncio.run(main())
    assert [e.event_type for e in events] == ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED",
                                              "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert events[0].stream_url is None  # the host's desktop has no live view of its own
    assert [e.action.type for e in events[2:5]] == ["click", "type", "key"]
    assert terminal.wait_for_lines(1) == "hello from the client\n"
    result = events[-1].result
    assert (result.status, result.output) == ("COMPLETED", "The line is typed.")
    # The input file went in before the agent started, and came back out as an artifact.
    assert incoming.read_bytes() == b"input for the agent"
    assert fetch(result.file_urls[str(incoming)]) == b"input for the agent"
    shot = fetch(result.screenshot_urls[0])
    assert shot == base64.b64decode(events[2].screenshot_b64)
    assert Image.open(io.BytesIO(shot)).size == (1280, 800)
    assert result.metadata["tokens_in"] == 200 and result.metadata["steps"] == 4
    # Everything was released before the caller saw the end.
    assert client._session_manager._sessions == {} and left == set() and host_is_free(config)


def test_run_sync_from_plain_code(x_desktop, terminal, server, wire, settings):
    server.answer(*typing_answers(wire, terminal, "typed through run_sync"))
    client = TolvaComputerUseClient(settings())
    result = client.run_sync("Type a line into the terminal")
    assert result.status == "COMPLETED" and result.output == "The line is typed."
    assert terminal.wait_for_lines(1) == "typed through run_sync\n"
    assert host_is_free(client._config)


def test_a_layer2_session_drives_the_desktop_then_runs_a_task(x_desktop, terminal, server, wire, settings):
    server.answer(*typing_answers(wire, terminal, "typed by the agent"))
    x, y = terminal.centre

    async def main():
        client = TolvaComputerUseClient(settings())
        async with client.session() as session:
            await session.sandbox.prepare()
            await session.desktop.click(x, y)
            await session.desktop.type("typed by the caller")
            await session.desktop.keys("Return")
            result = await session.task.run("Type a line into the terminal")
        return session, result

    session, result = asyncio.run(main())
    assert result.status == "COMPLETED"
    assert terminal.wait_for_lines(2) == "typed by the caller\ntyped by the agent\n"
    assert session.state is SessionState.COMPLETED and host_is_free(session.runner._config)


def test_a_time_out_around_the_caller_s_loop_releases_the_desktop_and_leaves_nothing_behind(
        x_desktop, terminal, server, wire, settings, tmp_path):
    held = server.hold()
    first, _ = typing_answers(wire, terminal, "never typed")
    server.answer(wire.Answer(first, hold=held))
    config = settings()

    async def main():
        client = TolvaComputerUseClient(config)
        seen = []
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(None) as scope:
                async for event in await client.run("Type a line into the terminal"):
                    seen.append(event.event_type)
                    if event.event_type == "TASK_STARTED":
                        # The model's answer is held: the caller gives up while the agent waits for it.
                        await server.wait_for_requests(1)
                        scope.reschedule(asyncio.get_running_loop().time())
        return client, seen, leftover_tasks()

    client, seen, left = asyncio.run(main())
    held.release()
    assert seen == ["SANDBOX_READY", "TASK_STARTED"]
    assert client._session_manager._sessions == {} and left == set()
    assert terminal.text() == ""
    assert list(Path(tempfile.gettempdir()).glob("tolvacu-*")) == []
    assert host_is_free(config)
