"""The OpenSandbox stand-in (support/opensandbox_service.py) driven by the real, unmodified SDK, as the
OpenSandbox sandbox provider drives it: what it answers is what the SDK expects of an OpenSandbox
server (its exceptions, its paging, its command records), and what the commands do really happens in
the sandbox."""
import asyncio
import base64
import io
import json
import os
import socket
import time
import urllib.request
from datetime import timedelta
from urllib.error import HTTPError

import pytest
from opensandbox import Sandbox, SandboxManager
from opensandbox.config import ConnectionConfig
from opensandbox.exceptions import SandboxApiException, SandboxException, SandboxReadyTimeoutException
from opensandbox.models.execd import RunCommandOpts
from opensandbox.models.sandboxes import SandboxFilter
from opensandbox.transport import RetryPolicy
from PIL import Image

from support.waiting import alive, process_state, wait_for, wait_until, within

IMAGE = "tolva/desktop:test"
# What the provider starts in a desktop sandbox, by shell commands, before it opens the live view.
DESKTOP = [
    "nohup Xvfb :0 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &",
    "for i in $(seq 300); do xdpyinfo -display :0 >/dev/null 2>&1 && break; sleep 0.05; done",
    "DISPLAY=:0 nohup dbus-launch --exit-with-session startxfce4 >/tmp/session.log 2>&1 &",
    "nohup x11vnc -display :0 -forever -shared -nopw -rfbport 5900 >/tmp/x11vnc.log 2>&1 &",
    "nohup websockify --web /opt/novnc 6080 localhost:5900 >/tmp/websockify.log 2>&1 &",
    "for i in $(seq 300); do nc -z localhost 6080 && nc -z localhost 5900 && break; sleep 0.05; done",
]


def single_try(**fields):
    """A connection that never retries, so that one injected failure is what the caller sees."""
    return ConnectionConfig(retry_policy=RetryPolicy.disabled(), **fields)


async def stdout(sandbox, cmd):
    execution = await sandbox.commands.run(cmd)
    assert execution.exit_code == 0, f"{cmd!r}: {execution.error}"
    return "".join(m.text for m in execution.logs.stdout)


async def states_until_settled(lifecycle, snapshot_id):
    """The snapshot states a caller polling `get_snapshot` sees, up to the first that is not "Creating"."""
    seen = []
    while not seen or seen[-1] == "Creating":
        assert len(seen) < 100, f"the snapshot never settled: {seen}"
        seen.append((await lifecycle.get_snapshot(snapshot_id)).status.state)
    return seen


def processes_of(init_pid):
    """The host PIDs of the processes in the PID namespace of `init_pid`."""
    namespace = os.readlink(f"/proc/{init_pid}/ns/pid")
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") == namespace:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def lifecycle(config=None):
    """A SandboxManager on the stand-in, for `async with await lifecycle(...)`."""
    return SandboxManager.create(config)


@pytest.mark.parametrize("cmd, opts, exit_code, out, err, error", [
    ("echo out; echo err >&2", None, 0, "out\n", "err\n", None),
    ("echo partial; exit 3", None, 3, "partial\n", "", ("CommandExecError", "3")),
    ("kill -9 $$", None, -1, "", "", ("CommandExecError", "-1")),
    ("pwd; echo $GREETING; echo $HOME", RunCommandOpts(working_directory="/tmp", envs={"GREETING": "hé llo"}),
     0, "/tmp\nhé llo\n/home/user\n", "", None),
    ("sleep 30", RunCommandOpts(timeout=timedelta(milliseconds=300)), -1, "", "", ("CommandExecError", "-1")),
], ids=["success", "failure", "signal", "cwd-and-env", "time-out"])
def test_commands_stream_their_output_and_end(opensandbox_service, run, cmd, opts, exit_code, out, err, error):
    async def scenario():
        sandbox = await Sandbox.create(IMAGE)
        try:
            execution = await sandbox.commands.run(cmd, opts=opts)
        finally:
            await sandbox.close()
        return sandbox.id, execution

    sandbox_id, execution = run(scenario())

    assert execution.exit_code == exit_code
    assert "".join(m.text for m in execution.logs.stdout) == out
    assert "".join(m.text for m in execution.logs.stderr) == err
    if error:
        assert (execution.error.name, execution.error.value, execution.error.exit_code) == (*error, exit_code)
    else:
        assert execution.error is None
    assert execution.id
    received = opensandbox_service.commands(sandbox_id)[-1]
    assert (received.line, received.background) == (cmd, False)
    assert received.envs == ((opts.envs or {}) if opts else {})
    assert received.cwd == (opts.working_directory if opts else None)


