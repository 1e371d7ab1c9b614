"""Every error the kit raises on its own account, with its stable code and default message."""

from typing import Any, ClassVar

from tolva_computer_use.types import ResumeToken, TaskResult
from tolvallm_core.exceptions import BaseError, DebugInfo

class TolvaComputerUseError(BaseError, abstract=True):
    """Root of the errors the kit raises on its own account: catch it to catch them all.

    Every concrete error has a stable `code` (such as "TOLVA-CUA-CONFIG") and a message that says
    what happened and what to do; `str(error)` is the message alone. Detail for engineers (the
    failing library's error, masked) is in `debug_info`, never in the message.

    Args:
        message: The message; None takes the class's `default_message`.
        debug_info: Sanitized detail: "class_name", "error_type", "original_message",
            "operation" and, for a translated exception, "traceback".
    """

    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None: ...

class InternalError(TolvaComputerUseError):
    """An unexpected failure inside the kit or a provider library, wrapped; its cause is the original error."""

    code: ClassVar[str] = "TOLVA-CUA-INTERNAL"
    default_message: ClassVar[str]

class ConfigError(TolvaComputerUseError):
    """Settings the kit cannot use: a value out of range, a missing key or model for the selected
    provider, or a provider name nothing is registered under."""

    code: ClassVar[str] = "TOLVA-CUA-CONFIG"
    default_message: ClassVar[str]

class MissingDependencyError(ConfigError, ImportError):
    """The selected provider's package is not installed: install the matching extra. Also an `ImportError`."""

    code: ClassVar[str] = "TOLVA-CUA-MISSING-DEPENDENCY"
    default_message: ClassVar[str]

class TolvaConnectionError(TolvaComputerUseError):
    """Kept for existing imports; never raised: a transport failure is raised as the failing operation's own error."""

    code: ClassVar[str] = "TOLVA-CUA-CONNECTION"
    default_message: ClassVar[str]

class SandboxError(TolvaComputerUseError, abstract=True):
    """Base of the sandbox errors: provisioning, snapshots, resume and provider mismatches."""

class SandboxProvisionError(SandboxError):
    """The sandbox could not be created (a time-out, a 5xx answer, a transport error); provisioning retries it."""

    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-PROVISION"
    default_message: ClassVar[str]

class SandboxAuthError(SandboxProvisionError):
    """The sandbox provider refused the credentials (401, 403): check the sandbox API key. Not retried."""

    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-AUTH"
    default_message: ClassVar[str]

class SandboxRateLimitError(SandboxProvisionError):
    """The sandbox provider is rate limiting (429): wait and try again."""

    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-RATE-LIMIT"
    default_message: ClassVar[str]

class SandboxRejectedError(SandboxProvisionError):
    """The sandbox provider refused the request (another 4xx): check the template, image and quota. Not retried."""

    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-REJECTED"
    default_message: ClassVar[str]

class SnapshotError(SandboxError):
    """A snapshot could not be captured or deleted, or (under `strict_snapshot`) the agent's
    trajectory could not be saved; without `strict_snapshot` a task-end failure is a warning instead."""

    code: ClassVar[str] = "TOLVA-CUA-SNAPSHOT"
    default_message: ClassVar[str]

class ResumeError(SandboxError):
    """The sandbox could not be restored from a resume token (its snapshot is gone, or the model differs)."""

    code: ClassVar[str] = "TOLVA-CUA-RESUME"
    default_message: ClassVar[str]

class InvalidResumeTokenError(ResumeError, ValueError, TypeError):
    """The value given as a resume token holds none; the message says what is wrong.

    Also a `ValueError` and a `TypeError`.
    """

    code: ClassVar[str] = "TOLVA-CUA-RESUME-TOKEN-INVALID"
    default_message: ClassVar[str]

class ProviderMismatchError(SandboxError):
    """The resume token was made by another sandbox provider than the settings select."""

    code: ClassVar[str] = "TOLVA-CUA-PROVIDER-MISMATCH"
    default_message: ClassVar[str]

class AgentError(TolvaComputerUseError):
    """The agent could not go on: the model service failed or answered what the agent cannot use."""

    code: ClassVar[str] = "TOLVA-DOZ-AZUZE"
    default_message: ClassVar[str]

class AgentStepLimitError(AgentError):
    """The agent used up its step budget (`max_steps`) before finishing the task."""

    code: ClassVar[str] = "TOLVA-DOZ-AZUZE-STEP-LIMIT"
    default_message: ClassVar[str]

class DesktopError(TolvaComputerUseError, RuntimeError):
    """A desktop action, or a file or command operation of the sandbox, failed; also an input file
    that `run` could not write. Desktop actions are retried first. Also a `RuntimeError`."""

    code: ClassVar[str] = "TOLVA-CUA-DESKTOP"
    default_message: ClassVar[str]

