"""The Agent S agent: the Agent S framework's predictions, read as typed actions."""

import re
from collections.abc import Mapping
from typing import Any, ClassVar, Final

from tolva_computer_use.agent._anthropic_usage import _Accum
from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.types import ActionDetail, RunContext, TaskEvent, TaskResult

# The structured logger of the component "agent".
logger: Any

_TASK_STARTED: Final = "TASK_STARTED"
_STEP_COMPLETED: Final = "STEP_COMPLETED"
_TASK_COMPLETED: Final = "TASK_COMPLETED"
_TASK_FAILED: Final = "TASK_FAILED"
_TASK_CANCELLED: Final = "TASK_CANCELLED"
_GUI_AGENTS_MISSING_MESSAGE: Final[str]
# The grounding's fixed coordinate space; the loop carries its points to the sandbox's screen.
_GROUNDING_WIDTH: Final = 1920
_GROUNDING_HEIGHT: Final = 1080

# The text patterns of the code reader, compiled once for the process.
_SELECT_ALL: re.Pattern[str]
_BACKSPACE: re.Pattern[str]
_ENTER: re.Pattern[str]
_WRITE_CALL: re.Pattern[str]
_CLIPBOARD_CALL: re.Pattern[str]
_HOTKEY_CALL: re.Pattern[str]
_PRESS_CALL: re.Pattern[str]
_UP_TO_PAREN: re.Pattern[str]
_UP_TO_PAREN_SEMICOLON: re.Pattern[str]
_UP_TO_QUOTE_PAREN: re.Pattern[str]
_STRING_ARGUMENT: re.Pattern[str]

# Reads generated code literally (syntax tree, literal evaluation of single arguments, regular
# expressions; never run): a structured action, {"terminal": "DONE" or "FAIL"}, or None.
def _parse_pyautogui(code: str) -> dict[str, Any] | None: ...

# Performs one structured action (its "_focus" entry removed) on the sandbox; secret placeholders
# in typed text become their values only in the argument of the sandbox call.
async def _execute_action(
    sandbox: BaseSandbox, action: Mapping[str, Any], sensitive_data: Mapping[str, str] | None = None
) -> None: ...

# The ActionDetail that the action's step event carries.
def _action_to_detail(action: Mapping[str, Any]) -> ActionDetail: ...

# (engine type, model name): split at the first "/"; without one, ("anthropic", model).
def _split_model(model: str) -> tuple[str, str]: ...

# The framework's engine parameters for `model`, with the provider's key from the settings.
def _engine_params(model: str, config: TolvaComputerUseConfig) -> dict[str, Any]: ...

# A new framework agent (AgentS3) with its grounding (OSWorldACI) for one task run; raises
# MissingDependencyError when the framework cannot be imported.
def _build_agent(model: str, config: TolvaComputerUseConfig) -> Any: ...

# The task's result with its usage and step totals; `steps` are the numbered steps' events.
def _build_result(
    ctx: RunContext,
    accum: _Accum,
    steps_completed: int,
    status: str,
    output: str | None = None,
    error: str | None = None,
    steps: list[TaskEvent] | None = None,
) -> TaskResult: ...

# The agent that lets the Agent S framework drive a sandbox; register it under "agents".
class AgentSAgent(BaseAgent):
    supports_trajectory_persistence: ClassVar[bool]
    _config: TolvaComputerUseConfig
    # Raises MissingDependencyError when the Agent S framework is not installed.
    def __init__(self, config: TolvaComputerUseConfig) -> None: ...
    # Hands the desktop to a human and waits until it is handed back.
    async def _handle_takeover(self, ctx: RunContext, reason: str) -> None: ...
    # Runs one task from TASK_STARTED to its terminal event.
    async def run(self, ctx: RunContext) -> None: ...
