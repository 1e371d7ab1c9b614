"""The sandbox accessor: the session's sandbox provisioned (again after a failure or a cancellation),
snapshotted mid-session, reset and cleaned up; screenshots of the caller's own stored as real files;
and the deprecated checkpoint marker written by a real shell, whatever its label holds."""
import asyncio
import itertools
import os
from pathlib import Path

import pytest

from tolva_computer_use.errors import ArtifactConfigError, SessionNotReadyError
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.types import ResumeToken

from support.waiting import wait_for

NOT_READY = "The session sandbox is not ready. Call await session.sandbox.prepare() first."


def in_session(kit, open_session, body, disposition=None, **settings):
    manager = SessionManager(kit.settings(**settings))
    seen = {}

    async def main():
        async with open_session(manager, disposition) as session:
            seen["session"] = session
            return await body(session)

    out = asyncio.run(main())
    return out, seen["session"]


def test_a_new_accessor_has_no_live_view_and_is_not_degraded(kit, open_session):
    async def body(session):
        return session.sandbox.stream_url, session.sandbox.degraded, session.sandbox._screenshot_seq

    assert in_session(kit, open_session, body)[0] == (None, False, 0)


def test_prepare_provisions_once(kit, open_session):
    async def body(session):
        await session.sandbox.prepare()
        await session.sandbox.prepare()

    in_session(kit, open_session, body)
    assert [c[0] for c in kit.sandboxes[0].calls] == ["provision", "destroy"] and len(kit.sandboxes) == 1


class TestPreparingAgain:
    def test_after_a_failed_preparation_the_next_one_provisions_anew(self, kit, open_session):
        async def body(session):
            kit.registry.sandboxes["probe"] = failing_once
            with pytest.raises(OSError, match="quota"):
                await session.sandbox.prepare()
            broken_gone = session.runner._sandbox is None
            await session.sandbox.prepare()
            return broken_gone

        def failing_once(config):
            box = kit.ProbeSandbox(config)
            if len(kit.sandboxes) == 1:
                box.fail["provision"] = OSError("quota exceeded")
            return box

        broken_gone, _ = in_session(kit, open_session, body)
        first, second = kit.sandboxes
        assert broken_gone and first.destroyed and not first.provisioned
        assert second.provisioned and second.destroyed  # the second served the session, then left with it

    def test_a_cancelled_preparation_destroys_what_it_started(self, kit, open_session):
        async def body(session):
            holds = []

            def held_at_provision(config):
                box = kit.ProbeSandbox(config)
                if not holds:
                    holds.append(box.gates.hold("provision"))
                return box

            kit.registry.sandboxes["probe"] = held_at_provision
            preparing = asyncio.create_task(session.sandbox.prepare())
            await wait_for(lambda: holds, "the sandbox to be built")
            await holds[0].reached.wait()
            preparing.cancel()
            with pytest.raises(asyncio.CancelledError):
                await preparing
            gone = kit.sandboxes[0].destroyed and session.runner._sandbox is None
            await session.sandbox.prepare()
            return gone

        gone, _ = in_session(kit, open_session, body)
        assert gone and len(kit.sandboxes) == 2 and kit.sandboxes[1].provisioned


def test_reset_replaces_the_sandbox_and_cleanup_removes_it(kit, open_session):
    urls = (f"http://127.0.0.1:60{n}/vnc.html" for n in itertools.count())

    async def body(session):
        kit.registry.sandboxes["probe"] = lambda config: kit.ProbeSandbox(config, stream_url=next(urls))
        await session.sandbox.reset()  # without a sandbox: just a preparation
        first_url = session.sandbox.stream_url
        await session.sandbox.reset()
        second_url = session.sandbox.stream_url
        await session.sandbox.cleanup()
        with pytest.raises(SessionNotReadyError):
            await session.desktop.move(1, 1)
        return first_url, second_url, session.sandbox.degraded, session.sandbox.stream_url

    (first_url, second_url, degraded, url_after), _ = in_session(kit, open_session, body, disposition="snapshot")
    assert first_url != second_url and url_after == second_url and degraded is False
    assert [b.destroyed for b in kit.sandboxes] == [True, True]
    assert [b.snapshots for b in kit.sandboxes] == [{}, {}]  # neither reset nor cleanup snapshots


def test_the_degraded_flag_is_the_providers(kit, open_session):
    class Degraded(kit.ProbeSandbox):
        steady_state_degraded = True

    async def body(session):
        kit.registry.sandboxes["probe"] = Degraded
        before = session.sandbox.degraded
        await session.sandbox.prepare()
        return before, session.sandbox.degraded

    assert in_session(kit, open_session, body)[0] == (False, True)


