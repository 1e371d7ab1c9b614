"""The live-view recorder (a headless browser recording the noVNC page) and its GIF fallback."""

from collections.abc import Iterable
from typing import Any, ClassVar

logger: Any

# Whether Playwright's asynchronous interface, playwright.async_api, can be loaded (asked on every call).
def is_playwright_available() -> bool: ...
# Whether Pillow's image module, PIL.Image, can be loaded (asked on every call).
def is_pillow_available() -> bool: ...

class PlaywrightRecorder:
    # Playwright's own time-out of the navigation, in milliseconds.
    _goto_timeout_ms: int = 15000
    # The deadline of every other Playwright call, in seconds.
    _call_timeout: float = 30.0
    # The deadline of closing the context, which finishes the video, in seconds.
    _close_timeout: float = 60.0
    # The directory the context writes the video into; created by start, removed by stop.
    _tmp_dir: str | None
    # Playwright's handles: the driver's context manager, the driver, the browser, the recording
    # context and the live view's page.
    _pw_cm: Any
    _pw: Any
    _browser: Any
    _context: Any
    _page: Any
    _started: bool
    # The live-view address's credentials, masked in what the recorder logs and raises.
    _secret_values: tuple[str, ...]

    def __init__(self) -> None: ...
    async def start(self, novnc_url: str, width: int = 1280, height: int = 800) -> None: ...
    async def stop(self) -> tuple[bytes, str] | None: ...
    async def stop_best_effort(self) -> tuple[bytes, str] | None: ...

class ScreenshotStitcher:
    @staticmethod
    def stitch(screenshots: Iterable[bytes], frame_duration_ms: int = 500) -> tuple[bytes, str] | None: ...
    # stitch() on the worker pool, of the screenshots the iterable holds when called.
    @staticmethod
    async def stitch_async(screenshots: Iterable[bytes], frame_duration_ms: int = 500) -> tuple[bytes, str] | None: ...

class ScreenshotAnimation:
    # Past this many frames chosen, ever fewer are; past this many bytes of GIF, none stays but the newest.
    _MAX_FRAMES: ClassVar[int]
    _MAX_BYTES: ClassVar[int]
    def __init__(self, frame_duration_ms: int = 500) -> None: ...
    # Encoded on the worker pool, in order; returns at once.
    def add(self, screenshot: bytes) -> None: ...
    # The animation of the screenshots added so far, once they are encoded: it ends on the newest and lasts
    # frame_duration_ms times the screenshots added.
    async def gif(self) -> tuple[bytes, str] | None: ...
    @property
    def offered(self) -> int: ...
    # The screenshots decoded and encoded into a frame so far.
    @property
    def encoded(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def failure(self) -> str | None: ...
