"""Layer 2 as an application opens it (`async with client.session(...) as session`) and the release
of resume tokens, on the session layer's test providers and the real local artifact store."""
import asyncio
import os

import pytest

from tolva_computer_use import registry
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.errors import (
    ArtifactConfigError,
    InvalidResumeTokenError,
    ProviderMismatchError,
    ResumeError,
    SnapshotError,
)
from tolva_computer_use.types import ResumeToken, SandboxDisposition, SessionState

from support.client_kit import record_sessions
from support.sandboxes import ProbeSandbox
from support.waiting import leftover_tasks, wait_for

pytestmark = pytest.mark.usefixtures("kit")


def snapshot_token(kit, client_):
    """A real token of the probe sandbox: a session block that snapshots on its way out."""
    async def main():
        async with client_.session(disposition="snapshot") as session:
            await session.sandbox.prepare()
        return session.resume_token

    return asyncio.run(main())


class BlockError(Exception):
    pass


class TestSessionEntry:
    def test_a_fresh_session_is_running_without_a_sandbox_and_ends_completed(self, kit, client):
        async def main():
            c = client()
            async with c.session() as session:
                inside = (session.state, session.disposition, session.runner._sandbox, c._signals_registered)
            return c, session, inside, leftover_tasks()

        c, session, inside, left = asyncio.run(main())
        assert inside == (SessionState.RUNNING, SandboxDisposition.DESTROY, None, True)
        assert session.state is SessionState.COMPLETED and session.resume_token is None
        assert c._session_manager._sessions == {} and left == set()

    @pytest.mark.parametrize("disposition, successor", [(None, True), ("destroy", False), ("SNAPSHOT", True)])
    def test_a_session_resumed_from_a_token_is_restored_before_the_block(self, kit, client, disposition,
                                                                         successor):
        c = client()
        token = snapshot_token(kit, c)

        async def main():
            async with c.session(resume_from=token.to_dict(), disposition=disposition) as session:
                restored = session.runner._sandbox
                calls = list(restored.calls)
            return session, calls

        session, calls = asyncio.run(main())
        assert calls == [("resume_from", token.sandbox_ref)]
        assert (session.resume_token is not None) == successor
        if successor:
            assert session.resume_token.sandbox_ref != token.sandbox_ref

    @pytest.mark.parametrize("prepared", [True, False])
    def test_snapshot_without_a_token_snapshots_only_a_prepared_sandbox(self, kit, client, prepared):
        async def main():
            async with client().session(disposition="snapshot") as session:
                if prepared:
                    await session.sandbox.prepare()
            return session

        session = asyncio.run(main())
        assert (session.resume_token is not None) == prepared

    @pytest.mark.parametrize("blank", ["", "null", {}, "  None "])
    def test_blank_resume_input_opens_a_fresh_session(self, kit, client, blank):
        async def main():
            async with client().session(resume_from=blank) as session:
                return session.disposition, session.runner._sandbox

        assert asyncio.run(main()) == (SandboxDisposition.DESTROY, None)

    def test_a_token_of_another_provider_is_refused_before_any_session_exists(self, kit, client):
        other = ResumeToken(provider="e2b", sandbox_ref="s", ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=None, model="m")

        async def main():
            c = client()
            with pytest.raises(ProviderMismatchError):
                async with c.session(resume_from=other):
                    raise AssertionError("the block ran")
            return c

        assert asyncio.run(main())._session_manager._sessions == {}

    def test_a_failed_restore_raises_from_entering_and_destroys_what_it_restored(self, kit, client):
        c = client()
        token = snapshot_token(kit, c)

        kit.registry.sandboxes["probe"] = lambda config: ProbeSandbox(config, fail={"resume_from": ResumeError()})

        async def main():
            sessions = record_sessions(c)
            with pytest.raises(ResumeError):
                async with c.session(resume_from=token):
                    raise AssertionError("the block ran")
            return sessions[0]

        session = asyncio.run(main())
        assert session.state is SessionState.FAILED and kit.sandboxes[-1].destroyed
        assert c._session_manager._sessions == {}

    @pytest.mark.parametrize("ending, end_state", [("error", SessionState.FAILED),
                                                   ("cancelled", SessionState.CANCELLED)])
    def test_a_block_that_fails_under_snapshot_is_destroyed_without_a_snapshot(self, kit, client, ending,
                                                                                end_state):
        async def block(c, seen):
            async with c.session(disposition="snapshot") as session:
                seen["session"] = session
                await session.sandbox.prepare()
                if ending == "error":
                    raise BlockError("the block failed")
                asyncio.current_task().cancel()
                await asyncio.sleep(0)

        async def main():
            seen = {}
            task = asyncio.ensure_future(block(client(), seen))
            with pytest.raises(BlockError if ending == "error" else asyncio.CancelledError):
                await task
            return seen["session"], leftover_tasks()

        session, left = asyncio.run(main())
        (box,) = kit.sandboxes
        assert session.state is end_state and box.destroyed and box.snapshots == {}
        assert session.resume_token is None and left == set()

    def test_a_cancellation_while_restoring_destroys_the_sandbox_and_goes_on(self, kit, client):
        c = client()
        token = snapshot_token(kit, c)
        gate = {}

        def gated(config):
            box = ProbeSandbox(config)
            gate["held"] = box.gates.hold("resume_from")
            return box

        kit.registry.sandboxes["probe"] = gated

        async def main():
            sessions = record_sessions(c)

            async def block():
                async with c.session(resume_from=token):
                    raise AssertionError("the block ran")

            task = asyncio.ensure_future(block())
            await wait_for(lambda: "held" in gate and gate["held"].reached.is_set(), "the restore to be held")
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return sessions[0], leftover_tasks()

        session, left = asyncio.run(main())
        assert session.state is SessionState.CANCELLED and kit.sandboxes[-1].destroyed and left == set()


