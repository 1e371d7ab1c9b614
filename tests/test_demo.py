"""The README's first command, scripts/demo: without a key it stops at once and says how to give one;
with one (here the loopback model service, through OPENAI_BASE_URL) it starts a virtual desktop with a
live view, runs the example task on it and ends with the result and where the artifacts are. Ctrl-C, or
SIGINT, SIGTERM or SIGHUP to the demo or its example, cancels the task and ends it with the shell's status
for the signal; a failure the user can mend ends it with one line naming the kit's error code and its
cause. The keys and settings it names may be in the caller's ./.env as well as in the environment. Its
virtual desktop takes only clients holding the run's cookie, and only its example, the kit's process,
holds the keys: not the desktop's servers, nor what runs on the desktop, nor what the kit starts."""
import contextlib
import os
import re
import select
import shlex
import signal
import subprocess
import time
import urllib.request
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest
from Xlib.xauth import Xauthority

from support import rfb, strangers
from support.demo import (
    DEFAULT_SIGNALS,
    ROOT,
    all_ended,
    children_of,
    click_the_corner_then,
    demo_env,
    descendants_of,
    environment_of,
    failure_line,
    python_of,
    run_demo,
    run_to_the_end,
    running_env,
    socket_holders,
    start_demo,
    stop_demo,
    tcp_listeners,
    until_task_started,
    without_times,
)
from support.waiting import alive, from_child, process_state, rest_of_output, wait_until
from support.x_desktop import start_xvfb, stop


def test_without_a_key_it_stops_at_once_and_says_how_to_give_one():
    done = run_demo(demo_env(), "Open a terminal", timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("error: scripts/demo needs an OpenAI API key")
    assert "export OPENAI_API_KEY=" in done.stderr and "OPENAI_BASE_URL" in done.stderr


@pytest.mark.parametrize("line", [
    'OPENAI_API_KEY=""', "OPENAI_API_KEY=''", "export OPENAI_API_KEY= # later", "TOLVACU_OPENAI_API_KEY=",
    "OPENAI_API_KEY=${NOT_SET_ANYWHERE}",
])
def test_an_empty_key_in_dotenv_is_no_key(tmp_path, line):
    work = tmp_path / "work"
    work.mkdir()
    (work / ".env").write_text(line + "\n")
    done = run_demo(demo_env(TMPDIR=str(tmp_path)), "Open a terminal", cwd=work, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    # Said before anything was started.
    assert done.stderr.startswith("error: scripts/demo needs an OpenAI API key"), done.stderr
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


DRIVES = "The agent drives the desktop on DISPLAY={display} with no isolation: it acts on this machine with your " \
         "user's rights."


def test_it_runs_the_task_on_a_virtual_desktop_of_its_own_and_reports_the_result(server, wire, tmp_path):
    held = server.hold()
    server.answer(
        wire.Answer(wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": 640, "y": 400}]),
                                  response_id="resp_1", use=wire.usage()), hold=held),
        wire.response(wire.message("All done."), response_id="resp_2", use=wire.usage()),
    )
    artifacts = tmp_path / "artifacts"
    demo = start_demo(running_env(tmp_path), "Click the middle of the screen")
    try:
        announced = demo.stderr.readline()
        started = re.match(r"Started a virtual desktop on DISPLAY=(:\d+); watch it at (\S+)$", announced.strip())
        assert started, announced
        display, live_view = started.groups()
        # While the model's first answer is held, the desktop runs and its live view serves noVNC.
        with urllib.request.urlopen(live_view, timeout=30) as page:
            assert page.status == 200 and b"noVNC" in page.read()
        (workdir,) = tmp_path.glob("tolvacu-demo-*")
        assert subprocess.run(["xdpyinfo", "-display", display], capture_output=True,
                              env={**os.environ, "XAUTHORITY": str(workdir / "Xauthority")}).returncode == 0
        children = children_of(demo)
        # The VNC server listens on no TCP port, only on a Unix socket of the demo's private directory,
        # which another user of the machine cannot reach; through the live view, whose port every user
        # reaches, it asks for the password, which the address carries and no command line shows.
        (vnc,) = [pid for pid, argv in children.items() if argv[0] == b"x11vnc"]
        assert socket_holders(set(tcp_listeners()), {vnc: children[vnc]}) == {}
        refused = strangers.as_stranger(strangers.PYTHON, "-c", "import socket, sys\n"
                                        "socket.socket(socket.AF_UNIX).connect(sys.argv[1])", str(workdir / "vnc"))
        assert "PermissionError" in refused.stderr, refused.stderr
        assert rfb.security_types_through_live_view(live_view) == [rfb.VNC_AUTHENTICATION]
        password = parse_qs(urlsplit(live_view).query)["password"][0]
        assert len(password) == 8 and all(password.encode() not in arg for argv in children.values() for arg in argv)
        # The server took it from a file of the demo's private directory, which is gone once read.
        assert workdir.stat().st_mode & 0o077 == 0 and not (workdir / "vnc-password").exists()
        held.release()
        out, err = demo.communicate(timeout=120)
    finally:
        held.release()
        stop_demo(demo)
    assert demo.returncode == 0, out + err
    # Its ordinary run says what it drives in a line of its own, and no warning.
    assert err == ""
    lines = out.splitlines()
    assert lines[:2] == [DRIVES.format(display=display), f"Live view: {live_view}"]
    assert without_times(lines[2:6]) == [
        "sandbox ready", "task started: Click the middle of the screen", "step 1: click at (640, 400)",
        "step 2: All done."]
    assert lines[-3:-1] == ["[" + lines[-3][1:9] + "] task completed", "Result: COMPLETED: All done."]
    where = Path(lines[-1].removeprefix("Artifacts: "))
    assert where.parent == artifacts.resolve() and any(where.glob("screenshot_*.png"))
    # Everything it started is gone with it (by process: a test beside it may take the display
    # number over at once).
    all_ended(children)
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


# ---- the desktop belongs to the run alone -------------------------------------------------------------

def test_the_demo_s_desktop_takes_only_a_client_holding_the_run_s_cookie(server, wire, tmp_path):
    """Another user of the machine reaches the display's Unix socket and its abstract socket, which no
    file permission guards: the X server asks for the cookie of the run, which only the authority file
    in the demo's private directory holds."""
    with waiting_for_the_model(server, wire, tmp_path) as (demo, children):
        (workdir,) = tmp_path.glob("tolvacu-demo-*")
        number = int((workdir / "display").read_text())
        (cookie,) = {data for _, _, _, name, data in Xauthority(str(workdir / "Xauthority")).entries
                     if name == b"MIT-MAGIC-COOKIE-1"}
        for held, answer in [
            (None, "refused: Authorization required, but no authorization protocol specified"),
            (bytes(16), "refused: Invalid MIT-MAGIC-COOKIE-1 key"),
            # The same stranger with the run's cookie: what keeps it out is the cookie alone.
            (cookie, "accepted"),
        ]:
            assert strangers.x_server_answers(number, held) == {"file": answer, "abstract": answer}, held


# A credential in each of the variables the kit reads one from (the model's key in both of its
# spellings, and in the lower case that the settings read too), each a value of its own.
CREDENTIALS = {
    "OPENAI_API_KEY": "sk-canary-model-4f1d9e",
    "TOLVACU_OPENAI_API_KEY": "sk-canary-settings-8b2c7a",
    "tolvacu_anthropic_api_key": "sk-ant-canary-lower-3e6f",
    "E2B_API_KEY": "e2b_canary_5a7d1c",
    "TOLVACU_OPENSANDBOX_API_KEY": "osb-canary-9c4e2b",
    "AWS_SECRET_ACCESS_KEY": "aws-canary-secret-6d8f",
    "TOLVACU_OBJECT_STORE_SECRET_KEY": "store-canary-secret-2a9b",
    "SENTRY_DSN": "http://sentrycanary7e3a@127.0.0.1:9/1",
    "OTEL_EXPORTER_OTLP_HEADERS": "authorization=otelcanary1f5c",
}
# What a desktop's programs get from the caller's environment; the rest of it stays with the kit.
DESKTOP_VARIABLES = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR",
                     "XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY"}


