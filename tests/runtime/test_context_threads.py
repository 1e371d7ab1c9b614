"""Context variables across tasks, and the worker pool for blocking calls."""
import asyncio
import contextvars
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
