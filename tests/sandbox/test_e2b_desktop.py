"""The E2B sandbox's desktop actions, text entry, files and commands, through E2B's real desktop SDK
against the suite's stand-in of E2B's service (support/e2b_service.py): every effect is read on the
sandbox's own desktop (the pointer, the X events an xev window receives, the lines an xterm's `cat`
writes) and in the command lines the sandbox received.
"""
import asyncio
import base64
import time

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.errors import DesktopError
from tolva_computer_use.sandbox.e2b import E2BSandbox

from support import remote_desktop
from support.images import damaged_pngs, padded_png, png_bytes, png_declaring
from support.remote_desktop import OUTSIDE_THE_MAP, SandboxXev, pointer_case_holds, terminal, typed_in
from support.secrets import assert_masked
from support.waiting import SETTLE_SECONDS, wait_until
from support.x_desktop import ASKS_TWICE

# A secret to type: a backslash, a quote and a letter outside ASCII.
SECRET = 'Zq7\\K"\u00fcpW3'
TYPED_VARIABLE = "TOLVACU_TYPED_TEXT"
# Fewer than xdotool's quarter of a minute, which a move waiting for a motion that never comes takes.
PROMPT_SECONDS = 10


def sdk_environment(service):
    return {"E2B_API_URL": service.url, "E2B_SANDBOX_URL": service.url, "E2B_API_KEY": service.api_key,
            "E2B_DOMAIN": service.domain}


class Desktop(remote_desktop.Desktop):
    """One provisioned E2BSandbox of a template and the ways to read its desktop."""

    def __init__(self, service, template=None):
        config = {"sandbox_image": template} if template else {}
        super().__init__(service, E2BSandbox(TolvaComputerUseConfig(e2b_api_key=service.api_key, **config)))


@pytest.fixture(scope="module")
def desktops(e2b_service_server):
    """Desktop of a template for the module (its `hidden` tools left out of its PATH): one sandbox per
    template, made on first use."""
    made = {}
    with pytest.MonkeyPatch.context() as patch:
        for name, value in sdk_environment(e2b_service_server).items():
            patch.setenv(name, value)

        def desktop_of(template=None, hidden=()):
            if template not in made:
                if template:
                    e2b_service_server.add_template(template, hidden_tools=hidden)
                made[template] = Desktop(e2b_service_server, template)
            return made[template]

        try:
            yield desktop_of
        finally:
            for desktop in made.values():
                desktop.destroy()


@pytest.fixture(scope="module")
def desktop(desktops):
    return desktops()


@pytest.fixture(autouse=True)
def every_failure_met(e2b_service_server):
    """The module's sandboxes outlive a test, and so would a failure a test set on the stand-in and
    never reached: it would fail the next test's request instead. One left is the setting test's fault."""
    yield
    unmet = e2b_service_server.unmet_failures()
    e2b_service_server.reset()
    assert not unmet, f"failures set on the E2B stand-in that no request met: {unmet}"


@pytest.fixture(scope="module")
def xev(desktop):
    return SandboxXev(desktop, "e2b-xev")


# ---- the pointer --------------------------------------------------------------------------------------


def _in(xev, dx, dy):
    return xev.point(dx, dy)


POINTER_CASES = {
    # name: (the actions, given the xev window; the buttons (kind, button, at) it must see; pointer at)
    "whole floats": (lambda b, w: [b.click(*map(float, _in(w, 120, 110)))],
                     [("ButtonPress", 1, (120, 110)), ("ButtonRelease", 1, (120, 110))], (120, 110)),
    "two clicks at one point": (lambda b, w: [b.click(*_in(w, 60, 60)), b.click(*_in(w, 60, 60))],
                                [("ButtonPress", 1, (60, 60)), ("ButtonRelease", 1, (60, 60))] * 2, (60, 60)),
    "move where the pointer is": (lambda b, w: [b.move(*_in(w, 20, 20)), b.move(*_in(w, 20, 20))], [], (20, 20)),
    "mouse down and up where the pointer is": (
        lambda b, w: [b.move(*_in(w, 30, 90)), b.left_mouse_down(), b.left_mouse_up()],
        [("ButtonPress", 1, (30, 90)), ("ButtonRelease", 1, (30, 90))], (30, 90)),
    **remote_desktop.POINTER_CASES,
}


@pytest.mark.parametrize("case", list(POINTER_CASES))
def test_pointer_actions_reach_the_window_where_asked(desktop, xev, case):
    pointer_case_holds(desktop, xev, POINTER_CASES[case], PROMPT_SECONDS)