def holding(environment, secrets):
    """The secrets that `environment` holds, in any variable."""
    return {secret for secret in secrets for value in environment.values() if secret.encode() in value}


def test_only_the_kit_s_own_process_holds_the_credentials_and_the_live_view_s_password(server, wire, tmp_path):
    """The agent opens a terminal from the desktop's menu and types into it: the desktop's servers,
    the window manager and the terminal started from it hold none of the caller's credentials, nor
    the live view's address and password; the example, the kit's process, holds the credentials,
    and the programs the kit starts hold neither (xclip, serving the typed text)."""
    held = server.hold()
    server.answer(
        wire.response(wire.computer_call("c1", [{"type": "click", "button": "right", "x": 640, "y": 400}]),
                      response_id="resp_1"),
        # The desktop's menu opens at the pointer; its first entry starts a terminal.
        wire.response(wire.computer_call("c2", [{"type": "click", "button": "left", "x": 680, "y": 410}]),
                      response_id="resp_2"),
        wire.Answer(wire.response(wire.computer_call("c3", [{"type": "type", "text": "echo Grüße"}]),
                                  response_id="resp_3"), hold=held),
        wire.response(wire.message("Done."), response_id="resp_4"),
    )
    demo = start_demo(running_env(tmp_path, **CREDENTIALS), "Open a terminal and type")
    try:
        announced = from_child(demo, demo.stderr.readline, "the demo's desktop", timeout=120)
        live_view = announced.strip().rsplit(" ", 1)[-1]
        password = parse_qs(urlsplit(live_view).query)["password"][0]
        secrets = {*CREDENTIALS.values(), live_view, password}
        server._wait_until(lambda: len(server.requests) >= 3, timeout=120)
        children = children_of(demo)
        example = python_of(children)
        (openbox,) = [pid for pid, argv in children.items() if argv[0] == b"openbox"]
        terminal = wait_until(lambda: [pid for pid, argv in descendants_of(openbox).items()
                                       if Path(argv[0].decode()).name == "xterm" and descendants_of(pid)],
                              "the terminal the agent opened and its shell", timeout=30)
        shells = [pid for term in terminal for pid, argv in descendants_of(term).items()
                  if Path(argv[0].decode().lstrip("-")).name in ("sh", "dash", "bash", "zsh")]
        on_the_desktop = descendants_of(openbox)
        assert terminal and set(on_the_desktop) >= set(terminal)
        # The servers, the window manager, the terminal and its shell must still run; a short-lived
        # helper of theirs (a wrapper script, a shell's start-up command) may have ended meanwhile.
        lasting = {*children, *terminal, *shells}
        for pid, argv in {**children, **on_the_desktop}.items():
            if pid == example:
                continue
            environment = environment_of(pid)
            if environment is None and pid not in lasting:
                continue
            assert environment is not None, argv
            assert holding(environment, secrets) == set(), argv
            if pid in children:
                names = {name.decode() for name in environment}
                assert {name for name in names if not name.startswith("LC_")} <= DESKTOP_VARIABLES, argv
        # The kit's own process has the credentials, but not the live view's address.
        assert holding(environment_of(example), secrets) == set(CREDENTIALS.values())
        held.release()

        def clipboard_helper():
            for pid, argv in descendants_of(example).items():
                environment = environment_of(pid)
                if Path(argv[0].decode()).name == "xclip" and environment is not None:
                    return environment
            return None

        # It serves the typed text until a window takes it (a terminal does not: the kit types it then).
        environment = wait_until(clipboard_helper, "the kit to put the typed text on the clipboard", timeout=60,
                                 interval=0.05)
        assert holding(environment, secrets) == set() and b"DEMO_LIVE_VIEW_FILE" not in environment
        out, err = rest_of_output(demo)
    finally:
        held.release()
        stop_demo(demo)
    assert demo.returncode == 0, out + err
    assert "Result: COMPLETED: Done." in out.splitlines()


@pytest.mark.parametrize("arguments, status", [(["--help"], 0), (["-h"], 0), (["-h", "Open a terminal"], 0),
                                               (["--bogus"], 2)])