class TestSnapshots:
    def test_a_snapshot_mid_session_and_the_one_on_the_way_out_are_both_valid(self, kit, open_session):
        async def body(session):
            with pytest.raises(SessionNotReadyError) as refused:
                await session.sandbox.snapshot()
            await session.sandbox.prepare()
            await session.desktop.type("before the snapshot")
            return str(refused.value), await session.sandbox.snapshot()

        (message, token), session = in_session(kit, open_session, body, disposition="snapshot")
        (box,) = kit.sandboxes
        assert message == NOT_READY
        assert isinstance(token, ResumeToken) and token.provider == "probe" and token.ref_kind == "snapshot"
        assert session.resume_token is not None and session.resume_token.sandbox_ref != token.sandbox_ref
        assert set(box.snapshots) == {token.sandbox_ref, session.resume_token.sandbox_ref}
        assert box.snapshots[token.sandbox_ref] == {"typed": "before the snapshot"}

    def test_the_host_desktop_cannot_snapshot(self, kit, open_session, local_desktop):
        async def body(session):
            await session.sandbox.prepare()
            with pytest.raises(NotImplementedError) as refused:
                await session.sandbox.snapshot()
            return str(refused.value)

        assert in_session(kit, open_session, body, sandbox="local")[0] == \
            "LocalDesktopSandbox does not support snapshot()"


def test_screenshots_of_the_callers_own_are_numbered_and_stored(kit, open_session):
    png = b"\x89PNG\r\n\x1a\n" + b"\x00" * 32

    async def body(session):
        first = await session.sandbox.upload_screenshot(png)
        second = await session.sandbox.upload_screenshot(png, label="after login")
        with pytest.raises(ArtifactConfigError):
            await session.sandbox.upload_screenshot(b"")
        third = await session.sandbox.upload_screenshot(png)
        return first, second, third

    uris, session = in_session(kit, open_session, body)
    directory = kit.tmp / "artifacts" / session.session_id
    assert [uri.rsplit("/", 1)[1] for uri in uris] == ["screenshot_0000.png", "screenshot_0001.png",
                                                       "screenshot_0003.png"]
    assert all(uri.startswith("file://") for uri in uris)
    assert sorted(p.name for p in directory.iterdir()) == ["screenshot_0000.png", "screenshot_0001.png",
                                                           "screenshot_0003.png"]
    assert (directory / "screenshot_0003.png").read_bytes() == png
    assert kit.sandboxes == []  # no sandbox needed


# ---- the deprecated checkpoint ------------------------------------------------------------------------


@pytest.fixture
def markers():
    """Labels of the test's own; their marker files in /tmp are removed afterwards."""
    made = []

    def label(text):
        made.append(f"{os.getpid()}-{text}")
        return made[-1]

    yield label
    for name in made:
        Path(f"/tmp/tolva-checkpoint-{name}.txt").unlink(missing_ok=True)


LABELS = ["plain", "with spaces and 'quotes' and \"doubles\"", "back\\slash \\n not a newline",
          "$(touch pwned) `touch pwned` ; touch pwned & | > <", "--help", "\u00fcnicode-\u2603", "*"]


@pytest.mark.parametrize("text", LABELS, ids=range(len(LABELS)))
def test_a_checkpoint_holds_its_label_exactly_in_its_name_and_text(kit, open_session, markers, text):
    label = markers(text)

    async def body(session):
        await session.sandbox.prepare()
        with pytest.warns(DeprecationWarning) as warned:
            await session.sandbox.checkpoint(label)
            read = await session.sandbox.get_checkpoint(label)
        return read, warned

    (read, warned), _ = in_session(kit, open_session, body, sandbox="shell")
    marker = Path(f"/tmp/tolva-checkpoint-{label}.txt")
    assert marker.read_bytes() == f"checkpoint:{label}\n".encode()
    assert read == marker.read_bytes()
    assert not (kit.tmp / "pwned").exists()  # the shell ran in the test's directory
    # Its own warnings: what the collector meets meanwhile (another test's leftovers) is not the call's.
    deprecations = [w for w in warned if issubclass(w.category, DeprecationWarning)]
    assert [str(w.message) for w in deprecations] == [
        "SandboxAccessor.checkpoint() is deprecated and does not persist across sandbox teardown; use "
        "sandbox.snapshot() to obtain a resumable ResumeToken instead.",
        "SandboxAccessor.get_checkpoint() is deprecated; use sandbox.snapshot() / client.run(resume_from=...) instead."]
    assert {w.filename for w in deprecations} == {__file__}


@pytest.mark.parametrize("label", ["../../etc/cron.d/x", "a/b", "nul\x00byte", "line\nbreak", "x" * 240])
def test_a_label_that_would_leave_the_marker_name_is_refused_before_any_shell_runs(kit, open_session, label):
    async def body(session):
        await session.sandbox.prepare()
        refusals = []
        for operation in (session.sandbox.checkpoint, session.sandbox.get_checkpoint):
            with pytest.warns(DeprecationWarning), pytest.raises(ValueError) as refused:
                await operation(label)
            refusals.append(str(refused.value))
        return refusals

    refusals, _ = in_session(kit, open_session, body, sandbox="shell")
    assert all(r.startswith("checkpoint label ") for r in refusals)
    assert [c[0] for c in kit.sandboxes[0].calls] == ["provision", "destroy"]


