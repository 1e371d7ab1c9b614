"""The client as an application uses it on E2B, the default sandbox: the real E2B SDKs against the suite's
loopback stand-in of E2B's service (real desktops), the OpenAI agent with the real `openai` client against
the loopback model service, and the local artifact store. A first task ends in a snapshot; a second one
resumes from its token on a new sandbox that holds what the first left; releasing the token deletes the
snapshot; no sandbox outlives its task."""
import asyncio
import base64
import io
import logging
import os
import re

import pytest
from PIL import Image

from tolva_computer_use import File, TolvaComputerUseClient, TolvaComputerUseConfig
from tolva_computer_use import errors as E
from tolva_computer_use.sandbox.e2b import E2BSandbox
from tolva_computer_use.types import ResumeToken

from support.artifacts import fetch
from support.kit_log import logger_level
from support.waiting import leftover_tasks

NOTE = "/home/user/note.txt"


def ready_id(events):
    """The id of the sandbox a run announced: its live view's host is 6080-<id>.<domain>."""
    return events[0].stream_url.split("//6080-", 1)[1].split(".", 1)[0]


@pytest.fixture
def settings(e2b_live_view, clean_settings_env, tmp_path):
    def build(**fields):
        return TolvaComputerUseConfig(sandbox="e2b", e2b_api_key=e2b_live_view.api_key, agent="openai",
                                      openai_api_key="sk-loopback", model="openai/computer-use-preview",
                                      artifact="local", local_artifact_dir=str(tmp_path / "artifacts"), **fields)
    return build


