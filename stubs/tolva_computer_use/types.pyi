"""Task records, string enumerations and the resume token."""

import asyncio
from dataclasses import dataclass, field
from datetime import datetime
from enum import StrEnum
from typing import Any, Self

from tolva_computer_use.errors import TolvaComputerUseError
from tolvallm_core.exceptions import BaseError

class SandboxDisposition(StrEnum):
    DESTROY = "destroy"
    SNAPSHOT = "snapshot"
    # A member, or any value whose lower-cased text names one; ValueError otherwise.
    @classmethod
    def coerce(cls, value: object) -> Self: ...

class SessionState(StrEnum):
    PENDING = "PENDING"
    STARTING = "STARTING"
    RUNNING = "RUNNING"
    PAUSED = "PAUSED"
    COMPLETED = "COMPLETED"
    FAILED = "FAILED"
    CANCELLED = "CANCELLED"

class EventType(StrEnum):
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
    RUNNING = "RUNNING"
    PAUSED = "PAUSED"

@dataclass
class ActionDetail:
    type: str
    coordinate: tuple[int, int] | None = None
    text: str | None = None
    key: str | None = None
    direction: str | None = None
    amount: int | None = None
    raw: dict[str, Any] | None = None

@dataclass(frozen=True)
class TaskWarning:
    code: str
    message: str
    operation: str
    # The error's code (empty when it has none) and message, with the operation that failed.
    @classmethod
    def from_error(cls, error: BaseError, operation: str) -> Self: ...

@dataclass
class ResumeToken:
    provider: str
    sandbox_ref: str
    ref_kind: str
    dimensions: tuple[int, int]
    history_ref: str | None
    model: str
    created_at: datetime = ...  # now, in UTC
    schema_version: int = 1
    def to_dict(self) -> dict[str, Any]: ...
    # Compact JSON of to_dict().
    def to_json(self) -> str: ...
    # All three raise InvalidResumeTokenError for a malformed token.
    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self: ...
    # Refuses, unread, a text of more than 1 Mi characters (bytes of more than 1 MiB).
    @classmethod
    def from_json(cls, raw: str | bytes | bytearray) -> Self: ...
    # A token as it is, or one read from its dict or JSON text form.
    @classmethod
    def coerce(cls, value: ResumeToken | dict[str, Any] | str) -> ResumeToken: ...

@dataclass
class TaskEvent:
    event_type: str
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
    session_id: str
    task_id: str
    prompt: str
    model: str

@dataclass
class RunContext:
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
    task_id: str
    reason: str
    vnc_url: str
    last_message: str
    safety_checks: list[dict[str, str | None]] = field(default_factory=list)

@dataclass
class TakeoverResponse:
    resume: bool
    message: str | None = None

@dataclass
class File:
    path: str
    data: bytes

@dataclass
class Task:
    task_id: str
    prompt: str
    status: str = "RUNNING"
