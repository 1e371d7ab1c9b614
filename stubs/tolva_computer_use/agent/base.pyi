"""The abstract agent provider."""

from abc import ABC, abstractmethod
from typing import ClassVar

from tolva_computer_use.types import RunContext

# An agent provider: drives one task per `run` and reports it as task events on the run's queue.
class BaseAgent(ABC):
    # Whether the agent reads `ctx._resume_history` when a task resumes and leaves its trajectory in
    # `ctx._captured_history` for the next resume token.
    supports_trajectory_persistence: ClassVar[bool] = False
    # Drives one task from its first event to exactly one terminal event on `ctx.event_queue`;
    # failures travel as TASK_FAILED, a cancellation as TASK_CANCELLED and is then raised again.
    @abstractmethod
    async def run(self, ctx: RunContext) -> None: ...
