"""The three providers take, send and refuse an action's arguments alike: for generated arguments of
every action, the host desktop (on the suite's X server), E2B and OpenSandbox (on their stand-ins)
either refuse with the same exception, word for word, before anything reaches a desktop, or send the
same action. What the host sends is read from its input library's calls, what a remote desktop sends
from the commands its sandbox received, both brought to one form (points, wheel notches, X key names).
Keys are resolved by the kit's one vocabulary: here the three refuse the same names in the same words;
tests/sandbox/test_providers_effects.py reads what the keys they press do on each desktop.

TOLVACU_HYPOTHESIS_PROFILE=long runs the same properties longer, on randomised cases."""
import asyncio
import decimal
import importlib.util
import math
import os
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tolva_computer_use.errors import DesktopError
from tolva_computer_use.sandbox.local import LocalDesktopSandbox

from support import remote_desktop
from support.generated import share
from support.x_desktop import SCREEN
from support.x_effects import three_providers

# ---- values that pretend ------------------------------------------------------------------------------


class OwnInt(int):
    """An int whose conversions, comparisons and text all say something else than its value."""

    def __int__(self):
        return 10**9

    def __index__(self):
        return 10**9

    def __float__(self):
        return 1e9

    def __repr__(self):
        return "OwnInt(10**9)"

    def __ge__(self, other):
        return True

    def __lt__(self, other):
        return False

    def __gt__(self, other):
        return False

    def __le__(self, other):
        return True


class OwnFloat(float):
    def __float__(self):
        return 1e9

    def __int__(self):
        return 10**9

    def __repr__(self):
        return "OwnFloat(1e9)"


class IndexOnly:
    """Not a number, though it converts to one."""

    def __index__(self):
        return 5

    def __int__(self):
        return 5


def value_of(v):
    """The number `v` is, read past whatever its class says of itself."""
    if isinstance(v, bool):
        return v
    if isinstance(v, int):
        return int.__index__(v)
    if isinstance(v, float):
        return float.__float__(v)
    return v


# The stand-ins' screens may be smaller than the host's. A display holds the pointer on its screen (and the
# host sends a point past the edge as the edge): points are compared as held on the smallest of the
# three screens, which the module's desktops set.
SHARED_SCREEN = list(SCREEN)


def point(x, y):
    return ("point", min(x, SHARED_SCREEN[0] - 1), min(y, SHARED_SCREEN[1] - 1))


def on_screen(v, axis):
    """The pixel a coordinate names, held on the shared screen."""
    return min(math.trunc(value_of(v)), SHARED_SCREEN[axis] - 1)


def numbers(small, edges):
    """Numbers around what an action takes, in every form a caller may hand one: whole and fractional
    ones from -3 to `small`, and the `edges` (those past a bound), as ints, floats, subclasses that
    pretend, bools, Decimals, numpy's scalars and things that are no number."""
    ints = st.one_of(st.integers(-3, small), st.sampled_from([e for e in edges if isinstance(e, int)]))
    floats = st.one_of(st.floats(-3, small + 0.99),
                       st.sampled_from([math.nan, math.inf, -math.inf, *(float(e) for e in edges)]))
    kinds = [ints, floats, ints.map(OwnInt), floats.map(OwnFloat), st.booleans(),
             ints.map(decimal.Decimal), st.sampled_from([None, "5", b"5", IndexOnly(), [5]])]
    if importlib.util.find_spec("numpy"):
        import numpy
        kinds += [st.integers(-3, small).map(numpy.int64), floats.map(numpy.float64), st.booleans().map(numpy.bool_)]
    return st.one_of(kinds)


# Coordinates near the screen, and at the bound of 100000 pixels.
COORDINATES = numbers(SCREEN[0] + 20, [100_000, 100_001, -100_001, 10**40])
# Wheel notches: a few, and past the bound of 1000 (a thousand turns would take a remote desktop minutes).
NOTCHES = numbers(3, [1001, -1001, 10**40])
# Waits of a few milliseconds, and past the bound of an hour.
WAITS = numbers(3, [3_600_001, 10**12])


