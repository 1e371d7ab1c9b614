"""The Layer 2 accessors of a session: task, desktop, sandbox, stream and take-over."""

import asyncio
from collections.abc import AsyncIterator, Sequence
from os import PathLike
from typing import Any

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.session.session import Session
from tolva_computer_use.types import ResumeToken, Task, TakeoverContext, TakeoverState, TaskEvent, TaskResult

logger: Any

# A task's bounded event queue whose terminal event always fits, and whose events come out masked
# with the run's secret values.
class _TaskEventQueue(asyncio.Queue):  # type: ignore[type-arg]
    _overflow: bool
    _ended: bool
    _secret_values: tuple[str, ...]
    def full(self) -> bool: ...
    def put_nowait(self, item: TaskEvent) -> None: ...
    async def put(self, item: TaskEvent) -> None: ...

# Put the terminal event of an agent loop that ended without one.
def _report_unfinished(queue: _TaskEventQueue, task_id: str, config: TolvaComputerUseConfig | None,
                       task: asyncio.Task[None]) -> None: ...

class TaskAccessor:
    """`session.task`: runs agent tasks on the session's sandbox, one at a time.

    A failed or cancelled task is not raised: its result says how it ended.
    """

    _session: Session
    def __init__(self, session: Session) -> None: ...
    async def create(self, prompt: str) -> Task:
        """Start a task on the prepared sandbox and return at once; `wait` for its result.

        Args:
            prompt: What the agent should do, in plain words.

        Returns:
            The task's handle, in status "RUNNING".

        Raises:
            SessionNotReadyError: The sandbox is not prepared (`session.sandbox.prepare()`), or
                the session's block has been left.
            SessionBusyError: Another task of the session still runs: wait for it or cancel it.
            TypeError: `prompt` is not a str.
            ValueError: `prompt` is blank.
        """
    async def run(self, prompt: str, timeout: float | None = None,
                  retrieve_files: Sequence[str | PathLike[str]] | None = None) -> TaskResult:
        """Start a task and wait for its result: `create` then `wait`.

        Args:
            prompt: What the agent should do, in plain words.
            timeout: The longest wait for each event of the task, in seconds (not a limit on the
                whole task); None takes the `task_timeout` setting.
            retrieve_files: Sandbox paths to fetch into the artifact store once the task
                completes; their URLs are in the result's `file_urls`.

        Returns:
            The task's result, whatever its status.

        Raises:
            SessionNotReadyError: The sandbox is not prepared, or the block has been left.
            SessionBusyError: Another task of the session still runs.
            TaskWaitTimeoutError: No event came within `timeout`; the task was cancelled, and the
                session stays for the next one. It is both a `TolvaTimeoutError` and a `TimeoutError`.
            SnapshotError: Under `strict_snapshot`, the snapshot at the task's end failed.
            TypeError: An argument of the wrong type.
            ValueError: A blank prompt or an out-of-range timeout.
        """
    async def wait(self, task_id: str, timeout: float | None = None,
                   retrieve_files: Sequence[str | PathLike[str]] | None = None) -> TaskResult:
        """Wait for a task's result: stores its recording, retrieves files and, under the snapshot
        disposition, snapshots the sandbox.

        Args:
            task_id: The id of a task that `create` started.
            timeout: The longest wait for each event, in seconds; None takes `task_timeout`.
            retrieve_files: Sandbox paths to fetch into the artifact store once the task completes.

        Returns:
            The task's result, whatever its status; the task is then forgotten.

        Raises:
            TaskNotFoundError: No task of the session has this id, or its wait has already ended.
            TaskWaitTimeoutError: No event came within `timeout`; the task was cancelled. It is
                both a `TolvaTimeoutError` and a `TimeoutError`.
            SnapshotError: Under `strict_snapshot`, the snapshot at the task's end failed.
        """
    async def get(self, task_id: str) -> Task:
        """The handle of a task, from its `create` until its `wait` ends.

        Args:
            task_id: The task's id.

        Raises:
            TaskNotFoundError: No task of the session has this id.
        """
    async def cancel(self, task_id: str) -> None:
        """Ask a task to stop; its `wait` then returns a result of status "CANCELLED".

        Args:
            task_id: The task's id.

        Raises:
            TaskNotFoundError: No task of the session has this id.
        """

