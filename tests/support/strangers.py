"""Another local user, for the tests of what a stranger on the machine can and cannot reach: `nobody`,
with no way back to privileges, while the kit runs as the test's user (root on the machines the suite
runs on, where the README's set-up runs too).

`shared_directory` is a temporary directory as /tmp is: world-writable and sticky, where the stranger
plants names before the kit comes to use them.
"""
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

STRANGER = pwd.getpwnam("nobody")
AS_STRANGER = ["setpriv", f"--reuid={STRANGER.pw_uid}", f"--regid={STRANGER.pw_gid}", "--clear-groups",
               "--no-new-privs", "--"]


# The system's interpreter, which the stranger may run (the tests' own lives in a home of root's).
PYTHON = "/usr/bin/python3"


def as_stranger(*argv, **kwargs):
    """Runs `argv` as the stranger; the finished process (output captured as text)."""
    return subprocess.run([*AS_STRANGER, *argv], capture_output=True, text=True, timeout=60, **kwargs)


def plant(*argv):
    """Runs a shell command line as the stranger, which must succeed (`sh -c` with `argv`'s words)."""
    done = as_stranger("sh", "-c", *argv)
    assert done.returncode == 0, done.stderr


@contextmanager
def shared_directory(sticky=True):
    """A world-writable directory, sticky unless told, that the stranger reaches (pytest's own
    temporary directories are the test user's alone). Without the sticky bit, the stranger may rename
    and remove what others made in it."""
    path = Path(tempfile.mkdtemp(prefix="tolvacu-shared-", dir="/tmp"))
    try:
        path.chmod(0o777 | (stat.S_ISVTX if sticky else 0))
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def vnc_security_types(port):
    """The security types that the VNC server on the loopback `port` offers the stranger
    (support/rfb.py)."""
    # Handed over on standard input: the stranger may not read the checkout (a fresh clone's folder can be
    # its owner's alone).
    done = as_stranger(PYTHON, "-", "127.0.0.1", str(port), input=Path(__file__).with_name("rfb.py").read_text())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def x_server_answers(display_number, cookie=None):
    """What the X server of the display :`display_number` answers the stranger on each of its local
    sockets (support/x_setup.py), with `cookie` (bytes) or with no authorization at all."""
    env = {"X_COOKIE_HEX": cookie.hex()} if cookie is not None else {}
    done = as_stranger(PYTHON, "-", str(display_number), env=env,
                       input=Path(__file__).with_name("x_setup.py").read_text())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def owner(path):
    return os.lstat(path).st_uid
