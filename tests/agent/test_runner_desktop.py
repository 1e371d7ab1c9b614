"""The agent runner end to end on the host's own desktop: the shared X desktop, the OpenAI agent with the
real `openai` client against the loopback model service, and both artifact stores (local files, and the
S3-compatible Swift server). The sandbox is the local desktop with a working directory of its own that it
snapshots by copying, so that a resume token made by one session restores the directory, and the agent's
conversation, in the next.

Session one: the model clicks into a terminal and types a command that writes a file into the sandbox's
directory; the runner stores every step screenshot, retrieves the file, stitches the GIF fallback and
takes the task-end snapshot. Session two resumes from its token: the file is back, the model's request
continues the earlier conversation, and the earlier snapshot and trajectory are released.
"""

import asyncio
import base64
import io
import shutil
import tempfile
import uuid
from pathlib import Path

import pytest
from PIL import Image

from tolva_computer_use import registry
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.minio import MinIOArtifact
from tolva_computer_use.sandbox.local import LocalDesktopSandbox
from tolva_computer_use.types import SandboxDisposition

from support.artifacts import fetch
from support.x_desktop import shell_window


class DiskDesktop(LocalDesktopSandbox):
    """The host's desktop plus a directory standing for the sandbox's disk, snapshotted by copying it."""

    root = None  # set by the test: holds the disks and the snapshots

    def __init__(self, config):
        super().__init__(config)
        self.disk = None

    def _new_disk(self):
        self.disk = Path(tempfile.mkdtemp(prefix="disk-", dir=DiskDesktop.root))
        return self.disk

    async def provision(self):
        await super().provision()
        self._new_disk()

    async def resume_from(self, ref, kind="snapshot"):
        source = DiskDesktop.root / "snapshots" / ref
        if kind != "snapshot" or not source.is_dir():
            raise FileNotFoundError(f"no snapshot {ref}")
        await super().provision()
        shutil.copytree(source, self._new_disk(), dirs_exist_ok=True)

    async def snapshot(self):
        ref = uuid.uuid4().hex
        await asyncio.to_thread(shutil.copytree, self.disk, DiskDesktop.root / "snapshots" / ref)
        return ref

    async def delete_snapshot(self, ref):
        shutil.rmtree(DiskDesktop.root / "snapshots" / ref, ignore_errors=True)


@pytest.fixture
def terminal(x_desktop):
    """A shell in an xterm, its window active; yields the window's centre."""
    with shell_window(x_desktop, "tolva-runner") as centre:
        yield centre


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_a_task_runs_end_to_end_and_a_second_session_resumes_from_its_token(
        x_desktop, terminal, server, wire, providers, runner_config, recording, store_settings, tmp_path,
        monkeypatch, run, drive):
    # The host claim's lock file in a directory of the test's own.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    DiskDesktop.root = tmp_path / "sandbox"
    (DiskDesktop.root / "snapshots").mkdir(parents=True)
    registry.register_sandbox("disk-desktop", DiskDesktop)
    config = runner_config(sandbox="disk-desktop", agent="openai", **store_settings)
    store = registry.get_registry().resolve_artifact(config.artifact, config)
    x, y = terminal

    async def session_one():
        runner = AgentRunner(config, store, f"one-{uuid.uuid4().hex[:8]}")
        runner.set_disposition(SandboxDisposition.SNAPSHOT)
        assert await runner.prepare() is None
        disk = runner._sandbox.disk
        note = str(disk / "note.txt")
        server.answer(
            wire.response(wire.computer_call("c1", [
                {"type": "click", "button": "left", "x": x, "y": y},
                {"type": "type", "text": f"echo tolva-runner > {note}"},
                {"type": "keypress", "keys": ["enter"]},
            ]), response_id="resp_1", use=wire.usage()),
            wire.response(wire.computer_call("c2", [{"type": "wait"}]), response_id="resp_2", use=wire.usage()),
            wire.response(wire.message("The note is written."), response_id="resp_3", use=wire.usage()),
        )
        events, _ = await drive(runner, "Write the note", retrieve_files=[note])
        token = await runner.finalize(SandboxDisposition.SNAPSHOT)
        return events, token, note, disk

    events, token, note, disk = run(session_one())
    result = events[-1].result
    assert result.status == "COMPLETED" and result.output == "The note is written."
    assert [e.event_type for e in events] == ["TASK_STARTED"] + ["STEP_COMPLETED"] * 5 + ["TASK_COMPLETED"]
    # Every step screenshot is the real desktop, stored.
    shots = [fetch(url) for url in result.screenshot_urls]
    assert len(shots) == 4 and {png_size(s) for s in shots} == {(1280, 800)}
    assert shots[0] == base64.b64decode(events[1].screenshot_b64)
    # The file the typed command wrote, retrieved from the sandbox.
    assert fetch(result.file_urls[note]) == b"tolva-runner\n"
    # No live view: the GIF of the kept frames.
    assert result.recording_status == "PARTIAL"
    gif = Image.open(io.BytesIO(fetch(result.recording_url)))
    assert gif.format == "GIF" and gif.size == (1280, 800) and gif.info["loop"] == 0
    # The task-end snapshot's token, handed back again by the session's end.
    assert result.resume_token is token and result.metadata["resume_token"] == token.to_json()
    assert (token.provider, token.dimensions, token.model) == ("disk-desktop", (1280, 800), config.model)
    assert (DiskDesktop.root / "snapshots" / token.sandbox_ref / "note.txt").read_bytes() == b"tolva-runner\n"
    assert run(store.load_history(token.history_ref)) == b'[{"response_id": "resp_3"}]'
    assert result.warnings == []

    async def session_two():
        runner = AgentRunner(config, store, f"two-{uuid.uuid4().hex[:8]}")
        runner.set_disposition("snapshot")
        await runner.prepare(token)
        restored = runner._sandbox.disk
        server.answer(wire.response(wire.message("The note is still there."), response_id="resp_4",
                                    use=wire.usage()))
        events, ctx = await drive(runner, "Check the note", retrieve_files=[str(restored / "note.txt")])
        successor = await runner.finalize(SandboxDisposition.SNAPSHOT)
        return events, ctx, restored, successor, runner

    events, ctx, restored, successor, runner = run(session_two())
    assert restored != disk and (restored / "note.txt").read_bytes() == b"tolva-runner\n"
    assert ctx._resume_history == [{"response_id": "resp_3"}]
    assert server.bodies()[-1]["previous_response_id"] == "resp_3"
    result = events[-1].result
    assert fetch(result.file_urls[str(restored / "note.txt")]) == b"tolva-runner\n"
    assert result.resume_token is successor and successor.history_ref != token.history_ref
    assert run(store.load_history(successor.history_ref)) == b'[{"response_id": "resp_4"}]'
    # The chain keeps one live snapshot: the predecessor's snapshot and trajectory are released.
    assert not (DiskDesktop.root / "snapshots" / token.sandbox_ref).exists()
    assert (DiskDesktop.root / "snapshots" / successor.sandbox_ref / "note.txt").exists()
    # Gone: a load fails (the S3 store's retries taken at once).
    if isinstance(store, MinIOArtifact):
        monkeypatch.setattr(MinIOArtifact.load_history.retry, "sleep", asyncio.sleep)
        monkeypatch.setattr(MinIOArtifact.load_history.retry, "wait", lambda retry_state: 0)
    with pytest.raises(Exception):  # noqa: B017  (each store fails its own way)
        run(store.load_history(token.history_ref))
    assert runner._sandbox is None and runner._predecessor_token is None
