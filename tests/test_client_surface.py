"""The package's public surface: the names an application imports from `tolva_computer_use`."""
import subprocess
import sys
import textwrap

import tolva_computer_use
from tolva_computer_use import client, config, errors, registry, types
from tolva_computer_use.observability import sentry

SURFACE = [
    "TolvaComputerUseClient", "TolvaComputerUseConfig", "TaskResult", "TaskWarning", "TaskEvent", "ActionDetail",
    "EventType", "RunContext", "SessionState", "File", "Task", "TakeoverContext", "TakeoverResponse", "TakeoverState",
    "ResumeToken", "SandboxDisposition", "register_agent", "register_sandbox", "register_artifact",
    "sentry_before_send", "sentry_before_breadcrumb", "TolvaComputerUseError", "InternalError", "ConfigError",
    "MissingDependencyError", "SandboxError", "SandboxProvisionError", "SandboxAuthError", "SandboxRateLimitError",
    "SandboxRejectedError", "SnapshotError", "ResumeError", "InvalidResumeTokenError", "ProviderMismatchError",
    "AgentError", "AgentStepLimitError", "DesktopError", "TaskError", "TaskFailedError", "TaskCancelledError",
    "TakeoverRequiredError", "TakeoverError", "TakeoverInProgressError", "TakeoverNotActiveError", "SessionError",
    "SessionBusyError", "SessionNotReadyError", "SessionNotFoundError", "TaskNotFoundError",
    "InvalidStateTransitionError", "ArtifactStoreError", "ArtifactConfigError", "TolvaConnectionError",
    "TolvaTimeoutError",
]


def test_all_lists_the_54_names_in_order_and_the_version_is_0_0_0():
    assert tolva_computer_use.__all__ == SURFACE and len(set(SURFACE)) == 54
    assert tolva_computer_use.__version__ == "0.0.0"


def test_each_name_is_the_very_object_of_the_module_that_defines_it():
    sources = {"TolvaComputerUseClient": client, "TolvaComputerUseConfig": config}
    for name in SURFACE:
        if name in sources:
            source = sources[name]
        elif name.startswith("register_"):
            source = registry
        elif name.startswith("sentry_"):
            continue
        elif hasattr(errors, name) and name.endswith(("Error",)):
            source = errors
        else:
            source = types
        assert getattr(tolva_computer_use, name) is getattr(source, name), name
    assert tolva_computer_use.sentry_before_send is sentry.before_send
    assert tolva_computer_use.sentry_before_breadcrumb is sentry.before_breadcrumb


def test_what_stays_out_of_the_surface():
    for name in ("before_send", "before_breadcrumb", "AgentSession", "_ResumableError"):
        assert not hasattr(tolva_computer_use, name), name
    assert hasattr(types, "AgentSession") and hasattr(errors, "_ResumableError")


def test_a_fresh_import_gives_exactly_the_surface_and_starts_nothing():
    script = textwrap.dedent("""
        import signal, sys, threading
        before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
        names = {}
        exec("from tolva_computer_use import *", names)
        names.pop("__builtins__")
        import tolva_computer_use
        from tolva_computer_use import registry
        registry.register_sandbox("mine", lambda config: None)
        import importlib
        again = importlib.import_module("tolva_computer_use")
        print(sorted(names) == sorted(tolva_computer_use.__all__), again is tolva_computer_use,
              "mine" in registry.get_registry()._sandboxes, threading.active_count(),
              {s: signal.getsignal(s) for s in before} == before)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "True", "True", "1", "True"]
