"""A real X desktop for the tests: one Xvfb display with openbox, and X clients that report what
reached the screen (xev for pointer and key events, an xterm whose typed lines land in a file,
xclip for the clipboard). The session fixture `x_desktop` (tests/conftest.py) starts one for the
whole run.
"""
import contextlib
import os
import random
import re
import select
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support.waiting import SETTLE_SECONDS, wait_until

SCREEN = (1280, 800)
TOOLS = ("Xvfb", "openbox", "xdpyinfo", "xdotool", "xev", "xterm", "xclip", "xsetroot", "scrot")


def quiet(args, env, log=None, **kwargs):
    # Background X clients never inherit pytest's pipes: a client that keeps one open keeps
    # whatever reads the test output waiting. Their output goes to `log`, when there is one.
    with open(log or os.devnull, "ab") as out:
        return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True, **kwargs)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# Display numbers drawn for the suite's X servers: not from `random`, which the suite reseeds alike for
# every test on every worker, so that servers started side by side would draw the same numbers.
_DISPLAY_NUMBERS = random.SystemRandom()


def start_xvfb(*options, env=None):
    """An Xvfb with `options`, in a session of its own: (the process, the display's name). Its display
    number is drawn from a wide range, and it tells once it listens on the descriptor it is given
    (-displayfd); a number another server holds makes it exit at once, and another is drawn. (Left to
    pick a free number itself, every Xvfb searches from 0, and servers started side by side, as the
    workers', the stand-ins' and the demo's are, wait on each other's lock files two seconds a time.)
    Fails the test, with the server stopped, when none listens in time."""
    for _ in range(20):
        wanted = _DISPLAY_NUMBERS.randrange(1000, 50000)
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", f":{wanted}", "-displayfd", str(write_end), *options], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as announced:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([announced], [], [], SETTLE_SECONDS)
                chunk = announced.read1(16) if ready else b""
                if not chunk:
                    break
                number += chunk
        if number.endswith(b"\n"):
            return xvfb, f":{int(number)}"
        if not ready:  # no word in time, and not ended: it will not come
            stop(xvfb)
            pytest.fail("Xvfb did not announce its display")
        stop(xvfb)  # ended at once: its number is taken
    pytest.fail("Xvfb found no free display number")


# openbox's stock bindings for clicks and the wheel on the bare desktop open a menu that grabs the
# pointer (the next click only closes it) and switch to another virtual desktop (the windows a test
# made vanish from the screen). A test that clicks or scrolls where no window is would leave either
# behind for the tests after it on the same display: the tests' openbox has none of them.
def quiet_openbox_config(root):
    config = Path("/etc/xdg/openbox/rc.xml").read_text()
    for context in ("Desktop", "Root"):
        config = re.sub(rf'<context name="{context}">.*?</context>', f'<context name="{context}"></context>',
                        config, flags=re.S)
    config = re.sub(r"<number>\d+</number>", "<number>1</number>", config, count=1)
    path = root / "openbox-rc.xml"
    path.write_text(config)
    return path


