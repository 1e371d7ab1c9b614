"""Raw provider failures become errors of the kit's hierarchy; debug information is masked."""

from typing import TypeVar

from tolva_computer_use.errors import ArtifactStoreError, SandboxProvisionError, TolvaComputerUseError
from tolvallm_core.exceptions import BaseError, DebugInfo as DebugInfo

_E = TypeVar("_E", bound=TolvaComputerUseError)

# The text with the secret values active in the current context masked.
def sanitize(text: str) -> str: ...

# class_name, error_type, original_message (masked, "no detail" when empty) and operation.
def failure_debug_info(
    error_cls: type[TolvaComputerUseError], *, operation: str, error_type: str, detail: str
) -> DebugInfo: ...

# The same for a raw failure, plus its masked traceback.
def build_debug_info(error_cls: type[TolvaComputerUseError], exc: BaseException, *, operation: str) -> DebugInfo: ...

# A new `error_cls` describing `exc` (message None: the class's default); the caller raises it from `exc`.
def translate_error(exc: BaseException, *, operation: str, error_cls: type[_E], message: str | None = None) -> _E: ...

# A new `error_cls` carrying a copy of `error`'s debug information under its own class name.
def reclassify(error: BaseError, error_cls: type[_E], message: str | None = None) -> _E: ...

# The HTTP status a failure carries, or None.
def provider_status(exc: BaseException) -> int | None: ...

# Whether the provider definitively refused the request (a 4xx status other than 408).
def is_definitive_rejection(exc: BaseException) -> bool: ...

# The provisioning error chosen from the failure's status (auth, rate limit, rejected, or generic).
def provision_error(exc: BaseException, *, operation: str, message: str | None = None) -> SandboxProvisionError: ...

# ArtifactConfigError for configuration refusals, ArtifactStoreError otherwise.
def artifact_error(exc: BaseException, *, operation: str) -> ArtifactStoreError: ...

# `exc` itself when it is already an error of the kit, else a new `error_cls` (InternalError by
# default) caused by it.
def as_sdk_error(
    exc: BaseException, *, operation: str, error_cls: type[TolvaComputerUseError] = ...
) -> TolvaComputerUseError: ...
