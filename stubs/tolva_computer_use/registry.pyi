"""The provider registry: agents, sandboxes and artifact stores by name."""

from collections.abc import Callable
from typing import Any, Final

from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.artifact.base import BaseArtifact
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox

_AgentFactory = Callable[[TolvaComputerUseConfig], BaseAgent]
_SandboxFactory = Callable[[TolvaComputerUseConfig], BaseSandbox]
_ArtifactFactory = Callable[[TolvaComputerUseConfig], BaseArtifact]

# The refusal of the agent name "agents" while nothing is registered under it.
_AGENT_S_DISABLED_MESSAGE: Final[str]

# Factories by provider name, one map per family, in the order names were first registered; a
# resolution calls the factory with the settings and returns what it builds.
class ProviderRegistry:
    _agents: dict[str, _AgentFactory]
    _sandboxes: dict[str, _SandboxFactory]
    _artifacts: dict[str, _ArtifactFactory]
    def __init__(self) -> None: ...
    def register_agent(self, name: str, factory: _AgentFactory) -> None: ...
    def register_sandbox(self, name: str, factory: _SandboxFactory) -> None: ...
    def register_artifact(self, name: str, factory: _ArtifactFactory) -> None: ...
    # A new agent; ConfigError for a name nothing is registered under.
    def resolve_agent(self, name: str, config: TolvaComputerUseConfig) -> BaseAgent: ...
    def _unknown_agent_message(self, name: str) -> str: ...
    def resolve_sandbox(self, name: str, config: TolvaComputerUseConfig) -> BaseSandbox: ...
    def resolve_artifact(self, name: str, config: TolvaComputerUseConfig) -> BaseArtifact: ...

# The process-wide registry.
_registry: ProviderRegistry

def _register_builtins() -> None: ...
def register_agent(name: str, factory: _AgentFactory) -> None:
    """Register an agent provider, selected by the `agent` setting (TOLVACU_AGENT).

    A later registration under the same name replaces the earlier one.

    Args:
        name: The provider's name; "openai" is built in.
        factory: Called with the settings once per session; returns a new `BaseAgent`.
    """
def register_sandbox(name: str, factory: _SandboxFactory) -> None:
    """Register a sandbox provider, selected by the `sandbox` setting (TOLVACU_SANDBOX).

    A later registration under the same name replaces the earlier one.

    Args:
        name: The provider's name; "e2b", "opensandbox" and "local" are built in.
        factory: Called with the settings for each sandbox; returns a new, unprovisioned
            `BaseSandbox`.
    """
def register_artifact(name: str, factory: _ArtifactFactory) -> None:
    """Register an artifact store, selected by the `artifact` setting (TOLVACU_ARTIFACT).

    A later registration under the same name replaces the earlier one.

    Args:
        name: The store's name; "local" and "minio" are built in.
        factory: Called with the settings once per session; returns a new `BaseArtifact`.
    """
def get_registry() -> ProviderRegistry: ...
