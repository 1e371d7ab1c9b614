"""The life that both remote providers share: a create followed to its end whatever stops its caller,
the sandbox of an abandoned attempt killed, a destroy that finishes its kill under cancellation, an
instance provisioned again after destroy, a program stopped at any point leaving no sandbox that
outlives a lease, failures of an unreachable service told in one line, the ids that the services'
answers give checked alike by both providers, and a failed create's error that reaches no credential.
Each case runs against both stand-ins with the real SDKs (support/e2b_service.py,
support/opensandbox_service.py); the hold of a live sandbox is tested in test_remote_hold.py."""
import asyncio
import contextlib
import json
import logging
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import traceback
from pathlib import Path

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.observability import logging as kit_logging

from support.kit_log import logger_level
from support.ports import refusing_port
from support.remote_providers import E2B, LEASE, OpenSandbox, asked_lifetimes, extensions, routes
from support.secrets import assert_masked_in, assert_unreachable
from support.waiting import from_child, leftover_tasks, rest_of_output, wait_for, wait_until

# ---- destroy --------------------------------------------------------------------------------------------


def test_a_destroy_cancelled_while_it_kills_still_kills_the_sandbox(provider, logs):
    service = provider.service
    sandbox = provider.make()

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        gate = service.hold("kill")
        task = asyncio.ensure_future(sandbox.destroy())
        while not routes(service, "kill"):
            await asyncio.sleep(0.02)
        task.cancel()
        await asyncio.sleep(0.2)
        waiting = not task.done()
        gate.release()
        with pytest.raises(asyncio.CancelledError):
            await task
        return ident, waiting

    ident, waiting = asyncio.run(main())
    assert waiting, "the cancelled destroy ended before its kill"
    assert ident not in service.sandboxes()
    assert sandbox._sandbox is None


def test_a_destroy_during_the_create_waits_for_it_and_kills_what_it_made(provider, logs):
    """The release of a client (a signal, a session's end) destroys a sandbox that may still be in
    its create: the create is followed to its end and its sandbox killed, with the pool still open."""
    service = provider.service
    gate = service.hold("create")
    sandbox = provider.make()

    async def main():
        provisioning = asyncio.ensure_future(sandbox.provision())
        while not routes(service, "create"):
            await asyncio.sleep(0.02)
        destroying = asyncio.ensure_future(sandbox.destroy())
        await asyncio.sleep(0.2)
        waiting = not destroying.done()
        gate.release()
        await destroying
        # The provisioning gives up without a retry that would make another sandbox.
        with pytest.raises(E.SandboxRejectedError):
            await provisioning
        return waiting

    assert asyncio.run(main()) is True
    assert service.sandboxes() == {}
    assert routes(service, "create") == ["create"]
    (line,) = logs.lines("sandbox_attempt_discarded")
    assert line["backend"] == provider.kind.name and line["sandbox_id"]
    assert logs.lines("sandbox_attempt_discard_failed") == []


def test_a_discard_whose_kill_fails_names_the_sandbox_and_finds_it_by_its_tag(provider, no_pauses, logs,
                                                                            monkeypatch):
    service = provider.service
    image = provider.kind.without_live_view(service)
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.fail("kill", 500, times=3, message="kill refused", **({"headers": {"Should-Retry": "false"}}
                                                                  if provider.kind is E2B else {}))
    sandbox = provider.make(sandbox_image=image)
    with pytest.raises(E.SandboxProvisionError):
        asyncio.run(sandbox.provision())
    (failed,) = logs.lines("sandbox_attempt_discard_failed")
    (reaped,) = logs.lines("sandbox_orphan_reaped")
    assert failed["sandbox_id"] and failed["sandbox_id"] == reaped["sandbox_id"]
    # Killed by the lookup of its tag: no end names it as left running.
    assert service.sandboxes() == {} and logs.lines("sandboxes_left_to_lease") == []


def test_a_discard_that_finds_its_sandbox_gone_is_no_failure(provider, no_pauses, logs, monkeypatch):
    """The service no longer has the sandbox (its kill answers 404, as one gone meanwhile does): nothing
    is left behind, so no warning with the SDK's traceback."""
    service = provider.service
    image = provider.kind.without_live_view(service)
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.fail("kill", 404, message="sandbox not found", after_effect=True)
    sandbox = provider.make(sandbox_image=image)
    with pytest.raises(E.SandboxProvisionError):
        asyncio.run(sandbox.provision())
    assert logs.lines("sandbox_attempt_discard_failed") == [] and logs.lines("sandbox_orphan_reaped") == []
    # E2B's SDK itself answers a 404 as "nothing to kill"; OpenSandbox's raises it.
    (line,) = logs.lines("sandbox_attempt_gone") + logs.lines("sandbox_attempt_discarded")
    assert line["sandbox_id"] and "exception" not in line
    assert service.sandboxes() == {}


# ---- kills and lookups that fail for a moment ---------------------------------------------------------


