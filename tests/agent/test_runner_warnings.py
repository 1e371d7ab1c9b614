"""Every part of a task's result that is FAILED says why: on the host's own desktop (the shared X
desktop), with the OpenAI agent and the real `openai` client against the loopback model service, the
real runner, registry and local artifact store, each way of running a task (`run`, `run_once`,
`session.task.run`) gives a result whose FAILED parts each come with a warning carrying its code. The
host's desktop keeps no snapshots: a task under the snapshot disposition says so once, in one log
line, and leaves no trajectory stored that no token names.
"""

import asyncio
import tempfile

import pytest

from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig

from support.kit_log import attached, preserved_logging
from support.x_desktop import shell_window

pytestmark = pytest.mark.usefixtures("clean_settings_env")

MISSING = "/nonexistent/tolva-report.txt"


@pytest.fixture
def settings(tmp_path, monkeypatch):
    # The host claim's lock file in a directory of the test's own.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    def build(**fields):
        return TolvaComputerUseConfig(sandbox="local", agent="openai", openai_api_key="sk-loopback",
                                      model="openai/computer-use-preview", artifact="local",
                                      local_artifact_dir=str(tmp_path / "artifacts"), log_format="json", **fields)
    return build


async def run_task(client, way, **kwargs):
    if way == "run":
        events = [event async for event in await client.run("Report", **kwargs)]
        return events[-1].result
    if way == "run_once":
        return await client.run_once("Report", **kwargs)
    disposition = kwargs.pop("disposition", None)
    async with client.session(disposition=disposition) as session:
        await session.sandbox.prepare()
        return await session.task.run("Report", **kwargs)


# The parts of a result that can be FAILED, each with the operation of the warning that says why and its code.
FAILED_PARTS = [
    ("recording_status", lambda r: r.recording_status == "FAILED" and r.recording_url is None,
     "recording", "TOLVA-CUA-ARTIFACT-STORE"),
    ("file_urls", lambda r: r.file_urls == {MISSING: ""}, "file_retrieval", "TOLVA-CUA-DESKTOP"),
    ("resume_token", lambda r: r.resume_token is None and "resume_token" not in r.metadata,
     "snapshot", "TOLVA-CUA-SNAPSHOT"),
]


@pytest.mark.parametrize("way", ["run", "run_once", "session.task.run"])
def test_every_failed_part_of_a_result_has_a_warning_with_its_code(x_desktop, server, wire, settings, way):
    # An answer without a step: no screenshot to make a GIF of, on a desktop without a live view to record.
    server.answer(wire.response(wire.message("Nothing to do."), response_id="resp_1", use=wire.usage()))
    result = asyncio.run(run_task(TolvaComputerUseClient(settings()), way, retrieve_files=[MISSING],
                                  disposition="snapshot"))
    assert result.status == "COMPLETED"
    for part, failed, operation, code in FAILED_PARTS:
        assert failed(result), part
        said = [w for w in result.warnings if w.operation == operation]
        assert [w.code for w in said] == [code], (part, result.warnings)
        assert said[0].message, part
    assert all(w.code for w in result.warnings), result.warnings


def history_files(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("history.json"))


@pytest.mark.parametrize("way", ["run", "run_once", "session.task.run"])
def test_a_snapshot_on_the_host_s_desktop_is_tried_once_and_leaves_nothing_stored(x_desktop, server, wire, settings,
                                                                                tmp_path, way):
    """The task has a trajectory to save; the desktop refuses the snapshot. One warning on the result, one log
    line with the error's code and text and no traceback, and no trajectory left that no token names."""
    with shell_window(x_desktop, "tolva-warnings") as (x, y):
        server.answer(
            wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": x, "y": y}]),
                          response_id="resp_1", use=wire.usage()),
            wire.response(wire.message("Clicked."), response_id="resp_2", use=wire.usage()))
        with preserved_logging():
            client = TolvaComputerUseClient(settings())
            with attached() as log:
                result = asyncio.run(run_task(client, way, disposition="snapshot"))
    assert (result.status, result.resume_token) == ("COMPLETED", None)
    (warning,) = [w for w in result.warnings if w.operation == "snapshot"]
    assert warning.code == "TOLVA-CUA-SNAPSHOT" and "keeps no snapshots" in warning.message
    (line,) = log.events("snapshot_failed")
    assert (line["level"], line["code"]) == ("warning", "TOLVA-CUA-SNAPSHOT")
    assert line["error"] == f"SnapshotError: {warning.message}"
    assert "exception" not in line and not any("Traceback" in text for text in log.texts)
    artifacts = tmp_path / "artifacts"
    assert [p.name for p in artifacts.iterdir() if "-capture-" in p.name] == []
    assert history_files(artifacts) == []
