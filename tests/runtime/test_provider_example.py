"""A provider class written in C++ with the runtime's helpers behaves as its Python twin.

`ExampleDesktop` (tests/ext/example.cpp) and `PyExampleDesktop` below drive the same blocking
library the same way: each call on a worker thread in the caller's context, a failure raised as the
kit's DesktopError from the original, the kit's own errors and cancellation untouched, the reads
retried by the kit's desktop policy. Every case runs against both.
"""

import asyncio
import contextvars
import inspect
import random
import sys
import threading
import types

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use._error_translation import as_sdk_error
from tolva_computer_use.observability.retries import retry_desktop

from support.waiting import wait_for

LIBRARY = "example_desktop_library"
caller = contextvars.ContextVar("caller", default=None)


class PyExampleDesktop:
    """The Python twin of tolva_testing.example.ExampleDesktop."""

    library = LIBRARY

    def _lib(self, name):
        return getattr(sys.modules[self.library], name)

    async def _as_desktop(self, operation, fn, *args, **kwargs):
        try:
            return await asyncio.to_thread(fn, *args, **kwargs)
        except Exception as exc:
            error = as_sdk_error(exc, operation=operation, error_cls=E.DesktopError)
            if error is exc:
                raise
            raise error from exc

    @retry_desktop()
    async def screenshot(self):
        return await self._as_desktop("example.screenshot", self._lib("screenshot"))

    @retry_desktop()
    async def screen_size(self):
        return await self._as_desktop("example.size", self._lib("size"))

    @retry_desktop()
    async def cursor(self):
        return await self._as_desktop("example.cursor", self._lib("position"))

    async def click(self, x, y, button="left"):
        return await self._as_desktop("example.click", self._lib("click"), x, y, button=button)

    async def double_click(self, x, y):
        return await self._as_desktop("example.double click", self._lib("click"), x, y, clicks=2)

    async def move(self, x, y):
        return await self._as_desktop("example.move", self._lib("move_to"), x, y)

    async def scroll(self, x, y, amount=1):
        return await self._as_desktop("example.scroll", self._lib("scroll"), amount, x=x, y=y)

    async def type_text(self, text, *, interval=0.0):
        return await self._as_desktop("example.type", self._lib("write"), text, interval=interval)

    async def press(self, *keys):
        return await self._as_desktop("example.key", self._lib("hotkey"), *keys)

    @retry_desktop()
    async def read_file(self, path):
        return await self._as_desktop("example.read file", self._lib("read"), path)

    async def write_file(self, path, data):
        return await self._as_desktop("example.write file", self._lib("write_file"), path, data)

    async def wait(self, ms):
        await asyncio.sleep(ms / 1000)


class FakeLibrary(types.ModuleType):
    """A blocking desktop library: records each call with its thread and the caller's context value.

    `failures[name]` lists exceptions to raise on the next calls of `name`, in order.
    """

    FUNCTIONS = ("screenshot", "size", "position", "click", "move_to", "scroll", "write", "hotkey", "read",
                 "write_file")

    def __init__(self):
        super().__init__(LIBRARY)
        self.calls = []
        self.failures = {}
        for name in self.FUNCTIONS:
            setattr(self, name, self._function(name))

    def _function(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs, threading.current_thread() is threading.main_thread(),
                               caller.get()))
            pending = self.failures.get(name)
            if pending:
                raise pending.pop(0)
            return f"{name}-result"
        return call


@pytest.fixture(params=["cpp", "python"])
def desktop(request, monkeypatch):
    library = FakeLibrary()
    monkeypatch.setitem(sys.modules, LIBRARY, library)
    # No real pauses between attempts.
    monkeypatch.setattr(random, "uniform", lambda low, high: 0)
    monkeypatch.setattr(asyncio, "sleep", _no_sleep(asyncio.sleep))
    if request.param == "cpp":
        from tolva_testing.example import ExampleDesktop
        instance = ExampleDesktop()
    else:
        instance = PyExampleDesktop()
    return instance, library


def _no_sleep(sleep):
    async def quick(delay, result=None):
        return await sleep(0, result)
    return quick


