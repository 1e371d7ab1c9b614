"""Every error the kit raises on its own account, with its stable code and default message."""

from typing import Any, ClassVar

from tolva_computer_use.types import ResumeToken, TaskResult
from tolvallm_core.exceptions import BaseError, DebugInfo

class TolvaComputerUseError(BaseError, abstract=True):
    """Root of the errors the kit raises on its own account; the kit recognises its own errors by it."""

    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None: ...

class InternalError(TolvaComputerUseError):
    code: ClassVar[str] = "TOLVA-CUA-INTERNAL"
    default_message: ClassVar[str]

class ConfigError(TolvaComputerUseError):
    code: ClassVar[str] = "TOLVA-CUA-CONFIG"
    default_message: ClassVar[str]

class MissingDependencyError(ConfigError, ImportError):
    code: ClassVar[str] = "TOLVA-CUA-MISSING-DEPENDENCY"
    default_message: ClassVar[str]

class TolvaConnectionError(TolvaComputerUseError):
    code: ClassVar[str] = "TOLVA-CUA-CONNECTION"
    default_message: ClassVar[str]

class SandboxError(TolvaComputerUseError, abstract=True): ...

class SandboxProvisionError(SandboxError):
    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-PROVISION"
    default_message: ClassVar[str]

class SandboxAuthError(SandboxProvisionError):
    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-AUTH"
    default_message: ClassVar[str]

class SandboxRateLimitError(SandboxProvisionError):
    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-RATE-LIMIT"
    default_message: ClassVar[str]

class SandboxRejectedError(SandboxProvisionError):
    code: ClassVar[str] = "TOLVA-CUA-SANDBOX-REJECTED"
    default_message: ClassVar[str]

class SnapshotError(SandboxError):
    code: ClassVar[str] = "TOLVA-CUA-SNAPSHOT"
    default_message: ClassVar[str]

class ResumeError(SandboxError):
    code: ClassVar[str] = "TOLVA-CUA-RESUME"
    default_message: ClassVar[str]

class InvalidResumeTokenError(ResumeError, ValueError, TypeError):
    code: ClassVar[str] = "TOLVA-CUA-RESUME-TOKEN-INVALID"
    default_message: ClassVar[str]

class ProviderMismatchError(SandboxError):
    code: ClassVar[str] = "TOLVA-CUA-PROVIDER-MISMATCH"
    default_message: ClassVar[str]

class AgentError(TolvaComputerUseError):
    code: ClassVar[str] = "TOLVA-DOZ-AZUZE"
    default_message: ClassVar[str]

class AgentStepLimitError(AgentError):
    code: ClassVar[str] = "TOLVA-DOZ-AZUZE-STEP-LIMIT"
    default_message: ClassVar[str]

class DesktopError(TolvaComputerUseError, RuntimeError):
    code: ClassVar[str] = "TOLVA-CUA-DESKTOP"
    default_message: ClassVar[str]

class _ResumableError(TolvaComputerUseError, abstract=True):
    """Base of the errors that end a task and carry its resume token and partial result."""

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
    # The `code` attribute of the explicit cause (whatever its type), or None.
    @property
    def cause_code(self) -> Any: ...

class TaskError(_ResumableError, abstract=True): ...

class TaskFailedError(TaskError):
    code: ClassVar[str] = "TOLVA-CUA-TASK-FAILED"
    default_message: ClassVar[str]

class TaskCancelledError(TaskError):
    code: ClassVar[str] = "TOLVA-CUA-TASK-CANCELLED"
    default_message: ClassVar[str]

class TakeoverRequiredError(TaskError):
    code: ClassVar[str] = "TOLVA-CUA-TAKEOVER-REQUIRED"
    default_message: ClassVar[str]

class TolvaTimeoutError(_ResumableError):
    code: ClassVar[str] = "TOLVA-CUA-TASK-TIMEOUT"
    default_message: ClassVar[str]

class TaskWaitTimeoutError(TolvaTimeoutError, TimeoutError):
    code: ClassVar[str] = "TOLVA-CUA-TASK-TIMEOUT"
    default_message: ClassVar[str]

class TakeoverError(TolvaComputerUseError, abstract=True): ...

class TakeoverInProgressError(TakeoverError):
    code: ClassVar[str] = "TOLVA-CUA-TAKEOVER-IN-PROGRESS"
    default_message: ClassVar[str]

class TakeoverNotActiveError(TakeoverError):
    code: ClassVar[str] = "TOLVA-CUA-TAKEOVER-NOT-ACTIVE"
    default_message: ClassVar[str]

class SessionError(TolvaComputerUseError, abstract=True): ...

class SessionBusyError(SessionError):
    code: ClassVar[str] = "TOLVA-CUA-SESSION-BUSY"
    default_message: ClassVar[str]

class SessionNotReadyError(SessionError):
    code: ClassVar[str] = "TOLVA-CUA-SESSION-NOT-READY"
    default_message: ClassVar[str]

class SessionNotFoundError(SessionError, KeyError):
    code: ClassVar[str] = "TOLVA-CUA-SESSION-NOT-FOUND"
    default_message: ClassVar[str]

class TaskNotFoundError(SessionError, KeyError):
    code: ClassVar[str] = "TOLVA-CUA-TASK-NOT-FOUND"
    default_message: ClassVar[str]

class InvalidStateTransitionError(SessionError):
    code: ClassVar[str] = "TOLVA-CUA-SESSION-STATE-INVALID"
    default_message: ClassVar[str]

class ArtifactStoreError(TolvaComputerUseError):
    code: ClassVar[str] = "TOLVA-CUA-ARTIFACT-STORE"
    default_message: ClassVar[str]

class ArtifactConfigError(ArtifactStoreError):
    code: ClassVar[str] = "TOLVA-CUA-ARTIFACT-CONFIG"
    default_message: ClassVar[str]
