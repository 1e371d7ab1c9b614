"""The live-view recorder's own logic against a stand-in Playwright: the calls it makes and their
options, its states, and what it releases when a step fails, hangs or is cancelled. The real
browser on the real live view is tested in test_recorder_live.py."""
import asyncio
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
from asyncio import run

import pytest

from tolva_computer_use import recording
from tolva_computer_use._error_translation import as_sdk_error
from tolva_computer_use.errors import MissingDependencyError
from tolva_computer_use.observability.logging import get_logger
from tolva_computer_use.recording import PlaywrightRecorder

from support.playwright_standin import PlaywrightError
from support.recording import CANARY
from support.secrets import assert_masked
from support.waiting import wait_for

URL = "http://127.0.0.1:6080/vnc.html?autoconnect=1&resize=scale"
START_STEPS = ["driver.start", "launch", "new_context", "new_page"]
SHUTDOWN = ["context.close", "browser.close", "driver.stop"]


def quick(recorder):
    """Deadlines short enough for a hanging stand-in."""
    recorder._call_timeout = 0.2
    recorder._close_timeout = 0.2
    return recorder


def assert_new(recorder):
    assert recorder._started is False
    assert [recorder._tmp_dir, recorder._pw_cm, recorder._pw, recorder._browser, recorder._context,
            recorder._page] == [None] * 6


def test_a_recording_from_start_to_stop(standin, machine, kit_log):
    standin.videos = {"page@b.webm": b"second", "page@a.webm": b"first", "notes.txt": b"not a video"}
    recorder = PlaywrightRecorder()
    assert_new(recorder)
    run(recorder.start(URL))

    assert standin.names() == ["driver.start", "launch", "new_context", "new_page", "goto"]
    assert standin.arguments("launch") == {"headless": True}
    options = standin.arguments("new_context")
    assert set(options) == {"record_video_dir", "record_video_size", "viewport"}
    assert options["record_video_size"] == options["viewport"] == {"width": 1280, "height": 800}
    assert options["record_video_size"] is not options["viewport"]
    assert standin.arguments("goto") == {"url": URL, "wait_until": "domcontentloaded", "timeout": 15000}
    # One fresh directory of its own in the temporary area.
    assert machine.record_dirs() == [recorder._tmp_dir.rsplit("/", 1)[1]]
    assert options["record_video_dir"] == recorder._tmp_dir
    assert recorder._started is True
    assert [line["tmp_dir"] for line in kit_log.events("recorder_tmp_dir_created")] == [recorder._tmp_dir]
    assert kit_log.events("PlaywrightRecorder: recording started")

    # The first video in the order of the paths; every file goes with the directory.
    assert run(recorder.stop()) == (b"first", "webm")
    assert standin.names()[5:] == SHUTDOWN
    assert standin.arguments("driver.stop") == {"args": (None, None, None)}
    assert machine.record_dirs() == []
    assert_new(recorder)
    assert [line["bytes"] for line in kit_log.events("recorder_output_read")] == [5]

    # Later calls return None and touch nothing.
    assert run(recorder.stop()) is None
    assert run(recorder.stop_best_effort()) is None
    assert len(standin.calls) == 8


def test_the_record_size_is_the_video_and_the_viewport(standin):
    recorder = PlaywrightRecorder()
    run(recorder.start(URL, 1920, 1080))
    options = standin.arguments("new_context")
    assert options["record_video_size"] == options["viewport"] == {"width": 1920, "height": 1080}
    run(recorder.stop())


def test_the_directory_is_made_read_and_removed_off_the_event_loop(standin, monkeypatch):
    threads = {}

    def watched(name, function):
        def call(*args, **kwargs):
            threads.setdefault(name, []).append(threading.current_thread())
            return function(*args, **kwargs)
        return call

    monkeypatch.setattr(tempfile, "mkdtemp", watched("make", tempfile.mkdtemp))
    monkeypatch.setattr(shutil, "rmtree", watched("remove", shutil.rmtree))
    monkeypatch.setattr(pathlib.Path, "read_bytes", watched("read", pathlib.Path.read_bytes))
    recorder = PlaywrightRecorder()
    run(recorder.start(URL))
    assert run(recorder.stop()) is not None
    assert set(threads) == {"make", "read", "remove"}
    assert threading.main_thread() not in [t for called in threads.values() for t in called]


