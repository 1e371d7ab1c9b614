"""Async event stream over a task's event queue."""

import asyncio
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Final, Self

from tolva_computer_use.types import TaskEvent

# The structured logger of the component "stream".
logger: Any

_TERMINAL_EVENTS: Final[frozenset[str]]
_SCREENSHOT_EVENT: Final = "SCREENSHOT"
_TAKEOVER_STARTED: Final = "TAKEOVER_STARTED"

class _RunRelease:
    _cleanup: Callable[[], Awaitable[None]]
    _loop: asyncio.AbstractEventLoop | None
    _task: asyncio.Task[None] | None
    _finished: bool
    def __init__(self, cleanup: Callable[[], Awaitable[None]], loop: asyncio.AbstractEventLoop | None) -> None: ...
    # Runs the cleanup unless it has run, or waits for the run under way.
    async def aclose(self) -> None: ...

class StreamClient:
    _queue: asyncio.Queue[TaskEvent]
    _agent_task: asyncio.Task[Any] | None
    _cleanup: Callable[[], Awaitable[None]]
    _timeout: float | None
    _on_step_completed: Callable[[TaskEvent], Awaitable[object]] | None
    _on_task_ending: Callable[[TaskEvent], Awaitable[TaskEvent]] | None
    _on_takeover_event: Callable[[TaskEvent], Awaitable[object]] | None
    _done: bool
    # The release of the run, which outlives the stream until it has run.
    _release: _RunRelease
    last_terminal_event: TaskEvent | None
    stream_url: str | None
    task_id: str | None
    def __init__(
        self,
        queue: asyncio.Queue[TaskEvent],
        agent_task: asyncio.Task[Any] | None,
        cleanup: Callable[[], Awaitable[None]],
        timeout: float | None,
        stream_url: str | None = None,
        task_id: str | None = None,
        on_step_completed: Callable[[TaskEvent], Awaitable[object]] | None = None,
        on_task_ending: Callable[[TaskEvent], Awaitable[TaskEvent]] | None = None,
        on_takeover_event: Callable[[TaskEvent], Awaitable[object]] | None = None,
    ) -> None: ...
    def __aiter__(self) -> Self: ...
    async def __anext__(self) -> TaskEvent: ...
    # Stops the run and finishes the stream; later calls do nothing.
    async def aclose(self) -> None: ...
    async def _timeout_error(self) -> Exception: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> bool: ...
    def __del__(self) -> None: ...
    # Puts a screenshot event without waiting; drops it, with a warning, when the queue is full.
    @staticmethod
    def try_put_screenshot(queue: asyncio.Queue[TaskEvent], event: TaskEvent) -> None: ...
