"""The local desktop provider against a stand-in input library: its life cycle and claim, its
operation runner, host files, and the masking of what it reports. Its screen, pointer, keys and text
are in test_local_input.py; what reaches a real screen is tested in test_local_desktop.py."""
import asyncio
import contextvars
import importlib.util
import json
import os
import sys
import tempfile
import threading
import types
from asyncio import run

import pytest

from tolva_computer_use.errors import DesktopError, MissingDependencyError, SandboxProvisionError
from tolva_computer_use.sandbox import local
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.sandbox.local import LocalDesktopSandbox, _HostDesktopLock

from support import secrets
from support.secrets import assert_masked
from support.waiting import wait_for

NOT_PROVISIONED = "Local desktop is not provisioned."
INIT_FAILED = ("The local desktop could not be initialized. Verify an unlocked graphical session and "
               "screen-recording/accessibility permissions.")
# A canary secret with a backslash, a quote, a letter outside ASCII and capitals.
CANARY = 'Sk-CA\\na"ry-\u00c9t\u00e9'


pytestmark = pytest.mark.usefixtures("x11_session")


# ---- life cycle -------------------------------------------------------------------------------------


def test_provisioning_checks_the_display_claims_the_host_and_announces_it(fake_gui, lock_dir, log_lines):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    run(box.provision())
    assert fake_gui.FAILSAFE is True
    # The display answers, it is captured, and the pointer is not in a fail-safe corner.
    assert [c[0] for c in fake_gui.calls] == ["size", "screenshot", "position"]
    assert box._pyautogui is fake_gui
    assert (lock_dir / "tolva-computer-use-local-desktop.lock").read_text() == str(os.getpid())
    provisioned = [line for line in log_lines() if line[2]["event"] == "local_desktop_provisioned"]
    assert len(provisioned) == 1
    name, level, fields = provisioned[0]
    assert (name, level) == ("tolva_computer_use.sandbox.local", "WARNING")
    assert (fields["environment"], fields["isolation"], fields["component"]) == ("linux", "none", "sandbox.local")
    run(box.destroy())
    assert box._pyautogui is None and box._ownership._handle is None
    run(box.provision())
    assert box._ownership._handle is not None
    run(box.destroy())


def test_provisioning_imports_the_input_library_off_the_loop(fake_gui, monkeypatch):
    """The input library's import takes a tenth of a second and more and connects to the display: the
    thread that runs the event loop (here the main one) never does it."""
    importing = []

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name != "pyautogui":
                return None
            return importlib.util.spec_from_loader(name, self)

        def create_module(self, spec):
            importing.append(threading.current_thread() is threading.main_thread())
            return fake_gui

        def exec_module(self, module):
            pass

    monkeypatch.delitem(sys.modules, "pyautogui")
    monkeypatch.setattr(sys, "meta_path", [Finder(), *sys.meta_path])
    box = LocalDesktopSandbox(None)
    run(box.provision())
    assert importing == [False] and box._pyautogui is fake_gui
    run(box.destroy())


def test_destroy_of_a_provider_never_provisioned_logs_its_line(log_lines):
    run(LocalDesktopSandbox(None).destroy())
    released = [line for line in log_lines() if line[2]["event"] == "local_desktop_released"]
    assert [(level, sorted(fields)) for _, level, fields in released] == [
        ("INFO", ["component", "event", "level", "timestamp"])]


def test_a_second_provider_is_refused_by_the_claim_while_the_first_works(sandbox, fake_gui):
    second = LocalDesktopSandbox(None)
    with pytest.raises(SandboxProvisionError, match=rf"\(PID {os.getpid()}\)"):
        run(second.provision())
    assert second._pyautogui is None
    run(sandbox.click(5, 6))
    assert fake_gui.input_calls() == [("click", (), {"x": 5, "y": 6, "button": "left"})]


@pytest.mark.parametrize("session", ["wayland", "Wayland", "WAYLAND"])
def test_a_wayland_session_is_refused_before_the_claim(fake_gui, lock_dir, monkeypatch, session):
    monkeypatch.setenv("XDG_SESSION_TYPE", session)
    with pytest.raises(SandboxProvisionError, match="requires an X11 session on Linux"):
        run(LocalDesktopSandbox(None).provision())
    assert not (lock_dir / "tolva-computer-use-local-desktop.lock").exists()
    assert fake_gui.calls == []


