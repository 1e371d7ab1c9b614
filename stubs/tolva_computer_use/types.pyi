"""Task records, string enumerations and the resume token."""

import asyncio
from dataclasses import dataclass, field
from datetime import datetime
from enum import StrEnum
from typing import Any, Self

from tolva_computer_use.errors import TolvaComputerUseError
from tolvallm_core.exceptions import BaseError

class SandboxDisposition(StrEnum):
    """What happens to a task's or a session's sandbox when it ends.

    DESTROY (the default) destroys it and its desktop state. SNAPSHOT captures a snapshot through
    the sandbox provider first; the resume token of that snapshot lets a later task continue the
    desktop and the agent's trajectory.
    """

    DESTROY = "destroy"
    SNAPSHOT = "snapshot"
    @classmethod
    def coerce(cls, value: object) -> Self:
        """The disposition that `value` names.

        Args:
            value: A member, or any value whose lower-cased text is "destroy" or "snapshot".

        Returns:
            The member itself, or the member the value's text names.

        Raises:
            ValueError: The value's text names no disposition.
        """

class SessionState(StrEnum):
    """The life-cycle state of a session.

    PENDING (not entered yet), STARTING (entered; its sandbox is being prepared), RUNNING (tasks
    run), PAUSED (a human take-over is active), then one end state: COMPLETED (left without an
    error), FAILED (left with an error) or CANCELLED (left by cancellation).
    """

    PENDING = "PENDING"
    STARTING = "STARTING"
    RUNNING = "RUNNING"
    PAUSED = "PAUSED"
    COMPLETED = "COMPLETED"
    FAILED = "FAILED"
    CANCELLED = "CANCELLED"

class EventType(StrEnum):
    """The known values of `TaskEvent.event_type`.

    The kit emits the event types as plain texts equal to these members, so compare with ``==``
    (or a ``match`` on the members), not with ``is``; the set is open, so accept a type you do not
    know. The terminal types are TASK_COMPLETED, TASK_FAILED and TASK_CANCELLED: every task ends
    with exactly one of them.

    SANDBOX_READY: the sandbox is ready (Layer 1 only, always first; `stream_url` is its live view).
    TASK_STARTED: the agent started the task (`prompt`).
    STEP_COMPLETED: one action ran (`action`), or the model's closing message (`message`).
    TASK_COMPLETED: the task completed (`result`).
    TASK_FAILED: the task failed (`result`, `error`, `error_code`, `exception`).
    TASK_CANCELLED: the task was cancelled (a partial `result` when the agent had one).
    TAKEOVER_STARTED: the agent paused for a human (`reason`, `stream_url`, `message`,
    `safety_checks`).
    TAKEOVER_RESUMED: the human handed control back (`message`, the guidance).
    SCREENSHOT: a frame without an action; the Layer 1 stream stores it and does not deliver it.
    """

    SANDBOX_READY = "SANDBOX_READY"
    TASK_STARTED = "TASK_STARTED"
    STEP_COMPLETED = "STEP_COMPLETED"
    TASK_COMPLETED = "TASK_COMPLETED"
    TASK_FAILED = "TASK_FAILED"
    TASK_CANCELLED = "TASK_CANCELLED"
    TAKEOVER_STARTED = "TAKEOVER_STARTED"
    TAKEOVER_RESUMED = "TAKEOVER_RESUMED"
    SCREENSHOT = "SCREENSHOT"

class TakeoverState(StrEnum):
    """The agent loop as a take-over caller sees it: RUNNING, or PAUSED for a human."""

    RUNNING = "RUNNING"
    PAUSED = "PAUSED"

@dataclass
class ActionDetail:
    """One action of the agent, the `action` of a STEP_COMPLETED event.

    Attributes:
        type: The kind of action as the agent names it: click, double_click, right_click, move,
            drag, key, scroll, type, wait, screenshot, ...
        coordinate: The (x, y) pixel position of a pointer action, else None.
        text: The text of a typing action as the model wrote it (sensitive-data placeholders, never
            their values), else None.
        key: The key combination of a key action, the keys joined with "+", else None.
        direction: The direction of a scroll: "up", "down", "left" or "right", else None.
        amount: The scroll amount in wheel notches, else None.
        raw: The model provider's own action payload, unchanged.
    """

    type: str
    coordinate: tuple[int, int] | None = None
    text: str | None = None
    key: str | None = None
    direction: str | None = None
    amount: int | None = None
    raw: dict[str, Any] | None = None

@dataclass(frozen=True)
class TaskWarning:
    """Something that degraded without failing the task, in `TaskResult.warnings`. Immutable.

    Attributes:
        code: The stable code of the error behind it, such as "TOLVA-CUA-ARTIFACT-STORE".
        message: That error's message: what happened and what to do.
        operation: What the kit was doing, such as "recording_upload", "file_retrieval",
            "save_history" or "snapshot".
    """

    code: str
    message: str
    operation: str
    @classmethod
    def from_error(cls, error: BaseError, operation: str) -> Self:
        """The warning for an error.

        Args:
            error: The error behind the warning.
            operation: What the kit was doing when it happened.

        Returns:
            A warning with the error's code ("" when it has none) and message.
        """

