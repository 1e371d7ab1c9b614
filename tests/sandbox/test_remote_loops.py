"""A remote provider's sandbox at the edges of its event loop's life: an instance dropped as asyncio.run
ends has its sandbox killed before the loop closes, whatever the timing; one kept for another loop has
it killed at its loop's end and is refused there, naming the loop, until it is provisioned again; a
call from another loop while the first runs is refused at once; an instance that an application's
finalizer revives after the cycle collector let it go fails every call at once, never waits. Each
case runs against both stand-ins with the real SDKs."""
import asyncio
import concurrent.futures
import contextlib
import gc
import json
import subprocess
import sys
import textwrap
import time
import tracemalloc
import warnings
import weakref

import pytest

from tolva_computer_use.errors import DesktopError, SandboxRejectedError

from support.remote_providers import E2B, LEASE, OpenSandbox, routes
from support.waiting import SETTLE_SECONDS, wait_until, within


def killed(logs, event):
    return [line["sandbox_id"] for line in logs.lines(event)]


async def _cancel_every_other_task():
    """An application's Ctrl-C handler: cancels every other task and waits for them to end."""
    tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
    for task in tasks:
        task.cancel()
    await within(asyncio.shield(asyncio.gather(*tasks, return_exceptions=True)), "the cancelled tasks to end")
    return bool(tasks)


def _collect_what_a_closed_loop_left():
    """What the SDK's clients keep open on a loop closed without its shutdown (the application's doing)
    can be neither closed nor used any more: collected here, with the collector's warning about it,
    so that it is not a later test's to see."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "unclosed transport", ResourceWarning)
        gc.collect()


@contextlib.contextmanager
def _tracing_allocations():
    """Where each object is made, for the duration: a connection left open is shown with its maker."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start(40)
    try:
        yield
    finally:
        if started:
            tracemalloc.stop()


def _left_open(caught):
    """The connections the warnings say were left to the collector, each with where it was made."""
    found = []
    for w in caught:
        if issubclass(w.category, ResourceWarning) and str(w.message).startswith("unclosed"):
            made = w.source is not None and tracemalloc.get_object_traceback(w.source)
            found.append(f"{w.message}, made at:\n" + ("\n".join(made.format()) if made else " (not traced)"))
    return found


def _run_watched(run, category=ResourceWarning):
    """Runs `run()`, then the collector, with every warning of `category` recorded, each object traced to
    where it was made and the exceptions that nobody could raise (finalizers, callbacks) caught: returns
    the warnings, the connections left open (with their makers) and those exceptions. What earlier tests
    left to the collector is collected first: theirs, not this one's to see."""
    gc.collect()
    unraisable = []
    with _tracing_allocations(), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", category)
        hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
        try:
            run()
            gc.collect()
        finally:
            sys.unraisablehook = hook
        return caught, _left_open(caught), [(u.exc_type, str(u.exc_value)) for u in unraisable]


@pytest.mark.parametrize("how", ["a local of main", "dropped just before main returns", "kept by the program",
                                 "a screenshot left running holds it as main returns",
                                 "dropped after the application cancelled every task"])
