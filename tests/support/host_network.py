"""Keeps the suite's changes of the host's network away from the pages its browsers load.

dockerd (support/opensandbox_docker.py) gives every container it starts a network interface in the
host's namespace and takes it away again when the container goes. Chromium watches the host's
interfaces, and on any change it fails every load in flight with net::ERR_NETWORK_CHANGED and drops
every connection it holds, loopback ones included: a live view whose scripts were loading at that
moment stays on noVNC's loading screen for good. So, across the run's workers, a test that starts
or removes containers holds the host's network for itself, and a test that opens pages in a real
browser holds it shared with the others like it.

`HOST_NETWORK.held(EXCLUSIVE | SHARED)` is a context manager, a no-op outside pytest-xdist (one
process) and while the process already holds the lock as firmly. Holds nest; the lock is one
descriptor of the process (flock), so a shared hold that a nested exclusive one strengthens is
given up for a moment, never waited on by the process itself.
"""
import contextlib
import fcntl
import os
import threading
from pathlib import Path

SHARED, EXCLUSIVE = fcntl.LOCK_SH, fcntl.LOCK_EX


class HostNetwork:
    def __init__(self):
        self._path = None
        self._fd = None
        self._locked = None  # the mode the process holds the lock in, None when it does not
        self._holds = []  # the modes of the holds open now
        self._mutex = threading.Lock()

    def configure(self, path):
        """The lock file that the run's workers share; None (the default) holds nothing."""
        self._path = Path(path) if path else None

    def _lock(self, mode):
        if self._fd is None:
            self._fd = os.open(self._path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self._fd, mode if mode is not None else fcntl.LOCK_UN)
        self._locked = mode

    @contextlib.contextmanager
    def held(self, mode):
        if self._path is None:
            yield
            return
        with self._mutex:
            if self._locked is None or mode > self._locked:
                self._lock(mode)
            self._holds.append(mode)
        try:
            yield
        finally:
            with self._mutex:
                self._holds.remove(mode)
                needed = max(self._holds, default=None)
                if needed != self._locked:
                    self._lock(needed)


HOST_NETWORK = HostNetwork()