SURROGATES = st.integers(0xD800, 0xDFFF).map(chr)

# Key names every desktop presses, with the X key each stands for. The host's library names a letter in
# lower case; the others are named as xdotool names them.
PRESSED = {"a": "a", "z": "z", "1": "1", "shift": "Shift_L", "ctrl": "Control_L", "alt": "Alt_L",
           "esc": "Escape", "escape": "Escape", "space": "space", "tab": "Tab", "f5": "F5"}
KEY_NAMES = st.one_of(
    st.sampled_from(sorted(PRESSED)), st.sampled_from(["CTRL", " Shift ", "F5", "Escape"]),
    # Names no desktop knows, names a shell or xdotool would read, names of no character at all.
    st.sampled_from(["nosuchkey", "$(id)", "a;b", "a b", "-x", "--help", "k" * 64, "k" * 65, "", " ", "ctrl\n"]),
    st.text(st.one_of(SURROGATES, st.characters(categories=["Cc", "Co", "Lo", "Zs"])), min_size=1, max_size=3),
    st.sampled_from([None, 1, b"a"]))
KEYS = st.one_of(st.lists(KEY_NAMES, max_size=4), st.tuples(KEY_NAMES), KEY_NAMES.filter(lambda k: k != ""),
                 st.sampled_from([None, {}, "ctrl+a"]))

# Text that no keyboard types: at least one control character (but tab and the line ends) or lone
# surrogate, among any other code points.
REFUSED_CHARACTER = st.one_of(st.sampled_from("\x00\x07\x08\x0b\x0c\x1b\x7f\x85\x9f"), SURROGATES)
REFUSED_TEXT = st.tuples(st.text(max_size=8), REFUSED_CHARACTER, st.text(max_size=8)).map("".join)


# ---- the three desktops -------------------------------------------------------------------------------


class Host:
    """The host desktop, its input library's calls recorded as they are made (and then made)."""

    CALLS = ("moveTo", "click", "doubleClick", "mouseDown", "mouseUp", "scroll", "hscroll", "press", "hotkey",
             "write")

    def __init__(self, patch):
        self.box = LocalDesktopSandbox(None)
        asyncio.run(self.box.provision())
        self.calls = []
        gui = self.box._pyautogui
        for name in self.CALLS:
            patch.setattr(gui, name, self.recording(name, getattr(gui, name)))

    def recording(self, name, call):
        def recorded(*args, **kwargs):
            self.calls.append((name, args))
            return call(*args, **kwargs)
        return recorded

    def act(self, action):
        del self.calls[:]
        try:
            asyncio.run(asyncio.wait_for(action(self.box), 30))
        except Exception as error:  # the outcome compared
            return error, self.sent()
        return None, self.sent()

    def sent(self):
        """The points moved to, the wheel notches turned (vertical, horizontal) and the keys pressed."""
        out = []
        for name, args in self.calls:
            if name == "moveTo":
                assert all(type(v) is int for v in args[:2]), args
                out.append(point(args[0], args[1]))
            elif name in ("scroll", "hscroll"):
                out.append(("wheel", args[0], 0) if name == "scroll" else ("wheel", 0, args[0]))
            elif name == "press":
                out.append(("keys", (PRESSED.get(args[0], args[0]),)))
            elif name == "hotkey":
                out.append(("keys", tuple(PRESSED.get(k, k) for k in args)))
            else:
                out.append((name,))
        return fold_wheel(out)

    def close(self):
        asyncio.run(self.box.destroy())