def test_a_sandbox_ends_before_the_loop_it_was_provisioned_on_closes(provider, logs, how):
    """asyncio.run's end cancels every task, the kill of a sandbox whose instance was just dropped
    among them; the kill still runs to its end, before the loop's asynchronous generators are shut down
    (after that, the SDK's HTTP client would be refused with a ResourceWarning, an error here). The
    kit's hold and its loop's guard are cancelled with the application's own tasks, in any order; the
    sandbox's kill is not lost with the hold."""
    service = provider.service
    kept, left = [], []

    async def main():
        sandbox = provider.make(sandbox_timeout=3600)
        await sandbox.provision()
        ident = sandbox.sandbox_id
        if how == "dropped just before main returns":
            del sandbox
        elif how == "kept by the program":
            kept.append(sandbox)
        elif how.startswith("a screenshot"):
            left.append(asyncio.ensure_future(sandbox.screenshot()))
            del sandbox
            left.clear()
        elif how.startswith("dropped after"):
            await _cancel_every_other_task()
            del sandbox
            gc.collect()
        return ident

    ran = {}

    def run():
        # As `-W error::ResourceWarning` would make it (the stand-in's own processes aside).
        warnings.filterwarnings("error", ".*shutdown_asyncgens", ResourceWarning)
        ran["ident"] = asyncio.run(main())
        ran["event"] = "sandbox_killed_at_loop_end" if kept else "sandbox_killed_when_dropped"
        kept.clear()

    _, left_open, unraisable = _run_watched(run)
    ident = ran["ident"]
    assert service.state(ident) is None and service.sandboxes() == {}
    assert killed(logs, ran["event"]) == [ident]
    # The instance's connections were closed with its sandbox, whether its instance was kept or not.
    assert left_open == [] and unraisable == []


def test_an_instance_kept_for_another_loop_is_refused_there_until_provisioned_again(provider, logs):
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)

    async def first():
        await sandbox.provision()
        return sandbox.sandbox_id, asyncio.get_running_loop()

    ident, first_loop = asyncio.run(first())
    assert service.state(ident) is None and killed(logs, "sandbox_killed_at_loop_end") == [ident]

    async def second():
        sent = len(service.requests)
        refusals = []
        for name in ("screenshot", "snapshot", "type", "get_dimensions"):
            with pytest.raises(DesktopError) as refused:
                await CALLS_ELSEWHERE[name](sandbox)
            refusals.append(refused.value)
        unsent = len(service.requests) == sent
        await sandbox.provision()
        renewed = sandbox.sandbox_id
        shot = await sandbox.screenshot()
        await sandbox.destroy()
        return refusals, unsent, renewed, shot

    refusals, unsent, renewed, shot = asyncio.run(second())
    for refused in refusals:
        assert f"{ident} was ended when the event loop it was provisioned on" in refused.message
        assert f"at {hex(id(first_loop))})" in refused.message
    assert unsent and renewed != ident and shot and service.sandboxes() == {}


@pytest.mark.parametrize("refusals, ends", [(1, True), (2, False)], ids=["destroy kills it", "destroy fails too"])
def test_a_sandbox_whose_kill_at_its_loops_end_failed_is_killed_by_a_later_destroy(provider, logs, refusals, ends):
    """A loop-end kill that the service refused leaves the sandbox running, billed until its lease
    ends: a destroy from the next loop kills it by its id, and reports its own failure as any
    destroy does."""
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)

    async def first():
        await sandbox.provision()
        service.fail("kill", 403, times=refusals, headers=provider.kind.final)
        return sandbox.sandbox_id

    ident = asyncio.run(first())
    assert killed(logs, "sandbox_kill_at_loop_end_failed") == [ident] and service.state(ident) is not None
    asyncio.run(sandbox.destroy())
    failed = logs.lines("sandbox_destroy_failed") + logs.lines("sandbox_destroy_error")
    assert routes(service, "kill") == ["kill", "kill"]
    assert (service.state(ident) is None, len(failed)) == (ends, 0 if ends else 1)
    service.kill_all()


