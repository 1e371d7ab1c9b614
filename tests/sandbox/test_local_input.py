"""The local desktop provider's screen and input against a stand-in input library: screenshots and
their checks, pointer operations, malformed input and counts over their bounds refused before any
input, key names and text entry. What reaches a real screen is tested in test_local_desktop.py."""
import base64
import math
import os
import sys
from asyncio import run

import pytest

from tolva_computer_use.errors import DesktopError, MissingDependencyError
from tolva_computer_use.sandbox import local
from tolva_computer_use.sandbox.local import LocalDesktopSandbox

from support.images import damaged_pngs, padded_png, png_bytes, png_declaring

# A canary secret with a backslash, a quote, a letter outside ASCII and capitals.
CANARY = 'Sk-CA\\na"ry-\u00c9t\u00e9'


pytestmark = pytest.mark.usefixtures("x11_session")


# ---- pointer and screen --------------------------------------------------------------------------------


def _noisy_png(size):
    from PIL import Image

    return encoded_png(Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)))


def encoded_png(picture):
    import io

    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


@pytest.mark.parametrize("payload", [png_bytes(), png_bytes(mode="P"), png_bytes(size=(1, 1), mode="RGBA"),
                                     png_declaring(9459, 9459)])
def test_the_screenshot_is_the_standard_base64_of_the_png(sandbox, fake_gui, payload):
    fake_gui.payload = payload
    assert run(sandbox.screenshot()) == base64.b64encode(payload).decode()
    assert run(sandbox.screenshot(text="annotation")) == base64.b64encode(payload).decode()


SANE_PNG = png_bytes()


@pytest.mark.parametrize(("payload", "message"), [
    (b"", "The sandbox's screenshot is empty."),
    (b"GIF89a" + bytes(40), "The sandbox's screenshot is not a PNG image."),
    (SANE_PNG[:20], "The sandbox's screenshot is a damaged PNG image."),
    (SANE_PNG[:29] + bytes(4) + SANE_PNG[33:], "The sandbox's screenshot is a damaged PNG image."),
    (png_declaring(0, 10), "The sandbox's screenshot is a damaged PNG image."),
    *[(damaged, "The sandbox's screenshot is a damaged PNG image.") for damaged in damaged_pngs(SANE_PNG).values()],
    # Decompression bombs: a small file declaring a picture of gigabytes, refused unread.
    (png_declaring(20000, 20000), "declares 20000 x 20000 pixels, over the bound of 89478485 pixels."),
    (png_declaring(65535, 65535), "declares 65535 x 65535 pixels, over the bound of 89478485 pixels."),
    (png_declaring(89478486, 1), "declares 89478486 x 1 pixels, over the bound of 89478485 pixels."),
])
def test_a_screenshot_that_is_no_png_of_sane_size_is_the_desktop_s_error(sandbox, fake_gui, payload, message):
    fake_gui.payload = payload
    with pytest.raises(DesktopError) as refused:
        run(sandbox.screenshot())
    assert str(refused.value).endswith(message)


def test_a_screenshot_over_the_byte_bound_of_the_settings_is_refused(fake_gui):
    from tolva_computer_use.config import TolvaComputerUseConfig

    fake_gui.payload = _noisy_png((40, 40))
    box = LocalDesktopSandbox(TolvaComputerUseConfig(screenshot_max_bytes=len(fake_gui.payload) - 1))
    run(box.provision())
    try:
        size = len(fake_gui.payload)
        with pytest.raises(DesktopError) as refused:
            run(box.screenshot())
        assert str(refused.value) == (f"The sandbox's screenshot is {size} bytes, over the bound of {size - 1} bytes "
                                      "(the setting screenshot_max_bytes).")
        box._screenshot_max_bytes = len(fake_gui.payload)
        assert base64.b64decode(run(box.screenshot())) == fake_gui.payload
    finally:
        run(box.destroy())


def test_a_screenshot_over_the_bound_is_refused_before_its_base64_is_made(fake_gui):
    """What the refusal costs, in memory traced: the capture, but not the Base64 an accepted one pays."""
    import tracemalloc

    from tolva_computer_use.config import TolvaComputerUseConfig

    fake_gui.payload = padded_png(8 << 20)
    box = LocalDesktopSandbox(TolvaComputerUseConfig(screenshot_max_bytes=len(fake_gui.payload)))
    run(box.provision())

    def peak():
        tracemalloc.start()
        try:
            try:
                return run(box.screenshot()), tracemalloc.get_traced_memory()[1]
            except DesktopError as refused:
                return refused, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    try:
        shot, accepted = peak()
        assert base64.b64decode(shot) == fake_gui.payload
        box._screenshot_max_bytes = len(fake_gui.payload) - 1
        refusal, refused = peak()
        assert "over the bound" in str(refusal)
        assert accepted - refused > len(fake_gui.payload)
    finally:
        run(box.destroy())


