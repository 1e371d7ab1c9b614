"""Take-over hand-off, stuck-phrase policy and event timestamps shared by the agents."""

import re
from datetime import datetime
from typing import Final

from tolva_computer_use.types import RunContext

_TAKEOVER_STARTED: Final = "TAKEOVER_STARTED"
_TAKEOVER_RESUMED: Final = "TAKEOVER_RESUMED"

# The current time, timezone-aware, in UTC: the timestamp of every agent event.
def _now() -> datetime: ...

# Announces a take-over, parks until the human resumes (or the task is asked to stop), records
# the parked time and announces the resumption.
async def handle_takeover(ctx: RunContext, reason: str) -> None: ...

# The step-budget epoch of one agent run and its compiled stuck-phrase matcher.
class TakeoverPolicy:
    steps_in_epoch: int
    stuck_re: re.Pattern[str] | None
    def __init__(self, stuck_patterns: list[str]) -> None: ...
    # Whether one of the stuck phrases occurs in `text`, in any letter case.
    def is_stuck(self, text: str) -> bool: ...
