"""Imported first by a test's child program: each SIGINT or SIGTERM that a handler of the program takes
is told on standard output ("signal taken SIGINT"), before that handler runs.

Two signals sent close together may reach a program as one: a pending signal is one, and Python runs a
handler once for every signal that came before it got to run it. A test that means a second signal
sends it once the child told that the first was taken.

Every handler installed from here on (Python's own that is in place, asyncio.run's, the kit's client's)
is wrapped; signal.signal and signal.getsignal give back the handlers as they were installed, so that
whoever compares them finds its own.

When EXIT_HOLD names a folder, a program that took such a signal, once it has done everything else it
does at its end (its last exit handler), creates the file `held` there and holds until the file `go` is
there too: a test that means "what started the program waits for its end" lets it go only once it has
seen the starter waiting, and sees a starter that did not wait end meanwhile."""
import atexit
import os
import signal
import time

_TOLD = (signal.SIGINT, signal.SIGTERM)
_install, _look_up = signal.signal, signal.getsignal
_wrapped = {}  # the wrapper installed -> the handler it stands for
_taken = []
_HOLD = os.environ.get("EXIT_HOLD")


def _as_installed(handler):
    return _wrapped.get(handler, handler)


def _telling(signum, handler):
    line = f"signal taken {signal.Signals(signum).name}\n".encode()

    def taking(number, frame):
        # Written at once, past the buffer of sys.stdout, which the program may be writing to just now.
        os.write(1, line)
        _taken.append(number)
        return handler(number, frame)

    _wrapped[taking] = handler
    return taking


def _signal(signum, handler):
    if signum in _TOLD and callable(handler):
        handler = _telling(signum, handler)
    return _as_installed(_install(signum, handler))


def _getsignal(signum):
    return _as_installed(_look_up(signum))


signal.signal, signal.getsignal = _signal, _getsignal
for _signum in _TOLD:
    if callable(_look_up(_signum)):
        _signal(_signum, _look_up(_signum))


def _hold():
    if _taken:
        with open(os.path.join(_HOLD, "held"), "w"):
            pass
        while not os.path.exists(os.path.join(_HOLD, "go")):
            time.sleep(0.005)


if _HOLD:
    atexit.register(_hold)
