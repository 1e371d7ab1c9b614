"""The Agent S agent's structured actions performed on a sandbox and described for their step event.

Each kind of action is performed on the host's own desktop (the suite's Xvfb display) and read back
from what reached the screen: button and key events seen by a real X client (xev), the pointer where
xdotool finds it, text typed into a real xterm. A recording sandbox stands in only where the order
and kinds of the arguments handed to the sandbox are the point."""

import asyncio
import copy

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.agent.agent_s import _action_to_detail as detail_of
from tolva_computer_use.agent.agent_s import _execute_action
from tolva_computer_use.agent.agent_s import _parse_pyautogui as parse
from tolva_computer_use.sandbox.local import LocalDesktopSandbox

from support.sandboxes import RecordingSandbox
from support.waiting import wait_until
from support.x_desktop import presses

SECRET = "s3cr\u00ebt-\\'value"


def execute(sandbox, action, sensitive_data=None):
    return asyncio.run(_execute_action(sandbox, action, sensitive_data))


@pytest.fixture
def sandbox(desktop, lock_dir):
    box = LocalDesktopSandbox(None)
    asyncio.run(box.provision())
    yield box
    asyncio.run(box.destroy())


# ---- on the real desktop ----------------------------------------------------------------------------


def at(kind, p, **extra):
    return {"type": kind, "x": p[0], "y": p[1], **extra}


def clicks(button, p, times=1):
    return [("ButtonPress", button, *p), ("ButtonRelease", button, *p)] * times


# (action at a point, the button events it gives there)
POINTER_ACTIONS = [
    (lambda p: at("click", p), lambda p: clicks(1, p)),
    (lambda p: at("click", p, button="left"), lambda p: clicks(1, p)),
    (lambda p: at("click", p, button="middle"), lambda p: clicks(2, p)),
    (lambda p: at("right_click", p), lambda p: clicks(3, p)),
    (lambda p: at("double_click", p), lambda p: clicks(1, p, 2)),
    # Wheel buttons: 4 up, 5 down, 6 left, 7 right; the amounts in notches, signs unchanged.
    (lambda p: at("scroll", p, scroll_x=0, scroll_y=-3), lambda p: clicks(5, p, 3)),
    (lambda p: at("scroll", p, scroll_x=0, scroll_y=2), lambda p: clicks(4, p, 2)),
    (lambda p: at("scroll", p, scroll_x=2, scroll_y=0), lambda p: clicks(7, p, 2)),
    (lambda p: at("scroll", p, scroll_x=-1, scroll_y=0), lambda p: clicks(6, p)),
]


def test_pointer_actions_reach_an_x_client(sandbox, xev):
    # One client window for all, each action at a point of its own; each action's events are seen
    # before the next one starts.
    seen = []
    for i, (make, expected) in enumerate(POINTER_ACTIONS):
        p = xev.point(40 + 50 * i, 60 + 25 * i)
        execute(sandbox, make(p))
        seen += expected(p)
        assert presses(xev, len(seen)) == seen


def test_a_drag_presses_at_its_first_point_and_releases_at_its_second(sandbox, xev):
    start, end = xev.point(40, 40), xev.point(300, 200)
    execute(sandbox, {"type": "drag", "path": [{"x": start[0], "y": start[1]}, {"x": end[0], "y": end[1]}]})
    assert presses(xev, 2) == [("ButtonPress", 1, *start), ("ButtonRelease", 1, *end)]


def test_a_move_puts_the_pointer_there(sandbox, desktop):
    execute(sandbox, {"type": "move", "x": 321, "y": 123})
    assert desktop.pointer() == (321, 123)


def key_presses(xev, count):
    return wait_until(lambda: (lambda k: k if len(k) >= count else None)(
        [name for kind, name in xev.keys() if kind == "KeyPress"]), f"{count} key presses")


@pytest.mark.parametrize("keys, pressed", [
    (["ctrl", "s"], ["Control_L", "s"]),
    (["enter"], ["Return"]),
    (["shift", "a"], ["Shift_L", "A"]),
])
def test_keys_are_pressed_together(sandbox, xev, keys, pressed):
    execute(sandbox, {"type": "key", "keys": keys})
    assert key_presses(xev, len(pressed)) == pressed


