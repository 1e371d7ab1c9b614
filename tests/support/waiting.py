"""Bounded waits and the checks on the event loop that tests of asynchronous code share.

Every wait of the suite ends: when what it waits for never comes, it fails with a message naming it,
after a time long enough that a test never passes or fails by how fast the machine is.
"""
import asyncio
import concurrent.futures
import ctypes
import os
import signal
import threading
import time

# Upper bound for what a test waits for; a test never passes or fails by how fast it is.
SETTLE_SECONDS = 30.0


class Deadline:
    """The end of a wait: `check()` fails, naming what was waited for, once `timeout` seconds passed."""

    def __init__(self, what, timeout=SETTLE_SECONDS):
        self.what = what
        self.end = time.monotonic() + timeout

    def check(self):
        if time.monotonic() > self.end:
            raise AssertionError(f"gave up waiting for {self.what}")


def wait_until(predicate, what, timeout=SETTLE_SECONDS, interval=0.02):
    """Polls `predicate()` from this thread until it gives a true value, and returns that value
    (for what other threads and processes bring about)."""
    deadline = Deadline(what, timeout)
    while not (value := predicate()):
        deadline.check()
        time.sleep(interval)
    return value


async def wait_for(predicate, what="the condition", timeout=SETTLE_SECONDS, interval=0):
    """Lets the event loop run until `predicate()` gives a true value, and returns that value (for
    what other tasks, or worker threads, bring about)."""
    deadline = Deadline(what, timeout)
    while not (value := predicate()):
        deadline.check()
        await asyncio.sleep(interval)
    return value


async def within(awaitable, what, timeout=SETTLE_SECONDS):
    """Awaits `awaitable`, for `timeout` seconds at the most."""
    limit = asyncio.timeout(timeout)
    try:
        async with limit:
            return await awaitable
    except TimeoutError:
        if limit.expired():
            raise AssertionError(f"gave up waiting for {what}") from None
        raise


def joined(thread, what, timeout=SETTLE_SECONDS):
    """Waits for `thread` to end, for `timeout` seconds at the most."""
    thread.join(timeout)
    if thread.is_alive():
        raise AssertionError(f"gave up waiting for {what}")


def leftover_tasks():
    """The unfinished tasks of the running loop other than the current one: the kit keeps none on an
    asyncio loop once nothing is held (its loop's end runs from the loop's own shutdown)."""
    return {t for t in asyncio.all_tasks() if t is not asyncio.current_task()}


class Gate:
    """Holds a request until `release()`: `arrived` is set once the request is being held."""

    def __init__(self):
        self.arrived = threading.Event()
        self.released = threading.Event()

    def release(self):
        self.released.set()

    async def passed(self):
        self.arrived.set()
        while not self.released.is_set():
            await asyncio.sleep(0.01)


class LoopTicks:
    """Counts the event loop's turns while in use (`async with LoopTicks() as ticks:` ... `ticks.count`):
    more than one while awaiting work shows the loop went on meanwhile."""

    def __init__(self):
        self.count = 0
        self._done = asyncio.Event()
        self._task = None

    async def _tick(self):
        while not self._done.is_set():
            self.count += 1
            await asyncio.sleep(0)

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._tick())
        return self

    async def __aexit__(self, *exc):
        self._done.set()
        await self._task


# ---- child processes ---------------------------------------------------------------------------------

# The signals a shell's background job, or a CI runner, may start the suite with ignored: an ignored
# disposition survives exec, so a child the test means to stop with one of them must be given its
# default first (`default_signals` prefixed to the child's argv).
default_signals = ["env", "--default-signal=INT,QUIT"]


def from_child(process, read, what, timeout=SETTLE_SECONDS):
    """`read()` (a read of `process`'s pipes), for `timeout` seconds at the most. `process` leads a
    process group of its own (start_new_session): when the time is up, the whole group is killed,
    which ends the read, and the wait fails naming `what`."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        return pool.submit(read).result(timeout)
    except concurrent.futures.TimeoutError:
        kill_group(process)
        raise AssertionError(f"gave up waiting for {what}") from None
    finally:
        pool.shutdown()


def rest_of_output(process, timeout=120):
    """What `process` (a process group's leader) writes from here until it ends, its readers'
    buffers included (communicate would skip what a readline has buffered already). When it has not
    ended after `timeout` seconds, its group is killed and the wait fails."""
    def read_all():
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            out, err = pool.submit(process.stdout.read), pool.submit(process.stderr.read)
            process.wait()
            return out.result(), err.result()
    return from_child(process, read_all, f"{process.args} to end", timeout)


def process_state(pid):
    """The state letter of process `pid` ("T" stopped, "Z" a zombie), or None once it is gone. A process
    can go between the opening of its stat file and the reading: the read then fails with ESRCH."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    """Whether process `pid` runs (one that has exited, a zombie waiting to be reaped, does not)."""
    return process_state(pid) not in (None, "Z", "X")


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def die_with_parent():
    """For preexec_fn: in the child, before exec, a session of its own, and SIGTERM once the thread
    that started it ends, so that a server outlives no test process killed outright (as pytest-xdist
    kills a worker that crashed)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    os.setsid()