def test_a_recorder_never_started_stops_as_nothing(standin, machine):
    recorder = PlaywrightRecorder()
    assert run(recorder.stop()) is None
    assert run(recorder.stop_best_effort()) is None
    assert standin.calls == [] and machine.record_dirs() == []


def test_no_video_at_stop_is_none_and_the_directory_still_goes(standin, machine, kit_log):
    standin.videos = {}
    recorder = PlaywrightRecorder()
    run(recorder.start(URL))
    folder = recorder._tmp_dir
    assert run(recorder.stop()) is None
    assert [line["tmp_dir"] for line in kit_log.events("recorder_output_missing")] == [folder]
    assert machine.record_dirs() == []


def test_a_video_that_cannot_be_read_is_none_with_a_warning(standin, machine, kit_log):
    standin.videos = {}
    recorder = PlaywrightRecorder()
    run(recorder.start(URL))
    # A directory with the video's name cannot be read as one.
    (machine.tmp / recorder._tmp_dir.rsplit("/", 1)[1] / "page.webm").mkdir()
    assert run(recorder.stop()) is None
    assert len(kit_log.events("recorder_read_failed")) == 1
    assert "IsADirectoryError" in kit_log.events("recorder_read_failed")[0]["exception"]
    assert machine.record_dirs() == []


def test_a_navigation_that_fails_does_not_fail_the_start(standin, kit_log):
    standin.fail("goto", RuntimeError("net::ERR_CONNECTION_REFUSED"))
    recorder = PlaywrightRecorder()
    run(recorder.start(URL))
    assert recorder._started is True
    (line,) = kit_log.events("recorder_goto_failed")
    assert line["level"] == "warning" and "ERR_CONNECTION_REFUSED" in line["exception"]
    assert run(recorder.stop()) == (b"\x1aE\xdf\xa3 a video", "webm")


def test_a_navigation_that_hangs_is_given_up_and_recording_goes_on(standin, kit_log):
    standin.hang("goto")
    recorder = quick(PlaywrightRecorder())
    recorder._goto_timeout_ms = 100
    run(recorder.start(URL))
    assert standin.arguments("goto")["timeout"] == 100
    (line,) = kit_log.events("recorder_goto_failed")
    assert "TimeoutError: Opening the live view did not finish within 0.3 seconds" in line["exception"]
    assert recorder._started is True
    run(recorder.stop())


# ---- a start that fails releases what it had acquired -----------------------------------------


# What a start failing at each step has acquired, released in this order.
RELEASED = {
    "driver.start": ["driver.stop"],
    "launch": ["driver.stop"],
    "new_context": ["browser.close", "driver.stop"],
    "new_page": ["context.close", "browser.close", "driver.stop"],
}


@pytest.mark.parametrize("mode", ["fails", "hangs"])
@pytest.mark.parametrize("step", START_STEPS)
def test_a_start_that_fails_leaves_nothing_behind(standin, machine, kit_log, step, mode):
    error = ConnectionError(f"{step} broke")
    if mode == "fails":
        standin.fail(step, error)
    else:
        standin.hang(step)
    recorder = quick(PlaywrightRecorder())
    with pytest.raises(Exception) as caught:
        run(recorder.start(URL))
    if mode == "fails":
        assert caught.value is error  # unchanged
    else:
        assert isinstance(caught.value, TimeoutError)
    calls = standin.names()
    assert calls[:calls.index(step) + 1] == START_STEPS[:START_STEPS.index(step) + 1]
    assert calls[calls.index(step) + 1:] == RELEASED[step]
    assert machine.record_dirs() == []
    assert_new(recorder)
    # Nothing is left for a stop to do.
    assert run(recorder.stop()) is None
    assert standin.names() == calls