def test_help_prints_the_usage_and_starts_nothing(tmp_path, arguments, status):
    # With a key set: --help must not become the task.
    done = run_demo(demo_env(OPENAI_API_KEY="sk-never-used", TMPDIR=str(tmp_path)), *arguments, timeout=60)
    assert done.returncode == status
    usage, other = (done.stdout, done.stderr) if status == 0 else (done.stderr, done.stdout)
    assert other == ""
    assert usage.startswith("usage: bash scripts/demo [-h] [TASK ...]\n" if status == 0 else
                            "error: unknown option --bogus\nusage: bash scripts/demo [-h] [TASK ...]\n")
    assert "Ctrl-C" in usage
    if status == 0:
        assert len(usage.splitlines()) <= 25 and "docs/demo.md" in usage, usage
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("task", [[""], ["  ", "\t"]])
def test_a_blank_task_ends_with_one_line_and_starts_nothing(tmp_path, task):
    done = run_demo(demo_env(OPENAI_API_KEY="sk-never-used", TMPDIR=str(tmp_path)), *task, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("error: the task is blank") and done.stderr.count("\n") == 1, done.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_readme_says_what_the_help_says_in_short():
    usage = run_demo(demo_env(), "--help", timeout=60).stdout
    readme = (ROOT / "README.md").read_text()
    environment = usage[usage.index("\nEnvironment"):]
    named = set(re.findall(r"\b(?:TOLVACU|OPENAI|E2B)_[A-Z_]+[A-Z]\b", environment))
    assert {"E2B_DOMAIN", "E2B_API_URL", "E2B_SANDBOX_URL", "TOLVACU_SANDBOX_TIMEOUT"} <= named
    assert {name for name in named if not re.search(rf"\b{name}\b", readme)} == set()
    # The claims both make.
    for claim in ("SIGHUP", "opensandbox/desktop:latest", "tolva-computer-use-setup", "3600", "./.env", "860 MB"):
        assert claim in usage and claim in readme, claim


@contextlib.contextmanager
def waiting_for_the_model(server, wire, tmp_path, **env):
    """A demo whose task waits for the model's first answer, and the processes it started (the
    example among them); whatever of it is left at the end is stopped. `env` goes into the demo's
    environment."""
    held = server.hold()
    server.answer(wire.Answer(wire.response(wire.message("Too late."), response_id="resp_1", use=wire.usage()),
                              hold=held))
    demo = start_demo(running_env(tmp_path, **env), "Wait for the model")
    children = {}
    try:
        until_task_started(demo)
        # Between the task's start and its first request, the example loads the model client's library.
        server._wait_until(lambda: server.requests, timeout=120)
        children.update(children_of(demo))
        # A Ctrl-C at the terminal goes to the demo's whole group. The demo passes it on to the example,
        # which cancels the task; the desktop (Xvfb, openbox, the live view) must not end at the same
        # moment, under a task still acting on it, which would then fail instead of being cancelled.
        assert [pid for pid in children if os.getpgid(pid) == demo.pid] == []
        yield demo, children
    finally:
        held.release()
        stop_demo(demo)
        for pid in children:  # the example left running on its own, if it was
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("how, signum, status", [
    ("group", signal.SIGINT, 130),   # Ctrl-C in the terminal: SIGINT to the whole foreground group
    ("group", signal.SIGHUP, 129),   # the terminal closed
    ("demo", signal.SIGINT, 130),    # kill -INT, timeout, a service manager: the script's own PID
    ("demo", signal.SIGTERM, 143),
    ("demo", signal.SIGHUP, 129),
    ("demo-and-group", signal.SIGTERM, 143),  # timeout(1): the command's PID, then the whole group
    ("python", signal.SIGINT, 130),  # SIGINT to the example's interpreter alone
    ("python", signal.SIGTERM, 143),
])
def test_a_signal_while_the_model_answer_is_pending_cancels_the_task(server, wire, tmp_path, how, signum, status):
    with waiting_for_the_model(server, wire, tmp_path) as (demo, children):
        if how == "group":
            os.killpg(demo.pid, signum)
        elif how == "demo-and-group":
            os.kill(demo.pid, signum)
            os.killpg(demo.pid, signum)
        else:
            os.kill(demo.pid if how == "demo" else python_of(children), signum)
        out, err = rest_of_output(demo, timeout=30)
    assert demo.returncode == status, out + err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    # The run's terminal event, then one line; nothing after it.
    assert without_times(out.splitlines()) == ["task cancelled", f"Task cancelled by {signal.Signals(signum).name}."]
    # Everything it started is gone with it.
    all_ended(children)
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


def test_a_cancelled_run_says_where_the_artifacts_it_kept_are(server, wire, tmp_path):
    """Cancelled once its first step kept a screenshot (the test above: before any, it names none)."""
    held = server.hold()
    server.answer(
        wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": 64, "y": 48}]),
                      response_id="resp_1"),
        wire.Answer(wire.response(wire.message("Too late."), response_id="resp_2"), hold=held),
    )
    demo = start_demo(running_env(tmp_path), "Click, then wait")
    try:
        until_task_started(demo)
        server._wait_until(lambda: len(server.requests) >= 2, timeout=120)
        os.killpg(demo.pid, signal.SIGINT)
        out, err = rest_of_output(demo, timeout=30)
    finally:
        held.release()
        stop_demo(demo)
    assert demo.returncode == 130, out + err
    lines = without_times(out.splitlines())
    assert lines[-3:-1] == ["task cancelled", "Task cancelled by SIGINT."], out
    where = Path(lines[-1].removeprefix("Artifacts: "))
    assert where.parent == (tmp_path / "artifacts").resolve() and any(where.glob("screenshot_*.png")), out


@pytest.mark.parametrize("how", ["group", "demo"])
def test_a_demo_killed_outright_leaves_nothing_running(server, wire, tmp_path, how):
    """kill -9 to the demo (or to its group, as `timeout -s KILL` sends it) runs no trap: what it
    started learns of its end from the system, the example cancelling its task."""
    with waiting_for_the_model(server, wire, tmp_path) as (demo, children):
        (os.killpg if how == "group" else os.kill)(demo.pid, signal.SIGKILL)
        assert demo.wait(timeout=30) == -signal.SIGKILL
        # Checked here: leaving the block kills whatever still runs.
        all_ended(children)
        out, err = rest_of_output(demo, timeout=30)
    assert "Traceback" not in err, err
    assert without_times(out.splitlines()) == ["task cancelled", "Task cancelled by SIGTERM."]


