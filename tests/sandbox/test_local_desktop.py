"""The local desktop provider on a real X server, read back from the screen: the pointer where
xdotool finds it, button and key events seen by a real X client (xev), text typed into a real
xterm, the clipboard as xclip reads it, and screenshot pixels of a root window painted a known
colour."""
import asyncio
import base64
import concurrent.futures
import io
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
from asyncio import run

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.errors import DesktopError, SandboxProvisionError
from tolva_computer_use.sandbox.local import LocalDesktopSandbox

from support import secrets, strangers
from support.refused_input import REFUSED_BY_EVERY_PROVIDER
from support.secrets import credentials_in, put_credentials_in_environment
from support.x_desktop import SCREEN, AsksTwiceWindow, Terminal, display_with_a_cookie, presses


@pytest.fixture
def sandbox(desktop):
    box = LocalDesktopSandbox(None)
    asyncio.run(box.provision())
    yield box
    asyncio.run(box.destroy())




def test_the_provider_reports_the_real_screen(sandbox):
    assert run(sandbox.get_dimensions()) == SCREEN
    assert run(sandbox.get_environment()) == "linux"


@pytest.mark.parametrize("case", list(REFUSED_BY_EVERY_PROVIDER))
def test_input_no_screen_or_keyboard_has_is_refused_before_any_input(sandbox, desktop, case):
    """The same values, refused in the same words, as on the remote desktops (support/refused_input.py)."""
    call, refusal = REFUSED_BY_EVERY_PROVIDER[case]
    before = desktop.pointer()
    with pytest.raises(DesktopError) as refused:
        run(asyncio.wait_for(call(sandbox), 10))
    assert str(refused.value) == refusal
    assert desktop.pointer() == before and not sandbox._button_held


