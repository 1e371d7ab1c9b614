"""Sandboxes of the tests' own, whose screen is a record of what they were asked to do.

`RecordingSandbox` is the one recording sandbox; the agent tests use it as it is. Two providers
build on it: `ProbeSandbox` (the session and client tests' "probe", with `ShellSandbox`, its variant
that runs commands with the host's real shell) and `FakeSandbox` (the runner tests' "fake"). They
differ where the providers they stand for differ: how they snapshot, read files and report a live view.
"""
import asyncio
import base64
import types
import uuid
from pathlib import Path

from tolva_computer_use.sandbox.base import BaseSandbox

from support.images import png_bytes
from support.model_server import PNG_B64

DIMENSIONS = (1280, 800)


class Gates:
    """asyncio events on which a test holds a sandbox's operations: `hold("destroy")` makes the next
    destroy wait until the returned release event is set, after announcing itself on `reached`."""

    def __init__(self):
        self._held = {}

    def hold(self, name):
        reached, release = asyncio.Event(), asyncio.Event()
        self._held[name] = (reached, release)
        return types.SimpleNamespace(reached=reached, release=release)

    async def pass_(self, name):
        gate = self._held.pop(name, None)
        if gate is not None:
            gate[0].set()
            await gate[1].wait()


class RecordingSandbox(BaseSandbox):
    """A sandbox with the contract's operations that records what it is asked to do.

    Every operation appends `(name, *arguments)` to `calls`, then waits where the test holds it:
    `gates.hold(name)` holds the next call once (see Gates), `hold[name]`, an asyncio event, holds
    every call until it is set (one never set: until cancelled). Then it raises `fail[name]`, if
    there is one: an exception, or a list of exceptions raised one call at a time.
    """

    def __init__(self, config=None, stream_url=None, *, screenshot=PNG_B64, fail=None):
        self.config = config
        self.calls = []
        self.gates = Gates()
        self.hold = {}
        self.fail = dict(fail or {})
        self.provisioned = False
        self.destroyed = False
        self._stream_url = stream_url
        self._screenshot = screenshot

    @property
    def stream_url(self):
        return self._stream_url

    def names(self):
        return [c[0] for c in self.calls]

    def actions(self):
        return [c for c in self.calls if c[0] != "screenshot"]

    async def _do(self, name, *args):
        self.calls.append((name, *args))
        await self.gates.pass_(name)
        if name in self.hold:
            await self.hold[name].wait()
        if name in self.fail:
            error = self.fail[name]
            if not isinstance(error, list):
                raise error
            if error:
                raise error.pop(0)

    async def provision(self):
        await self._do("provision")
        self.provisioned = True

    async def destroy(self):
        await self._do("destroy")
        self.destroyed = True

    async def get_environment(self):
        return "linux"

    async def get_dimensions(self):
        return DIMENSIONS

    async def get_current_url(self):
        return ""

    async def screenshot(self, text=None):
        await self._do("screenshot")
        return self._screenshot

    async def click(self, x, y, button="left"):
        await self._do("click", x, y, button)

    async def double_click(self, x, y):
        await self._do("double_click", x, y)

    async def right_click(self, x, y):
        await self._do("right_click", x, y)

    async def scroll(self, x, y, scroll_x, scroll_y):
        await self._do("scroll", x, y, scroll_x, scroll_y)

    async def type(self, text):
        await self._do("type", text)

    async def keypress(self, keys):
        await self._do("keypress", keys)

    async def move(self, x, y):
        await self._do("move", x, y)

    async def drag(self, path):
        await self._do("drag", path)

    async def wait(self, ms=1000):
        await self._do("wait", ms)

    async def left_mouse_down(self, x=None, y=None):
        await self._do("left_mouse_down", x, y)

    async def left_mouse_up(self, x=None, y=None):
        await self._do("left_mouse_up", x, y)


