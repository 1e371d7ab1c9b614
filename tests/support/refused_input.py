"""Input that no screen or keyboard has, and counts past their bounds: every provider (the host desktop,
E2B, OpenSandbox) refuses each call below with the same DesktopError, word for word, before anything
reaches its desktop. Each provider's tests run the whole table against it: name -> (the call, given the
provider; the refusal)."""
import math

NAN, INF = math.nan, math.inf


class _Pretending(int):
    """An int whose own text, conversions and comparisons say something else than its value."""

    def __repr__(self):
        return "7"

    def __int__(self):
        return 7

    __index__ = __int__

    def __ge__(self, other):
        return True


def _pixels(operation, name, got):
    return (f"Invalid argument for {operation}: {name} must be a non-negative, finite number of screen pixels, "
            f"got {got}.")


REFUSED_BY_EVERY_PROVIDER = {
    # Coordinates: xdotool would read a negative one as an option, and int() would read a bool or a text.
    "a negative coordinate": (lambda b: b.move(-1, 5), _pixels("move", "x", -1)),
    "a negative coordinate of a click": (lambda b: b.click(5, -3), _pixels("click", "y", -3)),
    "a bool for a coordinate": (lambda b: b.click(True, 5), _pixels("click", "x", "a value of type bool")),
    "a text for a coordinate": (lambda b: b.click("5", 5), _pixels("click", "x", "a value of type str")),
    "NaN for a coordinate": (lambda b: b.double_click(NAN, 5), _pixels("double_click", "x", "nan")),
    "infinity for a coordinate": (lambda b: b.right_click(5, INF), _pixels("right_click", "y", "inf")),
    "a negative coordinate of one mouse button": (lambda b: b.left_mouse_down(-1, None),
                                                  _pixels("left_mouse_down", "x", -1)),
    "NaN for a coordinate of the other": (lambda b: b.left_mouse_up(None, NAN), _pixels("left_mouse_up", "y", "nan")),
    "a click far past any screen": (
        lambda b: b.click(10**40, 5), f"Invalid argument for click: x is {10**40} pixels, over the bound of 100000."),
    "a float past the bound": (
        lambda b: b.double_click(5, 1e40), "Invalid argument for double_click: y is 1e+40 pixels, over the bound of "
                                           "100000."),
    "a move just past the bound": (
        lambda b: b.move(100_001, 5), "Invalid argument for move: x is 100001 pixels, over the bound of 100000."),
    "a mouse button past the bound": (
        lambda b: b.left_mouse_down(5, 10**40),
        f"Invalid argument for left_mouse_down: y is {10**40} pixels, over the bound of 100000."),
    "an int that pretends to be within the bound": (
        lambda b: b.click(_Pretending(100_001), 5),
        "Invalid argument for click: x is 100001 pixels, over the bound of 100000."),
    "a negative int that pretends not to be": (lambda b: b.move(_Pretending(-2), 5), _pixels("move", "x", -2)),
    # The wheel.
    "a bool for wheel notches": (
        lambda b: b.scroll(5, 5, True, 0),
        "Invalid argument for scroll: scroll_x must be a whole number of wheel notches, got a value of type bool."),
    "a fraction of a notch": (
        lambda b: b.scroll(5, 5, 0, 1.5),
        "Invalid argument for scroll: scroll_y must be a whole number of wheel notches, got 1.5."),
    "a negative point where the wheel turns": (lambda b: b.scroll(-5, 5, 0, 1), _pixels("scroll", "x", -5)),
    "wheel notches far past the bound": (
        lambda b: b.scroll(5, 5, 0, 10**40),
        f"Invalid argument for scroll: scroll_y is {10**40} wheel notches, over the bound of 1000."),
    # Keys.
    "an empty list of keys": (lambda b: b.keypress([]), "Invalid argument for keypress: the list of keys is empty."),
    "keys that are no key names": (
        lambda b: b.keypress(None),
        "Invalid argument for keypress: keys must be a key name or a list of key names, got None."),
    "a key that is no text": (
        lambda b: b.keypress(["ctrl", 1]), "Invalid argument for keypress: every key must be a key name, got 1."),
    "a NUL in a key name": (
        lambda b: b.keypress(["ctrl", "a\x00b"]),
        "Invalid argument for keypress: a key name holds a control character (U+0000), which no key's name has."),
    "a line break in a key name of a string": (
        lambda b: b.keypress("ctrl+a\nb"),
        "Invalid argument for keypress: a key name holds a control character (U+000A), which no key's name has."),
    "a blank key name in a list": (lambda b: b.keypress(["ctrl", " "]), "Invalid argument for keypress: a key name "
                                                                        "is empty."),
    "more keys than the bound": (
        lambda b: b.keypress(["a"] * 17), "Invalid argument for keypress: keys is 17 keys, over the bound of 16."),
    "a key name past the bound": (
        lambda b: b.keypress(["a" * 200_000]),
        "Invalid argument for keypress: a key name is 200000 characters long, over the bound of 64."),
    "a chord with a key name past the bound": (
        lambda b: b.keypress("ctrl+" + "x" * 65),
        "Invalid argument for keypress: a key name is 65 characters long, over the bound of 64."),
    "a chord with a name missing": (
        lambda b: b.keypress("ctrl+"),
        "Invalid argument for keypress: the key string ends with a separator; name the minus and plus keys \"minus\" "
        "and \"plus\"."),
    "a blank key string": (lambda b: b.keypress(" "), "Invalid argument for keypress: the key string is empty."),
    "a key name that is no character": (
        lambda b: b.keypress(["ctrl", "\ud800"]),
        "Invalid argument for keypress: '\\ud800' holds a lone surrogate (U+D800), which is no character of any "
        "key's name."),
    "a key string that is no character": (
        lambda b: b.keypress("ctrl+\udfff"),
        "Invalid argument for keypress: 'ctrl+\\udfff' holds a lone surrogate (U+DFFF), which is no character of "
        "any key's name."),
    # Text: what no keyboard types, refused before any of it is typed.
    "a text that is no str": (
        lambda b: b.type(b"text"), "Invalid argument for type: text must be a str, got a value of type bytes."),
    "a NUL in a text": (
        lambda b: b.type("a\x00b"),
        "Invalid argument for type: the text holds a character that the keyboard cannot type (U+0000 at index 1)."),
    "an escape sequence and a bell in a text": (
        lambda b: b.type("a\x1b[2Jb\x07"),
        "Invalid argument for type: the text holds a character that the keyboard cannot type (U+001B at index 1)."),
    "a control character among letters outside ASCII": (
        lambda b: b.type("gr\u00fc\u00dfe\x85"),
        "Invalid argument for type: the text holds a character that the keyboard cannot type (U+0085 at index 5)."),
    "a text that is no character": (
        lambda b: b.type("\ud800x"),
        "Invalid argument for type: the text holds a lone surrogate (U+D800 at index 0), which is no character and "
        "cannot be encoded."),
    "a text too long to type": (
        lambda b: b.type("x" * 100_001), "Invalid argument for type: text is 100001 characters, over the bound of "
                                         "100000."),
    # Drags: every point is checked, not only the two ends a remote desktop sends.
    "a drag of a hundred thousand points": (
        lambda b: b.drag([{"x": 1, "y": 1}] * 100_000),
        "Invalid argument for drag: path is 100000 points, over the bound of 1000."),
    "a drag through a negative point": (
        lambda b: b.drag([{"x": 1, "y": 1}, {"x": -5, "y": 1}, {"x": 2, "y": 2}]), _pixels("drag", "x", -5)),
    "a drag point without its y": (
        lambda b: b.drag([{"x": 1, "y": 1}, {"x": 2}, {"x": 2, "y": 2}]),
        'Invalid argument for drag: point 2 has no "y".'),
    "a drag point that is no mapping": (
        lambda b: b.drag([{"x": 1, "y": 1}, (2, 2)]),
        "Invalid argument for drag: point 2 must be a mapping with \"x\" and \"y\", got a value of type tuple."),
    "a drag's end past the bound": (
        lambda b: b.drag([{"x": 1, "y": 1}, {"x": 10**40, "y": 1}]),
        f"Invalid argument for drag: x is {10**40} pixels, over the bound of 100000."),
    "a drag path that is a text": (
        lambda b: b.drag("x"),
        "Invalid argument for drag: path must be a list of points with \"x\" and \"y\", got a value of type str."),
    # Waits: refused at once, never slept.
    "a wait of NaN": (lambda b: b.wait(NAN), "Invalid argument for wait: ms must be a finite number of milliseconds, "
                                             "got nan."),
    "an endless wait": (lambda b: b.wait(INF), "Invalid argument for wait: ms must be a finite number of "
                                               "milliseconds, got inf."),
    "a wait of a text": (lambda b: b.wait("10"), "Invalid argument for wait: ms must be a finite number of "
                                                 "milliseconds, got a value of type str."),
    "a wait past the bound": (
        lambda b: b.wait(10**12),
        "Invalid argument for wait: ms is 1000000000000 milliseconds, over the bound of 3600000."),
    "a float wait past the bound": (
        lambda b: b.wait(3_600_000.5),
        "Invalid argument for wait: ms is 3600000.5 milliseconds, over the bound of 3600000."),
}