@pytest.mark.parametrize("then", ["destroy", "provision"])
def test_an_instance_whose_loop_was_closed_without_asyncio_runs_shutdown_is_destroyed_or_provisioned_anew(
        provider, logs, then):
    """A loop closed by hand (run_until_complete, then close) never ran the kill of its sandbox: a call
    from the next loop is refused, saying so, while a destroy kills the sandbox by its id and a
    provisioning kills it before it makes the next one."""
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(sandbox.provision())
    finally:
        loop.close()
    ident = sandbox.sandbox_id
    assert service.state(ident) is not None

    async def main():
        with pytest.raises(DesktopError) as refused:
            await sandbox.screenshot()
        if then == "provision":
            await within(sandbox.provision(), "the provisioning")
            assert service.state(ident) is None and sandbox.sandbox_id != ident and await sandbox.screenshot()
        await within(sandbox.destroy(), "the destroy")
        return refused.value

    refused = asyncio.run(main())
    sandbox = None
    _collect_what_a_closed_loop_left()
    assert f"The event loop the sandbox {ident} was provisioned on (" in refused.message
    assert "was closed without ending the sandbox" in refused.message
    assert service.sandboxes() == {} and not logs.lines("sandbox_destroy_failed") + logs.lines("sandbox_destroy_error")


def test_a_loop_whose_sandbox_was_left_running_is_not_kept_once_it_has_ended(provider, logs):
    """A kill that the service refused leaves the sandbox running, and the kit still knows it by its
    id (to name it should the program be stopped); the loop it was provisioned on, ended and dropped,
    is not kept alive for that."""
    service = provider.service

    async def main():
        sandbox = provider.make(sandbox_timeout=3600)
        await sandbox.provision()
        service.fail("kill", 403, times=1, headers=provider.kind.final)
        return sandbox.sandbox_id, weakref.ref(asyncio.get_running_loop())

    ident, ended = asyncio.run(main())
    gc.collect()
    assert service.state(ident) is not None
    assert ended() is None
    service.kill_all()



# A program that ends a loop by hand while it holds a sandbox (its asynchronous generators shut down
# first, as the README asks, or not), then provisions and destroys a sandbox under asyncio.run: prints the
# first sandbox's id, then whether the first loop outlived a collection and the exceptions nobody could
# raise (finalizers, callbacks). It configured no logging.
CLOSED_BY_HAND = textwrap.dedent('''
    import asyncio, gc, json, sys, warnings, weakref
    from tolva_computer_use.config import TolvaComputerUseConfig
    from support.remote_providers import E2B, OpenSandbox

    kind = {"e2b": E2B, "opensandbox": OpenSandbox}[sys.argv[1]]
    fields, shut_down = json.loads(sys.argv[2]), sys.argv[3].startswith("shutdown_asyncgens")
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(f"{u.exc_type.__name__}: {u.exc_value} ({u.object!r})")

    def make():
        return kind.make(TolvaComputerUseConfig(**fields, sandbox_timeout=3600))

    def by_hand():
        loop = asyncio.new_event_loop()
        sandbox = make()
        try:
            loop.run_until_complete(sandbox.provision())
            print(sandbox.sandbox_id, flush=True)
            if shut_down:
                loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
        return weakref.ref(loop)

    async def next_loop():
        sandbox = make()
        await sandbox.provision()
        await sandbox.destroy()

    ended = by_hand()
    asyncio.run(next_loop())
    # What the SDK's clients left open on the loop closed without its shutdown is the program's doing.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "unclosed transport", ResourceWarning)
        gc.collect()
    print(json.dumps({"loop kept": ended() is not None, "unraisable": unraisable}), flush=True)
''')