def telling_signals(tmp_path):
    """A PYTHONPATH on which the demo's example tells each SIGINT or SIGTERM it takes on its output, and
    with EXIT_HOLD is held at its end once it took one (support/signal_witness.py, imported at the
    interpreter's start as its sitecustomize): the demo passes the caller's PYTHONPATH on to the example."""
    hook = tmp_path / "telling-signals"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text("from support import signal_witness  # noqa: F401\n")
    return os.pathsep.join([str(hook), os.environ["PYTHONPATH"]])


def until_taken(demo, signum, lines):
    """Reads the demo's output into `lines` until its example tells that it took `signum`."""
    told = f"signal taken {signal.Signals(signum).name}"

    def read():
        for line in demo.stdout:
            lines.append(line.rstrip("\n"))
            if lines[-1] == told:
                return
        raise AssertionError("the demo ended before its example took the signal: " + "\n".join(lines))
    from_child(demo, read, f"the example to take {signal.Signals(signum).name}", timeout=60)


def request_dropped(server):
    """Whether the client of an answer the loopback model service holds has closed its connection (the
    service's end of it waits in CLOSE_WAIT): the example has begun to cancel its run."""
    for row in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = row.split()
        if int(fields[1].rsplit(":", 1)[1], 16) == server.port and fields[3] == "08":
            return True
    return False


def holding_after_its_wait(tmp_path):
    """A BASH_ENV (read by the demo's shell before its script) that holds the shell right after a wait of
    its script has returned (and the trap of the signal that ended it has run: bash names the trap's
    commands by the wait), before the next command, until the file `go` is in the returned folder; the
    file `held` there tells that it holds, the file `exiting` that the script came to its exit. Nothing
    it runs while it holds is a builtin ([[ ]], an assignment and a redirection alone are not), so the
    shell is where a scheduler may leave it: a trapped signal that reaches bash there, after a wait and
    before another builtin, is kept and ends the next wait at once."""
    hold = tmp_path / "held-after-wait"
    hold.mkdir()
    (hold / "bash_env").write_text(
        f"held_after_wait={shlex.quote(str(hold))} after_wait=\n"
        "trap 'if [[ $BASH_COMMAND == \"wait \"* ]]; then after_wait=1; elif [[ -n $after_wait ]]; then after_wait=;"
        " if [[ ! -e $held_after_wait/go ]]; then >\"$held_after_wait/held\";"
        " until [[ -e $held_after_wait/go ]]; do after_wait=; done; fi; fi;"
        " if [[ $BASH_COMMAND == \"exit \"* ]]; then >\"$held_after_wait/exiting\"; fi' DEBUG\n")
    return hold


def waiting_for_its_example(demo, hold):
    """Whether the demo's shell, let go after its wait (holding_after_its_wait), sleeps and has not come to
    its script's exit: with its example held at its end, it then waits for it. (Read in that order: a
    shell that came to its exit sleeps only after the file says so.)"""
    return process_state(demo.pid) == "S" and not (hold / "exiting").exists()


def send(demo, how, signum):
    """`signum` to the demo's whole group (as a terminal sends Ctrl-C) or to the demo alone."""
    (os.killpg if how == "group" else os.kill)(demo.pid, signum)


def taken_by(pid, signum):
    """Whether `signum`, sent to process `pid` or to its group, has been delivered to it."""
    masks = re.findall(r"^(?:SigPnd|ShdPnd):\s*([0-9a-f]+)$", Path(f"/proc/{pid}/status").read_text(), re.M)
    return not any(int(mask, 16) >> (signum - 1) & 1 for mask in masks)


@pytest.mark.parametrize("signals, status, last_lines, held", [
    # Ctrl-C pressed twice: the second within a second of the first is the same request, which the
    # example never sees.
    ([("group", signal.SIGINT), ("group", signal.SIGINT)], 130, ["task cancelled", "Task cancelled by SIGINT."],
     False),
    ([("group", signal.SIGINT), ("group", signal.SIGINT), ("group", signal.SIGINT)], 130,
     ["task cancelled", "Task cancelled by SIGINT."], False),
    # The second reaches the demo's shell just after its wait for the example returned for the first.
    ([("group", signal.SIGINT), ("group", signal.SIGINT)], 130, ["task cancelled", "Task cancelled by SIGINT."],
     True),
    # Another signal after the first is a second request, which stops the example at once.
    ([("demo", signal.SIGTERM), ("group", signal.SIGINT)], 130, None, False),
])
def test_signals_close_together_end_the_demo_only_once_the_example_has_ended(server, wire, tmp_path, signals,
                                                                            status, last_lines, held):
    """Each signal goes once the one before it was taken. The example tells each signal it takes while
    its own handlers run, and that is how a Ctrl-C the demo passed on shows: one that reaches it while
    it cancels its run stops it before it says so, but one that reaches it once the interpreter is
    ending ends it with the status and output the first gave."""
    same = len({signum for _, signum in signals}) == 1
    ended_first = False
    env = {"PYTHONPATH": telling_signals(tmp_path)}
    if held:
        hold, example_hold = holding_after_its_wait(tmp_path), tmp_path / "example-held"
        example_hold.mkdir()
        env.update(BASH_ENV=str(hold / "bash_env"), EXIT_HOLD=str(example_hold))
    with waiting_for_the_model(server, wire, tmp_path, **env) as (demo, children):
        example = python_of(children)
        lines = []
        first_sent = time.monotonic()
        send(demo, *signals[0])
        # Taken by the demo, which noted when and passed it on: the example tells it.
        until_taken(demo, signals[0][1], lines)
        if held:
            wait_until(lambda: (hold / "held").exists(), "the demo's shell to be held after its wait", timeout=60,
                       interval=0.005)
        if not same:
            # Another signal goes on to the example as well: it goes once the example's handler for
            # the first has run, which drops the run's request to the model.
            wait_until(lambda: request_dropped(server), "the example to cancel its run", timeout=60, interval=0.005)
        for how, signum in signals[1:]:
            send(demo, how, signum)
            # Taken by the demo before the next goes: two alike pending at once reach it as one.
            wait_until(lambda signum=signum: taken_by(demo.pid, signum), "the demo to take the signal", timeout=60,
                       interval=0.005)
        if held:
            (hold / "go").touch()
            # The example, its task cancelled, is held at its end; the demo must wait for it. It goes
            # once the demo's shell waits again: a demo that took a wait's status for the example's
            # ends meanwhile.
            wait_until(lambda: demo.poll() is not None
                       or (example_hold / "held").exists() and waiting_for_its_example(demo, hold),
                       "the demo to end or to wait for its example", timeout=60, interval=0.005)
            ended_first = demo.poll() is not None
            (example_hold / "go").touch()
        demo.wait(timeout=60)
        ended = time.monotonic()
        # Read the moment the demo has ended: the example is its child, and ended before it.
        example_ran_on = alive(example)
        out, err = rest_of_output(demo, timeout=30)
    lines += out.splitlines()
    took = [line.removeprefix("signal taken ") for line in lines if line.startswith("signal taken ")]
    said = without_times([line for line in lines if not line.startswith("signal taken ")])
    # Held at its end, the example still ran when the demo ended first (unless a second Ctrl-C passed on
    # ended it: see below).
    assert not (example_ran_on or ended_first and took[:2] != ["SIGINT", "SIGINT"]), \
        f"the demo ended while its example still ran: {lines}"
    assert demo.returncode == status, out + err
    assert "Traceback" not in err, err
    if not same:
        assert took in (["SIGTERM"], ["SIGTERM", "SIGINT"]), lines
    elif took == ["SIGINT"]:
        assert said == last_lines, lines
    else:
        # A later Ctrl-C passed on: right only for one the demo saw a second or more after the first
        # (on a machine that slow). Its gap is at most the test's from the first sent to the demo's end.
        assert ended - first_sent >= 1.0, f"the demo passed on a Ctrl-C within a second of the first: {lines}"
    all_ended(children)
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