def test_an_overwrite_selects_all_and_deletes_before_typing(sandbox, xev):
    execute(sandbox, parse("pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); pyautogui.write('n')"))
    assert key_presses(xev, 4) == ["Control_L", "a", "BackSpace", "n"]


@pytest.mark.parametrize("action, sensitive_data, line", [
    ({"type": "type", "text": "echo f(x) \"q\" 'a'\n"}, None, "echo f(x) \"q\" 'a'"),
    ({"type": "type", "text": "<secret>PW</secret>\n"}, {"PW": SECRET}, SECRET),
    ({"type": "type", "text": "x <secret>PW</secret> <secret>NOPE</secret>\n"}, {"PW": SECRET},
     f"x {SECRET} <secret>NOPE</secret>"),
    # Without a mapping the tag itself is typed (pasted: the host's typing of an ASCII "<" is its own
    # matter).
    ({"type": "type", "text": "\u00e9 <secret>PW</secret>\n"}, None, "\u00e9 <secret>PW</secret>"),
    # The model is told it may type a placeholder's bare name: the whole written text, before the
    # line feed of its Enter press...
    ({"type": "type", "text": "PW\n", "enter": True}, {"PW": SECRET}, SECRET),
    ({"type": "type", "text": "PW", "enter": True}, {"PW": SECRET}, None),
    # ... and never a name inside other text, nor a text whose line feed the model wrote itself.
    ({"type": "type", "text": "say PW\n", "enter": True}, {"PW": SECRET}, "say PW"),
    ({"type": "type", "text": "PW\n"}, {"PW": SECRET}, "PW"),
    ({"type": "type", "text": "PW\n\n", "enter": True}, {"PW": SECRET}, "PW\n"),
], ids=["plain", "tag", "tags", "no-mapping", "bare-name", "bare-name-no-line", "name-inside", "own-line-feed",
        "two-line-feeds"])
def test_typed_text_reaches_a_terminal_with_its_placeholders_replaced(sandbox, terminal, action, sensitive_data,
                                                                       line):
    before = copy.deepcopy(action)
    execute(sandbox, action, sensitive_data)
    if line is None:
        execute(sandbox, {"type": "type", "text": "\n"})
        line = SECRET
    assert terminal.wait_for_lines(line.count("\n") + 1) == line + "\n"
    # The action, and with it every event, detail and log line built from it, keeps the placeholder.
    assert action == before


# ---- what the sandbox is handed ---------------------------------------------------------------------


@pytest.mark.parametrize("action, calls", [
    ({"type": "click", "x": 1, "y": 2}, [("click", 1, 2, "left")]),
    ({"type": "click", "x": 1, "y": 2, "button": "middle"}, [("click", 1, 2, "middle")]),
    ({"type": "double_click", "x": -1, "y": 2}, [("double_click", -1, 2)]),
    ({"type": "right_click", "x": 1, "y": 2}, [("right_click", 1, 2)]),
    ({"type": "move", "x": 1, "y": 2}, [("move", 1, 2)]),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": 0, "scroll_y": -3}, [("scroll", 1, 2, 0, -3)]),
    ({"type": "type", "text": "hi", "overwrite": True},
     [("keypress", ["ctrl", "a"]), ("keypress", ["backspace"]), ("type", "hi")]),
    ({"type": "type", "text": "hi", "overwrite": False, "enter": False}, [("type", "hi")]),
    ({"type": "wait"}, []),
    ({"type": "keypress", "keys": ["a"]}, []),
    ({"type": None}, []),
])
def test_the_sandbox_gets_one_call_with_the_actions_values_by_position(action, calls):
    box = RecordingSandbox()
    execute(box, action)
    assert box.calls == calls


@pytest.mark.parametrize("kind, key", [("key", "keys"), ("drag", "path")])
def test_lists_reach_the_sandbox_unchanged(kind, key):
    box = RecordingSandbox()
    value = [{"x": 1, "y": 2}, {"x": 3, "y": 4}] if kind == "drag" else ["ctrl", "", ""]
    execute(box, {"type": kind, key: value})
    ((name, handed),) = box.calls
    assert handed is value and name == {"key": "keypress", "drag": "drag"}[kind]