@pytest.mark.parametrize("ending", ["shutdown_asyncgens, close", "close"])
def test_a_loop_closed_by_hand_while_it_held_a_sandbox_is_not_kept_once_the_next_loop_starts_one(
        provider, tmp_path, ending):
    """A loop ended by hand while a sandbox was held is not kept alive by the runtime for the tasks it left
    pending (the sandbox's hold, whose frame awaits a future of the loop), once another loop starts a
    sandbox: nothing would ever run them; what the runtime lets go of unwinds where it was made, reporting
    nothing. With its asynchronous generators shut down first, the loop's end killed its sandbox; closed
    without, the sandbox runs on and the program's exit names it, alone. Run in a program of its own, as
    that sandbox outlives the loop."""
    service = provider.service
    done = subprocess.run([sys.executable, "-c", CLOSED_BY_HAND, provider.kind.name, json.dumps(provider.fields),
                           ending], capture_output=True, text=True, timeout=SETTLE_SECONDS * 6, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    ident, outcome = done.stdout.splitlines()
    assert json.loads(outcome) == {"loop kept": False, "unraisable": []}
    said = [line for line in done.stderr.splitlines() if "sandboxes_left_to_lease" in line]
    if ending == "close":
        assert said == [
            "tolva_computer_use: sandboxes_left_to_lease: The program exited without killing every sandbox it held "
            "(an event loop closed without the end of asyncio.run, or whose end was cut short): "
            f"{provider.kind.name} {ident}. Each ends when its lease runs out, within {LEASE} seconds; kill it "
            "sooner with the provider's own tools."], done.stderr[-3000:]
        assert set(service.sandboxes()) == {ident}
    else:
        assert said == [] and service.sandboxes() == {}, done.stderr[-3000:]


def test_an_application_cancelling_every_task_during_a_provisioning_leaves_no_connection_open(provider):
    """An application's Ctrl-C handler cancels every task while a sandbox is provisioned: the
    provisioning ends cancelled, what it opened is closed before the loop closes, and its sandbox
    does not outlive the program's end for longer than the service's own answer takes."""
    service = provider.service
    held = service.hold("create")

    async def main():
        sandbox = provider.make(sandbox_timeout=3600)
        provisioning = asyncio.ensure_future(sandbox.provision())
        await asyncio.to_thread(wait_until, lambda: routes(service, "create"), "the create")
        assert await _cancel_every_other_task()
        held.release()
        assert provisioning.cancelled()

    _, left_open, unraisable = _run_watched(lambda: asyncio.run(main()))
    # The stand-ins' own sandboxes are processes of this one: only connections and loops are the kit's.
    assert left_open == [] and unraisable == []
    wait_until(lambda: service.sandboxes() == {}, "the sandbox made for the cancelled provisioning to end")


def test_an_application_cancelling_every_task_at_any_turn_of_a_provisioning_leaves_nothing_behind(provider):
    """The cancel of every task comes at each of a provisioning's first turns of the loop in turn (the
    create's own task before its first step among them): no coroutine is left unawaited, no
    connection open, and no sandbox outlives the program."""
    service = provider.service

    async def main(turns):
        sandbox = provider.make(sandbox_timeout=3600)
        provisioning = asyncio.ensure_future(sandbox.provision())
        for _ in range(turns):
            await asyncio.sleep(0)
        await _cancel_every_other_task()
        return provisioning

    def run():
        for turns in range(12):
            asyncio.run(main(turns))
            gc.collect()

    caught, left_open, unraisable = _run_watched(run, Warning)
    # The stand-ins' own sandboxes are processes of this one: only connections and loops are the kit's;
    # nor is anyio's, whose task group drops a connection attempt it had not started yet.
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)
            and "connect_tcp.<locals>.try_connect" not in str(w.message)] == []
    assert left_open == [] and unraisable == []
    wait_until(lambda: service.sandboxes() == {}, "every sandbox made for the cancelled provisionings to end")


# Every call that reaches the sandbox, the snapshot's included: each is refused from another loop before
# any request, in the same words, whatever it would make of a failure of its own.
CALLS_ELSEWHERE = {
    "screenshot": lambda b: b.screenshot(),
    "get_dimensions": lambda b: b.get_dimensions(),
    "click": lambda b: b.click(5, 5),
    "keypress": lambda b: b.keypress("ctrl+a"),
    "type": lambda b: b.type("typed elsewhere"),
    "drag": lambda b: b.drag([{"x": 1, "y": 1}, {"x": 5, "y": 5}]),
    "read_file": lambda b: b.read_file("/tmp/any"),
    "write_file": lambda b: b.write_file("/tmp/any", b"x"),
    "run_command": lambda b: b.run_command("true"),
    "snapshot": lambda b: b.snapshot(),
    "destroy": lambda b: b.destroy(),
}


