"""The hold of a remote provider's live sandbox: a create asks for at most a lease and the held
sandbox is renewed until destroy, never past its whole lifetime, through renewals whose answers are
lost, until the service says the sandbox is gone; an instance (or a client with an entered session)
dropped without destroy is collected and its sandbox killed; renewals never wait for the runtime's
shared workers. Each case runs against both stand-ins with the real SDKs, with the event loop's clock
and the stand-in's moved on together."""
import asyncio
import gc
import signal
import threading
import time
import weakref

import httpx
import pytest

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox import base
from tolva_testing import runtime as rtt

from support.remote_providers import E2B, LEASE, asked_lifetimes, extensions, routes
from support.secrets import CANARY, active, assert_masked
from support.waiting import SETTLE_SECONDS, Deadline, leftover_tasks, wait_for


class Clocks:
    """The event loop's clock and the stand-in's, moved on together, so that the kit's timers fire as
    they would over an hour: the loop's time() is the monotonic clock plus `offset`. Each step of
    `move` ages the stand-in's sandboxes by as much, raises the offset, and lets the timers that fell
    due run until every renewal they started has been answered (`settle`)."""

    STEP = 30

    def __init__(self, service):
        self.service = service
        self.offset = 0.0
        self.in_flight = 0

    def loop(self):
        """The loop for asyncio.run(..., loop_factory=clocks.loop)."""
        clocks = self

        class MovedLoop(asyncio.SelectorEventLoop):
            def time(self):
                return super().time() + clocks.offset

        return MovedLoop()

    def counted(self, call):
        """`call`, an async function, counting the calls under way."""
        clocks = self

        async def counting(*args, **kwargs):
            clocks.in_flight += 1
            try:
                return await call(*args, **kwargs)
            finally:
                clocks.in_flight -= 1

        return counting

    async def settle(self):
        """Runs the loop until no timer is due, no request is under way and the stand-in answers
        nothing, twenty turns in a row."""
        loop = asyncio.get_running_loop()
        deadline, quiet = Deadline("the kit's renewals to be answered"), 0
        while quiet < 20:
            due = any(not h.cancelled() and h.when() <= loop.time() for h in loop._scheduled)
            busy = due or self.in_flight or not self.service.idle()
            quiet = 0 if busy else quiet + 1
            deadline.check()
            await asyncio.sleep(0.005 if busy else 0)

    async def move(self, seconds):
        await self.settle()
        while seconds > 0:
            step = min(self.STEP, seconds)
            self.service.advance(step)
            self.offset += step
            seconds -= step
            await self.settle()


@pytest.fixture
def clocks(provider, monkeypatch):
    clocks = Clocks(provider.service)
    # Every request the SDKs send, renewals and kills alike, goes through httpx's send: the clock is moved
    # only while none is under way, or a move would run out a request's timeout before its answer came.
    monkeypatch.setattr(httpx.AsyncClient, "send", clocks.counted(httpx.AsyncClient.send))
    return clocks


@pytest.fixture
def lease(monkeypatch):
    """Sets the kit's hold lease, in seconds, for the test."""
    return lambda seconds: monkeypatch.setattr(base, "HOLD_LEASE_SECONDS", seconds)


# ---- the hold -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("whole, asked, extended", [(300, 300, 0), (3600, LEASE, 1)])
def test_a_create_asks_for_at_most_a_lease_and_the_hold_extends_it_once_adopted(provider, whole, asked, extended):
    """The extra calls of a task: none while its whole lifetime fits in a lease; else one extension
    once the sandbox is adopted, and one every half lease after that (none within this test)."""
    service = provider.service
    sandbox = provider.make(sandbox_timeout=whole)

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        await asyncio.sleep(0.5)
        left = service.lifetime(ident)[1] - time.time()
        await sandbox.destroy()
        return left, leftover_tasks()

    left, tasks = asyncio.run(main())
    assert asked_lifetimes(service) == [asked]
    assert len(routes(service, provider.kind.extend_route)) == extended
    assert asked - 60 < left <= asked
    assert tasks == set() and service.sandboxes() == {}


