"""A real noVNC live view of the tests' X desktop, and the browser Playwright records it with.

`LiveView` serves the shared X desktop (support/x_desktop.py) as a sandbox does: x11vnc on the
display, websockify in front of it serving the noVNC client from /usr/share/novnc, both on free
loopback ports; `url` is the address a sandbox would report as its live view.

Playwright's own downloads of its browser and video encoder are not reachable here, so
`place_debian_browsers` puts Debian's chromium and ffmpeg where Playwright's installer would have
put its builds, in a folder of the tests' own that PLAYWRIGHT_BROWSERS_PATH names: the kit's code
runs exactly as it does for users. The revisions come from the driver's browsers.json inside the
installed playwright package. The session fixtures in tests/conftest.py start both.
"""
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import urllib.request
from pathlib import Path

import pytest

from support.ports import free_port
from support.waiting import wait_until

NOVNC = Path("/usr/share/novnc")
CHROMIUM = Path("/usr/lib/chromium/chromium")
FFMPEG = "ffmpeg"
# Upper bound for a server to come up; a test never passes or fails by how fast it is.
READY_SECONDS = 20.0


def browsers_json():
    import playwright
    return json.loads((Path(playwright.__file__).parent / "driver" / "package" / "browsers.json").read_text())


def revision(name):
    (entry,) = [b for b in browsers_json()["browsers"] if b["name"] == name]
    return entry["revision"]


def place_debian_browsers(folder):
    """Lays Debian's chromium and ffmpeg out in `folder` as Playwright's installer lays out its own."""
    ffmpeg = shutil.which(FFMPEG)
    if not CHROMIUM.exists() or ffmpeg is None:
        pytest.fail("recording needs Debian's chromium and ffmpeg (installed by scripts/bootstrap)")
    folder = Path(folder)
    shell = folder / f"chromium_headless_shell-{revision('chromium-headless-shell')}" / "chrome-headless-shell-linux64"
    shell.mkdir(parents=True, exist_ok=True)
    launcher = shell / "chrome-headless-shell"
    launcher.write_text(f'#!/bin/sh\nexec {CHROMIUM} --headless "$@"\n')
    launcher.chmod(0o755)
    encoder = folder / f"ffmpeg-{revision('ffmpeg')}"
    encoder.mkdir(parents=True, exist_ok=True)
    link = encoder / "ffmpeg-linux"
    if not link.exists():
        link.symlink_to(ffmpeg)
    return folder


def driver_without_preload(folder):
    """A launcher of Playwright's bundled Node.js that drops LD_PRELOAD, for PLAYWRIGHT_NODEJS_PATH.

    scripts/asan preloads the sanitizer runtime into the test run, and every child inherits it;
    Chromium is not built for it and hangs at launch. The driver, and with it the browser and the
    video encoder it starts, run as in any other run."""
    import playwright
    node = Path(playwright.__file__).parent / "driver" / "node"
    launcher = Path(folder) / "node-without-preload"
    launcher.write_text(f'#!/bin/sh\nexec env -u LD_PRELOAD {node} "$@"\n')
    launcher.chmod(0o755)
    return launcher


def speaks_rfb(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            return s.recv(12).startswith(b"RFB ")
    except OSError:
        return False


def serves_novnc(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/vnc.html", timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


def write_private(path, line):
    """`line` alone in the file `path`, readable by its owner only."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
        out.write(line + "\n")


def stop_group(process):
    """Stops a server started in a session of its own, with every process it forked."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    else:
        # The leader is gone; forked children of its group may not be.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class LiveView:
    """x11vnc and websockify with noVNC over one X display; `url` opens its live view. As every live
    view of the kit's sandboxes, it asks for a password, which `url` carries (noVNC reads it there)."""

    def __init__(self, desktop, logs):
        missing = [tool for tool in ("x11vnc", "websockify") if shutil.which(tool) is None]
        if missing or not (NOVNC / "vnc.html").exists():
            pytest.fail("the live view needs x11vnc, websockify and noVNC (installed by scripts/bootstrap)")
        self.processes = []
        self.password = secrets.token_hex(4)
        passwords = logs / "vnc-passwords"
        try:
            self.vnc_port = self._serve(
                # View only, and without watching the display's input (XRECORD): the desktop is shared
                # with the tests that drive the pointer and keyboard, and a live view must not touch it.
                lambda port: ["x11vnc", "-display", desktop.display, "-rfbport", str(port), "-localhost",
                              "-passwdfile", str(passwords), "-forever", "-shared", "-noxdamage", "-viewonly",
                              "-noxrecord"],
                desktop.env, logs / "x11vnc.log", speaks_rfb, before=lambda: write_private(passwords, self.password))
            self.web_port = self._serve(
                lambda port: ["websockify", "--web", str(NOVNC), f"127.0.0.1:{port}", f"127.0.0.1:{self.vnc_port}"],
                desktop.env, logs / "websockify.log", serves_novnc)
        except BaseException:
            self.close()
            raise
        self.url = f"http://127.0.0.1:{self.web_port}/vnc.html?autoconnect=1&resize=scale&password={self.password}"

    def _serve(self, command, env, log, ready, before=lambda: None):
        # A free port can be taken by someone else before the server binds it: try another.
        for _ in range(3):
            before()
            port = free_port()
            with open(log, "ab") as out:
                process = subprocess.Popen(command(port), env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                           start_new_session=True)
            self.processes.append(process)
            try:
                wait_until(lambda: process.poll() is not None or ready(port), f"{command(port)[0]} on port {port}",
                           timeout=READY_SECONDS)
            except AssertionError:
                stop_group(process)
                raise
            if process.poll() is None:
                return port
        pytest.fail(f"{command(0)[0]} did not start; see {log}")

    def close(self):
        for process in reversed(self.processes):
            stop_group(process)
        self.processes.clear()