def test_background_command_reports_status_and_logs(opensandbox_service, run):
    async def scenario():
        async with await Sandbox.create(IMAGE) as sandbox:
            await sandbox.files.write_file("/tmp/go", "")
            await sandbox.commands.run("rm /tmp/go")
            started = await sandbox.commands.run(
                "echo first; while [ ! -e /tmp/go ]; do sleep 0.02; done; echo second; exit 4",
                opts=RunCommandOpts(background=True))
            await wait_for_logs(sandbox, started.id, "first\n")
            running = await sandbox.commands.get_command_status(started.id)
            head = await sandbox.commands.get_background_command_logs(started.id)
            await sandbox.files.write_file("/tmp/go", "")
            await within(wait_finished(sandbox, started.id), "the background command to end")
            ended = await sandbox.commands.get_command_status(started.id)
            tail = await sandbox.commands.get_background_command_logs(started.id, cursor=head.cursor)
            return started, running, head, ended, tail

    started, running, head, ended, tail = run(scenario())

    assert started.exit_code is None and started.error is None and started.complete is not None
    assert (running.running, running.exit_code, running.finished_at) == (True, None, None)
    assert running.content.startswith("echo first;")
    assert (head.content, head.cursor) == ("first\n", len("first\n"))
    assert (ended.running, ended.exit_code, ended.error) == (False, 4, "exit status 4")
    assert ended.finished_at >= ended.started_at
    assert (tail.content, tail.cursor) == ("second\n", len("first\nsecond\n"))


async def wait_for_logs(sandbox, execution_id, expected):
    for _ in range(1500):
        if (await sandbox.commands.get_background_command_logs(execution_id)).content == expected:
            return
        await asyncio.sleep(0.02)
    raise AssertionError(f"the logs never read {expected!r}")


async def wait_finished(sandbox, execution_id):
    while (await sandbox.commands.get_command_status(execution_id)).running:
        await asyncio.sleep(0.02)


@pytest.mark.parametrize("path, data, mode", [
    ("notes.txt", "plain text\n", 644),
    ("/home/user/deep/dir/data.bin", bytes(range(256)), 600),
    ("/tmp/élan.sh", "#!/bin/sh\necho ünïcode ✓\n", 755),
])
def test_files_and_commands_see_the_same_files(opensandbox_service, run, path, data, mode):
    raw = data.encode() if isinstance(data, str) else data
    absolute = path if path.startswith("/") else f"/home/user/{path}"

    async def scenario():
        async with await Sandbox.create(IMAGE) as sandbox:
            await sandbox.files.write_file(path, data, mode=mode)
            read = await sandbox.files.read_bytes(path)
            info = (await sandbox.files.get_file_info([path]))[path]
            seen = await stdout(sandbox, f"base64 -w 0 '{absolute}'; echo; stat -c %a '{absolute}'")
            await sandbox.commands.run(f"printf changed > '{absolute}'")
            changed = await sandbox.files.read_file(path)
            await sandbox.files.delete_files([path])
            with pytest.raises(SandboxApiException) as gone:
                await sandbox.files.get_file_info([path])
            return read, info, seen, changed, gone.value

    read, info, seen, changed, gone = run(scenario())

    assert read == raw
    assert (info.path, info.entry_type, info.size, info.mode) == (absolute, "file", len(raw), mode)
    encoded, permissions = seen.split()
    assert (base64.b64decode(encoded), permissions) == (raw, str(mode))
    assert changed == "changed"
    assert gone.status_code == 404