def test_a_call_from_another_loop_while_the_first_runs_is_refused_naming_both(provider):
    """The hold, the SDK's clients and their connections belong to the loop that provisioned the
    sandbox: a call from another loop meanwhile is refused at once, before any request, and the sandbox
    goes on."""
    service = provider.service
    sandbox = provider.make(sandbox_timeout=3600)
    other = concurrent.futures.ThreadPoolExecutor(1)

    async def elsewhere(call):
        # Bounded on the other loop itself: a call that hangs there ends its thread all the same.
        with pytest.raises(DesktopError) as refused:
            await within(call(sandbox), "the refusal")
        return type(refused.value), refused.value.message

    def sent():
        return [r for r in service.requests if r.route != provider.kind.extend_route]

    async def main():
        await sandbox.provision()
        loop = asyncio.get_running_loop()
        before = len(sent())
        refusals = {}
        for name, call in CALLS_ELSEWHERE.items():
            refusals[name] = await loop.run_in_executor(other, asyncio.run, elsewhere(call))
        requests = sent()[before:]
        alive = service.state(sandbox.sandbox_id) is not None
        shot = await sandbox.screenshot()
        await sandbox.destroy()
        return loop, refusals, requests, alive, shot

    try:
        loop, refusals, requests, alive, shot = asyncio.run(main())
    finally:
        other.shutdown()
    for name, (cls, message) in refusals.items():
        assert cls is DesktopError, name
        assert "is bound to a different event loop" in message, name
        assert f"at {hex(id(loop))}, where its sandbox" in message, name
    assert requests == []
    assert alive and shot and service.sandboxes() == {}


class Holder:
    """An application object in a reference cycle that hands its sandbox on from its finalizer: the
    cycle collector clears the weak references to the sandbox before it runs that finalizer."""

    def __init__(self, sandbox, pool):
        self.sandbox, self.pool, self.me = sandbox, pool, self

    def __del__(self):
        self.pool.append(self.sandbox)


def test_an_instance_revived_by_a_finalizer_fails_every_call_at_once_saying_its_sandbox_ended(provider, logs):
    service = provider.service
    pool = []

    async def main():
        sandbox = provider.make(sandbox_timeout=3600)
        await sandbox.provision()
        ident = sandbox.sandbox_id
        Holder(sandbox, pool)
        del sandbox
        gc.collect()
        (revived,) = pool
        refusals = []
        for call in (revived.screenshot, lambda: revived.click(1, 1), revived.provision):
            with pytest.raises((DesktopError, SandboxRejectedError)) as refused:
                await within(call(), "the refusal")
            refusals.append(refused.value)
        # Its destroy waits for the kill the collection asked for.
        await within(revived.destroy(), "the destroy")
        gone = service.state(ident) is None
        # Destroyed, it may be provisioned anew: an E2B instance on a new pool, its own pool's workers
        # having left with the collection.
        await within(revived.provision(), "a new provisioning")
        shot = await within(revived.screenshot(), "a screenshot")
        await revived.destroy()
        return ident, refusals, gone, shot

    ident, refusals, gone, shot = asyncio.run(main())
    assert [type(e) for e in refusals] == [DesktopError, DesktopError, SandboxRejectedError]
    for error in refusals:
        assert f"The sandbox {ident} was ended when Python collected its" in error.message
    assert gone and killed(logs, "sandbox_killed_when_dropped") == [ident]
    assert shot and service.sandboxes() == {}


@pytest.mark.parametrize("provider", [E2B], indirect=True)
def test_a_revived_e2b_instance_that_held_no_sandbox_works_on_a_new_pool(provider):
    """Its worker pool was collected with it: the pool's workers left, and work handed to it would
    wait for ever."""
    pool = []

    async def main():
        Holder(provider.make(sandbox_timeout=3600), pool)
        gc.collect()
        (revived,) = pool
        answer = await within(revived._run(lambda: "ran"), "work on the instance's pool", SETTLE_SECONDS)
        await within(revived.provision(), "the provisioning")
        await revived.destroy()
        return answer

    assert asyncio.run(main()) == "ran" and provider.service.sandboxes() == {}


