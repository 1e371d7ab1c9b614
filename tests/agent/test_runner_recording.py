"""The agent runner with the real live-view recorder: the X desktop served as a noVNC live view (x11vnc and
websockify from the system), the local desktop sandbox reporting it as its live view, the OpenAI agent
against the loopback model service, and Playwright recording the view in a headless Chromium. The
stored recording is a WebM that ffprobe reads at the recorder's size, with the desktop in its frames.

The live view and the browsers are the session's own (support/live_view.py): Debian's chromium and ffmpeg
stand where Playwright's installer would have put its builds, so the recorder runs exactly as it does
for users.
"""

import asyncio
import gc
import json
import random
import subprocess
import time
import uuid
import weakref
from pathlib import Path

import pytest

pytest.importorskip("tolva_computer_use.recording", reason="the live-view recorder is not installed")
pytest.importorskip("playwright", reason="Playwright (extra 'recording') is not installed")

from tolva_computer_use import TolvaComputerUseClient, registry
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.sandbox.local import LocalDesktopSandbox

from support.ports import refusing_port
from support.waiting import wait_for, wait_until
from support.x_desktop import stop

MAGENTA = (255, 0, 255)


@pytest.fixture
def bright_window(x_desktop):
    """A large magenta window, something to find in the recording's frames."""
    title = f"tolva-rec-{time.monotonic_ns()}"
    process = x_desktop.start("xterm", "-T", title, "-bg", "magenta", "-geometry", "120x40+50+50")
    wait_until(lambda: x_desktop.run("xdotool", "search", "--name", f"^{title}$", check=False).stdout.split(),
               "the window")
    yield
    stop(process)


class LiveDesktop(LocalDesktopSandbox):
    url = None

    @property
    def stream_url(self):
        return LiveDesktop.url


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True, timeout=60)
    return json.loads(out.stdout)["streams"][0]


def frame_has(path, colour, tmp_path):
    """Whether the recording's last frames show `colour` over a good part of the picture."""
    from PIL import Image

    frame = tmp_path / "frame.png"
    subprocess.run(["ffmpeg", "-v", "error", "-sseof", "-0.5", "-i", str(path), "-frames:v", "1", "-y", str(frame)],
                   check=True, timeout=60)
    image = Image.open(frame).convert("RGB").resize((64, 40))
    pixels = [image.getpixel((x, y)) for y in range(40) for x in range(64)]
    close = sum(1 for p in pixels if all(abs(a - b) < 60 for a, b in zip(p, colour)))
    return close > len(pixels) // 10


def test_the_live_view_is_recorded_to_a_webm_with_the_desktop_in_it(
        playwright_browsers, live_view, bright_window, server, wire, providers, runner_config, tmp_path, short_tmp,
        run, drive):
    LiveDesktop.url = live_view.url
    registry.register_sandbox("live-desktop", LiveDesktop)
    config = runner_config(sandbox="live-desktop", agent="openai")
    store = LocalArtifact(config)
    # Long enough for noVNC to connect and paint the desktop.
    server.answer(
        wire.response(wire.computer_call("c1", [{"type": "wait"}, {"type": "wait"}, {"type": "wait"}]),
                      response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("Looked at it."), response_id="resp_2", use=wire.usage()),
    )

    async def main():
        runner = AgentRunner(config, store, f"rec-{uuid.uuid4().hex[:8]}")
        assert await runner.prepare() == live_view.url
        assert runner._recorder is not None
        events, _ = await drive(runner, "Look at the desktop")
        await runner.cleanup()
        return runner, events

    runner, events = run(main())
    result = events[-1].result
    assert result.recording_status == "UPLOADED"
    video = Path(LocalArtifact._path_from_uri(result.recording_url))
    assert video.name == "recording.webm" and video.read_bytes()[:4] == b"\x1aE\xdf\xa3"
    stream = probe(video)
    assert stream["codec_name"] in ("vp8", "vp9") and (stream["width"], stream["height"]) == (1280, 800)
    assert int(stream["nb_read_frames"]) > 0
    assert frame_has(video, MAGENTA, tmp_path)
    # Frames go to the video, not to a GIF: none were kept.
    assert runner._animation is None and len(result.screenshot_urls) == 3
    # The recording's directory went with it, and whatever Playwright's driver and the browser made
    # (the desktop's lock file stays, as it does after any run).
    assert [p.name for p in short_tmp.iterdir() if p.suffix != ".lock"] == []


async def recording_owner(config, owner):
    """A runner, or a client with an entered session, whose recorder runs: (what the caller holds, the
    runner)."""
    if owner == "runner":
        runner = AgentRunner(config, LocalArtifact(config), f"dropped-{uuid.uuid4().hex[:8]}")
        await runner.prepare()
        return [runner], runner
    client = TolvaComputerUseClient(config)
    session = await client.session().__aenter__()
    await session.sandbox.prepare()
    return [client, session], session.runner