def test_list_by_metadata_comes_in_pages(opensandbox_service, run):
    async def scenario():
        tagged = [await Sandbox.create(IMAGE, metadata={"attempt": "a-1", "n": str(i)}) for i in range(3)]
        other = await Sandbox.create(IMAGE, metadata={"attempt": "a-2"})
        async with await lifecycle() as listing:
            pages = [await listing.list_sandbox_infos(SandboxFilter(metadata={"attempt": "a-1"}, page=page,
                                                                    page_size=2)) for page in (1, 2)]
            odd = await listing.list_sandbox_infos(SandboxFilter(metadata={"attempt": "a-1", "n": "1"}))
        for sandbox in (*tagged, other):
            await sandbox.close()
        return [s.id for s in tagged], pages, odd

    tagged, pages, odd = run(scenario())

    assert [[i.id for i in page.sandbox_infos] for page in pages] == [tagged[:2], tagged[2:]]
    assert [(p.pagination.page, p.pagination.total_items, p.pagination.total_pages, p.pagination.has_next_page)
            for p in pages] == [(1, 3, 2, True), (2, 3, 2, False)]
    assert [i.id for i in odd.sandbox_infos] == [tagged[1]]
    first = pages[0].sandbox_infos[0]
    assert (first.status.state, first.metadata, first.image.image) == ("Running", {"attempt": "a-1", "n": "0"}, IMAGE)


def test_desktop_live_view_reaches_the_browser_port(opensandbox_service, run):
    async def scenario():
        sandbox = await Sandbox.create(IMAGE)
        async with sandbox:
            for cmd in DESKTOP:
                await stdout(sandbox, cmd)
            endpoint = await sandbox.get_endpoint(6080)
            return sandbox.id, endpoint

    sandbox_id, endpoint = run(scenario())

    host, port = endpoint.endpoint.split(":")
    assert host == "127.0.0.1" and port.isdigit()
    with urllib.request.urlopen(f"http://{endpoint.endpoint}/vnc.html", timeout=30) as page:
        assert page.status == 200 and b"noVNC" in page.read()
    names = opensandbox_service._live(sandbox_id).process_names()
    assert {"Xvfb", "openbox", "x11vnc", "websockify"} <= names
    code, out = opensandbox_service.run(sandbox_id, "xdotool mousemove 100 200; xdotool getmouselocation")
    assert (code, out.split()[:2]) == (0, ["x:100", "y:200"])
    assert Image.open(io.BytesIO(opensandbox_service.screenshot(sandbox_id))).size == (1024, 768)


def test_endpoint_of_a_closed_port_refuses_the_connection(opensandbox_service, run):
    async def scenario():
        async with await Sandbox.create(IMAGE) as sandbox:
            return await sandbox.get_endpoint(6080)

    endpoint = run(scenario())

    with pytest.raises(OSError):
        urllib.request.urlopen(f"http://{endpoint.endpoint}/vnc.html", timeout=30).read()


@pytest.mark.parametrize("outcome, polls", [("Ready", 1), ("Ready", 3), ("Failed", 2)])
def test_snapshot_settles_and_restores(opensandbox_service, run, outcome, polls):
    opensandbox_service.end_snapshots(outcome, polls=polls)

    async def scenario():
        async with await Sandbox.create(IMAGE) as sandbox, await lifecycle() as snapshots:
            await sandbox.files.write_file("kept.txt", "from the snapshot")
            made = await sandbox.create_snapshot()
            seen = await states_until_settled(snapshots, made.id)
        if outcome == "Failed":
            with pytest.raises(SandboxApiException) as refused:
                await Sandbox.create(snapshot_id=made.id, connection_config=single_try())
            return made, seen, refused.value
        async with await Sandbox.create(snapshot_id=made.id) as restored:
            kept = await restored.files.read_file("kept.txt")
            info = await restored.get_info()
        return made, seen, (kept, info)

    made, seen, result = run(scenario())

    assert made.status.state == "Creating"
    assert seen == ["Creating"] * polls + [outcome]
    if outcome == "Failed":
        assert result.status_code == 409
    else:
        kept, info = result
        assert kept == "from the snapshot"
        assert info.status.state == "Running"
    assert opensandbox_service.snapshots()[made.id].state == outcome


def test_snapshot_that_never_settles_cannot_be_deleted(opensandbox_service, run):
    opensandbox_service.end_snapshots(None)

    async def scenario():
        async with await Sandbox.create(IMAGE) as sandbox, await lifecycle(single_try()) as snapshots:
            made = await sandbox.create_snapshot()
            states = [(await snapshots.get_snapshot(made.id)).status.state for _ in range(5)]
            with pytest.raises(SandboxApiException) as refused:
                await snapshots.delete_snapshot(made.id)
            return states, refused.value

    states, refused = run(scenario())

    assert states == ["Creating"] * 5
    assert refused.status_code == 409


