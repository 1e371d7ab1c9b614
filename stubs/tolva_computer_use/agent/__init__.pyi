"""Agent providers: the contract, the OpenAI agent, take-over and usage."""

from tolva_computer_use.agent import (
    _anthropic_usage as _anthropic_usage,
    _openai_usage as _openai_usage,
    _takeover as _takeover,
    base as base,
    openai_agent as openai_agent,
)