@pytest.mark.parametrize("owner", ["runner", "client session"])
def test_a_recorder_whose_owner_is_dropped_unclosed_stops_once_the_owner_is_collected(
        playwright_browsers, machine, providers, runner_config, kit_log, owner):
    """A runner (or a client with an entered session) whose recorder runs, dropped without its teardown in
    a program that goes on: nothing of the kit keeps it, and once it is collected the recorder stops, its
    browser and Playwright's driver end and its directory goes."""
    config = runner_config()

    async def main(url):
        providers.sandbox_options = {"stream_url": url}
        held, runner = await recording_owner(config, owner)
        recording = runner._recorder is not None and machine.processes() != []
        dropped = [weakref.ref(o) for o in (*held, runner)]
        del held, runner
        gc.collect()
        collected = [ref() is None for ref in dropped]
        # While the program goes on. A look at the processes reads every process's environment: between
        # two looks the loop runs a while, or the stop it waits for would barely get a turn.
        await wait_for(lambda: not machine.processes() and not machine.record_dirs(),
                       "the dropped recorder's browser, driver and directory to go", interval=0.2)
        (line,) = await wait_for(lambda: kit_log.events("recorder_stopped_when_dropped"), "the stop's line")
        return recording, collected, line, asyncio.get_running_loop()

    # A live view that cannot be opened: the browser records the page all the same.
    with refusing_port() as port:
        recording, collected, line, loop = asyncio.run(main(f"http://127.0.0.1:{port}/vnc.html"))
    assert recording and all(collected), "kept alive"
    assert line["level"] == "warning"
    assert machine.left_behind(loop) == ([], [])


@pytest.mark.parametrize("owner", ["runner", "client session"])
@pytest.mark.parametrize("ending", ["dropped as the program ends", "held beyond the program's end",
                                    "its teardown under way as the program ends"])
def test_a_recorder_running_when_the_program_ends_is_stopped_before_the_loop_is_gone(
        playwright_browsers, machine, providers, runner_config, owner, ending):
    """asyncio.run ends while a recorder runs: its owner dropped just before (the stop begun on the loop
    is cut short by the loop's shutdown, which cancels every task, Playwright's own among them), still
    held and never collected, or in the middle of its own teardown's stop of the recorder (cut short
    alike). Either way, once asyncio.run has returned, the recorder's browser and Playwright's driver are
    gone, no pipe of the closed loop is left open, and its directory went."""
    config = runner_config()
    kept = []

    async def main(url):
        providers.sandbox_options = {"stream_url": url}
        held, runner = await recording_owner(config, owner)
        recording = runner._recorder is not None and machine.processes() != []
        if ending == "held beyond the program's end":
            kept.extend(held)
        elif ending == "its teardown under way as the program ends":
            recorder, stopping = runner._recorder, asyncio.Event()
            stop = recorder.stop

            async def noted_stop():
                stopping.set()
                return await stop()

            recorder.stop = noted_stop
            teardown = runner.cleanup() if owner == "runner" else held[-1].__aexit__(None, None, None)
            kept.append(asyncio.ensure_future(teardown))
            await stopping.wait()
        del held, runner
        gc.collect()
        return recording, asyncio.get_running_loop()

    with refusing_port() as port:
        recording, loop = asyncio.run(main(f"http://127.0.0.1:{port}/vnc.html"))
    assert recording
    assert machine.left_behind(loop) == ([], [])
    assert machine.record_dirs() == []


def test_a_wait_cancelled_while_the_task_end_stops_the_recorder_leaves_no_browser_running(
        playwright_browsers, machine, providers, runner_config):
    """A session task's wait is cancelled while its task end stops the recorder, and the session goes on
    to its next task: the first recorder counts as stopped once its task ended, so its stop runs to its end
    all the same (one cut short would leave its browser and Playwright's driver running, watched by
    nothing once the next task's recorder starts). Once the program has ended, neither recorder's
    processes run and no pipe to one is left on the loop."""
    config = runner_config()

    async def main(url):
        providers.sandbox_options = {"stream_url": url}
        (client, session), runner = await recording_owner(config, "client session")
        first, stopping = runner._recorder, asyncio.Event()
        stop = first.stop

        async def noted_stop():
            stopping.set()
            return await stop()

        first.stop = noted_stop
        task = await session.task.create("first")
        waiting = asyncio.ensure_future(session.task.wait(task.task_id))
        await stopping.wait()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        result = await session.task.run("second")
        second = runner._recorder
        await session.__aexit__(None, None, None)
        return first is not second, result.recording_status, asyncio.get_running_loop()

    with refusing_port() as port:
        restarted, status, loop = asyncio.run(main(f"http://127.0.0.1:{port}/vnc.html"))
    assert restarted and status == "UPLOADED"
    assert machine.left_behind(loop) == ([], [])
    assert machine.record_dirs() == []


# 150 cuts catch a cut lost once in 50 with a chance of 95%; the seed replays the same cuts.
CUTS, AT_ONCE, SEED = 150, 10, 5303