def test_a_resumed_sandbox_is_held_as_a_new_one_is(provider):
    service = provider.service
    first = provider.make()

    async def main():
        await first.provision()
        ref = await first.snapshot()
        await first.destroy()
        service.requests.clear()
        resumed = provider.make(sandbox_timeout=3600)
        await resumed.resume_from(ref)
        left = service.lifetime(resumed.sandbox_id)[1] - time.time()
        await resumed.destroy()
        await resumed.delete_snapshot(ref)
        return left, leftover_tasks()

    left, tasks = asyncio.run(main())
    assert asked_lifetimes(service) == [LEASE] and len(routes(service, provider.kind.extend_route)) == 1
    assert LEASE - 60 < left <= LEASE
    assert tasks == set() and service.sandboxes() == {}


@pytest.mark.parametrize("refused", [False, True])
def test_a_held_sandbox_is_renewed_until_destroy(provider, clocks, logs, refused):
    """Over three leases the held sandbox outlives its create's lifetime (E2B) or its first renewal's
    (OpenSandbox, whose creates take no less than 60 s); a refused renewal is logged, masked, and
    tried again; destroy ends the renewals."""
    service = provider.service
    if refused:
        service.fail(provider.kind.extend_route, 500, message=f"no {CANARY} for {service.api_key}",
                     headers=provider.kind.final)
    sandbox = provider.make(sandbox_timeout=3600)

    async def main():
        with active({"PASSWORD": CANARY}):
            await sandbox.provision()
            ident = sandbox.sandbox_id
            await clocks.move(3 * LEASE)
            alive = service.state(ident) is not None
            renewed = len(routes(service, provider.kind.extend_route))
            await sandbox.destroy()
            await clocks.move(LEASE)
        return ident, alive, renewed, leftover_tasks()

    ident, alive, renewed, tasks = asyncio.run(main(), loop_factory=clocks.loop)
    assert alive and renewed >= 3
    assert len(routes(service, provider.kind.extend_route)) == renewed and tasks == set()
    lines = logs.lines("sandbox_renew_failed")
    assert [(line["sandbox_id"], line["level"]) for line in lines] == ([(ident, "warning")] if refused else [])
    assert_masked(logs.text(), CANARY, service.api_key)
    assert service.sandboxes() == {}


@pytest.mark.parametrize("provider", [E2B], indirect=True)
def test_the_hold_never_carries_a_sandbox_past_its_whole_lifetime(provider, lease):
    lease(2)
    service = provider.service
    sandbox = provider.make(sandbox_timeout=5)

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        # The service's own record of the sandbox: the end it granted last, whenever this test looks.
        record = service._find(ident)
        await wait_for(lambda: service.state(ident) is None, "the sandbox's whole lifetime to run out", timeout=15)
        await sandbox.destroy()
        return record.end_at - record.started_at

    lived = asyncio.run(main())
    # Renewed past its create's 2 s, and ended at 5 s from its create although still held.
    assert 4 <= lived < 6
    assert routes(service, "timeout")


@pytest.mark.parametrize("fault", [{"cut": True}, {"status": 500}], ids=["cut", "500"])
def test_renewals_whose_answers_are_lost_go_on_until_the_service_answers_again(provider, clocks, logs, fault):
    """Six renewals in a row take effect but lose their answer (over seven minutes): the hold keeps
    trying, and the sandbox its task still uses is renewed once the service answers again, long after
    the hold's last known end had passed."""
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        await clocks.settle()
        service.fail(provider.kind.extend_route, **fault, times=6, after_effect=True, headers=provider.kind.final)
        await clocks.move(1500)
        left = service.lifetime(ident)[1] - time.time() if service.state(ident) else None
        renewed = len(extensions(provider, ident))
        await sandbox.destroy()
        return ident, left, renewed, leftover_tasks()

    ident, left, renewed, tasks = asyncio.run(main(), loop_factory=clocks.loop)
    assert left is not None and left > LEASE / 2 - 60, "the held sandbox was let go"
    assert len(logs.lines("sandbox_renew_failed")) == 6 and renewed > 7
    assert service.sandboxes() == {} and tasks == set()