def test_an_entered_session_left_as_the_program_ends_has_its_sandbox_killed_before_the_loop_closes(
        provider, logs, tmp_path, monkeypatch, playwright_browsers, machine):
    """main() enters a client's session block, prepares its sandbox and returns without leaving the
    block: the sandbox is killed, and the recorder of its live view stopped, before the loop is gone."""
    from tolva_computer_use import TolvaComputerUseClient

    service = provider.service
    config = provider.client_settings(monkeypatch, tmp_path / "artifacts")

    async def main():
        client = TolvaComputerUseClient(config)
        session = await client.session().__aenter__()
        await session.sandbox.prepare()
        (ident,) = service.sandboxes()
        return ident, asyncio.get_running_loop()

    with warnings.catch_warnings():
        warnings.filterwarnings("error", ".*shutdown_asyncgens", ResourceWarning)
        ident, loop = asyncio.run(main())
    assert service.state(ident) is None and service.sandboxes() == {}
    assert ident in killed(logs, "sandbox_killed_when_dropped") + killed(logs, "sandbox_killed_at_loop_end")
    assert machine.left_behind(loop) == ([], [])


# A program that provisions an OpenSandbox sandbox, drops the instance and returns from main() once the
# test has seen the sandbox's kill arrive: asyncio.run's end cuts the kill short while its answer is
# still due, and sends it once more. Then the application kills the same sandbox itself, with the SDK.
# It configured no logging.
DROPPED_AS_MAIN_RETURNS = textwrap.dedent('''
    import asyncio, gc, json, sys
    from opensandbox import SandboxManager
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    async def main():
        sandbox = OpenSandboxComputer(TolvaComputerUseConfig(**json.loads(sys.argv[1])))
        await sandbox.provision()
        print(sandbox.sandbox_id, flush=True)
        ident = sandbox.sandbox_id
        del sandbox
        gc.collect()
        await asyncio.to_thread(sys.stdin.readline)
        return ident

    async def kill_it_too(ident):
        manager = await SandboxManager.create()
        try:
            await manager.kill_sandbox(ident)
        except Exception as e:
            print("refused", type(e).__name__, flush=True)
        finally:
            await manager.close()

    ident = asyncio.run(main())
    print("ended", flush=True)
    asyncio.run(kill_it_too(ident))
''')


@pytest.mark.parametrize("provider", [OpenSandbox], indirect=True)
def test_a_kill_sent_again_after_the_first_ended_the_sandbox_prints_nothing(provider, tmp_path):
    """The first kill ended the sandbox, its answer never came; the one sent again finds the sandbox
    gone, which is what the kit asked for: nothing of it reaches standard error, where the SDK warns of
    a failed termination when the application configured no logging. The application's own kill of the
    gone sandbox is still warned of."""
    service = provider.service
    gate = service.hold("kill", after_effect=True)
    child = subprocess.Popen([sys.executable, "-c", DROPPED_AS_MAIN_RETURNS,
                              json.dumps({**provider.fields, "sandbox_timeout": 3600})],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             cwd=tmp_path)
    try:
        ident = child.stdout.readline().strip()
        assert gate.arrived.wait(60), child.communicate(timeout=60)[1][-3000:]
        assert service.state(ident) is None
        out, err = child.communicate("\n", timeout=60)
    finally:
        gate.release()
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.split() == ["ended", "refused", "SandboxApiException"]
    assert err.splitlines() == [f"Failed to terminate sandbox {ident}: Kill sandbox {ident} failed: Sandbox {ident} "
                                f"not found | [DOCKER::SANDBOX_NOT_FOUND] Sandbox {ident} not found"]
    # The kit's kill was sent again and found the sandbox gone; then came the application's.
    assert routes(service, "kill") == ["kill"] * 3 and service.sandboxes() == {}