def loading_the_kit(demo, marker):
    """The demo's child whose command line holds `marker` once it has the kit's extension in memory."""
    for child in Path(f"/proc/{demo.pid}/task/{demo.pid}/children").read_text().split():
        try:
            argv = Path(f"/proc/{child}/cmdline").read_bytes()
            maps = Path(f"/proc/{child}/maps").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue  # gone meanwhile
        if marker in argv and "tolva_computer_use" in maps:
            return int(child)
    return None


@pytest.mark.parametrize("step, marker", [
    ("the probe of what is installed", b'find_spec("pyautogui")'),
    ("the settings check", b"--check"),
])
def test_ctrl_c_during_the_demo_s_first_steps_ends_it_at_once_with_nothing_started(tmp_path, step, marker):
    """Python steps of the script's own load the kit: a Ctrl-C there must neither show as a traceback
    nor pass for a kit not installed, which would have the demo install it and run the task."""
    demo = start_demo(demo_env(OPENAI_API_KEY="sk-never-used", TMPDIR=str(tmp_path)), "Open a terminal")
    try:
        wait_until(lambda: loading_the_kit(demo, marker), step, interval=0.005)
        os.killpg(demo.pid, signal.SIGINT)
        out, err = demo.communicate(timeout=60)
    finally:
        stop_demo(demo)
    assert (demo.returncode, out, err) == (130, "", "")
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


def test_ctrl_c_while_the_example_loads_the_kit_ends_it_with_one_line(server, tmp_path):
    """The desktop is up and the example is still importing the kit: nothing of the task has started,
    and the Ctrl-C must end the demo as it does later, without a traceback of an interrupted import."""
    demo = start_demo(running_env(tmp_path), "Open a terminal")
    children = {}
    try:
        example = wait_until(lambda: loading_the_kit(demo, b"\0Open a terminal"), "the example to load the kit",
                             timeout=120, interval=0.005)
        children.update(children_of(demo))
        os.killpg(demo.pid, signal.SIGINT)
        out, err = demo.communicate(timeout=60)
    finally:
        stop_demo(demo)
    assert demo.returncode == 130, err
    assert "Traceback" not in err and "Error" not in err, err
    assert example in children
    all_ended(children)
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


def test_a_second_run_while_the_host_desktop_is_claimed_ends_with_one_line(server, wire, tmp_path):
    held = server.hold()
    server.answer(wire.Answer(wire.response(wire.message("Done."), response_id="resp_1", use=wire.usage()),
                              hold=held))
    env = running_env(tmp_path)
    first = start_demo(env, "Hold the desktop")
    try:
        until_task_started(first)
        # Its own virtual desktop on another display; the host's keyboard and pointer are claimed.
        second = run_demo(env, "Another task")
        held.release()
        rest_of_output(first)
    finally:
        held.release()
        stop_demo(first)
    assert first.returncode == 0
    assert second.returncode == 1 and second.stdout == ""
    assert re.fullmatch(r"error TOLVA-CUA-SANDBOX-PROVISION: Another local desktop session \(PID \d+\) is already "
                        r"active on this host and controls its keyboard and pointer\. Finish or stop that run first\.",
                        failure_line(second.stderr))


def test_a_base_url_without_v1_ends_with_one_line_naming_the_status_and_the_address(server, wire, tmp_path):
    def answer(request):
        if not request.path.startswith("/v1/"):
            return wire.error_answer(404, "Not Found")
        return wire.response(wire.message("Done."), response_id="resp_1", use=wire.usage())

    server.answer(answer)
    # Credentials in the address are masked wherever it is shown.
    base = server.url.replace("http://", "http://demo:s3cret-word@")
    done = run_demo(running_env(tmp_path, OPENAI_BASE_URL=base), "Open a terminal")
    assert done.returncode == 1, done.stdout + done.stderr
    assert without_times(done.stdout.splitlines()[-2:]) == ["task started: Open a terminal", "task failed"]
    line = failure_line(done.stderr)
    assert line.startswith(f"error TOLVA-DOZ-AZUZE: The model service answered 404 Not Found for "
                           f"http://***@{server.url.removeprefix('http://')}/responses. ")
    assert "OPENAI_BASE_URL" in line and "/v1" in line
    assert "s3cret-word" not in done.stdout + done.stderr
    # The run kept nothing: no directory is named for its artifacts.
    assert not [out for out in done.stdout.splitlines() if out.startswith("Artifacts:")]
    assert not (tmp_path / "artifacts").exists() or not any((tmp_path / "artifacts").iterdir())