def planned_cuts(rng, start_seconds):
    """(how, moment, gap) of each cut: one cancel, two cancels up to 50 ms apart, or the caller's
    deadline, at a moment of a preparation that takes `start_seconds` with its recorder's start."""
    return [(how, rng.uniform(0.0, start_seconds), rng.uniform(0.0, 0.05))
            for how in (rng.choice(["cancel", "cancel twice", "deadline"]) for _ in range(CUTS))]


async def timed_preparation(runner):
    """How long the preparation takes, the recorder's start in it, on this machine."""
    began = time.monotonic()
    await runner.prepare()
    took = time.monotonic() - began
    await runner.cleanup()
    return took


async def cut_preparation(runner, how, moment, gap):
    """Prepares `runner`, cut as planned: what the preparation raised (None when it ended first),
    and whether its sandbox was destroyed when it raised."""
    if how == "deadline":
        async def within_deadline():
            async with asyncio.timeout(moment):
                return await runner.prepare()
        preparing = asyncio.ensure_future(within_deadline())
    else:
        preparing = asyncio.ensure_future(runner.prepare())
        await asyncio.sleep(moment)
        if not preparing.done():
            preparing.cancel()
            if how == "cancel twice":
                await asyncio.sleep(gap)
                preparing.cancel()
    try:
        await preparing
    except BaseException as e:
        return e, runner._sandbox is None
    await runner.cleanup()
    return None, True


def test_a_preparation_cut_at_any_moment_of_the_recorders_start_raises_and_leaves_nothing(
        playwright_browsers, machine, providers, runner_config):
    """Cancelled once, twice 0-50 ms apart (a second Ctrl-C, a task group tearing down), or by the caller's
    deadline, at a random moment of the recorder's start: the preparation raises the cancellation (the
    deadline its TimeoutError), never goes on, and has destroyed its sandbox by then; once the cut
    preparations have ended, no driver or browser of theirs runs, and no pipe to one is left on the loop."""
    config = runner_config()
    outcomes, left = [], []

    async def batch(cuts, url):
        providers.sandbox_options = {"stream_url": url}
        runners = [AgentRunner(config, LocalArtifact(config), f"cut-{uuid.uuid4().hex[:8]}") for _ in cuts]
        ended = await asyncio.gather(*(cut_preparation(r, *cut) for r, cut in zip(runners, cuts)))
        # The drivers and browsers of the cut starts ended before their preparations did.
        return ended, machine.processes(), asyncio.get_running_loop()

    with refusing_port() as port:
        url = f"http://127.0.0.1:{port}/vnc.html"
        providers.sandbox_options = {"stream_url": url}
        took = asyncio.run(timed_preparation(AgentRunner(config, LocalArtifact(config), "timed")))
        plan = planned_cuts(random.Random(SEED), took)
        for first in range(0, CUTS, AT_ONCE):
            cuts = plan[first:first + AT_ONCE]
            ended, running, loop = asyncio.run(batch(cuts, url))
            outcomes += [(first + i, cut, *out) for i, (cut, out) in enumerate(zip(cuts, ended))]
            left.append((first, running, machine.left_behind(loop)))

    expected = {"cancel": asyncio.CancelledError, "cancel twice": asyncio.CancelledError, "deadline": TimeoutError}
    wrong = [(i, cut, raised) for i, cut, raised, _ in outcomes
             if raised is not None and type(raised) is not expected[cut[0]]]
    assert wrong == [], f"cuts not honoured (seed {SEED})"
    assert [(i, cut) for i, cut, raised, destroyed in outcomes if raised is not None and not destroyed] == []
    assert [entry for entry in left if entry[1:] != ([], ([], []))] == [], f"left behind (seed {SEED})"
    # Every kind of cut fell inside a start at least once (how many do depends on the machine's load:
    # the moments are planned from one preparation timed alone).
    assert {cut[0] for _, cut, raised, _ in outcomes if raised is not None} == set(expected), f"seed {SEED}"



def test_a_client_run_whose_browser_is_missing_leaves_the_temporary_directory_as_it_was(
        machine, providers, runner_config, monkeypatch, tmp_path):
    """The process's temporary directory is one of the test's own, too deep for the browser's socket
    to lie in a record directory below it: Playwright's driver makes its artifacts and profile
    directories there before it finds the browser missing, and nothing of the run may stay."""
    deep = machine.too_deep_for_the_browsers_socket(monkeypatch)
    before = sorted(str(p.relative_to(deep)) for p in deep.rglob("*"))
    empty = tmp_path / "no-browsers"
    empty.mkdir()
    monkeypatch.setenv("PLAYWRIGHT_BROWSERS_PATH", str(empty))
    config = runner_config()
    with refusing_port() as port:
        providers.sandbox_options = {"stream_url": f"http://127.0.0.1:{port}/vnc.html"}
        result = asyncio.run(TolvaComputerUseClient(config).run_once("Look at the desktop"))
    assert result.status == "COMPLETED" and providers.sandboxes[0].destroyed
    machine.wait_until_no_processes()
    assert sorted(str(p.relative_to(deep)) for p in deep.rglob("*")) == before
