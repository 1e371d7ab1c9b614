"""A stand-in for Playwright's `playwright.async_api`, for tests that need to see or steer each call of
the live-view recorder (the `standin` fixture)."""
import asyncio
import types
from pathlib import Path


class PlaywrightError(Exception):
    """Playwright's errors are classes of its own, defined in Python."""


class PlaywrightScript:
    """What the stand-in Playwright does: every call is journaled by name (with its arguments), and a
    named call can be made to fail or to hang."""

    def __init__(self):
        self.calls = []
        self.failures = {}
        self.hanging = set()
        # Calls that hang until cancelled and then swallow the cancellation: "returns" as if done,
        # or "fails" with an ordinary error.
        self.swallowing = {}
        # How the driver's process takes its input closing: "ends", or "runs on" (only a kill ends it).
        self.driver_input = "ends"
        # Whether the manager's exit leaves the driver running, as when the loop's shutdown cancelled
        # Playwright's reader of the driver's output, whose end the exit waits for.
        self.exit_leaves_driver = False
        # The files the context writes into its record directory when it closes.
        self.videos = {"page@0f3c.webm": b"\x1aE\xdf\xa3 a video"}
        self.record_dir = None
        self.killed = []

    def fail(self, name, error):
        self.failures[name] = error

    def hang(self, name):
        self.hanging.add(name)

    def swallow(self, name, how):
        self.swallowing[name] = how

    def names(self):
        return [name for name, _ in self.calls]

    def arguments(self, name):
        (found,) = [args for n, args in self.calls if n == name]
        return found

    async def step(self, name, args, value):
        self.calls.append((name, args))
        if name in self.hanging:
            await asyncio.Event().wait()
        if name in self.swallowing:
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                if self.swallowing[name] == "fails":
                    raise PlaywrightError(f"{name}: Target page, context or browser has been closed") from None
        if name in self.failures:
            raise self.failures[name]
        return value


class _Process:
    """The driver's process as asyncio hands it to Playwright: it ends when its input closes (Playwright's
    stop closes it) or when it is killed, and `wait` and `communicate` return once it has ended."""

    def __init__(self, script):
        self.script = script
        self.returncode = None
        self.stdin = types.SimpleNamespace(close=self._input_closed)
        self._ended = None

    def _end(self, code):
        if self.returncode is None:
            self.returncode = code
        if self._ended is not None:
            self._ended.set()

    def _input_closed(self):
        self.script.calls.append(("driver.input_closed", {}))
        if self.script.driver_input == "ends":
            self._end(0)

    def kill(self):
        self.script.killed.append("driver")
        self._end(-9)

    async def wait(self):
        if self.returncode is None:
            self._ended = self._ended or asyncio.Event()
            await self._ended.wait()
        return self.returncode

    async def communicate(self, input=None):
        # asyncio's reads the output to its end, then waits: this driver writes none.
        await self.wait()
        return b"", None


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
        await self.script.step("driver.stop", {"args": args}, None)
        if not self.script.exit_leaves_driver:
            self._client._transport._proc._end(0)


def modules(script):
    """`playwright` and `playwright.async_api` of the stand-in, playing `script`."""
    api = types.ModuleType("playwright.async_api")
    api.async_playwright = lambda: _Manager(script)
    package = types.ModuleType("playwright")
    package.async_api = api
    return {"playwright": package, "playwright.async_api": api}
