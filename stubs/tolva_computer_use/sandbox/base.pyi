"""The abstract desktop sandbox, and the provisioning aids of the remote providers."""

from abc import ABC, abstractmethod
from collections.abc import Awaitable, Callable, Mapping, Sequence
from typing import Any, Final, TypeVar

_L = TypeVar("_L", bound=list[str])

ATTEMPT_TAG_KEY: Final = "tolvacu-attempt"
REAP_POLL_ATTEMPTS: Final = 3
REAP_POLL_INTERVAL_SECONDS: Final = 1.0
# The longest a remote sandbox outlives the kit's hold on it, in seconds: the most a create asks for,
# and what each extension of a held sandbox gives it.
HOLD_LEASE_SECONDS: Final = 600
# The longest an event loop's end waits for the kit's clean-ups on it (the kills of the sandboxes
# still held there among them, side by side), in seconds; what is left then ends with its lease.
LOOP_END_SECONDS: Final = 20

# The sandboxes the process's exit would name now ("<backend> <id>"), each with its event loop, None
# once that loop is gone.
def _unaccounted_sandboxes() -> dict[str, Any]: ...

class _SandboxRelease:
    # The state the hold, the release and the instance's checks share: the sandbox's `id`, `dropped`
    # (its instance was collected), `killed` (the release ran), `gone` (the service ended it).
    _state: Any
    _cleanup: Callable[[], Awaitable[None]]
    _loop: Any
    _task: Any
    _finished: bool
    def __init__(self, cleanup: Callable[[], Awaitable[None]], loop: Any) -> None: ...
    # Runs the kill unless it has run, or waits for the run under way.
    async def aclose(self) -> None: ...

