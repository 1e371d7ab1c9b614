"""The life that both remote providers share: a create followed to its end whatever stops its caller,
the sandbox of an abandoned attempt killed, a destroy that finishes its kill under cancellation, and
failures of an unreachable service told in one line. Each case runs against both stand-ins with the
real SDKs (support/e2b_service.py, support/opensandbox_service.py)."""
import asyncio
import json
import logging
import signal
import socket
import subprocess
import sys
import textwrap
import time
import traceback

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig

from support.secrets import assert_masked
from support.waiting import wait_until

IMAGE = "tolva/desktop:test"


class E2B:
    name = "e2b"
    failing_routes = ("create",)

    @staticmethod
    def without_live_view(service):
        service.add_template("no-vnc", hidden_tools=("x11vnc",))
        return "no-vnc"
    service_fixture = "e2b_service"

    @staticmethod
    def fields(service):
        return {"sandbox": "e2b", "e2b_api_key": service.api_key}

    @staticmethod
    def make(config):
        from tolva_computer_use.sandbox.e2b import E2BSandbox
        return E2BSandbox(config)


class OpenSandbox:
    name = "opensandbox"
    failing_routes = ("create", "execd.command")

    @staticmethod
    def without_live_view(service):
        service.add_image("tolva/no-websockify", hidden_tools=("websockify",))
        return "tolva/no-websockify"
    service_fixture = "opensandbox_service"

    @staticmethod
    def fields(service):
        return {"sandbox": "opensandbox", "opensandbox_url": service.url, "opensandbox_api_key": service.api_key,
                "sandbox_image": IMAGE}

    @staticmethod
    def make(config):
        from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer
        return OpenSandboxComputer(config)


@pytest.fixture(params=[E2B, OpenSandbox], ids=lambda p: p.name)
def provider(request, clean_settings_env):
    kind = request.param
    service = request.getfixturevalue(kind.service_fixture)

    class Bound:
        pass

    bound = Bound()
    bound.kind, bound.service = kind, service
    bound.fields = kind.fields(service)
    bound.make = lambda **extra: kind.make(TolvaComputerUseConfig(**{**bound.fields, **extra}))
    return bound


def routes(service, *names):
    return [r.route for r in service.requests if r.route in names]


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
    service.fail("kill", 500, message="kill refused", **({"headers": {"Should-Retry": "false"}}
                                                         if provider.kind is E2B else {}))
    sandbox = provider.make(sandbox_image=image)
    with pytest.raises(E.SandboxProvisionError):
        asyncio.run(sandbox.provision())
    (failed,) = logs.lines("sandbox_attempt_discard_failed")
    (reaped,) = logs.lines("sandbox_orphan_reaped")
    assert failed["sandbox_id"] and failed["sandbox_id"] == reaped["sandbox_id"]
    assert service.sandboxes() == {}


# ---- Ctrl-C during provisioning -------------------------------------------------------------------------

# A plain program: one run of the client, stopped by the person at the keyboard.
PROGRAM = textwrap.dedent('''
    import asyncio, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from tolva_computer_use import TolvaComputerUseClient
    from tolva_computer_use.config import TolvaComputerUseConfig
    import json
    fields = json.loads(sys.argv[1])
    client = TolvaComputerUseClient(TolvaComputerUseConfig(**fields))
    print("ready", flush=True)
    try:
        asyncio.run(client.run_once("open the editor"))
    except BaseException as e:
        print("ended", type(e).__name__, flush=True)
''')


@pytest.mark.parametrize("interrupts", [1, 2])
def test_ctrl_c_during_the_create_leaves_no_sandbox_when_the_program_ends(provider, tmp_path, interrupts):
    service = provider.service
    gate = service.hold("create")
    fields = {**provider.fields, "openai_api_key": "sk-test", "artifact": "local",
              "local_artifact_dir": str(tmp_path / "artifacts")}
    child = subprocess.Popen([sys.executable, "-c", PROGRAM, json.dumps(fields)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert child.stdout.readline().strip() == "ready"
        wait_until(lambda: routes(service, "create") or child.poll() is not None, "the create to arrive")
        assert child.poll() is None
        for _ in range(interrupts):
            child.send_signal(signal.SIGINT)
            time.sleep(0.3)
        # The program waits for the create it started, however often it is interrupted.
        assert child.poll() is None
        gate.release()
        out, err = child.communicate(timeout=40)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert "ended" in out, err
    assert service.sandboxes() == {}, err[-3000:]
    assert "cannot schedule new futures" not in err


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
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        address = f"127.0.0.1:{closed.getsockname()[1]}"
    url = f"http://tolva:{PASSWORD}@{address}"
    if provider.kind is E2B:
        monkeypatch.setenv("E2B_API_URL", url)
        sandbox = provider.make()
    else:
        sandbox = provider.make(opensandbox_url=url)
    # Everything the process logs, the SDKs' own records included, as a handler formats it.
    records = []
    everything = logging.Handler(logging.DEBUG)
    everything.emit = lambda record: records.append(logging.Formatter().format(record))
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
        assert any(record.startswith("retrying POST http://***@") for record in records)
    for secret in (PASSWORD, PASSWORD_READ):
        assert_masked("\n".join([shown(info.value), logs.text(), *records]), secret)
