"""The package's public surface: the names an application imports from `tolva_computer_use`, and the
refusal of bad input at the client's entry points."""
import asyncio
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tolva_computer_use
from tolva_computer_use import client, config, errors, registry, types
from tolva_computer_use.client import TolvaComputerUseClient
from tolva_computer_use.errors import InvalidResumeTokenError
from tolva_computer_use.observability import sentry
from tolva_computer_use.sandbox.local import LocalDesktopSandbox
from tolva_computer_use.types import File, ResumeToken

UNSUPPORTED_VERSION = ("ResumeToken 'schema_version' must be 1, the only version this release of the kit reads, got 2. "
                       "Resume it with the release of the kit that created it.")
TIMEOUT_RANGE = "timeout must be a finite number of seconds above 0 and at most 2592000 seconds (30 days)"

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


# ---- bad input at the entry points ------------------------------------------------------------------
#
# Refused before anything is claimed: no sandbox provisioned, no session opened, nothing left for the
# garbage collector to release.

BLANK_PROMPT = "prompt must say what the task is; it is empty or blank"
RELATIVE_PATH = "files[{}].path must be an absolute path inside the sandbox (/...); a relative one names no place there"
BAD_RUN_INPUT = [
    ({"prompt": None}, TypeError, "prompt must be a str, not NoneType"),
    ({"prompt": 123}, TypeError, "prompt must be a str, not int"),
    ({"prompt": b"Open the editor"}, TypeError, "prompt must be a str, not bytes"),
    # A blank prompt would have a sandbox provisioned, and a model asked, for nothing.
    ({"prompt": ""}, ValueError, BLANK_PROMPT),
    ({"prompt": " \n\t\u3000"}, ValueError, BLANK_PROMPT),
    ({"config": 1}, TypeError, "config must be a TolvaComputerUseConfig or None, not int"),
    ({"config": {"max_steps": 3}}, TypeError, "config must be a TolvaComputerUseConfig or None, not dict"),
    ({"timeout": "5"}, TypeError, "timeout must be a number of seconds (an int or a float) or None, not str"),
    ({"timeout": True}, TypeError, "timeout must be a number of seconds (an int or a float) or None, not bool"),
    ({"timeout": 0}, ValueError, f"{TIMEOUT_RANGE}, got 0"),
    ({"timeout": -1.5}, ValueError, f"{TIMEOUT_RANGE}, got -1.5"),
    ({"timeout": float("nan")}, ValueError, f"{TIMEOUT_RANGE}, got nan"),
    ({"timeout": float("inf")}, ValueError, f"{TIMEOUT_RANGE}, got inf"),
    ({"timeout": 10**19}, ValueError, f"{TIMEOUT_RANGE}, got 10000000000000000000"),
    # A text is one path (or one file), never a list of its characters.
    ({"files": "ab"}, TypeError, "files must be a list of File records or None, not str"),
    ({"files": {"/tmp/a": b"a"}}, TypeError, "files must be a list of File records or None, not dict"),
    ({"files": [1]}, TypeError, "files[0] must be a File, not int"),
    ({"files": [File("/tmp/a", b"a"), File(3, b"b")]}, TypeError, "files[1].path must be a path (str), not int"),
    ({"files": [File("/tmp/a", "text")]}, TypeError, "files[0].data must be bytes, not str"),
    ({"files": [File("/tmp/a", b"a"), File("notes.txt", b"b")]}, ValueError, RELATIVE_PATH.format(1)),
    ({"files": [File(Path("in/report.txt"), b"a")]}, ValueError, RELATIVE_PATH.format(0)),
    ({"retrieve_files": "abc"}, TypeError, "retrieve_files must be a list of paths (str) or None, not str"),
    ({"retrieve_files": b"abc"}, TypeError, "retrieve_files must be a list of paths (str) or None, not bytes"),
    ({"retrieve_files": ["/tmp/a", 3]}, TypeError, "retrieve_files[1] must be a path (str), not int"),
    ({"retrieve_files": [b"/tmp/a"]}, TypeError, "retrieve_files[0] must be a path (str), not bytes"),
    ({"on_takeover_needed": "resume"}, TypeError, "on_takeover_needed must be callable or None, not str"),
    ({"resume_from": ResumeToken("probe", "snap", "snapshot", (1280, 800), None, "m", schema_version=2)},
     InvalidResumeTokenError, UNSUPPORTED_VERSION),
]


