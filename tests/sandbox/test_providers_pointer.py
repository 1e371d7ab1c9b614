"""Scrolls up to the bound reach every desktop alike: the wheel notches that the host's X server delivers
to a real client (xev) are those the remote desktops send to theirs (their commands, read back from the
stand-ins), and a scroll at the bound ends on each remote desktop well within a request's time; an empty
drag does nothing anywhere. (tests/sandbox/test_providers_effects.py reads drags on every desktop.)

TOLVACU_HYPOTHESIS_PROFILE=long runs the same properties longer, on randomised cases."""
import re
import time

import pytest
from hypothesis import given
from hypothesis import strategies as st
from sandbox import test_providers_agree as agree

from support.x_desktop import XevWindow, presses

desktops = agree.desktops
REMOTES = ("e2b", "opensandbox")
# The wheel's buttons: (vertical, horizontal) notches of one click.
WHEEL = {4: (1, 0), 5: (-1, 0), 6: (0, -1), 7: (0, 1)}
# How long one request of a remote provider may take, in seconds (the SDKs' default).
REQUEST_SECONDS = 60


@pytest.fixture(scope="module")
def xev(desktops, x_desktop):
    """A real X client's window on the host's display, where the host desktop's actions land."""
    window = XevWindow(x_desktop, f"xev-agree-{time.monotonic_ns()}")
    yield window
    window.close()


def host_effect(desktops, xev, action, events):
    """What xev received of the host desktop's `action`, once `events` button events have come."""
    xev.clear()
    error, _ = desktops["host"].act(action)
    assert error is None, error
    return presses(xev, events) if events else xev.buttons()


def remote_effect(desktops, name, action):
    """The button events a remote desktop's commands make of its `action`, in X's terms: (kind, button,
    x, y), a wheel's repeated click as one (kind, button, count)."""
    desktop = desktops[name].desktop
    since = len(desktop.commands())
    error, _ = desktops[name].act(action)
    assert error is None, (name, error)
    out, at = [], None
    for command in desktop.commands()[since:]:
        for word in re.finditer(r"mousemove (?:--sync )?(\d+) (\d+)|mouse(down|up) (\d+)|"
                                r"click --repeat (\d+) --delay \d+ ([4-7])", command.line):
            if word.group(1):
                at = (int(word.group(1)), int(word.group(2)))
            elif word.group(3):
                out.append(("ButtonPress" if word.group(3) == "down" else "ButtonRelease", int(word.group(4)), *at))
            else:
                out.append(("wheel", int(word.group(6)), int(word.group(5))))
    return out


def wheel_turned(events):
    """The net (vertical, horizontal) notches of button events, each press one notch."""
    vertical = horizontal = 0
    for event in events:
        if event[0] == "wheel":
            dv, dh = WHEEL[event[1]]
            vertical, horizontal = vertical + dv * event[2], horizontal + dh * event[2]
        elif event[0] == "ButtonPress" and event[1] in WHEEL:
            dv, dh = WHEEL[event[1]]
            vertical, horizontal = vertical + dv, horizontal + dh
    return vertical, horizontal


NOTCHES = st.one_of(st.sampled_from([1000, -1000, 0]), st.integers(-1000, 1000))


@agree.share(3)
@given(horizontal=NOTCHES, vertical=NOTCHES)
def test_a_scroll_up_to_the_bound_turns_every_desktop_s_wheel_alike(desktops, xev, horizontal, vertical):
    x, y = xev.point(120, 90)
    action = lambda b: b.scroll(x, y, horizontal, vertical)  # noqa: E731
    seen = host_effect(desktops, xev, action, 2 * (abs(horizontal) + abs(vertical)))
    assert all(event[2:] == (x, y) for event in seen)
    assert wheel_turned(seen) == (vertical, horizontal)
    for name in REMOTES:
        assert wheel_turned(remote_effect(desktops, name, action)) == (vertical, horizontal), name


@pytest.mark.parametrize("name", REMOTES)
def test_a_scroll_at_the_bound_ends_well_within_a_request_s_time(desktops, name):
    desktop = desktops[name].desktop
    started = time.monotonic()
    desktop.act(desktop.box.scroll(40, 40, -1000, 1000), REQUEST_SECONDS)
    # xdotool's own spacing of 100 ms would take 200 s for both wheels.
    assert time.monotonic() - started < REQUEST_SECONDS / 2


def test_an_empty_drag_does_nothing_anywhere(desktops, xev):
    action = lambda b: b.drag([])  # noqa: E731
    assert host_effect(desktops, xev, action, 0) == []
    assert {name: remote_effect(desktops, name, action) for name in REMOTES} == {name: [] for name in REMOTES}