@pytest.mark.parametrize("kill, lines", [("fails", "logged"), ("hangs", "logged"), ("hangs", "written nowhere")])
def test_the_loop_s_end_waits_for_failing_kills_side_by_side_until_its_deadline(provider, logs, monkeypatch, capsys,
                                                                                kill, lines):
    """The kills of the sandboxes still held as asyncio.run ends run side by side: however many fail
    (each retried, about 7 s) or hang, the program ends at the deadline, not their number times it,
    and one warning names every sandbox left to its lease; on standard error too when the process's
    logging writes the kit's lines nowhere."""
    import logging

    from tolva_computer_use.sandbox import base

    service = provider.service
    if lines == "written nowhere":
        # The kit's own logger ends in its NullHandler, and nothing else is configured.
        monkeypatch.setattr(logging.getLogger("tolva_computer_use"), "handlers", [logging.NullHandler()])
        monkeypatch.setattr(logging.getLogger(), "handlers", [])
    monkeypatch.setattr(base, "LOOP_END_SECONDS", 3)
    kept, returned = [], []

    async def main():
        kept.extend(provider.make(sandbox_timeout=3600) for _ in range(4))
        await asyncio.gather(*(sandbox.provision() for sandbox in kept))
        for _ in range(3 * len(kept)):
            if kill == "fails":
                service.fail("kill", 500)
            else:
                service.hold("kill")
        returned.append(time.monotonic())

    with warnings.catch_warnings():
        warnings.filterwarnings("error", ".*shutdown_asyncgens", ResourceWarning)
        asyncio.run(main())
    # The deadline and the cancelled kills' settling, with room to spare: one kill after the other
    # would take four times seven seconds, and hanging ones for ever.
    assert time.monotonic() - returned[0] < 3 + 2 + 5
    idents = sorted(sandbox.sandbox_id for sandbox in kept)
    written = [out for out in capsys.readouterr().err.splitlines() if out.startswith("tolva_computer_use: ")]
    if lines == "logged":
        (line,) = logs.lines("sandboxes_left_to_lease")
        assert sorted(line["sandboxes"]) == sorted(f"{provider.kind.name} {ident}" for ident in idents)
        message = line["message"]
        assert written == []
    else:
        (message,) = written
        assert all(f"{provider.kind.name} {ident}" in message for ident in idents)
    assert "LOOP_END_SECONDS" in message and "lease runs out" in message
    service.reset()
    service.kill_all()


DEV_CHILD = """
import asyncio, sys
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

config = TolvaComputerUseConfig(sandbox="opensandbox", opensandbox_url=sys.argv[1], opensandbox_api_key=sys.argv[2],
                                sandbox_image="tolva/desktop", sandbox_timeout=3600)
kept = []

async def main():
    kept.extend(OpenSandboxComputer(config) for _ in range(2))
    await kept[0].provision()
    # Two provisionings of one instance at once: the second is refused.
    await asyncio.gather(kept[1].provision(), kept[1].provision(), return_exceptions=True)

asyncio.run(main())
print("ended", flush=True)
"""