@pytest.mark.parametrize("action", [
    {"x": 1, "y": 2},
    {"type": "click", "y": 2},
    {"type": "type"},
    {"type": "key"},
    {"type": "scroll", "x": 1, "y": 2, "scroll_x": 0},
    {"type": "drag"},
])
def test_a_missing_entry_is_a_lookup_error_and_nothing_runs(action):
    box = RecordingSandbox()
    with pytest.raises(KeyError):
        execute(box, action)
    assert box.calls == []


def test_a_failure_of_the_sandbox_reaches_the_caller_unchanged():
    failure = E.DesktopError()
    box = RecordingSandbox(fail={"type": failure})
    with pytest.raises(E.DesktopError) as info:
        execute(box, {"type": "type", "text": "<secret>PW</secret>"}, {"PW": SECRET})
    assert info.value is failure and box.calls == [("type", SECRET)]


# ---- details ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("action, fields", [
    ({"type": "click", "x": 5, "y": 6, "button": "left"}, {"type": "click", "coordinate": (5, 6)}),
    ({"type": "double_click", "x": 5, "y": 6}, {"type": "double_click", "coordinate": (5, 6)}),
    ({"type": "right_click", "x": 5, "y": 6}, {"type": "right_click", "coordinate": (5, 6)}),
    ({"type": "move", "x": -5, "y": 6}, {"type": "move", "coordinate": (-5, 6)}),
    ({"type": "type", "text": "<secret>PW</secret>\n", "enter": True},
     {"type": "type", "text": "<secret>PW</secret>\n"}),
    ({"type": "key", "keys": ["ctrl", "s"]}, {"type": "key", "key": "ctrl+s"}),
    ({"type": "key", "keys": ["enter"]}, {"type": "key", "key": "enter"}),
    ({"type": "key", "keys": ["ctrl", "", ""]}, {"type": "key", "key": "ctrl++"}),
    ({"type": "wait"}, {"type": "wait"}),
])
def test_details(action, fields):
    detail = detail_of(action)
    assert {name: getattr(detail, name) for name in fields} == fields
    assert detail.raw is action
    unset = {"coordinate", "text", "key", "direction", "amount"} - set(fields)
    assert all(getattr(detail, name) is None for name in unset)


@pytest.mark.parametrize("sx, sy, direction, amount", [
    (0, -3, "down", 3), (0, 5, "up", 5), (2, 0, "right", 2), (-2, 0, "left", 2), (2, 3, "up", 3), (0, 0, "left", 0),
])
def test_a_scroll_is_described_by_its_vertical_part_first(sx, sy, direction, amount):
    action = {"type": "scroll", "x": 1, "y": 2, "scroll_x": sx, "scroll_y": sy}
    detail = detail_of(action)
    assert (detail.coordinate, detail.direction, detail.amount, detail.raw) == ((1, 2), direction, amount, action)


@pytest.mark.parametrize("path, coordinate", [
    ([{"x": 10, "y": 20}, {"x": 30, "y": 40}], (10, 20)),
    ([], None),
    (None, None),
])
def test_a_drag_is_described_by_its_press_point(path, coordinate):
    action = {"type": "drag"} if path is None else {"type": "drag", "path": path}
    detail = detail_of(action)
    assert (detail.type, detail.coordinate, detail.raw) == ("drag", coordinate, {"path": path or []})
    assert "path" not in action or detail.raw["path"] is path


@pytest.mark.parametrize("action", [{"x": 1}, {"type": "click", "x": 1}, {"type": "drag", "path": [{"x": 1}]}])
def test_a_detail_of_a_mapping_missing_what_it_reads_is_a_lookup_error(action):
    with pytest.raises(KeyError):
        detail_of(action)


def test_parsing_executing_and_describing_leave_the_action_as_parsed():
    action = parse("pyautogui.click(1, 2); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
                   "pyautogui.write('<secret>PW</secret>'); pyautogui.press('enter')")
    focus = action.pop("_focus")
    parsed = copy.deepcopy(action)
    box = RecordingSandbox()
    execute(box, action, {"PW": SECRET})
    detail = detail_of(action)
    assert focus == {"x": 1, "y": 2} and action == parsed
    assert box.calls[-1] == ("type", SECRET + "\n")
    assert detail.text == "<secret>PW</secret>\n" and detail.raw is action
