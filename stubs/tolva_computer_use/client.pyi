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
    ) -> StreamClient: ...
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
    ) -> TaskResult: ...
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
    ) -> TaskResult: ...
    def _make_takeover_handler(
        self, callback: _TakeoverCallback, task_id: str, session_manager: SessionManager | None = None
    ) -> Callable[[TaskEvent], Awaitable[None]]: ...
    def session(self, resume_from: _ResumeInput = None, disposition: _Disposition = None) -> _SessionBlock: ...
    async def release(self, token: ResumeToken | dict[str, Any] | str) -> None: ...
    async def delete_resume_token(self, token: ResumeToken | dict[str, Any] | str) -> None: ...
    async def takeover_start(self, task_id: str) -> TakeoverContext: ...
    async def takeover_resume(self, task_id: str, message: str | None = None) -> None: ...
    def _schedule_shutdown_release(self, loop: asyncio.AbstractEventLoop) -> None: ...
    def _ensure_signal_handlers(self) -> None: ...

# The `async with` block that TolvaComputerUseClient.session() returns; it yields the session.
class _SessionBlock:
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