@pytest.mark.parametrize("colour", [(0x33, 0x66, 0xCC), (0xCC, 0x33, 0x00)])
def test_a_screenshot_shows_the_painted_root_window(sandbox, desktop, colour):
    desktop.paint(colour)
    image = Image.open(io.BytesIO(base64.b64decode(run(sandbox.screenshot()), validate=True)))
    assert (image.format, image.size) == ("PNG", SCREEN)
    rgb = image.convert("RGB")
    for point in ((5, 5), (SCREEN[0] - 6, SCREEN[1] - 6), (SCREEN[0] // 3, SCREEN[1] // 2)):
        assert rgb.getpixel(point) == colour


CAPTURE = textwrap.dedent("""
    import asyncio, base64, io
    from PIL import Image
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    async def main():
        box = LocalDesktopSandbox(None)
        await box.provision()
        try:
            image = Image.open(io.BytesIO(base64.b64decode(await box.screenshot())))
            print(image.format, *image.size, *image.convert("RGB").getpixel((7, 7)))
        finally:
            await box.destroy()

    asyncio.run(main())
""")


@pytest.mark.parametrize("session", [None, "", "tty"], ids=["unset", "empty", "tty"])
def test_a_display_started_outside_a_login_session_is_captured(desktop, tmp_path, session):
    # A program of its own: the capture library reads the session type once, when it is imported.
    desktop.paint((0x12, 0x34, 0x56))
    env = {k: v for k, v in desktop.env.items() if k != "XDG_SESSION_TYPE"}
    if session is not None:
        env["XDG_SESSION_TYPE"] = session
    work = tmp_path / "work"
    work.mkdir()
    done = subprocess.run([sys.executable, "-c", CAPTURE], cwd=work, env=dict(env, TMPDIR=str(tmp_path)),
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    # The input library's X client may warn on the same output first.
    assert done.stdout.splitlines()[-1].split() == ["PNG", *map(str, SCREEN), *map(str, (0x12, 0x34, 0x56))]
    # Nothing written where the program runs.
    assert list(work.iterdir()) == []


def test_the_pointer_goes_where_it_is_sent(sandbox, desktop):
    run(sandbox.move(100, 200))
    assert desktop.pointer() == (100, 200)
    desktop.move_pointer(321, 123)
    assert run(sandbox.get_cursor_position()) == (321, 123)


def test_clicks_reach_an_x_client_with_their_buttons(sandbox, xev):
    a, b, c, d = xev.point(50, 50), xev.point(100, 60), xev.point(150, 70), xev.point(200, 80)
    # Each click's events are seen before the next one starts, so that a release the X server
    # delivers late on a busy machine is never read at the next click's point.
    run(sandbox.click(*a))
    presses(xev, 2)
    run(sandbox.right_click(*b))
    presses(xev, 4)
    run(sandbox.click(*c, button="middle"))
    presses(xev, 6)
    run(sandbox.double_click(*d))
    assert presses(xev, 10) == [
        ("ButtonPress", 1, *a), ("ButtonRelease", 1, *a),
        ("ButtonPress", 3, *b), ("ButtonRelease", 3, *b),
        ("ButtonPress", 2, *c), ("ButtonRelease", 2, *c),
        ("ButtonPress", 1, *d), ("ButtonRelease", 1, *d), ("ButtonPress", 1, *d), ("ButtonRelease", 1, *d),
    ]


@pytest.mark.parametrize("action", ["right-click", "middle-click", "scroll down", "scroll up"])
def test_an_action_where_no_window_is_leaves_the_next_click_to_its_window(sandbox, xev, action):
    """The tests share one display: a window manager's menu left open on the bare desktop would take
    the next test's first click, and another virtual desktop would hide its windows."""
    # Bottom right: outside xev's window (600x400 at 200,150) and away from the fail-safe corners.
    bare = (SCREEN[0] - 40, SCREEN[1] - 40)
    if action.startswith("scroll"):
        run(sandbox.scroll(*bare, 0, 3 if action == "scroll down" else -3))
    else:
        run(sandbox.click(*bare, button=action.split("-")[0]))
    at = xev.point(50, 50)
    run(sandbox.double_click(*at))
    assert presses(xev, 4) == [("ButtonPress", 1, *at), ("ButtonRelease", 1, *at)] * 2


def test_scrolling_turns_the_vertical_wheel_first_with_the_signs_given(sandbox, xev, desktop):
    at = xev.point(120, 90)
    run(sandbox.scroll(*at, 2, -1))
    run(sandbox.scroll(*at, -1, 1))
    buttons = [(kind, button) for kind, button, *_ in presses(xev, 10)]
    # 4 up, 5 down, 6 left, 7 right
    assert buttons == [("ButtonPress", 5), ("ButtonRelease", 5)] + [("ButtonPress", 7), ("ButtonRelease", 7)] * 2 + \
        [("ButtonPress", 4), ("ButtonRelease", 4), ("ButtonPress", 6), ("ButtonRelease", 6)]
    assert desktop.pointer() == at


def test_a_drag_presses_at_the_first_point_passes_the_others_and_releases_at_the_last(sandbox, xev):
    path = [xev.point(40, 40), xev.point(300, 60), xev.point(200, 250)]
    run(sandbox.drag([{"x": x, "y": y} for x, y in path]))
    assert presses(xev, 2) == [("ButtonPress", 1, *path[0]), ("ButtonRelease", 1, *path[-1])]
    # Motion with the first button down (its state mask 0x100).
    dragged = [text for kind, text in xev.events("MotionNotify")
               if int(re.search(r"state (0x[0-9a-f]+)", text).group(1), 16) & 0x100]
    assert any(f"root:({path[1][0]},{path[1][1]})" in text for text in dragged)


def test_a_button_held_at_destroy_is_released(desktop, xev):
    box = LocalDesktopSandbox(None)
    run(box.provision())
    at = xev.point(80, 80)
    run(box.left_mouse_down(*at))
    assert presses(xev, 1) == [("ButtonPress", 1, *at)]
    run(box.destroy())
    assert presses(xev, 2) == [("ButtonPress", 1, *at), ("ButtonRelease", 1, *at)]


def test_key_combinations_with_the_minus_and_plus_keys_reach_an_x_client(sandbox, xev):
    run(sandbox.keypress("ctrl+-"))
    run(sandbox.keypress("ctrl+plus"))
    run(sandbox.keypress(["shift", "a"]))
    keys = xev.desktop.wait_until(
        lambda: xev.keys() if len([k for k in xev.keys() if k[0] == "KeyRelease"]) >= 6 else None, "the key events")
    pressed = [name for kind, name in keys if kind == "KeyPress"]
    # Only the keys named go down: plus, which the map gives at Shift's level only, without Shift.
    assert pressed == ["Control_L", "minus", "Control_L", "plus", "Shift_L", "A"]


def test_keys_the_map_lacks_take_few_of_its_free_keys_however_many_are_pressed(sandbox, xev, desktop):
    """F13 to F24 are on no key of the usual map: each is bound to a free key to be pressed, and the keys
    bound so are bound again for the next ones, so the map keeps free keys for typing. A client reads a
    key's keysym when it handles the press: one that handles it only after four more such keys were bound
    reads the later keysym (the kit keeps four), so each key goes once xev has handled the one before."""
    def free():
        return sum(1 for line in desktop.keyboard_map() if line.rstrip().endswith("="))

    def released(count):
        return xev.desktop.wait_until(
            lambda: xev.keys() if len([k for k in xev.keys() if k[0] == "KeyRelease"]) >= count else None,
            "the key events")

    before = free()
    names = [f"F{n}" for n in range(13, 25)]
    for count, name in enumerate(names, start=1):
        run(sandbox.keypress([name]))
        keys = released(count)
    assert [name for kind, name in keys if kind == "KeyPress"] == names
    assert before - free() <= 4


def test_input_that_cannot_be_typed_or_pressed_never_reaches_the_screen(sandbox, xev, desktop):
    before = desktop.pointer()
    for call in (sandbox.keypress("ctrl+nosuchkey"), sandbox.keypress("ctrl+"), sandbox.click(-5, 10),
                 sandbox.type("bell\x07"), sandbox.drag([{"x": 10, "y": 10}, {"x": 20}])):
        with pytest.raises(DesktopError):
            run(call)
    # A marker click proves the client was listening: it is the only event it saw.
    marker = xev.point(60, 60)
    run(sandbox.click(*marker))
    assert presses(xev, 2) == [("ButtonPress", 1, *marker), ("ButtonRelease", 1, *marker)]
    assert xev.keys() == []
    assert before != marker


def test_text_is_typed_into_a_terminal_and_unicode_is_pasted_then_the_clipboard_restored(sandbox, terminal, desktop):
    desktop.set_clipboard("held before")
    run(sandbox.type("echo Hello, World! 1+1=2\n"))
    run(sandbox.type("na\u00efve caf\u00e9 \u2014 \u20ac5 \u2713"))
    run(sandbox.keypress("enter"))
    assert terminal.wait_for_lines(2) == "echo Hello, World! 1+1=2\nna\u00efve caf\u00e9 \u2014 \u20ac5 \u2713\n"
    assert desktop.clipboard() == "held before"


def test_an_application_that_reads_the_paste_keys_late_pastes_the_typed_text(sandbox, terminal, desktop):
    """A busy application gets to the paste keys, and fetches the clipboard, only some time after
    they went out: the clipboard must still hold the text then, and get its content back after."""
    desktop.set_clipboard("held before")
    terminal.process.send_signal(signal.SIGSTOP)
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            typing = pool.submit(run, sandbox.type("gr\u00fc\u00dfe \u6771\u4eac"))
            time.sleep(1.5)
            terminal.process.send_signal(signal.SIGCONT)
            typing.result(timeout=30)
    finally:
        terminal.process.send_signal(signal.SIGCONT)
    run(sandbox.keypress("enter"))
    assert terminal.wait_for_lines(1) == "gr\u00fc\u00dfe \u6771\u4eac\n"
    assert desktop.clipboard() == "held before"


NO_WINDOW_TOOK = ("No window took the text to paste: none fetched it from the clipboard within 5 seconds of the paste "
                  "keys, and xdotool, which would type it instead, is not installed. Install xdotool, or give the "
                  "focus to a window that pastes with Ctrl+V.")


@pytest.fixture
def plain_terminal(desktop):
    """xterm as it comes: Ctrl+V goes to the terminal ("insert the next key literally"), and nothing
    fetches the clipboard."""
    window = Terminal(desktop, f"plain-{time.monotonic_ns()}", pastes=False)
    yield window
    window.close()


NO_CLIPBOARD_PROGRAM = ("Typing text outside ASCII on the local desktop needs xclip or xsel, which paste it, or "
                        "xdotool, which types it, and none is installed. Install xclip and try again.")
# What xdotool's typing runs besides it (its binding of keys outside the keyboard map).
XDOTOOL_TYPING_RUNS = ("sh", "xmodmap", "sed", "grep", "tr", "id", "mkdir", "chmod", "cat")


def programs_folder(folder, *programs):
    """`folder`, made if need be, with a link to each of `programs` not already there: a PATH of these
    alone."""
    folder.mkdir(exist_ok=True)
    for program in programs:
        if not (folder / program).exists():
            (folder / program).symlink_to(shutil.which(program))
    return str(folder)


def xdotool_only(folder, *more):
    """A PATH with xdotool, what its typing runs and `more`, but neither xclip nor xsel: the kit types
    text outside ASCII with xdotool straight away, without first waiting out a paste no window takes."""
    return programs_folder(folder, "xdotool", *XDOTOOL_TYPING_RUNS, *more)


# Where the paste cannot deliver the text: the programs on PATH besides xdotool, the text (a backslash
# and a quote beside the letters outside ASCII, so that it reaches xdotool as it is) and the refusal
# without xdotool.
NO_PASTE = {
    # xclip holds the text, but xterm as it comes fetches no paste.
    "no window fetches the paste": (["xclip"], 'gr\u00fc\u00dfe "\u6771\u4eac" \\ \u00f1\u00e9', NO_WINDOW_TOOK),
    # Neither xclip nor xsel: pyperclip would hand the text to KDE's klipper through qdbus, on its
    # command line, with the whole environment.
    "no clipboard program": ([], 'gr\u00fc\u00dfe "\u00f1" \\ \u00e9', NO_CLIPBOARD_PROGRAM),
}


@pytest.mark.parametrize("xdotool", ["installed", "missing"])
@pytest.mark.parametrize("case", list(NO_PASTE))
def test_text_no_paste_delivers_is_typed_with_xdotool_or_refused(sandbox, plain_terminal, desktop, monkeypatch,
                                                                 tmp_path, case, xdotool):
    """The kit starts no other clipboard program (qdbus, klipper, Wayland's): it types the text with
    xdotool instead, or refuses, and nothing of the text reaches the window or the clipboard."""
    programs, text, refusal = NO_PASTE[case]
    desktop.set_clipboard("held before")
    # Where xdotool's typing keeps the keys it bound, between two texts.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    tools, started = tmp_path / "bin", tmp_path / "started"
    tools.mkdir()
    started.mkdir()
    for program in ("qdbus", "klipper", "wl-copy", "wl-paste"):
        (tools / program).write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{started}/{program}.$$"\n')
        (tools / program).chmod(0o755)
    monkeypatch.setenv("PATH", programs_folder(tools, *programs, *XDOTOOL_TYPING_RUNS,
                                               *(["xdotool"] if xdotool == "installed" else [])))
    if xdotool == "missing":
        with pytest.raises(DesktopError) as refused:
            run(sandbox.type(text))
        assert refused.value.message == refusal
        assert refused.value.debug_info["operation"] == "local.Unicode paste"
        # Nothing of it reached the terminal: the next line typed is all there is (its first key is
        # the one Ctrl+V asked to insert literally).
        text = "x"
    run(sandbox.type(text))
    run(sandbox.keypress("enter"))
    assert plain_terminal.wait_for_lines(1) == text + "\n"
    assert desktop.clipboard() == "held before"
    assert [path.name for path in started.iterdir()] == []


@pytest.fixture
def environments(tmp_path, monkeypatch):
    """xclip, xdotool, and KDE's qdbus and klipper (which pyperclip falls back to), first on PATH as programs
    that keep their own environment as the kernel shows it (/proc/<pid>/environ) in a file of the returned
    folder, named after the tool, and their command line as another local user reads it
    (/proc/<pid>/cmdline, through setpriv) in one beside it ending in ".cmdline"; then become the real tool
    (qdbus and klipper: end)."""
    tools, kept = tmp_path / "keeping-bin", tmp_path / "environments"
    tools.mkdir()
    kept.mkdir()
    as_stranger = " ".join([shutil.which("setpriv"), *strangers.AS_STRANGER[1:], shutil.which("cat")])
    for tool in ("xclip", "xdotool", "qdbus", "klipper"):
        then = f'exec {shutil.which(tool)} "$@"' if tool in ("xclip", "xdotool") else "exit 0"
        (tools / tool).write_text(f'#!/bin/sh\ncat /proc/$$/environ > "{kept}/{tool}.$$"\n'
                                  f'{as_stranger} /proc/$$/cmdline > "{kept}/{tool}.$$.cmdline"\n{then}\n')
        (tools / tool).chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}{os.pathsep}{os.environ['PATH']}")
    return kept


def test_the_clipboard_and_typing_programs_hold_none_of_the_kits_credentials(sandbox, plain_terminal, desktop,
                                                                             environments, monkeypatch, tmp_path):
    # Nothing fetches the paste: every program of it runs, and xdotool types the text.
    put_credentials_in_environment(monkeypatch)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    # A secret of the run as short as a PIN, which stands inside DISPLAY too: only a variable that is
    # the secret goes, and the programs still find the display.
    pin = os.environ["DISPLAY"].lstrip(":").split(".")[0]
    monkeypatch.setenv("APPLICATION_PIN", pin)
    desktop.set_clipboard("held before")
    text = "gr\u00fc\u00dfe \u6771\u4eac"
    with secrets.active({"TOKEN": secrets.ENVIRONMENT_SECRET, "PIN": pin}):
        run(sandbox.type(text))
    run(sandbox.keypress("enter"))
    assert plain_terminal.wait_for_lines(1) == text + "\n"
    assert desktop.clipboard() == "held before"
    kept = {path.name: path.read_bytes() for path in environments.iterdir()}
    assert {name.split(".")[0] for name in kept} == {"xclip", "xdotool"}
    assert {name: credentials_in(environ) for name, environ in kept.items() if credentials_in(environ)} == {}
    assert not any(b"\0APPLICATION_PIN=" in b"\0" + environ for environ in kept.values())


# A name of the application's own for a copy of a credential: not one the kit reads, nor one the
# desktop's programs need.
copy_names = st.from_regex(r"[A-Za-z][A-Za-z0-9_]{0,20}", fullmatch=True).filter(
    lambda name: name.upper() not in {n.upper() for n in os.environ} and not name.upper().startswith(
        ("TOLVACU_", "OPENAI_", "ANTHROPIC_", "E2B_", "OPEN_SANDBOX_", "AWS_", "SENTRY_", "OTEL_", "XDG_", "LC_")))
# A key too short to be masked in every record (a few characters, among them a backslash, a quote or a
# letter outside ASCII): still the kit's, and no program it starts gets a variable that is it.
short_credentials = st.text(st.sampled_from('\\"\'\u00fc\u00f1kQ7'), min_size=2, max_size=5).filter(
    lambda key: any(c in key for c in '\\"\'\u00fc\u00f1'))


@pytest.fixture
def without_xclip_or_xsel(tmp_path, environments):
    """A PATH without xclip or xsel: the keeping xdotool, qdbus and klipper, and what xdotool's typing runs
    besides it."""
    tools = tmp_path / "no-clipboard-bin"
    tools.mkdir()
    for program in ("xdotool", "qdbus", "klipper"):
        (tools / program).symlink_to(tmp_path / "keeping-bin" / program)
    return programs_folder(tools, *XDOTOOL_TYPING_RUNS)


@settings(max_examples=15)
@given(key=st.one_of(secrets.credentials, short_credentials), data=st.data(), given_as=st.sampled_from(
    ["TOLVACU_OPENAI_API_KEY", "OPENAI_API_KEY", "tolvacu_openai_api_key", "a settings keyword"]),
    clipboard=st.sampled_from(["xclip", "none"]))
def test_no_program_gets_a_copy_of_a_credential_under_another_name(sandbox, terminal, environments,
                                                                  without_xclip_or_xsel, clean_settings_env, key,
                                                                  data, given_as, clipboard):
    """However the kit was given the key (its settings' variable, the model library's, a keyword of
    settings the application keeps), a copy of it in any form it travels in, under a name of the
    application's own, reaches none of the programs that the kit starts to type text holding it (xclip's
    or, without a clipboard program, xdotool's), and none of them has it on its command line, read as
    another user; pyperclip's fallback, qdbus, never starts. A key too short to mask in every record goes
    as a whole value."""
    long_key = len(key) >= 6
    form = data.draw(st.sampled_from(sorted(secrets.travelled_forms(key))), label="form") if long_key else key
    copy_name = data.draw(copy_names, label="copy")
    added = {copy_name: f"copied:{form}" if long_key else form}
    added |= {} if given_as == "a settings keyword" else {given_as: key}
    if clipboard == "none":
        added["PATH"] = without_xclip_or_xsel
        # Where xdotool's typing keeps the keys it bound: the test's own directory, not the system's.
        added["TMPDIR"] = str(environments.parent)
    saved = {name: os.environ.get(name) for name in added}
    os.environ.update(added)
    config = TolvaComputerUseConfig(openai_api_key=key) if given_as == "a settings keyword" else None
    try:
        run(sandbox.type(f"gr\u00fc\u00dfe {key}"))
    finally:
        for name, value in saved.items():
            if value is None:
                del os.environ[name]
            else:
                os.environ[name] = value
    del config
    kept = {path.name: path.read_bytes() for path in environments.iterdir()}
    for path in environments.iterdir():
        path.unlink()
    assert {name.split(".")[0] for name in kept} == {"xclip" if clipboard == "xclip" else "xdotool"}
    environs = [environ for name, environ in kept.items() if not name.endswith(".cmdline")]
    cmdlines = [line for name, line in kept.items() if name.endswith(".cmdline")]
    assert len(cmdlines) == len(environs) and all(cmdlines)
    forms = secrets.travelled_forms(key) if long_key else {key}
    leaked = {(entry.partition(b"=")[0], found) for environ in environs for entry in environ.split(b"\0")
              for found in forms if found.encode() in (entry if long_key else entry.partition(b"=")[2])}
    assert not leaked
    assert not any(b"\0" + copy_name.encode() + b"=" in b"\0" + environ for environ in environs)
    assert not [line for line in cmdlines for found in secrets.travelled_forms(key) | {key}
                if found.encode() in line]


@pytest.mark.parametrize("planted", ["nothing", "the old file name, a link to a file of the user's",
                                     "the directory name, a link to a directory of the user's",
                                     "the directory name, a directory of the stranger's with a link in it"])
def test_the_keys_xdotool_bound_are_kept_where_no_other_user_can_redirect_the_write(sandbox, plain_terminal, desktop,
                                                                                    monkeypatch, tmp_path, planted):
    """xdotool's typing keeps the spare keys it bound for the next text in the temporary directory, which
    every user of the machine shares: whatever another user planted there first, the write lands in a
    directory of the user's alone, or nowhere."""
    mine = tmp_path / "mine"
    mine.mkdir()
    kept = mine / "kept"
    kept.write_text("the user's own\n")
    number = desktop.display.rsplit(":", 1)[1]
    with strangers.shared_directory() as shared:
        private = shared / f".tolvacu-{os.getuid()}"
        if planted.startswith("the old file name"):
            strangers.plant(f"ln -s {kept} {shared}/.tolvacu-spare-keycodes-{os.getuid()}-{number}")
        elif planted.startswith("the directory name, a link"):
            strangers.plant(f"ln -s {mine} {private}")
        elif planted.startswith("the directory name, a directory"):
            strangers.plant(f"mkdir -m 777 {private} && ln -s {kept} {private}/spare-keycodes-{number}")
        monkeypatch.setenv("TMPDIR", str(shared))
        monkeypatch.setenv("PATH", xdotool_only(tmp_path / "bin"))
        text = "gr\u00fc\u00dfe \u00f1and\u00fa"
        run(sandbox.type(text))
        run(sandbox.keypress("enter"))
        assert plain_terminal.wait_for_lines(1) == text + "\n"
        assert kept.read_text() == "the user's own\n" and [p.name for p in mine.iterdir()] == ["kept"]
        if planted == "nothing" or planted.startswith("the old file name"):
            assert (strangers.owner(private), stat.S_IMODE(private.lstat().st_mode)) == (os.getuid(), 0o700)
            assert re.fullmatch(r"[0-9 ]+\n", (private / f"spare-keycodes-{number}").read_text())
        else:
            assert strangers.owner(private) == strangers.STRANGER.pw_uid


def test_the_keys_list_is_never_written_through_a_link_swapped_in_after_the_directory_was_checked(
        sandbox, plain_terminal, desktop, monkeypatch, tmp_path):
    """Where the temporary directory has no sticky bit, another user can rename the user's directory
    there and put a link to a directory of their own in its place, with a link in it to a file of the
    user's, while the typing works out its keys, after it first looked at the directory: the list is
    then written nowhere, and never through the links."""
    kept = tmp_path / "kept"
    kept.write_text("the user's own\n")
    number = desktop.display.rsplit(":", 1)[1]
    tools = tmp_path / "swapping-bin"
    tools.mkdir()
    with strangers.shared_directory(sticky=False) as shared:
        private, theirs = shared / f".tolvacu-{os.getuid()}", shared / "theirs"
        strangers.plant(f"mkdir -m 777 {theirs} && ln -s {kept} {theirs}/spare-keycodes-{number}")
        # sed runs after the list was read and before it is written: its first call swaps the names.
        # By the programs' full names: the stranger cannot reach this test's PATH.
        swap = f"{shutil.which('mv')} {private} {shared}/moved && {shutil.which('ln')} -s {theirs} {private}"
        as_stranger = " ".join([shutil.which("setpriv"), *strangers.AS_STRANGER[1:], shutil.which("sh")])
        (tools / "sed").write_text(f'#!/bin/sh\nif mkdir {tmp_path}/swapped 2>/dev/null; then '
                                   f'{as_stranger} -c "{swap}"; fi\n'
                                   f'exec {shutil.which("sed")} "$@"\n')
        (tools / "sed").chmod(0o755)
        monkeypatch.setenv("PATH", xdotool_only(tools))
        monkeypatch.setenv("TMPDIR", str(shared))
        text = "gr\u00fc\u00dfe \u00f1and\u00fa"
        run(sandbox.type(text))
        run(sandbox.keypress("enter"))
        assert plain_terminal.wait_for_lines(1) == text + "\n"
        assert (tmp_path / "swapped").is_dir() and private.is_symlink()
        assert kept.read_text() == "the user's own\n"
        assert [p.name for p in theirs.iterdir()] == [f"spare-keycodes-{number}"]
        # The user's own directory, renamed away, holds what it held when the list was read.
        assert strangers.owner(shared / "moved") == os.getuid()


def test_a_program_that_fetches_the_pasted_text_twice_inserts_it_from_the_second_answer_too(sandbox, desktop):
    desktop.set_clipboard("held before")
    window = AsksTwiceWindow(desktop, f"asks-twice-{time.monotonic_ns()}")
    try:
        run(sandbox.type("caf\u00e9 \u2713"))
        assert window.pasted() == ["caf\u00e9 \u2713"]
    finally:
        window.close()
    assert desktop.clipboard() == "held before"


def test_every_printable_ascii_character_is_typed_as_itself(sandbox, terminal):
    # The keyboard's own layout decides which key and level give a character: "<" sits unshifted on
    # a key of its own and shifted on the comma, and must not come out as ">".
    printable = "".join(map(chr, range(0x20, 0x7F)))
    run(sandbox.type(printable + "\n"))
    assert terminal.wait_for_lines(1) == printable + "\n"


def test_a_move_to_a_corner_does_not_fail_the_next_call(sandbox, xev, desktop):
    run(sandbox.move(0, 0))
    run(sandbox.click(0, 0))
    assert desktop.pointer() == (0, 0)
    run(sandbox.click(SCREEN[0] + 500, SCREEN[1] + 500))
    target = xev.point(70, 70)
    run(sandbox.click(*target))
    assert presses(xev, 2) == [("ButtonPress", 1, *target), ("ButtonRelease", 1, *target)]


def test_a_person_who_puts_the_pointer_in_a_corner_still_stops_the_input(sandbox, xev, desktop):
    run(sandbox.move(0, 0))
    # The person takes the pointer away from the corner the provider left it in, and into another.
    desktop.move_pointer(SCREEN[0] - 1, 0)
    with pytest.raises(DesktopError) as stopped:
        run(sandbox.click(*xev.point(70, 70)))
    assert type(stopped.value.__cause__).__name__ == "FailSafeException"
    assert str(stopped.value) == (
        "PyAutoGUI's fail-safe stopped the input: the pointer was moved into a corner of the screen, the gesture by "
        "which a person stops the agent. Move the pointer away from the screen's corners, then run the task again.")
    assert desktop.pointer() == (SCREEN[0] - 1, 0)
    desktop.move_pointer(0, 0)
    with pytest.raises(DesktopError):
        run(sandbox.keypress("a"))
    assert xev.buttons() == [] and xev.keys() == []


def provisioned():
    box = LocalDesktopSandbox(None)
    run(box.provision())
    return box


@pytest.mark.parametrize("corner", [(0, 0), (SCREEN[0] - 1, SCREEN[1] - 1), (SCREEN[0] - 1, 0)])
def test_a_pointer_an_earlier_run_left_in_a_corner_does_not_fail_the_next_run(desktop, xev, corner):
    first = provisioned()
    run(first.click(*corner))
    run(first.destroy())
    assert desktop.pointer() == corner
    second = provisioned()
    target = xev.point(70, 70)
    try:
        run(second.click(*target))
    finally:
        run(second.destroy())
    assert presses(xev, 2) == [("ButtonPress", 1, *target), ("ButtonRelease", 1, *target)]


def test_a_person_who_puts_the_pointer_in_a_corner_between_runs_stops_the_next_one(desktop, xev):
    first = provisioned()
    run(first.move(300, 300))
    run(first.destroy())
    desktop.move_pointer(0, 0)
    # Refused before the run asks its model anything, and the host given back.
    second = LocalDesktopSandbox(None)
    with pytest.raises(SandboxProvisionError, match="^The pointer is in a corner of the screen, where PyAutoGUI's "
                                                    "fail-safe refuses all input"):
        run(second.provision())
    assert second._pyautogui is None and second._ownership._handle is None
    assert desktop.pointer() == (0, 0)
    assert xev.buttons() == []


def test_a_paste_stopped_by_the_fail_safe_puts_the_clipboard_back(sandbox, desktop, terminal):
    desktop.set_clipboard("held before")
    run(sandbox.move(400, 400))
    desktop.move_pointer(SCREEN[0] - 1, SCREEN[1] - 1)
    with pytest.raises(DesktopError) as stopped:
        run(sandbox.type("s\u00e9cret"))
    assert type(stopped.value.__cause__).__name__ == "FailSafeException"
    assert desktop.clipboard() == "held before"
    assert terminal.text() == ""


# A program of its own that drives the desktop through the kit and ends.
PROGRAM = textwrap.dedent("""
    import asyncio, sys
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    async def main(text, seconds):
        box = LocalDesktopSandbox(None)
        await box.provision()
        try:
            await asyncio.wait_for(box.type(text), seconds)
            print("typed", flush=True)
        except TimeoutError:
            print("timed out", flush=True)
        finally:
            await box.destroy()

    asyncio.run(main(sys.argv[1] * int(sys.argv[2]), float(sys.argv[3])))
""")


def run_program(desktop, tmp_path, text, seconds, times=1):
    """Runs the program, which types `text` `times` over, with its output on pipes; gives the last
    line it wrote once it has ended and nothing holds those pipes open any more."""
    env = dict(desktop.env, TMPDIR=str(tmp_path))
    child = subprocess.Popen([sys.executable, "-c", PROGRAM, text, str(times), str(seconds)], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        child.wait(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    assert child.returncode is not None and child.returncode >= 0, "the program did not end"
    out, still_open = {child.stdout: b"", child.stderr: b""}, {child.stdout, child.stderr}
    deadline = time.monotonic() + 10
    try:
        while still_open and time.monotonic() < deadline:
            ready, _, _ = select.select(list(still_open), [], [], 0.2)
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536)
                out[stream] += chunk
                if not chunk:
                    still_open.discard(stream)
        assert not still_open, "the program's output stayed open after it ended"
    finally:
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == 0, out[child.stderr].decode(errors="replace")
    # The input library's X client may warn on the same output first.
    return out[child.stdout].decode().splitlines()[-1]


def test_a_program_that_pasted_text_leaves_no_helper_on_its_output_and_the_clipboard_put_back(desktop, terminal,
                                                                                             tmp_path):
    desktop.set_clipboard("held before")
    assert run_program(desktop, tmp_path, "caf\u00e9 \u2713\n", 60) == "typed"
    assert terminal.wait_for_lines(1) == "caf\u00e9 \u2713\n"
    assert desktop.clipboard() == "held before"


def test_a_program_whose_typing_timed_out_ends_without_typing_on(desktop, xev, tmp_path):
    assert run_program(desktop, tmp_path, "x", 1.0, times=20_000) == "timed out"
    pressed = desktop.wait_until(lambda: [name for kind, name in xev.keys() if kind == "KeyPress"], "the typed keys")
    assert len(pressed) < 20_000


# Provisioning in a process of its own: the input library connects to its display once, when it is
# first imported.
PROVISION = textwrap.dedent("""
    import asyncio
    from tolva_computer_use.errors import SandboxProvisionError
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    try:
        asyncio.run(LocalDesktopSandbox(None).provision())
    except SandboxProvisionError as error:
        print(error.message)
""")


@pytest.mark.parametrize("entry_for", ["another display", "the display, with another cookie"])
def test_a_display_that_takes_no_entry_of_the_authority_file_is_named_with_xauth(tmp_path, entry_for):
    mine = tmp_path / "mine"
    with display_with_a_cookie(tmp_path) as display:
        shown = ":4711" if entry_for == "another display" else display
        subprocess.run(["xauth", "-q", "-f", str(mine), "add", shown, ".", os.urandom(16).hex()], check=True)
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=str(mine), TMPDIR=str(tmp_path))
        done = subprocess.run([sys.executable, "-c", PROVISION], env=env, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    assert done.stdout.splitlines() == [
        f"The local desktop could not be initialized: the X display {display} refused the connection, as {mine} "
        f"(XAUTHORITY, else ~/.Xauthority) holds no entry for it that the display accepts. Point XAUTHORITY at the X "
        f"authority file of the session that runs the display, or add its entry to yours with xauth (xauth list "
        f"{display} shows what a file holds)."], done.stderr

