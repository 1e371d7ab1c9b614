"""The OpenSandbox sandbox's screen, actions, text entry, files and commands, through the real
`opensandbox` SDK against each server set-up (the suite's stand-in, support/opensandbox_service.py, and the
real server on Docker, support/opensandbox_docker.py):
every effect is read on the container's own desktop (the pointer, the X events of an xev window inside,
the lines an xterm's `cat` writes) and in the command lines the container's daemon received.
"""
import asyncio
import base64
import re
import time

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

from support import remote_desktop, secrets
from support.images import damaged_pngs, png_bytes, png_declaring
from support.remote_desktop import OUTSIDE_THE_MAP, SandboxXev, pointer_case_holds, terminal, typed_in
from support.secrets import assert_masked
from support.waiting import wait_until

SECRET = 'Zq7\\K"\u00fcpW3'
PROMPT_SECONDS = 10


class Desktop(remote_desktop.Desktop):
    """One provisioned OpenSandboxComputer of an image and the ways to read its desktop."""

    def __init__(self, service, image=None, **settings):
        config = TolvaComputerUseConfig(opensandbox_url=service.url, opensandbox_api_key=service.api_key,
                                        **({"sandbox_image": image} if image else {}), **settings)
        super().__init__(service, OpenSandboxComputer(config))


@pytest.fixture(scope="module", params=["stand-in", "docker"])
def desktops(request):
    """Desktop of an image for the module (its `hidden` tools left out), made on first use, on each
    server set-up in turn."""
    service = request.getfixturevalue("opensandbox_service_server" if request.param == "stand-in"
                                      else "opensandbox_docker_server")
    made = {}

    def desktop_of(image=None, hidden=(), **settings):
        key = (image, tuple(sorted(settings.items())))
        if key not in made:
            if image:
                service.add_image(image, hidden_tools=hidden)
            made[key] = Desktop(service, image, **settings)
        return made[key]

    try:
        yield desktop_of
    finally:
        for desktop in made.values():
            desktop.destroy()


@pytest.fixture(scope="module")
def desktop(desktops):
    return desktops()


@pytest.fixture(scope="module")
def xev(desktop):
    return SandboxXev(desktop, "os-xev")


def command_lines(desktop, since):
    return [c.line for c in desktop.commands()[since:]]


@pytest.fixture
def retry_pauses(monkeypatch):
    """The pauses the retry policy of click and keypress takes before another attempt, taken instead of
    slept."""
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    for method in ("click", "keypress"):
        monkeypatch.setattr(getattr(OpenSandboxComputer, method).retry, "sleep", sleep)
    return taken


# ---- the screen ---------------------------------------------------------------------------------------


def test_the_screen_size_is_read_once_and_screenshots_are_the_container_s(desktop):
    assert desktop.act(desktop.box.get_dimensions()) == (1280, 800)
    since = len(desktop.commands())
    assert desktop.act(desktop.box.get_dimensions()) == (1280, 800)
    assert command_lines(desktop, since) == []
    shot = base64.b64decode(desktop.act(desktop.box.screenshot("ignored")))
    assert shot[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(shot[16:20], "big"), int.from_bytes(shot[20:24], "big")) == (1280, 800)


def test_screenshots_at_once_each_get_a_whole_image_and_leave_no_file(desktop):
    async def four():
        return await asyncio.gather(*(desktop.box.screenshot() for _ in range(4)))

    shots = [base64.b64decode(s) for s in desktop.act(four())]
    assert all(s[:8] == b"\x89PNG\r\n\x1a\n" and s.endswith(b"IEND\xaeB`\x82") for s in shots)
    assert desktop.sh("ls /tmp | grep -c _tolvacu_screen_ || true").strip() == "0"


def test_without_a_capture_tool_the_screenshot_says_so(desktops):
    desktop = desktops("desktop-without-scrot", ("scrot",))
    with pytest.raises(E.DesktopError, match="No screenshot tool is available"):
        desktop.act(desktop.box.screenshot())


def test_a_capture_that_fails_with_127_in_its_output_is_an_error_not_a_missing_tool(desktop):
    # scrot is there but cannot write its file: its message names the path, "127" and all.
    saved = desktop.box._screenshot_tmp
    desktop.box._screenshot_tmp = "/no-such-dir-127/shot.png"
    try:
        with pytest.raises(E.DesktopError) as info:
            desktop.act(desktop.box.screenshot())
    finally:
        desktop.box._screenshot_tmp = saved
    assert "No screenshot tool" not in str(info.value)
    assert "no-such-dir-127" in info.value.debug_info["original_message"]


