"""The demo's own virtual desktop as another local user meets it and as it ends: no listener of the run
can be taken by another user (the demo binds the live view's port itself, and its VNC server listens on
a Unix socket of its private directory alone); a server that does not start ends the demo with what it
said; and everything started on the desktop ends with the demo however it ends, its private directory,
if a kill left it, removed by the next start."""
import fcntl
import json
import os
import re
import signal
import subprocess
import urllib.request
from pathlib import Path

import pytest

from support import rfb, strangers
from support.demo import (
    all_ended,
    children_of,
    descendants_of,
    environment_of,
    run_demo,
    running_env,
    socket_holders,
    start_demo,
    stop_demo,
    tcp_listeners,
    until_task_started,
    without_times,
)
from support.waiting import alive, from_child, rest_of_output, wait_until

ANNOUNCED = re.compile(r"Started a virtual desktop on DISPLAY=:\d+; watch it at (http://127\.0\.0\.1:(\d+)/\S+)$")
# The suite starts the demo a few times against the racing stranger; a longer run, many more.
STARTS = 20 if os.environ.get("TOLVACU_HYPOTHESIS_PROFILE") == "long" else 3
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def test_another_user_racing_for_the_ports_takes_no_listener_of_the_run(server, wire, tmp_path):
    """A stranger watches every command line and binds any port a websockify or x11vnc shows the moment
    it shows it. Start after start, what answers on the printed port is the demo's own websockify, and
    opening the address (which carries the password) sends nothing to the stranger."""
    racer = subprocess.Popen([*strangers.AS_STRANGER, strangers.PYTHON, "-c",
                              (Path(__file__).parent / "support/port_racer.py").read_text()],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert from_child(racer, racer.stdout.readline, "the stranger to watch", timeout=30) == "watching\n"
        for start in range(STARTS):
            held = server.hold()
            server.answer(wire.Answer(wire.response(wire.message("Done."), response_id=f"resp_{start}"), hold=held))
            demo = start_demo(running_env(tmp_path), "Look at the desktop")
            # The stranger races this demo's servers alone (long before they start).
            racer.stdin.write(f"{demo.pid}\n")
            racer.stdin.flush()
            try:
                announced = from_child(demo, demo.stderr.readline, "the demo's desktop", timeout=120)
                address = ANNOUNCED.match(announced.strip())
                assert address, announced + demo.stderr.read()
                live_view, port = address.group(1), int(address.group(2))
                listening = tcp_listeners(port)
                holders = socket_holders(set(listening), descendants_of(demo.pid))
                assert listening and {Path(argv[1].decode()).name for argv in holders.values()} == {"websockify"}
                with NO_PROXY.open(live_view, timeout=30) as page:
                    assert page.status == 200 and b"noVNC" in page.read()
                assert rfb.security_types_through_live_view(live_view) == [rfb.VNC_AUTHENTICATION]
                held.release()
                out, err = demo.communicate(timeout=120)
            finally:
                held.release()
                stop_demo(demo)
            assert demo.returncode == 0, out + err
    finally:
        racer.stdin.close()
        racer.stdin = None
        racer.send_signal(signal.SIGTERM)
        out, err = racer.communicate(timeout=30)
    assert racer.returncode == 0, err
    raced = json.loads(out.splitlines()[-1])
    assert raced["connections"] == [], raced


# A program of the desktop's that fails as it starts: it says why and ends.
FAILING = "#!/bin/sh\necho \"{name}: cannot open what it needs (planted failure)\" >&2\nexit 1\n"


@pytest.mark.parametrize("name", ["Xvfb", "x11vnc", "websockify"])
def test_a_server_that_does_not_start_ends_the_demo_with_what_it_said(server, tmp_path, name):
    fakes = tmp_path / "bin"
    fakes.mkdir()
    (fakes / name).write_text(FAILING.format(name=name))
    (fakes / name).chmod(0o755)
    env = running_env(tmp_path, PATH=f"{fakes}:{os.environ['PATH']}")
    done = run_demo(env, "Look at the desktop")
    assert done.returncode == 1 and done.stdout == "", done.stderr
    lines = done.stderr.splitlines()
    assert lines[0] == f"error: {name} did not start", done.stderr
    assert f"  {name}: cannot open what it needs (planted failure)" in lines[1:], done.stderr
    assert "watch it at" not in done.stderr
    # Nothing of it is left: its private directory, nor anything it started (its servers carry its
    # private directory in their environment).
    assert list(tmp_path.glob("tolvacu-demo-*")) == []
    wait_until(lambda: not [pid for pid in all_processes() if str(tmp_path).encode() in (environment_of(pid) or {})
                            .get(b"XAUTHORITY", b"")], "the desktop of the failed start to end", timeout=30)


def all_processes():
    return [int(p.name) for p in Path("/proc").iterdir() if p.name.isdigit()]


def tagged(tag):
    """The processes that run with `tag` in their environment."""
    return [pid for pid in all_processes() if alive(pid) and (environment_of(pid) or {}).get(b"DEMO_TEST_TAG") == tag]


def started_at(pid):
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]


