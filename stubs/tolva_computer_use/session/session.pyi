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

class Session:
    """One sandbox, leased for the length of a `TolvaComputerUseClient.session` block.

    Its five accessors are Layer 2: `sandbox` (prepare, snapshot, reset), `desktop` (drive it
    directly), `task` (run agent tasks, one at a time), `stream` (a task's events) and `takeover`
    (pause a task for a human, resume it). Leaving the block tears the sandbox down.

    Attributes:
        session_id: The session's id.
        state: The session's life-cycle state.
        runner: The agent runner that holds the session's sandbox and agent.
        artifact_store: Where the session's screenshots, files, recordings and trajectories go.
        disposition: What leaving the block does with the sandbox.
        resume_token: After the block: the token of the snapshot taken on the way out (the
            "snapshot" disposition, a block left without an error), else None.
    """

    session_id: str
    state: SessionState
    runner: AgentRunner
    artifact_store: BaseArtifact
    _session_manager: SessionManager
    disposition: SandboxDisposition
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
    def task(self) -> TaskAccessor:
        """The task accessor: run agent tasks on the sandbox, one at a time."""
    @property
    def desktop(self) -> DesktopAccessor:
        """The desktop accessor: drive the sandbox directly."""
    @property
    def sandbox(self) -> SandboxAccessor:
        """The sandbox accessor: prepare, snapshot, reset and clean up the sandbox."""
    @property
    def stream(self) -> StreamAccessor:
        """The stream accessor: a task's events as they come."""
    @property
    def takeover(self) -> TakeoverAccessor:
        """The take-over accessor: pause a task for a human and resume it."""
