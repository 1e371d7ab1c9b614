"""The desktop accessor drives the session's sandbox directly. On the real X desktop, read back by a
real X client (xev): click counts and buttons, the four scroll directions in any letter case, drags,
the pointer and the screen; on the test sandbox, exactly what each operation hands the sandbox."""
import asyncio

import pytest

from tolva_computer_use.errors import DesktopError, SessionNotReadyError
from tolva_computer_use.session.manager import SessionManager

from support.x_desktop import presses

NOT_READY = ("sandbox.prepare() must be called before using desktop methods. "
             "Call await session.sandbox.prepare() first.")

OPERATIONS = [
    ("move", (1, 2)), ("click", (1, 2)), ("drag", ((1, 2), (3, 4))), ("scroll", ("up", 1)), ("type", ("x",)),
    ("keys", ("ctrl+c",)), ("screenshot", ()), ("cursor", ()), ("read_file", ("/tmp/x",)),
    ("write_file", ("/tmp/x", b"x")), ("wait", (1,)),
]


def desktop_session(kit, open_session, body, **settings):
    manager = SessionManager(kit.settings(**settings))

    async def main():
        async with open_session(manager) as session:
            return await body(session)

    return asyncio.run(main())


@pytest.mark.parametrize("name, args", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_every_operation_needs_a_prepared_sandbox(kit, open_session, name, args):
    async def body(session):
        refusals = []
        with pytest.raises(SessionNotReadyError) as before:
            await getattr(session.desktop, name)(*args)
        refusals.append(str(before.value))
        await session.sandbox.prepare()
        await session.sandbox.cleanup()
        with pytest.raises(SessionNotReadyError) as after:
            await getattr(session.desktop, name)(*args)
        refusals.append(str(after.value))
        return refusals

    assert desktop_session(kit, open_session, body) == [NOT_READY, NOT_READY]
    (box,) = kit.sandboxes
    assert [c[0] for c in box.calls] == ["provision", "destroy"]


def test_each_operation_hands_the_sandbox_one_call(kit, open_session, tmp_path):
    path = tmp_path / "note.txt"

    async def body(session):
        await session.sandbox.prepare()
        d = session.desktop
        await d.move(5, 6)
        await d.drag((1, 2), (30, 40))
        await d.scroll("up", 3)
        await d.scroll("down", 3, at=(100, 200))
        await d.keys("ctrl+c")
        await d.type("hello")
        await d.wait(500)
        await d.write_file(str(path), b"data")
        out = (await d.screenshot(), await d.cursor(), await d.read_file(str(path)))
        return out

    shot, cursor, data = desktop_session(kit, open_session, body)
    (box,) = kit.sandboxes
    assert [c for c in box.calls if c[0] not in ("provision", "destroy")] == [
        ("move", 5, 6), ("drag", [{"x": 1, "y": 2}, {"x": 30, "y": 40}]), ("get_cursor_position",),
        ("scroll", 640, 400, 0, 3),
        ("scroll", 100, 200, 0, -3), ("keypress", "ctrl+c"), ("type", "hello"), ("wait", 500),
        ("write_file", str(path), b"data"), ("screenshot",), ("get_cursor_position",), ("read_file", str(path)),
    ]
    assert shot[:8] == b"\x89PNG\r\n\x1a\n" and cursor == (640, 400) and data == b"data"


CLICKS_RANGE = "count must be from 1 to 100, got "
NOTCHES_RANGE = "count must be from -1000 to 1000, got "
PAUSE_RANGE = "duration_ms must be a number of milliseconds from 0 to 2592000000 (30 days), got "
PAUSE_KIND = "duration_ms must be a number of milliseconds (an int or a float), not "

MALFORMED = [
    ("drag((1,), (30, 40))", lambda d: d.drag((1,), (30, 40)), ValueError,
     "from_ must be an (x, y) pair, got 1 values"),
    ("drag((1, 2), (3,))", lambda d: d.drag((1, 2), (3,)), ValueError, "to must be an (x, y) pair, got 1 values"),
    ("drag((1, 2, 3), ...)", lambda d: d.drag((1, 2, 3), (4, 5)), ValueError,
     "from_ must be an (x, y) pair, got 3 values"),
    ("drag(1, 2)", lambda d: d.drag(1, 2), TypeError, "from_ must be an (x, y) pair, not int"),
    ("drag('ab', ...)", lambda d: d.drag("ab", (1, 2)), TypeError, "from_ must be an (x, y) pair, not str"),
    ("drag(..., None)", lambda d: d.drag((1, 2), None), TypeError, "to must be an (x, y) pair, not NoneType"),
    ("scroll at 3 values", lambda d: d.scroll("up", 1, at=(1, 2, 3)), ValueError,
     "at must be an (x, y) pair, got 3 values"),
    ("scroll at int", lambda d: d.scroll("up", 1, at=5), TypeError, "at must be an (x, y) pair, not int"),
    ("scroll at text", lambda d: d.scroll("up", 1, at="12"), TypeError, "at must be an (x, y) pair, not str"),
    ("scroll sideways", lambda d: d.scroll("sideways", 1), ValueError,
     'direction must be "up", "down", "left" or "right", got \'sideways\''),
    ("scroll 10**20", lambda d: d.scroll("up", 10**20), ValueError, f"{NOTCHES_RANGE}{10**20}"),
    ("scroll -10**20", lambda d: d.scroll("left", -10**20), ValueError, f"{NOTCHES_RANGE}{-10**20}"),
    ("scroll 1001", lambda d: d.scroll("down", 1001), ValueError, f"{NOTCHES_RANGE}1001"),
    ("scroll 1.0", lambda d: d.scroll("up", 1.0), TypeError, "count must be an int, not float"),
    ("click count 0", lambda d: d.click(1, 1, count=0), ValueError, f"{CLICKS_RANGE}0"),
    ("click count 1.5", lambda d: d.click(1, 1, count=1.5), TypeError, "count must be an int, not float"),
    ("click count 101", lambda d: d.click(1, 1, count=101), ValueError, f"{CLICKS_RANGE}101"),
    ("click count 10**9", lambda d: d.click(1, 1, count=10**9), ValueError, f"{CLICKS_RANGE}1000000000"),
    ("click count 10**20", lambda d: d.click(1, 1, button="right", count=10**20), ValueError,
     f"{CLICKS_RANGE}{10**20}"),
    ("wait 10**400", lambda d: d.wait(10**400), ValueError, f"{PAUSE_RANGE}{10**400}"),
    ("wait 31 days", lambda d: d.wait(31 * 86_400_000), ValueError, f"{PAUSE_RANGE}2678400000"),
    ("wait -1", lambda d: d.wait(-1), ValueError, f"{PAUSE_RANGE}-1"),
    ("wait nan", lambda d: d.wait(float("nan")), ValueError, f"{PAUSE_RANGE}nan"),
    ("wait text", lambda d: d.wait("5"), TypeError, f"{PAUSE_KIND}str"),
    ("wait bool", lambda d: d.wait(True), TypeError, f"{PAUSE_KIND}bool"),
]


@pytest.mark.parametrize("call, error, message", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_arguments_are_refused_before_the_sandbox_is_called(kit, open_session, call, error, message):
    async def body(session):
        await session.sandbox.prepare()
        with pytest.raises(error) as refused:
            await call(session.desktop)
        return str(refused.value)

    assert desktop_session(kit, open_session, body) == message
    assert [c[0] for c in kit.sandboxes[0].calls] == ["provision", "destroy"]


@pytest.mark.parametrize("call, calls", [
    (lambda d: d.click(1, 1, button="right", count=100), [("click", 1, 1, "right")] * 100),
    (lambda d: d.scroll("up", 1000), [("get_cursor_position",), ("scroll", 640, 400, 0, 1000)]),
    (lambda d: d.scroll("UP", -1000, at=[5, 6]), [("scroll", 5, 6, 0, -1000)]),
    (lambda d: d.drag([1, 2], (3, 4)), [("drag", [{"x": 1, "y": 2}, {"x": 3, "y": 4}])]),
    (lambda d: d.wait(0.5), [("wait", 0.5)]),
], ids=["most-clicks", "most-notches", "fewest-notches", "lists-as-points", "short-pause"])
def test_the_largest_counts_and_any_pair_pass(kit, open_session, call, calls):
    async def body(session):
        await session.sandbox.prepare()
        await call(session.desktop)

    desktop_session(kit, open_session, body)
    assert kit.sandboxes[0].calls[1:-1] == calls


@pytest.mark.parametrize("operation, args, failure, reason", [
    ("read_file", lambda tmp: (str(tmp),), None, "Is a directory"),
    ("read_file", lambda tmp: (str(tmp / "missing.bin"),), None, "No such file or directory"),
    ("read_file", lambda tmp: (str(tmp / "huge.bin"),), MemoryError(), "too large to hold in memory"),
    ("read_file", lambda tmp: (str(tmp / "odd.bin"),), KeyError("odd"), "KeyError"),
    ("write_file", lambda tmp: (str(tmp), b"x"), None, "Is a directory"),
    ("write_file", lambda tmp: (str(tmp / "no-dir" / "f.bin"), b"x"), None, "No such file or directory"),
], ids=["read-directory", "read-missing", "read-out-of-memory", "read-other", "write-directory", "write-no-dir"])
def test_a_file_that_cannot_be_used_is_the_kits_error_naming_it(kit, open_session, tmp_path, operation, args, failure,
                                                                reason):
    args = args(tmp_path)

    async def body(session):
        await session.sandbox.prepare()
        if failure is not None:
            kit.sandboxes[0].fail[operation] = failure
        with pytest.raises(DesktopError) as refused:
            await getattr(session.desktop, operation)(*args)
        return refused.value

    error = desktop_session(kit, open_session, body)
    what = "read from the sandbox" if operation == "read_file" else "written in the sandbox"
    assert str(error) == (f"The file {args[0]!r} could not be {what} ({reason}). Check that the path names a regular "
                          "file the sandbox can use.")
    assert error.debug_info["operation"] == f"desktop.{operation}"
    assert type(error.__cause__).__name__ == (type(failure).__name__ if failure is not None else
                                              ("IsADirectoryError" if reason == "Is a directory" else
                                               "FileNotFoundError"))


def test_a_file_error_names_no_secret_of_the_session(kit, open_session, tmp_path):
    secret = "hunter2-Zq7"
    path = tmp_path / secret

    async def body(session):
        await session.sandbox.prepare()
        with pytest.raises(DesktopError) as refused:
            await session.desktop.read_file(str(path))
        return refused.value

    error = desktop_session(kit, open_session, body, sensitive_data={"PASSWORD": secret})
    assert secret not in str(error) and secret not in repr(error.debug_info)
    assert "could not be read from the sandbox (No such file or directory)" in str(error)


def test_a_scroll_without_a_point_on_a_sandbox_that_cannot_tell_turns_at_the_origin(kit, open_session):
    async def unsupported():
        raise NotImplementedError("ProbeSandbox does not support get_cursor_position()")

    async def body(session):
        await session.sandbox.prepare()
        kit.sandboxes[0].get_cursor_position = unsupported
        await session.desktop.scroll("left", 2)

    desktop_session(kit, open_session, body)
    assert [c for c in kit.sandboxes[0].calls if c[0] == "scroll"] == [("scroll", 0, 0, -2, 0)]


def test_a_click_count_over_its_bound_names_the_count_and_the_bound(kit, open_session):
    async def body(session):
        await session.sandbox.prepare()
        with pytest.raises(ValueError) as refused:
            await session.desktop.click(1, 1, count=101)
        await session.desktop.click(1, 1, button="middle", count=100)
        return str(refused.value)

    assert desktop_session(kit, open_session, body) == f"{CLICKS_RANGE}101"
    assert [c for c in kit.sandboxes[0].calls if c[0] == "click"] == [("click", 1, 1, "middle")] * 100


def test_a_provider_error_reaches_the_caller_unchanged_and_the_next_call_works(kit, open_session):
    refusal = DesktopError("The key could not be typed.")

    async def body(session):
        await session.sandbox.prepare()
        kit.sandboxes[0].fail["type"] = [refusal]
        with pytest.raises(DesktopError) as raised:
            await session.desktop.type("\u2603")
        await session.desktop.type("ok")
        return raised.value

    assert desktop_session(kit, open_session, body) is refusal
    assert kit.sandboxes[0].state["typed"] == "ok"


# ---- on the real X desktop -----------------------------------------------------------------------


def real(kit, open_session, body):
    return desktop_session(kit, open_session, body, sandbox="local")


# X buttons: 1 left, 2 middle, 3 right.
CLICKS = [
    ({}, [1]),
    ({"button": "right"}, [3]),
    ({"count": 2}, [1, 1]),
    ({"button": "right", "count": 2}, [3, 3]),
    ({"button": "middle", "count": 3}, [2, 2, 2]),
]


@pytest.mark.parametrize("kwargs, buttons", CLICKS, ids=["left", "right", "double", "double-right", "triple-middle"])
def test_clicks_reach_an_x_client_with_their_button_and_count(kit, open_session, local_desktop, xev, kwargs,
                                                              buttons):
    at = xev.point(60, 70)

    async def body(session):
        await session.sandbox.prepare()
        await session.desktop.click(*at, **kwargs)

    real(kit, open_session, body)
    expected = []
    for button in buttons:
        expected += [("ButtonPress", button, *at), ("ButtonRelease", button, *at)]
    assert presses(xev, len(expected)) == expected


# X wheel buttons: 4 up, 5 down, 6 left, 7 right.
SCROLLS = [("up", 4), ("DOWN", 5), ("Left", 6), ("right", 7)]


@pytest.mark.parametrize("direction, button", SCROLLS, ids=[s[0] for s in SCROLLS])
def test_each_scroll_direction_turns_its_own_wheel(kit, open_session, local_desktop, xev, direction, button):
    at = xev.point(150, 120)

    async def body(session):
        await session.sandbox.prepare()
        await session.desktop.scroll(direction, 2, at=at)

    real(kit, open_session, body)
    assert presses(xev, 4) == [("ButtonPress", button, *at), ("ButtonRelease", button, *at)] * 2
    assert local_desktop.pointer() == at


def test_a_drag_presses_at_its_start_and_releases_at_its_end(kit, open_session, local_desktop, xev):
    start, end = xev.point(40, 40), xev.point(300, 200)

    async def body(session):
        await session.sandbox.prepare()
        await session.desktop.drag(start, end)
        await session.desktop.move(*xev.point(10, 10))
        return await session.desktop.cursor(), await session.desktop.screenshot()

    cursor, shot = real(kit, open_session, body)
    assert presses(xev, 2) == [("ButtonPress", 1, *start), ("ButtonRelease", 1, *end)]
    assert cursor == xev.point(10, 10)
    assert shot[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(shot[16:20], "big"), int.from_bytes(shot[20:24], "big")) == (1280, 800)


def test_files_go_through_the_desktop_to_the_hosts_file_system(kit, open_session, local_desktop, tmp_path):
    path = tmp_path / "from-the-desktop.bin"

    async def body(session):
        await session.sandbox.prepare()
        await session.desktop.write_file(str(path), b"\x00\x01 written")
        return await session.desktop.read_file(str(path))

    assert real(kit, open_session, body) == b"\x00\x01 written"


def test_a_directory_read_from_the_host_desktop_is_the_kits_error(kit, open_session, local_desktop, tmp_path):
    async def body(session):
        await session.sandbox.prepare()
        with pytest.raises(DesktopError):
            await session.desktop.read_file(str(tmp_path))

    real(kit, open_session, body)