@pytest.mark.parametrize("button", remote_desktop.UNKNOWN_BUTTONS)
def test_a_button_the_desktop_has_not_is_refused_before_anything_moves(desktop, xev, button):
    since = len(desktop.commands())
    xev.clear()
    with pytest.raises(DesktopError) as refused:
        desktop.act(desktop.box.click(*xev.point(40, 40), button=button), PROMPT_SECONDS)
    assert str(refused.value).startswith(remote_desktop.UNKNOWN_BUTTON_REFUSAL)
    assert desktop.commands()[since:] == [] and xev.buttons() == []


@pytest.mark.parametrize(("method", "point"), [
    ("click", (0, 7)), ("click", (9, 0)), ("double_click", (0, 0)), ("right_click", (0, 13)), ("move", (0, 11)),
])
def test_zero_coordinates_put_the_pointer_on_the_screen_edge(desktop, method, point):
    """A coordinate of 0 is a point like any other, not "where the pointer is"."""
    desktop.act(desktop.box.move(500, 400), PROMPT_SECONDS)
    desktop.act(getattr(desktop.box, method)(*point), PROMPT_SECONDS)
    assert desktop.pointer() == point


# ---- text entry ---------------------------------------------------------------------------------------


def typing_commands(desktop, since):
    """("keyboard" or "clipboard", the text its variable carried) of each typing command after `since`."""
    out = []
    for command in desktop.commands()[since:]:
        if TYPED_VARIABLE in command.envs:
            path = "clipboard" if "xclip" in command.line.split("base64 -d", 1)[1][:40] else "keyboard"
            out.append((path, base64.b64decode(command.envs[TYPED_VARIABLE]).decode()))
    return out


@pytest.mark.parametrize(("template", "hidden", "text", "paths"), [
    (None, (), "hello world", ["keyboard"]),
    (None, (), "-n it's a \"quote\" and $HOME", ["keyboard"]),
    (None, (), "gr\u00fc\u00dfe \u2603 \u6771\u4eac", ["clipboard"]),
    (None, (), SECRET, ["clipboard"]),
    ("desktop-without-xclip", ("xclip",), "plain ascii", ["keyboard"]),
    ("desktop-without-xclip", ("xclip",), "gr\u00fc\u00dfe", ["clipboard", "keyboard"]),
    ("desktop-without-xclip", ("xclip",), OUTSIDE_THE_MAP, ["clipboard", "keyboard"]),
])
def test_typed_text_lands_in_the_window_and_never_on_a_command_line(desktops, template, hidden, text, paths):
    desktop = desktops(template, hidden)
    since = len(desktop.commands())
    with terminal(desktop, f"typing-{len(desktop.commands())}") as lines:
        desktop.act(desktop.box.type(text))
        desktop.act(desktop.box.keypress("enter"))
        assert lines() == text + "\n"
    assert [path for path, _ in typing_commands(desktop, since)] == paths
    assert {carried for _, carried in typing_commands(desktop, since)} == {text}
    assert_masked("\n".join(c.line for c in desktop.commands()), text)


def test_an_application_that_reads_the_paste_keys_late_still_pastes_the_text(desktop):
    """A busy application gets to ctrl+v, and fetches the clipboard, only some time after the keys
    went out: the clipboard must still hold the text then, within the paste's wait."""
    text = "gr\u00fc\u00dfe \u6771\u4eac"
    name = f"typing-late-{len(desktop.commands())}"
    since = len(desktop.commands())
    with terminal(desktop, name) as lines:
        desktop.sh(f"pkill -STOP -f 'title {name} -xrm'")
        try:
            typing = asyncio.run_coroutine_threadsafe(desktop.box.type(text), desktop.loop)
            # Longer than any fixed pause a paste could leave the text on the clipboard for.
            time.sleep(2.5)
        finally:
            desktop.sh(f"pkill -CONT -f 'title {name} -xrm'")
        typing.result(SETTLE_SECONDS)
        desktop.act(desktop.box.keypress("enter"))
        assert lines() == text + "\n"
    assert [path for path, _ in typing_commands(desktop, since)] == ["clipboard"]


