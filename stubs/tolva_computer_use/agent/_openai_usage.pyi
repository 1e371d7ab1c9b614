"""Usage of OpenAI chat-completion responses; the Agent S OpenAI engine that records it."""

from typing import Any, Final

from tolva_computer_use.agent._anthropic_usage import _compute_cost as _compute_cost, _current as _current

# The attribute that marks the tracking engine class bound in the framework's mllm module.
_INSTALLED_MARKER: Final = "_tolvacu_openai_usage_tracked"

# Adds the usage of one OpenAI chat-completion response to the current run's accumulator.
def _record(model: str, response: Any) -> None: ...

# Makes the Agent S framework build OpenAI engines that record their usage; once per process.
def install() -> None: ...
