"""The E2B sandbox's life: construction, provisioning through a tagged create that never leaves a sandbox
behind, retries and their errors, the live view and its readiness, destroy, snapshots and resume. The
real E2B SDKs talk to the suite's loopback stand-in of E2B's service (support/e2b_service.py), whose
sandboxes are real desktops."""
import asyncio
import os
import re
import subprocess
import sys
import threading
import time
from urllib.parse import parse_qsl, urlsplit

import pytest
from e2b.exceptions import AuthenticationException, SandboxException

from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.registry import get_registry
from tolva_computer_use.sandbox import base
from tolva_computer_use.sandbox.e2b import E2BSandbox

from support import rfb
from support.namespaces import relay
from support.secrets import assert_masked
from support.waiting import wait_until


@pytest.fixture
def settings(e2b_service, clean_settings_env):
    e2b_service.requests.clear()

    def make(**fields):
        return TolvaComputerUseConfig(e2b_api_key=e2b_service.api_key, **fields)
    return make


@pytest.fixture
def pauses(monkeypatch):
    """The retry pauses of provision and resume_from, taken instead of slept."""
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    for method in ("provision", "resume_from"):
        monkeypatch.setattr(getattr(E2BSandbox, method).retry, "sleep", sleep)
    return taken


def routes(service, *names):
    return [r.route for r in service.requests if r.route in names]


def child(code, **env):
    """Runs `code` in a fresh interpreter and returns its standard output and error."""
    done = subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


# ---- construction and registration ---------------------------------------------------------------------


@pytest.mark.parametrize("fields, lifetime, template", [
    ({}, 300, "desktop"),
    ({"sandbox_timeout": 7200, "sandbox_image": "my-desktop"}, 3600, "my-desktop"),
    ({"sandbox_timeout": 1}, 1, "desktop"),
])
def test_construction_takes_the_settings_and_calls_nothing(settings, e2b_service, fields, lifetime, template, run):
    sandbox = E2BSandbox(settings(**fields))
    assert (sandbox._timeout, sandbox._template, sandbox._sandbox) == (lifetime, template, None)
    assert (sandbox.sandbox_id, sandbox.stream_url, sandbox.supports_persistence) == (None, None, True)

    async def main():
        assert await sandbox.wait_for_stream_ready(5.0) is False
        assert (await sandbox.get_environment(), await sandbox.get_current_url()) == ("linux", "")
        await sandbox.destroy()
        await sandbox.destroy()

    run(main())
    assert e2b_service.requests == []


def test_each_instance_runs_its_calls_on_two_threads_of_its_own_until_destroyed(settings, run):
    first, second = E2BSandbox(settings()), E2BSandbox(settings())
    seen, running, peak = [], [0], [0]
    lock = threading.Lock()

    def work():
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
            seen.append(threading.current_thread().name)
        time.sleep(0.05)
        with lock:
            running[0] -= 1
        return threading.get_ident()

    async def main():
        idents = await asyncio.gather(*(first._run(work) for _ in range(6)))
        other = await second._run(work)
        await first.destroy()
        with pytest.raises(RuntimeError):
            await first._run(work)
        await second.destroy()
        return set(idents), other

    idents, other = run(main())
    assert peak[0] == 2 and len(idents) == 2 and other not in idents
    assert all(name.startswith("tolvacu-e2b") for name in seen)


@pytest.mark.parametrize("call, args", [("provision", ()), ("resume_from", ("snapshot-id",))])
def test_without_a_key_in_its_settings_nothing_is_sent(settings, e2b_service, run, call, args):
    # The SDK would take the key its own environment variable holds (set here): the settings say none.
    sandbox = E2BSandbox(TolvaComputerUseConfig())
    with pytest.raises(E.ConfigError, match="^e2b_api_key is required when sandbox='e2b'"):
        run(getattr(sandbox, call)(*args))
    run(sandbox.destroy())
    assert e2b_service.requests == []


