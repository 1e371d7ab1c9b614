"""Structured logging: structlog over the standard logger tree, with secrets and personal data masked."""

from collections.abc import Callable
from typing import Any, Final

from tolva_computer_use.config import TolvaComputerUseConfig

# The kit's root logger in the standard logger tree; every component logger is a child of it.
SDK_LOGGER_NAME: Final = "tolva_computer_use"

# A structlog logger carrying the field `component` and writing to the standard logger
# "tolva_computer_use.<component>"; configures structlog first when nothing has. Its type is
# whatever the structlog configuration in force makes it.
def get_logger(component: str) -> Any: ...

# Configures logging for the whole process from log_level, log_format and pii_redaction_enabled.
def configure_logging(config: TolvaComputerUseConfig) -> None: ...

# The observability library's personal-data masking function (a new one per call), or None when
# the library is not installed.
def pii_masker() -> Callable[[str], str] | None: ...
