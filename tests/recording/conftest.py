"""Fixtures of the recording tests: a canary secret, a stand-in for Playwright
where a test needs to see or steer each call, and what a recording leaves on the machine (its
temporary directories, and the processes that carry the test's own tag in their environment)."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import uuid
from pathlib import Path

import pytest

from tolva_computer_use import _sensitive_data as sd

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'Rec\\or"dïng-73'
TAG_VARIABLE = "TOLVA_RECORDING_TEST_TAG"
# Upper bound for a recording or a process to finish; a test never passes or fails by how fast it is.
SETTLE_SECONDS = 30.0


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    token = sd.activate_sensitive_values({"CANARY": CANARY})
    yield CANARY
    sd.deactivate_sensitive_values(token)


def run(coro):
    return asyncio.run(coro)


# ---- what a recording leaves behind ------------------------------------------------------------


def tagged_processes(tag):
    """Process ids whose environment carries the tag: Playwright's driver and every browser
    process, which inherit it (a finished process waiting to be reaped shows no environment)."""
    marker = f"{TAG_VARIABLE}={tag}".encode()
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            environment = Path(entry.path, "environ").read_bytes()
        except OSError:
            continue
        if marker in environment.split(b"\0"):
            found.append(int(entry.name))
    return found


class Machine:
    """The test's temporary area (where recordings make their directories) and process tag."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.tag = uuid.uuid4().hex

    def record_dirs(self):
        return sorted(p.name for p in self.tmp.iterdir() if p.name.startswith("tolvacu-recording-"))

    def leftovers(self):
        """Everything in the temporary area: the recorder's directories and whatever Playwright's
        driver and the browser made in their temporary directory."""
        return sorted(p.name for p in self.tmp.iterdir())

    def processes(self):
        return tagged_processes(self.tag)

    def wait_until_no_processes(self):
        from tolvacu_tests_x_desktop import wait_until
        wait_until(lambda: not self.processes(), "the recorder's processes to end", timeout=SETTLE_SECONDS)


@pytest.fixture
def machine(monkeypatch):
    """Recordings of the test make their directories below its own temporary area, which is also the
    temporary directory of every process they start, and every such process carries the test's own
    tag. The area is a short path in the system's temporary directory: Chromium puts a socket below
    its temporary directory, and a socket's path holds at most 107 bytes."""
    area = Path(tempfile.mkdtemp(prefix="rec-"))
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    monkeypatch.setenv("TMPDIR", str(area))
    m = Machine(area)
    monkeypatch.setenv(TAG_VARIABLE, m.tag)
    yield m
    # Whatever a failed test left running is ended here, not left behind.
    for pid in m.processes():
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    shutil.rmtree(area, ignore_errors=True)


@pytest.fixture
def real_playwright(playwright_browsers, machine):
    """The real Playwright with Debian's browser, recording below the test's own temporary area."""
    return machine


# ---- decoding a recording ------------------------------------------------------------------------


def decode_webm(data, folder, scale=(64, 40)):
    """(codec, width, height, frames): the video stream as ffprobe reads it, and every frame as
    ffmpeg decodes it, scaled down to `scale`, as lists of RGB triples."""
    path = Path(folder) / "recording.webm"
    path.write_bytes(data)
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
         "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=120)
    (stream,) = json.loads(probe.stdout)["streams"]
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(path), "-vf", f"scale={scale[0]}:{scale[1]}", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], capture_output=True, check=True, timeout=120).stdout
    size = scale[0] * scale[1] * 3
    frames = [[tuple(raw[i + k:i + k + 3]) for k in range(0, size, 3)] for i in range(0, len(raw), size)]
    return stream["codec_name"], stream["width"], stream["height"], frames


def share_near(frame, colour, tolerance=16):
    """The share of the frame's pixels within `tolerance` of `colour` in every channel."""
    near = sum(all(abs(a - b) <= tolerance for a, b in zip(pixel, colour)) for pixel in frame)
    return near / len(frame)


# ---- a stand-in for Playwright ---------------------------------------------------------------------


class PlaywrightError(Exception):
    """Playwright's errors are classes of its own, defined in Python."""


class Script:
    """What the stand-in Playwright does: every call is journaled by name (with its arguments), and a
    named call can be made to fail or to hang."""

    def __init__(self):
        self.calls = []
        self.failures = {}
        self.hanging = set()
        # The files the context writes into its record directory when it closes.
        self.videos = {"page@0f3c.webm": b"\x1aE\xdf\xa3 a video"}
        self.record_dir = None
        self.killed = []

    def fail(self, name, error):
        self.failures[name] = error

    def hang(self, name):
        self.hanging.add(name)

    def names(self):
        return [name for name, _ in self.calls]

    def arguments(self, name):
        (found,) = [args for n, args in self.calls if n == name]
        return found

    async def step(self, name, args, value):
        self.calls.append((name, args))
        if name in self.hanging:
            await asyncio.Event().wait()
        if name in self.failures:
            raise self.failures[name]
        return value


class _Process:
    def __init__(self, script):
        self.script = script
        self.returncode = None

    def kill(self):
        self.script.killed.append("driver")
        self.returncode = -9


class _Context:
    def __init__(self, script, options):
        self.script = script
        self.options = options

    async def new_page(self):
        return await self.script.step("new_page", {}, _Page(self.script))

    async def close(self):
        if "context.close" not in self.script.failures and "context.close" not in self.script.hanging:
            folder = Path(self.options["record_video_dir"])
            for name, data in self.script.videos.items():
                (folder / name).write_bytes(data)
        return await self.script.step("context.close", {}, None)


class _Page:
    def __init__(self, script):
        self.script = script

    async def goto(self, url, **options):
        return await self.script.step("goto", {"url": url, **options}, None)


class _Browser:
    def __init__(self, script):
        self.script = script

    async def new_context(self, **options):
        self.script.record_dir = options.get("record_video_dir")
        return await self.script.step("new_context", options, _Context(self.script, options))

    async def close(self):
        return await self.script.step("browser.close", {}, None)


class _Chromium:
    def __init__(self, script):
        self.script = script

    async def launch(self, **options):
        return await self.script.step("launch", options, _Browser(self.script))


class _Manager:
    def __init__(self, script):
        self.script = script
        # Where the recorder finds the driver's process when it must kill it, as in Playwright.
        self._client = types.SimpleNamespace(_transport=types.SimpleNamespace(_proc=_Process(script)))

    async def __aenter__(self):
        return await self.script.step("driver.start", {}, types.SimpleNamespace(chromium=_Chromium(self.script)))

    async def __aexit__(self, *args):
        return await self.script.step("driver.stop", {"args": args}, None)


@pytest.fixture
def standin(monkeypatch, machine):
    """A stand-in `playwright.async_api` whose calls the test reads and steers (see Script)."""
    script = Script()
    api = types.ModuleType("playwright.async_api")
    api.async_playwright = lambda: _Manager(script)
    package = types.ModuleType("playwright")
    package.async_api = api
    monkeypatch.setitem(sys.modules, "playwright", package)
    monkeypatch.setitem(sys.modules, "playwright.async_api", api)
    script.machine = machine
    return script