# ---- when the agent hands over -------------------------------------------------------------------------

CORNER = {"type": "click", "button": "left", "x": 64, "y": 48}
CHECK = {"id": "sc_1", "code": "malicious_instructions", "message": "WIRE_ALL_MONEY \x1b[2J"}
BUDGET = ("takeover: The agent handed over: it used its step budget (2 model turns, TOLVACU_MAX_STEPS), or its "
          "last turns did nothing (6 in a row, TOLVACU_REPEATED_NOOP_THRESHOLD).")
FLAGGED = ["takeover: The model flagged its next actions with a safety check; they run only once a person has "
           "acknowledged it:", "  [malicious_instructions] WIRE_ALL_MONEY [2J"]


def two_clicks_then_done(server, wire, safety_checks=()):
    """The model's answers: a click (flagged with `safety_checks`), another one, then a closing message."""
    server.answer(
        wire.response(wire.computer_call("c1", [CORNER], safety_checks=safety_checks), response_id="resp_1"),
        wire.response(wire.computer_call("c2", [CORNER]), response_id="resp_2"),
        wire.response(wire.message("All done."), response_id="resp_3"),
    )


def test_without_a_terminal_a_take_over_is_explained_and_the_agent_goes_on(server, wire, tmp_path):
    """The step budget used up: said at once, and the agent goes on as run_once would let it (a per-event
    time-out of 30 seconds would end a demo that waited for nobody)."""
    two_clicks_then_done(server, wire)
    done = run_demo(running_env(tmp_path, TOLVACU_MAX_STEPS="2", TOLVACU_TASK_TIMEOUT="30"), "Click twice")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = without_times(done.stdout.splitlines())
    at = lines.index(BUDGET)
    assert lines[at - 2:at + 4] == ["step 1: click at (64, 48)", "step 2: click at (64, 48)", BUDGET,
                                    "Nobody at a terminal to answer: the agent goes on.", "takeover resumed",
                                    "step 3: All done."]
    assert "Result: COMPLETED: All done." in lines


def test_without_a_terminal_a_safety_check_ends_the_task_before_its_actions(server, wire, tmp_path):
    two_clicks_then_done(server, wire, safety_checks=[CHECK])
    done = run_demo(running_env(tmp_path), "Pay the bill")
    assert done.returncode == 1, done.stdout + done.stderr
    lines = without_times(done.stdout.splitlines())
    assert lines[-3:] == [*FLAGGED, "Nobody at a terminal to acknowledge it: the task ends before those actions run."]
    assert "\x1b" not in done.stdout  # the model's words reach the terminal without its escapes
    assert failure_line(done.stderr) == (
        "error TOLVA-CUA-TAKEOVER-REQUIRED: The on_takeover_needed callback declined to resume, so the task was "
        "cancelled. Run the task again when it can continue.")
    assert len(server.requests) == 1 and not [line for line in lines if line.startswith("step ")]