def test_kill_ends_the_sandbox_and_its_processes(opensandbox_service, run):
    async def scenario():
        sandbox = await Sandbox.create(IMAGE, metadata={"attempt": "k"})
        await stdout(sandbox, "nohup sleep 300 >/dev/null 2>&1 &")
        members = processes_of(opensandbox_service._live(sandbox.id).init_pid)
        relay = (await sandbox.get_endpoint(6080)).endpoint
        await sandbox.kill()
        async with await lifecycle(single_try()) as after:
            with pytest.raises(SandboxApiException) as missing:
                await after.get_sandbox_info(sandbox.id)
            listed = await after.list_sandbox_infos(SandboxFilter(metadata={"attempt": "k"}))
        await sandbox.close()
        return sandbox.id, members, relay, missing.value, listed

    sandbox_id, members, relay, missing, listed = run(scenario())

    assert sandbox_id not in opensandbox_service.sandboxes()
    assert len(members) >= 2
    assert wait_until(lambda: not [pid for pid in members if alive(pid)], "the sandbox's processes to end")
    host, port = relay.split(":")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, int(port)), timeout=30).close()
    assert missing.status_code == 404
    assert listed.sandbox_infos == []


@pytest.mark.parametrize("key, code", [("not-the-key", "INVALID_API_KEY"), ("", "MISSING_API_KEY")])
def test_a_wrong_key_is_refused(opensandbox_service, run, monkeypatch, key, code):
    monkeypatch.setenv("OPEN_SANDBOX_API_KEY", key)

    async def scenario():
        with pytest.raises(SandboxApiException) as refused:
            await Sandbox.create(IMAGE, connection_config=single_try())
        return refused.value

    refused = run(scenario())

    assert (refused.status_code, refused.error.code) == (401, code)
    assert opensandbox_service.sandboxes() == {}


ENTRY = ["tail", "-f", "/dev/null"]
LIMITS = {"cpu": "1", "memory": "2Gi"}


# (method, path and query, body): requests the server's request models refuse, and the first
# entry of its answer's `detail`.
@pytest.mark.parametrize("method, target, body, loc, kind, msg", [
    ("POST", "/v1/sandboxes", {"image": {"uri": IMAGE}, "entrypoint": ENTRY, "resourceLimits": LIMITS, "timeout": 59},
     ["body", "timeout"], "greater_than_equal", "Input should be greater than or equal to 60"),
    ("POST", "/v1/sandboxes", {"image": {"uri": IMAGE}, "entrypoint": ENTRY, "resourceLimits": LIMITS,
                               "timeout": "soon"},
     ["body", "timeout"], "int_parsing", "Input should be a valid integer, unable to parse string as an integer"),
    ("POST", "/v1/sandboxes", {"image": {"uri": IMAGE}, "resourceLimits": LIMITS, "timeout": 60},
     ["body"], "value_error", "Value error, Entrypoint is required when image is provided."),
    ("POST", "/v1/sandboxes", {"entrypoint": ENTRY, "resourceLimits": LIMITS},
     ["body"], "value_error", "Value error, Exactly one of image or snapshotId must be provided."),
    ("POST", "/v1/sandboxes", {"image": {"uri": IMAGE}, "entrypoint": ENTRY, "resourceLimits": LIMITS,
                               "metadata": {"n": 1}},
     ["body", "metadata", "n"], "string_type", "Input should be a valid string"),
    ("GET", "/v1/sandboxes?pageSize=201", None, ["query", "pageSize"], "less_than_equal",
     "Input should be less than or equal to 200"),
    ("GET", "/v1/snapshots?page=0", None, ["query", "page"], "greater_than_equal",
     "Input should be greater than or equal to 1"),
])
def test_requests_the_server_would_not_validate_are_answered_422(opensandbox_service, method, target, body, loc,
                                                                 kind, msg):
    request = urllib.request.Request(
        opensandbox_service.url + target, method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"OPEN-SANDBOX-API-KEY": opensandbox_service.api_key, "Content-Type": "application/json"})
    with pytest.raises(HTTPError) as refused:
        urllib.request.urlopen(request, timeout=30)
    answer = json.loads(refused.value.read())
    assert refused.value.code == 422
    assert list(answer) == ["detail"]
    assert {k: answer["detail"][0][k] for k in ("loc", "type", "msg")} == {"loc": loc, "type": kind, "msg": msg}
    assert opensandbox_service.sandboxes() == {}


