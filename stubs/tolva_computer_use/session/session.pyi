"""The session: one sandbox leased for the length of an asynchronous block."""

import asyncio
from types import TracebackType
from typing import Literal

from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.base import BaseArtifact
from tolva_computer_use.session.accessor import (
    DesktopAccessor,
    SandboxAccessor,
    StreamAccessor,
    TakeoverAccessor,
    TaskAccessor,
)
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.types import ResumeToken, RunContext, SandboxDisposition, SessionState, Task, TaskEvent

# One sandbox, leased through one agent runner for the length of an `async with` block; its five
# accessors are the Layer 2 interface.
class Session:
    session_id: str
    state: SessionState
    runner: AgentRunner
    artifact_store: BaseArtifact
    _session_manager: SessionManager
    disposition: SandboxDisposition
    # The token of the snapshot taken on the way out, after the block.
    resume_token: ResumeToken | None
    _active_run_ctx: RunContext | None
    _task_queues: dict[str, asyncio.Queue[TaskEvent]]
    _task_objects: dict[str, Task]
    _task_accessor: TaskAccessor | None
    _desktop_accessor: DesktopAccessor | None
    _sandbox_accessor: SandboxAccessor | None
    _stream_accessor: StreamAccessor | None
    _takeover_accessor: TakeoverAccessor | None
    # Task id to the asyncio task of its agent loop, and to that loop's event queue.
    _agent_tasks: dict[str, asyncio.Task[None]]
    _agent_queues: dict[str, asyncio.Queue[TaskEvent]]
    # The terminal event type of the latest task to end.
    _last_task_end: str | None
    _entered_at: float | None

    def __init__(self, session_id: str, runner: AgentRunner, artifact_store: BaseArtifact,
                 session_manager: SessionManager) -> None: ...
    async def __aenter__(self) -> Session: ...
    async def __aexit__(self, exc_type: type[BaseException] | None, exc_val: BaseException | None,
                        exc_tb: TracebackType | None) -> Literal[False]: ...
    # Note how the latest task ended (a terminal event type).
    def _record_task_end(self, event_type: str) -> None: ...
    # Stop the agent loops of the session's tasks that still run; true when one did.
    async def _stop_agent_loops(self) -> bool: ...
    @property
    def task(self) -> TaskAccessor: ...
    @property
    def desktop(self) -> DesktopAccessor: ...
    @property
    def sandbox(self) -> SandboxAccessor: ...
    @property
    def stream(self) -> StreamAccessor: ...
    @property
    def takeover(self) -> TakeoverAccessor: ...
