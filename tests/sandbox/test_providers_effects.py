"""The three providers have the same effect on their desktops: for generated key names and combinations
(every case, every alias, keys of the keypad and of other levels than the first, the right-hand
modifiers and modifiers alone, punctuation), buttons, both wheels, drags along several points, points
up to the bound of 100000 pixels and text with line ends and tabs, what an X client on each desktop
receives (keys by keysym in the order they go down and up with the modifier state each goes down in;
button numbers; where the pointer goes) is the same on the host's desktop, E2B and OpenSandbox, and what
the kit's vocabulary says; or all three refuse with the same class and words, and nothing reaches any
desktop. A paste of text outside ASCII leaves each desktop's clipboard as it found it.

TOLVACU_HYPOTHESIS_PROFILE=long runs the same properties longer, on randomised cases."""
import base64
import datetime
import re
import time

import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from tolva_computer_use.errors import DesktopError

from support import remote_desktop
from support.generated import share
from support.waiting import wait_until
from support.x_desktop import SCREEN, Terminal
from support.x_effects import HostEffects, buttons_seen, chords, effects_of, keys_seen, three_desktops


@pytest.fixture(scope="module")
def effect_desktops(x_desktop, e2b_service_server, opensandbox_service_server, tmp_path_factory):
    for made in three_desktops(x_desktop, e2b_service_server, opensandbox_service_server, tmp_path_factory):
        # The module's cases take longer than a sandbox's default lifetime of five minutes.
        made["e2b"].desktop.box._sandbox.set_timeout(3600)
        osb = made["opensandbox"].desktop
        osb.act(osb.box._sandbox.renew(datetime.timedelta(hours=1)))
        yield made


# The key each name presses, as xev names its keysym. A name is matched in any case but X's own names.
# (With Shift held, an X client reads a letter's key as the capital: Shift is pressed alone here.)
MODIFIERS = {"ctrl": "Control_L", "control": "Control_L", "cmd": "Control_L", "command": "Control_L"}
LONE = {"shift": "Shift_L", "alt": "Alt_L", "option": "Alt_L", "meta": "Super_L", "super": "Super_L", "win": "Super_L",
        "windows": "Super_L"}
KEYS = {"enter": "Return", "return": "Return", "esc": "Escape", "tab": "Tab", "space": "space",
        "backspace": "BackSpace", "del": "Delete", "insert": "Insert", "home": "Home", "pageup": "Prior",
        "page_down": "Next", "pgup": "Prior", "f5": "F5", "f13": "F13", "f24": "F24", "left": "Left",
        "break": "Pause", "menu": "Menu", "minus": "minus", "plus": "plus"}
# X's names, written as X writes them.
X_NAMES = {"Select": "Select", "Execute": "Execute", "KP_Enter": "KP_Enter", "Page_Down": "Next"}


def any_case(names):
    return st.sampled_from(sorted(names)).flatmap(
        lambda n: st.sampled_from([n, n.upper(), n.capitalize(), n.swapcase()]).map(lambda w: (w, names[n])))


# Punctuation, by its character: each is its keysym, whatever level of which key the keyboard map gives it at.
PUNCTUATION = {",": "comma", ".": "period", "/": "slash", ")": "parenright", "<": "less", "!": "exclam",
               "?": "question", "~": "asciitilde", "_": "underscore", "|": "bar", "@": "at"}
LETTERS = st.sampled_from("abcxyzABCXYZ019" + "".join(PUNCTUATION)).map(lambda c: (c, PUNCTUATION.get(c, c.lower())))
# X's names of keys at another level than Shift's, or at none of the map: the keypad's (Num Lock's level),
# Print's Sys_Req (Alt's), the third level's, and keysyms no key of the usual map gives.
OTHER_LEVELS = {"KP_1": "KP_1", "KP_0": "KP_0", "KP_Home": "KP_Home", "KP_Add": "KP_Add", "KP_Decimal": "KP_Decimal",
                "Sys_Req": "Sys_Req", "EuroSign": "EuroSign", "Break": "Break", "F13": "F13"}
# The right-hand modifiers: only the named key goes down, never the left one.
RIGHT = {"ctrl_r": "Control_R", "alt_r": "Alt_R", "super_r": "Super_R"}
MAIN_KEY = st.one_of(LETTERS, any_case(KEYS), st.sampled_from(sorted({**X_NAMES, **OTHER_LEVELS}.items())))
COMBINATION = st.tuples(st.lists(any_case({**MODIFIERS, **RIGHT}), max_size=2, unique_by=lambda m: m[1]),
                        MAIN_KEY).map(lambda c: c[0] + [c[1]])