def test_a_process_out_of_file_descriptors_leaves_no_record_directory(short_tmp):
    """A start that fails while every descriptor is taken cannot remove its directory then (a removal
    needs descriptors too): it is removed at the next recording's removal, or at the process's exit
    once the descriptors are back."""
    program = textwrap.dedent(f"""
        import asyncio, os, resource, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
        from support import playwright_standin
        taken = []

        class OutOfDescriptors(playwright_standin.PlaywrightScript):
            async def step(self, name, args, value):
                if name == "driver.start" and sys.argv[1] != "refused":
                    # The directory is made; now every descriptor is taken, as by the runs around.
                    try:
                        while True:
                            taken.append(os.open(os.devnull, os.O_RDONLY))
                    except OSError:
                        raise OSError(24, "Too many open files")
                return await super().step(name, args, value)

        script = OutOfDescriptors()
        sys.modules.update(playwright_standin.modules(script))
        from tolva_computer_use.recording import PlaywrightRecorder

        async def start():
            try:
                await PlaywrightRecorder().start("http://127.0.0.1:6080/vnc.html")
            except OSError:
                pass
            while taken:
                os.close(taken.pop())

        async def main():
            await start()
            print(len(os.listdir({str(short_tmp)!r})))
            if sys.argv[1] == "next":
                # A later recording's removal takes the one left over along.
                sys.argv[1] = "refused"
                script.fail("driver.start", ConnectionError("refused"))
                await start()
                print(len(os.listdir({str(short_tmp)!r})))

        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        asyncio.run(main())
    """)
    env = {**os.environ, "TMPDIR": str(short_tmp)}
    for when, printed in [("exit", ["1"]), ("next", ["1", "0"])]:
        out = subprocess.run([sys.executable, "-c", program, when], env=env, capture_output=True, text=True,
                             timeout=120)
        assert out.stdout.split() == printed, out.stderr
        assert os.listdir(short_tmp) == [], when


def test_a_forked_child_s_exit_leaves_its_parent_s_recording_directory(short_tmp):
    """The exit of a child of os.fork() removes none of its parent's record directories, listed there
    for the parent's own exit: the parent's recording goes on after the child has ended. The parent's
    exit still removes the one it left."""
    program = textwrap.dedent(f"""
        import asyncio, os, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
        from support import playwright_standin
        sys.modules.update(playwright_standin.modules(playwright_standin.PlaywrightScript()))
        from tolva_computer_use.recording import PlaywrightRecorder

        recorder = PlaywrightRecorder()
        asyncio.run(recorder.start("http://127.0.0.1:6080/vnc.html"))
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # a normal exit, at-exit callbacks and all
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), os.path.isdir(recorder._tmp_dir))
    """)
    env = {**os.environ, "TMPDIR": str(short_tmp)}
    out = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["0", "True"], out.stderr
    assert os.listdir(short_tmp) == []


def test_a_start_whose_directory_cannot_be_made_calls_nothing(standin, machine, monkeypatch):
    def refuse(**kwargs):
        raise PermissionError("no room")

    monkeypatch.setattr(tempfile, "mkdtemp", refuse)
    with pytest.raises(PermissionError):
        run(PlaywrightRecorder().start(URL))
    assert standin.calls == []


def test_a_driver_that_cannot_be_stopped_after_a_failed_start_is_killed(standin, machine, kit_log):
    standin.fail("new_context", RuntimeError("no context"))
    standin.hang("driver.stop")
    recorder = quick(PlaywrightRecorder())
    with pytest.raises(RuntimeError, match="no context"):
        run(recorder.start(URL))
    assert standin.killed == ["driver"]
    assert kit_log.events("recorder_driver_killed")
    assert machine.record_dirs() == []


@pytest.mark.parametrize("cancels", [1, 2])
def test_a_start_cancelled_on_the_way_releases_what_it_had(standin, machine, cancels):
    """Twice (a second Ctrl-C) while the failed start is being released: the release goes on to its
    end, and a driver that would not stop is killed."""
    standin.hang("launch")
    if cancels == 2:
        standin.hang("driver.stop")

    async def main():
        recorder = quick(PlaywrightRecorder())
        task = asyncio.ensure_future(recorder.start(URL))
        await wait_for(lambda: "launch" in standin.names(), "the browser's launch", interval=0.01)
        task.cancel()
        if cancels == 2:
            await wait_for(lambda: "driver.stop" in standin.names(), "the driver's stop", interval=0.01)
            task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return recorder

    recorder = run(main())
    assert standin.names() == ["driver.start", "launch", "driver.stop"]
    assert standin.killed == ([] if cancels == 1 else ["driver"])
    assert machine.record_dirs() == []
    assert_new(recorder)