@dataclass
class ResumeToken:
    """The handle from which a later task continues a task that ended under the snapshot disposition.

    It names the provider's snapshot of the desktop and the stored agent trajectory. Its text form,
    `str(token)`, is its compact JSON (`to_json`); keep it anywhere, pass it back as `resume_from`,
    and release it with `TolvaComputerUseClient.release` once the line of tasks is done, or the
    snapshot stays with the sandbox provider.

    Attributes:
        provider: The sandbox provider that took the snapshot ("e2b", "opensandbox"); only the same
            provider resumes it.
        sandbox_ref: The provider's snapshot id.
        ref_kind: The kind of reference; "snapshot".
        dimensions: The (width, height) of the snapshotted desktop; (0, 0) when not known.
        history_ref: The URI of the stored agent trajectory, or None when none was saved.
        model: The model ("provider/name") that produced the trajectory.
        created_at: When the token was made (UTC).
        schema_version: The version of the token's format.
    """

    provider: str
    sandbox_ref: str
    ref_kind: str
    dimensions: tuple[int, int]
    history_ref: str | None
    model: str
    created_at: datetime = ...  # now, in UTC
    schema_version: int = 1
    def to_dict(self) -> dict[str, Any]:
        """The token as a new JSON-ready dict of its eight fields (`created_at` in ISO 8601)."""
    def to_json(self) -> str:
        """The token as one line of compact JSON: the text form that `from_json` reads back."""
    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        """Read a token from its dict form (`to_dict`).

        Args:
            data: The dict; keys beyond the token's fields are ignored.

        Returns:
            A new token.

        Raises:
            InvalidResumeTokenError: `data` is no dict, lacks "provider", "sandbox_ref" or
                "dimensions", or holds a malformed field; the message names it.
        """
    @classmethod
    def from_json(cls, raw: str | bytes | bytearray) -> Self:
        """Read a token from its JSON text (`to_json`).

        Args:
            raw: The JSON text; more than 1 Mi characters (bytes) is refused unread.

        Returns:
            A new token.

        Raises:
            InvalidResumeTokenError: `raw` is too large, not JSON, or not a valid token's JSON.
        """
    @classmethod
    def coerce(cls, value: ResumeToken | dict[str, Any] | str) -> ResumeToken:
        """The token that `value` holds: how every resume entry point of the kit reads one.

        Args:
            value: A token (checked and returned as it is), its dict form or its JSON text.

        Returns:
            The token.

        Raises:
            InvalidResumeTokenError: `value` is of another type, or holds no valid token.
        """

@dataclass
class TaskEvent:
    """One event of a task, as the event stream delivers it. Fields an event type does not use are None.

    Attributes:
        event_type: What happened: an `EventType` value. The kit emits plain texts equal to
            the members; compare with ``==`` and accept types you do not know.
        task_id: The task that produced the event.
        timestamp: When the event was emitted (UTC).
        prompt: TASK_STARTED: the prompt as the agent sends it.
        step_index: STEP_COMPLETED: the step's number within the task.
        iteration_index: The model request, from 1, that produced the event (OpenAI agent).
        action: STEP_COMPLETED: the action that ran.
        reasoning: The model's reasoning for the step, when it gave some.
        message: The agent's message; on take-over events the take-over or hand-off message.
        screenshot_b64: A base64 PNG screenshot of the step.
        result: Terminal events: the task's result; a partial one on failure or cancellation.
        error: TASK_FAILED: the failing error's message.
        stream_url: SANDBOX_READY and TAKEOVER_STARTED: the live view's URL.
        reason: TAKEOVER_STARTED: "AGENT_REQUESTED", "POLICY_TRIGGERED" or "CALLER_INITIATED".
        tokens_in: Input tokens of the step's model call, where the agent reports them.
        tokens_out: Output tokens of the step's model call, where the agent reports them.
        cost: US dollars of the step's model call; None when no price is known.
        error_code: TASK_FAILED: the failing error's stable code.
        exception: TASK_FAILED: the kit's error that failed the task (not printed, not compared).
        safety_checks: TAKEOVER_STARTED: the model's pending safety checks, each a dict of "id",
            "code" and "message"; a person acknowledges them by resuming.
    """

    event_type: EventType | str
    task_id: str
    timestamp: datetime
    prompt: str | None = None
    step_index: int | None = None
    iteration_index: int | None = None
    action: ActionDetail | None = None
    reasoning: str | None = None
    message: str | None = None
    screenshot_b64: str | None = None
    result: TaskResult | None = None
    error: str | None = None
    stream_url: str | None = None
    reason: str | None = None
    tokens_in: int | None = None
    tokens_out: int | None = None
    cost: float | None = None
    error_code: str | None = None
    exception: TolvaComputerUseError | None = field(default=None, repr=False, compare=False)
    safety_checks: list[dict[str, str | None]] | None = None