# Modifiers alone, together: every one goes down, and only those (Shift among them, with no letter to change).
MODIFIERS_ALONE = st.lists(st.sampled_from(sorted({**MODIFIERS, **LONE, **RIGHT, "shift_r": "Shift_R",
                                                   "Mode_switch": "Mode_switch", "Hyper_L": "Hyper_L",
                                                   "ISO_Level3_Shift": "ISO_Level3_Shift"}.items())),
                           min_size=1, max_size=3, unique_by=lambda m: m[1])
PRESSES = st.one_of(COMBINATION, any_case(LONE).map(lambda k: [k]), MODIFIERS_ALONE)

def presses_with_state(xev):
    """(keysym name, modifier state) of each key press, in order."""
    return [(re.search(r"keysym 0x[0-9a-f]+, ([^)]+)\)", text).group(1),
             int(re.search(r"state (0x[0-9a-f]+)", text).group(1), 16))
            for kind, text in xev.events("KeyPress")]


def expected_keys(pressed):
    return [(True, k) for k in pressed] + [(False, k) for k in reversed(pressed)]


@share(30)
@given(combination=PRESSES, as_string=st.booleans())
def test_key_names_press_the_same_keysyms_on_every_desktop(effect_desktops, combination, as_string):
    """Only the keys named go down, each giving its keysym in the state of the modifiers named before it,
    from the state each case starts in (no lock, no modifier)."""
    written = [w for w, _ in combination]
    # Pause with Control held is X's Break, on every desktop (its key's second level is Control's).
    assume(not ("Pause" in [k for _, k in combination] and {"Control_L", "Control_R"} & {k for _, k in combination}))
    keys = "+".join(written) if as_string and "plus" not in [w.lower() for w in written] else written
    results = effects_of(effect_desktops, lambda b: b.keypress(keys), lambda xev: chords(keys_seen(xev)),
                         expected_count=2)
    named = [k for _, k in combination]
    expected = chords(expected_keys(named))
    for name, (error, seen) in results.items():
        assert error is None, (name, keys, error)
        assert seen == expected, (name, keys, results)
    pressed = {name: presses_with_state(desktop.xev) for name, desktop in effect_desktops.items()}
    assert [k for k, _ in pressed["host"]] == named, pressed
    # Each case starts with no modifier and no lock on; each key goes down in one state everywhere.
    assert pressed["host"][0][1] == 0, pressed
    assert pressed["e2b"] == pressed["opensandbox"] == pressed["host"], (keys, pressed)


@pytest.mark.parametrize("keys", [
    "ctrl\n", ["ctrl\t", "c"], "\tc", ["\u212a"], "ctrl+\u212a", ["ctrl", "nosuchkey"], ["meta_l"], ["-x"],
    ["$(id)"], "ctrl+a b",
])
def test_names_outside_the_vocabulary_are_refused_alike_and_press_nothing(effect_desktops, keys):
    results = effects_of(effect_desktops, lambda b: b.keypress(keys), keys_seen)
    refusals = {(type(error), str(error)) for error, _ in results.values()}
    assert len(refusals) == 1, results
    (kind, words), = refusals
    assert kind is DesktopError and words.startswith("Invalid argument for keypress: "), words
    for name, desktop in effect_desktops.items():
        assert keys_seen(desktop.xev) == [], name


TEXT = st.text(st.sampled_from("ab z09\t\n\r"), min_size=1, max_size=8)


def typed_keys(text):
    names = {" ": "space", "\t": "Tab", "\n": "Return", "\r": "Return"}
    out = []
    for c in text.replace("\r\n", "\n"):
        out += [(True, names.get(c, c)), (False, names.get(c, c))]
    return out


@share(15)
@given(text=TEXT)
def test_line_ends_are_one_return_and_a_tab_is_tab_on_every_desktop(effect_desktops, text):
    expected = typed_keys(text)
    results = effects_of(effect_desktops, lambda b: b.type(text), keys_seen, expected_count=len(expected))
    for name, (error, seen) in results.items():
        assert error is None, (name, error)
        assert seen == expected, (name, repr(text), results)