def test_text_that_no_window_fetches_is_typed_by_the_keyboard_path(desktop):
    """A terminal takes ctrl+v as "insert the next key literally", and nothing fetches the clipboard:
    the text is typed instead, once."""
    text = "gr\u00fc\u00dfe \u6771\u4eac \u00f1\u00e9"
    since = len(desktop.commands())
    with terminal(desktop, f"typing-plain-{since}", pastes=False) as lines:
        desktop.act(desktop.box.type(text))
        desktop.act(desktop.box.keypress("enter"))
        assert lines() == text + "\n"
    assert [path for path, _ in typing_commands(desktop, since)] == ["clipboard", "keyboard"]
    # Taken off the clipboard again.
    assert desktop.sh("DISPLAY=:0 xclip -selection clipboard -o 2>/dev/null; true") != text


def test_an_application_that_fetches_the_pasted_text_twice_gets_it_both_times(desktop):
    """Chromium and GTK programs ask for the clipboard more than once and insert a later answer."""
    name = f"asks-twice-{len(desktop.commands())}"
    desktop.act(desktop.box.write_file(f"/tmp/{name}.sh", ASKS_TWICE.encode()))
    group = desktop.sh(f"DISPLAY=:0 setsid sh /tmp/{name}.sh /tmp/{name}.txt {name} >/dev/null 2>&1 & echo $!").strip()

    def whole_line():
        # The answer and its line end are two writes.
        written = desktop.sh(f"cat /tmp/{name}.txt 2>/dev/null; true")
        return written if written.endswith("\n") else None

    try:
        desktop.window(name)
        desktop.act(desktop.box.type("caf\u00e9 \u2713"))
        pasted = wait_until(whole_line, "a paste")
    finally:
        desktop.sh(f"kill -- -{group}")
    assert pasted == "caf\u00e9 \u2713\n"


@pytest.fixture(scope="module")
def keyboard_xev(desktops):
    """An xev window on a desktop without xclip, where all text goes to the keyboard."""
    desktop = desktops("desktop-without-xclip", ("xclip",))
    return desktop, SandboxXev(desktop, "e2b-xev-keyboard")


def test_the_keys_bound_for_typing_are_never_kept_through_a_planted_link(keyboard_xev):
    remote_desktop.typing_with_a_planted_link(*keyboard_xev, 60)


def test_characters_outside_the_keyboard_map_reach_the_window_with_the_map_unchanged_between_keys(keyboard_xev):
    """xdotool binds a character that the map lacks to a spare key for that one key press and unbinds
    it after: a window that reads the map late reads the key with the next binding, or none."""
    desktop, xev = keyboard_xev
    xev.focus()
    xev.clear()
    desktop.act(desktop.box.type(OUTSIDE_THE_MAP))
    assert typed_in(xev, len(OUTSIDE_THE_MAP)) == (OUTSIDE_THE_MAP, False)


# ---- keys ---------------------------------------------------------------------------------------------


def key_presses(xev, count):
    return wait_until(lambda: [k for kind, k in xev.keys() if kind == "KeyPress"][:count]
                      if sum(kind == "KeyPress" for kind, _ in xev.keys()) >= count else None, f"{count} key presses")


@pytest.mark.parametrize(("keys", "sent", "pressed"), [
    ("ctrl+a", "Control_L+a", ["Control_L", "a"]),
    ("Return", "Return", ["Return"]),
    (["enter"], "Return", ["Return"]),
    # The window reads the shifted letter.
    (["CTRL", "Shift", "t"], "Control_L+Shift_L+t", ["Control_L", "Shift_L", "T"]),
    ("ctrl-shift-x", "Control_L+Shift_L+x", ["Control_L", "Shift_L", "X"]),
    (" Escape ", "Escape", ["Escape"]),
    # X's own key names, as X writes them.
    ("Prior", "Prior", ["Prior"]),
    (["KP_Enter"], "KP_Enter", ["KP_Enter"]),
    ("F5", "F5", ["F5"]),
])
def test_key_names_are_normalised_and_reach_the_window(desktop, xev, keys, sent, pressed):
    xev.focus()
    xev.clear()
    since = len(desktop.commands())
    desktop.act(desktop.box.keypress(keys), PROMPT_SECONDS)
    assert key_presses(xev, len(pressed)) == pressed
    # The keysyms no key gives at its first level are bound first (_x_typing.hpp's script), then xdotool
    # presses the keys by keycode; the names go to xdotool only where the map cannot be read.
    lines = [c.line for c in desktop.commands()[since:]]
    assert len(lines) == 1 and lines[0].startswith("export DISPLAY=:0; ")
    assert lines[0].rsplit("; else ", 1)[-1] == "xdotool key " + sent + "; fi"


