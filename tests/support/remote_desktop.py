"""Reading the desktop of a remote sandbox (the E2B and OpenSandbox stand-ins' real desktops): its
pointer and windows through commands run inside it, the X events an xev window inside receives, and the
lines typed into an xterm inside, which land in a file."""
import asyncio
import base64
import contextlib
import re
import threading

from support.refused_input import REFUSED_BY_EVERY_PROVIDER
from support.waiting import SETTLE_SECONDS, wait_until, within
from support.x_desktop import XevWindow


class Desktop:
    """One provisioned sandbox provider (`box`) on a stand-in `service` and the ways to read its desktop.
    Its actions all run on one event loop of its own (an asynchronous SDK's connections belong to the
    loop that opened them)."""

    def __init__(self, service, box):
        self.service = service
        self.box = box
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="remote-desktop-loop", daemon=True)
        self.thread.start()
        self.act(self.box.provision(), SETTLE_SECONDS * 4)
        self.id = self.box.sandbox_id

    def act(self, coroutine, timeout=SETTLE_SECONDS):
        running = asyncio.run_coroutine_threadsafe(within(coroutine, "the sandbox's action", timeout), self.loop)
        return running.result(timeout + SETTLE_SECONDS)

    def sh(self, cmd):
        code, out = self.service.run(self.id, cmd)
        assert code == 0, f"{cmd!r} exited {code}: {out}"
        return out

    def pointer(self):
        values = dict(line.split("=", 1) for line in self.sh("xdotool getmouselocation --shell").split())
        return int(values["X"]), int(values["Y"])

    def commands(self):
        return self.service.commands(self.id)

    def window(self, title):
        """The id of the window named `title` once it shows, made the active one."""
        window = wait_until(lambda: self.service.run(self.id, f"xdotool search --name '^{title}$'")[1].split(),
                            f"the window {title}")[0]

        def active():
            # The keyboard focus, not the window manager's active window (XDesktop.focused says
            # why). No window has it for a moment after an activation: getwindowfocus then fails,
            # and the wait goes on.
            code, out = self.service.run(self.id, "xdotool getwindowfocus")
            return code == 0 and out.strip() == window

        wait_until(lambda: self.service.run(self.id, f"xdotool windowactivate --sync {window}")[0] == 0
                   and active(), f"the window {title} to be active")
        return window

    def destroy(self):
        try:
            self.act(self.box.destroy())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(SETTLE_SECONDS)
            self.loop.close()


class SandboxXev(XevWindow):
    """An xev window inside the sandbox; its events are read from the file xev writes."""

    def __init__(self, desktop, title):
        self.desktop = desktop
        self.lock = threading.Lock()
        self.log = f"/tmp/{title}.log"
        self.skip = 0
        desktop.sh(f"xev -name {title} -geometry 600x400+200+150 >{self.log} 2>&1 &")
        self.window = desktop.window(title)
        values = dict(line.split("=", 1)
                      for line in desktop.sh(f"xdotool getwindowgeometry --shell {self.window}").split())
        self.origin = (int(values["X"]), int(values["Y"]))
        self.size = (int(values["WIDTH"]), int(values["HEIGHT"]))
        self.first_key_seen(lambda: desktop.sh("xdotool key Shift_L"))

    @property
    def lines(self):
        return self.desktop.sh(f"cat {self.log}").splitlines()[self.skip:]

    def clear(self):
        self.skip += len(self.lines)

    def focus(self):
        self.desktop.window(self.desktop.sh(f"xdotool getwindowname {self.window}").strip())


@contextlib.contextmanager
def terminal(desktop, name, pastes=True):
    """An xterm in the sandbox, active, whose typed lines land in a file (Ctrl+V pastes the clipboard,
    unless `pastes` is false: xterm as it comes, where Ctrl+V means "insert the next key literally");
    yields a function that waits for `count` lines and returns the file's text."""
    output = f"/tmp/{name}.txt"
    translations = "XTerm*VT100.translations: #override Ctrl <Key>v: insert-selection(CLIPBOARD)"
    paste_keys = f"-xrm '{translations}' " if pastes else ""
    pid = desktop.sh(f": > {output}; xterm -u8 -title {name} {paste_keys}"
                     f"-e sh -c 'exec cat > {output}' >/dev/null 2>&1 & echo $!").strip()
    try:
        window = desktop.window(name)
        # The pointer over the terminal: a window under it elsewhere may take the focus back.
        desktop.sh(f"xdotool mousemove --window {window} 20 20")
        desktop.window(name)

        def text():
            return base64.b64decode(desktop.service.run(desktop.id, f"base64 -w 0 {output}")[1]).decode()

        # A first line typed whole tells that the terminal takes keys (a new xterm may drop the first).
        def ready():
            desktop.sh("xdotool type --delay 10 ready; xdotool key Return; sleep 0.3")
            return text().endswith("ready\n")
        wait_until(ready, "the terminal to take keys")
        skip = len(text())

        def lines(count=1):
            return wait_until(lambda: text()[skip:] if text()[skip:].count("\n") >= count else None,
                              "the typed lines")

        yield lines
    finally:
        desktop.service.run(desktop.id, f"kill {pid}")