def test_pointer_operations_make_the_library_calls_in_order(sandbox, fake_gui):
    run(sandbox.click(1, 2, "middle"))
    run(sandbox.double_click(3, 4))
    run(sandbox.right_click(5, 6))
    run(sandbox.scroll(7, 8, 0, 0))
    run(sandbox.scroll(9, 10, -2, 3))
    run(sandbox.move(11.5, 12))
    run(sandbox.left_mouse_down(5, None))
    run(sandbox.left_mouse_up(0, 0))
    fake_gui.where = (10.7, 20.2)
    assert run(sandbox.get_cursor_position()) == (10, 20)
    assert fake_gui.input_calls() == [
        ("click", (), {"x": 1, "y": 2, "button": "middle"}),
        ("doubleClick", (), {"x": 3, "y": 4, "button": "left", "interval": 0.05}),
        ("click", (), {"x": 5, "y": 6, "button": "right"}),
        ("moveTo", (7, 8), {}),
        ("moveTo", (9, 10), {}),
        ("scroll", (3,), {}),
        ("hscroll", (-2,), {}),
        # A fraction of a pixel is cut off, as on every provider: the library gets the pixel checked.
        ("moveTo", (11, 12), {}),
        ("mouseDown", (), {"button": "left"}),
        ("moveTo", (0, 0), {}),
        ("mouseUp", (), {"button": "left"}),
    ]


def test_right_click_goes_through_the_subclass_click(fake_gui):
    clicks = []

    class Recording(LocalDesktopSandbox):
        async def click(self, x, y, button="left"):
            clicks.append((x, y, button))

    box = Recording(None)
    run(box.right_click(4, 5))
    assert clicks == [(4, 5, "right")]


@pytest.mark.parametrize(("path", "calls"), [
    ([{"x": 1, "y": 2}], [("moveTo", (1, 2), {}), ("mouseDown", (), {"button": "left"}),
                          ("mouseUp", (1, 2), {"button": "left"})]),
    ([{"x": 1, "y": 2}, {"x": 30, "y": 40}], [
        ("moveTo", (1, 2), {}), ("mouseDown", (), {"button": "left"}), ("moveTo", (30, 40), {"duration": 0.05}),
        ("mouseUp", (30, 40), {"button": "left"})]),
])
def test_a_drag_presses_at_the_first_point_visits_each_and_releases_at_the_last(sandbox, fake_gui, path, calls):
    run(sandbox.drag(path))
    assert fake_gui.input_calls() == calls


def test_a_drag_whose_move_fails_still_releases_the_button(sandbox, fake_gui):
    original = fake_gui.__getattr__("moveTo")
    count = 0

    def move_to(*args, **kwargs):
        nonlocal count
        count += 1
        original(*args, **kwargs)
        if count == 2:
            raise RuntimeError("pointer lost")

    fake_gui.moveTo = move_to
    with pytest.raises(DesktopError) as failed:
        run(sandbox.drag([{"x": 1, "y": 2}, {"x": 3, "y": 4}, {"x": 5, "y": 6}]))
    assert failed.value.debug_info["operation"] == "local.drag"
    assert [c[0] for c in fake_gui.input_calls()] == ["moveTo", "mouseDown", "moveTo", "mouseUp"]
    assert sandbox._button_held is False


def test_a_button_held_by_left_mouse_down_is_released_at_destroy(fake_gui):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    run(box.left_mouse_down(3, 4))
    run(box.destroy())
    assert [c[0] for c in fake_gui.input_calls()] == ["moveTo", "mouseDown", "mouseUp"]
    run(box.provision())
    run(box.left_mouse_down())
    run(box.left_mouse_up())
    fake_gui.calls.clear()
    run(box.destroy())
    assert fake_gui.input_calls() == []


def test_a_failing_release_at_destroy_is_logged_and_destroy_completes(fake_gui, log_lines):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    run(box.left_mouse_down())
    fake_gui.fail["mouseUp"] = RuntimeError(f"release failed {CANARY}")
    run(box.destroy())
    assert box._pyautogui is None and box._ownership._handle is None
    events = [(level, fields["event"]) for _, level, fields in log_lines()]
    assert ("WARNING", "local_mouse_release_failed") in events