def test_checkpoints_without_a_shell_or_a_marker(kit, open_session, local_desktop, markers, logs):
    label = markers("never-written")

    async def body(session):
        with pytest.warns(DeprecationWarning), pytest.raises(SessionNotReadyError) as not_ready:
            await session.sandbox.checkpoint(label)
        with pytest.warns(DeprecationWarning), pytest.raises(SessionNotReadyError):
            await session.sandbox.get_checkpoint(label)
        await session.sandbox.prepare()
        with pytest.warns(DeprecationWarning):
            written = await session.sandbox.checkpoint(label)
        with pytest.warns(DeprecationWarning):
            read = await session.sandbox.get_checkpoint(label)
        return str(not_ready.value), written, read

    (message, written, read), _ = in_session(kit, open_session, body, sandbox="local")
    assert (message, written, read) == (NOT_READY, None, None)
    (skipped,) = logs.lines("checkpoint_skipped")
    assert (skipped["level"], skipped["reason"], skipped["component"]) == ("debug", "run_command_unsupported",
                                                                          "session")


def test_resuming_from_a_token_deletes_only_what_its_store_may_delete(kit, open_session):
    """A resumed session's first snapshot releases its predecessor: the old snapshot goes, but a
    trajectory reference the caller supplied in the token deletes nothing outside the store's
    trajectories."""
    outside = kit.tmp / "outside.txt"
    outside.write_text("not an artifact")
    png = b"\x89PNG\r\n\x1a\n" + b"\x00" * 32

    async def first(session):
        await session.sandbox.prepare()
        await session.desktop.type("state to keep")
        return await session.sandbox.upload_screenshot(png)

    (shot_uri, session) = in_session(kit, open_session, first, disposition="snapshot")
    token = session.resume_token
    assert token is not None and kit.sandboxes[0].snapshots

    for forged in ("file://" + str(outside), shot_uri):
        forged_token = ResumeToken(provider=token.provider, sandbox_ref=token.sandbox_ref, ref_kind="snapshot",
                                   dimensions=token.dimensions, history_ref=forged, model=token.model)
        manager = SessionManager(kit.settings())

        async def main():
            async with open_session(manager, "destroy", resume_from=forged_token) as resumed:
                restored = dict(resumed.runner._sandbox.state)
                successor = await resumed.sandbox.snapshot()
            return restored, successor

        restored, successor = asyncio.run(main())
        assert restored == {"typed": "state to keep"}
        # The predecessor's snapshot is gone, its forged trajectory reference deleted nothing.
        assert token.sandbox_ref not in kit.ProbeSandbox.snapshots_of_all()
        assert successor.sandbox_ref in kit.ProbeSandbox.snapshots_of_all()
        assert outside.read_text() == "not an artifact"
        assert Path(shot_uri[len("file://"):]).read_bytes() == png
        token = successor


class TestSnapshotsNobodyWouldHear:
    """A snapshot taken while the caller's cancellation arrives (the runner is releasing the snapshot
    the session was resumed from) is never left to nobody."""

    def resumable(self, kit, open_session):
        async def body(session):
            await session.sandbox.prepare()
            await session.desktop.type("kept")
        return in_session(kit, open_session, body, disposition="snapshot")[1].resume_token

    def test_a_cancelled_mid_session_snapshot_is_released(self, kit, open_session):
        token = self.resumable(kit, open_session)

        async def main():
            async with open_session(SessionManager(kit.settings()), "destroy", resume_from=token) as session:
                held = session.runner._sandbox.gates.hold("delete_snapshot")
                snapping = asyncio.create_task(session.sandbox.snapshot())
                await held.reached.wait()
                snapping.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await snapping

        asyncio.run(main())
        # The predecessor, whose release was cut short, is still what the caller's token names; the
        # new snapshot, which nobody could name, is gone.
        assert set(kit.ProbeSandbox.snapshots_of_all()) == {token.sandbox_ref}

    def test_a_task_end_snapshot_cut_short_becomes_the_sessions_token(self, kit, open_session):
        token = self.resumable(kit, open_session)
        kit.script(("click", (1, 1)))
        seen = {}

        async def main():
            async with open_session(SessionManager(kit.settings()), resume_from=token) as session:
                seen["session"] = session
                held = session.runner._sandbox.gates.hold("delete_snapshot")
                task = await session.task.create("go")
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(None) as deadline:
                        async def expire_when_held():
                            await held.reached.wait()
                            deadline.reschedule(asyncio.get_running_loop().time())
                        expiry = asyncio.create_task(expire_when_held())
                        await session.task.wait(task.task_id)
                await expiry

        asyncio.run(main())
        session = seen["session"]
        taken = set(kit.ProbeSandbox.snapshots_of_all()) - {token.sandbox_ref}
        assert session.resume_token is not None and taken == {session.resume_token.sandbox_ref}
