"""Stand-ins for the input library (pyautogui) and the clipboard library (pyperclip), for the tests
that need to see or steer each call the local desktop makes."""
import types

from support.images import png_bytes


class FakeImage:
    def __init__(self, payload):
        self.payload = payload

    def save(self, stream, format):
        assert format == "PNG"
        stream.write(self.payload)


class FakeGui(types.ModuleType):
    """Records every call as (name, args, kwargs); `fail` makes a named call raise, `block` makes
    it wait for an event; keys are those of a small table, as the real library has one."""

    KEYS = {"enter", "esc", "ctrl", "alt", "shift", "win", "command", "pagedown", "pageup", "f5", "tab", "+", "-",
            "v", *"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?\n\t"}

    def __init__(self):
        super().__init__("pyautogui")
        self.calls = []
        self.FAILSAFE = False
        self.FAILSAFE_POINTS = [(0, 0), (0, 799), (1279, 0), (1279, 799)]
        self.fail = {}
        self.block = {}
        self.payload = png_bytes()
        self.where = (640, 400)
        self.size_value = (1280, 800)

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.block:
            started, release = self.block[name]
            started.set()
            release.wait(30)
        if name in self.fail:
            raise self.fail[name]

    def input_calls(self):
        return [c for c in self.calls if c[0] not in ("size", "screenshot", "position", "isValidKey")]

    def size(self):
        self._record("size")
        return self.size_value

    def screenshot(self):
        self._record("screenshot")
        return FakeImage(self.payload)

    def position(self):
        self._record("position")
        return self.where

    def isValidKey(self, key):
        return key in self.KEYS

    def __getattr__(self, name):
        if name in ("click", "doubleClick", "moveTo", "hscroll", "scroll", "mouseDown", "mouseUp", "write", "press",
                    "hotkey"):
            def call(*args, **kwargs):
                self._record(name, *args, **kwargs)
                if name == "moveTo":
                    self.where = (args[0], args[1])
                elif name in ("click", "doubleClick"):
                    self.where = (kwargs["x"], kwargs["y"])
            return call
        raise AttributeError(name)


def clipboard():
    """pyperclip's stand-in: a clipboard that takes a copy only after `delay_reads` reads."""
    board = types.ModuleType("pyperclip")
    board.content = "previous"
    board.pending = None
    board.delay_reads = 0
    board.history = []

    def copy(text):
        board.history.append(("copy", text))
        board.pending = text
        if board.delay_reads == 0:
            board.content, board.pending = text, None

    def paste():
        if board.pending is not None:
            if board.delay_reads == 0:
                board.content, board.pending = board.pending, None
            else:
                board.delay_reads -= 1
        board.history.append(("paste", board.content))
        return board.content

    board.copy, board.paste = copy, paste
    return board