# ---- malformed input never reaches the screen ---------------------------------------------------------

NAN, INF = math.nan, math.inf
BAD_INPUT = [
    ("click", (-1, 0), "x must be a non-negative, finite number of screen pixels, got -1"),
    ("click", (0, NAN), "y must be a non-negative, finite number of screen pixels, got nan"),
    ("click", (INF, 0), "got inf"),
    ("click", ("10", 0), "got a value of type str"),
    ("click", (True, 0), "got a value of type bool"),
    ("click", (1, 1, "primary"), 'button must be "left", "right", "middle" (or "wheel"), "back" or "forward", got '
                                 'another name'),
    ("click", (1, 1, 3), 'button must be "left", "right", "middle" (or "wheel"), "back" or "forward", got 3'),
    ("double_click", (None, 1), "got None"),
    ("right_click", (1, -2), "y must be"),
    ("scroll", (1, 1, 1.5, 0), "scroll_x must be a whole number of wheel notches, got 1.5"),
    ("scroll", (1, 1, 0, "1"), "scroll_y must be a whole number"),
    ("move", (-0.5, 1), "got -0.5"),
    ("drag", ("path",), "path must be a list of points"),
    ("drag", ([{"x": 1}],), 'point 1 has no "y"'),
    ("drag", ([{"x": 1, "y": 2}, {"x": 3, "y": 4}, {"x": 5}],), 'point 3 has no "y"'),
    ("drag", ([{"y": 1}],), 'point 1 has no "x"'),
    ("drag", ([{"x": 1, "y": 2}, (3, 4)],), "point 2 must be a mapping"),
    ("drag", ([{"x": 1, "y": -2}],), "y must be a non-negative"),
    ("wait", (NAN,), "ms must be a finite number of milliseconds, got nan"),
    ("wait", ("10",), "got a value of type str"),
    ("left_mouse_down", (-1, None), "x must be"),
    ("left_mouse_up", (None, INF), "y must be"),
    ("type", (b"bytes",), "text must be a str, got a value of type bytes"),
    ("type", ("tab\x01",), "cannot type (U+0001 at index 3)"),
    ("keypress", (None,), "keys must be a key name or a list of key names, got None"),
    ("keypress", ("",), "the key string is empty"),
    ("keypress", ("  ",), "the key string is empty"),
    ("keypress", ("ctrl+",), "ends with a separator"),
    ("keypress", ("ctrl++c",), 'a "+" or "-" key must be followed by a separator'),
    ("keypress", ([],), "the list of keys is empty"),
    ("keypress", (["ctrl", ""],), "a key name is empty"),
    ("keypress", (["ctrl", 1],), "every key must be a key name, got 1"),
    ("keypress", (["ctrl+c"],), "['ctrl+c'] holds a key name the desktop does not know"),
    # A key this host's input library has no name for (the stand-in's table lacks it).
    ("keypress", ("F13",), "'F13' holds a key name the desktop does not know"),
    ("keypress", ("ctrl+page up",), "'ctrl+page up' holds a key name the desktop does not know"),
    ("read_file", (3,), "path must be a str, got 3"),
    ("write_file", ("/tmp/x", "text"), "data must be bytes, got a value of type str"),
]


@pytest.mark.parametrize(("operation", "args", "message"), BAD_INPUT)
def test_malformed_input_is_refused_before_any_input(sandbox, fake_gui, operation, args, message):
    with pytest.raises(DesktopError) as refused:
        run(getattr(sandbox, operation)(*args))
    assert message in str(refused.value)
    assert refused.value.debug_info in (None, {})
    assert fake_gui.input_calls() == []


