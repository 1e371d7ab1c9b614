"""The client as an application uses it on an OpenSandbox server: the real `opensandbox` SDK against each
server set-up (the suite's stand-in, whose desktops are namespaces of their own, and the real server with
its Docker runtime, whose desktops are containers), the OpenAI agent with the real
`openai` client against the loopback model service, and the S3-compatible store (Swift with its S3 API).
A first task ends in a snapshot; a second one resumes from its token on a new container that holds what the
first left; no container outlives its task, and releasing the last token deletes its snapshot."""
import asyncio
import base64
import io
import logging
import uuid

import pytest
from PIL import Image

from tolva_computer_use import File, TolvaComputerUseClient, TolvaComputerUseConfig
from tolva_computer_use import errors as E
from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer
from tolva_computer_use.types import ResumeToken

from support.artifacts import fetch
from support.kit_log import attached, logger_level
from support.waiting import leftover_tasks

NOTE = "/home/user/note.txt"


def test_a_task_on_opensandbox_ends_in_a_snapshot_that_a_second_task_resumes_from(
        opensandbox_setup, s3_server, server, wire, clean_settings_env):
    service = opensandbox_setup
    server.answer(
        wire.response(wire.reasoning("Look at the desktop"), wire.computer_call("c1", [
            {"type": "click", "button": "left", "x": 120, "y": 130},
        ]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("Done in the container."), response_id="resp_2", use=wire.usage()),
        wire.response(wire.message("The note is still there."), response_id="resp_3", use=wire.usage()),
    )
    config = TolvaComputerUseConfig(
        sandbox="opensandbox", opensandbox_url=service.url, opensandbox_api_key=service.api_key,
        agent="openai", openai_api_key="sk-loopback", model="openai/computer-use-preview",
        artifact="minio", object_store_endpoint=s3_server.endpoint, object_store_access_key=s3_server.access_key,
        object_store_secret_key=s3_server.secret_key, object_store_region=s3_server.region,
        object_store_bucket=f"tolva-{uuid.uuid4().hex[:12]}")

    async def main():
        client = TolvaComputerUseClient(config)
        events = []
        async for event in await client.run("Click the desktop", files=[File(path=NOTE, data=b"left by task one")],
                                            disposition="snapshot"):
            events.append(event)
        first = events[-1].result
        between = dict(service.sandboxes()), set(service.snapshots())
        second = await client.run_once("Check the note", resume_from=first.resume_token, retrieve_files=[NOTE])
        after = dict(service.sandboxes()), set(service.snapshots())
        await client.release(second.resume_token)
        # A token whose snapshot is gone already (superseded by the resumed task's, or released) is
        # released without a word.
        with attached() as handler:
            await client.release(first.resume_token)
            await client.release(second.resume_token)
        return events, first, second, between, after, handler.lines(), leftover_tasks()

    events, first, second, between, after, released_again, left = asyncio.run(main())
    assert [e.event_type for e in events] == ["SANDBOX_READY", "TASK_STARTED"] + ["STEP_COMPLETED"] * 2 + [
        "TASK_COMPLETED"]
    assert events[0].stream_url.startswith("http://127.0.0.1:") and "/vnc.html?" in events[0].stream_url
    assert (first.status, first.output) == ("COMPLETED", "Done in the container.")
    # Should the store have refused them: what its servers said (an unreachable or wrong server among them).
    assert first.screenshot_urls, s3_server.logs()
    shot = fetch(first.screenshot_urls[0])
    assert shot == base64.b64decode(events[2].screenshot_b64)
    assert Image.open(io.BytesIO(shot)).size == (1280, 800)
    token = first.resume_token
    assert (token.provider, token.ref_kind, token.dimensions) == ("opensandbox", "snapshot", (1280, 800))
    assert between == ({}, {token.sandbox_ref})
    assert (second.status, second.output) == ("COMPLETED", "The note is still there.")
    assert fetch(second.file_urls[NOTE]) == b"left by task one"
    # The resumed task's own snapshot replaced its predecessor's; releasing its token deleted it.
    assert after == ({}, {second.resume_token.sandbox_ref})
    assert service.sandboxes() == {} and service.snapshots() == {}
    assert [line for line in released_again if line["level"] != "debug"] == []
    assert left == set()


# ---- retrieved files -----------------------------------------------------------------------------------


def test_a_retrieved_file_past_the_read_bound_is_skipped_with_a_warning_naming_it_and_the_others_stored(
        opensandbox_service, server, wire, clean_settings_env, tmp_path):
    """A sandbox's files are outside input: one larger than read_file_max_bytes is refused by the read
    and left out of the store, the task's other files are stored whole, the one at the bound among them."""
    service = opensandbox_service
    server.answer(wire.response(wire.message("The files are ready."), response_id="resp_1", use=wire.usage()))
    artifacts = tmp_path / "artifacts"
    config = settings_for(service, local_artifact_dir=str(artifacts), read_file_max_bytes=1000)
    files = {"/home/user/small.txt": b"a small note", "/home/user/at-bound.bin": bytes(range(250)) * 4,
             "/home/user/large.bin": b"L" * 5000}

    async def main():
        client = TolvaComputerUseClient(config)
        return await client.run_once("Leave the files", files=[File(path=p, data=d) for p, d in files.items()],
                                     retrieve_files=list(files))

    result = asyncio.run(main())
    assert result.status == "COMPLETED" and service.sandboxes() == {}
    assert result.file_urls["/home/user/large.bin"] == ""
    assert {path: fetch(url) for path, url in result.file_urls.items() if url} == {
        path: data for path, data in files.items() if path != "/home/user/large.bin"}
    (warning,) = [w for w in result.warnings if w.operation == "file_retrieval"]
    assert warning.code == "TOLVA-CUA-DESKTOP"
    assert warning.message == ("The sandbox file '/home/user/large.bin' could not be read. The file is too large to "
                               "read: 5000 bytes, over the bound of 1000 bytes (the setting read_file_max_bytes).")
    assert [p.name for p in artifacts.rglob("*") if p.name == "large.bin"] == []


# ---- tokens that name no snapshot, and deletions that fail ---------------------------------------------


def settings_for(service, **fields):
    return TolvaComputerUseConfig(sandbox="opensandbox", opensandbox_url=service.url,
                                  opensandbox_api_key=service.api_key, agent="openai", openai_api_key="sk-loopback",
                                  model="openai/computer-use-preview", artifact="local", **fields)


def token_for(ref):
    return ResumeToken(provider="opensandbox", sandbox_ref=ref, ref_kind="snapshot", dimensions=(1280, 800),
                       history_ref=None, model="openai/computer-use-preview")


@pytest.mark.parametrize("ref, refused", [
    ("", E.ResumeError),
    ("../sandboxes/x", E.InvalidResumeTokenError),
    ("snap-1", E.InvalidResumeTokenError),
])
def test_a_token_that_names_no_snapshot_starts_nothing_and_deletes_nothing(opensandbox_setup, server,
                                                                           clean_settings_env, tmp_path, ref, refused):
    service = opensandbox_setup
    config = settings_for(service, local_artifact_dir=str(tmp_path))
    before = set(service.sandboxes())

    async def main():
        client = TolvaComputerUseClient(config)
        with pytest.raises(refused) as info:
            await client.run_once("Carry on", resume_from=token_for(ref).to_json())
        released = None
        try:
            await client.release(token_for(ref).to_json())
        except E.ResumeError as e:
            released = e
        return info.value, released

    error, released = asyncio.run(main())
    assert type(error) is refused and set(service.sandboxes()) == before and server.requests == []
    assert released is None if ref == "" else type(released) is refused


async def snapshot_of_a_new_sandbox(config):
    """A snapshot of a sandbox provisioned for it and destroyed afterwards: what a token of an ended run names."""
    sandbox = OpenSandboxComputer(config)
    await sandbox.provision()
    try:
        return await sandbox.snapshot()
    finally:
        await sandbox.destroy()


def test_a_release_whose_deletion_fails_says_so_and_a_later_release_completes(opensandbox_service,
                                                                             clean_settings_env, tmp_path, kit_log):
    service = opensandbox_service
    config = settings_for(service, local_artifact_dir=str(tmp_path))

    ref = asyncio.run(snapshot_of_a_new_sandbox(config))
    client = TolvaComputerUseClient(config)
    service.fail("delete_snapshot", 500, times=10)
    with logger_level("tolva_computer_use", logging.INFO), pytest.raises(E.SnapshotError) as failed:
        asyncio.run(client.release(token_for(ref)))
    assert str(failed.value).startswith(
        f"The OpenSandbox snapshot '{ref}' could not be deleted, so it is still stored.")
    assert ref in service.snapshots()
    # One line says what failed, without a traceback naming the kit's sources.
    (line,) = kit_log.events("release_snapshot_failed")
    assert line["ref"] == ref and line["error"].startswith("SnapshotError: The OpenSandbox snapshot")
    assert "exception" not in line and kit_log.events("opensandbox_delete_snapshot_failed") == []
    assert all("\n" not in text and ".cpp" not in text for text in kit_log.texts)
    service.reset()
    asyncio.run(client.release(token_for(ref)))
    assert service.snapshots() == {}


@pytest.mark.parametrize("layer", ["run", "session"])
def test_a_resumed_task_whose_predecessor_cannot_be_deleted_once_its_sandbox_is_gone_warns_on_its_result(
        opensandbox_service, server, wire, clean_settings_env, tmp_path, kit_log, layer):
    """The resumed sandbox runs from its predecessor's snapshot, which can go only with it: a deletion that
    then fails is a warning on the result of a run, which its caller receives after the teardown. A
    session's result was handed out before its sandbox went, and stays as it was: the log names the
    snapshot."""
    service = opensandbox_service
    server.answer(wire.response(wire.message("Carried on."), response_id="resp_1", use=wire.usage()))
    config = settings_for(service, local_artifact_dir=str(tmp_path))

    ref = asyncio.run(snapshot_of_a_new_sandbox(config))
    service.fail("delete_snapshot", 500, times=10)
    service.requests.clear()

    async def main():
        client = TolvaComputerUseClient(config)
        if layer == "run":
            return await client.run_once("Carry on", resume_from=token_for(ref))
        async with client.session(resume_from=token_for(ref), disposition="snapshot") as session:
            result = await session.task.run("Carry on")
        return result

    result = asyncio.run(main())
    assert (result.status, result.output) == ("COMPLETED", "Carried on.")
    assert set(service.snapshots()) == {ref, result.resume_token.sandbox_ref} and service.sandboxes() == {}
    # The deletion was asked for once the sandbox made from the snapshot was gone.
    routes = [r.route for r in service.requests if r.route in ("kill", "delete_snapshot")]
    assert routes[0] == "kill" and "delete_snapshot" in routes
    (line,) = kit_log.events("opensandbox_delete_snapshot_failed")
    assert line["ref"] == ref
    if layer == "run":
        # Whether the stand-in's live view could be recorded depends on the browsers the run has at hand.
        (warning,) = [w for w in result.warnings if w.operation != "recording"]
        assert (warning.code, warning.operation) == ("TOLVA-CUA-SNAPSHOT", "gc_snapshot")
        assert warning.message.startswith(
            f"The OpenSandbox snapshot '{ref}' could not be deleted, so it is still stored.")
    else:
        # Whether the stand-in's live view could be recorded depends on the browsers the run has at hand;
        # nothing else is a warning of the session's task.
        assert [w.operation for w in result.warnings if w.operation != "recording"] == []
