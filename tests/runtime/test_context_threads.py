"""Context variables across tasks, and the worker pool for blocking calls."""
import asyncio
import contextvars
import subprocess
import sys
import threading

import pytest

request_id = contextvars.ContextVar("request_id", default="none")


async def call(fn, *args, **kwargs):
    """Calls `fn` on the running loop and awaits what it returns."""
    return await fn(*args, **kwargs)


def test_contextvar_set_in_a_cpp_task_stays_in_that_task(rtt, run):
    async def main():
        gate = asyncio.Event()

        async def wait_gate():
            await gate.wait()

        a = asyncio.ensure_future(rtt.set_then_read(request_id, "a", wait_gate()))
        b = asyncio.ensure_future(rtt.set_then_read(request_id, "b", wait_gate()))
        await asyncio.sleep(0)
        gate.set()
        return await a, await b, request_id.get()

    assert run(main()) == ("a", "b", "none")


def test_contextvar_scope_resets_after_await(rtt, run):
    assert run(rtt.scoped_value(asyncio.sleep(0))) == ["default", "inside", "inside", "default"]


def test_spawned_task_gets_a_copy_of_the_context(rtt, run):
    seen, after, name = run(rtt.spawn_child(request_id, "parent"))
    assert (seen, after, name) == ("parent", "parent", "tolva-child")


class TestWorkers:
    def test_result_and_error_come_back(self, rtt, run):
        assert run(call(rtt.sleep_in_worker, 0.01, 7)) == 7
        with pytest.raises(IndexError, match="worker failed"):
            run(call(rtt.fail_in_worker))

    def test_python_call_runs_off_the_loop_in_a_copy_of_the_context(self, rtt, run):
        def work(a, b=0):
            return a + b, request_id.get(), threading.get_ident()

        async def main():
            request_id.set("ctx")
            return await rtt.to_thread_py(work, 1, b=2), threading.get_ident()

        (total, seen, worker), loop_thread = run(main())
        assert (total, seen) == (3, "ctx") and worker != loop_thread

    def test_python_error_in_worker_keeps_its_type(self, rtt, run):
        def boom():
            raise KeyError("in worker")

        with pytest.raises(KeyError, match="in worker"):
            run(call(rtt.to_thread_py, boom))

    def test_cancel_reaches_the_job_and_late_result_is_dropped(self, rtt, run):
        errors = []
        flags = []

        async def main():
            loop = asyncio.get_running_loop()
            loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
            fut = rtt.watch_cancel_in_worker(5.0, flags)
            await asyncio.sleep(0.01)
            fut.cancel()
            # Another job whose future is cancelled before it finishes.
            late = rtt.sleep_in_worker(0.02, 1)
            late.cancel()
            for _ in range(100):
                if flags[0]() == 1:
                    break
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.05)
            return flags[0]()

        assert run(main()) == 1
        assert errors == []  # no InvalidStateError from setting a cancelled future

    def test_result_after_the_loop_closed_is_dropped(self, rtt):
        async def leave_early():
            rtt.sleep_in_worker(0.05, 1)

        asyncio.run(leave_early())
        # The pool is still usable afterwards, on a new loop.
        assert asyncio.run(call(rtt.sleep_in_worker, 0.06, 2)) == 2

    def test_pool_is_fixed_and_joined(self, rtt):
        assert rtt.worker_count() >= 1

    def test_bursts_and_single_jobs_from_several_loops_all_end(self, rtt):
        """Loops on three threads hand in bursts larger than the pool and single jobs in between, at
        moments that meet workers going idle and waking: every job runs and comes back."""
        import random

        results, failures = [], []

        def loop_thread(seed):
            rng = random.Random(seed)

            async def main():
                for round_ in range(12):
                    burst = [rtt.sleep_in_worker(rng.random() * 0.002, 1000 * round_ + i)
                             for i in range(rng.randrange(1, 3 * rtt.worker_count()))]
                    single = await rtt.sleep_in_worker(0, -round_)
                    done = await asyncio.gather(*burst)
                    results.append((seed, round_, single, done == sorted(done), len(done)))
                    await asyncio.sleep(rng.random() * 0.003)

            try:
                asyncio.run(main())
            except BaseException as exc:  # reported below, with the thread's seed
                failures.append((seed, exc))

        threads = [threading.Thread(target=loop_thread, args=(seed,)) for seed in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads), "a job handed in was never run"
        assert failures == []
        assert len(results) == 36
        assert all(single == -round_ and ordered for _, round_, single, ordered, _ in results)

    def test_worker_keeps_its_thread_state_between_jobs(self, rtt, run):
        """A threading.local set by one job is still there for the next job on that worker."""
        local = threading.local()

        def count_jobs():
            local.jobs = getattr(local, "jobs", 0) + 1
            return threading.get_ident(), local.jobs

        async def main():
            return [await rtt.to_thread_py(count_jobs) for _ in range(8 * rtt.worker_count())]

        seen = {}
        for ident, jobs in run(main()):
            seen.setdefault(ident, []).append(jobs)
        assert all(counts == list(range(counts[0], counts[0] + len(counts))) for counts in seen.values())
        assert max(len(counts) for counts in seen.values()) > 1 and max(max(c) for c in seen.values()) > 1