@pytest.mark.parametrize("step", ["launch", "new_page", "goto"])
@pytest.mark.parametrize("swallowed", ["returns", "fails"])
def test_a_cancellation_that_a_step_swallows_still_cancels_the_start(standin, machine, step, swallowed):
    """A Playwright call that, cancelled, returns as if done or fails with an ordinary error instead of
    raising the cancellation: the start raises the cancellation all the same, once it has released what it
    had."""
    standin.swallow(step, swallowed)

    async def main():
        recorder = quick(PlaywrightRecorder())
        task = asyncio.ensure_future(recorder.start(URL))
        await wait_for(lambda: step in standin.names(), f"the call {step}", interval=0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return recorder

    recorder = run(main())
    assert standin.names()[-1] == "driver.stop"
    assert machine.record_dirs() == []
    assert_new(recorder)


# ---- stop runs every step of the shutdown ---------------------------------------------------------


@pytest.mark.parametrize("mode", ["fails", "hangs"])
@pytest.mark.parametrize("step", SHUTDOWN)
def test_a_failing_shutdown_step_orphans_none_of_the_others(standin, machine, kit_log, step, mode):
    recorder = quick(PlaywrightRecorder())
    run(recorder.start(URL))
    if mode == "fails":
        standin.fail(step, RuntimeError(f"{step} broke"))
    else:
        standin.hang(step)
    standin.videos = {"page@1.webm": b"so far"}
    # A context that cannot be closed may still have written its video.
    if step == "context.close":
        (machine.tmp / recorder._tmp_dir.rsplit("/", 1)[1] / "page@1.webm").write_bytes(b"so far")
    assert run(recorder.stop()) == (b"so far", "webm")
    assert standin.names()[5:] == SHUTDOWN
    assert len(kit_log.events("recorder_shutdown_failed")) == 1
    assert standin.killed == (["driver"] if step == "driver.stop" else [])
    assert machine.record_dirs() == []
    assert_new(recorder)


@pytest.mark.parametrize("driver_input, code", [("ends", 0), ("runs on", -9)])
def test_a_driver_the_manager_s_exit_left_running_has_ended_when_the_stop_returns(standin, machine, kit_log,
                                                                                 driver_input, code):
    """The manager's exit returned with the driver still running (the loop's shutdown cancelled
    Playwright's reader of it, whose end the exit waits for): the stop closes the driver's input, as
    Playwright's own stop does, kills a driver that runs on all the same, and returns once it has ended."""
    standin.exit_leaves_driver = True
    standin.driver_input = driver_input
    recorder = quick(PlaywrightRecorder())
    run(recorder.start(URL))
    driver = recorder._pw_cm._client._transport._proc
    assert run(recorder.stop()) == (b"\x1aE\xdf\xa3 a video", "webm")
    assert standin.names()[-4:] == [*SHUTDOWN, "driver.input_closed"]
    assert driver.returncode == code and standin.killed == ([] if code == 0 else ["driver"])
    assert len(kit_log.events("recorder_shutdown_failed")) == (code != 0)
    assert machine.record_dirs() == []


def test_a_cancelled_stop_leaves_the_recorder_to_be_stopped_again(standin, machine):
    recorder = PlaywrightRecorder()
    run(recorder.start(URL))
    standin.hang("browser.close")

    async def cancelled_stop():
        task = asyncio.ensure_future(recorder.stop_best_effort())
        await wait_for(lambda: "browser.close" in standin.names(), "the browser's close", interval=0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancelled_stop())
    assert recorder._started is True and recorder._context is not None
    standin.hanging.clear()
    assert run(recorder.stop()) == (b"\x1aE\xdf\xa3 a video", "webm")
    assert standin.names()[-3:] == SHUTDOWN
    assert machine.record_dirs() == []


def test_stop_best_effort_turns_a_failure_into_none_and_lets_cancellation_through(standin, kit_log):
    recorder = PlaywrightRecorder()

    async def broken():
        raise OSError("disk gone")

    recorder.stop = broken
    assert run(recorder.stop_best_effort()) is None
    (line,) = kit_log.events("recorder_stop_failed")
    assert line["level"] == "warning" and "disk gone" in line["exception"]

    async def cancelled():
        raise asyncio.CancelledError

    recorder.stop = cancelled
    with pytest.raises(asyncio.CancelledError):
        run(recorder.stop_best_effort())


# ---- what the recorder accepts ------------------------------------------------------------------


@pytest.mark.parametrize("url", [
    "file:///etc/passwd",
    "javascript:alert(document.cookie)",
    "data:text/html,<script>1</script>",
    "chrome://settings",
    "ftp://127.0.0.1/vnc.html",
    "http://",
    "https:///vnc.html",
    " http://127.0.0.1:6080/vnc.html",
    "http://127.0.0.1:6080/vnc.html\n",
    "vnc.html",
    b"http://127.0.0.1:6080/vnc.html",
])
def test_only_http_and_https_addresses_are_opened(standin, machine, url):
    with pytest.raises(ValueError, match="opens only http and https addresses"):
        run(PlaywrightRecorder().start(url))
    assert standin.calls == [] and machine.record_dirs() == []


@pytest.mark.parametrize("url", ["HTTPS://sandbox.example/vnc.html", "Http://user:pw@127.0.0.1:6080/"])
def test_http_and_https_in_any_case_are_opened(standin, url):
    recorder = PlaywrightRecorder()
    run(recorder.start(url))
    assert standin.arguments("goto")["url"] == url
    run(recorder.stop())


@pytest.mark.parametrize(("width", "height", "error"), [
    (0, 800, ValueError), (1280, -1, ValueError), (70000, 800, ValueError), (1280.0, 800, TypeError),
    (True, 800, TypeError), ("1280", 800, TypeError),
])
def test_a_record_size_that_is_not_pixels_is_refused_before_anything_starts(standin, machine, width, height, error):
    with pytest.raises(error):
        run(PlaywrightRecorder().start(URL, width, height))
    assert standin.calls == [] and machine.record_dirs() == []


def test_a_recorder_records_once_at_a_time(standin):
    recorder = PlaywrightRecorder()
    run(recorder.start(URL))
    with pytest.raises(RuntimeError, match="already recording"):
        run(recorder.start(URL))
    assert standin.names().count("driver.start") == 1
    run(recorder.stop())


def test_without_playwright_nothing_is_made(monkeypatch, machine):
    monkeypatch.setitem(sys.modules, "playwright", None)
    monkeypatch.setitem(sys.modules, "playwright.async_api", None)
    assert recording.is_playwright_available() is False
    with pytest.raises(ImportError) as caught:
        run(PlaywrightRecorder().start(URL))
    assert isinstance(caught.value, MissingDependencyError)
    assert "tolva-computer-use[recording]" in str(caught.value)
    assert machine.record_dirs() == []
    monkeypatch.undo()
    # Asked again on every call.
    assert recording.is_playwright_available() is True


class RefusingFinder:
    """An import of `name` that fails with something other than a missing package."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise RuntimeError(f"{fullname} is half installed")
        return None


@pytest.mark.parametrize(("probe", "module", "loaded"), [
    (recording.is_playwright_available, "playwright.async_api", ["playwright", "playwright.async_api"]),
    (recording.is_pillow_available, "PIL.Image", ["PIL.Image"]),
])
def test_a_probe_lets_a_failure_other_than_a_missing_package_through(monkeypatch, probe, module, loaded):
    for name in loaded:
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [RefusingFinder(module), *sys.meta_path])
    with pytest.raises(RuntimeError, match="half installed"):
        probe()


# ---- the live view's credentials --------------------------------------------------------------------

CREDENTIAL_URLS = [
    "http://127.0.0.1:6080/vnc.html?autoconnect=1&token={secret}&resize=scale",
    "https://viewer:{secret}@sandbox.example/vnc.html",
]


@pytest.mark.parametrize("template", CREDENTIAL_URLS)
def test_the_live_views_credential_is_masked_in_what_the_recorder_logs_and_raises(standin, kit_log, template):
    url = template.format(secret=CANARY)
    # Libraries quote the address they could not open.
    standin.fail("goto",
                 PlaywrightError(f'Page.goto: net::ERR_ABORTED at {url}\nCall log:\n  - navigating to "{url!r}"'))
    recorder = PlaywrightRecorder()
    run(recorder.start(url))
    run(recorder.stop())
    assert len(kit_log.events("recorder_goto_failed")) == 1
    assert "***" in kit_log.text()

    standin.failures.clear()
    standin.fail("new_page", PlaywrightError(f"could not open a page for {url}"))
    failed = PlaywrightRecorder()
    with pytest.raises(PlaywrightError) as caught:
        run(failed.start(url))
    # Reported later by the caller, outside the recorder: the error remembers the credential.
    get_logger("agent_runner").warning("recorder_start_failed", exc_info=caught.value)
    error = as_sdk_error(caught.value, operation="runner.recorder_start")
    assert_masked(kit_log.text() + repr(error.debug_info), CANARY)


def test_a_refused_address_is_not_quoted(standin, kit_log):
    with pytest.raises(ValueError) as caught:
        run(PlaywrightRecorder().start(f"file:///tmp/{CANARY}?token={CANARY}"))
    assert_masked(str(caught.value), CANARY)