def test_a_task_on_e2b_ends_in_a_snapshot_that_a_second_task_resumes_from(e2b_live_view, server, wire, settings):
    service = e2b_live_view
    server.answer(
        wire.response(wire.reasoning("Look at the desktop"), wire.computer_call("c1", [
            {"type": "move", "x": 40, "y": 50},
            {"type": "click", "button": "left", "x": 120, "y": 130},
        ]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("Done on E2B."), response_id="resp_2", use=wire.usage()),
        wire.response(wire.message("The note is still there."), response_id="resp_3", use=wire.usage()),
    )
    config = settings()

    async def main():
        client = TolvaComputerUseClient(config)
        events = []
        async for event in await client.run("Click the desktop", files=[File(path=NOTE, data=b"left by task one")],
                                            disposition="snapshot"):
            events.append(event)
        first = events[-1].result
        alive_between = dict(service.sandboxes())
        snapshots_between = set(service.snapshots())
        second = await client.run_once("Check the note", resume_from=first.resume_token, retrieve_files=[NOTE])
        alive_after, snapshots_after = dict(service.sandboxes()), set(service.snapshots())
        await client.release(second.resume_token)
        return events, first, second, alive_between, snapshots_between, alive_after, snapshots_after, \
            leftover_tasks()

    events, first, second, alive_between, snapshots_between, alive_after, snapshots_after, left = asyncio.run(main())
    assert [e.event_type for e in events] == ["SANDBOX_READY", "TASK_STARTED"] + ["STEP_COMPLETED"] * 3 + [
        "TASK_COMPLETED"]
    assert [e.action.type for e in events[2:4]] == ["move", "click"]
    # The actions reached the sandbox's desktop.
    assert any("xdotool mousemove 120 130" in c.line for c in service.commands(ready_id(events)))
    ready = events[0]
    # The address the caller opens carries the view's password.
    assert re.fullmatch(rf"https://6080-[a-z0-9]+\.{re.escape(service.domain)}/vnc\.html\?autoconnect=true&resize=scale"
                        r"&password=[A-Za-z0-9]{16}", ready.stream_url)
    assert (first.status, first.output) == ("COMPLETED", "Done on E2B.")
    # The steps' screenshots are the sandbox's real screen, stored.
    shot = fetch(first.screenshot_urls[0])
    assert shot == base64.b64decode(events[2].screenshot_b64)
    assert Image.open(io.BytesIO(shot)).size == (1024, 768)
    token = first.resume_token
    assert (token.provider, token.ref_kind, token.dimensions) == ("e2b", "snapshot", (1024, 768))
    # Between the tasks only the snapshot is left: the first sandbox was destroyed after its capture.
    assert alive_between == {} and snapshots_between == {token.sandbox_ref}
    # The second task ran on a new sandbox restored from the snapshot, which it destroyed at its end.
    assert (second.status, second.output) == ("COMPLETED", "The note is still there.")
    assert fetch(second.file_urls[NOTE]) == b"left by task one"
    assert alive_after == {} and service.sandboxes() == {}
    # A resumed task ends in a snapshot of its own, and its predecessor's snapshot is deleted; releasing
    # the new token deletes the new snapshot.
    assert snapshots_after == {second.resume_token.sandbox_ref} != {token.sandbox_ref}
    assert service.snapshots() == {}
    assert left == set()


def test_a_wrong_e2b_key_fails_the_task_with_the_authentication_error_and_leaves_nothing(
        e2b_service, server, settings):
    config = settings().model_copy(update={"e2b_api_key": "e2b_not-the-key"})

    async def main():
        client = TolvaComputerUseClient(config)
        return await client.run_once("Click the desktop")

    with pytest.raises(E.SandboxAuthError) as info:
        asyncio.run(main())
    assert "e2b_not-the-key" not in str(info.value) + str(info.value.debug_info)
    assert e2b_service.sandboxes() == {}
    assert [r.route for r in e2b_service.requests[-1:]] == ["create"]


# ---- tokens that name no snapshot, and deletions that fail ---------------------------------------------


def stored_snapshot(config):
    """The id of a snapshot of a new sandbox, which is gone again."""
    async def main():
        sandbox = E2BSandbox(config)
        await sandbox.provision()
        try:
            return await sandbox.snapshot()
        finally:
            await sandbox.destroy()
    return asyncio.run(main())


def token_for(ref, history_ref=None):
    return ResumeToken(provider="e2b", sandbox_ref=ref, ref_kind="snapshot", dimensions=(1024, 768),
                       history_ref=history_ref, model="openai/computer-use-preview")


@pytest.mark.parametrize("ref, refusal", [
    ("", "names no snapshot"),
    # A template of the team: a resume from it would restore nothing, its release would delete it.
    ("desktop", "'desktop', which is not a snapshot of this E2B team"),
    # A path: its release would reach another route of the service.
    ("../sandboxes/{live}", "'sandbox_ref' must be an E2B snapshot id"),
])
def test_a_token_that_names_no_snapshot_starts_nothing_and_deletes_nothing(e2b_service, server, settings, ref,
                                                                           refusal):
    config = settings()

    async def main():
        other = E2BSandbox(config)  # another session's sandbox, running
        await other.provision()
        try:
            token = token_for(ref.format(live=other.sandbox_id)).to_dict()
            e2b_service.requests.clear()
            client = TolvaComputerUseClient(config)
            with pytest.raises(E.ResumeError, match=refusal) as refused:
                await client.run_once("Carry on", resume_from=token)
            released = None
            try:
                await client.release(token)
            except E.ResumeError as e:
                released = e
            sent = [r.route for r in e2b_service.requests if r.route != "list_snapshots"]
            return other.sandbox_id, refused.value, released, set(e2b_service.sandboxes()), sent
        finally:
            await other.destroy()

    live, refused, released, alive, sent = asyncio.run(main())
    # Nothing was created, nothing deleted: at most the service was asked whether it holds the snapshot.
    assert alive == {live} and sent == [] and server.requests == []
    if ref.startswith(".."):
        assert isinstance(refused, E.InvalidResumeTokenError) and isinstance(released, E.InvalidResumeTokenError)
    else:
        assert type(refused) is E.ResumeError and released is None


def test_a_release_whose_deletion_fails_says_so_and_a_later_release_completes(e2b_service, settings, kit_log):
    config = settings()
    ref = stored_snapshot(config)
    client = TolvaComputerUseClient(config)
    e2b_service.fail("delete_snapshot", 500, headers={"Should-Retry": "false"})
    with logger_level("tolva_computer_use", logging.INFO), pytest.raises(E.SnapshotError) as failed:
        asyncio.run(client.release(token_for(ref)))
    assert str(failed.value).startswith(f"The E2B snapshot '{ref}' could not be deleted, so it is still stored.")
    assert ref in e2b_service.snapshots()
    # One line says what failed, without a traceback.
    (line,) = kit_log.events("release_snapshot_failed")
    assert line["ref"] == ref and line["error"].startswith("SnapshotError: The E2B snapshot")
    assert "exception" not in line
    assert all("\n" not in text for text in kit_log.texts)
    asyncio.run(client.release(token_for(ref)))
    asyncio.run(client.release(token_for(ref)))  # gone already: nothing to do
    assert e2b_service.snapshots() == {}


def test_a_resumed_task_whose_predecessor_cannot_be_deleted_warns_on_its_result(e2b_live_view, server, wire,
                                                                                settings):
    service = e2b_live_view
    server.answer(wire.response(wire.message("Carried on."), response_id="resp_1", use=wire.usage()))
    config = settings()
    ref = stored_snapshot(config)
    service.fail("delete_snapshot", 500, headers={"Should-Retry": "false"})

    async def main():
        client = TolvaComputerUseClient(config)
        result = await client.run_once("Carry on", resume_from=token_for(ref))
        return result, set(service.snapshots())

    result, stored = asyncio.run(main())
    assert (result.status, result.output) == ("COMPLETED", "Carried on.")
    assert stored == {ref, result.resume_token.sandbox_ref} and service.sandboxes() == {}
    # Whether the stand-in's live view could be recorded depends on the browsers the run has at hand.
    (warning,) = [w for w in result.warnings if w.operation != "recording"]
    assert (warning.code, warning.operation) == ("TOLVA-CUA-SNAPSHOT", "gc_snapshot")
    assert warning.message.startswith(f"The E2B snapshot '{ref}' could not be deleted, so it is still stored.")


def test_a_token_released_where_its_trajectory_is_not_stored_deletes_its_snapshot_and_says_what_is_left(
        e2b_service, settings, kit_log, tmp_path):
    """Released by a process whose artifact directory is another: the snapshot is deleted all the
    same, and the error names the trajectory it left, why, and how to delete it; released again with
    the settings that saved it, the trajectory goes too."""
    from tolva_computer_use.artifact.local import LocalArtifact

    config = settings()
    ref = stored_snapshot(config)
    history = asyncio.run(LocalArtifact(config).save_history("first-process", b'[{"response_id": "r1"}]'))
    elsewhere = config.model_copy(update={"local_artifact_dir": str(tmp_path / "other-artifacts")})
    with pytest.raises(E.ArtifactConfigError) as left:
        asyncio.run(TolvaComputerUseClient(elsewhere).release(token_for(ref, history_ref=history)))
    assert e2b_service.snapshots() == {}
    assert str(left.value) == (
        f"The agent trajectory '{history}' named by the resume token was not deleted: it is not in the artifact "
        "store of this client's settings, and the kit deletes nothing outside that store. The snapshot "
        f"'{ref}' was deleted. Release the token again with the artifact settings that saved the trajectory (a "
        "snapshot already deleted counts as deleted), or delete the trajectory yourself.")
    assert left.value.code == "TOLVA-CUA-ARTIFACT-CONFIG" and isinstance(left.value.__cause__, E.ArtifactConfigError)
    assert left.value.debug_info["error_type"] == "foreign_history_uri"
    path = LocalArtifact._path_from_uri(history)
    assert os.path.exists(path)
    asyncio.run(TolvaComputerUseClient(config).release(token_for(ref, history_ref=history)))
    assert not os.path.exists(path)