class _ResumableError(TolvaComputerUseError, abstract=True):
    """Base of the errors that end a task: they carry its resume token and partial result.

    Args:
        message: The message; None takes the class's `default_message`.
        debug_info: Sanitized detail, as for every error of the kit.
        resume_token: The token of a snapshot taken before the sandbox was released.
        result: The task's partial result: usage and progress so far.

    Attributes:
        resume_token: The token of a snapshot taken before the sandbox was released, or None.
        result: The task's partial result, or None.
    """

    resume_token: ResumeToken | None
    result: TaskResult | None
    def __init__(
        self,
        message: str | None = None,
        *,
        debug_info: DebugInfo | None = None,
        resume_token: ResumeToken | None = None,
        result: TaskResult | None = None,
    ) -> None: ...
    @property
    def cause_code(self) -> Any:
        """The `code` of the error this one was raised from (its `__cause__`), or None."""

class TaskError(_ResumableError, abstract=True):
    """Base of the errors of a task that ended without completing."""

class TaskFailedError(TaskError):
    """The task failed (`run_once`, `run_sync`); `cause_code` is the code of the error that failed it,
    which is also its `__cause__`."""

    code: ClassVar[str] = "TOLVA-CUA-TASK-FAILED"
    default_message: ClassVar[str]

class TaskCancelledError(TaskError):
    """The task was cancelled before it finished (`run_once`, `run_sync`)."""

    code: ClassVar[str] = "TOLVA-CUA-TASK-CANCELLED"
    default_message: ClassVar[str]

class TakeoverRequiredError(TaskError):
    """The task needed a human and nobody resumed it: `on_takeover_needed` raised or declined."""

    code: ClassVar[str] = "TOLVA-CUA-TAKEOVER-REQUIRED"
    default_message: ClassVar[str]

class TolvaTimeoutError(_ResumableError):
    """No event of a task came within the per-event time-out; the task was cancelled and its sandbox
    released. Not a `TaskError`."""

    code: ClassVar[str] = "TOLVA-CUA-TASK-TIMEOUT"
    default_message: ClassVar[str]

class TaskWaitTimeoutError(TolvaTimeoutError, TimeoutError):
    """`session.task.wait` or `session.task.run` waited longer than their time-out for an event; the
    task was cancelled, the session stays. Both a `TolvaTimeoutError` and a `TimeoutError`."""

    code: ClassVar[str] = "TOLVA-CUA-TASK-TIMEOUT"
    default_message: ClassVar[str]

class TakeoverError(TolvaComputerUseError, abstract=True):
    """Base of the take-over errors."""

class TakeoverInProgressError(TakeoverError):
    """A take-over is already active for the task: resume it before starting another."""

    code: ClassVar[str] = "TOLVA-CUA-TAKEOVER-IN-PROGRESS"
    default_message: ClassVar[str]

class TakeoverNotActiveError(TakeoverError):
    """No take-over is active for the task: there is nothing to resume."""

    code: ClassVar[str] = "TOLVA-CUA-TAKEOVER-NOT-ACTIVE"
    default_message: ClassVar[str]

class SessionError(TolvaComputerUseError, abstract=True):
    """Base of the session errors."""

class SessionBusyError(SessionError):
    """The session already runs a task: wait for it or cancel it first."""

    code: ClassVar[str] = "TOLVA-CUA-SESSION-BUSY"
    default_message: ClassVar[str]

class SessionNotReadyError(SessionError):
    """The session's sandbox is not prepared (call `session.sandbox.prepare()`), or its block has
    been left."""

    code: ClassVar[str] = "TOLVA-CUA-SESSION-NOT-READY"
    default_message: ClassVar[str]

class SessionNotFoundError(SessionError, KeyError):
    """No session (of this client) holds the session or task asked for. Also a `KeyError`."""

    code: ClassVar[str] = "TOLVA-CUA-SESSION-NOT-FOUND"
    default_message: ClassVar[str]

class TaskNotFoundError(SessionError, KeyError):
    """No task of the session has the id asked for. Also a `KeyError`."""

    code: ClassVar[str] = "TOLVA-CUA-TASK-NOT-FOUND"
    default_message: ClassVar[str]

class InvalidStateTransitionError(SessionError):
    """The session cannot do this in its current state (for example, take over a task of a session that has ended)."""

    code: ClassVar[str] = "TOLVA-CUA-SESSION-STATE-INVALID"
    default_message: ClassVar[str]

class ArtifactStoreError(TolvaComputerUseError):
    """An artifact could not be stored, loaded or deleted in the object store; transfers are retried."""

    code: ClassVar[str] = "TOLVA-CUA-ARTIFACT-STORE"
    default_message: ClassVar[str]

class ArtifactConfigError(ArtifactStoreError):
    """The object store refused the request: its credentials, bucket, region or key prefix, or a
    trajectory that is not in this store. Not retried."""

    code: ClassVar[str] = "TOLVA-CUA-ARTIFACT-CONFIG"
    default_message: ClassVar[str]