class ProbeSandbox(RecordingSandbox):
    """The session tests' provider: it keeps what is typed as its state, snapshots by copying it, reads
    and writes the host's files and counts how many agent steps drive it at once. Every instance is
    kept, in order, in `ProbeSandbox.created` (the `kit` fixture empties it)."""

    created = []

    def __init__(self, config, stream_url=None, *, fail=None):
        super().__init__(config, stream_url, fail=fail)
        self.state = {}
        self.drivers = 0
        self.most_drivers = 0
        self.snapshots = {}
        ProbeSandbox.created.append(self)

    @classmethod
    def snapshots_of_all(cls):
        out = {}
        for box in cls.created:
            out.update(box.snapshots)
        return out

    async def resume_from(self, ref, kind="snapshot"):
        await self._do("resume_from", ref)
        self.state = dict(self.snapshots_of_all().get(ref, {}))
        self.provisioned = True

    async def snapshot(self):
        await self._do("snapshot")
        ref = f"snap-{uuid.uuid4().hex[:8]}"
        self.snapshots[ref] = dict(self.state)
        return ref

    async def delete_snapshot(self, ref):
        await self._do("delete_snapshot", ref)
        for box in ProbeSandbox.created:
            box.snapshots.pop(ref, None)

    async def type(self, text):
        await super().type(text)
        self.state["typed"] = self.state.get("typed", "") + text

    async def get_cursor_position(self):
        await self._do("get_cursor_position")
        return (640, 400)

    async def read_file(self, path):
        await self._do("read_file", path)
        return Path(path).read_bytes()

    async def write_file(self, path, data):
        await self._do("write_file", path, data)
        Path(path).write_bytes(data)


class ShellSandbox(ProbeSandbox):
    """The probe sandbox with the host's own shell: commands run for real with /bin/sh."""

    async def run_command(self, cmd):
        await self._do("run_command", cmd)
        process = await asyncio.create_subprocess_shell(cmd, stdout=asyncio.subprocess.PIPE,
                                                        stderr=asyncio.subprocess.PIPE)
        out, err = await process.communicate()
        if process.returncode:
            raise RuntimeError(f"command failed with status {process.returncode}: {err.decode()}")
        return out.decode()


class FakeSandbox(RecordingSandbox):
    """The runner tests' provider: it also records each read of its live view and of its screen size,
    answers the live-view wait with `ready`, serves `files`, gives screenshots of a new shade each time
    and snapshots into a dict shared by the test's sandboxes."""

    snapshots = {}  # snapshot id -> what the sandbox held, shared by every instance of a test

    def __init__(self, config, stream_url=None, ready=True, dimensions=DIMENSIONS, files=None):
        super().__init__(config, stream_url)
        self.ready = ready
        self.dimensions = dimensions
        self.files = dict(files or {})
        self.state = None

    @property
    def stream_url(self):
        self.calls.append(("stream_url",))
        return self._stream_url

    async def provision(self):
        await super().provision()
        self.state = "fresh"

    async def resume_from(self, ref, kind="snapshot"):
        await self._do("resume_from", ref, kind)
        self.state = FakeSandbox.snapshots[ref]

    async def snapshot(self):
        await self._do("snapshot")
        ref = f"snap-{len(FakeSandbox.snapshots) + 1}"
        FakeSandbox.snapshots[ref] = self.state
        return ref

    async def delete_snapshot(self, ref):
        await self._do("delete_snapshot", ref)
        FakeSandbox.snapshots.pop(ref, None)

    async def wait_for_stream_ready(self, poll_timeout=15.0):
        await self._do("wait_for_stream_ready", poll_timeout)
        return self.ready

    async def get_dimensions(self):
        await self._do("get_dimensions")
        if isinstance(self.dimensions, BaseException):
            raise self.dimensions
        return self.dimensions

    async def read_file(self, path):
        await self._do("read_file", path)
        if path not in self.files:
            raise FileNotFoundError(2, "No such file", path)
        return self.files[path]

    async def screenshot(self, text=None):
        await self._do("screenshot")
        shade = 40 * self.names().count("screenshot") % 250
        return base64.b64encode(png_bytes(colour=(shade, 120, 200))).decode()