@pytest.mark.parametrize("case", list(remote_desktop.REFUSED_BEFORE_ANY_COMMAND))
def test_input_no_screen_or_keyboard_has_is_refused_before_any_command(desktop, case):
    call, refusal = remote_desktop.REFUSED_BEFORE_ANY_COMMAND[case]
    since = len(desktop.commands())
    with pytest.raises(DesktopError) as refused:
        desktop.act(call(desktop.box), PROMPT_SECONDS)
    assert str(refused.value) == refusal
    assert desktop.commands()[since:] == []


@pytest.mark.parametrize(("call", "error", "words"), [
    # A name xdotool does not know would be skipped silently: nothing pressed, the action "done".
    (lambda b: b.keypress(" kp_return "), "DesktopError", "does not know"),
    (lambda b: b.keypress(["control", "nosuchkey"]), "DesktopError", "does not know"),
    (lambda b: b.keypress([]), "DesktopError", "the list of keys is empty"),
    (lambda b: b.keypress("a;reboot"), "DesktopError", "does not know"),
    (lambda b: b.keypress(["$(id)"]), "DesktopError", "does not know"),
    (lambda b: b.keypress(["a b"]), "DesktopError", "does not know"),
    (lambda b: b.keypress(["a"] * 17), "DesktopError", "over the bound"),
    (lambda b: b.keypress([1]), "DesktopError", "key name"),
    (lambda b: b.click("10", 20), "DesktopError", "finite number of screen pixels"),
    (lambda b: b.click(-1, 20), "DesktopError", "finite number of screen pixels"),
    (lambda b: b.move(True, 2), "DesktopError", "finite number of screen pixels"),
    (lambda b: b.drag([{"x": 1, "y": 1}, {"x": "2; id", "y": 1}]), "DesktopError", "finite number"),
    (lambda b: b.scroll(10, 10, 0, 1001), "DesktopError", "over the bound"),
    (lambda b: b.scroll(10, 10, 2.0, 1), "DesktopError", "whole number of wheel notches"),
    (lambda b: b.type("x" * 100001), "DesktopError", "over the bound"),
    (lambda b: b.type(b"bytes"), "DesktopError", "must be a str"),
])
def test_refused_input_sends_nothing_that_could_change_a_command(desktop, call, error, words):
    since = len(desktop.commands())
    with pytest.raises(Exception) as info:
        desktop.act(call(desktop.box), PROMPT_SECONDS)
    assert type(info.value).__name__ == error and words in str(info.value)
    assert [c.line for c in desktop.commands()[since:]] == []


# ---- text entry failures ------------------------------------------------------------------------------


def test_typing_fails_once_both_ways_are_missing_and_the_error_carries_no_cause(desktops):
    desktop = desktops("desktop-without-typing", ("xclip", "xdotool"))
    from tolva_computer_use import errors as E

    since = len(desktop.commands())
    for text in ("ascii", "gr\u00fc\u00dfe"):
        with pytest.raises(E.DesktopError) as info:
            desktop.act(desktop.box.type(text))
        error = info.value
        assert error.message.startswith("Typing into the E2B desktop failed.")
        assert error.__cause__ is None and error.__context__ is None
        assert error.debug_info["operation"] == "e2b.type"
    assert len(typing_commands(desktop, since)) == 4


def test_a_typing_failure_that_may_have_typed_does_not_start_the_other_way(desktop, e2b_service_server):
    """Only a path that typed nothing for sure (its script says so by its exit status) lets the other
    one type: any other failure (here the daemon refuses the command; a lost answer looks the same to
    the SDK) may come after the text went out, and typing it again would leave it twice."""
    from tolva_computer_use import errors as E

    since = len(desktop.commands())
    e2b_service_server.fail("process.Start", 500)
    with pytest.raises(E.DesktopError):
        desktop.act(desktop.box.type("once only"))
    assert len(typing_commands(desktop, since)) <= 1


# ---- files, commands, the cursor and the screen -------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"\x00\xff binary \n" * 100, SECRET.encode()])
def test_files_round_trip_byte_for_byte(desktop, data):
    desktop.act(desktop.box.write_file("/home/user/round-trip.bin", data))
    assert desktop.act(desktop.box.read_file("/home/user/round-trip.bin")) == data
    assert base64.b64decode(desktop.service.run(desktop.id, "base64 -w 0 /home/user/round-trip.bin")[1]) == data