def test_the_loop_s_end_leaves_no_warning_of_the_kit_s_under_dev_mode_and_errors(tmp_path, opensandbox_service):
    """Run as `python -X dev -W error`: the kills at the loop's end close what they opened, and a
    refused provisioning leaves no coroutine unawaited."""
    import subprocess
    import sys

    service = opensandbox_service
    script = tmp_path / "dev_child.py"
    script.write_text(DEV_CHILD)
    done = subprocess.run([sys.executable, "-X", "dev", "-W", "error", str(script), service.url, service.api_key],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == "ended\n", done.stderr
    for sign in ("ResourceWarning", "Exception ignored", "never awaited", "Task was destroyed"):
        assert sign not in done.stderr, done.stderr
    assert service.sandboxes() == {}


# ---- an application's own shutdown ----------------------------------------------------------------------


async def _drain(wait):
    """A shutdown that cancels every other task and waits for them, round after round until none is
    left; gives the rounds it took (bounded: a drain that never ends fails)."""
    for rounds in range(1, 11):
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        if not tasks:
            return rounds
        for task in tasks:
            task.cancel()
        await WAITS[wait](tasks)
    return rounds


WAITS = {
    "gather": lambda tasks: asyncio.gather(*tasks, return_exceptions=True),
    "shield": lambda tasks: asyncio.shield(asyncio.gather(*tasks, return_exceptions=True)),
    "wait_for": lambda tasks: asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), SETTLE_SECONDS),
    "wait": lambda tasks: asyncio.wait(tasks, timeout=SETTLE_SECONDS),
}


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("held", ["kept", "dropped after the drain"])
def test_a_shutdown_that_drains_every_task_ends_and_the_sandbox_is_still_killed(provider, logs, wait, held):
    """The kit's tasks end with the application's at its first round (or its second, for a renewal
    cancelled in flight), none comes back to be found by the next, and the held sandbox is killed by
    the program's end all the same."""
    service = provider.service
    kept = []

    async def main():
        sandbox = provider.make(sandbox_timeout=3600)
        await sandbox.provision()
        ident = sandbox.sandbox_id
        rounds = await _drain(wait)
        if held == "kept":
            kept.append(sandbox)
        else:
            del sandbox
            gc.collect()
        return ident, rounds

    with warnings.catch_warnings():
        warnings.filterwarnings("error", ".*shutdown_asyncgens", ResourceWarning)
        ident, rounds = asyncio.run(main())
    assert rounds <= 3
    assert service.state(ident) is None and service.sandboxes() == {}


def _run_by_hand(main, shutdown):
    """Runs `main()` on a loop of its own, then ends that loop as an application may without
    asyncio.run: its asynchronous generators shut down, then closed; with ResourceWarning an error for
    what is refused there."""
    loop = asyncio.new_event_loop()
    with warnings.catch_warnings():
        warnings.filterwarnings("error", ".*shutdown_asyncgens", ResourceWarning)
        try:
            result = loop.run_until_complete(main())
            if shutdown == "cancel every task first":
                loop.run_until_complete(_drain("gather"))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
    return result


@pytest.mark.parametrize("shutdown", ["shutdown_asyncgens", "cancel every task first"])
def test_a_loop_shut_down_by_hand_kills_every_sandbox_it_held(provider, logs, shutdown):
    """run_until_complete(main()), shutdown_asyncgens(), close(): the sandboxes kept by the program, one
    dropped as main returns and one whose instance main let go with its frame are all killed before the
    loop's asynchronous generators are shut down, none refused there."""
    service = provider.service
    kept = []

    async def main():
        idents = []
        for how in ("kept", "dropped", "local"):
            sandbox = provider.make(sandbox_timeout=3600)
            await sandbox.provision()
            idents.append(sandbox.sandbox_id)
            if how == "kept":
                kept.append(sandbox)
            elif how == "dropped":
                del sandbox
        return idents

    ran = {}

    def run():
        ran["idents"] = _run_by_hand(main, shutdown)
        kept.clear()

    _, left_open, unraisable = _run_watched(run)
    idents = ran["idents"]
    # Every instance's connections were closed with its sandbox, before the loop was.
    assert left_open == [] and unraisable == []
    assert len(set(idents)) == 3
    assert [service.state(ident) for ident in idents] == [None] * 3 and service.sandboxes() == {}
    assert not logs.lines("sandbox_kill_at_loop_end_failed") + logs.lines("sandbox_kill_when_dropped_failed")
