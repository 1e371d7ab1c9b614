"""The Agent S agent: the Agent S framework's predictions, read as typed actions."""

import re
from collections.abc import Mapping
from typing import Any

from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.types import ActionDetail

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
