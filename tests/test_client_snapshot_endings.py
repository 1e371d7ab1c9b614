"""Snapshot runs that do not end by themselves, and tokens resumed with other artifact settings, on both
remote stand-ins (E2B with the local artifact store, OpenSandbox with the S3-compatible store): the
real SDKs against the loopback services, the OpenAI agent with the real `openai` client against the
loopback model service.

A run cut short under disposition="snapshot" (a deadline around run_once, a stream closed early, a
stream left unfinished as the program ends) leaves no snapshot and no trajectory that no token names:
its token reaches the caller on the terminal event's result, or a warning line holds it. A token that
another store's settings made is refused before anything starts, and all it names stays stored."""
import asyncio
import urllib.parse
import uuid
from pathlib import Path

import botocore.config
import botocore.session
import pytest

from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig
from tolva_computer_use import errors as E
from tolva_computer_use.types import ResumeToken

from support.waiting import wait_for

HOLD_SECONDS = 120


class LocalStore:
    """The local artifact settings of one directory, and what that directory holds."""

    def __init__(self, root):
        self.root = Path(root)

    def settings(self):
        return {"artifact": "local", "local_artifact_dir": str(self.root)}

    def _files(self, name):
        return {str(p) for p in self.root.rglob(name)} if self.root.exists() else set()

    def trajectories(self):
        return self._files("history.json")

    def screenshots(self):
        return self._files("*.png")

    def named(self, ref):
        return urllib.parse.urlparse(ref).path


class S3Store:
    """The S3-compatible store's settings for one bucket, and what that bucket holds (listed with
    botocore)."""

    def __init__(self, server):
        self.server = server
        self.bucket = f"tolva-{uuid.uuid4().hex[:12]}"

    def settings(self):
        s = self.server
        return {"artifact": "minio", "object_store_endpoint": s.endpoint, "object_store_access_key": s.access_key,
                "object_store_secret_key": s.secret_key, "object_store_region": s.region,
                "object_store_bucket": self.bucket}

    def _keys(self):
        s = self.server
        client = botocore.session.get_session().create_client(
            "s3", endpoint_url=s.endpoint, aws_access_key_id=s.access_key, aws_secret_access_key=s.secret_key,
            region_name=s.region, config=botocore.config.Config(s3={"addressing_style": "path"}))
        try:
            pages = client.get_paginator("list_objects_v2").paginate(Bucket=self.bucket)
            return {item["Key"] for page in pages for item in page.get("Contents", [])}
        except client.exceptions.NoSuchBucket:
            return set()
        finally:
            client.close()

    def trajectories(self):
        return {k for k in self._keys() if k.endswith("/history.json")}

    def screenshots(self):
        return {k for k in self._keys() if "/screenshots/" in k}

    def named(self, ref):
        return urllib.parse.urlparse(ref).path.lstrip("/")


@pytest.fixture(params=["e2b", "opensandbox"])
def remote(request, server, clean_settings_env, tmp_path):
    """One remote stand-in with its store: (service, settings builder, store, another store)."""
    if request.param == "e2b":
        service = request.getfixturevalue("e2b_live_view")
        fields = {"sandbox": "e2b", "e2b_api_key": service.api_key}
        store, other = LocalStore(tmp_path / "artifacts"), LocalStore(tmp_path / "elsewhere")
    else:
        service = request.getfixturevalue("opensandbox_service")
        fields = {"sandbox": "opensandbox", "opensandbox_url": service.url, "opensandbox_api_key": service.api_key}
        store, other = S3Store(request.getfixturevalue("s3_server")), LocalStore(tmp_path / "artifacts")

    def settings(at=store):
        return TolvaComputerUseConfig(agent="openai", openai_api_key="sk-loopback",
                                      model="openai/computer-use-preview", **fields, **at.settings())
    return service, settings, store, other


def one_step_then_held(server, wire):
    """The model answers one click, then holds its second answer until the test lets it go."""
    hold = server.hold()
    server.answer(
        wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": 120, "y": 130}]),
                      response_id="resp_1", use=wire.usage()),
        wire.Answer(wire.response(wire.message("Too late."), response_id="resp_2", use=wire.usage()), hold=hold),
    )
    return hold


def kept_tokens(kit_log):
    """The tokens that warning lines hold, by the snapshot id they name."""
    lines = kit_log.events("cancelled_run_snapshot_kept")
    assert all(line["level"] == "warning" for line in lines)
    tokens = [ResumeToken.from_json(line["resume_token"]) for line in lines]
    assert [line["snapshot_id"] for line in lines] == [t.sandbox_ref for t in tokens]
    return tokens


