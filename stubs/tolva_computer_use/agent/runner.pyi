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
    def set_disposition(self, disposition: SandboxDisposition | str) -> None: ...
    async def prepare(self, resume_from: ResumeToken | None = None) -> str | None: ...
    async def _start_recording(self, stream_url: str) -> None: ...
    async def _load_resume_history(self, token: ResumeToken) -> None: ...
    def _record_warning(
        self, exc: BaseException, error_cls: type[Exception], operation: str, warnings: list[TaskWarning]
    ) -> None: ...
    @staticmethod
    def new_task_id() -> str: ...
    def create_agent_session(self, task_id: str, prompt: str) -> AgentSession: ...
    def create_run_context(
        self,
        agent_session: AgentSession,
        event_queue: asyncio.Queue[TaskEvent],
        retrieve_files: list[str] | None = None,
    ) -> RunContext: ...
    def start_agent_task(self, run_ctx: RunContext) -> asyncio.Task[None]: ...
    async def _run_agent(self, agent: BaseAgent, run_ctx: RunContext) -> None: ...
    async def _save_screenshot(self, event: TaskEvent) -> None: ...
    async def _capture_snapshot_token(self, warnings: list[TaskWarning] | None = None) -> ResumeToken: ...
    async def _gc_predecessor(
        self, successor: ResumeToken | None = None, warnings: list[TaskWarning] | None = None
    ) -> None: ...
    async def on_task_ending(self, event: TaskEvent, retrieve_files: list[str] | None = None) -> TaskEvent: ...
    async def _upload_recording(self, warnings: list[TaskWarning]) -> tuple[str | None, str]: ...
    async def _save_recording(self, recording: tuple[bytes, str] | None, warnings: list[TaskWarning]) -> str | None: ...
    async def _upload_retrieved_files(self, paths: list[str], warnings: list[TaskWarning]) -> dict[str, str]: ...
    async def _snapshot_on_task_ending(self, event: TaskEvent, warnings: list[TaskWarning]) -> None: ...
    async def finalize(self, disposition: SandboxDisposition | str) -> ResumeToken | None: ...
    async def cleanup(self) -> None: ...
    async def _stop_recorder_best_effort(self) -> None: ...
    async def _destroy_sandbox(self) -> Exception | None: ...
