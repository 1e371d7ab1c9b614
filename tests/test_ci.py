"""CI's check of the processes a run leaves behind (.ci/descendants.py): it counts what the command started,
detached daemons included, and nothing that other programs on the machine run meanwhile."""
import importlib.util
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from support.waiting import alive, default_signals, process_state, wait_until

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / ".ci/descendants.py"

# A command's detached daemon writes its PID to ./daemon.pid, then sleeps.
DAEMON = 'setsid bash -c "echo \\$\\$ > daemon.pid; exec sleep 300" </dev/null >/dev/null 2>&1 & exit 0'


@pytest.mark.parametrize(
    ("grace", "script", "status", "left_behind"),
    [
        pytest.param(["--grace", "1"], DAEMON, 1, True, id="detached-daemon"),
        pytest.param([], "(sleep 0.5) </dev/null >/dev/null 2>&1 & exit 0", 0, False, id="orphan-ends-in-time"),
        pytest.param([], "exit 3", 3, False, id="command-status-kept"),
        pytest.param(["--grace", "1"], DAEMON.replace("exit 0", "exit 3"), 3, True, id="daemon-after-failure"),
    ],
)
def test_only_what_the_command_started_counts(tmp_path, grace, script, status, left_behind):
    # A process of the machine's, started beside the check and running through it, is not the command's.
    outside = subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL)
    try:
        done = subprocess.run([sys.executable, str(CHECK), "the command", *grace, "--", "bash", "-c", script],
                              cwd=tmp_path, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert done.returncode == status, done.stderr
        assert str(outside.pid) not in done.stderr
        assert alive(outside.pid)
        if left_behind:
            daemon = int((tmp_path / "daemon.pid").read_text())
            assert "error: the command left behind:" in done.stderr
            assert f"process {daemon}, " in done.stderr and "sleep 300" in done.stderr
            assert not alive(daemon)  # and killed, so the run leaves nothing
        else:
            assert "left behind" not in done.stderr
    finally:
        outside.kill()
        outside.wait()


def test_a_call_without_a_command_is_refused():
    done = subprocess.run([sys.executable, str(CHECK), "the command"], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ), stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: python .ci/descendants.py WHAT")


def test_a_signal_passed_on_to_a_command_that_has_just_ended_leaves_its_status_to_the_check():
    """A signal to the whole group reaches the command and the check together: the command may have
    ended, its status not yet collected, when the check passes the signal on."""
    spec = importlib.util.spec_from_file_location("descendants", CHECK)
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    command = subprocess.Popen(["sh", "-c", "exit 3"], stdin=subprocess.DEVNULL)
    try:
        wait_until(lambda: process_state(command.pid) == "Z", "the command to end")
        check.forwarding_to(command)(signal.SIGTERM, None)
        pid, status = os.waitpid(command.pid, 0)
        assert (pid, os.waitstatus_to_exitcode(status)) == (command.pid, 3)
    finally:
        command.returncode = 3  # collected here, or by the handler


def test_a_ctrl_c_during_the_suite_s_first_part_ends_the_run_before_the_second(tmp_path):
    """A Ctrl-C reaches the whole foreground group: pytest ends its part with its status for an
    interrupted run, and the X desktop's part must not start after it."""
    # Stands in for the suite's Python: notes each part it runs, and ends as pytest does on SIGINT.
    python = tmp_path / "python"
    python.write_text('#!/bin/bash\necho "$*" >> parts\ntrap "exit 2" INT\ntouch started\n'
                      'sleep 30 & wait\n')
    python.chmod(0o755)
    # At the signal's default disposition whatever the suite was started with (a background job's
    # SIGINT is ignored, and a shell cannot trap what it was started ignoring).
    suite = subprocess.Popen([*default_signals, "bash", str(ROOT / "scripts/run-suite"), str(python), "2"],
                             cwd=tmp_path, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: (tmp_path / "started").exists(), "the first part to start", timeout=30)
        os.killpg(suite.pid, signal.SIGINT)
        assert suite.wait(timeout=30) == 130
    finally:
        if suite.poll() is None:
            os.killpg(suite.pid, signal.SIGKILL)
            suite.wait()
    (part,) = (tmp_path / "parts").read_text().splitlines()
    assert "not x_desktop" in part
