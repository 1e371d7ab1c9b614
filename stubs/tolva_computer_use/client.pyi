"""The client: the kit's entry point for Layer 1 runs and Layer 2 sessions."""

import asyncio
from collections.abc import Awaitable, Callable, Sequence
from os import PathLike
from types import TracebackType
from typing import Any, Final

from dotenv import load_dotenv as load_dotenv

from tolva_computer_use._error_translation import (
    failure_debug_info as failure_debug_info,
    translate_error as translate_error,
)
from tolva_computer_use.config import TolvaComputerUseConfig as TolvaComputerUseConfig
from tolva_computer_use.errors import TaskFailedError
from tolva_computer_use.observability.logging import configure_logging as configure_logging
from tolva_computer_use.observability.metrics import init_metrics as init_metrics
from tolva_computer_use.observability.tracing import init_tracing as init_tracing
from tolva_computer_use.registry import get_registry as get_registry
from tolva_computer_use.session.manager import SessionManager as SessionManager
from tolva_computer_use.session.session import Session
from tolva_computer_use.session.state import transition as transition
from tolva_computer_use.stream.client import StreamClient as StreamClient
from tolva_computer_use.types import (
    File as File,
    ResumeToken as ResumeToken,
    RunContext as RunContext,
    SandboxDisposition as SandboxDisposition,
    SessionState as SessionState,
    TakeoverContext as TakeoverContext,
    TakeoverResponse as TakeoverResponse,
    TaskEvent as TaskEvent,
    TaskResult as TaskResult,
)

# The structured logger of the component "client".
logger: Any

_INPUT_UPLOAD_MESSAGE: Final = (
    "An input file could not be uploaded to the sandbox. Check the file path and size, then run the task again."
)

# A resume token, its dictionary form or its JSON text; a blank value (None, "", "null", "none",
# "{}", {}) means none.
_ResumeInput = ResumeToken | dict[str, Any] | str | None
_Disposition = SandboxDisposition | str | None
# Takes the take-over's context; answers directly or through a coroutine. A plain callback runs on a
# worker thread.
_TakeoverCallback = Callable[[TakeoverContext], TakeoverResponse | Awaitable[TakeoverResponse]]

# The TaskFailedError of a TASK_FAILED event, chained to the error that failed the task.
def _task_failed_error(event: TaskEvent, resume_token: ResumeToken | None) -> TaskFailedError: ...

