"""What a recording leaves on the machine (its temporary directories, and the processes that carry the
test's own tag in their environment), how the tests read a recorded video, and a stand-in of the
kit's recording module for the runner's tests."""
import asyncio
import gc
import io
import json
import os
import subprocess
import threading
import types
import uuid
from pathlib import Path

from support.waiting import wait_until

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'Rec\\or"dïng-73'
TAG_VARIABLE = "TOLVA_RECORDING_TEST_TAG"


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

    def too_deep_for_the_browsers_socket(self, monkeypatch):
        """A temporary directory of the test's own below its area, made the process's (tempfile's and
        TMPDIR), deep enough that a record directory in it would not fit the browser's socket (a
        socket's path holds at most 107 bytes)."""
        deep = self.tmp / ("d" * max(1, 56 - len(str(self.tmp)) - 1))
        deep.mkdir()
        monkeypatch.setattr("tempfile.tempdir", str(deep))
        monkeypatch.setenv("TMPDIR", str(deep))
        return deep

    def record_dirs(self):
        return sorted(p.name for p in self.tmp.iterdir() if p.name.startswith("tolvacu-recording-"))

    def leftovers(self):
        """Everything in the temporary area: the recorder's directories and whatever Playwright's
        driver and the browser made in their temporary directory."""
        return sorted(p.name for p in self.tmp.iterdir())

    def processes(self):
        return tagged_processes(self.tag)

    def wait_until_no_processes(self):
        wait_until(lambda: not self.processes(), "the recorder's processes to end")

    def left_behind(self, loop):
        """What the test's recordings left once `loop` is closed: (the processes still running, the
        subprocess transports of the loop still open). Such a transport is a pipe to Playwright's
        driver that nobody can close any more: its collection reports "Event loop is closed" in
        whichever later test runs it, and the driver runs on until then."""
        from asyncio.base_subprocess import BaseSubprocessTransport

        # Read before anything collects them: a transport's collection marks it closed.
        transports = [o for o in gc.get_objects()
                      if isinstance(o, BaseSubprocessTransport) and o._loop is loop and not o._closed]
        return self.processes(), transports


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


# ---- a stand-in of the recording module, where the runner looks it up ---------------------------------


class FakeRecorder:
    """The live-view recorder's interface: start, stop and stop_best_effort, as the test's script says."""

    def __init__(self, module):
        self.module = module
        module.recorders.append(self)
        self.started_with = None
        self.stops = 0
        self.given = False

    async def start(self, novnc_url, width=1280, height=800):
        self.started_with = (novnc_url, width, height)
        if self.module.start == "fail":
            raise RuntimeError(f"net::ERR_CONNECTION_REFUSED at {novnc_url}")
        if self.module.start == "hang":
            await asyncio.Event().wait()
        if self.module.start in ("swallow", "swallow and fail"):
            # Until cancelled, and then on as if it was not.
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                if self.module.start == "swallow and fail":
                    raise RuntimeError("Target page, context or browser has been closed") from None

    async def stop(self):
        self.stops += 1
        if self.module.stop == "hang":
            await asyncio.Event().wait()
        if self.given or self.module.video is None:
            return None
        self.given = True
        return (self.module.video, "webm")

    async def stop_best_effort(self):
        return await self.stop()


class Stitcher:
    """The GIF fallback, made for real with Pillow; notes the thread each call runs on."""

    calls = []

    @staticmethod
    def stitch(screenshots, frame_duration_ms=500):
        from PIL import Image

        Stitcher.calls.append((threading.current_thread().name, len(screenshots)))
        if Stitcher.result == "none" or not screenshots:
            return None
        frames = [Image.open(io.BytesIO(s)).convert("RGB") for s in screenshots]
        out = io.BytesIO()
        frames[0].save(out, format="GIF", save_all=True, append_images=frames[1:], duration=frame_duration_ms,
                       loop=0, optimize=False)
        return out.getvalue(), "gif"


class Animation:
    """The GIF fallback built as the task runs: keeps the screenshots it is given (`given`) and makes
    the GIF with the stitcher above when asked; `asked` holds how many it had been given at each ask."""

    def __init__(self, frame_duration_ms=500):
        self.duration = frame_duration_ms
        self.given = []
        self.asked = []

    def add(self, screenshot):
        self.given.append(screenshot)

    @property
    def offered(self):
        return len(self.given)

    @property
    def size(self):
        return sum(map(len, self.given))

    async def gif(self):
        self.asked.append(len(self.given))
        return Stitcher.stitch(self.given, self.duration)


class RecordingModule(types.ModuleType):
    """A stand-in of `tolva_computer_use.recording` with the names the runner uses."""

    def __init__(self):
        super().__init__("tolva_computer_use.recording")
        self.available = True
        self.start = "ok"  # or "fail", "hang", "swallow", "swallow and fail"
        self.stop = "ok"  # or "hang"
        self.video = b"\x1aE\xdf\xa3webm-video"
        self.recorders = []
        module = self
        self.PlaywrightRecorder = lambda: FakeRecorder(module)
        Stitcher.calls = []
        Stitcher.result = "gif"
        self.ScreenshotStitcher = Stitcher
        self.ScreenshotAnimation = Animation

    def is_playwright_available(self):
        return self.available
