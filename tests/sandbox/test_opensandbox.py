"""The OpenSandbox sandbox's life: construction and connection settings, provisioning through a tagged
create that never leaves a sandbox behind, the desktop bring-up and its live view, the steady-state
switch, retries and their errors, destroy, snapshots and resume, and the API key kept out of every
output. The real, unmodified SDK talks to the suite's loopback stand-in of an OpenSandbox server
(support/opensandbox_service.py), whose sandboxes are real desktops."""
import asyncio
import base64
import functools
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time
import urllib.request
import warnings
from datetime import timedelta
from urllib.parse import parse_qsl, urlsplit

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.recording import PlaywrightRecorder
from tolva_computer_use.registry import get_registry
from tolva_computer_use.sandbox import opensandbox as osb_module
from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

from support import rfb
from support.waiting import SETTLE_SECONDS, wait_until

IMAGE = "tolva/desktop:test"
TAG = "tolvacu-attempt"


@pytest.fixture
def settings(opensandbox_service, clean_settings_env):
    def make(**fields):
        fields = {"opensandbox_url": opensandbox_service.url, "opensandbox_api_key": opensandbox_service.api_key,
                  "sandbox_image": IMAGE, **fields}
        return TolvaComputerUseConfig(**fields)
    return make


@pytest.fixture
def setup_settings(opensandbox_setup, clean_settings_env):
    """Settings for each server set-up in turn (`opensandbox_setup`): the tests that steer no failure."""
    def make(**fields):
        fields = {"opensandbox_url": opensandbox_setup.url, "opensandbox_api_key": opensandbox_setup.api_key,
                  "sandbox_image": IMAGE, **fields}
        return TolvaComputerUseConfig(**fields)
    return make


@pytest.fixture
def pauses(monkeypatch):
    """The retry pauses of provision and resume_from, taken instead of slept."""
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    for method in ("provision", "resume_from"):
        monkeypatch.setattr(getattr(OpenSandboxComputer, method).retry, "sleep", sleep)
    return taken


@pytest.fixture
def closed_transports(monkeypatch):
    """The request time-outs (seconds) of the connections whose transport the provider closed, in order."""
    from opensandbox.config import ConnectionConfig

    closed = []
    original = ConnectionConfig.close_transport_if_owned

    async def close(self):
        closed.append(self.request_timeout.total_seconds())
        await original(self)

    monkeypatch.setattr(ConnectionConfig, "close_transport_if_owned", close)
    return closed


def routes(service, *names):
    return [r.route for r in service.requests if r.route in names]


def tagged(service):
    """The live sandboxes that carry an attempt tag: {id: tag}."""
    return {i: m[TAG] for i, m in service.sandboxes().items() if TAG in m}