class BaseSandbox(ABC):
    """A desktop sandbox: the contract every sandbox provider meets (`register_sandbox`).

    A provider implements the abstract operations; the optional ones (snapshots, files, shell
    commands, the cursor's position) raise `NotImplementedError` ("<class> does not support
    <operation>()") unless it overrides them. Coordinates are the screen's pixels. A provider
    raises `DesktopError` for an action that failed and `SandboxProvisionError` for a sandbox it
    could not create.

    Attributes:
        deletes_snapshots: Whether `delete_snapshot` really removes a snapshot.
    """

    deletes_snapshots: bool = True
    def model_dump(self) -> dict[str, Any]:
        """{"type": the name of the instance's class}."""
    @abstractmethod
    async def provision(self) -> None:
        """Create and start the desktop and its live view.

        Raises:
            SandboxProvisionError: The sandbox could not be created.
        """
    @abstractmethod
    async def destroy(self) -> None:
        """End the sandbox and release what the instance holds; also on one never provisioned."""
    @property
    def supports_persistence(self) -> bool:
        """Whether the sandbox takes snapshots (`snapshot`, `resume_from`)."""
    @property
    def sandbox_id(self) -> str | None:
        """The provider's id of the running sandbox, or None."""
    async def snapshot(self) -> str:
        """Capture a durable snapshot of the running sandbox.

        Returns:
            The snapshot's reference, for `resume_from` and `delete_snapshot`.

        Raises:
            SnapshotError: The snapshot failed.
            NotImplementedError: The provider takes no snapshots.
        """
    async def resume_from(self, ref: str, kind: str = "snapshot") -> None:
        """Create the sandbox from a snapshot, in place of `provision`.

        Args:
            ref: The snapshot's reference.
            kind: The kind of reference; only "snapshot".

        Raises:
            ResumeError: The sandbox could not be restored, or `kind` is not "snapshot".
            NotImplementedError: The provider takes no snapshots.
        """
    async def delete_snapshot(self, ref: str) -> None:
        """Delete a snapshot; one already gone counts as deleted. Works without provisioning.

        Args:
            ref: The snapshot's reference.

        Raises:
            SnapshotError: The snapshot could not be deleted.
            NotImplementedError: The provider takes no snapshots.
        """
    async def release_ref(self, ref: str, kind: str = "snapshot") -> None:
        """Remove for good what a resume token's reference names: awaits `delete_snapshot(ref)`.

        Args:
            ref: The reference.
            kind: The kind of reference (not used here).

        Raises:
            SnapshotError: The snapshot could not be deleted.
            NotImplementedError: The provider takes no snapshots.
        """
    @abstractmethod
    async def get_environment(self) -> str:
        """The desktop's operating system, such as "linux"."""
    @abstractmethod
    async def get_dimensions(self) -> tuple[int, int]:
        """The screen's (width, height)."""
    @abstractmethod
    async def screenshot(self, text: str | None = None) -> str:
        """The whole screen as base64 PNG text, without a data-URL prefix.

        Args:
            text: An annotation; no provider uses it.

        Raises:
            DesktopError: The screen could not be captured.
        """
    @abstractmethod
    async def click(self, x: int, y: int, button: str = "left") -> None:
        """Click a button once at (`x`, `y`).

        Args:
            x: The horizontal position.
            y: The vertical position.
            button: "left", "right" or "middle".

        Raises:
            DesktopError: The click failed.
        """
    @abstractmethod
    async def double_click(self, x: int, y: int) -> None:
        """Double-click the left button at (`x`, `y`).

        Raises:
            DesktopError: The click failed.
        """
    @abstractmethod
    async def right_click(self, x: int, y: int) -> None:
        """Click the right button at (`x`, `y`).

        Raises:
            DesktopError: The click failed.
        """
    @abstractmethod
    async def scroll(self, x: int, y: int, scroll_x: int, scroll_y: int) -> None:
        """Turn the wheel at (`x`, `y`).

        Args:
            x: The horizontal position.
            y: The vertical position.
            scroll_x: Notches to the right (negative: to the left).
            scroll_y: Notches up (negative: down).

        Raises:
            DesktopError: The scroll failed.
        """
    @abstractmethod
    async def type(self, text: str) -> None:
        """Type `text` as given; it may hold secret values, which a provider never logs.

        Raises:
            DesktopError: The typing failed.
        """
    @abstractmethod
    async def keypress(self, keys: Sequence[str] | str) -> None:
        """Press keys together, as one combination, and release them.

        Args:
            keys: A list of key names, or one text of names joined by "+" or "-".

        Raises:
            DesktopError: The key press failed.
        """
    @abstractmethod
    async def move(self, x: int, y: int) -> None:
        """Move the pointer to (`x`, `y`) without clicking.

        Raises:
            DesktopError: The move failed.
        """
    @abstractmethod
    async def drag(self, path: Sequence[Mapping[str, int]]) -> None:
        """Press the left button at the path's first point and release it at its last.

        Args:
            path: Points, each a mapping of "x" and "y".

        Raises:
            DesktopError: The drag failed.
        """
    @abstractmethod
    async def wait(self, ms: int = 1000) -> None:
        """Pause.

        Args:
            ms: Milliseconds.
        """
    @abstractmethod
    async def left_mouse_down(self, x: int | None = None, y: int | None = None) -> None:
        """Press and hold the left button, at (`x`, `y`) when given.

        Raises:
            DesktopError: The press failed.
        """
    @abstractmethod
    async def left_mouse_up(self, x: int | None = None, y: int | None = None) -> None:
        """Release the left button, at (`x`, `y`) when given.

        Raises:
            DesktopError: The release failed.
        """
    @abstractmethod
    async def get_current_url(self) -> str:
        """A browser sandbox's current URL; "" for a desktop."""
    @property
    @abstractmethod
    def stream_url(self) -> str | None:
        """The live view's URL, or None without one."""
    async def wait_for_stream_ready(self, poll_timeout: float = 15.0) -> bool:
        """Wait until the live view accepts connections.

        Args:
            poll_timeout: The longest wait, in seconds.

        Returns:
            Whether it did in time; the base answers True at once.
        """
    async def read_file(self, path: str) -> bytes:
        """The whole file's bytes.

        Args:
            path: The file's absolute path in the sandbox.

        Raises:
            DesktopError: The file could not be read.
            NotImplementedError: The provider reads no files.
        """
    async def write_file(self, path: str, data: bytes) -> None:
        """Write `data` as the file's contents.

        Args:
            path: The file's absolute path in the sandbox.
            data: The bytes.

        Raises:
            DesktopError: The file could not be written.
            NotImplementedError: The provider writes no files.
        """
    async def run_command(self, cmd: str) -> str:
        """Run a shell command inside the sandbox.

        Args:
            cmd: The command line.

        Returns:
            The command's output.

        Raises:
            DesktopError: The command could not be run.
            NotImplementedError: The provider runs no commands.
        """
    async def get_cursor_position(self) -> tuple[int, int]:
        """The pointer's (x, y).

        Raises:
            NotImplementedError: The provider cannot tell.
        """
    def extra_tools(self) -> list[Any]:
        """Provider-specific tools for the agent: a new empty list."""

# {ATTEMPT_TAG_KEY: 32 hexadecimal digits of a new random UUID}.
def new_attempt_tag() -> dict[str, str]: ...

# Whether a failed create may still have produced a sandbox: all but a 4xx status other than 408.
def create_may_have_left_sandbox(exc: BaseException) -> bool: ...

# Up to REAP_POLL_ATTEMPTS lookups, REAP_POLL_INTERVAL_SECONDS apart, until one returns a non-empty list.
async def poll_for_orphans(find_and_kill: Callable[[], Awaitable[_L]]) -> _L: ...
