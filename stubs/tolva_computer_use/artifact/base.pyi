"""The abstract artifact store: screenshots, files, recordings and agent trajectories."""

from abc import ABCMeta, abstractmethod

class BaseArtifact(metaclass=ABCMeta):
    # Whether the store keeps trajectories (save_history, load_history, delete_history).
    supports_history: bool = False

    # Store the PNG bytes of screenshot `seq` (from 0) of the session; return its URI.
    @abstractmethod
    async def save_screenshot(self, session_id: str, seq: int, data: bytes) -> str: ...
    # Store the bytes of the sandbox file at `path` for the session; return its URI.
    @abstractmethod
    async def save_file(self, session_id: str, path: str, data: bytes) -> str: ...
    # Store the session's recording with the extension `ext` ("webm", "gif"; no dot); return its URI.
    @abstractmethod
    async def save_recording(self, session_id: str, data: bytes, ext: str) -> str: ...
    # Store the session's trajectory (UTF-8 JSON); return its stable history URI. The default
    # raises NotImplementedError when awaited, as do the two below.
    async def save_history(self, session_id: str, data: bytes) -> str: ...
    # The bytes of the trajectory that `uri` names.
    async def load_history(self, uri: str) -> bytes: ...
    # Remove the trajectory that `uri` names; one already gone counts as removed.
    async def delete_history(self, uri: str) -> None: ...