# Counts far beyond any real task are refused before anything moves, with the argument, its value
# and the bound.
OVER_BOUNDS = [
    ("scroll", (1, 1, 0, 1001), "scroll_y is 1001 wheel notches, over the bound of 1000"),
    ("scroll", (1, 1, -1001, 0), "scroll_x is -1001 wheel notches, over the bound of 1000"),
    ("scroll", (1, 1, 0, 10**12), "scroll_y is 1000000000000 wheel notches, over the bound of 1000"),
    ("scroll", (1, 1, 10**30, 0), "scroll_x is 1000000000000000000000000000000 wheel notches, over the bound of 1000"),
    ("scroll", (1, 1, 0, -(10**5000)), "scroll_y is a count of wheel notches too long to write out, over "
                                         "the bound of 1000"),
    ("drag", ([{"x": 1, "y": 1}] * 1001,), "path is 1001 points, over the bound of 1000"),
    ("drag", ([{"x": 1, "y": 1}] * 10_000,), "path is 10000 points, over the bound of 1000"),
    ("type", ("a" * 100_001,), "text is 100001 characters, over the bound of 100000"),
    ("type", ("\u00e9" * 100_001,), "text is 100001 characters, over the bound of 100000"),
    ("keypress", (["a"] * 17,), "keys is 17 keys, over the bound of 16"),
    ("keypress", ("+".join(["a"] * 17),), "keys is 17 keys, over the bound of 16"),
    # Values no screen or keyboard has: the same bounds as the remote desktops'.
    ("keypress", (["a" * 200_000],), "a key name is 200000 characters long, over the bound of 64"),
    ("keypress", ("ctrl+" + "x" * 65,), "a key name is 65 characters long, over the bound of 64"),
    ("click", (10**40, 5), f"x is {10**40} pixels, over the bound of 100000"),
    ("double_click", (5, 1e40), "y is 1e+40 pixels, over the bound of 100000"),
    ("move", (100_001, 5), "x is 100001 pixels, over the bound of 100000"),
    ("scroll", (5, 100_000.5, 0, 1), "y is 100000.5 pixels, over the bound of 100000"),
    ("drag", ([{"x": 1, "y": 1}, {"x": 1, "y": 10**40}],), f"y is {10**40} pixels, over the bound of 100000"),
    ("left_mouse_down", (-100_001, 5), "x is -100001 pixels, over the bound of 100000"),
]


@pytest.mark.parametrize(("operation", "args", "message"), OVER_BOUNDS)
def test_counts_over_their_bound_are_refused_before_any_input(sandbox, fake_gui, fake_clipboard, operation, args,
                                                              message):
    with pytest.raises(DesktopError) as refused:
        run(getattr(sandbox, operation)(*args))
    assert str(refused.value) == f"Invalid argument for {operation}: {message}."
    assert fake_gui.input_calls() == []
    assert [entry for entry in fake_clipboard.history if entry[0] == "copy"] == []


def test_counts_at_their_bound_pass(sandbox, fake_gui):
    run(sandbox.drag([{"x": 1, "y": 1}] * 1000))
    run(sandbox.keypress(["a"] * 16))
    run(sandbox.type("c" * 100_000))
    run(sandbox.move(100_000, 100_000.0))
    names = [c[0] for c in fake_gui.input_calls()]
    assert names.count("moveTo") == 1001 and names.count("hotkey") == 1


# ---- key names ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("key", "environment", "name"), [
    (" Control ", "linux", "ctrl"), ("RETURN", "linux", "enter"), ("escape", "linux", "esc"),
    ("Option", "linux", "alt"), ("PgUp", "linux", "pageup"), ("pgdn", "mac", "pagedown"),
    ("cmd", "windows", "ctrl"), ("Command", "linux", "ctrl"), ("cmd", "mac", "command"),
    ("super", "windows", "win"), ("META", "linux", "win"), ("Windows", "windows", "win"), ("win", "mac", "command"),
    ("cmd", "Mac", "ctrl"), ("plus", "linux", "+"), ("Minus", "linux", "-"), ("F5", "linux", "f5"),
    ("return", "linux", "enter"), ("enter", "linux", "enter"),
])
def test_key_names_are_normalised_for_the_library(key, environment, name):
    assert local._normalise_key(key, environment) == name


@pytest.mark.parametrize(("keys", "call"), [
    ("ctrl+c", ("hotkey", ("ctrl", "c"))),
    ("ctrl-c", ("hotkey", ("ctrl", "c"))),
    ("CTRL+C", ("hotkey", ("ctrl", "c"))),
    ("ctrl + c", ("hotkey", ("ctrl", "c"))),
    (["Ctrl", "C"], ("hotkey", ("ctrl", "c"))),
    (("ctrl", "c"), ("hotkey", ("ctrl", "c"))),
    ("Return", ("press", ("enter",))),
    (["enter"], ("press", ("enter",))),
    (" escape ", ("press", ("esc",))),
    ("PGDN", ("press", ("pagedown",))),
    ("control", ("press", ("ctrl",))),
    ("F5", ("press", ("f5",))),
    # The minus and plus keys, in a key string and by name.
    ("ctrl+-", ("hotkey", ("ctrl", "-"))),
    ("ctrl--", ("hotkey", ("ctrl", "-"))),
    ("ctrl++", ("hotkey", ("ctrl", "+"))),
    ("ctrl+plus", ("hotkey", ("ctrl", "+"))),
    ("ctrl+minus", ("hotkey", ("ctrl", "-"))),
    ("-", ("press", ("-",))),
    ("+", ("press", ("+",))),
    (["ctrl", "-"], ("hotkey", ("ctrl", "-"))),
    ("ctrl+shift+-", ("hotkey", ("ctrl", "shift", "-"))),
])
def test_keypress_presses_one_key_or_the_combination(sandbox, fake_gui, keys, call):
    run(sandbox.keypress(keys))
    name, args = call
    assert fake_gui.input_calls() == [(name, args, {})]