class DesktopAccessor:
    """`session.desktop`: drives the session's sandbox directly (pointer, keyboard, screen, files).

    Coordinates are the sandbox screen's pixels. Every operation needs a prepared sandbox, and
    every one raises `SessionNotReadyError` before that (`session.sandbox.prepare()`) or once the
    session's block has been left; what the sandbox raises (`DesktopError`, or
    `NotImplementedError` for an operation the provider lacks) reaches the caller unchanged.
    """

    _session: Session
    def __init__(self, session: Session) -> None: ...
    def _sandbox(self) -> BaseSandbox: ...
    async def move(self, x: int, y: int) -> None:
        """Move the pointer to (`x`, `y`).

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not do it.
        """
    async def click(self, x: int, y: int, button: str = "left", count: int = 1) -> None:
        """Click at (`x`, `y`).

        Args:
            x: The horizontal position.
            y: The vertical position.
            button: "left", "right" or "middle".
            count: How many clicks, from 1 to 100 (2 with the left button is a double click).

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not do it.
            TypeError: `count` is not an int.
            ValueError: `count` is out of range; nothing is clicked.
        """
    async def drag(self, from_: tuple[int, int], to: tuple[int, int]) -> None:
        """Press the left button at `from_`, move to `to` and release it there.

        Args:
            from_: The (x, y) to press at.
            to: The (x, y) to release at.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not do it.
            TypeError: A point is not an (x, y) pair.
            ValueError: A point does not hold two values.
        """
    async def scroll(self, direction: str, count: int, at: tuple[int, int] | None = None) -> None:
        """Turn the wheel `count` notches.

        Args:
            direction: "up", "down", "left" or "right", in any letter case.
            count: Wheel notches, from -1000 to 1000.
            at: Where to scroll; None scrolls where the pointer is (at the top-left corner on a
                sandbox that cannot tell where its pointer is).

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not do it.
            TypeError: `direction` is not a str, `count` not an int, or `at` no pair.
            ValueError: An unknown direction, or `count` out of range.
        """
    async def type(self, text: str) -> None:
        """Type `text` as keyboard input.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not do it.
        """
    async def keys(self, key_combo: str) -> None:
        """Press a key or a combination of keys together.

        Args:
            key_combo: Key names joined by "+", such as "ctrl+c", "Return" or "alt+F4".

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not do it.
        """
    async def screenshot(self) -> bytes:
        """The sandbox's screen as PNG bytes.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The sandbox could not take it.
        """
    async def cursor(self) -> tuple[int, int]:
        """The pointer's (x, y).

        Raises:
            SessionNotReadyError: No prepared sandbox.
            NotImplementedError: The sandbox cannot tell where its pointer is.
        """
    async def read_file(self, path: str) -> bytes:
        """The bytes of a file in the sandbox.

        Args:
            path: The file's absolute path in the sandbox.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The file could not be read; the message names it and why.
        """
    async def write_file(self, path: str, data: bytes) -> None:
        """Write a file in the sandbox, replacing one that is there.

        Args:
            path: The file's absolute path in the sandbox.
            data: The bytes to write.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            DesktopError: The file could not be written; the message names it and why.
        """
    async def wait(self, duration_ms: int) -> None:
        """Pause the desktop's work for a while.

        Args:
            duration_ms: Milliseconds, from 0 to 30 days.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            TypeError: `duration_ms` is not a number.
            ValueError: `duration_ms` is out of range.
        """

