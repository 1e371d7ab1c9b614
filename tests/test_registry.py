"""The provider registry: the kit's own providers by name, callers' registrations, and the refusal of
names that nothing is registered under."""


import pytest

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolva_computer_use import registry
from tolva_computer_use.agent.openai_agent import OpenAIAgent
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.artifact.minio import MinIOArtifact
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.registry import ProviderRegistry
from tolva_computer_use.sandbox.e2b import E2BSandbox
from tolva_computer_use.sandbox.local import LocalDesktopSandbox

from support.secrets import assert_masked

CANARY = 'reg\\Key"\u00e9-7'


@pytest.fixture
def config(clean_settings_env):
    return TolvaComputerUseConfig(openai_api_key="sk-test")


@pytest.fixture
def process_registry():
    """The process-wide registry, its three maps put back as they were afterwards."""
    reg = registry.get_registry()
    saved = {family: dict(getattr(reg, family)) for family in ("_agents", "_sandboxes", "_artifacts")}
    yield reg
    for family, entries in saved.items():
        getattr(reg, family).clear()
        getattr(reg, family).update(entries)


def refusal(call):
    with pytest.raises(E.ConfigError) as info:
        call()
    error = info.value
    assert type(error) is E.ConfigError and error.code == "TOLVA-CUA-CONFIG"
    assert error.debug_info == {} and error.__cause__ is None
    return str(error)


def test_the_kit_registers_its_own_providers_in_order_as_their_classes():
    reg = registry.get_registry()
    assert reg is registry.get_registry() is registry._registry
    assert reg._agents == {"openai": OpenAIAgent}
    assert list(reg._sandboxes.items())[:2] == [("e2b", E2BSandbox), ("local", LocalDesktopSandbox)]
    # The OpenSandbox provider is loaded only when its name is first resolved.
    assert list(reg._sandboxes) == ["e2b", "local", "opensandbox"]
    assert reg._sandboxes["opensandbox"].__name__ == "_opensandbox_factory"
    assert list(reg._artifacts.items()) == [("local", LocalArtifact), ("minio", MinIOArtifact)]
    assert "agents" not in reg._agents


@pytest.mark.parametrize("family, name, cls", [
    ("agent", "openai", OpenAIAgent),
    ("sandbox", "e2b", E2BSandbox),
    ("sandbox", "local", LocalDesktopSandbox),
    ("artifact", "local", LocalArtifact),
])
def test_each_resolution_builds_a_new_provider(config, family, name, cls):
    resolve = getattr(registry.get_registry(), f"resolve_{family}")
    first, second = resolve(name, config), resolve(name, config)
    assert type(first) is cls and type(second) is cls and first is not second


@pytest.mark.parametrize("family, name, message", [
    ("agent", "OpenAI", "Unknown agent provider 'OpenAI'. Registered: ['openai']"),
    ("agent", " openai", "Unknown agent provider ' openai'. Registered: ['openai']"),
    ("agent", "agents", registry._AGENT_S_DISABLED_MESSAGE),
    ("sandbox", "e2b ", "Unknown sandbox provider 'e2b '. Registered: ['e2b', 'local', 'opensandbox']"),
    ("artifact", "s3", "Unknown artifact provider 's3'. Registered: ['local', 'minio']"),
    ("artifact", "it's", "Unknown artifact provider \"it's\". Registered: ['local', 'minio']"),
])
def test_names_are_exact_and_unknown_ones_are_refused_with_the_registered_names(config, family, name, message):
    reg = registry.get_registry()
    assert refusal(lambda: getattr(reg, f"resolve_{family}")(name, config)) == message


def test_the_agent_s_refusal_names_the_way_out_until_agents_is_registered(config):
    assert registry._AGENT_S_DISABLED_MESSAGE == (
        "Agent-S (agent='agents') is temporarily disabled because gui-agents does not support Python >=3.12.1. Use "
        "agent='openai', or install 'gui-agents>=0.3.0' (Python <=3.12.0 only) and call "
        "register_agent('agents', AgentSAgent).")
    reg = ProviderRegistry()
    reg.register_agent("openai", OpenAIAgent)
    built = object()
    reg.register_agent("agents", lambda cfg: built)
    assert reg.resolve_agent("agents", config) is built
    assert refusal(lambda: reg.resolve_agent("x", config)) == (
        "Unknown agent provider 'x'. Registered: ['openai', 'agents']")


def test_registering_again_replaces_the_factory_and_keeps_its_place(config):
    reg = ProviderRegistry()
    for name in ("e2b", "local", "opensandbox"):
        reg.register_sandbox(name, lambda cfg, name=name: ("first", name))
    reg.register_sandbox("local", lambda cfg: ("second", cfg))
    assert reg.resolve_sandbox("local", config) == ("second", config)
    assert refusal(lambda: reg.resolve_sandbox("none", config)) == (
        "Unknown sandbox provider 'none'. Registered: ['e2b', 'local', 'opensandbox']")


def test_the_families_are_independent(config):
    reg = ProviderRegistry()
    reg.register_artifact("minio", lambda cfg: "store")
    reg.register_sandbox("minio", lambda cfg: "sandbox")
    assert (reg.resolve_artifact("minio", config), reg.resolve_sandbox("minio", config)) == ("store", "sandbox")
    assert refusal(lambda: reg.resolve_agent("minio", config)) == "Unknown agent provider 'minio'. Registered: []"


def test_a_failing_factory_passes_its_error_on_and_leaves_nothing_behind(config):
    reg = ProviderRegistry()
    calls = []

    def flaky(cfg):
        calls.append(cfg)
        if len(calls) == 1:
            raise E.MissingDependencyError("install it")
        return "built"

    reg.register_sandbox("flaky", flaky)
    with pytest.raises(E.MissingDependencyError, match="install it"):
        reg.resolve_sandbox("flaky", config)
    assert reg.resolve_sandbox("flaky", config) == "built"
    assert reg._sandboxes == {"flaky": flaky}
    # The kit's own S3 store refuses settings without an endpoint: its error, unchanged.
    with pytest.raises(E.ArtifactConfigError):
        registry.get_registry().resolve_artifact("minio", config)


def test_the_module_functions_register_on_the_process_wide_registry(process_registry, config):
    built = {}
    registry.register_agent("mine", lambda cfg: built.setdefault("agent", ("agent", cfg)))
    registry.register_sandbox("mine", lambda cfg: ("sandbox", cfg))
    registry.register_artifact("mine", lambda cfg: ("store", cfg))
    assert process_registry.resolve_agent("mine", config) == ("agent", config)
    assert process_registry.resolve_sandbox("mine", config) == ("sandbox", config)
    assert process_registry.resolve_artifact("mine", config) == ("store", config)
    assert list(process_registry._sandboxes) == ["e2b", "local", "opensandbox", "mine"]


def test_a_secret_in_a_refused_name_is_masked(config):
    reg = ProviderRegistry()
    reg.register_artifact(f"known-{CANARY}", lambda cfg: None)
    token = sd.activate_sensitive_values({"KEY": CANARY})
    try:
        text = refusal(lambda: reg.resolve_artifact(f"typo-{CANARY}", config))
    finally:
        sd.deactivate_sensitive_values(token)
    assert text == "Unknown artifact provider 'typo-***'. Registered: ['known-***']"
    assert_masked(text, CANARY)