def test_the_sdk_meets_the_lifetime_floor_as_its_api_error(opensandbox_service, run):
    async def scenario():
        with pytest.raises(SandboxApiException) as refused:
            await Sandbox.create(IMAGE, timeout=timedelta(seconds=59), connection_config=single_try())
        return refused.value

    refused = run(scenario())
    assert refused.status_code == 422 and "greater than or equal to 60" in str(refused)
    assert opensandbox_service.sandboxes() == {}


# `parsed`: the SDK reads the error body of this status on this route into its error record; for
# the others it keeps the raw body.
@pytest.mark.parametrize("route, status, code, parsed, call", [
    ("create", 500, "DOCKER::SANDBOX_START_FAILED", True,
     lambda m, s: Sandbox.create(IMAGE, connection_config=single_try())),
    ("create", 429, "SANDBOX::RATE_LIMITED", True, lambda m, s: Sandbox.create(IMAGE, connection_config=single_try())),
    ("list", 503, "SANDBOX::UNAVAILABLE", False, lambda m, s: m.list_sandbox_infos(SandboxFilter())),
    ("get", 404, "DOCKER::SANDBOX_NOT_FOUND", True, lambda m, s: m.get_sandbox_info(s.id)),
    ("kill", 409, "SANDBOX::CONFLICT", True, lambda m, s: m.kill_sandbox(s.id)),
    ("snapshot", 500, "SNAPSHOT::RUNTIME_CREATE_FAILED", True, lambda m, s: m.create_snapshot(s.id)),
    ("endpoint", 500, "DOCKER::NETWORK_MODE_ENDPOINT_UNAVAILABLE", True, lambda m, s: s.get_endpoint(6080)),
    ("execd.upload", 500, "RUNTIME_ERROR", False, lambda m, s: s.files.write_file("/tmp/x", "x")),
])
def test_injected_statuses_reach_the_caller(opensandbox_service, run, route, status, code, parsed, call):
    async def scenario():
        async with (await Sandbox.create(IMAGE, connection_config=single_try()) as sandbox,
                    await lifecycle(single_try()) as manager):
            opensandbox_service.fail(route, status, code=code, message="injected for the test")
            with pytest.raises(SandboxApiException) as failed:
                await call(manager, sandbox)
            return failed.value

    failed = run(scenario())

    body = {"code": code, "message": "injected for the test"}
    assert failed.status_code == status
    if parsed:
        assert (failed.error.code, failed.error.message) == (body["code"], body["message"])
    else:
        assert body["code"] in str(failed)
    assert not opensandbox_service._faults[route]


def test_retried_statuses_are_counted_per_request(opensandbox_service, run):
    opensandbox_service.fail("list", 503, times=2)

    async def scenario():
        async with await lifecycle() as manager:
            return await manager.list_sandbox_infos(SandboxFilter())

    listed = run(scenario())

    assert listed.sandbox_infos == []
    assert [r.route for r in opensandbox_service.requests] == ["list"] * 3


def test_create_that_fails_after_making_the_sandbox_leaves_it(opensandbox_service, run):
    opensandbox_service.fail("create", 500, after_effect=True)

    async def scenario():
        with pytest.raises(SandboxApiException) as failed:
            await Sandbox.create(IMAGE, metadata={"attempt": "orphan"}, connection_config=single_try())
        return failed.value

    failed = run(scenario())

    assert failed.status_code == 500
    assert list(opensandbox_service.sandboxes().values()) == [{"attempt": "orphan"}]


