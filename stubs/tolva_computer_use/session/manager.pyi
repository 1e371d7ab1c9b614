"""The session manager: the registry of sessions and tasks, and the take-over life cycle."""

import asyncio
from typing import Any
from weakref import WeakKeyDictionary

from tolva_computer_use.agent.runner import AgentRunner as AgentRunner
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.registry import get_registry as get_registry
from tolva_computer_use.session.session import Session
from tolva_computer_use.types import TakeoverContext

logger: Any
# The longest wait for an agent to park when a take-over starts, in seconds.
_PARK_TIMEOUT_SECONDS: float

# Creates sessions, finds them by session or task id, and carries the take-over life cycle.
class SessionManager:
    _config: TolvaComputerUseConfig
    _sessions: dict[str, Session]
    _task_sessions: dict[str, str]
    _locks: WeakKeyDictionary[asyncio.AbstractEventLoop, asyncio.Lock]
    def __init__(self, config: TolvaComputerUseConfig) -> None: ...
    # The lock of the running event loop: one per loop, made when first needed.
    @property
    def _lock(self) -> asyncio.Lock: ...
    async def create(self) -> Session: ...
    async def register_task(self, session_id: str, task_id: str) -> None: ...
    async def unregister_task(self, task_id: str) -> None: ...
    def _get_session_by_task(self, task_id: str) -> Session: ...
    # Forget a session and its tasks; tears nothing down.
    async def release(self, session_id: str) -> None: ...
    # Clean up every open session's runner, then forget them all.
    async def release_all(self) -> None: ...
    async def takeover_start(self, task_id: str) -> TakeoverContext: ...
    async def takeover_mark_paused(self, task_id: str) -> None: ...
    async def takeover_resume(self, task_id: str, message: str | None = None) -> None: ...
