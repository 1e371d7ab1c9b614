"""Running scripts/demo as a user does, and reading what it started: the tests of the demo
(tests/test_demo*.py) share these.

The demo runs each of its desktop's servers (Xvfb, openbox, x11vnc, websockify) under a supervisor of
its own, a child of the script: `children_of` lists the script's children and, under each supervisor,
the server it runs.
"""
import contextlib
import os
import re
import signal
import subprocess
from pathlib import Path

from support.waiting import alive, from_child, wait_until

ROOT = Path(__file__).resolve().parent.parent.parent
KEYS = ("OPENAI_API_KEY", "TOLVACU_OPENAI_API_KEY")
EXAMPLE = str(ROOT / "examples/desktop_task.py").encode()
SERVERS = ("Xvfb", "openbox", "x11vnc", "websockify")


def demo_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in KEYS and k not in ("DISPLAY", "XAUTHORITY") and not k.startswith("TOLVACU_")}
    env.update(extra)
    return env


# The demo's signals as a terminal's shell would hand them over: a test run may have been started
# with SIGINT ignored, which the demo would inherit (and could then neither trap nor pass on).
DEFAULT_SIGNALS = ["env", "--default-signal=INT,TERM,HUP"]


def run_demo(env, *arguments, cwd=ROOT, timeout=120, within=()):
    """The demo with `arguments`, run to its end in `cwd` (under the command `within`, if any); its output
    captured."""
    return subprocess.run([*within, "bash", str(ROOT / "scripts/demo"), *arguments], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def start_demo(env, *task, cwd=ROOT, within=()):
    return subprocess.Popen([*within, *DEFAULT_SIGNALS, "bash", str(ROOT / "scripts/demo"), *task], cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def stop_demo(demo):
    if demo.poll() is None:
        # The demo script's group: the script passes the signal on to the example, which runs in a group
        # of its own, and stops the desktop's servers, which do too.
        os.killpg(demo.pid, signal.SIGTERM)
        demo.communicate(timeout=60)


def _children(pid):
    return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def _argv(pid):
    return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")


def is_supervisor(argv):
    return argv[1:2] == [b"-c"] and b"PR_SET_CHILD_SUBREAPER" in argv[2]


def name_of(argv):
    """What a process of the demo is: "supervisor", "example", or the program's name."""
    if is_supervisor(argv):
        return "supervisor"
    if argv[1:2] == [EXAMPLE]:
        return "example"
    # websockify is a script: the interpreter's command line names it second.
    program = argv[1] if Path(argv[0].decode()).name.startswith("python") and len(argv) > 1 else argv[0]
    return Path(program.decode()).name


def children_of(demo):
    """The demo script's child processes (the example's interpreter and the desktop's supervisors) and
    the server each supervisor runs: {pid: argv}."""
    found = {}
    for pid in _children(demo.pid):
        found[pid] = argv = _argv(pid)
        if is_supervisor(argv):
            found.update({server: _argv(server) for server in _children(pid)})
    return found


def python_of(children):
    (pid,) = [pid for pid, argv in children.items() if argv[1:2] == [EXAMPLE]]
    return pid


def running_env(tmp_path, **extra):
    """The demo's environment with a key, the loopback model service and the test's own folders."""
    return demo_env(**{"OPENAI_API_KEY": "sk-loopback", "OPENAI_BASE_URL": os.environ["OPENAI_BASE_URL"],
                       "TOLVACU_LOCAL_ARTIFACT_DIR": str(tmp_path / "artifacts"), "TMPDIR": str(tmp_path), **extra})


def all_ended(children):
    """What the demo started (the desktop's four servers, each with its supervisor, and the example) has
    all ended. An orphan that has just exited may stay listed until the system reaps it: only what runs
    counts."""
    assert sorted(name_of(argv) for argv in children.values()) == sorted(
        [*SERVERS, *["supervisor"] * len(SERVERS), "example"]), children
    wait_until(lambda: not [pid for pid in children if alive(pid)], "what the demo started to end", timeout=10)


def without_times(lines):
    return [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line) for line in lines]


def until_task_started(demo):
    """Reads the demo's output up to the task's start."""
    def read():
        announced = demo.stderr.readline()
        assert announced.startswith("Started a virtual desktop on DISPLAY="), announced + demo.stderr.read()
        for line in demo.stdout:
            if line.rstrip().endswith("] task started: " + demo.args[-1]):
                return
        raise AssertionError("the demo ended before its task started: " + demo.stderr.read())
    from_child(demo, read, "the demo's task to start", timeout=120)


def environment_of(pid):
    """The environment `pid` was started with, as other processes of its user read it; None when
    the process is gone (or its number already went to a process of another user)."""
    try:
        raw = Path(f"/proc/{pid}/environ").read_bytes()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return dict(entry.split(b"=", 1) for entry in raw.split(b"\0") if b"=" in entry)


def descendants_of(root):
    """The processes under `root` (its children, theirs, ...) that run now: {pid: argv}."""
    parent_of = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError):
            parent_of[int(stat.parent.name)] = int(stat.read_text().rsplit(")", 1)[1].split()[1])
    found, parents = {}, [root]
    while parents:
        parent = parents.pop()
        for pid in [pid for pid, of in parent_of.items() if of == parent]:
            with contextlib.suppress(OSError):
                found[pid] = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                parents.append(pid)
    return found


def socket_holders(inodes, among):
    """The processes of `among` ({pid: argv}) holding a socket of `inodes` ({"socket:[N]", ...})."""
    holders = {}
    for pid, argv in among.items():
        with contextlib.suppress(OSError):
            links = {os.readlink(fd) for fd in Path(f"/proc/{pid}/fd").iterdir()}
            if links & inodes:
                holders[pid] = argv
    return holders


def tcp_listeners(port=None):
    """The listening TCP sockets (IPv4 and IPv6) as {"socket:[inode]": port}, of `port` alone if given."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for row in Path(table).read_text().splitlines()[1:]:
            fields = row.split()
            listening_on = int(fields[1].rsplit(":", 1)[1], 16)
            if fields[3] == "0A" and port in (None, listening_on):
                found[f"socket:[{fields[9]}]"] = listening_on
    return found


def failure_line(err):
    """The demo's last line on a failure, which must be its only line about it: no traceback."""
    assert "Traceback" not in err, err
    return err.splitlines()[-1]


def click_the_corner_then(server, wire, message):
    """The model's answers: one click at (64, 48), then `message`."""
    server.answer(
        wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": 64, "y": 48}]),
                      response_id="resp_1", use=wire.usage()),
        wire.response(wire.message(message), response_id="resp_2", use=wire.usage()),
    )


def run_to_the_end(demo, timeout=180):
    try:
        return demo.communicate(timeout=timeout)
    finally:
        stop_demo(demo)
