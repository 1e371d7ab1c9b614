"""The OpenAI computer-use agent: Responses API with the computer tool."""

from typing import Any, ClassVar, Final

from tolva_computer_use.agent._anthropic_usage import _Accum
from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.types import ActionDetail, RunContext, TaskResult

# The structured logger of the component "agent".
logger: Any

_TASK_STARTED: Final = "TASK_STARTED"
_STEP_COMPLETED: Final = "STEP_COMPLETED"
_TASK_COMPLETED: Final = "TASK_COMPLETED"
_TASK_FAILED: Final = "TASK_FAILED"
_TASK_CANCELLED: Final = "TASK_CANCELLED"

# The model id sent to the API: what follows the first "/", or the whole string.
def _split_model(model: str) -> str: ...

_SCROLL_PIXELS_PER_NOTCH: Final = 100

# Wheel notches for a pixel delta: 100 pixels a notch, ties to even, at least one.
def _scroll_delta_to_notches(delta: float) -> int: ...

# Adds one Responses API call's tokens and price to `accum`; its (input, output, cached input)
# tokens, or None for a response without usage.
def _record_usage(accum: _Accum, model: str, response: Any) -> tuple[int, int, int] | None: ...

# The task's result with its usage and step totals.
def _build_result(
    ctx: RunContext,
    accum: _Accum,
    steps_completed: int,
    status: str,
    output: str | None = None,
    error: str | None = None,
) -> TaskResult: ...

# Performs one computer-tool action on the sandbox (any object with the sandbox contract's
# operations); placeholders of typed text become their values only in what the sandbox gets.
async def _execute_action(
    sandbox: Any, action: dict[str, Any], sensitive_data: dict[str, str] | None = None
) -> None: ...

# The ActionDetail that the action's step event carries.
def _action_to_detail(action: dict[str, Any]) -> ActionDetail: ...

# One "[code] message" line per pending safety check.
def _safety_check_summary(checks: list[Any]) -> str: ...

class OpenAIAgent(BaseAgent):
    """The built-in agent (`agent="openai"`): OpenAI's Responses API with the computer tool.

    Args:
        config: The settings (`model`, `openai_api_key`, `max_steps`, ...).

    Raises:
        MissingDependencyError: The openai package is not installed.
    """

    supports_trajectory_persistence: ClassVar[bool] = True
    _config: TolvaComputerUseConfig
    def __init__(self, config: TolvaComputerUseConfig) -> None: ...
    # Hands the desktop to a human and waits until it is handed back.
    async def _handle_takeover(self, ctx: RunContext, reason: str) -> None: ...
    # Runs one task from TASK_STARTED to its terminal event.
    async def run(self, ctx: RunContext) -> None: ...
