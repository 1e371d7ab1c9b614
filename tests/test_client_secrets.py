"""No secret of a run's settings leaves through what the client writes: its log lines, the errors it
raises and their debug information. The canary holds a backslash, a quote and a non-ASCII letter, so
that each way of writing it differs; every written form is searched for."""
import asyncio
import json

import pytest

from tolva_computer_use.errors import (
    DesktopError,
    InvalidResumeTokenError,
    ProviderMismatchError,
    SnapshotError,
    TaskFailedError,
)
from tolva_computer_use.types import File, ResumeToken

from support.sandboxes import ProbeSandbox
from support.secrets import CANARY, assert_masked

pytestmark = pytest.mark.usefixtures("kit")


def shown(*outputs):
    """What the outputs show: texts as they are, errors as their text and debug information."""
    out = []
    for o in outputs:
        if isinstance(o, BaseException):
            out += [str(o), json.dumps(getattr(o, "debug_info", None) or {}, ensure_ascii=False)]
        else:
            out.append(o)
    return "\n".join(out)


@pytest.fixture
def secret_client(client):
    return lambda **fields: client(sensitive_data={"PASSWORD": CANARY}, **fields)


def test_a_failed_upload_names_no_secret(kit, secret_client, kit_log, tmp_path, monkeypatch):
    kit.registry.sandboxes["refusing"] = lambda config: ProbeSandbox(
        config, fail={"write_file": PermissionError(f"cannot write {tmp_path}/{CANARY}.txt")})
    kit.script()

    async def main():
        with pytest.raises(DesktopError) as refused:
            await secret_client(sandbox="refusing").run(
                "Upload", files=[File(path=f"{tmp_path}/{CANARY}.txt", data=b"x")])
        return refused.value

    error = asyncio.run(main())
    assert error.debug_info["original_message"].startswith("cannot write")
    assert_masked(shown(error, kit_log.text()), CANARY)


def test_uploaded_paths_are_logged_masked(kit, secret_client, kit_log, tmp_path):
    kit.script()
    path = tmp_path / f"{CANARY}.txt"

    async def main():
        async for _ in await secret_client().run("Upload", files=[File(path=str(path), data=b"x")]):
            pass

    asyncio.run(main())
    (line,) = kit_log.events("input_file_uploaded")
    assert line["path"].endswith("***.txt")
    assert_masked(kit_log.text(), CANARY)


def test_a_refused_token_names_no_secret(kit, secret_client):
    token = ResumeToken(provider=f"provider-{CANARY}", sandbox_ref="s", ref_kind="snapshot", dimensions=(1, 1),
                        history_ref=None, model="m")

    async def main():
        with pytest.raises(ProviderMismatchError) as refused:
            await secret_client().run("Resume", resume_from=token)
        return refused.value

    error = asyncio.run(main())
    assert "provider-***" in str(error)
    assert_masked(shown(error), CANARY)


def test_a_failed_release_names_no_secret(kit, secret_client, kit_log, monkeypatch):
    kit.registry.sandboxes["refusing"] = lambda config: ProbeSandbox(
        config, fail={"delete_snapshot": OSError(f"no snapshot {CANARY}")})
    token = ResumeToken(provider="refusing", sandbox_ref="snap-1", ref_kind="snapshot", dimensions=(1, 1),
                        history_ref=None, model="m")
    with pytest.raises(SnapshotError) as refused:
        asyncio.run(secret_client(sandbox="refusing").release(token))
    (line,) = kit_log.events("release_snapshot_failed")
    assert line["ref"] == "snap-1" and line["error"] == "OSError: no snapshot ***"
    assert_masked(shown(refused.value, kit_log.text()), CANARY)


def test_a_refused_reference_names_no_secret(kit, secret_client, kit_log):
    # The canary holds a control character: no snapshot id does.
    token = ResumeToken(provider="probe", sandbox_ref=f"snap-{CANARY}", ref_kind="snapshot", dimensions=(1, 1),
                        history_ref=None, model="m")
    with pytest.raises(InvalidResumeTokenError, match="'sandbox_ref' must not contain control characters") as refused:
        asyncio.run(secret_client().release(token))
    assert_masked(shown(refused.value, kit_log.text()), CANARY)
    assert kit.sandboxes == []


def test_a_failed_task_s_error_names_no_secret(kit, secret_client):
    kit.script(("terminal", ("TASK_FAILED", {"error": f"the model typed {CANARY}"})))
    with pytest.raises(TaskFailedError) as raised:
        asyncio.run(secret_client().run_once("Fail"))
    assert str(raised.value) == "the model typed ***"
    assert_masked(shown(raised.value), CANARY)


def test_a_password_in_the_model_services_address_stays_out_of_the_failure_in_its_basic_form(
        client, server, wire, monkeypatch):
    """A password in OPENAI_BASE_URL travels as HTTP Basic authentication; a service that quotes the
    header it was given in its refusal puts Base64 of "user:password" into the failure the run raises."""
    import base64
    import traceback
    import urllib.parse

    monkeypatch.setenv("OPENAI_BASE_URL",
                       f"http://tolva:{urllib.parse.quote(CANARY, safe='')}@{server.url.removeprefix('http://')}/v1")
    server.answer(lambda request: wire.error_answer(
        401, f"Unauthorized. You sent Authorization: {request.headers.get('authorization')}"))

    with pytest.raises(TaskFailedError) as raised:
        asyncio.run(client(agent="openai", model="openai/computer-use-preview").run_once("Look"))
    error = raised.value
    sent = server.requests[0].headers["authorization"]
    basic = sent.removeprefix("Basic ")
    assert sent.startswith("Basic ") and base64.b64decode(basic).decode() == f"tolva:{CANARY}"
    outputs = [str(error), repr(error.args), error.debug_info["original_message"],
               "".join(traceback.format_exception(error))]
    assert "You sent Authorization: Basic ***" in error.debug_info["original_message"]
    assert not [out for out in outputs if basic in out]
    assert_masked("\n".join(outputs), CANARY)


def test_the_live_view_address_a_run_hands_out_carries_no_credential_of_the_server(
        kit, client, kit_log, opensandbox_service):
    """The OpenSandbox server's address may carry its credentials; the live view's address, which the
    run hands out and logs, carries none: a browser asks for the server's credentials itself."""
    import urllib.parse

    service = opensandbox_service
    kit.script()
    url = f"http://tolva:{urllib.parse.quote(CANARY, safe='')}@{service.url.removeprefix('http://')}"

    async def main():
        stream = await client(sandbox="opensandbox", opensandbox_url=url,
                              opensandbox_api_key=service.api_key).run("Look at the desktop")
        return stream.stream_url, [event async for event in stream]

    handed, events = asyncio.run(main())
    ready = events[0]
    assert ready.event_type == "SANDBOX_READY" and ready.stream_url == handed
    address = urllib.parse.urlsplit(handed)
    assert (address.username, address.password, address.hostname) == (None, None, "127.0.0.1")
    assert address.path == "/vnc.html" and "@" not in handed
    assert_masked(shown(handed, kit_log.text()), CANARY)