def child(code, **env):
    """Runs `code` in a fresh interpreter and returns its standard output."""
    done = subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def live_view_socket_answer(url):
    """The first line of the answer to the WebSocket handshake the live view's noVNC page makes: to
    the page's host and port, at the address's `path` parameter (by default "websockify")."""
    parts = urlsplit(url)
    path = dict(parse_qsl(parts.query)).get("path", "websockify")
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection((parts.hostname, parts.port), timeout=10) as conn:
        conn.sendall(f"GET /{path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                     f"Sec-WebSocket-Protocol: binary\r\n\r\n".encode())
        return conn.recv(4096).split(b"\r\n", 1)[0]


def secret_free(logs, key, *errors):
    text = "\n".join([logs.text(), *logs.texts, *(str(e) for e in errors),
                      *(str(getattr(e, "debug_info", "")) for e in errors)])
    assert key not in text


# ---- construction and connection settings ---------------------------------------------------------------


def test_a_sandbox_slow_to_come_up_is_waited_for_and_then_used(settings, opensandbox_service, run):
    """The daemon answers its ping only seconds after the create: the SDK's readiness polls wait
    for it, and the desktop the provider then starts works."""
    opensandbox_service.start_delay = 3.0
    sandbox = OpenSandboxComputer(settings())

    async def main():
        await sandbox.provision()
        try:
            await sandbox.click(10, 20)
            return await sandbox.screenshot(), await sandbox.wait_for_stream_ready(30.0)
        finally:
            await sandbox.destroy()

    shot, ready = run(main())
    pings = [r for r in opensandbox_service.daemon_requests if r.path == "/ping"]
    assert shot and ready is True
    assert len(pings) > 1, "the SDK never had to wait for the daemon"


@pytest.mark.parametrize("proxied", [True, False])
def test_the_server_proxy_setting_routes_the_daemon_without_a_deprecation_warning(settings, opensandbox_service,
                                                                                  proxied, run):
    sandbox = OpenSandboxComputer(settings(opensandbox_server_proxy=proxied))

    async def main():
        await sandbox.provision()
        try:
            await sandbox.screenshot()
        finally:
            await sandbox.destroy()

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        run(main())
    assert [str(w.message) for w in seen if "use_server_proxy" in str(w.message)] == []
    asked = {r.query.get("use_server_proxy", ["false"])[0] for r in opensandbox_service.requests
             if r.route == "endpoint" and r.path.endswith("/44772")}
    assert asked == {str(proxied).lower()}
    daemon = opensandbox_service.daemon_requests
    assert daemon and {(r.proxied, r.with_key) for r in daemon} == {(proxied, proxied)}


@pytest.mark.parametrize("lifetime", [1, 59])
def test_a_lifetime_the_server_refuses_is_refused_before_anything_is_asked(settings, opensandbox_service, lifetime):
    with pytest.raises(E.ConfigError, match=rf"sandbox_timeout must be >= 60 .*minimum\), got {lifetime}$"):
        OpenSandboxComputer(settings(sandbox_timeout=lifetime))
    assert opensandbox_service.requests == []



@pytest.mark.parametrize("fields, image, lifetime", [
    ({}, IMAGE, 300),
    ({"sandbox_image": ""}, "opensandbox/desktop:latest", 300),
    ({"sandbox_image": "my/desktop:1", "sandbox_timeout": 7200}, "my/desktop:1", 7200),
])
def test_construction_takes_the_settings_and_calls_nothing(settings, opensandbox_service, fields, image, lifetime,
                                                            run):
    sandbox = OpenSandboxComputer(settings(sandbox_provision_timeout=90, sandbox_ready_timeout=12,
                                           sandbox_request_timeout=25, **fields))
    assert (sandbox._image, sandbox._timeout, sandbox._url) == (image, lifetime, opensandbox_service.url)
    assert (sandbox._provision_timeout, sandbox._ready_timeout, sandbox._request_timeout) == (90, 12, 25)
    assert sandbox._api_key == opensandbox_service.api_key
    assert (sandbox.sandbox_id, sandbox.stream_url, sandbox.steady_state_degraded) == (None, None, False)
    assert sandbox.supports_persistence is True
    run(sandbox.destroy())
    run(sandbox.destroy())
    assert opensandbox_service.requests == []


def test_without_the_sdk_construction_and_resolution_are_a_missing_dependency_every_time(settings, monkeypatch):
    monkeypatch.setitem(sys.modules, "opensandbox", None)
    for build in (lambda: OpenSandboxComputer(settings()), lambda: OpenSandboxComputer(settings()),
                  lambda: get_registry().resolve_sandbox("opensandbox", settings())):
        with pytest.raises(E.MissingDependencyError) as info:
            build()
        assert info.value.message == osb_module._MISSING_SDK_MESSAGE
        assert isinstance(info.value.__cause__, ImportError)
    monkeypatch.delitem(sys.modules, "opensandbox")
    assert type(get_registry().resolve_sandbox("opensandbox", settings())) is OpenSandboxComputer


def test_importing_the_kit_loads_neither_the_provider_nor_its_sdk():
    out = child("import sys, tolva_computer_use\n"
                "from tolva_computer_use.registry import get_registry\n"
                "print('opensandbox' in get_registry()._sandboxes,\n"
                "      'tolva_computer_use.sandbox.opensandbox' in sys.modules, 'opensandbox' in sys.modules)")
    assert out.split() == ["True", "False", "False"]


@pytest.mark.parametrize("url, key, protocol, domain, sent_key", [
    ("HTTPS://h:1/", "k-1", "https", "h:1", "k-1"),
    ("h:1", "k-1", "http", "h:1", "k-1"),
    ("http://127.0.0.1:8080", "", "http", "127.0.0.1:8080", None),
    ("https://sandboxes.example.com", None, "https", "sandboxes.example.com", None),
])
def test_the_connection_is_split_from_the_url_and_an_empty_key_goes_as_none(settings, url, key, protocol, domain,
                                                                           sent_key):
    from opensandbox.config import ConnectionConfig

    sandbox = OpenSandboxComputer(settings(opensandbox_url=url, opensandbox_api_key=key))
    got_protocol, got_domain, config = sandbox._resolve_connection(ConnectionConfig, 17)
    assert (got_protocol, got_domain) == (protocol, domain)
    assert (config.protocol, config.domain, config.api_key) == (protocol, domain, sent_key)
    assert config.request_timeout == timedelta(seconds=17)


@pytest.mark.parametrize("url, key, warned", [
    ("http://sandboxes.example.com:8080", "k-1", True),
    ("sandboxes.example.com:8080", "k-1", True),
    ("https://sandboxes.example.com", "k-1", False),
    ("http://sandboxes.example.com", "", False),
    ("http://localhost:8080", "k-1", False),
    ("http://127.0.0.1:8080", "k-1", False),
    ("http://[::1]:8080", "k-1", False),
])
def test_a_key_over_plain_http_to_another_host_is_warned_of_once_per_instance(settings, logs, url, key, warned):
    from opensandbox.config import ConnectionConfig

    first = OpenSandboxComputer(settings(opensandbox_url=url, opensandbox_api_key=key))
    for timeout in (10, 20):
        first._resolve_connection(ConnectionConfig, timeout)
    OpenSandboxComputer(settings(opensandbox_url=url, opensandbox_api_key=key))._resolve_connection(
        ConnectionConfig, 10)
    lines = logs.lines("opensandbox_plain_http")
    assert [line["level"] for line in lines] == (["warning", "warning"] if warned else [])
    assert "k-1" not in logs.text()


# Run inside a container with the live view's address: for each process whose environment it reads,
# its name and whether that environment holds the password's variable, and the password itself.
ENVIRONMENTS = """
import glob, json, sys, urllib.parse
password = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(sys.argv[1]).query))["password"].encode()
found = []
for process in glob.glob("/proc/[0-9]*"):
    try:
        with open(process + "/environ", "rb") as environ, open(process + "/comm") as comm:
            held, name = environ.read(), comm.read().strip()
    except OSError:
        continue
    found.append((name, [b"TOLVACU_VNC_PASSWORD=" in held, password in held]))
print(json.dumps(found))
"""


# ---- provisioning ---------------------------------------------------------------------------------------


def test_a_provisioned_sandbox_carries_a_fresh_tag_runs_its_desktop_closed_and_its_live_view_answers(
        setup_settings, opensandbox_setup, closed_transports, logs, run):
    service = opensandbox_setup
    sandbox = OpenSandboxComputer(setup_settings(sandbox_provision_timeout=240, sandbox_request_timeout=33))

    async def main():
        await sandbox.provision()
        ident, url = sandbox.sandbox_id, sandbox.stream_url
        alive = dict(service.sandboxes())
        page = await asyncio.to_thread(lambda: urllib.request.urlopen(url, timeout=10).read())
        answer = await asyncio.to_thread(live_view_socket_answer, url)
        security = await asyncio.to_thread(rfb.security_types_through_live_view, url)
        listening = service.run(ident, "ss -ltnH")[1]
        environments = json.loads(service.run(ident, f"python3 -c {shlex.quote(ENVIRONMENTS)} {shlex.quote(url)}")[1])
        lines = [c.line for c in service.commands(ident)]
        closed = list(closed_transports)
        handle_timeout = sandbox._sandbox.connection_config.request_timeout
        await sandbox.destroy()
        return ident, url, page, answer, security, listening, environments, lines, closed, handle_timeout, alive

    ident, url, page, answer, security, listening, environments, lines, closed, handle_timeout, alive = run(main())
    assert list(alive) == [ident] and list(alive[ident]) == [TAG] and len(alive[ident][TAG]) == 32
    if hasattr(service, "requests"):
        # The stand-in keeps a log of the requests: one create, which carried the tag.
        metadata = [r.body["metadata"] for r in service.requests if r.route == "create"]
        assert metadata == [alive[ident]]
    (xvfb,) = [line for line in lines if "Xvfb :0" in line]
    assert "-nolisten tcp" in xvfb and " -ac" not in xvfb
    (vnc,) = [line for line in lines if "x11vnc " in line]
    assert "-localhost" in vnc and "-nopw" not in vnc
    # Whoever reaches the live view's port without its address is asked for the password, which the
    # address carries and the command line does not.
    assert security == [rfb.VNC_AUTHENTICATION]
    password = dict(parse_qsl(urlsplit(url).query))["password"]
    assert len(password) == 8 and password.isalnum() and password not in "\n".join(lines)
    # Nor does any process of the container keep it in its environment, the VNC server among them.
    assert any(name == "x11vnc" for name, _ in environments)
    assert [(name, found) for name, found in environments if found != [False, False]] == []
    assert any("websockify" in line and "6080" in line for line in lines)
    # The VNC server listens on the container's loopback only; the live view's relay is what is open.
    addresses = {fields[3] for fields in map(str.split, listening.splitlines())}
    assert {a for a in addresses if a.endswith(":5900")} <= {"127.0.0.1:5900", "[::1]:5900"}
    assert any(a.endswith(":5900") for a in addresses) and any(a.endswith(":6080") for a in addresses)
    assert url.startswith("http://127.0.0.1:") and "/vnc.html?autoconnect=true" in url
    assert b"noVNC" in page
    # The page's client opens its WebSocket where the address's `path` says (noVNC's default:
    # "websockify" at the root), and websockify takes it.
    assert answer.startswith(b"HTTP/1.1 101")
    # The steady-state handle serves the loop with the request time-out; the creation handle's
    # transport was closed when the switch was made.
    assert handle_timeout == timedelta(seconds=33) and 240 in closed
    (line,) = logs.lines("sandbox_provisioned")
    assert line["backend"] == "opensandbox" and line["stream_url"] == "http://***" + urlsplit(url).path
    assert urlsplit(url).path.endswith("/vnc.html")
    assert service.sandboxes() == {}
    if hasattr(service, "containers"):
        # On Docker: no container of it is left, in whatever state.
        assert service.containers() == []
    secret_free(logs, service.api_key)
    secret_free(logs, password)


def test_each_provision_carries_a_tag_of_its_own(setup_settings, opensandbox_setup, run):
    first, second = OpenSandboxComputer(setup_settings()), OpenSandboxComputer(setup_settings())

    async def main():
        await asyncio.gather(first.provision(), second.provision())
        try:
            return dict(tagged(opensandbox_setup)), first.sandbox_id, second.sandbox_id
        finally:
            await asyncio.gather(first.destroy(), second.destroy())

    tags, one, two = run(main())
    assert set(tags) == {one, two} and tags[one] != tags[two]


def test_when_the_steady_state_connect_fails_twice_the_creation_handle_stays_in_use(
        settings, opensandbox_service, logs, run):
    service = opensandbox_service
    # The create's two endpoint lookups and the live view's go through; both connects fail.
    service.fail("endpoint", delay=0.001, times=3)
    service.fail("endpoint", 404, times=2)
    sandbox = OpenSandboxComputer(settings(sandbox_provision_timeout=240, sandbox_request_timeout=33))

    async def main():
        await sandbox.provision()
        try:
            return (sandbox.steady_state_degraded, sandbox._sandbox.connection_config.request_timeout,
                    await sandbox._run("echo still-served"))
        finally:
            await sandbox.destroy()

    degraded, timeout, echoed = run(main())
    assert degraded is True and timeout == timedelta(seconds=240) and echoed == "still-served"
    (line,) = logs.lines("sandbox_reconnect_failed")
    assert (line["level"], line["attempts"], line["degraded_timeout"]) == ("warning", 2, 240)
    assert service.sandboxes() == {}


def test_a_transport_that_fails_to_close_is_logged_and_the_sandbox_stays(settings, opensandbox_service, logs,
                                                                          monkeypatch, run):
    from opensandbox.config import ConnectionConfig

    service = opensandbox_service
    original = ConnectionConfig.close_transport_if_owned
    failed = []

    async def close(self):
        await original(self)
        # The creation handle's transport (the provisioning time-out's), not a lookup's: its close
        # fails once its connections are closed (none is left to the collector).
        if not failed and self.request_timeout.total_seconds() == 241:
            failed.append(self)
            raise RuntimeError(f"transport stuck for {service.api_key}")

    monkeypatch.setattr(ConnectionConfig, "close_transport_if_owned", close)
    sandbox = OpenSandboxComputer(settings(sandbox_provision_timeout=241))

    async def main():
        await sandbox.provision()
        try:
            return sandbox.sandbox_id, dict(service.sandboxes()), await sandbox._run("echo alive")
        finally:
            await sandbox.destroy()

    ident, alive, echoed = run(main())
    assert list(alive) == [ident] and echoed == "alive"
    assert routes(service, "create") == ["create"]
    (line,) = logs.lines("opensandbox_transport_close_failed")
    assert line["level"] == "warning"
    assert logs.lines("sandbox_attempt_discarded") == []
    secret_free(logs, service.api_key)


def test_provisioning_again_gives_the_running_sandbox_back_first(setup_settings, opensandbox_setup, run):
    service = opensandbox_setup
    sandbox = OpenSandboxComputer(setup_settings())

    async def main():
        await sandbox.provision()
        first = sandbox.sandbox_id
        await sandbox.provision()
        try:
            return first, sandbox.sandbox_id, dict(service.sandboxes())
        finally:
            await sandbox.destroy()

    first, second, alive = run(main())
    assert first != second and list(alive) == [second]
    assert service.sandboxes() == {}


# ---- failures of the create -----------------------------------------------------------------------------


@pytest.mark.parametrize("status, error, creates, reaped", [
    (401, E.SandboxAuthError, 1, False),
    (403, E.SandboxAuthError, 1, False),
    (404, E.SandboxRejectedError, 1, False),
    (409, E.SandboxRejectedError, 1, False),
    (429, E.SandboxRateLimitError, 3, False),
    (307, E.SandboxProvisionError, 3, True),
    (500, E.SandboxProvisionError, 3, True),
    (503, E.SandboxProvisionError, 3, True),
    ("cut", E.SandboxProvisionError, 3, True),
])
def test_a_refused_create_is_classified_by_its_status_and_retried_only_when_worth_it(
        settings, opensandbox_service, pauses, logs, run, status, error, creates, reaped):
    service = opensandbox_service
    if status == "cut":
        service.fail("create", cut=True, times=3)
    else:
        service.fail("create", status, times=3, message=f"refused for {service.api_key}")
    sandbox = OpenSandboxComputer(settings())
    with pytest.raises(error) as info:
        run(sandbox.provision())
    assert type(info.value) is error
    assert info.value.debug_info["operation"] == "opensandbox.provision"
    if status == 307:
        assert info.value.message == osb_module._REDIRECT_MESSAGE
    assert routes(service, "create") == ["create"] * creates
    tags = [r.body["metadata"][TAG] for r in service.requests if r.route == "create"]
    assert len(set(tags)) == creates and len(pauses) == creates - 1
    # A create that may have made a sandbox is followed by lookups of its own tag.
    looked_up = {r.query["metadata"][0] for r in service.requests if r.route == "list"}
    assert looked_up == ({f"{TAG}={t}" for t in tags} if reaped else set())
    assert service.sandboxes() == {} and sandbox._sandbox is None
    secret_free(logs, service.api_key, info.value)


def test_an_image_the_real_server_cannot_have_is_a_provision_error_that_leaves_nothing(
        opensandbox_docker, clean_settings_env, pauses, logs, run):
    # The real server tries to pull an image it lacks: the pull fails (nothing is ever fetched here),
    # and so does each create.
    service = opensandbox_docker
    sandbox = OpenSandboxComputer(TolvaComputerUseConfig(
        opensandbox_url=service.url, opensandbox_api_key=service.api_key, sandbox_image="tolva/not-here:1"))
    with pytest.raises(E.SandboxProvisionError) as info:
        run(sandbox.provision())
    assert "not-here" in info.value.debug_info["original_message"]
    assert len(pauses) == 2
    assert service.sandboxes() == {} and service.containers() == [] and sandbox._sandbox is None
    secret_free(logs, service.api_key, info.value)


def test_a_create_whose_answer_is_lost_has_every_sandbox_of_its_tag_found_over_all_pages_and_killed(
        settings, opensandbox_service, pauses, logs, monkeypatch, run):
    """The lookup reads one sandbox a page: sandboxes of the lost attempt's tag (made just before its
    own), of another tag and of none are listed around it."""
    import opensandbox.models.sandboxes as models

    service = opensandbox_service
    monkeypatch.setattr(models, "SandboxFilter", functools.partial(models.SandboxFilter, page_size=1))
    original = service._create
    others = []

    async def create(body, query):
        if not others:
            image = {"image": {"uri": IMAGE}}
            for metadata in (dict(body["metadata"]), {TAG: "0" * 32}, dict(body["metadata"]), {}):
                status, made, _ = await original({**image, "metadata": metadata}, {})
                assert status == 202
                others.append((made["id"], metadata))
        return await original(body, query)

    monkeypatch.setattr(service, "_create", create)
    service.fail("create", cut=True, after_effect=True)
    sandbox = OpenSandboxComputer(settings())

    async def main():
        await sandbox.provision()
        try:
            return sandbox.sandbox_id, set(service.sandboxes())
        finally:
            await sandbox.destroy()

    ident, alive = run(main())
    lost = [r.body["metadata"][TAG] for r in service.requests if r.route == "create"][0]
    strangers = {i for i, m in others if m.get(TAG) != lost}
    # Only the second attempt's sandbox and the strangers were alive.
    assert alive == strangers | {ident}
    reaped = [line["sandbox_id"] for line in logs.lines("sandbox_orphan_reaped")]
    assert len(reaped) == 3 and not set(reaped) & (strangers | {ident})
    assert {r.query.get("pageSize", [""])[0] for r in service.requests if r.route == "list"} == {"1"}
    assert set(service.sandboxes()) == strangers


@pytest.mark.parametrize(("request_timeout", "kill_timeout"), [(60, 15), (5, 5)])
def test_the_kill_of_a_lost_creates_sandbox_waits_no_longer_than_a_kill_request(
        settings, opensandbox_service, pauses, logs, closed_transports, run, request_timeout, kill_timeout):
    """The kill sent without a handle is capped where the steady-state time-out is longer than a kill
    may take, and keeps a shorter one."""
    service = opensandbox_service
    service.fail("create", cut=True, after_effect=True)
    sandbox = OpenSandboxComputer(settings(sandbox_request_timeout=request_timeout))

    async def main():
        await sandbox.provision()
        await sandbox.destroy()

    run(main())
    (reaped,) = logs.lines("sandbox_orphan_reaped")
    assert reaped["sandbox_id"] not in service.sandboxes()
    # The lookups keep the steady-state time-out; each kill (the reaped one's, then destroy's) had a
    # connection of its own.
    assert kill_timeout in closed_transports and request_timeout in closed_transports
    if kill_timeout != request_timeout:
        assert closed_transports.count(kill_timeout) == len(routes(service, "kill"))


def test_a_cancelled_provision_leaves_no_sandbox(settings, opensandbox_service, logs):
    service = opensandbox_service
    gate = service.hold("create")
    sandbox = OpenSandboxComputer(settings())

    async def main():
        task = asyncio.ensure_future(sandbox.provision())
        while not routes(service, "create"):
            await asyncio.sleep(0.02)
        task.cancel()
        await asyncio.sleep(0.05)
        gate.release()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert service.sandboxes() == {} and sandbox._sandbox is None
    # The create was followed to its end: its sandbox was killed through the handle it gave.
    (line,) = logs.lines("sandbox_attempt_discarded")
    assert line["backend"] == "opensandbox" and line["sandbox_id"]


def test_a_provision_cancelled_once_its_sandbox_is_listed_leaves_nothing(setup_settings, opensandbox_setup):
    service = opensandbox_setup
    sandbox = OpenSandboxComputer(setup_settings())

    async def main():
        task = asyncio.ensure_future(sandbox.provision())
        while not tagged(service) and not task.done():
            await asyncio.to_thread(time.sleep, 0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert service.sandboxes() == {} and sandbox._sandbox is None
    if hasattr(service, "containers"):
        assert service.containers() == []


# ---- the desktop bring-up -------------------------------------------------------------------------------


def test_a_desktop_that_does_not_start_has_its_sandbox_killed(setup_settings, opensandbox_setup, pauses, logs,
                                                               closed_transports, monkeypatch, run):
    service = opensandbox_setup
    service.add_image("tolva/no-websockify", hidden_tools=("websockify",))
    # One attempt: the wait for the live view's port is the long part.
    monkeypatch.setattr(OpenSandboxComputer.provision.retry, "stop", lambda state: True)
    sandbox = OpenSandboxComputer(setup_settings(sandbox_image="tolva/no-websockify", sandbox_provision_timeout=240))
    with pytest.raises(E.SandboxProvisionError) as info:
        run(sandbox.provision())
    assert type(info.value) is E.SandboxProvisionError
    assert info.value.message == osb_module._DESKTOP_STARTUP_MESSAGE
    assert info.value.debug_info["operation"] == "opensandbox.desktop_setup"
    assert info.value.debug_info["class_name"] == "SandboxProvisionError"
    assert "websockify did not bind :6080" in info.value.debug_info["original_message"]
    # The wait for the port ends as soon as websockify is seen not to run, not after its 20 tries.
    assert "websockify did not bind :6080: it is not running" in info.value.debug_info["original_message"]
    assert isinstance(info.value.__cause__, E.DesktopError)
    (line,) = logs.lines("sandbox_attempt_discarded")
    assert line["backend"] == "opensandbox" and line["sandbox_id"]
    if hasattr(service, "commands") and hasattr(service, "requests"):
        probes = [c for c in service.commands(line["sandbox_id"]) if "nc -z 127.0.0.1 6080" in c.line]
        assert len(probes) == 1
    assert service.sandboxes() == {}
    assert (sandbox._sandbox, sandbox.stream_url, sandbox.sandbox_id) == (None, None, None)
    # The creation handle's transport went with its sandbox.
    assert 240 in closed_transports


def test_a_sandbox_that_never_gets_ready_is_a_provision_error_and_leaves_nothing(settings, opensandbox_service,
                                                                                   pauses, run):
    service = opensandbox_service
    service.add_image("tolva/never-ready", never_ready=True)
    sandbox = OpenSandboxComputer(settings(sandbox_image="tolva/never-ready", sandbox_ready_timeout=1))
    with pytest.raises(E.SandboxProvisionError) as info:
        run(sandbox.provision())
    assert type(info.value) is E.SandboxProvisionError
    assert routes(service, "create") == ["create"] * 3
    assert service.sandboxes() == {} and sandbox._sandbox is None


# ---- destroy --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kill_fails", [False, True])
def test_destroy_kills_closes_and_clears_even_when_the_kill_fails(settings, opensandbox_service, closed_transports,
                                                                    logs, run, kill_fails):
    service = opensandbox_service
    sandbox = OpenSandboxComputer(settings(sandbox_request_timeout=33))

    async def main():
        await sandbox.provision()
        ident = sandbox.sandbox_id
        closed_transports.clear()
        if kill_fails:
            service.fail("kill", 500, times=10, message=f"kill refused for {service.api_key}")
        await sandbox.destroy()
        state = (sandbox._sandbox, sandbox.stream_url, sandbox.sandbox_id), list(closed_transports)
        await sandbox.destroy()
        return ident, state

    ident, (cleared, closed) = run(main())
    # The id names the sandbox that was, after destroy too. Each kill went on a connection of its own
    # (its time-out capped at 15 s), then the handle's was closed.
    kills = len(routes(service, "kill"))
    assert cleared == (None, None, ident) and sorted(closed) == [15] * kills + [33] and closed_transports == closed
    assert routes(service, "kill")[:1] == ["kill"]
    lines = logs.lines("sandbox_destroy_error")
    assert [line["level"] for line in lines] == (["warning"] if kill_fails else [])
    assert (ident in service.sandboxes()) is kill_fails
    secret_free(logs, service.api_key)


# What the live view's page shows once it has settled: the desktop, or the question for a password.
VIEW_STATE = """() => document.documentElement.classList.contains('noVNC_connected') ? 'desktop'
    : document.getElementById('noVNC_credentials_dlg').classList.contains('noVNC_open') ? 'password asked' : null"""

VIEW_SHOWN = """() => ({classes: document.documentElement.className, ready: document.readyState,
    status: document.getElementById('noVNC_status')?.textContent,
    dialogs: [...document.querySelectorAll('.noVNC_open')].map(e => e.id),
    loaded: performance.getEntriesByType('resource').map(e => e.name.replace(/^.*\\/\\/[^/]*/, '')
        + ' ' + Math.round(e.duration) + ' ms ' + e.responseStatus + ' ' + e.transferSize + 'B'
        + (e.deliveryType ? ' ' + e.deliveryType : ''))})"""


@pytest.mark.parametrize("address, shown", [("as handed out", "desktop"), ("without its password", "password asked")])
def test_the_recorder_opens_the_live_view_from_its_address_and_nobody_gets_in_without_the_password(
        settings, opensandbox_service, playwright_browsers, machine, run, address, shown):
    sandbox = OpenSandboxComputer(settings())

    async def main():
        await sandbox.provision()
        try:
            url = sandbox.stream_url
            if address == "without its password":
                url = re.sub(r"&password=[^&]*", "", url)
            recorder = PlaywrightRecorder()
            await recorder.start(url)
            try:
                try:
                    state = await recorder._page.wait_for_function(VIEW_STATE, timeout=SETTLE_SECONDS * 1000)
                except Exception:
                    # What the page says instead: noVNC's status line and the document's state,
                    # what the sandbox's web server says, and how far each connection to it went.
                    shown = await recorder._page.evaluate(VIEW_SHOWN)
                    served = await asyncio.to_thread(opensandbox_service.run, sandbox.sandbox_id,
                                                     "tail -c 3000 /tmp/websockify.log; ps -eo pid,stat,args")
                    relayed = opensandbox_service.relayed(sandbox.sandbox_id)
                    raise AssertionError(f"the live view showed neither: {shown}\n{served[1]}\n"
                                         f"relayed: {relayed}") from None
                state = await state.json_value()
            finally:
                recorded = await recorder.stop_best_effort()
            return state, recorded
        finally:
            await sandbox.destroy()

    state, (data, ext) = run(main())
    assert state == shown
    assert ext == "webm" and data.startswith(b"\x1a\x45\xdf\xa3")


# An image whose entrypoint starts a desktop of its own, with a VNC server that asks for no password.
DESKTOP_OF_THE_IMAGE = ("Xvfb :0 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 & "
                        "while [ ! -S /tmp/.X11-unix/X0 ]; do sleep 0.1; done; "
                        "x11vnc -display :0 -forever -shared -nopw -rfbport 5900 -localhost >/tmp/image-vnc.log 2>&1 & "
                        "websockify --web=/opt/novnc 0.0.0.0:6080 127.0.0.1:5900 >/tmp/image-ws.log 2>&1 & "
                        "exec sleep 100000")


def test_a_desktop_that_the_image_started_keeps_its_session_and_its_vnc_server_takes_the_runs_password(
        settings, opensandbox_service, monkeypatch, run):
    from opensandbox import Sandbox

    service = opensandbox_service
    create = Sandbox.create

    async def create_running_desktop(cls, *args, **kwargs):
        sandbox = await create(*args, entrypoint=["sh", "-c", DESKTOP_OF_THE_IMAGE], **kwargs)
        await asyncio.to_thread(wait_until, lambda: service.run(sandbox.id, "nc -z 127.0.0.1 6080")[0] == 0,
                                "the image's desktop")
        return sandbox

    monkeypatch.setattr(Sandbox, "create", classmethod(create_running_desktop))
    box = OpenSandboxComputer(settings())

    async def main():
        await box.provision()
        try:
            security = await asyncio.to_thread(rfb.security_types_through_live_view, box.stream_url)
            servers = service.run(box.sandbox_id, "pgrep -a x11vnc")[1]
            return security, servers, [c.line for c in service.commands(box.sandbox_id)]
        finally:
            await box.destroy()

    security, servers, lines = run(main())
    assert not any("Xvfb :0" in line for line in lines)
    assert security == [rfb.VNC_AUTHENTICATION]
    # The image's server has ended (its parent, which never reaps, keeps its entry).
    (server,) = [line for line in servers.splitlines() if not line.endswith("<defunct>")]
    assert "-passwdfile" in server and "-nopw" not in server


# ---- snapshots and resume -------------------------------------------------------------------------------


def test_a_snapshot_restores_its_files_in_a_new_instance(settings, opensandbox_service, logs, run):
    service = opensandbox_service
    service.end_snapshots("Ready", polls=2)
    first = OpenSandboxComputer(settings())

    async def main():
        await first.provision()
        await first.write_file("/home/user/notes.txt", b"kept across")
        ref = await first.snapshot()
        state = service.snapshots()[ref].state
        await first.destroy()
        second = OpenSandboxComputer(settings())
        await second.resume_from(ref)
        try:
            return ref, state, second.sandbox_id, await second.read_file("/home/user/notes.txt"), second.stream_url
        finally:
            await second.destroy()
            await second.delete_snapshot(ref)

    ref, state, resumed, content, url = run(main())
    assert state == "Ready" and content == b"kept across" and url
    assert routes(service, "get_snapshot") == ["get_snapshot"] * 3
    creates = [r.body for r in service.requests if r.route == "create"]
    assert creates[1]["snapshotId"] == ref and TAG in creates[1]["metadata"]
    (line,) = logs.lines("sandbox_resumed")
    assert (line["backend"], line["ref"], line["stream_url"]) == ("opensandbox", ref, "http://***/vnc.html")
    assert service.snapshots() == {} and service.sandboxes() == {}


@pytest.mark.parametrize("ending, error_type", [("Failed", "snapshot_failed"), (None, "snapshot_timeout")])
def test_a_snapshot_that_fails_or_never_settles_is_deleted(settings, opensandbox_service, logs, run, ending,
                                                           error_type):
    service = opensandbox_service
    sandbox = OpenSandboxComputer(settings(sandbox_provision_timeout=2))

    async def main():
        await sandbox.provision()
        try:
            service.end_snapshots(ending, polls=0 if ending else 1)
            with pytest.raises(E.SnapshotError) as info:
                await sandbox.snapshot()
            return info.value, sandbox.sandbox_id, set(service.sandboxes())
        finally:
            await sandbox.destroy()

    error, ident, alive = run(main())
    assert error.debug_info["error_type"] == error_type, error.debug_info
    assert error.debug_info["operation"] == "opensandbox.wait_for_snapshot"
    (made,) = [r.path.rsplit("/", 1)[1] for r in service.requests if r.route == "get_snapshot"][:1]
    assert [r.path for r in service.requests if r.route == "delete_snapshot"] == [f"/v1/snapshots/{made}"]
    assert ident in alive
    if ending is None:
        assert "did not become Ready within 2s" in error.debug_info["original_message"]
        # The server refuses to delete a snapshot still being made: it stays, and the warning names it.
        (line,) = logs.lines("opensandbox_delete_snapshot_failed")
        assert (line["ref"], line["level"]) == (made, "warning")
        assert list(service.snapshots()) == [made]
    else:
        assert logs.lines("opensandbox_delete_snapshot_failed") == [] and service.snapshots() == {}


def test_snapshot_and_resume_refusals(settings, opensandbox_service, pauses, run):
    service = opensandbox_service
    sandbox = OpenSandboxComputer(settings())
    with pytest.raises(E.SnapshotError, match="not running") as info:
        run(sandbox.snapshot())
    with pytest.raises(E.ResumeError, match="only resume from a snapshot reference"):
        run(sandbox.resume_from("snap", "vm"))
    assert service.requests == []
    # A reference that is no snapshot id is refused before anything is sent.
    for ref, refusal in [("", "names no snapshot"), ("../v1/sandboxes/x", "must be an OpenSandbox snapshot id"),
                         (7, "must be a str")]:
        with pytest.raises(E.ResumeError, match=refusal):
            run(sandbox.resume_from(ref))
    assert service.requests == []
    # A snapshot the server does not know is refused at once, and the refusal is a ResumeError.
    with pytest.raises(E.ResumeError) as info:
        run(sandbox.resume_from("0f8fad5b-d9cb-469f-a165-70867728950e"))
    assert type(info.value) is E.ResumeError
    assert info.value.debug_info["operation"] == "opensandbox.resume_from_snapshot"
    assert routes(service, "create") == ["create"] and service.sandboxes() == {}


@pytest.mark.parametrize("live, refused", [(False, False), (False, True), (True, False), (True, True)])
def test_a_deletion_with_or_without_a_sandbox_that_fails_is_a_snapshot_error_naming_it(
        settings, opensandbox_service, logs, run, live, refused):
    """The snapshot is still stored: the caller (a release, the runner's clean-up) hears of it, with the
    id to delete it by. Deleting it again once the server has lost it succeeds."""
    service = opensandbox_service
    sandbox = OpenSandboxComputer(settings())

    async def main():
        if live:
            await sandbox.provision()
        try:
            other = OpenSandboxComputer(settings())
            await other.provision()
            ref = await other.snapshot()
            await other.destroy()
            if refused:
                service.fail("delete_snapshot", 500, times=10, message=f"no {service.api_key}")
            failure = None
            try:
                await sandbox.delete_snapshot(ref)
            except E.SnapshotError as e:
                failure = e
            stored = ref in service.snapshots()
            service.reset()
            await sandbox.delete_snapshot(ref)
            await sandbox.delete_snapshot(ref)  # gone already: nothing to do
            return ref, failure, stored
        finally:
            await sandbox.destroy()

    ref, failure, stored = run(main())
    assert stored is refused and service.snapshots() == {}
    if refused:
        assert str(failure).startswith(f"The OpenSandbox snapshot '{ref}' could not be deleted, so it is still stored")
        assert failure.debug_info["operation"] == "opensandbox.delete_snapshot"
        assert service.api_key not in str(failure) + repr(failure.debug_info)
    else:
        assert failure is None
    assert logs.lines("opensandbox_delete_snapshot_failed") == []
    secret_free(logs, service.api_key)


@pytest.mark.parametrize("ref", ["../sandboxes/x", "snap-1", "0f8fad5b-d9cb-469f-a165-70867728950e/x"])
def test_a_reference_that_is_no_snapshot_id_is_never_sent(settings, opensandbox_service, run, ref):
    with pytest.raises(E.SnapshotError, match="Nothing was deleted: the snapshot reference must be an OpenSandbox"):
        run(OpenSandboxComputer(settings()).delete_snapshot(ref))
    assert opensandbox_service.requests == []


# ---- the sandbox's user and the host ----------------------------------------------------------------


@pytest.fixture
def host_probe():
    """A host path outside every directory of the test, which nothing done in a sandbox may create;
    removed at the end should a fault have made it."""
    path = f"/etc/tolvacu-probe-{os.getpid()}-{time.monotonic_ns()}"
    yield path
    if os.path.lexists(path):
        os.unlink(path)


@pytest.mark.parametrize("how", ["file", "link"])
def test_nothing_written_in_a_sandbox_reaches_the_hosts_files(settings, opensandbox_service, host_probe, run, how):
    """The daemon's file write, straight or through a link the sandbox made to a host path, stays in
    the sandbox: its user may not write there, the provider says so with its error, and the host
    never sees it."""
    sandbox = OpenSandboxComputer(settings())

    async def main():
        await sandbox.provision()
        try:
            target = host_probe
            if how == "link":
                opensandbox_service.run(sandbox.sandbox_id, f"ln -s {host_probe} /home/user/link")
                target = "/home/user/link"
            with pytest.raises(E.DesktopError) as refused:
                await sandbox.write_file(target, b"x")
            owner = opensandbox_service.run(sandbox.sandbox_id, "id -un; touch /tmp/mine; stat -c %U /tmp/mine")
            return refused.value, owner
        finally:
            await sandbox.destroy()

    refused, owner = run(main())
    assert not os.path.lexists(host_probe)
    assert refused.debug_info["operation"] == "opensandbox.write_file"
    assert owner == (0, "user\nuser\n")