@pytest.fixture
def new_client(kit):
    """A client on the test providers: `new_client(**settings)`."""
    return lambda **fields: TolvaComputerUseClient(kit.settings(**fields))


def call_run(c, name, kwargs):
    """`name` of the client called as an application calls it, to its end."""
    kwargs = {"prompt": "Open the editor", **kwargs}
    if name == "run_sync":
        return c.run_sync(**kwargs)

    async def main():
        outcome = await getattr(c, name)(**kwargs)
        if name == "run":
            outcome = [event async for event in outcome]
        return outcome

    return asyncio.run(main())


@pytest.mark.parametrize("name", ["run", "run_once", "run_sync"])
@pytest.mark.parametrize("kwargs, error, message", BAD_RUN_INPUT, ids=[repr(k)[:60] for k, _, _ in BAD_RUN_INPUT])
def test_bad_run_input_is_refused_before_anything_is_claimed(kit, new_client, name, kwargs, error, message):
    kit.script()
    c = new_client()
    with pytest.raises(error) as refused:
        call_run(c, name, kwargs)
    assert str(refused.value) == message
    assert kit.sandboxes == [] and c._session_manager._sessions == {}


@pytest.mark.parametrize("name", ["run", "run_once", "run_sync"])
@pytest.mark.parametrize("make_kwargs", [
    lambda tmp: {"timeout": 2_592_000, "files": (), "retrieve_files": ()},
    lambda tmp: {"timeout": 0.5, "files": [File(tmp / "in", bytearray(b"a")), File(str(tmp / "in2"), b"b")],
                 "retrieve_files": (tmp / "in", str(tmp / "in2"))},
    lambda tmp: {"timeout": None, "on_takeover_needed": lambda context: None},
], ids=["largest-timeout-and-tuples", "path-objects-and-bytearray", "no-timeout"])
def test_the_inputs_a_run_takes_still_run(kit, new_client, tmp_path, name, make_kwargs):
    kit.script()
    kwargs = make_kwargs(tmp_path)
    outcome = call_run(new_client(), name, kwargs)
    last = outcome[-1].result if name == "run" else outcome
    assert last.status == "COMPLETED"
    for file in kwargs.get("files", ()):
        assert Path(file.path).read_bytes() == file.data
    assert sorted(last.file_urls) == sorted(str(path) for path in kwargs.get("retrieve_files", ()))


@pytest.mark.parametrize("config, message", [
    (1, "config must be a TolvaComputerUseConfig or None, not int"),
    ({"sandbox": "local"}, "config must be a TolvaComputerUseConfig or None, not dict"),
    ("TOLVACU_", "config must be a TolvaComputerUseConfig or None, not str"),
])
def test_a_client_refuses_settings_of_another_kind(kit, config, message):
    with pytest.raises(TypeError) as refused:
        TolvaComputerUseClient(config)
    assert str(refused.value) == message


@pytest.mark.parametrize("name", ["run", "run_once", "run_sync"])
def test_a_refused_run_leaves_the_host_desktop_free(kit, new_client, desktop, name):
    """The host's desktop is claimed by its first provisioning; a refused argument never gets there, and
    the next sandbox on the host claims it at once."""
    c = new_client(sandbox="local")
    with pytest.raises(TypeError, match="^timeout must be"):
        call_run(c, name, {"timeout": "5"})

    async def claim():
        sandbox = LocalDesktopSandbox(kit.settings(sandbox="local"))
        await sandbox.provision()
        await sandbox.destroy()

    asyncio.run(claim())