class TestRelease:
    @pytest.fixture
    def history(self, kit):
        """A real trajectory saved by the local store of the client's settings; its URI."""
        async def save(session_id="saved-session"):
            return await LocalArtifact(kit.settings()).save_history(session_id, b'[{"response_id": "r1"}]')
        return lambda session_id="saved-session": asyncio.run(save(session_id))

    @staticmethod
    def exists(uri):
        return os.path.exists(LocalArtifact._path_from_uri(uri))

    @pytest.mark.parametrize("form", ["token", "dict", "json"])
    def test_releasing_deletes_the_snapshot_and_the_trajectory_in_every_form(self, kit, client, history, form):
        c = client()
        token = snapshot_token(kit, c)
        token.history_ref = history()
        given = {"token": token, "dict": token.to_dict(), "json": token.to_json()}[form]
        asyncio.run(c.release(given))
        assert ProbeSandbox.snapshots_of_all() == {}
        assert not self.exists(token.history_ref)
        # Released twice: what is gone counts as deleted.
        asyncio.run(c.delete_resume_token(given))
        # The sandbox object built for the release was given back, never provisioned.
        assert all(box.destroyed and not box.provisioned for box in kit.sandboxes[1:])

    @pytest.mark.parametrize("token", [None, "", {}])
    def test_no_token_is_refused(self, kit, client, token):
        with pytest.raises(InvalidResumeTokenError):
            asyncio.run(client().release(token))

    @pytest.mark.parametrize("provider", ["opensandbox", "PROBE"])
    def test_a_token_of_another_provider_is_refused_and_nothing_is_resolved(self, kit, client, provider):
        token = ResumeToken(provider=provider, sandbox_ref="0f8fad5b-d9cb-469f-a165-70867728950e",
                            ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=None, model="m")
        with pytest.raises(ProviderMismatchError) as refused:
            asyncio.run(client().release(token))
        assert str(refused.value) == (f"The resume token was created by sandbox provider '{provider}', but the "
                                      "configured provider is 'probe'. Release it with the provider that created it.")
        assert kit.sandboxes == []

    def test_a_token_without_a_snapshot_reference_deletes_only_the_trajectory(self, kit, client, history):
        token = ResumeToken(provider="probe", sandbox_ref="", ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=history(), model="m")
        asyncio.run(client().release(token))
        (box,) = kit.sandboxes
        assert box.calls == [] and not box.destroyed
        assert not self.exists(token.history_ref)

    def test_a_failed_snapshot_deletion_is_logged_reported_and_the_rest_still_done(self, kit, client, history,
                                                                                  kit_log):
        c = client()
        token = snapshot_token(kit, c)
        token.history_ref = history()

        kit.registry.sandboxes["probe"] = lambda config: ProbeSandbox(
            config, fail={"delete_snapshot": OSError("the provider is down")})
        with pytest.raises(SnapshotError) as reported:
            asyncio.run(c.release(token))
        assert str(reported.value) == (f"The snapshot '{token.sandbox_ref}' named by the resume token could not be "
                                       "deleted. Check the sandbox provider, then release the token again.")
        assert isinstance(reported.value.__cause__, OSError)
        assert reported.value.debug_info["operation"] == "client.release_snapshot"
        (warning,) = kit_log.events("release_snapshot_failed")
        assert (warning["ref"], warning["error"]) == (token.sandbox_ref, "OSError: the provider is down")
        assert kit.sandboxes[-1].destroyed and not self.exists(token.history_ref)

    def test_a_trajectory_outside_the_store_is_refused_by_it_and_reported(self, kit, client, history, kit_log,
                                                                          tmp_path):
        victim = tmp_path / "artifacts" / "other-session" / "screenshot_0001.png"
        victim.parent.mkdir(parents=True)
        victim.write_bytes(b"not a trajectory")
        for history_ref in (victim.as_uri(), (tmp_path / "elsewhere.json").as_uri(),
                            history("other-session").replace("history.json", "../other-session/history.json")):
            token = ResumeToken(provider="probe", sandbox_ref="", ref_kind="snapshot", dimensions=(1, 1),
                                history_ref=history_ref, model="m")
            with pytest.raises(ArtifactConfigError):
                asyncio.run(client().release(token))
        assert victim.read_bytes() == b"not a trajectory"
        assert len(kit_log.events("release_history_failed")) == 3

    def test_the_trajectory_is_deleted_through_the_store_of_the_client_s_settings(self, kit, client, history,
                                                                                   monkeypatch):
        stores = []
        registry.register_artifact("counting", lambda config: stores.append(config) or LocalArtifact(config))
        c = client(artifact="counting")
        token = ResumeToken(provider="probe", sandbox_ref="", ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=history(), model="m")
        asyncio.run(c.release(token))
        assert stores == [c._config] and not self.exists(token.history_ref)