@pytest.mark.parametrize("fault, kills, retried, ended", [
    ({"status": 500}, 2, {"e2b": 1, "opensandbox": 1}, True),
    # Never resent by the SDK beneath the kit's tries: the kit's schedule is the only one.
    ({"status": 503}, 2, {"e2b": 1, "opensandbox": 1}, True),
    ({"cut": True}, 2, {"e2b": 1, "opensandbox": 1}, True),
    ({"status": 500, "times": 5}, 3, {"e2b": 2, "opensandbox": 2}, False),
    ({"status": 403}, 1, {"e2b": 0, "opensandbox": 0}, False),
], ids=["500", "503", "cut", "500-every-time", "403"])
def test_a_kill_that_fails_for_a_moment_is_sent_again_within_a_bound(provider, no_pauses, logs, fault, kills,
                                                                    retried, ended):
    """The kill at the end of a sandbox's use (destroy) that fails for a reason that can pass is sent
    again on the provisioning retry policy's schedule, 3 attempts at most; a refusal is not."""
    service = provider.service
    sandbox = provider.make()

    async def main():
        await sandbox.provision()
        service.fail("kill", **fault, headers=provider.kind.final)
        ident = sandbox.sandbox_id
        await sandbox.destroy()
        return ident

    ident = asyncio.run(main())
    assert routes(service, "kill") == ["kill"] * kills
    lines = logs.lines("sandbox_call_retrying")
    assert [(line["call"], line["sandbox_id"], line["attempt"]) for line in lines] == [
        ("kill", ident, n) for n in range(1, retried[provider.kind.name] + 1)]
    # Pauses of 2-3 s, then 4-5 s, as the provisioning retry policy's.
    assert [int(line["pause_seconds"]) // 2 for line in lines] == [1, 2][:len(lines)]
    failed = logs.lines("sandbox_destroy_failed") + logs.lines("sandbox_destroy_error")
    assert (service.sandboxes() == {}, len(failed)) == (ended, 0 if ended else 1)
    # A sandbox the destroy left running is named by the loop's end, as one its own kill left.
    named = [line["sandboxes"] for line in logs.lines("sandboxes_left_to_lease")]
    assert named == ([] if ended else [[f"{provider.kind.name} {ident}"]])
    service.kill_all()


def test_a_lookup_that_fails_for_a_moment_still_finds_a_failed_creates_sandbox(provider, no_pauses, logs,
                                                                             monkeypatch):
    """A create that made its sandbox but lost its answer, then a first lookup of its tag that fails:
    the lookup is sent again and the sandbox killed before the provisioning's failure leaves."""
    service = provider.service
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.fail("create", 500, after_effect=True, headers=provider.kind.final)
    service.fail("list", 500, headers=provider.kind.final)
    sandbox = provider.make()
    with pytest.raises(E.SandboxProvisionError):
        asyncio.run(sandbox.provision())
    assert service.sandboxes() == {}
    assert routes(service, "list")[:2] == ["list", "list"]
    (retried,) = logs.lines("sandbox_call_retrying")
    assert retried["call"] == "list"
    (reaped,) = logs.lines("sandbox_orphan_reaped")
    assert reaped["sandbox_id"] and logs.lines("sandbox_orphan_reap_failed") == []


@pytest.mark.parametrize("provider", [OpenSandbox], indirect=True)
@pytest.mark.parametrize("sdk_kill", [None, 500], ids=["the SDK's kill answered", "the SDK's kill failing"])
def test_a_create_that_fails_after_its_answer_has_its_sandbox_killed_by_its_id(provider, no_pauses, logs,
                                                                            monkeypatch, sdk_kill):
    """The service made the sandbox and answered, then the SDK's lookups of its endpoints fail and the
    SDK kills it itself (or fails to): the kit kills it by the answer's id, never looks the attempt's
    tag up, and the provisioning fails with the create's error."""
    service = provider.service
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.fail("endpoint", 500, times=2)
    if sdk_kill:
        service.fail("kill", sdk_kill)
    sandbox = provider.make()
    with pytest.raises(E.SandboxProvisionError):
        asyncio.run(sandbox.provision())
    ident, = {r.path.split("/")[3] for r in service.requests if r.route == "endpoint"}
    assert service.sandboxes() == {}
    # The SDK's own kill, then the kit's.
    assert [r.path for r in service.requests if r.route == "kill"] == [f"/v1/sandboxes/{ident}"] * 2
    assert routes(service, "list") == []
    (killed,) = logs.lines("sandbox_attempt_discarded" if sdk_kill else "sandbox_attempt_gone")
    assert killed["sandbox_id"] == ident


# How each service fails a create after it made the sandbox and answered: OpenSandbox's lookups of the
# new sandbox's endpoints, E2B's start of the desktop's X server (the desktop SDK's first command).
FAILED_AFTER_ANSWER = {"opensandbox": ("endpoint", 500, 2), "e2b": ("process.Start", 500, 1)}


def test_a_create_that_fails_after_its_answer_lets_its_error_reach_no_credential(provider, no_pauses, monkeypatch):
    """Whatever the application walks from the provisioning's error (its chain, args, attributes,
    and on through what they hold), no credential of the instance's is there: what tells the kit the
    made sandbox's id is that id alone. The sandbox is killed all the same."""
    service = provider.service
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    route, status, times = FAILED_AFTER_ANSWER[provider.kind.name]
    service.fail(route, status, times=times)
    sandbox = provider.make()
    with pytest.raises(E.SandboxProvisionError) as info:
        asyncio.run(sandbox.provision())
    assert routes(service, "create") == ["create"]
    assert service.sandboxes() == {}
    assert_unreachable(info.value, service.api_key)
    made = [exc._tolvacu_made_sandbox for exc in chain_of(info.value) if hasattr(exc, "_tolvacu_made_sandbox")]
    if provider.kind is OpenSandbox:
        # The id of the sandbox the answer named, with its backend, is all the mark holds; the kit's
        # kill goes by that id (after the SDK's own).
        ident, = {r.path.split("/")[3] for r in service.requests if r.route == "endpoint"}
        assert made == [("opensandbox", ident)]
        assert [r.path for r in service.requests if r.route == "kill"] == [f"/v1/sandboxes/{ident}"] * 2
    else:
        # The desktop SDK kills the sandbox it made before it raises; the kit's lookup of the tag
        # finds nothing left.
        assert service.unmet_failures() == {} and made == []
        assert routes(service, "kill") == ["kill"] and "list" in routes(service, "list")


# ---- the ids the services' answers give ------------------------------------------------------------------

# Ids a service's answer may give that neither provider takes, each made from the sandbox's own id (an
# answer of the stand-in names it so), and what the refusal says of it, the same on either provider.
OTHER = "holds a character other than ASCII letters, digits, \"-\", \"_\" and \".\" (at index 8)"
REFUSED_IDS = {
    "too long": (lambda ident: (ident * 20)[:257], "the id has 257 characters, over the bound of 256"),
    "empty": (lambda ident: "", "the id is empty"),
    "dot segment": (lambda ident: f"../{ident}", "the id does not begin with an ASCII letter or digit"),
    "option": (lambda ident: f"-{ident}", "the id does not begin with an ASCII letter or digit"),
    "path separator": (lambda ident: f"{ident[:8]}/kill", f"the id {OTHER}"),
    "space": (lambda ident: f"{ident[:8]} {ident}", f"the id {OTHER}"),
    "line break": (lambda ident: f"{ident[:8]}\n{ident}", f"the id {OTHER}"),
    "not ASCII": (lambda ident: f"{ident[:8]}\u00fc{ident}", f"the id {OTHER}"),
}


@pytest.mark.parametrize("name, problem", REFUSED_IDS.values(), ids=REFUSED_IDS)
def test_a_listed_id_the_kit_does_not_take_is_refused_alike_and_never_named(provider, no_pauses, logs,
                                                                          monkeypatch, name, problem):
    """A lookup of a failed create's tag whose answer names the sandbox by an id neither provider
    takes: each lookup says so in the same words on either provider, nothing is sent with that id and
    no line names it; the sandbox is left to the lifetime its create asked for (at most a lease)."""
    service = provider.service
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.fail("create", 500, after_effect=True, headers=provider.kind.final)
    service.misname("list", name)
    with pytest.raises(E.SandboxProvisionError):
        asyncio.run(provider.make().provision())
    (ident,) = service.sandboxes()
    refusals = logs.lines("sandbox_answer_refused")
    assert len(refusals) == len(routes(service, "list")) >= 1
    assert {(line["backend"], line["answer"], line["problem"]) for line in refusals} == {
        (provider.kind.name, "list", problem)}
    assert routes(service, "kill") == [] and 0 < max(asked_lifetimes(service)) <= LEASE
    said = name(ident)
    if said:
        assert all(said not in json.dumps(line, ensure_ascii=False) for line in logs.lines())
    service.kill_all()


@pytest.mark.parametrize("provider", [OpenSandbox], indirect=True)
@pytest.mark.parametrize("shown", ["too long", "option", "path separator"])
def test_a_create_answer_naming_an_id_the_kit_does_not_take_is_no_sandbox_of_that_id(provider, no_pauses, logs,
                                                                                     monkeypatch, shown):
    """The create's answer names the new sandbox by an id the kit does not take: the provisioning fails
    with the refusal, which names no sandbox, and the one made is found by the attempt's tag and
    killed by its own id. (E2B's SDK goes to the new sandbox by the answered id before it gives the
    kit a handle, so there an id it cannot reach fails in the SDK first.)"""
    name, problem = REFUSED_IDS[shown]
    service = provider.service
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.misname("create", name)
    with pytest.raises(E.SandboxProvisionError) as info:
        asyncio.run(provider.make().provision())
    assert [exc for exc in chain_of(info.value) if hasattr(exc, "_tolvacu_made_sandbox")] == []
    assert str(info.value).startswith("The opensandbox service answered the create with a sandbox id the kit does "
                                      f"not take: {problem}. ")
    (reaped,) = logs.lines("sandbox_orphan_reaped")
    ident = reaped["sandbox_id"]
    assert service.sandboxes() == {} and f"/v1/sandboxes/{ident}" in [r.path for r in service.requests
                                                                       if r.route == "kill"]
    assert all(name(ident) not in json.dumps(line, ensure_ascii=False) for line in logs.lines())


# Snapshot ids a capture's answer may give that neither provider takes, each made from the snapshot's own
# id. E2B's SDK hands on whatever the answer's "snapshotID" held, a number among it; OpenSandbox's model
# refuses a non-str itself, so the number is E2B's case alone.
REFUSED_SNAPSHOT_IDS = {
    "dot segment": lambda own: f"../{own}",
    "path separator": lambda own: f"{own[:8]}/{own}",
    "line break": lambda own: f"{own}\n",
    "too long": lambda own: (own * 20)[:300],
    "empty": lambda own: "",
    "number": lambda own: 7,
}
SNAPSHOT_ANSWERS = [pytest.param(kind, shown, id=f"{kind.name}-{shown}") for kind in (E2B, OpenSandbox)
                    for shown in REFUSED_SNAPSHOT_IDS if kind is E2B or shown != "number"]


@pytest.mark.parametrize("provider, shown", SNAPSHOT_ANSWERS, indirect=["provider"])
def test_a_snapshot_answer_naming_an_id_the_kit_does_not_take_fails_the_capture_before_anything_names_it(
        provider, logs, shown):
    """The capture's answer names the new snapshot by an id that no resume token of the provider could
    hold: the snapshot fails with a SnapshotError that says so without the id, no request goes out
    with it (no poll of it, no delete of it) and no line names it. The snapshot the service stored
    under its own id stays there."""
    name = REFUSED_SNAPSHOT_IDS[shown]
    service = provider.service
    sandbox = provider.make()

    async def main():
        await sandbox.provision()
        try:
            service.misname("snapshot", name)
            with pytest.raises(E.SnapshotError) as info:
                await sandbox.snapshot()
            return info.value
        finally:
            await sandbox.destroy()

    error = asyncio.run(main())
    backend = provider.kind.name
    (own,) = service.snapshots()
    said = name(own)
    assert type(error) is E.SnapshotError and error.debug_info["operation"] == f"{backend}.create_snapshot"
    if said == "":
        assert error.debug_info["error_type"] == "missing_snapshot_id"
        assert error.debug_info["original_message"] == "create_snapshot succeeded but returned no snapshot id"
    else:
        assert error.debug_info["error_type"] == "invalid_snapshot_id"
        assert str(error).startswith(f"The {backend} service answered the snapshot's create with an id the kit "
                                     "does not take: the id must ")
    assert routes(service, "snapshot") == ["snapshot"]
    assert [r for r in service.requests if r.route in ("get_snapshot", "delete_snapshot", "list_snapshots")] == []
    if isinstance(said, str) and said:
        assert said not in str(error) and said not in json.dumps(error.debug_info, ensure_ascii=False)
        assert [r.path for r in service.requests if said in r.path or said in json.dumps(r.query)] == []
        assert [r.getMessage() for r in logs.records if said in r.getMessage()] == []
    assert [r.path for r in service.requests if own in r.path] == []
    assert [r.getMessage() for r in logs.records if own in r.getMessage()] == []


# ---- what stops a provisioning after its create answered ----------------------------------------------


def arrived(service, route):
    """Whether a request of `route` (a lifecycle route, or the daemon's command route) has arrived."""
    if route == "execd.command":
        return any(r.path == "/command" for r in service.daemon_requests)
    return bool(routes(service, route))


@pytest.mark.parametrize("provider, route", [(E2B, "list"), (OpenSandbox, "list"), (OpenSandbox, "execd.command")],
                         indirect=["provider"], ids=["e2b-lookup", "opensandbox-lookup", "opensandbox-bring-up"])
@pytest.mark.parametrize("stop", ["destroy", "timeout"])
def test_a_provisioning_stopped_after_its_create_answered_leaves_no_sandbox(provider, logs, route, stop):
    """Stopped during the lookup of the attempt's tag right after the create, or during the desktop's
    bring-up: by a destroy (the provisioning ends refused, and no retry makes another sandbox), or by
    the caller's own time-out (the adopted sandbox is killed as one still in its create would be)."""
    service = provider.service
    gate = service.hold(route)
    sandbox = provider.make()

    async def main():
        limit = asyncio.timeout(None)

        async def provision():
            async with limit:
                await sandbox.provision()

        provisioning = asyncio.ensure_future(provision())
        await wait_for(lambda: arrived(service, route) or provisioning.done(), "the held request")
        if stop == "destroy":
            destroying = asyncio.ensure_future(sandbox.destroy())
        else:
            limit.reschedule(asyncio.get_running_loop().time())
        await asyncio.sleep(0.2)
        gate.release()
        if stop == "destroy":
            await destroying
        with pytest.raises(E.SandboxRejectedError if stop == "destroy" else TimeoutError):
            await provisioning
        # Nothing left, before any (further) destroy.
        return dict(service.sandboxes()), leftover_tasks()

    assert asyncio.run(main()) == ({}, set())
    assert routes(service, "create") == ["create"]
    assert logs.lines("sandbox_provisioned") == [] and (sandbox._sandbox, sandbox.stream_url) == (None, None)
    # One kill, and no failed one reported: a destroy does not kill again what the attempt killed.
    assert routes(service, "kill") == ["kill"]
    assert [line for line in logs.lines() if line.get("event", "").startswith("sandbox_destroy_")] == []

# ---- provisioned again after destroy --------------------------------------------------------------------


@pytest.mark.parametrize("before", ["provisioned", "create in flight", "retry pending"])
@pytest.mark.parametrize("again", ["provision", "resume_from"])
def test_a_destroyed_instance_provisioned_again_gets_a_new_sandbox_and_hold(provider, monkeypatch, before, again):
    """A destroy ends only what is in flight when it comes (a provisioning whose create it overtook, or
    one waiting to retry a refused create, ends refused without another create): provisioned or resumed
    afterwards, the instance makes a new sandbox and holds it."""
    service = provider.service
    source = provider.make()
    sandbox = provider.make(sandbox_timeout=3600)

    async def main():
        ref = None
        if again == "resume_from":
            await source.provision()
            ref = await source.snapshot()
            await source.destroy()
        first = None
        if before == "provisioned":
            await sandbox.provision()
            first = sandbox.sandbox_id
            await sandbox.destroy()
        else:
            creates = len(routes(service, "create"))
            if before == "create in flight":
                gate = service.hold("create")
                arrived = gate.arrived.is_set
            else:
                service.fail("create", 429, headers=provider.kind.final)
                pausing, go = asyncio.Event(), asyncio.Event()

                async def pause(seconds):
                    pausing.set()
                    await go.wait()

                monkeypatch.setattr(type(sandbox).provision.retry, "sleep", pause)
                arrived = pausing.is_set
            provisioning = asyncio.ensure_future(sandbox.provision())
            await wait_for(arrived, "the provisioning to be under way")
            destroying = asyncio.ensure_future(sandbox.destroy())
            await asyncio.sleep(0.2)
            if before == "create in flight":
                gate.release()
            else:
                go.set()
            await destroying
            with pytest.raises(E.SandboxRejectedError):
                await provisioning
            assert len(routes(service, "create")) == creates + 1
        await (sandbox.resume_from(ref) if ref else sandbox.provision())
        second = sandbox.sandbox_id
        running = service.state(second) is not None
        held = len(extensions(provider, second))
        await sandbox.destroy()
        if ref:
            await provider.make().delete_snapshot(ref)
        return first, second, running, held, leftover_tasks()

    first, second, running, held, tasks = asyncio.run(main())
    assert second and second != first and running and held == 1
    assert service.sandboxes() == {} and service.snapshots() == {} and tasks == set()


@pytest.mark.parametrize("calls", ["in a row", "at once"])
def test_an_instance_provisioned_twice_holds_one_sandbox_and_its_destroy_leaves_none(provider, calls):
    """Provisioned again while it holds a sandbox, the instance first gives that one back (killed, its
    hold ended); a provisioning that starts while another is under way is refused at once, before any
    create. Either way one sandbox runs, held, and destroy leaves none."""
    service = provider.service
    sandbox = provider.make()

    async def main():
        if calls == "in a row":
            await sandbox.provision()
            outcomes = [sandbox.sandbox_id]
            await sandbox.provision()
        else:
            outcomes = await asyncio.gather(sandbox.provision(), sandbox.provision(), return_exceptions=True)
        held, alive = sandbox.sandbox_id, dict(service.sandboxes())
        await sandbox.destroy()
        return outcomes, held, alive, leftover_tasks()

    outcomes, held, alive, tasks = asyncio.run(main())
    assert list(alive) == [held]
    if calls == "in a row":
        assert outcomes[0] != held and routes(service, "create", "kill") == ["create", "kill", "create", "kill"]
        # The first sandbox's hold ended with it: nothing renews it after its kill.
        assert [r.route for r in service.requests if f"/{outcomes[0]}" in r.path][-1:] == ["kill"]
    else:
        assert outcomes[0] is None and type(outcomes[1]) is E.SandboxRejectedError
        assert "already being provisioned" in str(outcomes[1])
        assert routes(service, "create") == ["create"]
    assert service.sandboxes() == {} and tasks == set()


# ---- creates that end after every lookup ----------------------------------------------------------------


def test_a_create_that_ends_after_every_lookup_is_killed_at_destroy(provider, no_pauses, logs, monkeypatch):
    """The first create ends on the service after the client gave up on it and after the three lookups
    of its tag: the retry's sandbox serves the provisioning, and the late one is found when the
    sandbox is destroyed (till then, and were the program killed, its lifetime bounds it)."""
    service = provider.service
    let_go, fields = provider.kind.late_create(service, monkeypatch)
    sandbox = provider.make(sandbox_timeout=3600, **fields)

    async def main():
        await sandbox.provision()
        kept = sandbox.sandbox_id
        let_go()
        await wait_for(service.idle, "the late create to end")
        alive = dict(service.sandboxes())
        await sandbox.destroy()
        return kept, alive

    kept, alive = asyncio.run(main())
    (late,) = set(alive) - {kept}
    assert routes(service, "create")[-1:] == ["create"] and max(asked_lifetimes(service)) <= LEASE
    assert late in [line["sandbox_id"] for line in logs.lines("sandbox_orphan_reaped")]
    assert service.sandboxes() == {}


# ---- every sandbox of a tag -------------------------------------------------------------------------------


@pytest.mark.parametrize("provider", [E2B], indirect=True)
@pytest.mark.parametrize("answers, failed", [(3, False), (4, True)], ids=["twins-of-a-create", "reap"])
def test_every_sandbox_of_a_tag_gets_its_kill_when_one_kill_fails(provider, no_pauses, logs, monkeypatch, answers,
                                                                  failed):
    """The service made a sandbox for each send of one create (its transport resends a 502, and this
    service keeps no idempotency key): after a create that finally succeeded its twins are killed, after
    one that failed every sandbox of its tag, each kill tried though an earlier one failed."""
    service = provider.service
    service.idempotency = False
    monkeypatch.setattr(type(provider.make()).provision.retry, "stop", lambda state: True)
    service.fail("create", 502, after_effect=True, times=answers)
    service.fail("kill", 500, times=3, message="kill refused")
    sandbox = provider.make()

    async def main():
        outcome = await asyncio.gather(sandbox.provision(), return_exceptions=True)
        kept = sandbox.sandbox_id
        await sandbox.destroy()
        return outcome[0], kept

    outcome, kept = asyncio.run(main())
    assert (outcome is None, kept is None) == (not failed, failed)
    assert isinstance(outcome, E.SandboxProvisionError) is failed
    # Four sends, four sandboxes: each other than the one kept gets a kill, the first one refused on
    # each of its 3 attempts (and destroy kills the one kept).
    assert len(routes(service, "create")) == 4 and len(routes(service, "kill")) == 6
    (refused,) = [line for line in logs.lines("sandbox_orphan_reap_failed") if line.get("sandbox_id")]
    assert list(service.sandboxes()) == [refused["sandbox_id"]]
    assert len(logs.lines("sandbox_orphan_reaped")) == (3 if failed else 2)


# ---- Ctrl-C during provisioning -------------------------------------------------------------------------

# A plain program: one run of the client (or, told so, one provisioning of the sandbox alone, or a run
# whose stream it reads one event of and then leaves), stopped by the person at the keyboard or by the
# system, or ending on its own.
PROGRAM = textwrap.dedent('''
    from support import signal_witness  # noqa: F401  (tells each Ctrl-C taken)
    import asyncio, json, signal, socket, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    fields, how = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    if how.get("resolve"):
        # The E2B stand-in's live view, reached as from the internet (as the e2b_live_view fixture has it).
        sys.path.insert(0, how["resolve"]["support"])
        from support.e2b_service import resolving
        socket.getaddrinfo = resolving(how["resolve"]["domain"], tuple(how["resolve"]["front"]))
    from tolva_computer_use import TolvaComputerUseClient
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.registry import get_registry
    config = TolvaComputerUseConfig(**fields)
    kept = []

    async def leave_a_stream(left):
        stream = await TolvaComputerUseClient(config).run("open the editor")
        async for event in stream:
            break
        if left == "kept":
            kept.append(stream)
        elif left == "collected":
            del stream
            print("dropped", flush=True)
            await asyncio.sleep(300)

    if how.get("provision"):
        work = get_registry().resolve_sandbox(config.sandbox, config).provision()
    elif how.get("stream"):
        work = leave_a_stream(how["stream"])
    else:
        work = TolvaComputerUseClient(config).run_once("open the editor")
    print("ready", flush=True)
    try:
        if how.get("by_hand"):
            # As an application without asyncio.run ends its loop.
            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(work)
                loop.run_until_complete(loop.shutdown_asyncgens())
            finally:
                loop.close()
        else:
            asyncio.run(work)
    except BaseException as e:
        print("ended", type(e).__name__, flush=True)
    else:
        print("ended", flush=True)
''')


def start_program(provider, tmp_path, provision=False, live_view=False, stream=None, flags=(), by_hand=False,
                  **fields):
    """The program, started on the provider's stand-in and ready to run; `live_view` makes the E2B
    stand-in's live view reachable from it; `by_hand`: its loop ended without asyncio.run. Its
    temporary directory is the test's short area (the `short_tmp` fixture, tempfile's now), so that
    what a program stopped hard leaves there (a recording's directory) goes with the test."""
    service = provider.service
    fields = {**provider.fields, "openai_api_key": "sk-test", "artifact": "local",
              "local_artifact_dir": str(tmp_path / "artifacts"), **fields}
    how = {"provision": provision, "stream": stream, "by_hand": by_hand}
    env = dict(os.environ, TMPDIR=tempfile.gettempdir())
    if live_view and provider.kind is E2B:
        how["resolve"] = {"support": str(Path(__file__).resolve().parents[1]), "domain": service.domain,
                          "front": list(service.front_address)}
        env["SSL_CERT_FILE"] = str(service.trust_file)
    child = subprocess.Popen([sys.executable, *flags, "-c", PROGRAM, json.dumps(fields), json.dumps(how)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                             start_new_session=True)
    assert child.stdout.readline().strip() == "ready", child.communicate()[1][-3000:]
    return child


def interrupt(child, times, last_taken=False):
    """Ctrl-C `times` times, each once the program has taken the one before (two sent close together
    may reach it as one); with `last_taken`, returns once it has taken the last one too."""
    for sent in range(1, times + 1):
        child.send_signal(signal.SIGINT)
        if sent < times or last_taken:
            line = from_child(child, child.stdout.readline, "the program taking a Ctrl-C", timeout=60)
            assert line == "signal taken SIGINT\n", line


@contextlib.contextmanager
def ended_at_last(child):
    """Kills the program when the test leaves it running."""
    try:
        yield
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


@pytest.mark.usefixtures("short_tmp")
def test_ctrl_c_during_the_create_leaves_no_sandbox_when_the_program_ends(provider, tmp_path):
    service = provider.service
    gate = service.hold("create")
    child = start_program(provider, tmp_path)
    with ended_at_last(child):
        wait_until(lambda: routes(service, "create") or child.poll() is not None, "the create to arrive")
        assert child.poll() is None
        interrupt(child, 1, last_taken=True)
        # The program waits for the create it started (a second Ctrl-C would stop it at once).
        assert child.poll() is None
        gate.release()
        out, err = rest_of_output(child, timeout=40)
    assert "ended" in out, err
    assert service.sandboxes() == {}, err[-3000:]
    assert "cannot schedule new futures" not in err


@pytest.mark.usefixtures("short_tmp")
# Without a client's handlers (provision) the second Ctrl-C reaches the shutdown; with them, the first.
@pytest.mark.parametrize("provision, interrupts", [(True, 2), (False, 1)], ids=["provision", "run_once"])
def test_ctrl_c_during_the_reap_of_a_failed_create_still_kills_what_it_made(provider, tmp_path, provision,
                                                                           interrupts):
    """The create failed after it had made its sandbox; the program is interrupted while the reap's
    first lookup is under way, as often as it takes to reach the event loop's shutdown, which cancels
    every task once: the reap goes on through it and kills the sandbox before the program ends."""
    service = provider.service
    service.fail("create", 500, after_effect=True, headers=provider.kind.final)
    gate = service.hold("list")
    child = start_program(provider, tmp_path, provision=provision)
    with ended_at_last(child):
        wait_until(lambda: gate.arrived.is_set() or child.poll() is not None, "the reap's lookup")
        assert child.poll() is None
        interrupt(child, interrupts)
        gate.release()
        out, err = rest_of_output(child, timeout=60)
    assert "ended" in out, err
    assert service.sandboxes() == {}, err[-3000:]


@pytest.mark.usefixtures("short_tmp")
@pytest.mark.parametrize("when, stop", [("task", "SIGKILL"), ("create", "SIGKILL"), ("create", "Ctrl-C x2"),
                                        ("create", "Ctrl-C x3")])
def test_a_program_stopped_hard_leaves_no_sandbox_that_outlives_a_lease(provider, tmp_path, server, wire, when,
                                                                       stop):
    """Whatever sandbox_timeout says (an hour here), the sandbox of a program that ran no clean-up
    (killed while its task ran or while its create was in flight, or stopped by a second Ctrl-C,
    which ends it at once) ends within a lease."""
    service = provider.service
    gate = service.hold("create") if when == "create" else None
    if when == "task":
        server.hold()
        server.answer(wire.response(wire.message("never sent")))
    child = start_program(provider, tmp_path, live_view=True, sandbox_timeout=3600)
    with ended_at_last(child):
        if gate is not None:
            wait_until(lambda: gate.arrived.is_set() or child.poll() is not None, "the create to arrive")
        else:
            # After the provisioning and the live view's recorder (each of whose Playwright calls may
            # take 30 s on a loaded machine): a bound for a slow machine, not for the kit's deadlines.
            wait_until(lambda: server.requests or child.poll() is not None, "the task's model call", timeout=300)
        assert child.poll() is None
        if stop == "SIGKILL":
            child.kill()
        else:
            interrupt(child, int(stop[-1]))
        if gate is not None:
            gate.release()
        rest_of_output(child, timeout=60)
    wait_until(service.idle, "the create the program left to end")
    for ident in service.sandboxes():
        assert service.lifetime(ident)[1] - time.time() <= LEASE
    service.advance(LEASE)
    assert service.sandboxes() == {}
    assert max(asked_lifetimes(service)) <= LEASE


@pytest.mark.usefixtures("short_tmp")
@pytest.mark.parametrize("left, by_hand", [("dropped", False), ("kept", False), ("collected", False),
                                           ("dropped", True), ("kept", True)],
                         ids=["dropped", "kept", "collected", "dropped, loop ended by hand",
                              "kept, loop ended by hand"])
def test_a_stream_left_unfinished_has_its_sandbox_destroyed_before_the_loop_is_gone(provider, tmp_path, server,
                                                                                  wire, left, by_hand):
    """`async for` over a run's stream left after the first event, its task still running: the stream
    dropped as main() returns, or kept to the end, then asyncio.run ends (or the program ends its loop
    itself: run_until_complete, shutdown_asyncgens, close); or the stream collected while the program
    goes on. Its run is cancelled and its sandbox destroyed, on the loop, before the program ends (or
    goes on), and before the loop's asynchronous generators are shut down: the program runs in
    development mode with ResourceWarning an error, and none comes of it."""
    service = provider.service
    server.hold()
    server.answer(wire.response(wire.message("never sent")))
    child = start_program(provider, tmp_path, live_view=True, stream=left, sandbox_timeout=3600,
                          flags=("-X", "dev", "-W", "error::ResourceWarning"), by_hand=by_hand)
    with ended_at_last(child):
        if left == "collected":
            assert child.stdout.readline().strip() == "dropped"
            wait_until(lambda: routes(service, "kill"), "the dropped stream's sandbox to be killed", timeout=60)
            wait_until(service.idle, "the kill to be answered")
            running = child.poll() is None
            child.kill()
            out, err = child.communicate(timeout=60)
            assert running, err[-3000:]
        else:
            out, err = child.communicate(timeout=90)
            assert out.split()[-1:] == ["ended"], err[-3000:]
    assert service.sandboxes() == {}, err[-3000:]
    assert routes(service, "kill") == ["kill"]
    assert "Task was destroyed but it is pending" not in err and "was never awaited" not in err
    assert "shutdown_asyncgens" not in err and "sandbox_destroy_error" not in err, err[-3000:]
    assert "ResourceWarning" not in err, err[-3000:]


# ---- no key in any cause ----------------------------------------------------------------------------------


def chain_of(error):
    """Every exception reachable from `error`: causes, contexts and group members."""
    found, pending = [], [error]
    while pending:
        exc = pending.pop()
        if exc is None or any(exc is f for f in found):
            continue
        found.append(exc)
        pending += [exc.__cause__, exc.__context__, *getattr(exc, "exceptions", ())]
    return found


def shown(error):
    """What a traceback and a look at each chained exception show: a codec's failure also keeps the
    text it worked on, and its reason, in fields of its own."""
    parts = ["".join(traceback.format_exception(error))]
    for exc in chain_of(error):
        parts += [repr(exc.args), repr(getattr(exc, "__notes__", [])), str(exc), repr(vars(exc))]
        parts += [repr(getattr(exc, name, None)) for name in ("object", "reason", "encoding")]
    return "\n".join(parts)


@pytest.fixture
def no_pauses(monkeypatch):
    from tolva_computer_use.sandbox.e2b import E2BSandbox
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    async def sleep(seconds):
        pass

    for cls in (E2BSandbox, OpenSandboxComputer):
        monkeypatch.setattr(cls.provision.retry, "sleep", sleep)
    return life_pauses(monkeypatch)


def life_pauses(monkeypatch):
    """The life cycle's pauses (a kill or a lookup sent again, the reap's polls) on the test's own
    thread, recorded and not slept: each still lets the loop run once. Gives the list of them."""
    slept, real_sleep, own_thread = [], asyncio.sleep, threading.get_ident()

    async def sleep(seconds, *args, **kwargs):
        if threading.get_ident() != own_thread or seconds < 0.5:
            return await real_sleep(seconds, *args, **kwargs)
        slept.append(seconds)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return slept


def echoing_failure(provider, route):
    """The service's refusal quotes the credential it was sent, as some gateways do."""
    key = provider.service.api_key
    provider.service.fail(route, 500, times=3, message=f"refused request with key {key!r} ({key})",
                          headers={"Should-Retry": "false"} if provider.kind is E2B else None)
    return key


def test_a_provider_failure_reaches_the_caller_as_the_kits_error_with_no_key_in_its_chain(provider, no_pauses):
    # The create, and for OpenSandbox the command daemon that brings the desktop up after it.
    for route in provider.kind.failing_routes:
        key = echoing_failure(provider, route)
        sandbox = provider.make()
        with pytest.raises(E.SandboxProvisionError) as info:
            asyncio.run(sandbox.provision())
        text = shown(info.value)
        assert key not in text and repr(key)[1:-1] not in text, route
        assert provider.service.sandboxes() == {}
        provider.service.reset()


def test_a_key_that_no_header_can_carry_stays_out_of_the_chain(provider, no_pauses):
    key = "k3y-\u00fc\\\"-line\nnext-part"
    sandbox = provider.make(**{"e2b_api_key" if provider.kind is E2B else "opensandbox_api_key": key})
    with pytest.raises(E.TolvaComputerUseError) as info:
        asyncio.run(sandbox.provision())
    text = shown(info.value)
    for part in ("k3y-", "next-part"):
        assert part not in text


# ---- an unreachable service -----------------------------------------------------------------------------


# A password in the service's address, written as a URL must write a newline, a backslash, a quote
# and a letter outside ASCII.
PASSWORD = "pa%0A%5C%22%C3%BCss"
PASSWORD_READ = "pa\n\\\"\u00fcss"


def test_an_unreachable_service_is_told_in_one_line_per_failure(provider, no_pauses, logs, monkeypatch):
    # Everything the process logs, the SDKs' own records included, as a handler formats it.
    records = []
    everything = logging.Handler(logging.DEBUG)
    everything.emit = lambda record: records.append((record, logging.Formatter().format(record)))
    with refusing_port() as port, contextlib.ExitStack() as levels:
        address = f"127.0.0.1:{port}"
        url = f"http://tolva:{PASSWORD}@{address}"
        if provider.kind is E2B:
            monkeypatch.setenv("E2B_API_URL", url)
            sandbox = provider.make()
        else:
            sandbox = provider.make(opensandbox_url=url)
        # The kit writes debug lines here (`logs`), and at debug it quiets no client library; one that
        # an earlier configuration of this process at a higher level quieted is let speak.
        for name in kit_logging._QUIETED_CLIENT_LOGGERS:
            levels.enter_context(logger_level(name, logging.NOTSET))
        logging.getLogger().addHandler(everything)
        try:
            with pytest.raises(E.SandboxProvisionError) as info:
                asyncio.run(sandbox.provision())
        finally:
            logging.getLogger().removeHandler(everything)
    # The error names the address it could not reach, its password masked, and what to check.
    setting = "E2B_API_URL" if provider.kind is E2B else "TOLVACU_OPENSANDBOX_URL"
    assert str(info.value).startswith(f"The sandbox service at http://***@{address} could not be reached. ")
    assert setting in str(info.value) and "\n" not in str(info.value)
    # Each attempt's lookup of what its create may have left fails the same way: one line each, at
    # info, as the attempt's own failure already says that the service is out of reach.
    reaps = logs.lines("sandbox_orphan_reap_failed")
    assert len(reaps) == 3 and {line["level"] for line in reaps} == {"info"}
    for line in reaps:
        assert "\n" not in line["error"] and ("Connect" in line["error"] or "refused" in line["error"])
        # The traceback rides along only while debug lines are written (as they are here).
        assert "Traceback" in line["exception"]
    if provider.kind is OpenSandbox:  # its SDK logs each retry of its transport, with the address
        assert any(text.startswith("retrying POST http://***@") for _, text in records)
    # Each piece on its own, so that a failure names the one that let the password out.
    pieces = [("the error", shown(info.value))]
    pieces += [(f"the kit's log line {i}", r.getMessage()) for i, r in enumerate(logs.records)]
    pieces += [(f"the record of {r.name!r} ({r.levelname}) made on thread {r.threadName!r} "
                f"at {r.pathname}:{r.lineno}", text) for r, text in records]
    assert_masked_in(pieces, PASSWORD, PASSWORD_READ)