class SandboxAccessor:
    """`session.sandbox`: provisions, snapshots, resets and cleans up the session's sandbox."""

    _session: Session
    _screenshot_seq: int
    def __init__(self, session: Session) -> None: ...
    @property
    def stream_url(self) -> str | None:
        """The live view's URL recorded by the latest `prepare`; None before it, or without a live view."""
    @property
    def degraded(self) -> bool:
        """Whether the sandbox still runs with its provisioning time-outs (OpenSandbox only)."""
    async def prepare(self) -> None:
        """Provision a fresh sandbox for the session; nothing when it already has one.

        Also builds the agent, waits for the live view and starts recording it. A preparation
        that fails leaves no sandbox behind.

        Raises:
            SandboxProvisionError: The sandbox could not be created (`SandboxAuthError`,
                `SandboxRateLimitError`, `SandboxRejectedError` say why).
            ConfigError: A provider name nothing is registered under, or the snapshot
                disposition under `strict_snapshot` with a store that keeps no trajectories.
            MissingDependencyError: The provider's package is not installed.
            SessionNotReadyError: The session's block has been left.
        """
    async def snapshot(self) -> ResumeToken:
        """Snapshot the sandbox now, with the agent's trajectory so far; the sandbox runs on.

        The token is the caller's to release (`TolvaComputerUseClient.release`).

        Returns:
            The snapshot's resume token.

        Raises:
            SessionNotReadyError: No prepared sandbox, or the block has been left.
            SnapshotError: The snapshot failed, or (under `strict_snapshot`) the trajectory could
                not be saved.
            NotImplementedError: The sandbox keeps no snapshots (the host's own desktop).
        """
    async def checkpoint(self, label: str) -> None:
        """Deprecated: write a marker file inside the sandbox; it does not outlive the sandbox.

        Use `snapshot()` for state that outlives it.

        Args:
            label: The marker's name: no "/" and no control characters.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            ValueError: The label is refused.
        """
    async def get_checkpoint(self, label: str) -> bytes | None:
        """Deprecated: the marker file that `checkpoint(label)` wrote, or None when it cannot be read.

        Args:
            label: The marker's name.

        Raises:
            SessionNotReadyError: No prepared sandbox.
            ValueError: The label is refused.
        """
    async def upload_screenshot(self, data: bytes, label: str | None = None) -> str:
        """Store a screenshot in the artifact store as the session's next one (numbered from 0).

        Args:
            data: The PNG bytes.
            label: Not used.

        Returns:
            The URI the store keeps it under (file:// for the local store, a presigned URL for
            the object store).

        Raises:
            ArtifactStoreError: The object store could not keep it.
            OSError: The local store could not write it.
        """
    async def reset(self) -> None:
        """Destroy the sandbox (without a snapshot) and provision a fresh one.

        Raises:
            SessionNotReadyError: The session's block has been left.
            SandboxProvisionError: The new sandbox could not be created; the old one is gone.
            ConfigError: As `prepare`.
        """
    async def cleanup(self) -> None:
        """Destroy the sandbox without a snapshot; a later `prepare` provisions a new one.

        A failed destruction is logged, not raised.
        """

class StreamAccessor:
    """`session.stream`: reads a task's events as they come."""

    _session: Session
    def __init__(self, session: Session) -> None: ...
    def task(self, task_id: str) -> AsyncIterator[TaskEvent]:
        """The events of a task, up to its terminal one, without finishing the task.

        Unlike `session.task.wait`, reading them stores no recording and retrieves no files. The
        iteration ends quietly when no event comes within `task_timeout` seconds (the agent goes
        on).

        Args:
            task_id: The id of a task that `session.task.create` started.

        Returns:
            An asynchronous iterator of the task's events.

        Raises:
            TaskNotFoundError: At the first event: no task of the session has this id, or its
                wait has already ended.
        """

class TakeoverAccessor:
    """`session.takeover`: the session's take-over state, and pausing and resuming a task."""

    _session: Session
    def __init__(self, session: Session) -> None: ...
    @property
    def vnc_url(self) -> str | None:
        """The live view's URL, where a person drives the desktop during a take-over; None without one."""
    @property
    def state(self) -> TakeoverState:
        """PAUSED while a take-over is active, RUNNING otherwise."""
    async def start(self, task_id: str) -> TakeoverContext:
        """Pause a running task for a human (reason "CALLER_INITIATED").

        Waits up to 60 seconds for the agent to stop at its next step.

        Args:
            task_id: The task's id.

        Returns:
            The take-over's context.

        Raises:
            SessionNotFoundError: No session holds the task.
            TakeoverInProgressError: A take-over is already active.
            InvalidStateTransitionError: The session is not running.
        """
    async def resume(self, task_id: str, message: str | None = None) -> None:
        """Hand the desktop back to the agent.

        Args:
            task_id: The task's id.
            message: Guidance for the agent, sent to the model with its next request.

        Raises:
            SessionNotFoundError: No session holds the task.
            TakeoverNotActiveError: No take-over is active.
        """