@pytest.mark.parametrize(("platform", "keys", "call"), [
    ("win32", "cmd+c", ("hotkey", ("ctrl", "c"))),
    ("win32", "Super", ("press", ("win",))),
    ("win32", "meta", ("press", ("win",))),
    ("win32", "WINDOWS", ("press", ("win",))),
    ("win32", "option", ("press", ("alt",))),
    ("darwin", "cmd+c", ("hotkey", ("command", "c"))),
    ("darwin", "windows", ("press", ("command",))),
])
def test_the_command_and_meta_keys_follow_the_host(fake_gui, monkeypatch, platform, keys, call):
    with monkeypatch.context() as patch:
        patch.setattr(sys, "platform", platform)
        box = LocalDesktopSandbox(None)
    box._pyautogui = fake_gui
    run(box.keypress(keys))
    name, args = call
    assert fake_gui.input_calls() == [(name, args, {})]


# ---- text -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("text", ["Hello, world!\n", ""])
def test_ascii_text_is_typed_key_by_key(sandbox, fake_gui, text):
    run(sandbox.type(text))
    assert fake_gui.input_calls() == [("write", (text,), {"interval": 0.01})]


@pytest.mark.parametrize(("platform", "modifier"), [("linux", "ctrl"), ("darwin", "command")])
def test_text_outside_ascii_is_pasted_once_the_clipboard_holds_it_then_restored(fake_gui, fake_clipboard,
                                                                               monkeypatch, platform, modifier):
    with monkeypatch.context() as patch:
        patch.setattr(sys, "platform", platform)
        box = LocalDesktopSandbox(None)
    box._pyautogui = fake_gui
    fake_clipboard.delay_reads = 3
    held_at_paste = []
    fake_gui.hotkey = lambda *keys: held_at_paste.append((keys, fake_clipboard.content))
    run(box.type("na\u00efve caf\u00e9 \u20ac"))
    assert held_at_paste == [((modifier, "v"), "na\u00efve caf\u00e9 \u20ac")]
    assert fake_clipboard.content == "previous"
    copies = [entry for entry in fake_clipboard.history if entry[0] == "copy"]
    assert copies == [("copy", "na\u00efve caf\u00e9 \u20ac"), ("copy", "previous")]


def test_a_paste_whose_text_never_reaches_the_clipboard_presses_nothing(sandbox, fake_gui, fake_clipboard,
                                                                        monkeypatch):
    fake_clipboard.delay_reads = 10**9
    monkeypatch.setattr(fake_clipboard, "copy", lambda text: fake_clipboard.history.append(("copy", text)))
    with pytest.raises(DesktopError) as failed:
        run(sandbox.type("\u00e9"))
    assert failed.value.debug_info["operation"] == "local.Unicode paste"
    assert fake_gui.input_calls() == []


def test_the_clipboard_is_restored_when_the_paste_keys_fail(sandbox, fake_gui, fake_clipboard):
    # As when the pointer sits in a corner the provider did not leave it in: the fail-safe stops the keys.
    fake_gui.fail["hotkey"] = RuntimeError("fail-safe triggered")
    with pytest.raises(DesktopError) as failed:
        run(sandbox.type("s\u00e9cret"))
    assert failed.value.debug_info["operation"] == "local.Unicode paste"
    assert fake_clipboard.content == "previous"
    copies = [entry for entry in fake_clipboard.history if entry[0] == "copy"]
    assert copies == [("copy", "s\u00e9cret"), ("copy", "previous")]


def test_without_pyperclip_a_paste_is_a_desktop_error(sandbox, fake_gui, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyperclip", None)
    with pytest.raises(DesktopError) as failed:
        run(sandbox.type("\u00e9"))
    assert failed.value.debug_info["operation"] == "local.Unicode paste"
    assert isinstance(failed.value.__cause__, MissingDependencyError)
    assert fake_gui.input_calls() == []