@dataclass
class TaskResult:
    """The final result of a task, or the partial one of a failed or cancelled task.

    Attributes:
        task_id: The task.
        status: "COMPLETED", "FAILED" or "CANCELLED".
        output: The agent's final answer.
        steps: The task's step events (the built-in agents leave it empty).
        error: The failing error's message when the status is "FAILED".
        stream_url: The live view's URL during the task (the kit leaves it None).
        screenshot_urls: The URLs of the stored step screenshots, in order.
        file_urls: Each retrieved sandbox path to its URL; "" for a file that was not stored.
        recording_url: The URL of the stored recording.
        recording_status: "UPLOADED" (the live view's recording), "PARTIAL" (a GIF of the step
            screenshots) or "FAILED" (nothing stored; a warning says why).
        metadata: "model", "steps", "tokens_in", "tokens_out", "tokens_total", "cost_total"
            (None when unknown), "cached_input_tokens" and, after a snapshot, "resume_token".
        resume_token: The token of the snapshot taken at the task's end (snapshot disposition).
        error_code: The failing error's stable code when the status is "FAILED".
        warnings: What degraded without failing the task.
    """

    task_id: str
    status: str
    output: str | None
    steps: list[TaskEvent]
    error: str | None
    stream_url: str | None = None
    screenshot_urls: list[str] = field(default_factory=list)
    file_urls: dict[str, str] = field(default_factory=dict)
    recording_url: str | None = None
    recording_status: str = "FAILED"
    metadata: dict[str, Any] = field(default_factory=dict)
    resume_token: ResumeToken | None = None
    error_code: str | None = None
    warnings: list[TaskWarning] = field(default_factory=list)

@dataclass
class AgentSession:
    """The identity of one task run, as an agent sees it in `RunContext.session`.

    Attributes:
        session_id: The session's id.
        task_id: The task's id.
        prompt: The task prompt (the agents add what they tell the model).
        model: The model, "provider/name".
    """

    session_id: str
    task_id: str
    prompt: str
    model: str

@dataclass
class RunContext:
    """What an agent's `run` gets for one task: its identity, sandbox, event queue and signals.

    Attributes:
        session: The task run's identity.
        sandbox: The prepared `BaseSandbox` the agent drives.
        event_queue: The queue the agent puts its `TaskEvent`s on (bounded: a full one waits).
        cancel_event: Set when the task is asked to stop.
        resume_event: Cleared while a take-over pauses the agent, set to let it go on.
        paused_event: Set by the agent while it is parked in a take-over.
        handoff_message: The human's guidance, set when a take-over resumes; the agent consumes it.
        noop_count: Model turns in a row without an action.
        retrieve_files: Sandbox paths to fetch when the task completes.
    """

    session: AgentSession
    sandbox: Any
    event_queue: asyncio.Queue[Any]
    cancel_event: asyncio.Event
    resume_event: asyncio.Event
    paused_event: asyncio.Event
    handoff_message: str | None = None
    noop_count: int = 0
    retrieve_files: list[str] = field(default_factory=list)
    _last_message: str | None = field(default=None, repr=False)
    _pending_takeover_reason: str | None = field(default=None, repr=False)
    _resume_history: list[dict[str, Any]] | None = field(default=None, repr=False)
    _captured_history: list[dict[str, Any]] | None = field(default=None, repr=False)
    _pending_safety_checks: list[dict[str, str | None]] | None = field(default=None, repr=False)

@dataclass
class TakeoverContext:
    """Why a task waits for a human, as the take-over callback and `takeover_start` get it.

    Attributes:
        task_id: The task.
        reason: "AGENT_REQUESTED" (the agent asked for help, or its next actions await safety
            checks), "POLICY_TRIGGERED" (its step budget is used up, or it did nothing for a
            number of turns) or "CALLER_INITIATED" (`takeover_start`).
        vnc_url: The live view's URL, where a person can drive the desktop; "" when there is none.
        last_message: The agent's latest message.
        safety_checks: The model's pending safety checks, each a dict of "id", "code" and
            "message"; resuming acknowledges them.
    """

    task_id: str
    reason: str
    vnc_url: str
    last_message: str
    safety_checks: list[dict[str, str | None]] = field(default_factory=list)

@dataclass
class TakeoverResponse:
    """The take-over callback's answer.

    Attributes:
        resume: True lets the agent go on; False ends the run with `TakeoverRequiredError`.
        message: Guidance for the agent, sent to the model with its next request.
    """

    resume: bool
    message: str | None = None

@dataclass
class File:
    """An input file that `run` writes into the sandbox before the agent starts.

    Attributes:
        path: The path in the sandbox.
        data: The file's bytes.
    """

    path: str
    data: bytes

@dataclass
class Task:
    """The handle of a Layer 2 task (`session.task.create`).

    Attributes:
        task_id: The task's id, for `wait`, `get`, `cancel` and the stream and take-over accessors.
        prompt: The task prompt.
        status: "RUNNING", or "CANCELLED" once cancelled.
    """

    task_id: str
    prompt: str
    status: str = "RUNNING"