class XDesktop:
    """One Xvfb display with openbox, and the command-line X clients the tests read it with."""

    def __init__(self, root):
        self.root = root
        self.processes = []
        missing = [tool for tool in TOOLS if shutil.which(tool) is None]
        if missing:
            pytest.fail(f"the X desktop tests need {', '.join(missing)} (installed by scripts/bootstrap)")
        xauthority = root / "Xauthority"
        xauthority.touch()
        self.env = dict(os.environ, XAUTHORITY=str(xauthority), XDG_SESSION_TYPE="x11", LANG="C.UTF-8")
        self.env.pop("DISPLAY", None)
        # -noreset: an X server resets itself when its last client leaves, and a client that connects
        # meanwhile (openbox right after the readiness probe) is refused the display.
        xvfb, self.display = start_xvfb("-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset",
                                        env=self.env)
        self.processes.append(xvfb)
        self.env["DISPLAY"] = self.display
        wait_until(lambda: self.run("xdpyinfo", check=False).returncode == 0, "the X server")
        log = root / "openbox.log"
        openbox = quiet(["openbox", "--config-file", str(quiet_openbox_config(root))], self.env, log=log)
        self.processes.append(openbox)
        wait_until(lambda: openbox.poll() is not None
                   or "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout,
                   f"openbox (its output: {log})")
        if openbox.poll() is not None:
            self.close()
            pytest.fail(f"openbox exited with status {openbox.returncode}: {log.read_text(errors='replace')[-2000:]}")

    wait_until = staticmethod(wait_until)

    def run(self, *args, check=True):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30, check=check,
                              stdin=subprocess.DEVNULL)

    def keyboard_map(self):
        """The keyboard map as xmodmap writes it, a line a keycode."""
        return self.run("xmodmap", "-pke").stdout.splitlines()

    def restore_keyboard_map(self, saved):
        """Puts back the keycodes whose keysyms changed since `saved` (`keyboard_map`'s lines), and only
        those: each line is a mapping change that every client of the display is told of."""
        now = set(self.keyboard_map())
        changed = [line for line in saved if line not in now]
        if changed:
            subprocess.run(["xmodmap", "-"], input="\n".join(changed) + "\n", env=self.env, capture_output=True,
                           text=True, timeout=30, check=True)

    def start(self, *args, **kwargs):
        process = quiet(args, self.env, **kwargs)
        self.processes.append(process)
        return process

    def window_named(self, title, what):
        """The id of the window named `title` once it shows (`what`: the window, as a failed wait names it)."""
        return wait_until(lambda: self.run("xdotool", "search", "--name", f"^{title}$", check=False).stdout.split(),
                          what)[0]

    def pointer(self):
        # xdotool also looks up the window under the pointer, down to its client, and fails when that
        # window goes while it looks (a window of the test before, closing): read again then.
        def read():
            done = self.run("xdotool", "getmouselocation", "--shell", check=False)
            if done.returncode != 0:
                return None
            values = dict(line.split("=", 1) for line in done.stdout.split())
            return int(values["X"]), int(values["Y"])
        return wait_until(read, "xdotool to read the pointer")

    def move_pointer(self, x, y):
        # Not --sync: it waits for a motion that never comes when the pointer is already there.
        self.run("xdotool", "mousemove", str(x), str(y))
        wait_until(lambda: self.pointer() == (x, y), "the pointer to move")

    def paint(self, colour):
        """The root window, the desktop's background, in one RGB colour."""
        self.run("xsetroot", "-solid", "#{:02x}{:02x}{:02x}".format(*colour))

    def clipboard(self):
        result = self.run("xclip", "-o", "-selection", "clipboard", check=False)
        return result.stdout if result.returncode == 0 else None

    def set_clipboard(self, text):
        # xclip stays behind to serve the selection; it ends with the display.
        process = subprocess.Popen(["xclip", "-selection", "clipboard"], env=self.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process.communicate(text.encode())
        wait_until(lambda: self.clipboard() == text, "the clipboard")

    def activate(self, window):
        wait_until(lambda: self.run("xdotool", "windowactivate", "--sync", window, check=False).returncode == 0,
                   "the window to take the focus")
        wait_until(lambda: self.focused() == window, "the window to have the keyboard focus")

    def focused(self):
        """The window that has the X server's keyboard focus (its top-level client window).

        Not the window manager's active window (_NET_ACTIVE_WINDOW, which `xdotool windowactivate
        --sync` waits for): X hands a closed client's window ids to the next client, so a new
        window often has the id of the one a test before closed, which the property may still
        name. A wait on it then ends before the window manager has given the new window the focus,
        and keys sent meanwhile go elsewhere."""
        return self.run("xdotool", "getwindowfocus", check=False).stdout.strip()

    def close(self):
        for process in reversed(self.processes):
            stop(process)
        self.processes.clear()


class XevWindow:
    """A real X client's window (xev) whose events are collected as they arrive."""

    BLOCK_START = re.compile(r"^(\w+) event, serial")

    def __init__(self, desktop, title):
        self.desktop = desktop
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["xev", "-name", title, "-geometry", "600x400+200+150"], env=desktop.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1, start_new_session=True)
        desktop.processes.append(self.process)
        threading.Thread(target=self._read, daemon=True).start()
        self.window = desktop.window_named(title, "xev's window")
        desktop.activate(self.window)
        self.first_key_seen(lambda: desktop.run("xdotool", "key", "Shift_L"))
        geometry = desktop.run("xdotool", "getwindowgeometry", "--shell", self.window).stdout
        values = dict(line.split("=", 1) for line in geometry.split())
        self.origin = (int(values["X"]), int(values["Y"]))
        self.size = (int(values["WIDTH"]), int(values["HEIGHT"]))

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def point(self, dx, dy):
        """Screen coordinates of a point inside the window."""
        return self.origin[0] + dx, self.origin[1] + dy

    def events(self, *kinds):
        """(kind, text of the event's block) of every event printed in full so far, in order."""
        with self.lock:
            lines = list(self.lines)
        out, current = [], None
        for line in lines:
            match = self.BLOCK_START.match(line)
            if match:
                current = [match.group(1), line]
                out.append(current)
            elif current is not None and line.strip():
                current[1] += "\n" + line
        # The last block may still be arriving: keep those with their closing line.
        return [(kind, text) for kind, text in out
                if (not kinds or kind in kinds) and ("same_screen" in text or "XFilterEvent" in text)
                and (not kind.startswith("Key") or "XFilterEvent" in text)]

    def buttons(self):
        """(kind, button, root x, root y) of every button press and release so far."""
        out = []
        for kind, text in self.events("ButtonPress", "ButtonRelease"):
            button = int(re.search(r"button (\d+)", text).group(1))
            x, y = map(int, re.search(r"root:\((-?\d+),(-?\d+)\)", text).groups())
            out.append((kind, button, x, y))
        return out

    def keys(self):
        """(kind, keysym name) of every key press and release so far."""
        return [(kind, re.search(r"keysym 0x[0-9a-f]+, ([^)]+)\)", text).group(1))
                for kind, text in self.events("KeyPress", "KeyRelease")]

    def first_key_seen(self, press):
        """xev's Xlib reads the keyboard map, and asks to be told of its changes, only as it looks up its
        first key: a key bound at that moment (a keysym the map lacks is bound to a free key just before
        it is pressed) stays unknown to it, and it names that key NoSymbol. A first key, pressed with
        `press` and seen here, closes that gap before a test's own keys; its events are cleared."""
        press()
        wait_until(lambda: self.events("KeyRelease"), "xev to see its first key")
        self.clear()

    def clear(self):
        with self.lock:
            self.lines.clear()

    def close(self):
        stop(self.process)


