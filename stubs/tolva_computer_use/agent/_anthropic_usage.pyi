"""Usage and cost of a task run's model calls; the Agent S Anthropic engine that records them."""

from contextvars import ContextVar
from dataclasses import dataclass
from typing import Any

# The model usage of one task run: token counts and the price, in US dollars, of the calls that
# could be priced.
@dataclass
class _Accum:
    tokens_in: int = 0
    tokens_out: int = 0
    cache_creation: int = 0
    cache_read: int = 0
    cost: float = 0.0
    cost_known: bool = False

# The accumulator of the run that the current task (or a context copied from it) belongs to.
_current: ContextVar[_Accum | None]
# Whether `install` has replaced the framework's Anthropic engine.
_INSTALLED: bool

# The price in US dollars of one model call from litellm's price table, or None when it cannot
# be priced (litellm missing, an unknown model, an answer that is no pair of numbers).
def _compute_cost(model: str, ti: int, to_: int, cc: int, cr: int) -> float | None: ...

# Adds the usage of one Anthropic message response to the current run's accumulator.
def _record(model: str, response: Any) -> None: ...

# Makes the Agent S framework build Anthropic engines that record their usage; once per process.
def install() -> None: ...