CALLS = [
    (("screenshot",), {}, ("screenshot", (), {})),
    (("click", 3, 4), {}, ("click", (3, 4), {"button": "left"})),
    (("click", 3, 4), {"button": "right"}, ("click", (3, 4), {"button": "right"})),
    (("double_click", 1, 2), {}, ("click", (1, 2), {"clicks": 2})),
    (("scroll", 5, 6), {"amount": -3}, ("scroll", (-3,), {"x": 5, "y": 6})),
    (("type_text", "héllo"), {"interval": 0.5}, ("write", ("héllo",), {"interval": 0.5})),
    (("press", "ctrl", "c"), {}, ("hotkey", ("ctrl", "c"), {})),
    (("write_file", "/tmp/a", b"\x00data"), {}, ("write_file", ("/tmp/a", b"\x00data"), {})),
]


@pytest.mark.parametrize(("call", "kwargs", "expected"), CALLS)
def test_calls_reach_the_library_on_a_worker_in_the_callers_context(desktop, call, kwargs, expected):
    instance, library = desktop
    name, *args = call

    async def main():
        caller.set("task-7")
        return await getattr(instance, name)(*args, **kwargs)

    assert asyncio.run(main()) == f"{expected[0]}-result"
    (recorded,) = library.calls
    assert recorded == (*expected, False, "task-7")


def test_same_surface_as_the_twin(desktop):
    instance, _ = desktop
    for name in ("screenshot", "click", "scroll", "type_text", "press", "read_file", "wait"):
        method = getattr(type(instance), name)
        twin = getattr(PyExampleDesktop, name)
        assert inspect.iscoroutinefunction(method)
        assert str(inspect.signature(method)) == str(inspect.signature(twin)), name


@pytest.mark.parametrize("raw", [OSError("display gone"), KeyError("k")])
def test_a_library_failure_becomes_the_kits_error_raised_from_it(desktop, raw):
    instance, library = desktop
    library.failures["click"] = [raw]
    with pytest.raises(E.DesktopError) as info:
        asyncio.run(instance.click(1, 1))
    assert info.value.__cause__ is raw
    assert info.value.debug_info["operation"] == "example.click"
    assert len(library.calls) == 1  # input is never retried


def test_the_kits_own_error_and_cancellation_pass_untouched(desktop):
    instance, library = desktop
    own = E.SessionBusyError()
    library.failures["move_to"] = [own]
    with pytest.raises(E.SessionBusyError) as info:
        asyncio.run(instance.move(0, 0))
    assert info.value is own

    gate = threading.Event()

    def blocking(*args, **kwargs):
        gate.wait(10)
        return "late"

    library.write = blocking

    async def main():
        task = asyncio.ensure_future(instance.type_text("x"))
        await asyncio.sleep(0)
        task.cancel()
        try:
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            gate.set()

    asyncio.run(main())


def test_reads_are_retried_by_the_desktop_policy(desktop):
    instance, library = desktop
    library.failures["read"] = [OSError("busy")]
    assert asyncio.run(instance.read_file("/etc/hostname")) == "read-result"
    assert [c[0] for c in library.calls] == ["read", "read"]
    library.failures["screenshot"] = [OSError("busy"), OSError("still busy")]
    library.calls.clear()
    with pytest.raises(E.DesktopError):
        asyncio.run(instance.screenshot())
    assert len(library.calls) == 2


def test_the_event_loop_stays_free_while_the_library_blocks(desktop):
    instance, library = desktop
    entered, gate = threading.Event(), threading.Event()

    def blocking(*args, **kwargs):
        entered.set()
        gate.wait(10)
        return "done"

    library.hotkey = blocking

    async def main():
        task = asyncio.ensure_future(instance.press("enter"))
        ticks = 0
        await wait_for(entered.is_set, "the call to block its worker")
        for _ in range(5):  # the loop goes on turning while the call blocks its worker
            await asyncio.sleep(0)
            ticks += 1
        gate.set()
        return await task, ticks

    assert asyncio.run(main()) == ("done", 5)
