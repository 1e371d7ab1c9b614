"""Run computer-use agents on desktop sandboxes from asyncio applications."""

from tolva_computer_use import (
    agent as agent,
    config as config,
    errors as errors,
    observability as observability,
    types as types,
)

__version__: str
