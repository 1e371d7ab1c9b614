from typing import Any, ClassVar, TypeAlias

# Debug information: text keys to text values.
DebugInfo: TypeAlias = dict[str, str]

class BaseError(Exception):
    """Base of the errors of the maker's libraries: a message, debug information and a stable code."""

    code: ClassVar[str | None]
    default_message: ClassVar[str | None]
    # The message given, else the class's default message.
    message: str | None
    debug_info: DebugInfo
    def __init_subclass__(cls, *, abstract: bool = False, **kwargs: Any) -> None: ...
    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None: ...