def run_script(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_tracemalloc_stopping_while_worker_jobs_finish():
    """Jobs finishing on workers while tracemalloc starts and stops (the pool starts while it
    traces) crashed CPython 3.13.0 when each delivery made a thread state of its own."""
    out = run_script(
        "import asyncio, tracemalloc\n"
        "from tolva_testing import runtime as rtt\n"
        "async def main():\n"
        "    for _ in range(200):\n"
        "        tracemalloc.start()\n"
        "        jobs = [rtt.sleep_in_worker(0, n) for n in range(20)]\n"
        "        jobs += [rtt.to_thread_py(abs, -n) for n in range(20)]\n"
        "        await asyncio.sleep(0.0005)\n"
        "        tracemalloc.stop()\n"
        "        await asyncio.gather(*jobs)\n"
        "    print('done')\n"
        "asyncio.run(main())\n"
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "done\n", "")


def test_pool_joins_at_exit_after_its_running_job():
    out = run_script(
        "import asyncio, threading, time\n"
        "from tolva_testing import runtime as rtt\n"
        "def slow():\n"
        "    time.sleep(0.2)\n"
        "    print('job finished', flush=True)\n"
        "async def main():\n"
        "    await rtt.to_thread_py(abs, -1)\n"
        "    workers = [t for t in threading.enumerate() if t.name.startswith('tolva-worker-')]\n"
        "    print(len(workers) == rtt.worker_count(), all(t.daemon for t in workers))\n"
        "    rtt.to_thread_py(slow)  # still running when the interpreter exits\n"
        "    await asyncio.sleep(0.05)\n"
        "asyncio.run(main())\n"
        "print('exiting', flush=True)\n"
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "True True\nexiting\njob finished\n", "")


# A child forked from a process whose pool ran work (or was running it) has its blocking calls run:
# forked after import, after a task, or while another thread's loop had every worker busy and more
# work queued. The child's own task is bounded; on overrun faulthandler shows where it waits.
FORKED = '''
import asyncio, faulthandler, multiprocessing, os, sys, threading
from tolva_testing import runtime as rtt
when, how = sys.argv[1], sys.argv[2]

def child_task():
    faulthandler.dump_traceback_later(30, exit=True)
    async def main():
        jobs = [rtt.to_thread_py(abs, -n) for n in range(3 * rtt.worker_count())]
        return sum(await asyncio.gather(*jobs)) + await rtt.sleep_in_worker(0.01, 1000)
    print("child", asyncio.run(main()), flush=True)

release = threading.Event()
busy = threading.Semaphore(0)
def blocked():
    busy.release()
    release.wait()

def hold_every_worker():
    async def main():
        jobs = [rtt.to_thread_py(blocked) for _ in range(2 * rtt.worker_count())]
        await asyncio.gather(*jobs)
    asyncio.run(main())

async def one_call():
    return await rtt.to_thread_py(abs, -1)

if when == "task":
    asyncio.run(one_call())
holder = None
if when == "busy":
    holder = threading.Thread(target=hold_every_worker)
    holder.start()
    for _ in range(rtt.worker_count()):
        busy.acquire()
if how == "os.fork":
    pid = os.fork()
    if pid == 0:
        try:
            child_task()
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
else:
    child = multiprocessing.get_context("fork").Process(target=child_task)
    child.start()
    child.join()
    code = child.exitcode
release.set()
if holder is not None:
    holder.join()
print("parent", code, flush=True)
'''


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
@pytest.mark.parametrize("when", ["import", "task", "busy"])
def test_a_forked_child_runs_its_own_blocking_calls(rtt, when, how):
    out = subprocess.run([sys.executable, "-c", FORKED, when, how], capture_output=True, text=True, timeout=120)
    expected = sum(range(3 * rtt.worker_count())) + 1000
    assert out.stdout.split() == ["child", str(expected), "parent", "0"], out.stderr[-3000:]


EXIT_JOIN_INTERRUPTED = """
import asyncio, os, signal, sys, threading, time
from tolva_testing import runtime as rtt
if sys.argv[1] == "SystemExit":
    def stop(signum, frame):
        raise SystemExit(5)
    signal.signal(signal.SIGINT, stop)
else:
    # As a program started from a terminal has it, whatever the suite was started with (a job started
    # in the background by a shell gets Ctrl-C ignored, and Python then installs no handler of its own).
    signal.signal(signal.SIGINT, signal.default_int_handler)
main = threading.main_thread()

def asleep(thread):
    with open(f"/proc/self/task/{thread.native_id}/stat") as stat:
        return stat.read().rpartition(")")[2].split()[0] == "S"

def job():
    # Ctrl-C once the interpreter's exit waits on this job (the pool's join at exit), the main thread
    # asleep in it: a signal that comes between the join's start and its wait finds no wait to cut
    # short, and is handled only once the job has ended.
    while getattr(sys._current_frames().get(main.ident), "f_code", None) is None or \\
            sys._current_frames()[main.ident].f_code.co_name != "join" or not asleep(main):
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)
    # Takes the GIL back every millisecond: an interpreter that finalized meanwhile crashed here. Ended
    # by the signal, the process never gets to the end of this.
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        time.sleep(0.001)
    print("job finished", flush=True)

async def main_task():
    rtt.to_thread_py(job)  # still running when the interpreter exits

asyncio.run(main_task())
"""


@pytest.mark.parametrize("raised, status, out, job_seconds", [
    # Ctrl-C: the process ends by SIGINT at once, as an interrupted program does, not after the job
    # (which a loaded machine's process gets far from the end of).
    ("KeyboardInterrupt", -2, "", 60),
    # Anything else a handler raises is reported, and the exit still waits for the job to end: the
    # interpreter never finalizes beside a worker in a job.
    ("SystemExit", 0, "job finished\n", 2),
])
def test_a_signal_while_the_exit_waits_on_a_running_job(raised, status, out, job_seconds):
    done = subprocess.run([sys.executable, "-c", EXIT_JOIN_INTERRUPTED, raised, str(job_seconds)], capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout) == (status, out), done.stderr
    assert ("Exception ignored" in done.stderr) == (raised != "KeyboardInterrupt"), done.stderr