def ended_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def test_killed_outright_nothing_of_its_desktop_runs_on_and_the_next_start_removes_what_it_left(
        server, wire, tmp_path):
    """A program started from the desktop's menu that is no X client and leaves its terminal (a shell
    waiting on two sleeps, in a session of its own) ends with the demo killed by SIGKILL, as its
    servers do; the private directory the kill left (the cookie, the live view's address) goes at the
    next start, and nothing else there does."""
    tag = f"left-{os.getpid()}-{tmp_path.name}".encode()
    typed, last = server.hold(), server.hold()
    server.answer(
        # The desktop's menu opens at the pointer; its first entry starts a terminal.
        wire.response(wire.computer_call("c1", [{"type": "click", "button": "right", "x": 640, "y": 400}]),
                      response_id="resp_1"),
        wire.response(wire.computer_call("c2", [{"type": "click", "button": "left", "x": 680, "y": 410}]),
                      response_id="resp_2"),
        wire.Answer(wire.response(wire.computer_call("c3", [
            {"type": "type", "text": f"DEMO_TEST_TAG={tag.decode()} setsid -f sh -c 'sleep 3600 & sleep 3600; wait'"},
            {"type": "keypress", "keys": ["enter"]},
        ]), response_id="resp_3"), hold=typed),
        wire.Answer(wire.response(wire.message("Too late."), response_id="resp_4"), hold=last),
    )
    demo = start_demo(running_env(tmp_path), "Start a program that outlives its terminal")
    children = {}
    try:
        until_task_started(demo)
        server._wait_until(lambda: len(server.requests) >= 3, timeout=120)
        children.update(children_of(demo))
        (openbox,) = [pid for pid, argv in children.items() if argv[0] == b"openbox"]
        wait_until(lambda: [pid for pid, argv in descendants_of(openbox).items()
                            if Path(argv[0].decode()).name == "xterm" and descendants_of(pid)],
                   "the terminal the agent opened and its shell", timeout=30)
        typed.release()
        # The shell and its two sleeps, no longer under the terminal nor the window manager.
        wait_until(lambda: len(tagged(tag)) == 3, "the typed command's shell and its sleeps", timeout=60)
        assert not set(tagged(tag)) & set(descendants_of(openbox))
        os.kill(demo.pid, signal.SIGKILL)
        assert demo.wait(timeout=30) == -signal.SIGKILL
        wait_until(lambda: not tagged(tag), "the programs started on the desktop to end", timeout=30)
        all_ended(children)
        out, err = rest_of_output(demo, timeout=30)
    finally:
        typed.release()
        last.release()
        stop_demo(demo)
        for pid in [*children, *tagged(tag)]:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
    lines = without_times(out.splitlines())
    # Then where the screenshots of its steps are.
    assert lines[-3:-1] == ["task cancelled", "Task cancelled by SIGTERM."], out + err
    assert lines[-1].startswith(f"Artifacts: {(tmp_path / 'artifacts').resolve()}/"), out + err
    (left,) = tmp_path.glob("tolvacu-demo-*")
    assert (left / "Xauthority").exists() and (left / "live-view").exists()

    # Beside it, directories the next start must keep: a live run's (its lock held), another user's, one
    # without a lock file (an owner file naming an ended process), one reached through a link, one named
    # otherwise.
    gone = ended_pid()
    for name in ("tolvacu-demo-aLive1", "tolvacu-demo-other1", "tolvacu-demo-noname", "tolvacu-demo-by-hand"):
        (tmp_path / name).mkdir(mode=0o700)
        if name.endswith("noname"):
            (tmp_path / name / "owner").write_text(f"{gone} 1\n")
        else:
            (tmp_path / name / "lock").touch()
    os.chown(tmp_path / "tolvacu-demo-other1", strangers.STRANGER.pw_uid, strangers.STRANGER.pw_gid)
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "lock").touch()
    (tmp_path / "tolvacu-demo-link01").symlink_to(target)

    server.answer(wire.response(wire.message("Done."), response_id="resp_5"))
    with open(tmp_path / "tolvacu-demo-aLive1" / "lock") as live:
        fcntl.flock(live, fcntl.LOCK_EX | fcntl.LOCK_NB)
        done = run_demo(running_env(tmp_path), "Look at the desktop")
    assert done.returncode == 0, done.stdout + done.stderr
    assert not left.exists()
    assert sorted(p.name for p in tmp_path.glob("tolvacu-demo-*")) == [
        "tolvacu-demo-aLive1", "tolvacu-demo-by-hand", "tolvacu-demo-link01", "tolvacu-demo-noname",
        "tolvacu-demo-other1"]
    assert (target / "lock").exists()


# A PID namespace of its own, with its own /proc: a container sharing the host's temporary directory.
IN_A_PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def test_a_demo_in_another_pid_namespace_keeps_the_running_demo_s_private_directory(server, wire, tmp_path):
    """Two demos in two PID namespaces share a temporary directory: the second, where the first's process
    ids name other processes or none, removes nothing of the first's (its cookie, its live view's address
    and VNC socket), and is refused by the host's desktop claim; the first goes on to its end."""
    held = server.hold()
    server.answer(wire.Answer(wire.response(wire.message("Done."), response_id="resp_1", use=wire.usage()),
                              hold=held))
    env = running_env(tmp_path)
    first = start_demo(env, "Hold the desktop", within=IN_A_PID_NAMESPACE)
    try:
        until_task_started(first)
        (workdir,) = tmp_path.glob("tolvacu-demo-*")
        held_before = sorted(p.name for p in workdir.iterdir())
        second = run_demo(env, "Another task", within=IN_A_PID_NAMESPACE)
        assert workdir.is_dir() and sorted(p.name for p in workdir.iterdir()) == held_before
        held.release()
        out, err = rest_of_output(first)
    finally:
        held.release()
        stop_demo(first)
    assert second.returncode == 1 and "Another local desktop session" in second.stderr, second.stderr
    assert {"Xauthority", "live-view", "lock"} <= set(held_before)
    assert first.returncode == 0, out + err
    assert list(tmp_path.glob("tolvacu-demo-*")) == []