# The pointer cases every remote desktop must pass, for `pointer_case_holds`: name -> (the actions,
# given the provider and the xev window; the buttons (kind, button, point in the window) the window
# must see; where the pointer ends). Each provider's tests add their own.
POINTER_CASES = {
    "left click": (lambda b, w: [b.click(*w.point(50, 60))], [("ButtonPress", 1, (50, 60)),
                                                              ("ButtonRelease", 1, (50, 60))], (50, 60)),
    "right click": (lambda b, w: [b.click(*w.point(70, 80), button="right")],
                    [("ButtonPress", 3, (70, 80)), ("ButtonRelease", 3, (70, 80))], (70, 80)),
    "middle click": (lambda b, w: [b.click(*w.point(90, 30), button="middle")],
                     [("ButtonPress", 2, (90, 30)), ("ButtonRelease", 2, (90, 30))], (90, 30)),
    "wheel click": (lambda b, w: [b.click(*w.point(95, 30), button="wheel")],
                    [("ButtonPress", 2, (95, 30)), ("ButtonRelease", 2, (95, 30))], (95, 30)),
    "back click": (lambda b, w: [b.click(*w.point(40, 40), button="back")],
                   [("ButtonPress", 8, (40, 40)), ("ButtonRelease", 8, (40, 40))], (40, 40)),
    "forward click": (lambda b, w: [b.click(*w.point(45, 40), button="forward")],
                      [("ButtonPress", 9, (45, 40)), ("ButtonRelease", 9, (45, 40))], (45, 40)),
    "double click": (lambda b, w: [b.double_click(*w.point(200, 100))],
                     [("ButtonPress", 1, (200, 100)), ("ButtonRelease", 1, (200, 100))] * 2, (200, 100)),
    "right_click": (lambda b, w: [b.right_click(*w.point(210, 150))],
                    [("ButtonPress", 3, (210, 150)), ("ButtonRelease", 3, (210, 150))], (210, 150)),
    "move": (lambda b, w: [b.move(*w.point(300, 200))], [], (300, 200)),
    # A fraction of a pixel is cut off, as every provider's screen takes it.
    "click at fractions of a pixel": (lambda b, w: [b.click(w.point(130, 90)[0] + 0.7, w.point(130, 90)[1] + 0.2)],
                                      [("ButtonPress", 1, (130, 90)), ("ButtonRelease", 1, (130, 90))], (130, 90)),
    "mouse down and up at points": (lambda b, w: [b.left_mouse_down(*w.point(100, 100)),
                                                  b.left_mouse_up(*w.point(150, 120))],
                                    [("ButtonPress", 1, (100, 100)), ("ButtonRelease", 1, (150, 120))], (150, 120)),
    "drag": (lambda b, w: [b.drag([{"x": w.point(10, 10)[0], "y": w.point(10, 10)[1]}, {"x": 0, "y": 0},
                                   {"x": w.point(250, 180)[0], "y": w.point(250, 180)[1]}])],
             [("ButtonPress", 1, (10, 10)), ("ButtonRelease", 1, (250, 180))], (250, 180)),
    # A path of one point presses and releases there, as the host does.
    "drag of one point": (lambda b, w: [b.move(*w.point(5, 5)), b.drag([dict(zip("xy", w.point(30, 35)))])],
                          [("ButtonPress", 1, (30, 35)), ("ButtonRelease", 1, (30, 35))], (30, 35)),
    "scroll up": (lambda b, w: [b.scroll(*w.point(80, 80), 0, 2)], [("ButtonPress", 4, (80, 80)),
                                                                   ("ButtonRelease", 4, (80, 80))] * 2, (80, 80)),
    "scroll down": (lambda b, w: [b.scroll(*w.point(81, 80), 0, -1)],
                    [("ButtonPress", 5, (81, 80)), ("ButtonRelease", 5, (81, 80))], (81, 80)),
    "scroll right": (lambda b, w: [b.scroll(*w.point(82, 80), 3, 0)],
                     [("ButtonPress", 7, (82, 80)), ("ButtonRelease", 7, (82, 80))] * 3, (82, 80)),
    "scroll left and up": (lambda b, w: [b.scroll(*w.point(83, 80), -1, 1)],
                           [("ButtonPress", 4, (83, 80)), ("ButtonRelease", 4, (83, 80)),
                            ("ButtonPress", 6, (83, 80)), ("ButtonRelease", 6, (83, 80))], (83, 80)),
    "scroll of nothing moves only": (lambda b, w: [b.scroll(*w.point(84, 80), 0, 0)], [], (84, 80)),
}


