"""The abstract agent provider."""

from abc import ABC, abstractmethod
from typing import ClassVar

from tolva_computer_use.types import RunContext

class BaseAgent(ABC):
    """An agent provider: the contract every agent meets (`register_agent`).

    Attributes:
        supports_trajectory_persistence: Whether the agent reads `ctx._resume_history` when a task
            resumes and leaves its trajectory in `ctx._captured_history` for the next resume token.
    """

    supports_trajectory_persistence: ClassVar[bool] = False
    @abstractmethod
    async def run(self, ctx: RunContext) -> None:
        """Drive one task, reporting it as `TaskEvent`s on `ctx.event_queue`.

        Put TASK_STARTED first and exactly one terminal event last: a failure travels as
        TASK_FAILED (not raised); a cancellation is reported as TASK_CANCELLED and then raised
        again. Check `ctx.cancel_event` between steps, and wait on `ctx.resume_event` while a
        take-over pauses the task.

        Args:
            ctx: The task's run context: its identity, sandbox, event queue and signals.
        """