@pytest.mark.parametrize("route", ["create", "get", "execd.command"])
def test_a_cut_connection_fails_the_call(opensandbox_service, run, route):
    async def scenario():
        async with (await Sandbox.create(IMAGE, connection_config=single_try()) as sandbox,
                    await lifecycle(single_try()) as manager):
            opensandbox_service.fail(route, cut=True)
            calls = {"create": lambda: Sandbox.create(IMAGE, connection_config=single_try()),
                     "get": lambda: manager.get_sandbox_info(sandbox.id),
                     "execd.command": lambda: sandbox.commands.run("echo never")}
            with pytest.raises(SandboxException):
                await calls[route]()
            return sandbox.id

    sandbox_id = run(scenario())

    assert not any(c.line == "echo never" for c in opensandbox_service.commands(sandbox_id))


def test_a_delay_beyond_the_request_time_out_fails_the_call(opensandbox_service, run):
    opensandbox_service.fail("list", delay=3)

    async def scenario():
        async with await lifecycle(single_try(request_timeout=timedelta(milliseconds=300))) as manager:
            with pytest.raises(SandboxException):
                await manager.list_sandbox_infos(SandboxFilter())
            return await manager.list_sandbox_infos(SandboxFilter())

    assert run(scenario()).sandbox_infos == []


def test_a_held_create_goes_on_once_released(opensandbox_service, run):
    gate = opensandbox_service.hold("create")

    async def scenario():
        creating = asyncio.ensure_future(Sandbox.create(IMAGE, metadata={"attempt": "held"}))
        await wait_for(gate.arrived.is_set, "the create to be held")
        held = opensandbox_service.sandboxes()
        gate.release()
        sandbox = await within(creating, "the released create")
        await sandbox.close()
        return held, sandbox.id

    held, sandbox_id = run(scenario())

    assert held == {}
    assert opensandbox_service.sandboxes() == {sandbox_id: {"attempt": "held"}}


def test_a_sandbox_that_never_gets_ready_is_given_up_and_killed(opensandbox_service, run):
    opensandbox_service.add_image("never/ready:1", never_ready=True)

    async def scenario():
        with pytest.raises(SandboxReadyTimeoutException):
            await Sandbox.create("never/ready:1", ready_timeout=timedelta(seconds=1))

    run(scenario())

    assert opensandbox_service.sandboxes() == {}
    assert [r.route for r in opensandbox_service.requests][:1] == ["create"]
    assert "kill" in [r.route for r in opensandbox_service.requests]


def test_an_image_can_leave_tools_out(opensandbox_service, run):
    opensandbox_service.add_image("slim:1", hidden_tools=("xdotool", "scrot"))

    async def scenario():
        async with await Sandbox.create("slim:1") as slim, await Sandbox.create(IMAGE) as full:
            found = []
            for sandbox in (slim, full):
                execution = await sandbox.commands.run("command -v xdotool scrot base64")
                found.append("".join(m.text for m in execution.logs.stdout).split())
            return found

    slim, full = run(scenario())

    assert slim == ["/usr/bin/base64"]
    assert full == ["/usr/bin/xdotool", "/usr/bin/scrot", "/usr/bin/base64"]


def test_pause_freezes_and_resume_thaws(opensandbox_service, run):
    async def scenario():
        sandbox = await Sandbox.create(IMAGE, metadata={"attempt": "p"})
        await stdout(sandbox, "nohup sh -c 'while :; do date +%s%N >> /tmp/ticks; sleep 0.01; done' >/dev/null 2>&1 &")
        await sandbox.pause()
        async with await lifecycle(single_try()) as manager:
            paused = await manager.list_sandbox_infos(SandboxFilter(states=["Paused"], metadata={"attempt": "p"}))
            with pytest.raises(SandboxApiException) as again:
                await manager.pause_sandbox(sandbox.id)
        resumed = await Sandbox.resume(sandbox.id)
        ticks = await stdout(resumed, "wc -l < /tmp/ticks")
        await sandbox.close()
        await resumed.close()
        return sandbox.id, paused, again.value, ticks

    sandbox_id, paused, again, ticks = run(scenario())

    assert [i.id for i in paused.sandbox_infos] == [sandbox_id]
    assert again.status_code == 409
    assert opensandbox_service.state(sandbox_id) == "Running"
    assert int(ticks) > 0


