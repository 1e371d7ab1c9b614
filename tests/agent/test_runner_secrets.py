"""No secret leaves the agent runner: the settings' secret values and the live view's credentials are
masked in its log lines, spans, task warnings and error texts, though the runner works outside the agent
task, where the run's values are active, and the caller's context never keeps them.

The canary holds a backslash, a quote and a letter outside ASCII, so that each way of writing it
(repr with either quote, ascii(), JSON, unicode escapes) differs from the others; every output is
searched for every form.
"""

import base64
import datetime
import json
import types

import pytest

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.observability import configure_logging
from tolva_computer_use.types import SandboxDisposition, TaskEvent, TaskResult

from support.images import png_bytes
from support.kit_log import attached, preserved_logging
from support.secrets import assert_masked

CANARY = 'Sy7\\Q"\u00f6kR-canary'
PASSWORD = "vnc-Pa55-\u00e4Q"
TOKEN = "tok-9f3Kx7q2"
LIVE_VIEW = f"https://viewer:{PASSWORD}@127.0.0.1:6080/vnc.html?autoconnect=1&token={TOKEN}&resize=scale"
NOW = datetime.datetime.now(datetime.UTC)


def assert_clean(text, *secrets):
    assert_masked(text, *(secrets or (CANARY,)))


def span_texts(exporter):
    return json.dumps([{"name": s.name, "attributes": dict(s.attributes), "status": s.status.description,
                        "events": [{"name": e.name, "attributes": dict(e.attributes)} for e in s.events]}
                       for s in exporter.get_finished_spans()], ensure_ascii=False)


class LeakyStore(LocalArtifact):
    """The local store, whose failures quote the canary, as a provider's error text might."""

    async def save_screenshot(self, session_id, seq, data):
        raise ConnectionError(f"upload refused: key={CANARY!r}")

    async def save_recording(self, session_id, data, ext):
        raise OSError(f"cannot write recording for {CANARY}")


def test_every_output_of_a_task_masks_the_runs_secret_values(providers, runner_config, recording, logs, spans, run):
    # The recorder's failure quotes the live view's address, which here holds the secret.
    providers.sandbox_options = {"stream_url": f"http://127.0.0.1:6080/vnc.html?note={CANARY}"}
    config = runner_config(sensitive_data={"KEY": CANARY}, strict_snapshot=True)
    runner = AgentRunner(config, LeakyStore(config), "sess-1")
    runner.set_disposition("snapshot")
    recording.start = "fail"

    async def main():
        await runner.prepare()
        sandbox = providers.sandboxes[0]
        sandbox.fail["snapshot"] = RuntimeError(f"snapshot quota exceeded for {CANARY}")
        sandbox.fail["destroy"] = ConnectionError(f"destroy refused: {json.dumps({'secret': CANARY})}")
        sandbox.fail["read_file"] = E.DesktopError(f"cannot read /home/{CANARY}/notes.txt")
        errors = []
        shot = base64.b64encode(png_bytes((8, 8), (200, 10, 10))).decode()
        await runner._save_screenshot(TaskEvent("STEP_COMPLETED", "t1", NOW, screenshot_b64=shot))
        # A bad screenshot whose text is the secret itself.
        await runner._save_screenshot(TaskEvent("STEP_COMPLETED", "t1", NOW, screenshot_b64=CANARY))
        result = TaskResult(task_id="t1", status="COMPLETED", output=None, steps=[], error=None)
        event = TaskEvent("TASK_COMPLETED", "t1", NOW, result=result)
        for attempt in (runner.on_task_ending(event, [f"/home/{CANARY}/notes.txt"]),
                        runner.finalize(SandboxDisposition.SNAPSHOT)):
            try:
                await attempt
            except E.TolvaComputerUseError as error:
                errors.append(error)
            assert sd.active_sensitive_values() == ()
        return result, errors

    result, errors = run(main())
    assert [type(e) for e in errors] == [E.SnapshotError, E.SnapshotError]
    assert {w.operation for w in result.warnings} == {"recording_upload", "file_retrieval", "screenshot_upload"}
    events = {line["event"] for line in logs.lines()}
    assert {"screenshot_save_failed", "recording_upload_failed", "file_retrieval_failed", "sandbox_destroy_error",
            "recorder_start_failed"} <= events
    assert "***" in logs.text()
    assert_clean(logs.text())
    assert_clean(span_texts(spans))
    assert_clean(repr(result.warnings) + json.dumps([w.message for w in result.warnings]))
    for error in errors:
        assert_clean(str(error) + json.dumps(error.debug_info, ensure_ascii=False, default=repr))


def test_a_failed_destroy_raised_to_the_caller_masks_its_detail(providers, runner_config, run):
    config = runner_config(sensitive_data={"KEY": CANARY})
    runner = AgentRunner(config, LocalArtifact(config), "sess-1")

    async def main():
        await runner.prepare()
        providers.sandboxes[0].fail["destroy"] = ConnectionError(f"refused {CANARY}")
        with pytest.raises(E.InternalError) as info:
            await runner.cleanup()
        return info.value

    error = run(main())
    assert_clean(str(error) + json.dumps(error.debug_info, ensure_ascii=False))
    # Whoever logs it later masks the secret: the error remembers it.
    assert CANARY in sd.sensitive_values_for(error)


# At debug level the recorder's failure comes with its traceback; above it, as one line.
@pytest.mark.parametrize("level", ["DEBUG", "INFO"])
def test_the_live_views_credentials_never_show_in_logs_or_errors(providers, runner_config, recording, spans, run,
                                                                 level):
    providers.sandbox_options = {"stream_url": LIVE_VIEW, "ready": False}
    recording.start = "fail"
    config = runner_config()
    runner = AgentRunner(config, LocalArtifact(config), "sess-1")
    with preserved_logging():
        configure_logging(types.SimpleNamespace(log_level=level, log_format="json", pii_redaction_enabled=False))
        with attached() as logs:
            assert run(runner.prepare()) == LIVE_VIEW
    (failed,) = logs.lines("recorder_start_failed")
    assert failed["error"].startswith("RuntimeError: net::ERR_CONNECTION_REFUSED at ")
    assert ("exception" in failed) is (level == "DEBUG")
    assert recording.recorders[0].started_with[0] == LIVE_VIEW
    assert [line["event"] for line in logs.lines() if line["level"] != "debug"] == [
        "stream_not_ready", "sandbox_provisioned", "recorder_start_failed"]
    # The whole address is a credential: whoever holds it sees the desktop.
    assert logs.lines("sandbox_provisioned")[0]["stream_url"] == "https://***/vnc.html"
    assert_clean(logs.text(), PASSWORD, TOKEN, LIVE_VIEW.split("?")[0])
    assert sd.active_sensitive_values() == ()


def test_a_failure_leaving_preparation_remembers_the_live_views_credentials(providers, runner_config, run):
    # Built before the runner saw the URL, as a provider's error that quotes it might be.
    failure = E.TolvaConnectionError(f"no answer from {LIVE_VIEW}")
    providers.sandbox_options = {"stream_url": LIVE_VIEW}
    providers.configure = lambda sandbox, index: sandbox.fail.update(wait_for_stream_ready=failure)
    config = runner_config()
    runner = AgentRunner(config, LocalArtifact(config), "sess-1")
    with pytest.raises(E.TolvaConnectionError) as info:
        run(runner.prepare())
    assert info.value is failure
    remembered = sd.sensitive_values_for(info.value)
    assert TOKEN in remembered and PASSWORD in remembered
    assert_clean(sd.mask_sensitive_values(str(info.value), remembered), PASSWORD, TOKEN)