class Named(str):
    """A str whose own comparison says it is every name."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize(("button", "number"), [
    ("left", 1), ("right", 3), ("middle", 2), ("wheel", 2), ("back", 8), ("forward", 9), (Named("back"), 8),
])
def test_buttons_are_the_same_x_button_on_every_desktop(effect_desktops, button, number):
    def click(box):
        desktop = next(d for d in effect_desktops.values() if getattr(d, "box", None) is box
                       or getattr(getattr(d, "desktop", None), "box", None) is box)
        return box.click(*desktop.xev.point(300, 200), button)
    results = effects_of(effect_desktops, click, buttons_seen, expected_count=2)
    for name, (error, seen) in results.items():
        assert error is None, (name, error)
        assert seen == [(True, number), (False, number)], (name, results)
    for desktop in effect_desktops.values():
        desktop.focus()


@pytest.mark.parametrize("button", ["Left", "top", Named("nosuch"), None, 1])
def test_a_bad_button_is_refused_alike_before_the_point(effect_desktops, button):
    # The point is bad too: the button is checked first, on every provider.
    results = effects_of(effect_desktops, lambda b: b.click(-1, 5, button), buttons_seen, expected_count=0)
    refusals = {(type(error), str(error)) for error, _ in results.values()}
    assert len(refusals) == 1, results
    (kind, words), = refusals
    assert kind is DesktopError and words.startswith("Invalid argument for click: button must be "), words


# ---- the pointer ----------------------------------------------------------------------------------------


def pointer_of(desktop):
    if isinstance(desktop, HostEffects):
        return desktop.xev.desktop.pointer()
    return desktop.desktop.pointer()


def screen_of(desktop):
    if isinstance(desktop, HostEffects):
        return SCREEN
    return tuple(desktop.desktop.act(desktop.desktop.box.get_dimensions()))


def on_each(effect_desktops, act):
    """Runs `act(name, desktop)` on each desktop, the pointer put back in the middle of its screen after:
    a pointer left in a corner of the host's screen stops its next input (the input library's fail-safe)."""
    for name, desktop in effect_desktops.items():
        try:
            act(name, desktop)
        finally:
            width, height = screen_of(desktop)
            desktop.act(lambda b: b.move(width // 2, height // 2))


# A coordinate past the screen, up to the bound: past 32767 X itself would read it as another number.
FAR = st.one_of(st.sampled_from([32767, 32768, 65535, 65536, 65836, 99999, 100_000]), st.integers(0, 100_000))
ACTIONS = {
    "move": [lambda b, x, y: b.move(x, y)],
    "click": [lambda b, x, y: b.click(x, y)],
    "scroll": [lambda b, x, y: b.scroll(x, y, 0, 0)],
    "mouse down and up": [lambda b, x, y: b.left_mouse_down(x, y), lambda b, x, y: b.left_mouse_up(x, y)],
    "drag": [lambda b, x, y: b.drag([{"x": x, "y": y}])],
}


@share(10)
@given(far=FAR, near=st.integers(60, 300), far_is_x=st.booleans(), action=st.sampled_from(sorted(ACTIONS)))
def test_a_point_past_the_screen_is_held_on_its_edge_on_every_desktop(effect_desktops, far, near, far_is_x, action):
    """One coordinate up to the bound, the other on the screen (both past it would be a corner): every
    desktop's pointer ends on the edge of its own screen, at the other coordinate."""
    x, y = (far, near) if far_is_x else (near, far)
    ended = {}

    def act(name, desktop):
        width, height = screen_of(desktop)
        for step in ACTIONS[action]:
            desktop.act(lambda b, step=step: step(b, x, y))
        ended[name] = (pointer_of(desktop), (min(x, width - 1), min(y, height - 1)))

    on_each(effect_desktops, act)
    for seen, wanted in ended.values():
        assert seen == wanted, (action, x, y, ended)


def dragged(xev):
    """What a drag does in xev's window: the button presses and releases, and the points the pointer
    passed with the first button down, in order, (x, y) on the screen."""
    out = []
    for kind, text in xev.events("ButtonPress", "ButtonRelease", "MotionNotify"):
        at = tuple(map(int, re.search(r"root:\((-?\d+),(-?\d+)\)", text).groups()))
        if kind == "MotionNotify":
            if int(re.search(r"state (0x[0-9a-f]+)", text).group(1), 16) & 0x100:
                out.append(("passed", *at))
        else:
            out.append((kind, int(re.search(r"button (\d+)", text).group(1)), *at))
    return out


def visits_in_order(seen, points):
    """Whether the pointer passed every point after the first, in order (the host's library may pass
    others between them)."""
    passed = iter([event[1:] for event in seen if event[0] == "passed"])
    return all(any(p == q for q in passed) for p in points[1:])


# Points in the xev window (600 x 400); with `repeat`, the last twice (a point where the pointer already
# stands).
PATH = st.lists(st.tuples(st.integers(10, 590), st.integers(10, 390)), min_size=1, max_size=6)


