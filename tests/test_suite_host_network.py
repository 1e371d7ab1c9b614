"""The suite's hold of the host's network (support/host_network.py), as another worker of the run sees it:
which locks another process could take while this one holds it, through nesting and back."""
import subprocess
import sys

from support.host_network import EXCLUSIVE, SHARED, HostNetwork

PROBE = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
took = []
for name, mode in (("shared", fcntl.LOCK_SH), ("exclusive", fcntl.LOCK_EX)):
    try:
        fcntl.flock(fd, mode | fcntl.LOCK_NB)
        took.append(name)
        fcntl.flock(fd, fcntl.LOCK_UN)
    except BlockingIOError:
        pass
print(" ".join(took))
"""


def another_worker_could_take(path):
    done = subprocess.run([sys.executable, "-c", PROBE, str(path)], capture_output=True, text=True, check=True)
    return done.stdout.split()


def test_holds_nest_and_give_back_what_the_outer_one_holds(tmp_path):
    path = tmp_path / "host-network.lock"
    network = HostNetwork()
    with network.held(EXCLUSIVE):
        # Not configured (one process): nothing is held.
        assert another_worker_could_take(path) == ["shared", "exclusive"]
    network.configure(path)
    seen = []
    with network.held(SHARED):
        seen.append(another_worker_could_take(path))
        with network.held(EXCLUSIVE):
            seen.append(another_worker_could_take(path))
            with network.held(SHARED):
                seen.append(another_worker_could_take(path))
            seen.append(another_worker_could_take(path))
        seen.append(another_worker_could_take(path))
    seen.append(another_worker_could_take(path))
    assert seen == [["shared"], [], [], [], ["shared"], ["shared", "exclusive"]]
