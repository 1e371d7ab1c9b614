"""Runs a command and fails when a process it started outlives it.

    python .ci/descendants.py WHAT [--grace SECONDS] -- COMMAND [ARGUMENTS...]

This process makes itself the child subreaper of everything the command starts: a process whose parent ends
comes back to it instead of to init, so a daemon that detached itself (setsid, a double fork) still counts. Once
the command has ended, what is left of its descendants gets ten seconds (or --grace) to end on its own; whatever
still runs then is listed as left behind by WHAT, killed, and the exit status is 1 (the command's own when that
failed). Processes that other programs on the machine start meanwhile are not descendants, and never count.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE = 10.0


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def stat_of(pid):
    """(state, parent pid) from /proc, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            line = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    fields = line[line.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def descendants():
    """The live (not zombie) descendants of this process, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (stat := stat_of(int(entry))) is not None:
            children.setdefault(stat[1], []).append((int(entry), stat[0]))
    found, pending = [], [os.getpid()]
    while pending:
        for pid, state in children.get(pending.pop(), ()):
            pending.append(pid)
            if state != "Z":
                found.append(pid)
    return found


def reap():
    """Collects every child that has ended: the command's orphans end as this process's children."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def forwarding_to(child):
    """The handler that passes a signal on to `child` until its status has been noted. Only main's loop
    collects that status: a handler that polled the child (Popen.send_signal does) would take the status
    of a child that has just ended from under that loop, which then waits for it in vain. The loop may
    have collected it and not yet noted it when the handler runs: the child is gone then."""
    def forward(signum, _frame):
        if child.returncode is None:
            try:
                os.kill(child.pid, signum)
            except ProcessLookupError:
                pass
    return forward


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        command = "?"
    stat = stat_of(pid)
    return f"process {pid}, state {stat[0] if stat else '?'}: {command[:300]}"


def main(argv):
    what, grace, rest = argv[1] if len(argv) > 1 else "", GRACE, argv[2:]
    if rest[:1] == ["--grace"] and len(rest) > 1:
        grace, rest = float(rest[1]), rest[2:]
    if len(rest) < 2 or rest[0] != "--" or not what:
        print("usage: " + __doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    command = rest[1:]
    become_subreaper()
    child = subprocess.Popen(command)
    # The command stays in this process's group: a signal to the group (Ctrl-C) reaches it as it would without
    # this wrapper. One sent to this process alone is passed on to it.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, forwarding_to(child))
    # Every child is reaped as it ends, the command's orphans too, so none waits as a zombie until the end.
    while True:
        pid, wait_status = os.waitpid(-1, 0)
        if pid == child.pid:
            code = os.waitstatus_to_exitcode(wait_status)
            status = code if code >= 0 else 128 - code
            child.returncode = code
            break
    deadline = time.monotonic() + grace
    while (left := descendants()) and time.monotonic() < deadline:
        reap()
        time.sleep(0.2)
    reap()
    left = descendants()
    if not left:
        return status
    print(f"error: {what} left behind:", file=sys.stderr)
    for pid in left:
        print(f"  {describe(pid)}", file=sys.stderr)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + GRACE
    while descendants() and time.monotonic() < deadline:
        reap()
        time.sleep(0.05)
    reap()
    return status or 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