async def read_until_step(stream):
    """Reads the stream up to its first step (its screenshot stored by then)."""
    async for event in stream:
        if event.event_type == "STEP_COMPLETED":
            return


@pytest.mark.parametrize("how", ["deadline around run_once", "stream closed early", "stream left at the end"])
def test_a_snapshot_run_cut_short_leaves_nothing_that_no_token_names(remote, server, wire, kit_log, how):
    service, settings, store, _ = remote
    hold = one_step_then_held(server, wire)
    config = settings()

    async def main():
        client = TolvaComputerUseClient(config)
        handed = []
        try:
            if how == "deadline around run_once":
                async def at_the_second_request(scope):
                    await server.wait_for_requests(2)
                    # The step's screenshot is stored while the agent asks for its next step.
                    await wait_for(store.screenshots, "the step screenshot to be stored", interval=0.05)
                    scope.reschedule(asyncio.get_running_loop().time())

                with pytest.raises(TimeoutError) as info:
                    async with asyncio.timeout(None) as scope:
                        trigger = asyncio.ensure_future(at_the_second_request(scope))
                        await client.run_once("Click the desktop", disposition="snapshot")
                await trigger
                handed.append(info.value.__cause__.result)
            else:
                stream = await client.run("Click the desktop", disposition="snapshot")
                await read_until_step(stream)
                await server.wait_for_requests(2)
                if how == "stream closed early":
                    await stream.aclose()
                    handed.append(stream.last_terminal_event.result)
        finally:
            hold.release()
        return handed

    handed = asyncio.run(main())
    named = kept_tokens(kit_log)
    for result in handed:
        # What the run kept is on its result, as at any other end.
        assert result.status == "CANCELLED" and result.screenshot_urls
        assert result.resume_token is not None
        if how == "deadline around run_once":
            # The caller sees only the TimeoutError: a warning line holds the token too.
            assert [t.sandbox_ref for t in named] == [result.resume_token.sandbox_ref]
        named.append(result.resume_token)
    assert named, "the cut-short run took no snapshot"
    # Every snapshot the service holds and every trajectory the store holds is named by a token.
    assert set(service.snapshots()) == {t.sandbox_ref for t in named}
    assert store.trajectories() == {store.named(t.history_ref) for t in named if t.history_ref}
    assert all(t.history_ref for t in named)
    assert service.sandboxes() == {}

    async def release():
        client = TolvaComputerUseClient(config)
        for token in {t.sandbox_ref: t for t in named}.values():
            await client.release(token)

    asyncio.run(release())
    assert service.snapshots() == {} and store.trajectories() == set()


def test_a_token_resumed_with_other_artifact_settings_is_refused_before_anything_starts(remote, server, wire):
    service, settings, store, other = remote
    server.answer(wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": 12, "y": 13}]),
                                response_id="resp_1", use=wire.usage()),
                  wire.response(wire.message("Done."), response_id="resp_2", use=wire.usage()))

    async def first():
        return await TolvaComputerUseClient(settings()).run_once("Click", disposition="snapshot")

    token = asyncio.run(first()).resume_token
    assert token.history_ref and store.trajectories() == {store.named(token.history_ref)}
    requests = len(server.requests)

    async def resumed():
        with pytest.raises(E.ResumeError) as info:
            await TolvaComputerUseClient(settings(at=other)).run_once("Go on", resume_from=token)
        return info.value

    error = asyncio.run(resumed())
    assert str(error).startswith(f"The resume token's agent trajectory '{token.history_ref}' is not in ")
    assert str(error).endswith("Resume with the artifact settings that made the token.")
    named_store = f"'{other.root}'" if isinstance(other, LocalStore) else f"'{other.bucket}'"
    assert named_store in str(error)
    # Nothing started: no model request, no sandbox; the token's snapshot and trajectory are still stored.
    assert len(server.requests) == requests and service.sandboxes() == {}
    assert set(service.snapshots()) == {token.sandbox_ref}
    assert store.trajectories() == {store.named(token.history_ref)} and other.trajectories() == set()

    # With the settings that made it, the token resumes with the agent's memory.
    server.answer(wire.response(wire.message("Went on."), response_id="resp_3", use=wire.usage()))

    async def resumed_right():
        client = TolvaComputerUseClient(settings())
        result = await client.run_once("Go on", resume_from=token)
        await client.release(result.resume_token)
        return result

    result = asyncio.run(resumed_right())
    # No warning of a lost memory or a trajectory left behind (the recording's own may come).
    assert result.status == "COMPLETED" and [w for w in result.warnings if w.operation != "recording"] == []
    assert server.requests[-1].json.get("previous_response_id") == "resp_2"
    assert service.snapshots() == {} and store.trajectories() == set()