class Remote:
    """A remote desktop on its stand-in, the commands its sandbox received read back."""

    def __init__(self, service, box):
        self.desktop = remote_desktop.Desktop(service, box)

    def act(self, action):
        since = len(self.desktop.commands())
        try:
            self.desktop.act(action(self.desktop.box), 30)
        except Exception as error:  # the outcome compared
            return error, self.sent(since)
        return None, self.sent(since)

    def sent(self, since):
        """As the host's."""
        out = []
        for command in self.desktop.commands()[since:]:
            line = command.line.removeprefix("DISPLAY=:0 ").removesuffix(' 2>&1; echo "exit=$?"')
            for x, y in re.findall(r"mousemove (?:--sync )?(\d+) (\d+)", line):
                out.append(point(int(x), int(y)))
            # A drag's points are the arguments of its command.
            for words in re.findall(r"' drag ((?:\d+ \d+ ?)+)$", line):
                numbers = [int(n) for n in words.split()]
                out += [point(x, y) for x, y in zip(numbers[::2], numbers[1::2])]
            for count, button in re.findall(r"click --repeat (\d+) (?:--delay \d+ )?([4-7])", line):
                n = int(count)
                out.append({"4": ("wheel", n, 0), "5": ("wheel", -n, 0), "6": ("wheel", 0, -n),
                            "7": ("wheel", 0, n)}[button])
            pressed = re.fullmatch(r"xdotool key '?([^' ]+)'?", line)
            if pressed:
                aliases = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}
                out.append(("keys", tuple(aliases.get(k, k) for k in pressed.group(1).split("+"))))
        return fold_wheel(out)

    def close(self):
        self.desktop.destroy()


def fold_wheel(sent):
    """The wheel notches of one scroll as one turn: the host's library turns a few notches a call."""
    out = []
    for item in sent:
        if item[0] == "wheel" and out and out[-1][0] == "wheel":
            out[-1] = ("wheel", out[-1][1] + item[1], out[-1][2] + item[2])
        elif item[0] == "wheel" and item[1:] == (0, 0):
            continue
        else:
            out.append(item)
    return out


@pytest.fixture(scope="module")
def desktops(x_desktop, e2b_service_server, opensandbox_service_server, tmp_path_factory):
    """The three desktops, provisioned once for the module: {name: Host or Remote}."""
    with three_providers(x_desktop, e2b_service_server, opensandbox_service_server,
                         tmp_path_factory.mktemp("agree-claim"), Host,
                         lambda name, service, box: Remote(service, box)) as made:
        for name in ("e2b", "opensandbox"):
            size = made[name].desktop.act(made[name].desktop.box.get_dimensions())
            SHARED_SCREEN[:] = [min(a, b) for a, b in zip(SHARED_SCREEN, size)]
        yield made


def outcomes(desktops, action):
    return {name: desktop.act(action) for name, desktop in desktops.items()}


def described(outcome):
    error, sent = outcome
    return (None if error is None else (type(error).__name__, str(error))), sent


def assert_alike(results):
    """One outcome on every desktop: the same refusal before anything was sent, or the same action sent."""
    host, *others = [described(results[name]) for name in ("host", "e2b", "opensandbox")]
    for other in others:
        assert other == host, results
    (error, sent) = host
    if error is not None:
        assert error[0] == "DesktopError" and sent == [], results
    return host


# ---- the properties -----------------------------------------------------------------------------------


# Three desktops act on each case: each property draws its share of the profile's count.
@share(30)
@given(x=COORDINATES, y=COORDINATES)
def test_a_point_is_refused_alike_or_sent_as_the_number_it_is(desktops, x, y):
    error, sent = assert_alike(outcomes(desktops, lambda b: b.move(x, y)))
    if error is None:
        assert sent == [("point", on_screen(x, 0), on_screen(y, 1))]
    else:
        assert error[1].startswith("Invalid argument for move: ")
        # A number is named as the number it is, whatever its class writes of itself.
        assert "OwnInt" not in error[1] and "OwnFloat" not in error[1]