def test_a_screen_size_that_cannot_be_read_is_an_error_not_a_guess(desktops):
    desktop = desktops("desktop-without-xdotool", ("xdotool",))
    desktop.box._dimensions = None
    with pytest.raises(E.DesktopError, match="screen size could not be read"):
        desktop.act(desktop.box.get_dimensions())
    assert desktop.box._dimensions is None


# ---- the pointer and the wheel ----------------------------------------------------------------------


def _in(xev, dx, dy):
    return xev.point(dx, dy)


POINTER_CASES = {
    "fractions are cut": (lambda b, w: [b.click(_in(w, 120, 110)[0] + 0.9, _in(w, 120, 110)[1] + 0.2)],
                          [("ButtonPress", 1, (120, 110)), ("ButtonRelease", 1, (120, 110))], (120, 110)),
    "mouse down with one coordinate stays": (
        lambda b, w: [b.move(*_in(w, 30, 90)), b.left_mouse_down(5, None), b.left_mouse_up()],
        [("ButtonPress", 1, (30, 90)), ("ButtonRelease", 1, (30, 90))], (30, 90)),
    **remote_desktop.POINTER_CASES,
}


@pytest.mark.parametrize("case", list(POINTER_CASES))
def test_pointer_actions_reach_the_window_where_asked(desktop, xev, case):
    pointer_case_holds(desktop, xev, POINTER_CASES[case], PROMPT_SECONDS)


@pytest.mark.parametrize("button", remote_desktop.UNKNOWN_BUTTONS)
def test_a_button_the_desktop_has_not_is_refused_before_anything_moves(desktop, xev, retry_pauses, button):
    """At once: a refusal of input is no failure of the desktop that another attempt might mend."""
    since = len(desktop.commands())
    xev.clear()
    with pytest.raises(E.DesktopError) as refused:
        desktop.act(desktop.box.click(*_in(xev, 40, 40), button=button), PROMPT_SECONDS)
    assert str(refused.value).startswith(remote_desktop.UNKNOWN_BUTTON_REFUSAL)
    assert command_lines(desktop, since) == [] and xev.buttons() == [] and retry_pauses == []


# ---- keys ---------------------------------------------------------------------------------------------


# How a keypress command ends: xdotool's complaints, which it makes on its error stream, come back
# with its status.
KEY_COMMAND_END = ' 2>&1; echo "exit=$?"'


@pytest.mark.parametrize(("keys", "sent", "pressed"), [
    ("ctrl+a", "Control_L+a", ["Control_L", "a"]),
    (["ENTER"], "Return", ["Return"]),
    (" Escape ", "Escape", ["Escape"]),
    ("Page_Down", "Page_Down", ["Next"]),
    ("Ctrl-Shift-T", "Control_L+Shift_L+t", None),
    ("Meta+l", "Super_L+l", None),
])
def test_key_combinations_are_mapped_quoted_and_pressed(desktop, xev, keys, sent, pressed):
    xev.focus()
    xev.clear()
    since = len(desktop.commands())
    desktop.act(desktop.box.keypress(keys), PROMPT_SECONDS)
    if pressed is not None:
        presses = wait_until(lambda: [k for kind, k in xev.keys() if kind == "KeyPress"]
                             if sum(kind == "KeyPress" for kind, _ in xev.keys()) >= len(pressed) else None,
                             "the key presses")
        assert presses[:len(pressed)] == pressed
    # Combinations whose effect on the desktop is not the point: only the command is checked.
    # The keysyms no key gives at its first level are bound first (_x_typing.hpp's script), then xdotool
    # presses the keys by keycode; the names go to xdotool only where the map cannot be read.
    lines = command_lines(desktop, since)
    assert len(lines) == 1 and lines[0].startswith("DISPLAY=:0 sh -c '")
    assert lines[0].rsplit("; else ", 1)[-1] == "xdotool key " + sent + "; fi" + KEY_COMMAND_END + "'"


@pytest.mark.parametrize("case", list(remote_desktop.REFUSED_BEFORE_ANY_COMMAND))
def test_input_no_screen_or_keyboard_has_is_refused_before_any_command(desktop, retry_pauses, case):
    call, refusal = remote_desktop.REFUSED_BEFORE_ANY_COMMAND[case]
    since = len(desktop.commands())
    with pytest.raises(E.DesktopError) as refused:
        desktop.act(call(desktop.box), PROMPT_SECONDS)
    assert str(refused.value) == refusal
    assert command_lines(desktop, since) == [] and retry_pauses == []