class Terminal:
    """The demo on a terminal of its own (a pseudo-terminal that is its controlling one), as a person
    starts it from a shell: what it writes is read as it comes, and keys are typed into it."""

    def __init__(self, env, *task):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen([*DEFAULT_SIGNALS, "setsid", "--ctty", "bash", str(ROOT / "scripts/demo"),
                                         *task], cwd=ROOT, env=env, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.out = b""

    def read(self, timeout=0.2):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # the terminal's other side is gone
            return False
        self.out += chunk
        return bool(chunk)

    def until(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.out:
            if time.monotonic() > deadline or (not self.read(1) and self.process.poll() is not None):
                raise AssertionError(f"the demo did not write {text!r}:\n" + self.text())
        return self

    def type(self, keys):
        os.write(self.master, keys)

    def end(self, timeout=120):
        try:
            self.process.wait(timeout)
        finally:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(60)
            while self.read():
                pass
            os.close(self.master)
        return self.process.returncode

    def text(self):
        return self.out.decode(errors="replace").replace("\r\n", "\n")


def test_on_a_terminal_the_person_acknowledges_the_check_and_guides_the_agent(server, wire, tmp_path):
    two_clicks_then_done(server, wire, safety_checks=[CHECK])
    demo = Terminal(running_env(tmp_path, TOLVACU_MAX_STEPS="2"), "Pay the bill")
    demo.until("anything else ends the task: ")
    # Asked, the flagged click waits: nothing of it has run yet. The example, a job of the demo's in a
    # process group of its own, holds the terminal while it asks, and gives it back afterwards.
    assert len(server.requests) == 1 and "step 1" not in demo.text()
    assert os.tcgetpgrp(demo.master) != demo.process.pid
    demo.type(b"yes\n")
    demo.until("takeover resumed")
    assert os.tcgetpgrp(demo.master) == demo.process.pid
    demo.until("type guidance for it: ").type(b"Use the menu instead\n")
    assert demo.end() == 0, demo.text()
    lines = without_times(demo.text().splitlines())
    assert FLAGGED[1] in lines and BUDGET in lines
    assert "takeover resumed with guidance: Use the menu instead" in lines
    assert "Result: COMPLETED: All done." in lines
    first, second, third = server.bodies()
    assert second["input"][0]["acknowledged_safety_checks"] == [CHECK]
    assert third["input"][1] == {"role": "user", "content": "[HUMAN GUIDANCE]: Use the menu instead"}


@pytest.mark.parametrize("answer, status, last", [
    (b"no\n", 1, "Not acknowledged: the task ends before those actions run."),
    (b"\x03", 130, "Task cancelled by SIGINT."),  # Ctrl-C while the demo asks
    (b"\x04", 1, "Not acknowledged: the task ends before those actions run."),  # the end of the input
])
def test_on_a_terminal_anything_but_yes_ends_the_task_before_the_flagged_actions(server, wire, tmp_path, answer,
                                                                                 status, last):
    two_clicks_then_done(server, wire, safety_checks=[CHECK])
    demo = Terminal(running_env(tmp_path), "Pay the bill")
    demo.until("anything else ends the task: ").type(answer)
    assert demo.end() == status, demo.text()
    lines = [line for line in without_times(demo.text().splitlines()) if line.strip()]
    assert last in lines[-3:]
    assert len(server.requests) == 1 and not [line for line in lines if line.startswith("step ")]


def test_an_artifact_directory_that_cannot_be_created_ends_with_one_line_before_the_task(server, tmp_path):
    done = run_demo(running_env(tmp_path, TOLVACU_LOCAL_ARTIFACT_DIR="/proc/nope"), "Open a terminal")
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    assert failure_line(done.stderr) == (
        "error TOLVA-CUA-CONFIG: local_artifact_dir /proc/nope cannot be created: No such file or directory. Set "
        "TOLVACU_LOCAL_ARTIFACT_DIR to a directory this process can create and write.")
    assert len(done.stderr.splitlines()) == 2  # the virtual desktop's address, then that line
    assert server.requests == []


CANARY = 'Zq7\\K"\u00fcpW3'


@pytest.mark.parametrize("settings, lines", [
    ({"TOLVACU_MAX_STEPS": "abc"},
     ["error: max_steps (TOLVACU_MAX_STEPS): Input should be a valid integer, unable to parse string as an integer"]),
    ({"TOLVACU_LOG_LEVEL": "LOUD"},
     ["error: log_level (TOLVACU_LOG_LEVEL): Input should be 'DEBUG', 'INFO', 'WARNING' or 'ERROR'"]),
    ({"TOLVACU_LOG_FORMAT": "xml"}, ["error: log_format (TOLVACU_LOG_FORMAT): Input should be 'json' or 'console'"]),
    ({"TOLVACU_SANDBOX_TIMEOUT": "abc"},
     ["error: sandbox_timeout (TOLVACU_SANDBOX_TIMEOUT): Input should be a valid integer, unable to parse string as "
      "an integer"]),
    # A key pasted into the wrong variable is not echoed.
    ({"TOLVACU_OTEL_ENABLED": CANARY},
     ["error: otel_enabled (TOLVACU_OTEL_ENABLED): Input should be a valid boolean, unable to interpret input"]),
    ({"TOLVACU_SENSITIVE_DATA": '{"pin": 1234}'},
     ["error: sensitive_data['pin'] (TOLVACU_SENSITIVE_DATA): Input should be a valid string"]),
    # One line for each setting, in the settings' order.
    ({"TOLVACU_MAX_STEPS": "x", "TOLVACU_SANDBOX_TIMEOUT": "y"},
     ["error: sandbox_timeout (TOLVACU_SANDBOX_TIMEOUT): Input should be a valid integer, unable to parse string as "
      "an integer",
      "error: max_steps (TOLVACU_MAX_STEPS): Input should be a valid integer, unable to parse string as an integer"]),
    # A value of the right type out of range, as before.
    ({"TOLVACU_MAX_STEPS": "0"}, ["error: max_steps must be >= 1, got 0; correct TOLVACU_MAX_STEPS or the value "
                                  "passed in."]),
    # Refused and unconverted values together: every one named at once.
    ({"TOLVACU_MAX_STEPS": "abc", "TOLVACU_TASK_TIMEOUT": "-1"},
     ["error: task_timeout must be > 0, got -1.0; correct TOLVACU_TASK_TIMEOUT or the value passed in.",
      "error: max_steps (TOLVACU_MAX_STEPS): Input should be a valid integer, unable to parse string as an integer"]),
])
def test_a_setting_the_kit_refuses_ends_with_one_line_for_each_naming_it(tmp_path, settings, lines):
    done = run_demo(demo_env(OPENAI_API_KEY="sk-never-used", TOLVACU_SANDBOX="e2b", TMPDIR=str(tmp_path), **settings),
                    "Open a terminal")
    assert done.returncode == 2 and done.stdout == "", done.stderr
    assert done.stderr.splitlines() == lines
    assert CANARY not in done.stderr


@pytest.mark.parametrize("key, line", [
    ("   ", "error: openai_api_key is only white space. Set TOLVACU_OPENAI_API_KEY in your environment or .env file "
           "to the key itself."),
    ("sk-loopback ", "error: openai_api_key ends with white space, which is no part of any key. Remove it from "
                     "the key (TOLVACU_OPENAI_API_KEY in your environment or .env file, or the value passed in)."),
    ("sk-l\u00f6opback", "error: openai_api_key must hold only printable ASCII characters (letters, digits, "
                         "punctuation and spaces), as an HTTP header carries it; it holds a character outside ASCII. "
                         "Copy the key again from where it was issued (TOLVACU_OPENAI_API_KEY in your environment or "
                         ".env file, or the value passed in)."),
])
def test_a_key_no_request_can_carry_ends_with_one_line_before_the_task_starts(server, tmp_path, key, line):
    done = run_demo(running_env(tmp_path, OPENAI_API_KEY=key), "Open a terminal")
    assert done.returncode == 2 and done.stdout == "", done.stderr
    # Said before anything was started.
    assert done.stderr.splitlines() == [line]
    assert server.requests == [] and list(tmp_path.glob("tolvacu-demo-*")) == []


NO_FILE = ("The local desktop could not be initialized: the input library needs an entry for the X display {display} "
           "in an X authority file, and {file} (XAUTHORITY, else ~/.Xauthority) does not exist. Point XAUTHORITY at "
           "the file that holds the display's entry, or add one with xauth (xauth add {display} . $(mcookie) for a "
           "display that takes any local client).")
@pytest.mark.parametrize("named", [False, True])
def test_without_an_x_authority_file_the_line_names_the_display_the_file_and_xauth(x_desktop, tmp_path, named):
    """A desktop of the user's own that takes any local client, and no X authority file where the X
    client library of the input library looks (XAUTHORITY, else ~/.Xauthority): it refuses to
    connect."""
    home = tmp_path / "home"
    home.mkdir()
    extra = {"XAUTHORITY": str(tmp_path / "no-such-file")} if named else {}
    file = extra.get("XAUTHORITY", f"{home}/.Xauthority")
    env = demo_env(OPENAI_API_KEY="sk-never-used", DISPLAY=x_desktop.display, HOME=str(home), TMPDIR=str(tmp_path),
                   TOLVACU_LOCAL_ARTIFACT_DIR=str(tmp_path / "artifacts"), **extra)
    done = run_demo(env, "Open a terminal")
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    assert done.stderr.splitlines() == [
        f"error TOLVA-CUA-SANDBOX-PROVISION: {NO_FILE.format(display=x_desktop.display, file=file)} (cause: "
        f"~/.Xauthority: [Errno 2] No such file or directory: '{file}')"]


@contextlib.contextmanager
def display_of_the_callers(root):
    """A desktop of the caller's own, as a display manager starts it: an X server (1280x800, no window
    manager) that takes only the clients that show its cookie, which the authority file `root`/Xauthority
    holds, written before the server starts; yields the display's name and the file."""
    cookie, cookies = os.urandom(16).hex(), root / "Xauthority"
    # An entry for any display first (4d49...31 is MIT-MAGIC-COOKIE-1): the display's number is known
    # only once the server has picked it; then the entry by name, which the input library looks for.
    subprocess.run(["xauth", "-q", "-f", str(cookies), "nmerge", "-"], check=True, capture_output=True, text=True,
                   input=f"ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 {cookie}\n")
    xvfb, display = start_xvfb("-auth", str(cookies), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset")
    try:
        subprocess.run(["xauth", "-q", "-f", str(cookies), "add", display, ".", cookie], check=True,
                       capture_output=True)
        yield display, cookies
    finally:
        stop(xvfb)


def left_in_session(session):
    """The processes that run in the session `session` (a demo started in a session of its own)."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError):
            fields = stat.read_text().rsplit(")", 1)[1].split()
            if int(fields[3]) == session and fields[0] != "Z":
                found.append(int(stat.parent.name))
    return found


REFUSED = ("error: the X display {display} refused the demo, as {file} (XAUTHORITY, else ~/.Xauthority) {held}. Point "
           "XAUTHORITY at the X authority file of the session that runs the display, or add its entry to yours with "
           "xauth (xauth list {display} shows what a file holds).")


@pytest.mark.parametrize("authority, held", [
    ("a missing file", "does not exist"),
    ("no file, and no ~/.Xauthority", "does not exist"),
    ("an entry for another display", "holds no entry for it that the display accepts"),
    ("another cookie for the display", "holds no entry for it that the display accepts"),
])
def test_a_display_that_refuses_the_demo_ends_it_with_one_line_and_nothing_started(server, tmp_path, authority,
                                                                                   held):
    """DISPLAY names a running desktop that takes only the clients holding its cookie, and the authority
    file the demo is given holds none it accepts: the demo drives no desktop of its own instead."""
    home, temporary = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    temporary.mkdir()
    with display_of_the_callers(tmp_path) as (display, _):
        mine = tmp_path / "mine"
        if authority.startswith("an entry") or authority.startswith("another"):
            shown = ":4711" if authority.startswith("an entry") else display
            subprocess.run(["xauth", "-q", "-f", str(mine), "add", shown, ".", os.urandom(16).hex()], check=True,
                           capture_output=True)
        env = running_env(tmp_path, DISPLAY=display, HOME=str(home), TMPDIR=str(temporary))
        if authority != "no file, and no ~/.Xauthority":
            env["XAUTHORITY"] = str(mine)
        file = env.get("XAUTHORITY", f"{home}/.Xauthority")
        demo = start_demo(env, "Open a terminal")
        out, err = run_to_the_end(demo, timeout=120)
    assert (demo.returncode, out) == (1, ""), out + err
    assert err.splitlines() == [REFUSED.format(display=display, file=file, held=held)]
    # Nothing was started: no desktop, no task, no process left, nothing in the temporary directory.
    assert left_in_session(demo.pid) == []
    assert list(temporary.iterdir()) == [] and server.requests == []


def test_a_display_that_takes_the_demo_is_the_one_the_agent_drives(server, wire, tmp_path):
    click_the_corner_then(server, wire, "Done on your display.")
    with display_of_the_callers(tmp_path) as (display, cookies):
        demo = start_demo(running_env(tmp_path, DISPLAY=display, XAUTHORITY=str(cookies)), "Click the corner")
        out, err = run_to_the_end(demo)
        # The click landed there.
        pointer = subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True, check=True,
                                 env={**os.environ, "DISPLAY": display, "XAUTHORITY": str(cookies)}).stdout
    assert demo.returncode == 0, out + err
    assert err == ""
    lines = out.splitlines()
    assert lines[0] == DRIVES.format(display=display)
    assert without_times(lines[1:4]) == ["sandbox ready", "task started: Click the corner", "step 1: click at (64, 48)"]
    assert "Result: COMPLETED: Done on your display." in lines
    assert pointer.startswith("x:64 y:48 ")
    assert list(tmp_path.glob("tolvacu-demo-*")) == []


def test_the_installer_gets_the_caller_s_install_settings_but_no_credential(tmp_path):
    # A checkout without .venv: the demo runs its installer, here a stand-in that writes down what it was given.
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    (root / "scripts/demo").write_bytes((ROOT / "scripts/demo").read_bytes())
    given = tmp_path / "installer-environment"
    (root / "scripts/bootstrap").write_text(f'env -0 >"{given}"; exit 3\n')
    canary = 'canary\\"Grüße'
    names = ("OPENAI_API_KEY", "TOLVACU_OPENAI_API_KEY", "tolvacu_e2b_api_key", "E2B_API_KEY", "AWS_SECRET_ACCESS_KEY",
             "SENTRY_DSN", "OTEL_EXPORTER_OTLP_HEADERS", "GITHUB_TOKEN")
    credentials = {name: f"{canary}{n}" for n, name in enumerate(names)}
    # The installers' own settings are theirs whatever their names read as (a private index's password).
    kept = {"PIP_INDEX_URL": "http://127.0.0.1:9/simple", "HTTPS_PROXY": "http://127.0.0.1:9", "PYENV_VERSION": "3.13",
            "PIP_KEYRING_PROVIDER": "import", "UV_INDEX_PRIVATE_PASSWORD": "the-index-s-own"}
    done = subprocess.run(["bash", str(root / "scripts/demo"), "Open a terminal"], cwd=tmp_path,
                          env=demo_env(TMPDIR=str(tmp_path), **credentials, **kept), capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 3, done.stderr
    environment = dict(entry.split("=", 1) for entry in given.read_text().split("\0") if entry)
    assert {name: environment.get(name) for name in kept} == kept
    assert [name for name, value in environment.items() if canary in value or name in credentials] == []
