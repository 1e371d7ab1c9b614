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
    """The event stream of one Layer 1 task, as `TolvaComputerUseClient.run` returns it.

    Iterate it with ``async for``; it ends after the terminal event (TASK_COMPLETED,
    TASK_FAILED or TASK_CANCELLED), which is delivered once the sandbox has been released. Leaving
    an ``async with`` block around it, or `aclose`, stops the task early and releases the sandbox.
    SCREENSHOT events are stored, not delivered.

    Iterating raises `TolvaTimeoutError` when no event comes within the run's `timeout` (the
    task is cancelled and the sandbox released first; its `result` is the partial result), and
    `TakeoverRequiredError` when the run's `on_takeover_needed` raised or declined to resume.

    Attributes:
        task_id: The task's id, for `takeover_start` and `takeover_resume`.
        stream_url: The live view's URL, or None when the sandbox has none.
        last_terminal_event: The task's terminal event once the stream has seen it, also after
            `aclose` or a time-out; None before.
    """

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
    async def aclose(self) -> None:
        """Stop the task, release its sandbox and finish the stream; later calls do nothing.

        A terminal event already queued is kept in `last_terminal_event`.
        """
    async def _timeout_error(self) -> Exception: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None
    ) -> bool: ...
    def __del__(self) -> None: ...
    @staticmethod
    def try_put_screenshot(queue: asyncio.Queue[TaskEvent], event: TaskEvent) -> None:
        """Put a screenshot event on a task's queue without waiting; drop it, with a warning, when full.

        For an agent that would rather lose a frame than wait for the reader.

        Args:
            queue: The task's event queue (`RunContext.event_queue`).
            event: The event to put.
        """
