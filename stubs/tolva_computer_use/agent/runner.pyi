"""The agent runner: one session's sandbox, agent, recording, artifacts and resume tokens."""

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any, ClassVar, Final

from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.artifact.base import BaseArtifact
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.types import (
    AgentSession,
    ResumeToken,
    RunContext,
    SandboxDisposition,
    TaskEvent,
    TaskResult,
    TaskWarning,
)

# The structured logger of the component "agent_runner".
logger: Any

_NO_HISTORY_MESSAGE: Final[str]

# On a worker: a saved trajectory's bytes (strict UTF-8 JSON); the array, or None for another value.
def _parse_history(data: bytes) -> list[Any] | None: ...

# The stop of a live-view recorder that its runner did not stop: run once the runner is collected, or at
# the loop's shutdown; holds the recorder, never the runner.
class _RecorderRelease:
    _cleanup: Callable[[], Awaitable[None]]
    _loop: asyncio.AbstractEventLoop | None
    _task: asyncio.Task[None] | None
    _finished: bool
    def __init__(self, cleanup: Callable[[], Awaitable[None]], loop: asyncio.AbstractEventLoop | None) -> None: ...
    # Runs the cleanup unless it has run, or waits for the run under way.
    async def aclose(self) -> None: ...

class AgentRunner:
    """The orchestrator of one session (`Session.runner`): its sandbox, agent, recording,
    artifacts and resume tokens.

    The client and the session accessors drive it; an application rarely calls it itself.

    Args:
        config: The settings.
        artifact_store: Where the session's artifacts go.
        session_id: The session's id.
    """

    # How long a recorder's start and stop may take before the runner gives up on it (None: no limit).
    _RECORDER_START_TIMEOUT: ClassVar[float | None]
    _RECORDER_STOP_TIMEOUT: ClassVar[float | None]

    _config: TolvaComputerUseConfig
    _artifact_store: BaseArtifact
    _session_id: str
    _sandbox: BaseSandbox | None
    _agent: BaseAgent | None
    _stream_url: str | None
    _recorder: Any
    # Asks for the recorder's _RecorderRelease once the runner is collected (a weakref.finalize), or None.
    _recorder_watch: Any
    # The GIF fallback's ScreenshotAnimation, made with the first screenshot; every one goes to it.
    _animation: Any
    _screenshot_urls: list[str]
    _screenshot_seq: int
    _recording_stopped: bool
    # Whether the recorder has filmed a session task: the next task needs a recorder of its own.
    _recorder_filmed: bool
    _disposition: SandboxDisposition
    _predecessor_token: ResumeToken | None
    _resume_history: list[Any] | None
    _run_ctx: RunContext | None
    _snapshot_token: ResumeToken | None
    _snapshotted: bool
    # The token of a capture cancelled while its predecessor was being released.
    _pending_token: ResumeToken | None
    # The result of the task that ended last while its caller has not received it, else None.
    _open_result: TaskResult | None
    _sandbox_ready: bool
    _sandbox_counted: bool
    _prepare_lock: asyncio.Lock
    _stream_secrets: list[str]
    _log_context_tokens: dict[str, Any] | None
    _history_saves: int
    _recording_saves: int

    def __init__(self, config: TolvaComputerUseConfig, artifact_store: BaseArtifact, session_id: str) -> None: ...
    def set_disposition(self, disposition: SandboxDisposition | str) -> None:
        """Set what the task's end and `finalize` do with the sandbox.

        Args:
            disposition: "destroy" or "snapshot", or the member.

        Raises:
            ValueError: An unknown disposition.
        """
    async def prepare(self, resume_from: ResumeToken | None = None) -> str | None:
        """Provision a fresh sandbox (or restore one from a token), build the agent and start
        recording the live view; nothing when a sandbox is already held.

        Args:
            resume_from: The token to restore the sandbox and the agent's trajectory from.

        Returns:
            The live view's URL, or None without one.

        Raises:
            SandboxProvisionError: The sandbox could not be created.
            ResumeError: The sandbox could not be restored, or the token's model differs from
                the settings' while `allow_model_drift` is off.
            ConfigError: A provider name nothing is registered under, or the snapshot
                disposition under `strict_snapshot` with a store that keeps no trajectories.
        """
    async def _start_recording(self, stream_url: str) -> None: ...
    async def _load_resume_history(self, token: ResumeToken) -> None: ...
    def _record_warning(
        self, exc: BaseException, error_cls: type[Exception], operation: str, warnings: list[TaskWarning]
    ) -> None: ...
    @staticmethod
    def new_task_id() -> str:
        """A new task id: a random UUID in its 36-character text form."""
    def create_agent_session(self, task_id: str, prompt: str) -> AgentSession:
        """The identity of a task run in this session, with the settings' model.

        Args:
            task_id: The task's id.
            prompt: The task prompt.
        """
    def create_run_context(
        self,
        agent_session: AgentSession,
        event_queue: asyncio.Queue[TaskEvent],
        retrieve_files: list[str] | None = None,
    ) -> RunContext:
        """A new run context for a task on the prepared sandbox; the runner keeps it as its current one.

        Args:
            agent_session: The task run's identity.
            event_queue: The queue the agent puts its events on.
            retrieve_files: Sandbox paths to fetch when the task completes.

        Raises:
            SessionNotReadyError: The sandbox is not prepared.
        """
    def start_agent_task(self, run_ctx: RunContext) -> asyncio.Task[None]:
        """Start the agent's `run` on a background asyncio task, with the settings' sensitive
        values masked in everything it reports.

        Args:
            run_ctx: The task's run context.

        Returns:
            The started task.

        Raises:
            SessionNotReadyError: The agent is not prepared.
        """
    async def _run_agent(self, agent: BaseAgent, run_ctx: RunContext) -> None: ...
    async def _save_screenshot(self, event: TaskEvent) -> None: ...
    async def _capture_snapshot_token(self, warnings: list[TaskWarning] | None = None) -> ResumeToken: ...
    async def _gc_predecessor(
        self, successor: ResumeToken | None = None, warnings: list[TaskWarning] | None = None
    ) -> None: ...
    async def on_task_ending(self, event: TaskEvent, retrieve_files: list[str] | None = None) -> TaskEvent:
        """Finish a task's artifacts at its terminal event: store the recording, retrieve the
        files of a completed task and, under "snapshot", take the snapshot; patch the URLs, the
        resume token and the warnings into the event's result.

        Args:
            event: The terminal event.
            retrieve_files: Sandbox paths to fetch when the task completed.

        Returns:
            The same event.

        Raises:
            SnapshotError: Under `strict_snapshot`, a completed task's snapshot failed.
        """
    async def _upload_recording(self, warnings: list[TaskWarning]) -> tuple[str | None, str]: ...
    async def _save_recording(self, recording: tuple[bytes, str] | None, warnings: list[TaskWarning]) -> str | None: ...
    async def _upload_retrieved_files(self, paths: list[str], warnings: list[TaskWarning]) -> dict[str, str]: ...
    async def _snapshot_on_task_ending(self, event: TaskEvent, warnings: list[TaskWarning]) -> None: ...
    async def finalize(self, disposition: SandboxDisposition | str) -> ResumeToken | None:
        """Stop recording, snapshot the sandbox under "snapshot" (unless a task's end did), then
        destroy it.

        Args:
            disposition: "destroy" or "snapshot".

        Returns:
            The runner's latest resume token, or None.

        Raises:
            SnapshotError: Under `strict_snapshot`, the snapshot failed.
        """
    async def cleanup(self) -> None:
        """Stop recording and destroy the sandbox without a snapshot; a failed destruction is logged."""
    async def _stop_recorder_best_effort(self) -> None: ...
    async def _destroy_sandbox(self) -> Exception | None: ...