def test_the_hold_ends_when_the_service_says_the_sandbox_is_gone(provider, clocks, logs):
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        service.kill_all()
        await clocks.move(1200)
        tasks = leftover_tasks()
        await sandbox.destroy()
        return ident, tasks

    ident, tasks = asyncio.run(main(), loop_factory=clocks.loop)
    # The first renewal after the sandbox went was told so, and none followed.
    assert tasks == set()
    (line,) = logs.lines("sandbox_renew_failed")
    assert line["sandbox_id"] == ident and len(extensions(provider, ident)) == 2


@pytest.mark.parametrize("kill", ["answered", "refused once", "refused"])
def test_a_dropped_instance_is_collected_and_its_sandbox_killed(provider, clocks, logs, kill):
    """An instance provisioned and dropped without destroy, in a program that goes on: nothing of the
    kit keeps it, its hold kills the sandbox on the loop (a kill refused for a reason that may pass is
    sent again), and a sandbox whose kill the service refuses every time is renewed no more and ends
    within a lease."""
    service = provider.service

    async def main():
        sandbox = provider.make(sandbox_timeout=3600)
        await sandbox.provision()
        ident = sandbox.sandbox_id
        await clocks.settle()
        renewed = len(extensions(provider, ident))
        if kill != "answered":
            service.fail("kill", 500, headers=provider.kind.final, times=1 if kill == "refused once" else 3)
        dropped = weakref.ref(sandbox)
        del sandbox
        gc.collect()
        assert dropped() is None, "the instance was kept alive"
        await clocks.move(10)  # past the pauses between the kill's attempts
        event = "sandbox_kill_when_dropped_failed" if kill == "refused" else "sandbox_killed_when_dropped"
        (line,) = await wait_for(lambda: logs.lines(event), "the kill of the dropped instance's sandbox")
        await clocks.move(LEASE + 60)
        return ident, line, renewed, leftover_tasks()

    ident, line, renewed, tasks = asyncio.run(main(), loop_factory=clocks.loop)
    assert service.state(ident) is None and tasks == set()
    assert len(extensions(provider, ident)) == renewed
    assert len(routes(service, "kill")) == {"answered": 1, "refused once": 2, "refused": 3}[kill]
    assert (line["backend"], line["sandbox_id"], line["level"]) == (provider.kind.name, ident, "warning")


def test_a_dropped_client_with_an_entered_session_is_collected_and_its_sandbox_killed(
        provider, logs, tmp_path, monkeypatch, playwright_browsers, machine):
    """A client whose session block was entered and its sandbox prepared, dropped without leaving the
    block (a server that loses them after an error): nothing of the kit keeps the client, the session or
    the sandbox, and the sandbox is killed. The live view's recorder, which had started, is stopped before
    the loop is gone, although the program ends as soon as the sandbox is: none of its processes is left,
    nor a pipe of the closed loop."""
    from tolva_computer_use import TolvaComputerUseClient

    service = provider.service
    config = provider.client_settings(monkeypatch, tmp_path / "artifacts")

    async def main():
        client = TolvaComputerUseClient(config)
        session = await client.session().__aenter__()
        await session.sandbox.prepare()
        (ident,) = service.sandboxes()
        recording = session.runner._recorder is not None and machine.processes() != []
        dropped = [weakref.ref(client), weakref.ref(session), weakref.ref(session.runner._sandbox)]
        del client, session
        gc.collect()
        assert [ref() for ref in dropped] == [None] * 3, "kept alive"
        (line,) = await wait_for(lambda: logs.lines("sandbox_killed_when_dropped"), "the sandbox's kill")
        return ident, line, recording, asyncio.get_running_loop()

    ident, line, recording, loop = asyncio.run(main())
    assert line["sandbox_id"] == ident and service.state(ident) is None
    assert recording and machine.left_behind(loop) == ([], [])