class TolvaComputerUseClient:
    """The kit's entry point: runs computer-use tasks on desktop sandboxes.

    Layer 1: `run` streams a task's events, `run_once` returns its result, `run_sync` does so from
    synchronous code. Layer 2: `session` opens a block in which the application drives the
    sandbox and runs tasks itself. One client serves any number of concurrent calls; it has
    nothing to close.

    Args:
        config: The settings. None first loads a .env file into the process environment
            (python-dotenv's search, from the calling program's directory upwards; variables
            already set win), then reads the settings from the TOLVACU_* variables and ./.env.
            Given settings are used as they are, and nothing is loaded.

    Raises:
        ConfigError: A setting's value is refused, or the selected sandbox, agent or artifact
            store lacks a key or a model.
        pydantic.ValidationError: A variable holds a value the settings cannot convert.
    """

    _config: TolvaComputerUseConfig
    _session_manager: SessionManager
    _signals_registered: bool
    _shutdown_task: asyncio.Task[None] | None
    def __init__(self, config: TolvaComputerUseConfig | None = None) -> None: ...
    @staticmethod
    def _is_blank_resume(resume_from: object) -> bool: ...
    @classmethod
    def _resolve_resume(
        cls, resume_from: _ResumeInput, disposition: _Disposition, config: TolvaComputerUseConfig
    ) -> tuple[ResumeToken | None, SandboxDisposition]: ...
    async def run(
        self,
        prompt: str,
        config: TolvaComputerUseConfig | None = None,
        timeout: float | None = 300.0,
        files: Sequence[File] | None = None,
        retrieve_files: Sequence[str | PathLike[str]] | None = None,
        on_takeover_needed: _TakeoverCallback | None = None,
        resume_from: _ResumeInput = None,
        disposition: _Disposition = None,
    ) -> StreamClient:
        """Provision (or restore) a sandbox, start the agent on `prompt` and return the task's events.

        Iterate the stream (``async for event in stream``, or ``async with`` around it) to the
        terminal event: the sandbox is released before that event is delivered. The first event is
        always SANDBOX_READY. A task's own failure arrives as a TASK_FAILED event, not raised.
        `run` never resumes a take-over by itself: without `on_takeover_needed`, TAKEOVER_STARTED
        reaches the caller and the agent waits for `takeover_resume`.

        Args:
            prompt: What the agent should do, in plain words.
            config: Settings for this call only; the client's own when None.
            timeout: The longest wait for each event, in seconds (not a limit on the whole task);
                None waits without limit.
            files: Files written into the sandbox before the agent starts.
            retrieve_files: Sandbox paths fetched into the artifact store when the task completes;
                the result's `file_urls` maps them to their URLs.
            on_takeover_needed: Answers the agent's take-overs: a function or a coroutine function
                taking a `TakeoverContext` and giving a `TakeoverResponse` (a plain function runs
                on a worker thread).
            resume_from: A resume token (or its dict or JSON text) to continue from: the sandbox
                is restored from its snapshot, the agent from its trajectory. None, "" or {} for
                none.
            disposition: "destroy" or "snapshot" (a `SandboxDisposition`): what the task's end does
                with the sandbox. None takes "snapshot" when resuming, else the
                `default_disposition` setting.

        Returns:
            The task's event stream.

        Raises:
            InvalidResumeTokenError: `resume_from` holds no valid token.
            ProviderMismatchError: The token was made by another sandbox provider.
            SandboxProvisionError: The sandbox could not be created (`SandboxAuthError`,
                `SandboxRateLimitError`, `SandboxRejectedError` say why).
            ResumeError: The sandbox could not be restored from the token.
            ConfigError: A provider name nothing is registered under, or settings the call cannot
                use.
            DesktopError: An input file could not be written into the sandbox.
            TypeError: An argument of the wrong type.
            ValueError: A blank prompt, an out-of-range timeout or an unknown disposition.
        """
    async def run_once(
        self,
        prompt: str,
        config: TolvaComputerUseConfig | None = None,
        timeout: float | None = None,
        files: Sequence[File] | None = None,
        retrieve_files: Sequence[str | PathLike[str]] | None = None,
        on_takeover_needed: _TakeoverCallback | None = None,
        auto_resume_on_takeover: bool = True,
        resume_from: _ResumeInput = None,
        disposition: _Disposition = None,
    ) -> TaskResult:
        """Run a task to its end and return its result, or raise the task's error.

        The sandbox has been released when it returns or raises. Give the whole task a deadline
        with ``asyncio.timeout`` around the call: the kit then cancels the task and releases its
        sandbox.

        Args:
            prompt: What the agent should do, in plain words.
            config: Settings for this call only; the client's own when None.
            timeout: The longest wait for each event, in seconds; None takes the client's
                `task_timeout` setting.
            files: Files written into the sandbox before the agent starts.
            retrieve_files: Sandbox paths fetched into the artifact store when the task completes.
            on_takeover_needed: Answers the agent's take-overs, as for `run`.
            auto_resume_on_takeover: Without `on_takeover_needed`, let the agent go on at once
                after each take-over; False leaves it waiting (and the wait then times out).
            resume_from: A resume token (or its dict or JSON text) to continue from.
            disposition: "destroy" or "snapshot", as for `run`.

        Returns:
            The completed task's result.

        Raises:
            TaskFailedError: The task failed; `cause_code` is the failing error's code, `result`
                the partial result, `resume_token` the snapshot's token under "snapshot".
            TaskCancelledError: The task was cancelled.
            TolvaTimeoutError: No event came within `timeout`; the task was cancelled.
            TakeoverRequiredError: `on_takeover_needed` raised or declined to resume.
            SnapshotError: Under `strict_snapshot`, the snapshot at the task's end failed.
            InvalidResumeTokenError: As `run`, with the other errors `run` raises before the task
                starts.
        """
    def run_sync(
        self,
        prompt: str,
        config: TolvaComputerUseConfig | None = None,
        timeout: float | None = None,
        files: Sequence[File] | None = None,
        retrieve_files: Sequence[str | PathLike[str]] | None = None,
        on_takeover_needed: _TakeoverCallback | None = None,
        auto_resume_on_takeover: bool = True,
        resume_from: _ResumeInput = None,
        disposition: _Disposition = None,
    ) -> TaskResult:
        """`run_once` from synchronous code: blocks until the task has ended.

        Inside a running event loop the task runs on a loop of its own in a worker thread.

        Args:
            prompt: What the agent should do, in plain words.
            config: Settings for this call only; the client's own when None.
            timeout: The longest wait for each event, in seconds; None takes `task_timeout`.
            files: Files written into the sandbox before the agent starts.
            retrieve_files: Sandbox paths fetched into the artifact store when the task completes.
            on_takeover_needed: Answers the agent's take-overs, as for `run`.
            auto_resume_on_takeover: As for `run_once`.
            resume_from: A resume token (or its dict or JSON text) to continue from.
            disposition: "destroy" or "snapshot", as for `run`.

        Returns:
            The completed task's result.

        Raises:
            TaskFailedError: The task failed.
            TaskCancelledError: The task was cancelled.
            TolvaTimeoutError: No event came within `timeout`.
            TakeoverRequiredError: `on_takeover_needed` raised or declined to resume.
            InvalidResumeTokenError: As `run_once`, with its other errors.
        """
    def _make_takeover_handler(
        self, callback: _TakeoverCallback, task_id: str, session_manager: SessionManager | None = None
    ) -> Callable[[TaskEvent], Awaitable[None]]: ...
    def session(self, resume_from: _ResumeInput = None, disposition: _Disposition = None) -> _SessionBlock:
        """An ``async with`` block around one Layer 2 session: ``async with client.session() as session:``.

        Inside, `session.sandbox.prepare()` provisions the sandbox (a resumed session has it
        restored already), then `session.desktop`, `session.task`, `session.stream` and
        `session.takeover` drive it. Leaving the block destroys the sandbox; under "snapshot" and
        without an error it snapshots it first, and `session.resume_token` then holds the token.

        Args:
            resume_from: A resume token (or its dict or JSON text) to restore the sandbox from.
            disposition: "destroy" or "snapshot"; None takes "snapshot" when resuming, else the
                `default_disposition` setting.

        Returns:
            The block; entering it yields the `Session`.

        Raises:
            InvalidResumeTokenError: On entering: `resume_from` holds no valid token.
            ProviderMismatchError: On entering: the token was made by another sandbox provider.
            ResumeError: On entering: the sandbox could not be restored.
            ValueError: On entering: an unknown disposition.
        """
    async def release(self, token: ResumeToken | dict[str, Any] | str) -> None:
        """Delete the snapshot and the stored agent trajectory that a resume token names.

        Do it once the line of tasks is done: until then the snapshot stays with the sandbox
        provider. The token itself is unchanged but restores nothing afterwards.

        Args:
            token: The token, its dict form or its JSON text.

        Raises:
            InvalidResumeTokenError: `token` holds no valid token.
            ProviderMismatchError: The token was made by another sandbox provider than the
                settings select.
            SnapshotError: The snapshot could not be deleted (the trajectory is still deleted).
            ArtifactStoreError: The trajectory could not be deleted (`ArtifactConfigError`: it
                is not in this client's artifact store).
            ConfigError: A provider name nothing is registered under.
        """
    async def delete_resume_token(self, token: ResumeToken | dict[str, Any] | str) -> None:
        """The same as `release`.

        Args:
            token: The token, its dict form or its JSON text.

        Raises:
            InvalidResumeTokenError: `token` holds no valid token.
            ProviderMismatchError: The token was made by another sandbox provider.
            SnapshotError: The snapshot could not be deleted.
            ArtifactStoreError: The trajectory could not be deleted.
        """
    async def takeover_start(self, task_id: str) -> TakeoverContext:
        """Pause a running task for a human (reason "CALLER_INITIATED").

        Waits up to 60 seconds for the agent to stop at its next step. Finds tasks of this
        client's runs and sessions, not of a `run` given settings of its own.

        Args:
            task_id: The task's id (`StreamClient.task_id`, or any of its events' `task_id`).

        Returns:
            What the human needs: the live view's URL and the agent's latest message.

        Raises:
            SessionNotFoundError: No session of this client holds the task.
            TakeoverInProgressError: A take-over is already active.
            InvalidStateTransitionError: The task's session is not running.
        """
    async def takeover_resume(self, task_id: str, message: str | None = None) -> None:
        """Hand a paused task back to the agent.

        Args:
            task_id: The task's id.
            message: Guidance for the agent, sent to the model with its next request.

        Raises:
            SessionNotFoundError: No session of this client holds the task.
            TakeoverNotActiveError: No take-over is active.
        """
    def _schedule_shutdown_release(self, loop: asyncio.AbstractEventLoop) -> None: ...
    def _ensure_signal_handlers(self) -> None: ...

class _SessionBlock:
    """The ``async with`` block that `TolvaComputerUseClient.session` returns; entering it yields the `Session`."""

    _client: TolvaComputerUseClient
    _resume_from: _ResumeInput
    _disposition: _Disposition
    _session: Session | None
    def __init__(
        self, client: TolvaComputerUseClient, resume_from: _ResumeInput, disposition: _Disposition
    ) -> None: ...
    async def __aenter__(self) -> Session: ...
    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> bool: ...
