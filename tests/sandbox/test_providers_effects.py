"""The three providers have the same effect on their desktops: for generated key names and combinations
(every case, every alias), buttons and text with line ends and tabs, what an X client on each desktop
receives (keys by keysym in the order they go down and up, so the modifiers held; button numbers) is the
same on the host's desktop, E2B and OpenSandbox, and what the kit's vocabulary says; or all three refuse
with the same class and words, and nothing reaches any desktop.

TOLVACU_HYPOTHESIS_PROFILE=long runs the same properties longer, on randomised cases."""
import pytest
from hypothesis import given
from hypothesis import strategies as st

from tolva_computer_use.errors import DesktopError

from support.generated import share
from support.x_effects import buttons_seen, chords, effects_of, keys_seen, three_desktops


@pytest.fixture(scope="module")
def effect_desktops(x_desktop, e2b_service_server, opensandbox_service_server, tmp_path_factory):
    yield from three_desktops(x_desktop, e2b_service_server, opensandbox_service_server, tmp_path_factory)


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


LETTERS = st.sampled_from("abcxyzABCXYZ019,./").map(
    lambda c: (c, {",": "comma", ".": "period", "/": "slash"}.get(c, c.lower())))
MAIN_KEY = st.one_of(LETTERS, any_case(KEYS), st.sampled_from(sorted(X_NAMES.items())))
COMBINATION = st.tuples(st.lists(any_case(MODIFIERS), max_size=2, unique_by=lambda m: m[1]), MAIN_KEY).map(
    lambda c: c[0] + [c[1]])
PRESSES = st.one_of(COMBINATION, any_case(LONE).map(lambda k: [k]))


def expected_keys(pressed):
    return [(True, k) for k in pressed] + [(False, k) for k in reversed(pressed)]


@share(20)
@given(combination=PRESSES, as_string=st.booleans())
def test_key_names_press_the_same_keysyms_on_every_desktop(effect_desktops, combination, as_string):
    written = [w for w, _ in combination]
    keys = "+".join(written) if as_string and "plus" not in [w.lower() for w in written] else written
    results = effects_of(effect_desktops, lambda b: b.keypress(keys), lambda xev: chords(keys_seen(xev)),
                         expected_count=2)
    expected = chords(expected_keys([k for _, k in combination]))
    for name, (error, seen) in results.items():
        assert error is None, (name, keys, error)
        assert seen == expected, (name, keys, results)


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