class BlockedBuffer:
    """Bytes whose buffer is handed out only once `released` is set: a write of them holds the worker
    that makes it, as a stalled disk would."""

    def __init__(self, released):
        self.released = released

    def __buffer__(self, flags):
        self.released.wait(SETTLE_SECONDS)
        return memoryview(b"x")


def test_renewals_are_not_held_up_by_work_on_the_runtimes_shared_workers(provider, clocks, tmp_path):
    """Every worker the kit shares for blocking work (artifact writes, recordings) is busy with a write
    that does not end: the renewal due meanwhile reaches the service all the same."""
    from tolva_computer_use.artifact.local import LocalArtifact

    sandbox = provider.make(sandbox_timeout=3600)
    store = LocalArtifact(TolvaComputerUseConfig(local_artifact_dir=str(tmp_path)))
    released = threading.Event()

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        await clocks.settle()
        before = len(extensions(provider, ident))
        writes = [asyncio.ensure_future(store._write(tmp_path / "s" / f"stalled-{i}", BlockedBuffer(released)))
                  for i in range(2 * rtt.worker_count())]
        try:
            await clocks.move(LEASE / 2 + 30)
            renewed = len(extensions(provider, ident)) - before
            stalled = not any(w.done() for w in writes)
        finally:
            released.set()
            await asyncio.gather(*writes)
        await sandbox.destroy()
        return renewed, stalled

    renewed, stalled = asyncio.run(main(), loop_factory=clocks.loop)
    assert stalled and renewed == 1


def test_renewals_go_on_after_the_application_cancels_every_task(provider, clocks):
    """A Ctrl-C handler or a watchdog cancels every task it sees, the kit's hold among them, and waits
    for them: the hold's successor renews the sandbox on the same schedule, which outlives its lease."""
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        for _ in range(2):
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        at_cancel = len(routes(service, provider.kind.extend_route))
        await clocks.move(3 * LEASE)
        alive = service.state(ident) is not None
        renewed = len(routes(service, provider.kind.extend_route)) - at_cancel
        await sandbox.destroy()
        return alive, at_cancel, renewed

    alive, at_cancel, renewed = asyncio.run(main(), loop_factory=clocks.loop)
    assert alive and at_cancel == 1 and renewed >= 3
    assert service.sandboxes() == {}


@pytest.mark.parametrize("before", ["default action", "the application's handler"])
def test_a_held_sandbox_takes_sigterm_and_sighup_only_from_their_default_action(provider, before):
    """Holding a sandbox, the kit puts its end-by-signal in place of SIGTERM's and SIGHUP's default
    action (the loop's end, then the signal's own end, tests/sandbox/test_loop_end.py), never in place of
    a handler of the application's, and leaves SIGQUIT to Python."""
    def own(signum, frame):
        pass

    watched = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
    saved = {signum: signal.getsignal(signum) for signum in watched}
    for signum in watched:
        signal.signal(signum, signal.SIG_DFL if before == "default action" else own)
    sandbox = provider.make(sandbox_timeout=3600)

    async def main():
        await sandbox.provision()
        held = {signum: signal.getsignal(signum) for signum in watched}
        await sandbox.destroy()
        return held

    try:
        held = asyncio.run(main())
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)
    if before == "default action":
        assert held[signal.SIGTERM] is held[signal.SIGHUP] is base._end_by_signal
        assert held[signal.SIGQUIT] is signal.SIG_DFL
    else:
        assert set(held.values()) == {own}