def test_importing_the_kit_registers_e2b_without_loading_its_sdk():
    out, _ = child("import sys, tolva_computer_use\n"
                   "from tolva_computer_use.registry import get_registry\n"
                   "print(list(get_registry()._sandboxes)[0], 'e2b_desktop' in sys.modules, 'e2b' in sys.modules)")
    assert out.split() == ["e2b", "False", "False"]


@pytest.mark.parametrize("missing", ["e2b_desktop", "e2b"])
def test_resolving_e2b_without_its_sdk_is_a_missing_dependency_every_time(settings, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    for _ in range(2):
        with pytest.raises(E.MissingDependencyError) as info:
            get_registry().resolve_sandbox("e2b", settings())
        assert info.value.message == (
            "The E2B sandbox (sandbox='e2b', the default) needs the e2b-desktop package, which is not installed. "
            "Install it with: pip install 'tolva-computer-use[e2b]', or choose another sandbox with TOLVACU_SANDBOX "
            "(local, opensandbox).")
        assert isinstance(info.value, ImportError)
    monkeypatch.delitem(sys.modules, missing)
    assert type(get_registry().resolve_sandbox("e2b", settings())) is E2BSandbox


@pytest.mark.parametrize("value, on", [
    ("1", True), ("true", True), ("TRUE", True), ("Yes", True), (" 1", False), ("on", False), (None, False),
])
def test_the_debug_trace_is_switched_by_the_environment_at_import(value, on):
    env = dict(os.environ)
    env.pop("TOLVACU_E2B_DEBUG", None)
    if value is not None:
        env["TOLVACU_E2B_DEBUG"] = value
    done = subprocess.run([sys.executable, "-c", "from tolva_computer_use.sandbox import e2b\n"
                           "print(e2b._DEBUG)\ne2b._dbg('kill')\ne2b._dbg('click', x=1, text=\"it's\", at=(1, 2))"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == [str(on)]
    expected = "[E2BSandbox] kill()\n[E2BSandbox] click(x=1, text=\"it's\", at=(1, 2))\n" if on else ""
    assert done.stderr == expected


# ---- provisioning ---------------------------------------------------------------------------------------


def test_a_provisioned_sandbox_carries_a_fresh_attempt_tag_and_its_live_view_answers(settings, e2b_live_view, logs,
                                                                                   run):
    service = e2b_live_view
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        metadata = service.sandboxes()[ident]
        url = sandbox.stream_url
        ready = await sandbox.wait_for_stream_ready()
        security = await asyncio.to_thread(rfb.security_types_through_live_view, url,
                                           service.live_view_address(ident))
        key = sandbox._sandbox.stream.get_auth_key()
        await sandbox.destroy()
        return ident, metadata, url, ready, security, key

    ident, metadata, url, ready, security, key = run(main())
    assert list(metadata) == ["tolvacu-attempt"] and re.fullmatch(r"[0-9a-f]{32}", metadata["tolvacu-attempt"])
    assert url.startswith(f"https://6080-{ident}.{service.domain}/vnc.html")
    assert ready is True
    # Whoever reaches the live view without its address is asked for the password that the address
    # carries, and the logs show neither.
    assert security == [rfb.VNC_AUTHENTICATION]
    assert dict(parse_qsl(urlsplit(url).query))["password"] == key
    assert_masked(logs.text(), key)
    assert service.sandboxes() == {} and sandbox.sandbox_id is None and sandbox.stream_url is None
    assert [(line["event"], line["backend"]) for line in logs.lines("sandbox_provisioned")] == [
        ("sandbox_provisioned", "e2b")]
    assert sandbox._executor._shutdown


def stop_live_view(service, sandbox_id):
    """Ends the sandbox's websockify, and with it the live view, before going on."""
    service.run(sandbox_id, "pkill -f websockify; true")
    wait_until(lambda: "websockify" not in service.run(sandbox_id, "ps ax")[1], "websockify to end")


def test_readiness_needs_the_page_not_just_a_connection(settings, e2b_live_view, run):
    """E2B's edge accepts every connection and answers 502 until the view listens: an accepted
    connection proves nothing."""
    service = e2b_live_view
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            stop_live_view(service, sandbox.sandbox_id)
            started = asyncio.get_running_loop().time()
            answer = await sandbox.wait_for_stream_ready(1.0)
            return answer, asyncio.get_running_loop().time() - started
        finally:
            await sandbox.destroy()

    answer, waited = run(main())
    assert answer is False and waited >= 1.0


def test_a_desktop_slow_to_come_up_is_waited_for_and_then_used(settings, e2b_live_view, run):
    """The display and the live view come up seconds after the create answers: the SDK's own polls
    and the live view's back-off wait for them, and the desktop then works."""
    service = e2b_live_view
    service.start_delay = 3.0
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            ready = await sandbox.wait_for_stream_ready(30.0)
            await sandbox.click(10, 20)
            shot = await sandbox.screenshot()
            return sandbox.sandbox_id, ready, shot
        finally:
            await sandbox.destroy()

    ident, ready, shot = run(main())
    polls = [c.line for c in service.commands(ident) if c.line.startswith("xdpyinfo")]
    assert ready is True and shot
    assert len(polls) > 1, "the SDK never had to wait for the display"


def test_a_live_view_that_comes_up_late_is_found_by_the_readiness_back_off(settings, e2b_live_view, run):
    service = e2b_live_view
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            stop_live_view(service, sandbox.sandbox_id)
            before = service.front_connections

            def come_up_late():
                time.sleep(1.5)
                service.run(sandbox.sandbox_id,
                            "(cd /opt/noVNC/utils && exec ./novnc_proxy --vnc localhost:5900 --listen 6080 "
                            "--web /opt/noVNC) </dev/null >/tmp/novnc-late.log 2>&1 &")

            late = threading.Thread(target=come_up_late)
            late.start()
            try:
                ready = await sandbox.wait_for_stream_ready(30.0)
            finally:
                await asyncio.to_thread(late.join)
            return ready, service.front_connections - before
        finally:
            await sandbox.destroy()

    ready, checks = run(main())
    assert ready is True
    assert checks >= 2, "the view answered at the first check: no back-off was needed"


class ConnectProxy:
    """An HTTPS proxy on loopback (HTTP CONNECT) that takes every tunnel to `target` and notes the
    authority each CONNECT asked for."""

    def __init__(self, target):
        self.target = target
        self.asked = []

    async def serve(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        self.asked.append(head.split(b" ")[1].decode())
        inner_reader, inner_writer = await asyncio.open_connection(*self.target)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(relay(reader, inner_writer), relay(inner_reader, writer))


def test_readiness_is_asked_through_the_environments_proxy(settings, e2b_live_view, monkeypatch, run):
    """Where the application reaches the internet through a proxy, the live view is checked the way
    a browser there reaches it: through the proxy, with TLS to the view's own name."""
    service = e2b_live_view
    sandbox = E2BSandbox(settings())
    proxy = ConnectProxy(service.front_address)

    async def main():
        server = await asyncio.start_server(proxy.serve, "127.0.0.1", 0)
        await sandbox.provision()
        try:
            monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}")
            for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "https_proxy"):
                monkeypatch.delenv(name, raising=False)
            return sandbox.sandbox_id, await sandbox.wait_for_stream_ready(30.0)
        finally:
            await sandbox.destroy()
            server.close()

    ident, ready = run(main())
    assert ready is True
    assert proxy.asked and set(proxy.asked) == {f"6080-{ident}.{service.domain}:443"}


@pytest.mark.parametrize("status, error, creates, lookups", [
    (401, E.SandboxAuthError, 1, 0),
    (403, E.SandboxAuthError, 1, 0),
    (400, E.SandboxRejectedError, 1, 0),
    (404, E.SandboxRejectedError, 1, 0),
    (409, E.SandboxRejectedError, 1, 0),
    (429, E.SandboxRateLimitError, 3, 0),
    (500, E.SandboxProvisionError, 3, 9),
    (503, E.SandboxProvisionError, 3, 9),
])
def test_a_refused_create_is_classified_by_its_status_and_retried_only_when_worth_it(
        settings, e2b_service, pauses, logs, run, status, error, creates, lookups):
    # As E2B's service does, the answer says whether the SDK's own retry may try again: here it may not.
    e2b_service.fail("create", status, times=3, message=f"refused for {e2b_service.api_key}",
                     headers={"Should-Retry": "false"})
    sandbox = E2BSandbox(settings())
    with pytest.raises(error) as info:
        run(sandbox.provision())
    assert type(info.value) is error
    assert info.value.debug_info["operation"] == "e2b.provision"
    assert str(info.value.__cause__).startswith(f"{status}:")
    assert routes(e2b_service, "create") == ["create"] * creates
    # A create that may have made a sandbox is followed by three lookups of its tag, a second apart.
    assert routes(e2b_service, "list") == ["list"] * lookups
    tags = [r.body["metadata"]["tolvacu-attempt"] for r in e2b_service.requests if r.route == "create"]
    assert len(set(tags)) == creates
    assert len(pauses) == creates - 1
    assert e2b_service.api_key not in logs.text() + str(info.value.debug_info)


def test_a_create_whose_answer_is_lost_has_its_sandbox_found_by_tag_and_killed(settings, e2b_service, pauses, logs,
                                                                             run):
    e2b_service.fail("create", cut=True, after_effect=True)
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            made = [r.body["metadata"]["tolvacu-attempt"] for r in e2b_service.requests if r.route == "create"]
            assert len(made) == 2 and made[0] != made[1]
            # Only the second attempt's sandbox is alive; the first was found by its tag and killed.
            assert list(e2b_service.sandboxes()) == [sandbox.sandbox_id]
            (reaped,) = logs.lines("sandbox_orphan_reaped")
            assert reaped["backend"] == "e2b" and reaped["sandbox_id"] != sandbox.sandbox_id
            # The failed attempt's reap found it at once; the successful one looked for twins of itself.
            assert routes(e2b_service, "list") == ["list", "list"]
        finally:
            await sandbox.destroy()

    run(main())


@pytest.mark.parametrize("idempotent", [True, False])
def test_a_create_that_a_gateway_refused_after_it_took_effect_leaves_one_sandbox(settings, e2b_service, logs, run,
                                                                                idempotent):
    """A gateway answers 502 without Should-Retry even when the create took effect, and the SDK's
    transport sends the create again: every send of one attempt names it by the same key, and a
    service that made two sandboxes all the same has the other one killed."""
    e2b_service.idempotency = idempotent
    e2b_service.fail("create", 502, after_effect=True)
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            creates = [r for r in e2b_service.requests if r.route == "create"]
            assert len(creates) == 2
            (key,) = {r.idempotency_key for r in creates}
            assert re.fullmatch(r"[a-z0-9-]{1,255}", key)
            assert list(e2b_service.sandboxes()) == [sandbox.sandbox_id]
            reaped = [line["sandbox_id"] for line in logs.lines("sandbox_orphan_reaped")]
            assert len(reaped) == (0 if idempotent else 1) and sandbox.sandbox_id not in reaped
        finally:
            await sandbox.destroy()

    run(main())


def test_a_create_that_ends_after_the_sdk_gave_up_on_it_has_its_sandbox_killed(settings, e2b_service, pauses, logs,
                                                                               run, monkeypatch):
    """The service finishes the create after the SDK's time-out and after the reap's last lookup: the
    create sent again under the same key is answered with that sandbox, which is killed."""
    import e2b.connection_config

    monkeypatch.setattr(e2b.connection_config, "REQUEST_TIMEOUT", 1.5)
    gate = e2b_service.hold("create")
    late = threading.Timer(4.0, gate.release)
    late.start()
    sandbox = E2BSandbox(settings())
    try:
        run(sandbox.provision())
    except E.SandboxProvisionError:
        pass  # a later attempt may time out as well on a busy machine: what counts is what is left
    finally:
        late.cancel()
        gate.release()
    first = next(r for r in e2b_service.requests if r.route == "create").body["metadata"]["tolvacu-attempt"]
    try:
        assert first not in [tag.get("tolvacu-attempt") for tag in e2b_service.sandboxes().values()]
        assert logs.lines("sandbox_orphan_reaped")
    finally:
        run(sandbox.destroy())


def test_a_cancelled_provision_ends_only_once_the_create_has_ended_and_its_sandbox_is_killed(
        settings, e2b_service, logs):
    gate = e2b_service.hold("create")
    sandbox = E2BSandbox(settings())

    async def main():
        task = asyncio.ensure_future(sandbox.provision())
        while "create" not in routes(e2b_service, "create"):
            await asyncio.sleep(0.02)
        task.cancel()
        await asyncio.sleep(0.3)
        waiting = not task.done()
        gate.release()
        with pytest.raises(asyncio.CancelledError):
            await task
        return waiting

    assert asyncio.run(main()) is True
    assert e2b_service.sandboxes() == {} and sandbox._sandbox is None
    (discarded,) = logs.lines("sandbox_attempt_discarded")
    assert discarded["backend"] == "e2b" and discarded["sandbox_id"]


def test_a_live_view_that_does_not_start_discards_each_attempts_sandbox(settings, e2b_service, pauses, logs, run):
    e2b_service.add_template("no-vnc", hidden_tools=("x11vnc",))
    sandbox = E2BSandbox(settings(sandbox_image="no-vnc"))
    with pytest.raises(E.SandboxProvisionError) as info:
        run(sandbox.provision())
    assert type(info.value) is E.SandboxProvisionError
    assert routes(e2b_service, "create") == ["create"] * 3
    assert len(logs.lines("sandbox_attempt_discarded")) == 3
    assert e2b_service.sandboxes() == {}


def test_renewals_do_not_wait_behind_the_instances_own_calls(settings, e2b_service, monkeypatch, run):
    # Leases of 2 s, while both of the instance's workers are busy for 4 s.
    monkeypatch.setattr(base, "HOLD_LEASE_SECONDS", 2)
    sandbox = E2BSandbox(settings(sandbox_timeout=3600))

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        await asyncio.gather(sandbox._run(time.sleep, 4), sandbox._run(time.sleep, 4))
        alive = e2b_service.state(ident) == "running"
        await sandbox.destroy()
        return alive

    assert run(main()) is True


def test_a_failed_kill_in_destroy_is_logged_and_destroy_goes_on(settings, e2b_service, logs, run):
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        e2b_service.fail("kill", 500, times=3, message=f"kill refused for {e2b_service.api_key}")
        await sandbox.destroy()
        return ident

    ident = run(main())
    assert sandbox.sandbox_id is None and sandbox._executor._shutdown
    (line,) = logs.lines("sandbox_destroy_failed")
    assert (line["backend"], line["sandbox_id"], line["level"]) == ("e2b", ident, "warning")
    assert e2b_service.api_key not in logs.text()


# ---- snapshots and resume -------------------------------------------------------------------------------


def test_a_snapshot_outlives_its_sandbox_and_a_new_instance_resumes_from_it(settings, e2b_live_view, logs, run):
    service = e2b_live_view
    first = E2BSandbox(settings())

    async def main():
        await first.provision()
        await first.write_file("/home/user/notes.txt", b"kept across")
        ref = await first.snapshot()
        await first.destroy()
        second = E2BSandbox(settings())
        await second.resume_from(ref)
        try:
            return ref, second.sandbox_id, await second.read_file("/home/user/notes.txt"), \
                await second.wait_for_stream_ready()
        finally:
            await second.release_ref(ref, "anything")
            await second.destroy()

    ref, resumed, content, ready = run(main())
    assert content == b"kept across" and ready is True
    assert service.snapshots() == {} and service.sandboxes() == {}
    (line,) = logs.lines("sandbox_resumed")
    assert (line["backend"], line["ref"]) == ("e2b", ref)


def test_a_resumed_desktop_comes_back_running_and_works(settings, e2b_live_view, run):
    """Snapshots are full: the desktop a snapshot brings back has its display, session and live view
    running already, so the desktop SDK meets running programs (its stream start says "already
    running"); the resumed sandbox's view, actions and screenshots work and the first one's file is
    there. The view it brought back asks for the first run's password: its VNC server is started
    again with one of the second run."""
    service = e2b_live_view
    first = E2BSandbox(settings())

    async def main():
        await first.provision()
        first_url = first.stream_url
        await first.run_command("echo kept > /home/user/first-task.txt")
        ref = await first.snapshot()
        await first.destroy()
        second = E2BSandbox(settings())
        await second.resume_from(ref)
        try:
            ready = await second.wait_for_stream_ready(30.0)
            security = await asyncio.to_thread(rfb.security_types_through_live_view, second.stream_url,
                                               service.live_view_address(second.sandbox_id))
            await second.click(40, 50)
            shot = await second.screenshot()
            kept = await second.read_file("/home/user/first-task.txt")
            return second.sandbox_id, ready, shot, kept, first_url, second.stream_url, security
        finally:
            await second.release_ref(ref, "anything")
            await second.destroy()

    resumed, ready, shot, kept, first_url, second_url, security = run(main())
    assert ready is True and shot and kept == b"kept\n"
    lines = [c.line for c in service.commands(resumed)]
    # The VNC server that came back running was stopped, and the SDK started its own, with a password.
    (vnc,) = [line for line in lines if line.startswith("x11vnc -bg")]
    assert "-usepw" in vnc and security == [rfb.VNC_AUTHENTICATION]
    passwords = [dict(parse_qsl(urlsplit(url).query))["password"] for url in (first_url, second_url)]
    assert all(passwords) and passwords[0] != passwords[1]
    assert any("xdotool" in line and "click" in line for line in lines)


def test_a_command_in_flight_goes_on_after_a_snapshot_that_paused_it(settings, e2b_service, run):
    """The source is paused while its snapshot is taken: a command running then is frozen, not
    ended, and finishes afterwards with all of its output; the snapshot holds the files of that
    moment."""
    sandbox = E2BSandbox(settings(sandbox_image="base"))
    ticks = "for i in $(seq 20); do echo $i >> /home/user/ticks; echo $i; sleep 0.05; done"

    async def main():
        await sandbox.provision()
        try:
            running = asyncio.create_task(sandbox.run_command(ticks))
            await asyncio.to_thread(wait_until, lambda: service_ticks(sandbox) >= 3, "the command to tick")
            ref = await sandbox.snapshot()
            out = await running
            return ref, out, service_ticks(sandbox)
        finally:
            await sandbox.destroy()

    def service_ticks(box):
        code, out = e2b_service.run(box.sandbox_id, "cat /home/user/ticks 2>/dev/null | wc -l")
        return int(out.strip() or 0)

    ref, out, after = run(main())
    kept = (e2b_service.root / "snapshots" / ref / "ticks").read_text().split()
    assert "exit_code=0" in out and "stdout='1\\n2\\n" in out and "20\\n'" in out
    assert after == 20
    assert 3 <= len(kept) < 20 and kept == [str(i) for i in range(1, len(kept) + 1)]


@pytest.mark.parametrize("ref, refusal", [
    ("", "names no snapshot"),
    ("../sandboxes/i0", "must be an E2B snapshot id"),
    ("a%2Fb", "must be an E2B snapshot id"),
    ("x" * 300, "of at most 256 characters"),
    (None, "must be a str"),
])
def test_a_reference_that_is_no_snapshot_id_is_refused_unsent(settings, e2b_service, run, ref, refusal):
    with pytest.raises(E.ResumeError, match=refusal):
        run(E2BSandbox(settings()).resume_from(ref))
    assert e2b_service.requests == []


def test_snapshot_and_resume_refusals(settings, e2b_service, pauses, run):
    sandbox = E2BSandbox(settings())
    with pytest.raises(E.SnapshotError, match="not running") as info:
        run(sandbox.snapshot())
    assert info.value.debug_info == {}
    with pytest.raises(E.ResumeError, match="only resume from a snapshot") as info:
        run(sandbox.resume_from("snap", "vm"))
    assert info.value.debug_info == {}
    assert e2b_service.requests == []

    # A template is no snapshot: resuming from one would restore nothing. Refused before any create.
    for ref in ("desktop", "inosuchsnapshot0000:default"):
        with pytest.raises(E.ResumeError, match=f"names '{ref}', which is not a snapshot of this E2B team"):
            run(E2BSandbox(settings()).resume_from(ref))
    assert routes(e2b_service, "create", "list_snapshots") == ["list_snapshots"] * 2

    # Every failure of a resume is a ResumeError, tried once: a refused key included.
    e2b_service.fail("list_snapshots", 401)
    with pytest.raises(E.ResumeError) as info:
        run(E2BSandbox(settings()).resume_from("inosuchsnapshot0000:default"))
    assert type(info.value) is E.ResumeError and isinstance(info.value.__cause__, AuthenticationException)
    assert info.value.debug_info["operation"] == "e2b.find_snapshot"
    assert routes(e2b_service, "create") == [] and pauses == []


def test_a_resume_whose_create_fails_is_one_resume_error(settings, e2b_service, stored_snapshot, pauses, run):
    e2b_service.fail("create", 401)
    with pytest.raises(E.ResumeError) as info:
        run(E2BSandbox(settings()).resume_from(stored_snapshot))
    assert type(info.value) is E.ResumeError and isinstance(info.value.__cause__, AuthenticationException)
    assert info.value.debug_info["operation"] == "e2b.resume_from_snapshot"
    assert routes(e2b_service, "create") == ["create"] and pauses == []


def test_a_failed_capture_is_a_snapshot_error_and_the_sandbox_stays(settings, e2b_service, run):
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            e2b_service.fail("snapshot", 500)
            with pytest.raises(E.SnapshotError) as info:
                await sandbox.snapshot()
            assert info.value.debug_info["operation"] == "e2b.create_snapshot"
            assert str(info.value.__cause__).startswith("500:")
            assert sandbox.sandbox_id in e2b_service.sandboxes()
        finally:
            await sandbox.destroy()

    run(main())


@pytest.fixture
def stored_snapshot(settings, e2b_service, run):
    """The id of a snapshot the service stores (its sandbox gone), and the service."""
    source = E2BSandbox(settings(sandbox_image="base"))

    async def snapshot():
        await source.provision()
        try:
            return await source.snapshot()
        finally:
            await source.destroy()

    ref = run(snapshot())
    e2b_service.requests.clear()
    yield ref
    e2b_service.reset()
    e2b_service.delete_snapshots()


@pytest.mark.parametrize("destroyed", [False, True], ids=["instance", "destroyed-instance"])
def test_a_snapshot_is_deleted_through_its_escaped_id(settings, e2b_service, stored_snapshot, run, destroyed):
    """A snapshot outlives its sandbox: the instance that took it deletes it after its destroy too."""
    sandbox = E2BSandbox(settings())

    async def main():
        if destroyed:
            await sandbox.destroy()
        await sandbox.delete_snapshot(stored_snapshot)

    run(main())
    assert e2b_service.snapshots() == {}
    (deleted,) = [r.path for r in e2b_service.requests if r.route == "delete_snapshot"]
    assert deleted == "/templates/" + stored_snapshot.replace(":", "%3A")


@pytest.mark.parametrize("ref", ["desktop", "base", "inosuchsnapshot0000:default"])
def test_what_is_no_snapshot_of_the_team_is_never_deleted(settings, e2b_service, stored_snapshot, logs, run, ref):
    """A template shares the delete route with snapshots: a reference the service does not list as a
    snapshot (a template's name, a snapshot already deleted) is left alone, and that is no failure."""
    run(E2BSandbox(settings()).delete_snapshot(ref))
    assert routes(e2b_service, "delete_snapshot", "list_snapshots") == ["list_snapshots"]
    assert stored_snapshot in e2b_service.snapshots()
    (line,) = logs.lines("e2b_snapshot_not_deleted")
    assert line["ref"] == ref


@pytest.mark.parametrize("ref", ["../sandboxes/i0", "a b", "x:y:z"])
def test_a_reference_that_is_no_snapshot_id_is_never_sent(settings, e2b_service, run, ref):
    with pytest.raises(E.SnapshotError, match="Nothing was deleted: the snapshot reference must be an E2B snapshot id"):
        run(E2BSandbox(settings()).delete_snapshot(ref))
    assert e2b_service.requests == []


@pytest.mark.parametrize("case", ["delete refused", "look-up refused", "destroyed"])
def test_a_deletion_that_fails_is_a_snapshot_error_naming_it(settings, e2b_service, stored_snapshot, logs, run,
                                                              case):
    """The snapshot is still stored (and billed): the caller (a release, the runner's clean-up) hears
    of it, with the id to delete it by."""
    sandbox = E2BSandbox(settings())

    async def main():
        if case == "destroyed":
            await sandbox.destroy()
        route = "list_snapshots" if case == "look-up refused" else "delete_snapshot"
        e2b_service.fail(route, 500, message=f"no {e2b_service.api_key}", headers={"Should-Retry": "false"})
        await sandbox.delete_snapshot(stored_snapshot)

    with pytest.raises(E.SnapshotError, match=f"The E2B snapshot '{stored_snapshot}' could not be deleted") as info:
        run(main())
    assert info.value.debug_info["operation"] == "e2b.delete_snapshot"
    assert stored_snapshot in e2b_service.snapshots()
    assert e2b_service.api_key not in str(info.value) + repr(info.value.debug_info) + logs.text()


# ---- the sandbox's user and the host ----------------------------------------------------------------


@pytest.fixture
def host_probe(tmp_path_factory):
    """A host path outside every directory of the test, which nothing done in a sandbox may create;
    removed at the end should a fault have made it."""
    path = f"/etc/tolvacu-probe-{os.getpid()}-{time.monotonic_ns()}"
    yield path
    if os.path.lexists(path):
        os.unlink(path)


def test_commands_run_as_the_templates_user_in_its_home(settings, e2b_service, run):
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            return await sandbox.run_command("id -un; echo $HOME; pwd; touch made-here && stat -c %U made-here")
        finally:
            await sandbox.destroy()

    result = run(main())
    assert "stdout='user\\n/home/user\\n/home/user\\nuser\\n'" in result


@pytest.mark.parametrize("how", ["command", "file", "link"])
def test_nothing_done_in_a_sandbox_reaches_the_hosts_files(settings, e2b_service, host_probe, run, how):
    """A command, the daemon's file write and a write through a link the sandbox made to a host
    path all stay in the sandbox: the user may not write there, and the host never sees it."""
    sandbox = E2BSandbox(settings())

    async def main():
        await sandbox.provision()
        try:
            if how == "command":
                with pytest.raises(E.DesktopError) as refused:
                    await sandbox.run_command(f"echo x > {host_probe}")
            elif how == "file":
                with pytest.raises(E.DesktopError) as refused:
                    await sandbox.write_file(host_probe, b"x")
            else:
                await sandbox.run_command(f"ln -s {host_probe} /home/user/link")
                with pytest.raises(E.DesktopError) as refused:
                    await sandbox.write_file("/home/user/link", b"x")
            return refused.value
        finally:
            await sandbox.destroy()

    refused = run(main())
    assert not os.path.lexists(host_probe)
    # The kit's desktop error, raised from the SDK's own: the command's exit, the daemon's 500.
    assert isinstance(refused.__cause__, SandboxException)
    assert ("exited with code 1" if how == "command" else "error creating file") in str(refused.__cause__)
