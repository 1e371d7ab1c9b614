"""The live-view recorder for real: Playwright drives a headless Chromium that opens the noVNC live
view of the tests' X desktop (x11vnc + websockify + noVNC), and the WebM it hands back is decoded
with ffmpeg and searched for the colour the desktop was painted. The faults are real too: a browser
that cannot be launched, a context that cannot be made or closed, a close that hangs, a start that
is cancelled, and after each the recorder's driver and browser processes are looked for."""
import asyncio
import gc
import os
from asyncio import run

import pytest

from tolva_computer_use.recording import PlaywrightRecorder

from support import secrets
from support.ports import refusing_port, silent_port
from support.recording import CANARY, decode_webm, share_near
from support.secrets import assert_masked, credentials_held, put_credentials_in_environment
from support.waiting import SETTLE_SECONDS, wait_for

DESKTOP_COLOUR = (0x1F, 0x8F, 0x3A)


SHOWS_THE_DESKTOP = """([r, g, b]) => {
    const canvas = document.querySelector('#noVNC_container canvas');
    if (!document.documentElement.classList.contains('noVNC_connected') || !canvas || !canvas.width) return false;
    const [x, y] = [Math.floor(canvas.width / 2), Math.floor(canvas.height / 2)];
    const d = canvas.getContext('2d').getImageData(x, y, 1, 1).data;
    return Math.abs(d[0] - r) < 8 && Math.abs(d[1] - g) < 8 && Math.abs(d[2] - b) < 8;
}"""


async def wait_for_live_view(recorder):
    """Until noVNC is connected and its canvas shows the painted desktop."""
    await recorder._page.wait_for_function(SHOWS_THE_DESKTOP, arg=list(DESKTOP_COLOUR), timeout=SETTLE_SECONDS * 1000)
    # The browser records the page as it changes: give the picture time to reach the video.
    await asyncio.sleep(1.0)


@pytest.mark.parametrize("size", [None, (1920, 1080)], ids=["default-size", "1920x1080"])
def test_the_video_shows_the_live_desktop(real_playwright, live_view, x_desktop, kit_log, tmp_path, size):
    x_desktop.paint(DESKTOP_COLOUR)

    async def record():
        recorder = PlaywrightRecorder()
        await recorder.start(live_view.url, *(size or ()))
        assert real_playwright.record_dirs() and real_playwright.processes()
        # The browser's temporary directories are in the recorder's own.
        assert real_playwright.leftovers() == real_playwright.record_dirs()
        await wait_for_live_view(recorder)
        return await recorder.stop_best_effort()

    data, ext = run(record())
    assert ext == "webm" and data.startswith(b"\x1a\x45\xdf\xa3")  # an EBML (Matroska/WebM) file
    codec, width, height, frames = decode_webm(data, tmp_path)
    assert codec in ("vp8", "vp9") and (width, height) == (size or (1280, 800))
    assert frames
    # The desktop fills the page, the noVNC handle aside.
    assert share_near(frames[-1], DESKTOP_COLOUR) > 0.8
    assert kit_log.events("recorder_goto_failed") == []
    # Nothing is left on the machine.
    assert real_playwright.record_dirs() == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []


def test_a_record_directory_too_deep_for_the_browsers_socket_is_not_its_temporary_directory(
        real_playwright, monkeypatch, tmp_path):
    """Chromium's socket below its temporary directory must fit 107 bytes: in a temporary area deep
    enough that the record directory would not do, the browser keeps the process's, and the
    recording works."""
    deep = real_playwright.too_deep_for_the_browsers_socket(monkeypatch)

    async def record():
        recorder = PlaywrightRecorder()
        await recorder.start("http://127.0.0.1:9/vnc.html")
        return await recorder.stop()

    data, ext = run(record())
    assert ext == "webm" and data.startswith(b"\x1a\x45\xdf\xa3")
    real_playwright.wait_until_no_processes()
    assert sorted(p.name for p in deep.iterdir()) == []


