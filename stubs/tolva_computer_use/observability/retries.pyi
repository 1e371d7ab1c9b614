"""Ready-made retry policies (tenacity's) for calls to remote services that can fail for a moment."""

import logging
from collections.abc import Callable
from typing import Any, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])

# Writes tenacity's before-sleep lines and the one warning that retries are off.
logger: logging.Logger

# Each call builds a new decorator; without tenacity it leaves the function as it is.
# SandboxProvisionError (not SandboxAuthError or SandboxRejectedError): 3 attempts.
def retry_provision() -> Callable[[_F], _F]: ...

# ArtifactStoreError (not ArtifactConfigError): 4 attempts.
def retry_artifact() -> Callable[[_F], _F]: ...

# DesktopError: 2 attempts.
def retry_desktop() -> Callable[[_F], _F]: ...