def test_without_a_session_type_provisioning_goes_on(fake_gui, lock_dir, monkeypatch):
    monkeypatch.delenv("XDG_SESSION_TYPE")
    box = LocalDesktopSandbox(None)
    run(box.provision())
    assert box._pyautogui is fake_gui and [c[0] for c in fake_gui.calls] == ["size", "screenshot", "position"]
    assert (lock_dir / "tolva-computer-use-local-desktop.lock").read_text() == str(os.getpid())
    run(box.destroy())


@pytest.mark.parametrize(("platform", "environment"), [("win32", "windows"), ("darwin", "mac"), ("linux", "linux")])
def test_the_environment_is_the_host_family_read_at_construction(monkeypatch, platform, environment):
    with monkeypatch.context() as patch:
        patch.setattr(sys, "platform", platform)
        box = LocalDesktopSandbox(None)
        assert local._host_environment() == environment
    assert run(box.get_environment()) == environment


def test_macos_refuses_without_screen_recording_and_skips_the_check_without_quartz(fake_gui, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(sys, "platform", "darwin")
        box = LocalDesktopSandbox(None)
    quartz = types.ModuleType("Quartz")
    quartz.CGPreflightScreenCaptureAccess = lambda: False
    monkeypatch.setitem(sys.modules, "Quartz", quartz)
    with pytest.raises(SandboxProvisionError, match="macOS Screen Recording permission is not granted"):
        run(box.provision())
    assert box._ownership._handle is None
    quartz.CGPreflightScreenCaptureAccess = lambda: 1
    run(box.provision())
    run(box.destroy())
    monkeypatch.setitem(sys.modules, "Quartz", None)
    run(box.provision())
    run(box.destroy())


def assert_provision_failure(error, cause_type):
    assert str(error) == INIT_FAILED
    assert error.code == "TOLVA-CUA-SANDBOX-PROVISION"
    assert error.debug_info["operation"] == "local.provision"
    assert isinstance(error.__cause__, cause_type)


@pytest.mark.parametrize("module, says", [
    ("pyautogui", "needs PyAutoGUI, which is not installed"),
    # PyAutoGUI imports without it, and would fail at the first capture blaming the Python version.
    ("PIL.ImageGrab", "captures the screen with Pillow, which is not installed"),
])
def test_without_a_library_of_the_extra_provisioning_names_the_extra_and_gives_the_claim_back(monkeypatch, fake_gui,
                                                                                            module, says):
    before = sys.modules.get(module)  # the stand-in of the input library, or Pillow's own
    monkeypatch.setitem(sys.modules, module, None)
    box = LocalDesktopSandbox(None)
    # A provisioning failure like any other, for the callers that catch those.
    with pytest.raises(SandboxProvisionError) as failed:
        run(box.provision())
    assert not isinstance(failed.value, MissingDependencyError)
    assert failed.value.code == "TOLVA-CUA-SANDBOX-PROVISION"
    assert failed.value.debug_info["operation"] == "local.provision"
    assert str(failed.value) == (f"The local desktop could not be initialized: the local desktop sandbox "
                                 f"(sandbox='local') {says}. Install it with: pip install 'tolva-computer-use[local]'")
    assert isinstance(failed.value.__cause__, ImportError)
    assert box._pyautogui is None and box._ownership._handle is None
    if before is None:
        monkeypatch.delitem(sys.modules, module)
    else:
        monkeypatch.setitem(sys.modules, module, before)
    run(box.provision())
    run(box.destroy())


@pytest.mark.parametrize("step", ["size", "screenshot"])
def test_a_failing_display_check_fails_provisioning_and_gives_the_claim_back(fake_gui, step):
    fake_gui.fail[step] = OSError("cannot open display")
    box = LocalDesktopSandbox(None)
    with pytest.raises(SandboxProvisionError) as failed:
        run(box.provision())
    assert_provision_failure(failed.value, OSError)
    assert box._pyautogui is None
    other = _HostDesktopLock()
    other.acquire()
    other.release()


@pytest.mark.parametrize("step", ["size", "screenshot"])
def test_a_provisioning_cancelled_while_checking_gives_the_claim_back(fake_gui, step):
    started, release = threading.Event(), threading.Event()
    fake_gui.block[step] = (started, release)
    box = LocalDesktopSandbox(None)

    async def main():
        task = asyncio.create_task(box.provision())
        await wait_for(started.is_set, f"the provisioning to reach {step}")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()

    run(main())
    assert box._pyautogui is None and box._ownership._handle is None
    other = _HostDesktopLock()
    other.acquire()
    other.release()


def test_a_destroy_during_provisioning_leaves_the_provider_unprovisioned(fake_gui):
    started, release = threading.Event(), threading.Event()
    fake_gui.block["size"] = (started, release)
    box = LocalDesktopSandbox(None)

    async def main():
        task = asyncio.create_task(box.provision())
        await wait_for(started.is_set, "the provisioning to reach the library")
        await box.destroy()
        release.set()
        with pytest.raises(SandboxProvisionError):
            await task

    run(main())
    assert box._pyautogui is None and box._ownership._handle is None


def test_the_contract_members_of_the_provider(fake_gui):
    box = LocalDesktopSandbox(None)
    assert isinstance(box, BaseSandbox)
    assert box.stream_url is None
    assert box.model_dump() == {"type": "LocalDesktopSandbox"}
    assert (box.supports_persistence, box.sandbox_id, box.deletes_snapshots) == (False, None, True)
    with pytest.raises(NotImplementedError, match=r"^LocalDesktopSandbox does not support snapshot\(\)$"):
        run(box.snapshot())
    run(box.provision())
    assert box.stream_url is None
    assert run(box.get_current_url()) == ""
    run(box.destroy())


def test_dimensions_are_integers_of_the_library_size(sandbox, fake_gui):
    fake_gui.size_value = (1280.0, 800.9)
    assert run(sandbox.get_dimensions()) == (1280, 800)
    fake_gui.fail["size"] = OSError("display gone")
    with pytest.raises(DesktopError) as failed:
        run(sandbox.get_dimensions())
    assert failed.value.debug_info["operation"] == "local.size"
    del fake_gui.fail["size"]
    assert run(sandbox.get_dimensions()) == (1280, 800)


NEEDS_DESKTOP = [
    ("get_dimensions", ()), ("screenshot", ()), ("click", (1, 2)), ("double_click", (1, 2)),
    ("right_click", (1, 2)), ("scroll", (1, 2, 0, 1)), ("move", (1, 2)), ("drag", ([{"x": 1, "y": 2}],)),
    ("left_mouse_down", ()), ("left_mouse_up", ()), ("get_cursor_position", ()), ("keypress", (12,)),
    ("type", (None,)),
]


@pytest.mark.parametrize(("operation", "args"), NEEDS_DESKTOP)
def test_desktop_actions_need_a_provisioned_desktop_before_and_after(fake_gui, operation, args):
    box = LocalDesktopSandbox(None)
    for _ in range(2):
        with pytest.raises(DesktopError) as refused:
            run(getattr(box, operation)(*args))
        assert str(refused.value) == NOT_PROVISIONED
        assert refused.value.debug_info in (None, {})
        run(box.provision())
        run(box.destroy())
    assert fake_gui.input_calls() == []


def test_what_works_without_a_desktop(fake_gui, tmp_path, pauses):
    box = LocalDesktopSandbox(None)
    assert run(box.drag([])) is None
    assert run(box.wait(1500)) is None and run(box.wait()) is None
    # A negative wait is no wait, as on every provider.
    assert run(box.wait(-5)) is None
    assert pauses == [1.5, 1.0, 0]
    assert run(box.get_current_url()) == ""
    run(box.write_file(str(tmp_path / "f.bin"), b"\x00\xff"))
    assert run(box.read_file(str(tmp_path / "f.bin"))) == b"\x00\xff"
    assert fake_gui.calls == []


# ---- the operation runner ---------------------------------------------------------------------------


def test_display_calls_run_off_the_loop_one_at_a_time_in_the_callers_context(sandbox, fake_gui):
    started, release = threading.Event(), threading.Event()
    fake_gui.block["click"] = (started, release)
    request = contextvars.ContextVar("request")
    seen = []
    fake_gui.isValidKey = lambda key: seen.append(("key", request.get(None))) or True
    moves = []

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        request.set("req-7")
        ticking = asyncio.create_task(ticker())
        click = asyncio.create_task(sandbox.click(10, 20))
        await wait_for(started.is_set, "the click to reach the library")
        # The click is blocked on the worker; the loop keeps running.
        before = ticks
        await wait_for(lambda: ticks >= before + 50, "the loop to turn while the click is blocked")
        move = asyncio.create_task(sandbox.move(30, 40))
        for _ in range(50):
            await asyncio.sleep(0)
        moves.append([c[0] for c in fake_gui.input_calls()])
        release.set()
        await asyncio.gather(click, move)
        ticking.cancel()

    run(main())
    assert moves == [["click"]]
    assert [c[0] for c in fake_gui.input_calls()] == ["click", "moveTo"]


def test_the_worker_call_sees_the_callers_context_variables(sandbox):
    request = contextvars.ContextVar("request")
    seen = []

    async def main():
        request.set("req-9")
        await sandbox._run("probe", lambda *a, **k: seen.append((request.get(None), a, k)) or "done", 1, b=2)

    run(main())
    assert seen == [("req-9", (1,), {"b": 2})]


def test_a_cancelled_caller_keeps_the_next_operation_waiting_until_its_call_returns(sandbox, fake_gui):
    started, release = threading.Event(), threading.Event()
    fake_gui.block["click"] = (started, release)
    observed = []

    async def main():
        click = asyncio.create_task(sandbox.click(10, 20))
        await wait_for(started.is_set, "the click to reach the library")
        click.cancel()
        with pytest.raises(asyncio.CancelledError):
            await click
        move = asyncio.create_task(sandbox.move(30, 40))
        for _ in range(50):
            await asyncio.sleep(0)
        observed.append([c[0] for c in fake_gui.input_calls()])
        release.set()
        await move

    run(main())
    assert observed == [["click"]]
    assert [c[0] for c in fake_gui.input_calls()] == ["click", "moveTo"]


def test_an_operation_cancelled_before_its_call_started_never_reaches_the_screen(sandbox, fake_gui):
    release = threading.Event()
    started = []

    def hold():
        started.append(1)
        release.wait(30)

    async def main():
        # More holders than the worker pool has threads: the click's call queues behind them.
        holders = [asyncio.create_task(LocalDesktopSandbox(None)._run("hold", hold)) for _ in range(64)]
        await wait_for(lambda: started, "a holder to take a worker")
        click = asyncio.create_task(sandbox.click(1, 2))
        for _ in range(20):
            await asyncio.sleep(0)
        click.cancel()
        with pytest.raises(asyncio.CancelledError):
            await click
        release.set()
        await asyncio.gather(*holders)
        await sandbox.move(3, 4)

    run(main())
    assert fake_gui.input_calls() == [("moveTo", (3, 4), {})]


async def until(event, what):
    """Lets the loop run until the threading event is set; a bounded wait."""
    deadline = asyncio.get_running_loop().time() + 10
    while not event.is_set():
        assert asyncio.get_running_loop().time() < deadline, f"gave up waiting for {what}"
        await asyncio.sleep(0.001)


# A request whose repetition runs in steps, the library call that makes its first step, and the
# calls that a caller cancelled during that first step leaves behind.
REPEATED = [
    pytest.param("scroll", (5, 6, 0, 500), "scroll", ["moveTo", "scroll"], id="scroll-notches"),
    pytest.param("scroll", (5, 6, -500, 0), "hscroll", ["moveTo", "hscroll"], id="hscroll-notches"),
    pytest.param("drag", ([{"x": i, "y": i} for i in range(1, 300)],), "mouseDown",
                 ["moveTo", "mouseDown", "mouseUp"], id="drag-points"),
    pytest.param("type", ("a" * 900,), "write", ["write"], id="typed-keys"),
]


@pytest.mark.parametrize(("operation", "args", "first", "left"), REPEATED)
def test_a_cancelled_caller_stops_the_repetition_at_the_next_step(sandbox, fake_gui, operation, args, first, left):
    started, release = threading.Event(), threading.Event()
    fake_gui.block[first] = (started, release)

    async def main():
        task = asyncio.create_task(getattr(sandbox, operation)(*args))
        await until(started, "the first step")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        # The next operation waits until the stopped one has let go of the desktop.
        await sandbox.get_cursor_position()

    run(main())
    calls = fake_gui.input_calls()
    assert [c[0] for c in calls] == left
    assert sandbox._button_held is False
    if operation == "scroll":
        assert 0 < abs(calls[1][1][0]) < 500
    if operation == "type":
        assert 0 < len(calls[0][1][0]) < 900


@pytest.mark.parametrize(("operation", "args", "library", "total"), [
    ("scroll", (5, 6, 0, 1000), "scroll", 1000),
    ("scroll", (5, 6, -1000, 0), "hscroll", -1000),
    ("type", ("b" * 1000,), "write", 1000),
])
def test_repetition_in_steps_sends_all_that_was_asked(sandbox, fake_gui, operation, args, library, total):
    run(getattr(sandbox, operation)(*args))
    steps = [c[1][0] for c in fake_gui.input_calls() if c[0] == library]
    assert len(steps) > 1
    if library == "write":
        assert "".join(steps) == args[0]
    else:
        assert sum(steps) == total


def test_destroy_gives_the_host_back_only_once_no_input_is_in_flight(fake_gui):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    started, release = threading.Event(), threading.Event()
    fake_gui.block["click"] = (started, release)
    seen = []

    async def main():
        click = asyncio.create_task(box.click(1, 2))
        await until(started, "the click")
        click.cancel()
        with pytest.raises(asyncio.CancelledError):
            await click
        destroy = asyncio.create_task(box.destroy())
        for _ in range(100):
            await asyncio.sleep(0)
        seen.append((destroy.done(), box._ownership._handle is not None))
        release.set()
        await destroy

    run(main())
    assert seen == [(False, True)]
    assert box._ownership._handle is None
    other = _HostDesktopLock()
    other.acquire()
    other.release()


def test_an_operation_queued_behind_destroy_sends_nothing(fake_gui):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    started, release = threading.Event(), threading.Event()
    fake_gui.block["click"] = (started, release)

    async def main():
        click = asyncio.create_task(box.click(1, 2))
        await until(started, "the click")
        destroy = asyncio.create_task(box.destroy())
        await asyncio.sleep(0)
        move = asyncio.create_task(box.move(3, 4))
        for _ in range(20):
            await asyncio.sleep(0)
        release.set()
        await click
        await destroy
        with pytest.raises(DesktopError, match=NOT_PROVISIONED):
            await move

    run(main())
    assert [c[0] for c in fake_gui.input_calls()] == ["click"]


def test_the_runner_returns_the_result_and_translates_a_failure(sandbox):
    assert run(sandbox._run("probe", lambda x, *, y: x + y, 2, y=3)) == 5

    def broken():
        raise ValueError("no such window")

    with pytest.raises(DesktopError) as failed:
        run(sandbox._run("Probe Word", broken))
    error = failed.value
    assert str(error) == ("The desktop action could not be completed. Please run the task again; if it keeps "
                          "failing, check that the sandbox is still running.")
    assert error.code == "TOLVA-CUA-DESKTOP"
    assert error.debug_info["operation"] == "local.Probe Word"
    assert error.debug_info["original_message"] == "no such window"
    assert isinstance(error.__cause__, ValueError)
    assert run(sandbox._run("probe", lambda: "free again")) == "free again"


@pytest.mark.parametrize(("failing", "operation", "args", "word"), [
    ("screenshot", "screenshot", (), "screenshot"),
    ("click", "click", (1, 2), "click"),
    ("doubleClick", "double_click", (1, 2), "double click"),
    ("click", "right_click", (1, 2), "click"),
    ("hscroll", "scroll", (1, 2, 3, 0), "scroll"),
    ("moveTo", "move", (1, 2), "move"),
    ("mouseDown", "drag", ([{"x": 1, "y": 2}],), "drag"),
    ("mouseDown", "left_mouse_down", (), "mouse down"),
    ("mouseUp", "left_mouse_up", (3, 4), "mouse up"),
    ("position", "get_cursor_position", (), "cursor position"),
    ("press", "keypress", ("enter",), "keypress"),
    ("hotkey", "keypress", ("ctrl+c",), "hotkey"),
    ("write", "type", ("plain text",), "type"),
])
def test_a_failing_library_call_is_a_desktop_error_naming_the_operation(sandbox, fake_gui, failing, operation,
                                                                        args, word):
    fake_gui.fail[failing] = RuntimeError("library failure")
    with pytest.raises(DesktopError) as failed:
        run(getattr(sandbox, operation)(*args))
    assert failed.value.debug_info["operation"] == f"local.{word}"
    assert isinstance(failed.value.__cause__, RuntimeError)
    # Never tried again: a failed input call may already have reached the screen.
    assert [c[0] for c in fake_gui.calls].count(failing) == 1


# ---- host files ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["relative/file", "./x", "~/x", ""])
def test_relative_paths_are_refused_provisioned_or_not(sandbox, path):
    for box in (sandbox, LocalDesktopSandbox(None)):
        for call in (box.read_file(path), box.write_file(path, b"x")):
            with pytest.raises(DesktopError) as refused:
                run(call)
            assert str(refused.value) == "Local file paths must be absolute."
            assert refused.value.debug_info in (None, {})


def test_windows_paths_need_a_drive_and_a_root(monkeypatch, tmp_path):
    with monkeypatch.context() as patch:
        patch.setattr(sys, "platform", "win32")
        box = LocalDesktopSandbox(None)
    with pytest.raises(DesktopError, match="must be absolute"):
        run(box.read_file("\\Users\\me\\file.txt"))
    with pytest.raises(DesktopError) as failed:
        run(box.read_file("C:\\Users\\me\\no-such-file.txt"))
    assert isinstance(failed.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize(("call", "cause"), [
    (lambda box, tmp: box.read_file(str(tmp / "missing.bin")), FileNotFoundError),
    # A missing parent is made, but not in place of a file.
    (lambda box, tmp: box.write_file(str(tmp / "plain" / "f.bin"), b"x"), FileExistsError),
    # The kernel refuses to read what is not mapped.
    (lambda box, tmp: box.read_file("/proc/self/mem"), OSError),
])
def test_host_file_errors_are_desktop_errors_raised_from_the_system_s(tmp_path, call, cause):
    """As on every provider: a caller catches the sandbox's error, and reads the system's in its cause."""
    (tmp_path / "plain").write_bytes(b"kept")
    with pytest.raises(DesktopError) as failed:
        run(call(LocalDesktopSandbox(None), tmp_path))
    assert isinstance(failed.value.__cause__, cause)
    assert failed.value.debug_info["operation"] in ("local.read_file", "local.write_file")
    assert (tmp_path / "plain").read_bytes() == b"kept"


def test_writes_replace_the_content(tmp_path):
    box = LocalDesktopSandbox(None)
    target = tmp_path / "f.bin"
    target.write_bytes(b"a much longer earlier content")
    run(box.write_file(target, bytearray(b"new")))
    assert run(box.read_file(target)) == b"new"


def not_regular(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    return {"directory": (str(tmp_path), "a directory"), "fifo": (str(fifo), "a FIFO"),
            "endless": ("/dev/zero", "a character device")}


@pytest.mark.parametrize("kind", ["directory", "fifo", "endless"])
def test_only_regular_files_are_read(tmp_path, kind):
    path, described = not_regular(tmp_path)[kind]
    with pytest.raises(DesktopError) as refused:
        run(LocalDesktopSandbox(None).read_file(path))
    assert str(refused.value) == f"Invalid argument for read_file: path must name a regular file, got {described}."


@pytest.fixture
def bounded(clean_settings_env):
    from tolva_computer_use.config import TolvaComputerUseConfig

    return lambda limit: LocalDesktopSandbox(TolvaComputerUseConfig(read_file_max_bytes=limit))


@pytest.mark.parametrize(("size", "limit"), [(11, 10), (4097, 4096), (3 * 2**20 + 1, 3 * 2**20)])
def test_a_file_over_the_read_bound_is_refused_with_its_size(tmp_path, bounded, size, limit):
    path = tmp_path / "big.bin"
    path.write_bytes(b"x" * size)
    with pytest.raises(DesktopError) as refused:
        run(bounded(limit).read_file(str(path)))
    assert str(refused.value) == (f"The file is too large to read: {size} bytes, over the bound of {limit} bytes "
                                  "(the setting read_file_max_bytes).")
    path.write_bytes(b"y" * limit)
    assert run(bounded(limit).read_file(str(path))) == b"y" * limit


def test_the_default_read_bound_is_a_hundred_mebibytes(tmp_path):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(100 * 2**20 + 1)
    with pytest.raises(DesktopError, match=r"104857601 bytes, over the bound of 104857600 bytes"):
        run(LocalDesktopSandbox(None).read_file(str(path)))


def test_the_bound_counts_what_is_read_not_the_size_the_file_claims(bounded):
    # Files of /proc claim no size at all.
    assert os.stat("/proc/self/status").st_size == 0
    with pytest.raises(DesktopError, match=r"^The file is too large to read: more than 16 bytes, over the bound"):
        run(bounded(16).read_file("/proc/self/status"))
    assert run(bounded(2**20).read_file("/proc/self/status")).startswith(b"Name:")


def test_a_read_runs_in_chunks_off_the_loop_and_stops_when_cancelled(tmp_path, monkeypatch):
    path = tmp_path / "big.bin"
    path.write_bytes(os.urandom(5 * 2**20))
    reads, closed = [], threading.Event()
    started, release = threading.Event(), threading.Event()
    real_read, real_close = os.read, os.close

    def read(fd, n):
        reads.append(n)
        if len(reads) == 2:
            started.set()
            release.wait(30)
        return real_read(fd, n)

    def close(fd):
        real_close(fd)
        closed.set()

    monkeypatch.setattr(os, "read", read)
    monkeypatch.setattr(os, "close", close)

    async def main():
        task = asyncio.create_task(LocalDesktopSandbox(None).read_file(str(path)))
        await until(started, "the second chunk")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        await until(closed, "the file to be closed")

    run(main())
    assert len(reads) == 2 and all(n < 5 * 2**20 for n in reads)
    assert run(LocalDesktopSandbox(None).read_file(str(path))) == path.read_bytes()


# ---- secrets ------------------------------------------------------------------------------------------------


@pytest.fixture
def canary():
    with secrets.active({"API_KEY": CANARY}):
        yield CANARY


def test_refusals_and_translated_errors_never_carry_a_secret(sandbox, fake_gui, canary):
    for keys in (canary, [canary], ["ctrl", canary], f"ctrl+{canary}"):
        with pytest.raises(DesktopError) as refused:
            run(sandbox.keypress(keys))
        assert_masked(str(refused.value), canary)
        if not isinstance(keys, str):
            assert "'***'] holds a key name the desktop does not know" in str(refused.value)
    fake_gui.fail["write"] = RuntimeError(f"typing {canary} failed")
    with pytest.raises(DesktopError) as failed:
        run(sandbox.type("plain"))
    assert_masked(json.dumps(failed.value.debug_info, ensure_ascii=False), canary)
    assert "***" in failed.value.debug_info["original_message"]


def test_log_lines_of_the_provider_never_carry_a_secret(fake_gui, fake_clipboard, log_lines, canary):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    copy = fake_clipboard.copy

    def copy_then_fail(text):
        if text == "previous":
            raise RuntimeError(f"restoring failed near {canary}")
        copy(text)

    fake_clipboard.copy = copy_then_fail
    run(box.type(canary))
    run(box.left_mouse_down())
    fake_gui.fail["mouseUp"] = RuntimeError(canary)
    run(box.destroy())
    lines = log_lines()
    events = {fields["event"] for _, _, fields in lines}
    assert {"local_clipboard_restore_failed", "local_mouse_release_failed"} <= events
    assert_masked(json.dumps([fields for _, _, fields in lines], ensure_ascii=False), canary)


def test_claim_refusals_never_carry_a_secret(monkeypatch, tmp_path, canary):
    directory = tmp_path / canary
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    first = _HostDesktopLock()
    first.acquire()
    (directory / "tolva-computer-use-local-desktop.lock").write_text(canary)
    with pytest.raises(SandboxProvisionError) as refused:
        _HostDesktopLock().acquire()
    assert str(refused.value).startswith("Another local desktop session (PID ***)")
    first.release()
    victim = tmp_path / "victim"
    victim.write_text("x")
    (directory / "tolva-computer-use-local-desktop.lock").unlink()
    os.link(victim, directory / "tolva-computer-use-local-desktop.lock")
    with pytest.raises(SandboxProvisionError) as refused:
        _HostDesktopLock().acquire()
    assert_masked(str(refused.value), canary)
    assert "***" in str(refused.value)