@pytest.mark.parametrize("ending", ["the browser is missing", "cancelled while the browser launches"])
def test_a_start_that_ends_early_leaves_a_deep_temporary_directory_as_it_was(
        real_playwright, monkeypatch, tmp_path, ending):
    """Playwright's driver makes its artifacts and profile directories before it looks for the
    browser, and leaves them when the browser is missing: they go with the record directory even
    when that directory is too deep to be the browser's own temporary directory."""
    deep = real_playwright.too_deep_for_the_browsers_socket(monkeypatch)
    (deep / "the application's").write_text("kept")
    before = sorted(str(p.relative_to(deep)) for p in deep.rglob("*"))

    async def cancelled_while_launching(port):
        recorder = PlaywrightRecorder()
        task = asyncio.ensure_future(recorder.start(f"http://127.0.0.1:{port}/vnc.html"))
        await wait_for(lambda: len(real_playwright.processes()) >= 2 or task.done(), "the browser's process",
                       interval=0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    if ending == "the browser is missing":
        empty = tmp_path / "no-browsers"
        empty.mkdir()
        monkeypatch.setenv("PLAYWRIGHT_BROWSERS_PATH", str(empty))
        with pytest.raises(Exception, match="Executable doesn't exist"):
            run(PlaywrightRecorder().start("http://127.0.0.1:9/vnc.html"))
    else:
        with silent_port() as port:
            run(cancelled_while_launching(port))
    real_playwright.wait_until_no_processes()
    assert sorted(str(p.relative_to(deep)) for p in deep.rglob("*")) == before
    assert real_playwright.leftovers() == [deep.name]


def program_of(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def test_the_recorders_processes_hold_none_of_the_kits_credentials(real_playwright, monkeypatch):
    """Playwright's driver, and the browser and the video encoder it starts, as the kernel shows their
    environments."""
    put_credentials_in_environment(monkeypatch)

    async def record():
        with secrets.active({"TOKEN": secrets.ENVIRONMENT_SECRET}):
            recorder = PlaywrightRecorder()
            await recorder.start("http://127.0.0.1:9/vnc.html")
        try:
            # The encoder starts once the page sends its first frame.
            programs = await wait_for(
                lambda: (found := {pid: program_of(pid) for pid in real_playwright.processes()})
                and any("ffmpeg" in (p or "") for p in found.values()) and found,
                "the recording's video encoder")
            return programs, {pid: credentials_held(pid) for pid in programs}
        finally:
            await recorder.stop()

    programs, held = run(record())
    assert {"node", "chromium", "ffmpeg"} <= {p and p.split("-")[0] for p in programs.values()}, programs
    assert {pid: names for pid, names in held.items() if names} == {}
    # The application's own driver keeps what the application has.
    from playwright._impl import transport
    assert transport.get_driver_env()["OPENAI_API_KEY"] == secrets.ENVIRONMENT_CREDENTIALS["OPENAI_API_KEY"]


def test_a_driver_the_application_starts_keeps_the_processs_temporary_directory(real_playwright, monkeypatch):
    from playwright._impl import transport

    async def record():
        recorder = PlaywrightRecorder()
        await recorder.start("http://127.0.0.1:9/vnc.html")
        return await recorder.stop()

    run(record())
    assert transport.get_driver_env()["TMPDIR"] == str(real_playwright.tmp)
    monkeypatch.delenv("TMPDIR")
    assert "TMPDIR" not in transport.get_driver_env()


@pytest.mark.parametrize("template", [
    "http://127.0.0.1:{port}/vnc.html?autoconnect=1&token={secret}",
    "http://viewer:{secret}@127.0.0.1:{port}/vnc.html",
])
def test_a_live_view_that_cannot_be_opened_still_records_and_its_credential_stays_masked(
        real_playwright, kit_log, tmp_path, template):
    async def record():
        recorder = PlaywrightRecorder()
        await recorder.start(url)
        await asyncio.sleep(0.5)
        return await recorder.stop()

    with refusing_port() as port:
        url = template.format(port=port, secret=CANARY)
        data, ext = run(record())
    assert ext == "webm"
    codec, width, height, frames = decode_webm(data, tmp_path)
    assert (width, height) == (1280, 800) and frames
    (line,) = kit_log.events("recorder_goto_failed")
    # Refused, or (with the canary in its user information) not even a valid address to Chromium.
    assert "Page.goto" in line["exception"]
    assert_masked(kit_log.text(), CANARY)
    assert real_playwright.record_dirs() == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []


def test_a_browser_that_cannot_be_launched_leaves_no_driver_and_no_directory(real_playwright, monkeypatch, tmp_path):
    empty = tmp_path / "no-browsers"
    empty.mkdir()
    monkeypatch.setenv("PLAYWRIGHT_BROWSERS_PATH", str(empty))
    recorder = PlaywrightRecorder()
    with pytest.raises(Exception, match="Executable doesn't exist|executable"):
        run(recorder.start("http://127.0.0.1:9/vnc.html"))
    assert recorder._started is False and recorder._pw_cm is None
    assert real_playwright.record_dirs() == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []


def test_a_context_that_cannot_be_made_closes_the_launched_browser(real_playwright, monkeypatch):
    from playwright.async_api import Browser

    launched = []

    async def refuse(self, **options):
        launched.append(list(real_playwright.processes()))
        raise RuntimeError("no context today")

    monkeypatch.setattr(Browser, "new_context", refuse)
    with pytest.raises(RuntimeError, match="no context today"):
        run(PlaywrightRecorder().start("http://127.0.0.1:9/vnc.html"))
    # The driver and the browser were running when the context failed, and are gone.
    assert len(launched[0]) >= 2
    assert real_playwright.record_dirs() == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []


@pytest.mark.parametrize("fault", ["fails", "hangs"])
def test_a_context_that_cannot_be_closed_still_has_its_browser_and_driver_stopped(
        real_playwright, kit_log, monkeypatch, fault):
    from playwright.async_api import BrowserContext

    async def broken_close(self, **kwargs):
        if fault == "hangs":
            await asyncio.Event().wait()
        raise RuntimeError("context close broke")

    async def record():
        recorder = PlaywrightRecorder()
        recorder._close_timeout = 1.0
        await recorder.start("http://127.0.0.1:9/vnc.html")
        monkeypatch.setattr(BrowserContext, "close", broken_close)
        return await recorder.stop()

    run(record())
    assert len(kit_log.events("recorder_shutdown_failed")) == 1
    assert real_playwright.record_dirs() == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []


@pytest.mark.parametrize("moment", ["driver", "browser"])
def test_a_start_cancelled_on_the_way_leaves_nothing(real_playwright, moment):
    """Cancelled as soon as the driver's process exists (it is still starting), or once the
    browser's first process does (it is still launching)."""
    wanted = 1 if moment == "driver" else 2

    async def main():
        recorder = PlaywrightRecorder()
        task = asyncio.ensure_future(recorder.start(f"http://127.0.0.1:{port}/vnc.html"))
        await wait_for(lambda: len(real_playwright.processes()) >= wanted or task.done(), f"the {moment}'s process",
                       interval=0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return recorder

    # The page never answers: the start is still under way whenever the moment comes.
    with silent_port() as port:
        recorder = run(main())
    assert recorder._started is False
    assert real_playwright.record_dirs() == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []
    assert real_playwright.leftovers() == []


def driver_pipes_connected():
    """Whether a subprocess transport of the running loop has every pipe connected."""
    from asyncio.base_subprocess import BaseSubprocessTransport

    loop = asyncio.get_running_loop()
    return any(isinstance(o, BaseSubprocessTransport) and o._loop is loop and all(o._pipes.values())
               for o in gc.get_objects())


@pytest.mark.parametrize("moment", ["driver", "browser"])
def test_a_start_whose_tasks_the_application_cancels_all_leaves_no_driver_and_no_pipe(real_playwright, moment):
    """The application cancels every task but its own and gathers them (the usual Ctrl-C handler),
    Playwright's own tasks among them, once the driver's pipes are connected (the manager has no
    handle on the driver yet) or the browser's process exists: the start raises the cancellation,
    and no pipe to the driver is left open on the loop (collected after the loop closed, it reports
    "Event loop is closed"), no driver or browser runs on, and no directory is left."""

    def reached():
        return driver_pipes_connected() if moment == "driver" else len(real_playwright.processes()) >= 2

    async def main():
        recorder = PlaywrightRecorder()
        task = asyncio.ensure_future(recorder.start(f"http://127.0.0.1:{port}/vnc.html"))
        await wait_for(lambda: reached() or task.done(), f"the {moment}'s moment", interval=0.005)
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for other in others:
            other.cancel()
        outcomes = await asyncio.gather(*others, return_exceptions=True)
        return recorder, outcomes[others.index(task)], asyncio.get_running_loop()

    # The page never answers: the start is still under way whenever the moment comes.
    with silent_port() as port:
        recorder, raised, loop = run(main())
    assert isinstance(raised, asyncio.CancelledError) and recorder._started is False
    assert real_playwright.left_behind(loop)[1] == []
    real_playwright.wait_until_no_processes()
    assert real_playwright.leftovers() == []