def test_a_refused_key_name_that_holds_a_secret_is_quoted_masked(desktop):
    with secrets.active({"SECRET": SECRET}):
        with pytest.raises(E.DesktopError) as refused:
            desktop.act(desktop.box.keypress(["--" + SECRET]), PROMPT_SECONDS)
    assert str(refused.value).startswith("Invalid argument for keypress: ['--")
    assert_masked(str(refused.value), SECRET)


# ---- text ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("text", ["hello world", "-n it's a \"quote\" and $HOME", "gr\u00fc\u00dfe", SECRET,
                                  OUTSIDE_THE_MAP])
def test_typed_text_lands_in_the_window_and_never_on_a_command_line(desktop, text):
    since = len(desktop.commands())
    with terminal(desktop, f"os-typing-{since}") as lines:
        desktop.act(desktop.box.type(text), 60)
        desktop.act(desktop.box.keypress("Return"))
        assert lines() == text + "\n"
    typing = [c for c in desktop.commands()[since:] if "TOLVACU_TYPED_TEXT" in c.envs]
    assert {base64.b64decode(c.envs["TOLVACU_TYPED_TEXT"]).decode() for c in typing} == {text}
    assert_masked("\n".join(c.line for c in desktop.commands()), text)


def test_the_keys_bound_for_typing_are_never_kept_through_a_planted_link(desktop, xev):
    remote_desktop.typing_with_a_planted_link(desktop, xev, 60)


def test_characters_outside_the_keyboard_map_reach_the_window_with_the_map_unchanged_between_keys(desktop, xev):
    """xdotool binds a character that the map lacks to a spare key for that one key press and unbinds
    it after: a window that reads the map late reads the key with the next binding, or none."""
    xev.focus()
    xev.clear()
    desktop.act(desktop.box.type(OUTSIDE_THE_MAP), 60)
    assert typed_in(xev, len(OUTSIDE_THE_MAP)) == (OUTSIDE_THE_MAP, False)


def test_more_characters_outside_the_map_than_one_command_binds_come_out_whole(desktop, xev):
    # More than the spare keys hold at once: bindings of earlier commands are taken over.
    text = " ".join(chr(0x4e00 + i) * 2 for i in range(45)) + " \u00e9"
    xev.focus()
    xev.clear()
    since = len(desktop.commands())
    desktop.act(desktop.box.type(text), 120)
    assert typed_in(xev, len(text))[0] == text
    chunks = [base64.b64decode(c.envs["TOLVACU_TYPED_TEXT"]).decode()
              for c in desktop.commands()[since:] if "TOLVACU_TYPED_TEXT" in c.envs]
    assert "".join(chunks) == text
    assert max(len({ch for ch in chunk if ord(ch) > 127}) for chunk in chunks) == 16


def test_a_long_text_goes_in_chunks_that_each_fit_the_request_time_out(desktops):
    desktop = desktops(sandbox_request_timeout=4)
    text = "".join(chr(ord("a") + i % 26) for i in range(100))
    since = len(desktop.commands())
    with terminal(desktop, f"os-chunks-{since}") as lines:
        desktop.act(desktop.box.type(text), 60)
        desktop.act(desktop.box.keypress("Return"))
        assert lines() == text + "\n"
    chunks = [base64.b64decode(c.envs["TOLVACU_TYPED_TEXT"]).decode()
              for c in desktop.commands()[since:] if "TOLVACU_TYPED_TEXT" in c.envs]
    assert "".join(chunks) == text and max(map(len, chunks)) <= 40 and len(chunks) == 3


def test_a_failed_typing_command_is_not_run_again_and_its_error_has_no_cause(desktops):
    desktop = desktops("desktop-without-xdotool", ("xdotool",))
    since = len(desktop.commands())
    with pytest.raises(E.DesktopError) as info:
        desktop.act(desktop.box.type("typed at most once"))
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.value.debug_info["operation"] == "opensandbox.desktop_command"
    assert sum("TOLVACU_TYPED_TEXT" in c.envs for c in desktop.commands()[since:]) == 1


# ---- refusals, files and commands -----------------------------------------------------------------------


@pytest.mark.parametrize(("call", "error"), [
    (lambda b: b.scroll(10, 10, 0, 1001), E.DesktopError),
    (lambda b: b.keypress(["a"] * 17), E.DesktopError),
    (lambda b: b.keypress("+".join(["a"] * 17)), E.DesktopError),
    (lambda b: b.keypress(["ctrl", 1]), E.DesktopError),
    (lambda b: b.click("ten", 20), E.DesktopError),
    (lambda b: b.move(None, 2), E.DesktopError),
    (lambda b: b.type("x" * 100001), E.DesktopError),
])
def test_refused_input_runs_nothing(desktop, retry_pauses, call, error):
    since = len(desktop.commands())
    with pytest.raises(error):
        desktop.act(call(desktop.box))
    assert command_lines(desktop, since) == [] and retry_pauses == []


