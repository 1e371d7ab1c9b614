"""The abstract artifact store: screenshots, files, recordings and agent trajectories."""

from abc import ABCMeta, abstractmethod

class BaseArtifact(metaclass=ABCMeta):
    """An artifact store: the contract every store meets (`register_artifact`).

    A store keeps a session's screenshots, retrieved files and recording and answers the URI of
    each; one that keeps agent trajectories (for resume tokens) sets `supports_history` and
    implements the three history operations.

    Attributes:
        supports_history: Whether the store keeps trajectories (`save_history`, `load_history`,
            `delete_history`).
    """

    supports_history: bool = False

    @abstractmethod
    async def save_screenshot(self, session_id: str, seq: int, data: bytes) -> str:
        """Store a screenshot of the session.

        Args:
            session_id: The session's id.
            seq: The screenshot's number in the session, from 0.
            data: The PNG bytes.

        Returns:
            The URI it is kept under.
        """
    @abstractmethod
    async def save_file(self, session_id: str, path: str, data: bytes) -> str:
        """Store a file retrieved from the session's sandbox.

        Args:
            session_id: The session's id.
            path: The file's path in the sandbox.
            data: The file's bytes.

        Returns:
            The URI it is kept under.
        """
    @abstractmethod
    async def save_recording(self, session_id: str, data: bytes, ext: str) -> str:
        """Store the session's recording.

        Args:
            session_id: The session's id.
            data: The recording's bytes.
            ext: Its file extension without a dot: "webm", or "gif" for the stitched screenshots.

        Returns:
            The URI it is kept under.
        """
    async def save_history(self, session_id: str, data: bytes) -> str:
        """Store the session's agent trajectory.

        Args:
            session_id: The session's id.
            data: The trajectory as UTF-8 JSON.

        Returns:
            The trajectory's stable URI, which a resume token keeps.

        Raises:
            NotImplementedError: The store keeps no trajectories (the base).
        """
    async def load_history(self, uri: str) -> bytes:
        """The bytes of a stored trajectory.

        Args:
            uri: The URI `save_history` answered.

        Raises:
            NotImplementedError: The store keeps no trajectories (the base).
        """
    async def delete_history(self, uri: str) -> None:
        """Remove a stored trajectory; one already gone counts as removed.

        Args:
            uri: The URI `save_history` answered.

        Raises:
            NotImplementedError: The store keeps no trajectories (the base).
        """