def presses(xev, count):
    """The button events of the xev window once `count` of them have arrived. Failing, it says what did
    arrive, and where the pointer is and over which window (xev's is xev.window)."""
    try:
        return wait_until(lambda: xev.buttons() if len(xev.buttons()) >= count else None, f"{count} button events")
    except AssertionError as gave_up:
        pointer = xev.desktop.run("xdotool", "getmouselocation", check=False).stdout.strip()
        raise AssertionError(f"{gave_up}: xev's window {xev.window} had {xev.buttons()} of its events "
                             f"{[kind for kind, _ in xev.events()]}; the pointer: {pointer}") from None


class Terminal:
    """A real xterm whose typed lines land in a file; Ctrl+V pastes the clipboard, as it does in
    most applications (xterm's own default pastes the primary selection with Shift+Insert), unless
    `pastes` is false: xterm as it comes, where Ctrl+V reaches the terminal, which takes it as "insert
    the next key literally", and nothing fetches the clipboard. The pointer is put in the middle of
    the screen: an earlier test may have left it in a corner, where the input library's fail-safe
    stops what is typed."""

    def __init__(self, desktop, title, pastes=True):
        self.desktop = desktop
        self.output = desktop.root / f"{title}.txt"
        self.output.write_bytes(b"")
        paste_keys = ["-xrm", "XTerm*VT100.translations: #override Ctrl <Key>v: insert-selection(CLIPBOARD)"]
        self.process = desktop.start("xterm", "-u8", "-title", title, *(paste_keys if pastes else []), "-e", "sh",
                                     "-c", f"exec cat > '{self.output}'")
        self.window = desktop.window_named(title, "the xterm")
        desktop.activate(self.window)
        desktop.move_pointer(SCREEN[0] // 2, SCREEN[1] // 2)

    def text(self):
        return self.output.read_bytes().decode("utf-8")

    def wait_for_lines(self, count):
        return wait_until(lambda: self.text() if self.text().count("\n") >= count else None, "the typed lines")

    def close(self):
        stop(self.process)


# A window (xev's, named $2) that, at each Ctrl+V, fetches the clipboard twice, a tenth of a second
# apart, and adds the second answer as a line to the file $1, as Chromium and GTK programs insert the
# answer to a later request than the first. A shell program, run with `sh -c ASKS_TWICE sh FILE NAME`
# in a process group of its own: it needs nothing but xev, xclip and a shell, also inside a sandbox.
ASKS_TWICE = r"""
xev -name "$2" -event keyboard | while read -r line; do
  case $line in
    KeyPress*) pressed=1 ;;
    KeyRelease*) pressed= ;;
    *"(keysym 0x76, v)"*)
      if [ -n "$pressed" ]; then
        xclip -o -selection clipboard >/dev/null 2>&1
        sleep 0.1
        { xclip -o -selection clipboard 2>/dev/null; echo; } >> "$1"
      fi ;;
  esac
done
"""


class AsksTwiceWindow:
    """An ASKS_TWICE window on the desktop, active."""

    def __init__(self, desktop, title):
        self.output = desktop.root / f"{title}.txt"
        self.output.write_bytes(b"")
        self.process = desktop.start("sh", "-c", ASKS_TWICE, "sh", str(self.output), title)
        window = desktop.window_named(title, "the window")
        desktop.activate(window)
        desktop.move_pointer(SCREEN[0] // 2, SCREEN[1] // 2)

    def pasted(self):
        """The second answer of each paste, once the line of one has come whole (the answer and its line
        end are two writes)."""
        def lines():
            text = self.output.read_bytes()
            return text.decode().splitlines() if text.endswith(b"\n") else None
        return wait_until(lines, "a paste")

    def close(self):
        # The whole group: xev and the loop reading it.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=30)


@contextlib.contextmanager
def shell_window(desktop, name):
    """A shell in an xterm on `desktop`, its window active, the pointer in the middle of the screen
    (away from the corners, where the input library's fail-safe stops input); yields the window's
    centre. The terminal is closed on the way out."""
    desktop.move_pointer(SCREEN[0] // 2, SCREEN[1] // 2)
    title = f"{name}-{time.monotonic_ns()}"
    process = desktop.start("xterm", "-T", title, "-geometry", "80x20+100+100", "-e", "sh")
    try:
        window = desktop.window_named(title, "the terminal window")
        # Typed keys go to the active window.
        desktop.activate(window)
        geometry = desktop.run("xdotool", "getwindowgeometry", "--shell", window).stdout
        g = dict(line.split("=") for line in geometry.split())
        yield int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
    finally:
        stop(process)


class XServer:
    """A bare X server of a test's own (Xvfb, no window manager; `screens`: the -screen geometries),
    which the test can kill and start again on the same display, or stop and let go on. `env` is the
    environment as it is now, with the server's display, an empty authority file and the test's
    directory as the temporary one (where the host claim's lock file goes)."""

    def __init__(self, root, *screens):
        self.options = [arg for number, geometry in enumerate(screens or ["640x480x24"])
                        for arg in ("-screen", str(number), geometry)] + ["-nolisten", "tcp", "-noreset"]
        xauthority = root / "Xauthority"
        xauthority.touch()
        self.variables = {"XAUTHORITY": str(xauthority), "XDG_SESSION_TYPE": "x11", "TMPDIR": str(root)}
        self.process, self.display = self._start_on_a_display_of_its_own()
        self.variables["DISPLAY"] = self.display
        self._wait_until_up()

    def _start_on_a_display_of_its_own(self):
        # A display far above those that servers picking the lowest free one (-displayfd) take: once this
        # server is killed, none of theirs can take its display before the test starts it again there, or
        # while the test shows that no server answers on it.
        for number in random.Random().sample(range(300, 1000), 700):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            process = quiet(["Xvfb", f":{number}", *self.options], self.env)
            up = wait_for_display(f":{number}", process)
            if up:
                return process, f":{number}"
            stop(process)
        pytest.fail("no display was free for a test's own X server")

    @property
    def env(self):
        env = dict(os.environ, **self.variables)
        if "DISPLAY" not in self.variables:
            env.pop("DISPLAY", None)
        return env

    def _wait_until_up(self):
        wait_until(lambda: subprocess.run(["xdpyinfo"], env=self.env, capture_output=True,
                                          stdin=subprocess.DEVNULL).returncode == 0, "the X server")

    def kill(self):
        """Ends the server at once, as a crash would."""
        self.process.kill()
        self.process.wait()

    def restart(self):
        """A new server on the display of the one that was killed."""
        self.process = quiet(["Xvfb", self.display, *self.options], self.env)
        self._wait_until_up()

    def stop(self):
        """The server stops answering, its connections open."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def pointer(self):
        values = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getmouselocation", "--shell"], env=self.env, capture_output=True, text=True, check=True,
            stdin=subprocess.DEVNULL).stdout.split())
        return int(values["X"]), int(values["Y"])

    def close(self):
        self.resume()
        stop(self.process)
        # A server that was killed (and not started again) left its lock file and socket behind: they
        # name a display of this test's own, so they go with it.
        number = self.display[1:]
        lock = Path(f"/tmp/.X{number}-lock")
        with contextlib.suppress(OSError, ValueError):
            if int(lock.read_text().strip()) == self.process.pid:
                Path(f"/tmp/.X11-unix/X{number}").unlink(missing_ok=True)
                lock.unlink()


def wait_for_display(display, process):
    """Whether `process`, an X server started on `display`, came up there; False when it ended first (the
    display was another server's)."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
            return True
        time.sleep(0.02)
    return False


@contextlib.contextmanager
def display_with_a_cookie(root):
    """A bare X display of its own (Xvfb, no window manager) that takes only the clients that show its
    cookie, which only the authority file `root`/display-cookies holds; yields the display's name."""
    cookies = root / "display-cookies"
    xvfb, display = start_xvfb("-auth", str(cookies), "-screen", "0", "640x480x24", "-nolisten", "tcp")
    try:
        subprocess.run(["xauth", "-q", "-f", str(cookies), "add", display, ".", os.urandom(16).hex()], check=True,
                       capture_output=True)
        yield display
    finally:
        stop(xvfb)