@pytest.mark.parametrize("resumed", [False, True], ids=["paused", "resumed"])
def test_a_sandbox_killed_after_a_pause_leaves_no_process_on_the_host(opensandbox_service, run, resumed):
    # The entrypoint runs for the sandbox's whole life; the host's nsenter that started it waits for it,
    # and stops when it stops.
    async def scenario():
        sandbox = await Sandbox.create(IMAGE, entrypoint=["tail", "-f", "/dev/null"])
        live = opensandbox_service._live(sandbox.id)
        await wait_for(lambda: "tail" in live.process_names(), "the entrypoint")
        entered = live.entered()
        await sandbox.pause()
        await wait_for(lambda: {process_state(pid) for pid in entered} == {"T"},
                       "the nsenters to stop with their commands")
        if resumed:
            paused = sandbox
            sandbox = await Sandbox.resume(sandbox.id)
            await paused.close()
            await wait_for(lambda: "T" not in {process_state(pid) for pid in entered}, "the nsenters to go on")
        await sandbox.kill()
        await sandbox.close()
        return live.init_pid, entered

    init_pid, entered = run(scenario())
    assert entered
    # The namespace's first process ends once every process of the namespace is reaped.
    wait_until(lambda: not [pid for pid in [init_pid, *entered] if alive(pid)], "the sandbox's processes to end",
               timeout=10)


def test_renew_moves_the_expiry(opensandbox_service, run):
    async def scenario():
        async with await Sandbox.create(IMAGE, timeout=timedelta(minutes=5)) as sandbox:
            before = (await sandbox.get_info()).expires_at
            renewed = await sandbox.renew(timedelta(hours=2))
            after = (await sandbox.get_info()).expires_at
            return before, renewed.expires_at, after

    before, renewed, after = run(scenario())

    assert renewed == after
    assert timedelta(minutes=100) < after - before < timedelta(minutes=120)


@pytest.mark.parametrize("timeout, renewal, status, message", [
    (timedelta(minutes=5), timedelta(seconds=-1), 400, "New expiration time must be in the future."),
    (None, timedelta(minutes=5), 409, "does not have automatic expiration enabled."),
], ids=["past", "manual-cleanup"])
def test_renew_refuses_an_end_in_the_past_and_a_sandbox_made_to_have_none(opensandbox_service, run, timeout, renewal,
                                                                         status, message):
    async def scenario():
        async with await Sandbox.create(IMAGE, timeout=timeout) as sandbox:
            with pytest.raises(SandboxApiException) as refused:
                await sandbox.renew(renewal)
            ends = opensandbox_service.lifetime(sandbox.id)[1]
            await sandbox.kill()
            return refused.value, ends

    refused, ends = run(scenario())

    assert refused.status_code == status and message in str(refused)
    assert (ends is None) == (timeout is None)


def test_renew_takes_a_short_end_and_advancing_the_clock_ends_what_ran_out(opensandbox_service, run):
    service = opensandbox_service

    async def scenario():
        kept = await Sandbox.create(IMAGE, timeout=timedelta(minutes=5))
        ended = await Sandbox.create(IMAGE, timeout=timedelta(minutes=15))
        # Below the create's floor of 60 s: a renewal takes it.
        await kept.renew(timedelta(seconds=30))
        short = service.lifetime(kept.id)[1] - time.time()
        await kept.renew(timedelta(minutes=20))
        service.advance(1000)
        for sandbox in (kept, ended):
            await sandbox.close()
        return kept.id, ended.id, short

    kept, ended, short = run(scenario())

    assert 25 < short <= 30
    assert service.state(ended) is None and service.state(kept) == "Running"
    assert 190 < service.lifetime(kept)[1] - time.time() <= 200


def test_a_missing_live_view_page_is_the_web_servers_404(opensandbox_service, run):
    """A page the live view does not have is the web server's own 404, through the relay."""
    async def scenario():
        async with await Sandbox.create(IMAGE) as sandbox:
            await stdout(sandbox, "nohup websockify --web /opt/novnc 6080 localhost:5900 >/dev/null 2>&1 &"
                                  " for i in $(seq 300); do nc -z localhost 6080 && break; sleep 0.05; done")
            return (await sandbox.get_endpoint(6080)).endpoint

    endpoint = run(scenario())

    with pytest.raises(HTTPError) as missing:
        urllib.request.urlopen(f"http://{endpoint}/no-such-page.html", timeout=30)
    assert missing.value.code == 404