# A text with characters that the desktop's keyboard map lacks: several, repeated, at either level
# of a key that holds two, between ASCII ones, in one text.
OUTSIDE_THE_MAP = ("a\u00df gr\u00fc\u00dfe Gr\u00dc\u00dfe \u00f1and\u00fa \u00e9t\u00e9 "
                   "\u6771\u4eac\u6771\u4eac \u2603\u2603 ok")

_KEYSYM = re.compile(r"keysym 0x([0-9a-f]+),")
_EVENT = re.compile(r"^\w+ event, serial")


def typed_in(xev, count):
    """The characters of the first `count` key presses that the xev window got (modifier keys left
    out), once they are in, and whether the keyboard map changed after the first of them."""
    def read():
        text, pressing, pressed, remapped = "", False, False, False
        for line in xev.lines:
            if _EVENT.match(line):
                pressing = line.startswith("KeyPress")
                pressed = pressed or pressing
                remapped = remapped or (pressed and line.startswith("MappingNotify"))
                continue
            keysym = _KEYSYM.search(line)
            if keysym and pressing:
                code = int(keysym.group(1), 16)
                if code < 0x100 or code >= 0x1000000:
                    text += chr(code - 0x1000000 if code >= 0x1000000 else code)
        return (text, remapped) if len(text) >= count else None
    return wait_until(read, f"{count} typed characters")


def typing_with_a_planted_link(desktop, xev, timeout):
    """Types text outside the keyboard map with links planted first in the sandbox's temporary directory,
    into a directory of the sandbox's user, under the names where the typing could keep its keycode list
    (a directory of its own, a file of the user and display): the text comes out whole and nothing is
    written through either link."""
    private = '"${TMPDIR:-/tmp}/.tolvacu-$(id -u)"'
    former = '"${TMPDIR:-/tmp}/.tolvacu-spare-keycodes-$(id -u)-0"'
    # Python's symlink: not every image has ln.
    link = "python3 -c 'import os, sys; os.symlink(*sys.argv[1:])'"
    desktop.sh(f"rm -rf {private} {former} ~/decoy && mkdir ~/decoy && {link} ~/decoy {private} && "
               f"{link} ~/decoy/list {former}")
    try:
        xev.focus()
        xev.clear()
        text = "gr\u00fc\u00dfe \u2603 \u00f1and\u00fa"
        desktop.act(desktop.box.type(text), timeout)
        assert typed_in(xev, len(text))[0] == text
        assert desktop.sh(f"ls -A ~/decoy; test -L {private} && echo link") == "link\n"
    finally:
        desktop.sh(f"rm -rf {private} {former} ~/decoy")


def pointer_case_holds(desktop, xev, case, timeout):
    """Runs a pointer case (actions given the provider and the xev window; the button events
    (kind, button, point in the window) the window must see; where the pointer ends) and checks it.
    Each action must end within `timeout`, also where the pointer already stands."""
    actions, expected, at = case
    xev.focus()
    xev.clear()
    for action in actions(desktop.box, xev):
        desktop.act(action, timeout)
    assert desktop.pointer() == xev.point(*at)
    want = [(kind, button, *xev.point(*where)) for kind, button, where in expected]
    seen = wait_until(lambda: xev.buttons() if len(xev.buttons()) >= len(want) else None,
                      f"{len(want)} button events") if want else xev.buttons()
    assert seen == want


# A button that a remote desktop has not: refused before anything moves (the model's name passed on, a
# name in the wrong case, none at all).
UNKNOWN_BUTTONS = ["back; rm -rf /", "Right", "", None, 3]
UNKNOWN_BUTTON_REFUSAL = ('Invalid argument for click: button must be "left", "right", "middle" (or "wheel"), "back" '
                          'or "forward", got ')



# Input that no screen or keyboard has, or that the kit's vocabulary does not hold: every remote desktop
# refuses it before any command, with the same DesktopError. Name -> (the action, given the provider;
# the refusal's text).
REFUSED_BEFORE_ANY_COMMAND = {
    **REFUSED_BY_EVERY_PROVIDER,
    # A name X does not know: xdotool would skip it and end as if it had pressed it.
    **{f"a key name X does not know ({keys!r:.20})": (
        lambda b, keys=keys: b.keypress(keys),
        f"Invalid argument for keypress: {keys!r} holds a key name the desktop does not know; xdotool would not "
        "press it.") for keys in (["nosuchkey"], "ctrl+nosuchkey", ["$(id)"], "a;b", ["a b"], ["k" * 64],
                                  ["Control", "kp_return"], ["--help"], "ctrl+--version")},
}
