"""The artifact store on an S3-compatible object store (MinIO, Amazon S3, ...)."""

import asyncio
import re
from typing import Any

from tolva_computer_use.artifact.base import BaseArtifact
from tolva_computer_use.config import TolvaComputerUseConfig

# botocore's ClientError, or None when botocore cannot be loaded.
ClientError: type[Exception] | None
# The store's logger, component "artifact_store".
logger: Any
# The characters a key prefix may hold, matched against the whole prefix.
_SAFE_PREFIX: re.Pattern[str]
# The fixed first segment of every object key below the prefix.
_ARTIFACT_ROOT: str
# Amazon S3's global endpoint, for which no endpoint URL is passed.
_AWS_GLOBAL_S3_HOST: str

# The key prefix without surrounding white space and slashes; ArtifactConfigError when unsafe.
def _normalise_prefix(prefix: str) -> str: ...

# The endpoint URL with its scheme, or None for Amazon S3's global endpoint.
def _resolve_endpoint_url(endpoint: str, secure: bool = False) -> str | None: ...

class MinIOArtifact(BaseArtifact):
    """The artifact store on an S3-compatible object store (`artifact="minio"`): MinIO, Amazon S3,
    ...; its URIs are presigned URLs, and it keeps trajectories.

    Args:
        config: The settings (`object_store_endpoint`, `object_store_access_key`,
            `object_store_secret_key`, `object_store_bucket`, ...).

    Raises:
        MissingDependencyError: The aiobotocore package is not installed.
        ArtifactConfigError: The endpoint or the key prefix is refused.
    """

    supports_history: bool = True
    _endpoint_url: str | None
    _access_key: str
    _secret_key: str
    _bucket: str
    _region: str | None
    _prefix: str
    _expiry: int
    _session: Any
    _bucket_ensured: bool
    _bucket_lock: asyncio.Lock
    _client_config: Any
    _max_history_bytes: int

    def __init__(self, config: TolvaComputerUseConfig) -> None: ...
    # The full object key of a relative key.
    def _object_key(self, relative_key: str) -> str: ...
    # Check the bucket once per instance, creating it when missing.
    async def _ensure_bucket(self, client: Any) -> None: ...
    # Write one object; return its presigned GET URL. Retried (retry_artifact).
    async def _put_object(self, key: str, data: bytes, content_type: str = "application/octet-stream") -> str: ...
    async def save_screenshot(self, session_id: str, seq: int, data: bytes) -> str: ...
    async def save_file(self, session_id: str, path: str, data: bytes) -> str: ...
    async def save_recording(self, session_id: str, data: bytes, ext: str) -> str: ...
    # The object key of a session history that `uri` names; ArtifactConfigError for any other URI.
    def _key_from_history_uri(self, uri: str) -> str: ...
    async def save_history(self, session_id: str, data: bytes) -> str: ...
    async def load_history(self, uri: str) -> bytes: ...
    async def delete_history(self, uri: str) -> None: ...
