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


@pytest.mark.parametrize("call, error", [
    (lambda d: d.drag((1,), (30, 40)), IndexError),
    (lambda d: d.scroll("up", 1, at=(1, 2, 3)), ValueError),
    (lambda d: d.scroll("sideways", 1), ValueError),
    (lambda d: d.click(1, 1, count=0), ValueError),
    (lambda d: d.click(1, 1, count=1.5), TypeError),
    (lambda d: d.click(1, 1, count=101), DesktopError),
    (lambda d: d.click(1, 1, count=10**9), DesktopError),
])
def test_malformed_arguments_are_refused_before_the_sandbox_is_called(kit, open_session, call, error):
    async def body(session):
        await session.sandbox.prepare()
        with pytest.raises(error):
            await call(session.desktop)

    desktop_session(kit, open_session, body)
    assert [c[0] for c in kit.sandboxes[0].calls] == ["provision", "destroy"]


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
        with pytest.raises(DesktopError) as refused:
            await session.desktop.click(1, 1, count=101)
        await session.desktop.click(1, 1, button="middle", count=100)
        return str(refused.value)

    assert desktop_session(kit, open_session, body) == "Invalid argument for click: count is 101 clicks, over the " \
                                                       "bound of 100."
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


def test_a_scroll_without_a_point_turns_the_wheel_where_the_pointer_is(kit, open_session, local_desktop, xev):
    at = xev.point(150, 120)
    local_desktop.move_pointer(*at)

    async def body(session):
        await session.sandbox.prepare()
        await session.desktop.scroll("down", 2)

    real(kit, open_session, body)
    assert presses(xev, 4) == [("ButtonPress", 5, *at), ("ButtonRelease", 5, *at)] * 2
    assert local_desktop.pointer() == at


@pytest.mark.parametrize("count", [1001, 10**6])
def test_a_scroll_over_the_notch_bound_is_refused_before_anything_moves(kit, open_session, local_desktop, xev, count):
    at = xev.point(150, 120)

    async def body(session):
        await session.sandbox.prepare()
        with pytest.raises(DesktopError) as refused:
            await session.desktop.scroll("up", count, at=at)
        return str(refused.value)

    before = local_desktop.pointer()
    assert real(kit, open_session, body) == (f"Invalid argument for scroll: scroll_y is {count} wheel notches, "
                                             "over the bound of 1000.")
    assert local_desktop.pointer() == before
    assert xev.buttons() == []
