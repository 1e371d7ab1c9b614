"""Task records and string enumerations."""
import asyncio
import dataclasses
import datetime
import json

import pytest

from tolva_computer_use import errors
from tolva_computer_use import types as t

UTC = datetime.UTC
NOW = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=UTC)


# --- enumerations -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "enum_cls, members",
    [
        (t.SandboxDisposition, {"DESTROY": "destroy", "SNAPSHOT": "snapshot"}),
        (t.SessionState, {n: n for n in
                          ["PENDING", "STARTING", "RUNNING", "PAUSED", "COMPLETED", "FAILED", "CANCELLED"]}),
        (t.EventType, {n: n for n in
                       ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED", "TASK_FAILED",
                        "TASK_CANCELLED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "SCREENSHOT"]}),
        (t.TakeoverState, {"RUNNING": "RUNNING", "PAUSED": "PAUSED"}),
    ],
)
def test_enumerations_are_texts_equal_to_their_values(enum_cls, members):
    assert {m.name: m.value for m in enum_cls} == members  # dicts keep definition order
    assert [m.name for m in enum_cls] == list(members)
    for name, value in members.items():
        member = enum_cls[name]
        assert isinstance(member, str) and member == value
        assert enum_cls(value) is member
        assert str(member) == f"{member}" == f"{enum_cls.__name__}.{name}"
        assert json.dumps(member) == json.dumps(value)


def test_lookup_by_value_is_not_lookup_by_name():
    assert t.SandboxDisposition.DESTROY == "destroy" and t.SandboxDisposition.DESTROY != "DESTROY"
    with pytest.raises(ValueError):
        t.SandboxDisposition("DESTROY")


@pytest.mark.parametrize("value", [t.SandboxDisposition.SNAPSHOT, "snapshot", "SNAPSHOT", "Snapshot"])
def test_disposition_coerce_accepts_members_and_any_case(value):
    assert t.SandboxDisposition.coerce(value) is t.SandboxDisposition.SNAPSHOT


@pytest.mark.parametrize("value", [" snapshot", "snapshot ", "pause", "", None, 1, t.SessionState.RUNNING])
def test_disposition_coerce_refuses_other_values_with_value_error(value):
    with pytest.raises(ValueError) as info:
        t.SandboxDisposition.coerce(value)
    # The standard error, not one of the kit's: callers match it as a plain ValueError.
    assert type(info.value) is ValueError


# --- records: construction, defaults, equality, printed form ----------------------------------

@pytest.mark.parametrize(
    "record, fields",
    [
        ("TaskEvent", ["event_type", "task_id", "timestamp", "prompt", "step_index", "iteration_index", "action",
                       "reasoning", "message", "screenshot_b64", "result", "error", "stream_url", "reason",
                       "tokens_in", "tokens_out", "cost", "error_code", "exception", "safety_checks"]),
        ("TaskResult", ["task_id", "status", "output", "steps", "error", "stream_url", "screenshot_urls",
                        "file_urls", "recording_url", "recording_status", "metadata", "resume_token",
                        "error_code", "warnings"]),
        ("ActionDetail", ["type", "coordinate", "text", "key", "direction", "amount", "raw"]),
        ("TaskWarning", ["code", "message", "operation"]),
        ("AgentSession", ["session_id", "task_id", "prompt", "model"]),
        ("RunContext", ["session", "sandbox", "event_queue", "cancel_event", "resume_event", "paused_event",
                        "handoff_message", "noop_count", "retrieve_files", "_last_message",
                        "_pending_takeover_reason", "_resume_history", "_captured_history",
                        "_pending_safety_checks"]),
        ("TakeoverContext", ["task_id", "reason", "vnc_url", "last_message", "safety_checks"]),
        ("TakeoverResponse", ["resume", "message"]),
        ("File", ["path", "data"]),
        ("Task", ["task_id", "prompt", "status"]),
        ("ResumeToken", ["provider", "sandbox_ref", "ref_kind", "dimensions", "history_ref", "model",
                         "created_at", "schema_version"]),
    ],
)
def test_records_are_dataclasses_with_fields_in_order(record, fields):
    cls = getattr(t, record)
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert cls.__module__ == "tolva_computer_use.types"


@pytest.mark.parametrize(
    "cls, given",
    [
        (t.TaskEvent, ("STEP_COMPLETED", "task-1")),
        (t.TaskResult, ("task-1", "COMPLETED", None, [])),
        (t.ActionDetail, ()),
        (t.TaskWarning, ("code", "message")),
        (t.AgentSession, ("s", "t", "p")),
        (t.TakeoverContext, ("task-1", "AGENT_REQUESTED", "")),
        (t.TakeoverResponse, ()),
        (t.File, ("/tmp/a",)),
        (t.Task, ("task-1",)),
    ],
)
def test_missing_required_field_is_a_type_error(cls, given):
    with pytest.raises(TypeError):
        cls(*given)


def test_records_store_values_of_any_type_unchanged():
    odd = object()
    event = t.TaskEvent(1, odd, "not a date", step_index="three")
    assert (event.event_type, event.task_id, event.timestamp, event.step_index) == (1, odd, "not a date", "three")


def test_task_result_defaults():
    result = t.TaskResult("task-1", "COMPLETED", "done", [], None)
    assert result.recording_status == "FAILED"
    assert (result.stream_url, result.recording_url, result.resume_token, result.error_code) == (None,) * 4
    assert (result.screenshot_urls, result.file_urls, result.metadata, result.warnings) == ([], {}, {}, [])


def test_mutable_defaults_are_fresh_for_each_record():
    a = t.TaskResult("a", "COMPLETED", None, [], None)
    b = t.TaskResult("b", "COMPLETED", None, [], None)
    a.warnings.append(t.TaskWarning("", "m", "snapshot"))
    a.screenshot_urls.append("u")
    a.file_urls["/x"] = "u"
    a.metadata["model"] = "m"
    assert (b.warnings, b.screenshot_urls, b.file_urls, b.metadata) == ([], [], {}, {})

    ctx = [t.RunContext(None, None, None, None, None, None) for _ in range(2)]
    ctx[0].retrieve_files.append("/tmp/out.txt")
    assert ctx[1].retrieve_files == []


def test_event_exception_is_neither_printed_nor_compared():
    a = t.TaskEvent("TASK_FAILED", "task-1", NOW, error="boom", exception=RuntimeError("secret detail"))
    b = t.TaskEvent("TASK_FAILED", "task-1", NOW, error="boom", exception=None)
    assert a == b
    assert "exception" not in repr(a) and "secret detail" not in repr(a)
    assert repr(a).startswith("TaskEvent(event_type='TASK_FAILED', task_id='task-1', timestamp=")
    assert a != t.TaskEvent("TASK_FAILED", "task-1", NOW, error="other")


@pytest.fixture
def context():
    """A run context as the runner builds it, and the sandbox it was given."""
    resume = asyncio.Event()
    resume.set()
    sandbox = object()
    session = t.AgentSession("sess-1", "task-1", "Open Firefox", "openai/computer-use-preview")
    ctx = t.RunContext(session, sandbox, asyncio.Queue(), asyncio.Event(), resume, asyncio.Event())
    return ctx, sandbox


def test_run_context_defaults_and_printed_form(context):
    ctx, sandbox = context
    assert ctx.sandbox is sandbox  # stored as given
    assert (ctx.noop_count, ctx.handoff_message, ctx.retrieve_files) == (0, None, [])
    assert (ctx._last_message, ctx._pending_takeover_reason, ctx._resume_history, ctx._captured_history) == (None,) * 4
    text = repr(ctx)
    printed = [f.name for f in dataclasses.fields(ctx) if f"{f.name}=" in text]
    assert printed == ["session", "sandbox", "event_queue", "cancel_event", "resume_event", "paused_event",
                       "handoff_message", "noop_count", "retrieve_files"]


def test_run_context_private_fields_take_part_in_equality(context):
    ctx, _ = context
    other = dataclasses.replace(ctx)
    assert other == ctx
    other._captured_history = [{"role": "user"}]
    assert other != ctx
    assert "_captured_history" not in repr(other)


def test_records_compare_only_with_the_exact_same_type():
    class Derived(t.Task):
        pass

    assert t.Task("a", "p") == t.Task("a", "p", "RUNNING")
    assert t.Task("a", "p") != Derived("a", "p")
    assert t.TakeoverContext("a", "b", "c", "d") != ("a", "b", "c", "d")
    with pytest.raises(TypeError):
        assert t.Task("a", "p") < t.Task("b", "p")


@pytest.mark.parametrize(
    "record",
    [
        t.Task("a", "p"),
        t.AgentSession("s", "t", "p", "m"),
        t.TaskResult("a", "COMPLETED", None, [], None),
        t.ActionDetail("click", (1, 2)),
        t.TakeoverResponse(True),
        t.File("/a", b""),
    ],
)
def test_mutable_records_are_not_hashable(record):
    with pytest.raises(TypeError):
        hash(record)


def test_agent_session_prompt_can_be_rewritten():
    session = t.AgentSession("s", "t", "Open Firefox", "openai/m")
    session.prompt = "Open Firefox\nSensitive data: <secret>pw</secret>"
    assert session.prompt.endswith("</secret>")


def test_small_record_defaults():
    assert t.Task("task-1", "Open Firefox").status == "RUNNING"
    assert t.TakeoverResponse(False).message is None
    action = t.ActionDetail("scroll")
    assert (action.coordinate, action.text, action.key, action.direction, action.amount, action.raw) == (None,) * 6


# --- task warnings ----------------------------------------------------------------------------

def test_warning_is_frozen_and_hashable_by_its_fields():
    w = t.TaskWarning("TOLVA-CUA-SNAPSHOT", "Snapshot failed.", "snapshot")
    with pytest.raises(dataclasses.FrozenInstanceError):
        w.code = "other"
    assert w.code == "TOLVA-CUA-SNAPSHOT"
    twin = t.TaskWarning("TOLVA-CUA-SNAPSHOT", "Snapshot failed.", "snapshot")
    assert w == twin and hash(w) == hash(twin) and len({w, twin}) == 1
    assert repr(w) == "TaskWarning(code='TOLVA-CUA-SNAPSHOT', message='Snapshot failed.', operation='snapshot')"


class _FakeError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


@pytest.mark.parametrize(
    "code, expected",
    [("TOLVA-CUA-ARTIFACT-STORE", "TOLVA-CUA-ARTIFACT-STORE"), (None, ""), ("", "")],
)
def test_warning_from_error_reads_code_and_message(code, expected):
    error = _FakeError(code, "The artifact could not be stored.")
    w = t.TaskWarning.from_error(error, "recording_upload")
    assert w == t.TaskWarning(expected, "The artifact could not be stored.", "recording_upload")
    assert t.TaskWarning.from_error(error=error, operation="file_retrieval").operation == "file_retrieval"


@pytest.mark.parametrize("error", [ValueError("plain"), object()])
def test_warning_from_error_refuses_objects_without_code_and_message(error):
    with pytest.raises(AttributeError):
        t.TaskWarning.from_error(error, "snapshot")


@pytest.mark.parametrize(
    "error, code, message",
    [
        (errors.ArtifactStoreError(), "TOLVA-CUA-ARTIFACT-STORE", errors.ArtifactStoreError.default_message),
        (errors.SnapshotError("Snapshot of sbx-1 timed out."), "TOLVA-CUA-SNAPSHOT", "Snapshot of sbx-1 timed out."),
    ],
)
def test_warning_from_an_error_of_the_kit(error, code, message):
    w = t.TaskWarning.from_error(error, "save_history")
    assert w == t.TaskWarning(code, message, "save_history")


def test_warning_from_an_abstract_error_has_an_empty_code():
    class Unclassified(errors.TolvaComputerUseError):
        default_message = "Something degraded."

    assert t.TaskWarning.from_error(Unclassified(), "snapshot") == t.TaskWarning("", "Something degraded.", "snapshot")