@share(20)
@given(path=st.lists(st.fixed_dictionaries({"x": COORDINATES, "y": st.integers(0, 50)}), min_size=2, max_size=4))
def test_a_drag_checks_every_point_and_sends_every_point_as_numbers(desktops, path):
    """Every point is checked before anything moves and sent, held on the screen, on every provider
    (tests/sandbox/test_providers_effects.py reads what each desktop's pointer then does)."""
    results = outcomes(desktops, lambda b: b.drag(path))
    verdicts = {name: described(outcome)[0] for name, outcome in results.items()}
    assert verdicts["e2b"] == verdicts["opensandbox"] == verdicts["host"], results
    if verdicts["host"] is None:
        points = [("point", on_screen(p["x"], 0), p["y"]) for p in path]
        for name, (_, sent) in results.items():
            assert [p for p in sent if p[0] == "point"] == points, (name, results)
    else:
        assert all(sent == [] for _, sent in results.values()), results


@share(30)
@given(horizontal=NOTCHES, vertical=NOTCHES)
def test_wheel_notches_are_refused_alike_or_turned_alike(desktops, horizontal, vertical):
    error, sent = assert_alike(outcomes(desktops, lambda b: b.scroll(40, 40, horizontal, vertical)))
    if error is None:
        turned = ("wheel", value_of(vertical) or 0, value_of(horizontal) or 0)
        assert sent == [("point", 40, 40)] + ([turned] if turned[1:] != (0, 0) else [])


@share(40)
@given(keys=KEYS)
def test_keys_are_refused_alike_or_pressed_on_every_desktop(desktops, keys):
    results = outcomes(desktops, lambda b: b.keypress(keys))
    verdicts = {name: described(outcome)[0] for name, outcome in results.items()}
    assert verdicts["e2b"] == verdicts["opensandbox"] == verdicts["host"], results
    if verdicts["host"] is not None:
        assert verdicts["host"][0] == "DesktopError"
        assert all(sent == [] for _, sent in results.values()), results


@share(30)
@given(text=st.one_of(REFUSED_TEXT, st.sampled_from([None, b"text", 5, ["a"]])))
def test_text_no_keyboard_types_is_refused_alike_naming_the_first_such_character(desktops, text):
    error, _ = assert_alike(outcomes(desktops, lambda b: b.type(text)))
    assert error is not None
    if isinstance(text, str):
        at = next(i for i, c in enumerate(text) if (ord(c) < 0x20 and c not in "\t\n\r") or 0x7F <= ord(c) <= 0x9F
                  or 0xD800 <= ord(c) <= 0xDFFF)
        assert f"(U+{ord(text[at]):04X} at index {at})" in error[1]


@share(20)
@given(ms=WAITS)
def test_a_wait_is_refused_alike_or_waited(desktops, ms):
    assert_alike(outcomes(desktops, lambda b: b.wait(ms)))


# ---- files ----------------------------------------------------------------------------------------------


def fifo_on_every_desktop(desktops, path):
    if not os.path.exists(path):
        os.mkfifo(path)
    for name in ("e2b", "opensandbox"):
        desktops[name].desktop.sh(f"rm -f {path}; mkfifo {path}")


@pytest.mark.parametrize(("path", "kind"), [
    ("/tmp", "a directory"),
    ("/dev/null", "a character device"),
    ("/dev/zero", "a character device"),
    ("/tmp/tolvacu-agree-fifo", "a FIFO"),
])
def test_a_file_that_is_not_a_regular_one_is_refused_alike(desktops, path, kind):
    if kind == "a FIFO":
        fifo_on_every_desktop(desktops, path)
    try:
        results = outcomes(desktops, lambda b: b.read_file(path))
    finally:
        if kind == "a FIFO" and os.path.exists(path):
            os.unlink(path)
    for name, (error, _) in results.items():
        assert isinstance(error, DesktopError), (name, error)
        assert str(error) == f"Invalid argument for read_file: path must name a regular file, got {kind}.", name


@pytest.mark.parametrize("path", ["/proc/self/mem", "/tmp/a\x00b", "/tmp/tolvacu-agree-missing"])
def test_a_file_that_cannot_be_read_is_a_desktop_error_everywhere(desktops, path):
    for name, (error, _) in outcomes(desktops, lambda b: b.read_file(path)).items():
        assert isinstance(error, DesktopError), (name, error)