def test_commands_return_their_result_and_a_failure_status_is_a_desktop_error(desktop):
    from e2b import CommandExitException

    out = desktop.act(desktop.box.run_command("echo hello; echo there >&2"))
    assert "hello" in out and "there" in out
    with pytest.raises(E.DesktopError) as info:
        desktop.act(desktop.box.run_command("exit 7"))
    assert isinstance(info.value.__cause__, CommandExitException) and info.value.__cause__.exit_code == 7
    assert info.value.debug_info["operation"] == "e2b.run_command"


@pytest.mark.parametrize(("route", "fault", "call", "operation", "cause"), [
    ("files.read", {"status": 500}, lambda box: box.read_file("/home/user/present.txt"), "e2b.read_file",
     "500: Internal server error"),
    ("files.read", {"cut": True}, lambda box: box.screenshot(), "e2b.screenshot",
     "connection closed before message completed"),
    ("process.Start", {"status": 500}, lambda box: box.run_command("echo hi"), "e2b.run_command",
     "INTERNAL: Internal server error"),
    ("process.Start", {"status": 500}, lambda box: box.get_dimensions(), "e2b.get_dimensions",
     "INTERNAL: Internal server error"),
])
def test_a_service_failure_during_a_run_is_a_desktop_error(desktop, route, fault, call, operation, cause):
    desktop.sh("echo here > /home/user/present.txt")
    desktop.service.fail(route, **fault)
    with pytest.raises(E.DesktopError) as info:
        desktop.act(call(desktop.box))
    assert type(info.value) is E.DesktopError
    # The service's own failure, not one the call met before reaching it.
    assert cause in str(info.value.__cause__)
    assert info.value.debug_info["operation"] == operation
    # The desktop is still there for the next action.
    assert "hi" in desktop.act(desktop.box.run_command("echo hi"))


def test_the_cursor_the_screen_size_and_the_screenshot_are_the_sandbox_s(desktop):
    desktop.act(desktop.box.move(321, 123), PROMPT_SECONDS)
    assert desktop.act(desktop.box.get_cursor_position()) == (321, 123)
    assert desktop.act(desktop.box.get_dimensions()) == (1024, 768)
    shot = base64.b64decode(desktop.act(desktop.box.screenshot("any annotation")))
    assert shot[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(shot[16:20], "big"), int.from_bytes(shot[20:24], "big")) == (1024, 768)


SENT = {
    # What the sandbox's capture may give: (the bytes, the refusal).
    "nothing": (b"", "The sandbox's screenshot is empty."),
    "another format": (bytearray(b"GIF89a" + bytes(40)), "The sandbox's screenshot is not a PNG image."),
    "a decompression bomb": (png_declaring(65535, 65535),
                             "The sandbox's screenshot declares 65535 x 65535 pixels, over the bound of 89478485 "
                             "pixels."),
    "more bytes than the setting allows": (png_bytes() + bytes(64),
                                           f"The sandbox's screenshot is {len(png_bytes()) + 64} bytes, over the "
                                           f"bound of 64 bytes (the setting screenshot_max_bytes)."),
    **{f"a PNG with its {name}": (bytearray(damaged), "The sandbox's screenshot is a damaged PNG image.")
       for name, damaged in damaged_pngs(png_bytes()).items()},
}


@pytest.mark.parametrize("case", list(SENT))
def test_a_screenshot_that_is_no_png_of_sane_size_is_the_desktop_s_error(desktop, monkeypatch, case):
    sent, message = SENT[case]
    monkeypatch.setattr(desktop.box._sandbox, "screenshot", lambda *args, **kwargs: sent)
    if case == "more bytes than the setting allows":
        monkeypatch.setattr(desktop.box, "_screenshot_max_bytes", 64)
    with pytest.raises(DesktopError) as refused:
        desktop.act(desktop.box.screenshot())
    assert str(refused.value) == message


def test_a_screenshot_over_the_bound_is_refused_without_being_copied(desktop, monkeypatch):
    """The SDK's bytearray is weighed where it is: refusing it allocates next to nothing."""
    import tracemalloc

    sent = bytearray(padded_png(32 << 20))
    monkeypatch.setattr(desktop.box._sandbox, "screenshot", lambda *args, **kwargs: sent)
    monkeypatch.setattr(desktop.box, "_screenshot_max_bytes", len(sent) - 1)
    tracemalloc.start()
    try:
        with pytest.raises(DesktopError, match=f"is {len(sent)} bytes, over the bound"):
            desktop.act(desktop.box.screenshot())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < len(sent) // 8