@pytest.mark.parametrize("call", [lambda b: b.click(10, 20), lambda b: b.keypress("Return")], ids=["click", "keypress"])
def test_an_action_the_desktop_fails_is_tried_once_more(desktops, retry_pauses, call):
    desktop = desktops("desktop-without-xdotool", ("xdotool",))
    since = len(desktop.commands())
    with pytest.raises(E.DesktopError):
        desktop.act(call(desktop.box))
    assert len(command_lines(desktop, since)) == 2 and len(retry_pauses) == 1


def test_files_and_commands(desktop):
    for data in (b"", b"\x00\xff binary \n" * 50):
        desktop.act(desktop.box.write_file("/home/user/round-trip.bin", data))
        assert desktop.act(desktop.box.read_file("/home/user/round-trip.bin")) == data
    with pytest.raises(E.DesktopError) as info:
        desktop.act(desktop.box.read_file("/home/user/no-such-file"))
    assert info.value.debug_info["operation"] == "opensandbox.read_file"
    assert desktop.act(desktop.box.run_command("echo '  padded  '")) == "padded"
    with pytest.raises(E.DesktopError) as info:
        desktop.act(desktop.box.run_command("echo broken >&2; exit 3"))
    assert "broken" in info.value.debug_info["original_message"]


def test_a_command_that_never_ends_is_bounded_by_the_request_time_out(desktops):
    desktop = desktops(sandbox_request_timeout=3)
    started = time.monotonic()
    with pytest.raises(E.DesktopError) as info:
        desktop.act(desktop.box.run_command("sleep 120"), 60)
    waited = time.monotonic() - started
    assert 3 <= waited < 20
    assert info.value.debug_info["operation"] == "opensandbox.desktop_command"
    assert isinstance(info.value.__cause__, TimeoutError)
    # The next command runs as usual.
    assert desktop.act(desktop.box.run_command("echo still here")) == "still here"


# The Base64 of 120 bytes with one character that is not Base64 amid it.
OVER_THE_BOUND = "*".join(base64.b64encode(bytes(range(120))).decode().split("C", 1))

READ_BACKS = {
    # What the container's read-back of a capture may be: (the shell that prints it, the refusal).
    "text that is not Base64": ("printf '%s' 'scrot: no picture today (?!)'",
                                "The sandbox's screenshot is not Base64 text."),
    "nothing": ("printf ''", "The sandbox's screenshot is empty."),
    "another format": (f"printf '%s' {base64.b64encode(b'GIF89a' + bytes(40)).decode()}",
                       "The sandbox's screenshot is not a PNG image."),
    "a decompression bomb": (f"printf '%s' {base64.b64encode(png_declaring(20000, 20000)).decode()}",
                             "The sandbox's screenshot declares 20000 x 20000 pixels, over the bound of 89478485 "
                             "pixels."),
    **{f"a PNG with its {name}": (f"printf '%s' {base64.b64encode(damaged).decode()}",
                                  "The sandbox's screenshot is a damaged PNG image.")
       for name, damaged in damaged_pngs(png_bytes()).items()},
    # Weighed by its length before it is decoded: text over the bound is refused as such, even where
    # decoding it would have failed.
    "text over the bound": (f"printf '%s' {OVER_THE_BOUND}",
                            "The sandbox's screenshot is 120 bytes, over the bound of 64 bytes (the setting "
                            "screenshot_max_bytes)."),
}


@pytest.mark.parametrize("case", list(READ_BACKS))
def test_a_read_back_that_is_no_png_of_sane_size_is_the_desktop_s_error(desktop, monkeypatch, case):
    """Never handed on as if it were a screenshot; the capture's file is removed all the same."""
    shell, message = READ_BACKS[case]
    commands = desktop.box._sandbox.commands
    real_run = commands.run

    async def run(cmd, **options):
        # The read-back prints something else; the rest of the command (the file's removal) stays.
        return await real_run(re.sub(r"base64 -w 0 \S+;", shell + ";", cmd), **options)

    monkeypatch.setattr(commands, "run", run)
    if case == "text over the bound":
        monkeypatch.setattr(desktop.box, "_screenshot_max_bytes", 64)
    with pytest.raises(E.DesktopError) as refused:
        desktop.act(desktop.box.screenshot())
    monkeypatch.undo()
    assert str(refused.value) == message
    assert desktop.sh("ls /tmp | grep -c _tolvacu_screen_ || true").strip() == "0"
