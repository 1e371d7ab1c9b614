"""What an X client on each of the three desktops receives: the host's desktop (the suite's Xvfb) and the
E2B and OpenSandbox stand-ins' own displays, each with an xev window that has the keyboard focus. A call is
made on all three and what each xev window saw (key presses and releases by keysym name, button numbers) is
read back, or the refusal each raised."""
import asyncio
import contextlib
import tempfile

import pytest

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.e2b import E2BSandbox
from tolva_computer_use.sandbox.local import LocalDesktopSandbox
from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

from support import remote_desktop
from support.waiting import wait_until
from support.x_desktop import SCREEN, XevWindow


class HostEffects:
    def __init__(self, x_desktop):
        self.box = LocalDesktopSandbox(None)
        asyncio.run(self.box.provision())
        self.xev = XevWindow(x_desktop, "effects-host-xev")

    def act(self, action):
        asyncio.run(asyncio.wait_for(action(self.box), 60))

    def focus(self):
        self.xev.desktop.activate(self.xev.window)

    def close(self):
        self.xev.close()
        asyncio.run(self.box.destroy())


class RemoteEffects:
    def __init__(self, service, box, title):
        self.desktop = remote_desktop.Desktop(service, box)
        self.xev = remote_desktop.SandboxXev(self.desktop, title)

    def act(self, action):
        self.desktop.act(action(self.desktop.box), 60)

    def focus(self):
        self.xev.focus()

    def close(self):
        self.desktop.destroy()


def keys_seen(xev):
    return [(kind == "KeyPress", name) for kind, name in xev.keys()]


def chords(seen):
    """What key events do to an X client: each key pressed, with the keys held down as it went down
    (xdotool lets a chord's keys go in the order they were pressed, the host in the reverse order: no
    application tells the two apart), and whether every key is up again at the end."""
    held, out = [], []
    for pressed, name in seen:
        if pressed:
            out.append((name, tuple(sorted(held))))
            held.append(name)
        elif name in held:
            held.remove(name)
    return out, not held


def buttons_seen(xev):
    return [(kind == "ButtonPress", button) for kind, button, _, _ in xev.buttons()]


def settled_keys(xev):
    """The key events once every key pressed is released again (a call's keys go down, then up)."""
    def done():
        seen = keys_seen(xev)
        down = sum(1 for pressed, _ in seen if pressed)
        return seen if seen and down * 2 == len(seen) else None
    return wait_until(done, "the keys to be pressed and released")


def effects_of(desktops, action, read, expected_count=None):
    """{name: (error or None, what its xev saw)}: the host first; each remote desktop's events are waited
    for until they match the host's (a mismatch fails with what each received)."""
    out = {}
    for name, desktop in desktops.items():
        desktop.xev.clear()
        try:
            desktop.act(action)
        except Exception as error:  # the outcome compared
            out[name] = (error, read(desktop.xev))
            continue
        out[name] = (None, None)
    reference = None
    for name, desktop in desktops.items():
        error, seen = out[name]
        if error is not None:
            continue
        if reference is None:
            if read is not keys_seen and not isinstance(read(desktop.xev), list):
                # Chords: once every key pressed is up again.
                settled_keys(desktop.xev)
                seen = read(desktop.xev)
            elif expected_count is not None:
                seen = wait_until(lambda: read(desktop.xev) if len(read(desktop.xev)) >= expected_count else None,
                                  f"{expected_count} events on {name}")
            else:
                seen = settled_keys(desktop.xev)
            reference = seen
        else:
            try:
                seen = wait_until(lambda: read(desktop.xev) if read(desktop.xev) == reference else None,
                                  f"{name} to receive what the host received")
            except AssertionError:
                seen = read(desktop.xev)
        out[name] = (None, seen)
    return out


@contextlib.contextmanager
def three_providers(x_desktop, e2b_service_server, opensandbox_service_server, claim_dir, host, remote):
    """The host's desktop made by `host(patch)` and the E2B and OpenSandbox
    stand-ins' by `remote(name, service, box)`, {name: what each made}; the E2B SDK pointed at its
    stand-in and the host's claim on the desktop in `claim_dir` meanwhile (not the system's temporary
    directory). Each is closed at the end, and the next test of the shared desktop starts with the
    pointer away from every corner."""
    made = {}
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(tempfile, "tempdir", str(claim_dir))
        service = e2b_service_server
        for name, value in {"E2B_API_URL": service.url, "E2B_SANDBOX_URL": service.url,
                            "E2B_API_KEY": service.api_key, "E2B_DOMAIN": service.domain}.items():
            patch.setenv(name, value)
        try:
            x_desktop.move_pointer(SCREEN[0] // 2, SCREEN[1] // 2)
            made["host"] = host(patch)
            made["e2b"] = remote("e2b", service, E2BSandbox(TolvaComputerUseConfig(e2b_api_key=service.api_key)))
            osb = opensandbox_service_server
            made["opensandbox"] = remote("opensandbox", osb, OpenSandboxComputer(TolvaComputerUseConfig(
                opensandbox_url=osb.url, opensandbox_api_key=osb.api_key)))
            yield made
        finally:
            for desktop in made.values():
                desktop.close()
            x_desktop.move_pointer(SCREEN[0] // 2, SCREEN[1] // 2)


def three_desktops(x_desktop, e2b_service_server, opensandbox_service_server, tmp_path_factory):
    """A module fixture's body: the three desktops, each with an xev window that has the focus,
    {name: HostEffects or RemoteEffects}."""
    titles = {"e2b": "effects-e2b-xev", "opensandbox": "effects-osb-xev"}
    with three_providers(x_desktop, e2b_service_server, opensandbox_service_server,
                         tmp_path_factory.mktemp("effects-claim"), lambda patch: HostEffects(x_desktop),
                         lambda name, service, box: RemoteEffects(service, box, titles[name])) as made:
        yield made