@share(8)
@given(path=PATH, repeat=st.booleans())
def test_a_drag_visits_every_point_of_its_path_on_every_desktop(effect_desktops, path, repeat):
    """The button goes down at the first point and up at the last; the pointer passes every point
    between, in order, with the button down (a path A -> B -> A is no click at A)."""
    path = path + path[-1:] if repeat else path
    for name, desktop in effect_desktops.items():
        points = [desktop.xev.point(*p) for p in path]
        desktop.xev.clear()
        desktop.act(lambda b: b.drag([{"x": x, "y": y} for x, y in points]))
        seen = wait_until(lambda: dragged(desktop.xev) if len([e for e in dragged(desktop.xev)
                                                                if e[0] == "ButtonRelease"]) else None,
                          f"the drag's release on {name}")
        buttons = [e for e in seen if e[0] != "passed"]
        assert buttons == [("ButtonPress", 1, *points[0]), ("ButtonRelease", 1, *points[-1])], (name, path, seen)
        distinct = [p for i, p in enumerate(points) if i == 0 or p != points[i - 1]]
        assert visits_in_order(seen, distinct), (name, path, seen)


@share(8)
@given(horizontal=st.integers(-3, 3).filter(bool), vertical=st.integers(-3, 3).filter(bool))
def test_both_wheels_turn_in_one_order_on_every_desktop(effect_desktops, horizontal, vertical):
    """The vertical wheel's notches first, then the horizontal one's, each notch a press and release."""
    def scroll(box):
        desktop = next(d for d in effect_desktops.values() if getattr(d, "box", None) is box
                       or getattr(getattr(d, "desktop", None), "box", None) is box)
        return box.scroll(*desktop.xev.point(300, 200), horizontal, vertical)
    expected = [(pressed, 4 if vertical > 0 else 5) for _ in range(abs(vertical)) for pressed in (True, False)] + \
        [(pressed, 7 if horizontal > 0 else 6) for _ in range(abs(horizontal)) for pressed in (True, False)]
    results = effects_of(effect_desktops, scroll, buttons_seen, expected_count=len(expected))
    for name, (error, seen) in results.items():
        assert error is None, (name, error)
        assert seen == expected, (name, results)


# ---- the clipboard --------------------------------------------------------------------------------------


def clipboard(desktop, text=None):
    """What the desktop's clipboard holds, after putting `text` on it when given."""
    if isinstance(desktop, HostEffects):
        x = desktop.xev.desktop
        if text is not None:
            x.run("sh", "-c", 'printf %s "$0" | xclip -selection clipboard -in >/dev/null 2>&1', text)
        read = lambda: x.run("xclip", "-selection", "clipboard", "-o", check=False).stdout  # noqa: E731
        return read() if text is None else wait_until(lambda: read() == text, "the clipboard to take the text")
    inside = desktop.desktop
    if text is not None:
        encoded = base64.b64encode(text.encode()).decode()
        inside.sh(f"printf %s {encoded} | base64 -d | xclip -selection clipboard -in >/dev/null 2>&1")
    read = lambda: base64.b64decode(inside.service.run(  # noqa: E731
        inside.id, "xclip -selection clipboard -o | base64 -w 0")[1]).decode()
    return read() if text is None else wait_until(lambda: read() == text, "the clipboard to take the text")


@pytest.mark.parametrize("text", ["gr\u00fc\u00dfe \u2603", "\u6771\u4eac ok"])
def test_a_paste_leaves_the_clipboard_as_it_found_it_on_every_desktop(effect_desktops, text):
    """Text outside ASCII goes in through a paste where a desktop pastes it (a terminal that pastes at
    Ctrl+V, as most applications do): afterwards the clipboard holds what it held before, everywhere."""
    kept = f"kept before {time.monotonic_ns()}"
    for name, desktop in effect_desktops.items():
        clipboard(desktop, kept)
        title = f"effects-paste-{name}-{time.monotonic_ns()}"
        if isinstance(desktop, HostEffects):
            window = Terminal(desktop.xev.desktop, title)
            try:
                desktop.act(lambda b: b.type(text + "\n"))
                assert window.wait_for_lines(1) == text + "\n", name
            finally:
                window.close()
        else:
            with remote_desktop.terminal(desktop.desktop, title) as lines:
                desktop.act(lambda b: b.type(text + "\n"))
                assert lines(1) == text + "\n", name
        assert clipboard(desktop) == kept, name
        desktop.focus()
