"""The kit's error hierarchy: codes, messages, bases, resumable errors and captured secrets."""

import pytest

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolvallm_core.exceptions import BaseError

# The codes and default messages are an external interface: any change here is a change for callers.
CONCRETE = [
    ("InternalError", "TOLVA-CUA-INTERNAL", "The computer-use operation could not be completed. Please try again; if it keeps failing, contact support with the error details."),
    ("ConfigError", "TOLVA-CUA-CONFIG", "The SDK configuration is invalid. Check the TOLVACU_* settings and try again."),
    ("MissingDependencyError", "TOLVA-CUA-MISSING-DEPENDENCY", "A package required by the selected provider is not installed. Install the matching tolva-computer-use extra and try again."),
    ("TolvaConnectionError", "TOLVA-CUA-CONNECTION", "The SDK could not reach the sandbox backend or the object store. Check the network and endpoint settings, then try again."),
    ("SandboxProvisionError", "TOLVA-CUA-SANDBOX-PROVISION", "The sandbox could not be created. Please try again; if it keeps failing, check the sandbox provider status."),
    ("SandboxAuthError", "TOLVA-CUA-SANDBOX-AUTH", "The sandbox provider rejected the credentials. Check the sandbox API key and its permissions, then try again."),
    ("SandboxRateLimitError", "TOLVA-CUA-SANDBOX-RATE-LIMIT", "The sandbox provider is rate limiting requests. Please wait and try again."),
    ("SandboxRejectedError", "TOLVA-CUA-SANDBOX-REJECTED", "The sandbox provider rejected the request. Check the sandbox template, image, and quota settings, then try again."),
    ("SnapshotError", "TOLVA-CUA-SNAPSHOT", "The sandbox snapshot could not be captured. Please try again; the task result is still available without a resume token."),
    ("ResumeError", "TOLVA-CUA-RESUME", "The sandbox could not be restored from the resume token. Check that the snapshot still exists, or start a new task without resume_from."),
    ("InvalidResumeTokenError", "TOLVA-CUA-RESUME-TOKEN-INVALID", "The resume token is not valid. Pass the ResumeToken, dict, or JSON string returned by a previous task."),
    ("ProviderMismatchError", "TOLVA-CUA-PROVIDER-MISMATCH", "The resume token was created by a different sandbox provider. Resume it with the provider that created it."),
    ("AgentError", "TOLVA-DOZ-AZUZE", "The agent could not complete the task. Please run the task again; if it keeps failing, rephrase the prompt or check the model settings."),
    ("AgentStepLimitError", "TOLVA-DOZ-AZUZE-STEP-LIMIT", "The agent reached its step limit before finishing the task. Increase max_steps or split the task into smaller prompts."),
    ("DesktopError", "TOLVA-CUA-DESKTOP", "The desktop action could not be completed. Please run the task again; if it keeps failing, check that the sandbox is still running."),
    ("TaskFailedError", "TOLVA-CUA-TASK-FAILED", "The task could not be completed. Please run it again, or resume it from its resume token when one is available."),
    ("TaskCancelledError", "TOLVA-CUA-TASK-CANCELLED", "The task was cancelled before it finished. Run it again, or resume it from its resume token when one is available."),
    ("TakeoverRequiredError", "TOLVA-CUA-TAKEOVER-REQUIRED", "The task needs a human to take over and could not continue. Provide an on_takeover_needed callback that resumes the task."),
    ("TolvaTimeoutError", "TOLVA-CUA-TASK-TIMEOUT", "The task stopped responding and was cancelled. Run it again with a longer timeout, or resume it from its resume token when one is available."),
    ("TaskWaitTimeoutError", "TOLVA-CUA-TASK-TIMEOUT", "No event of the session's task came in time, so the task was cancelled. Run it again with a longer timeout."),
    ("TakeoverInProgressError", "TOLVA-CUA-TAKEOVER-IN-PROGRESS", "A takeover is already active for this task. Resume the current takeover before starting another."),
    ("TakeoverNotActiveError", "TOLVA-CUA-TAKEOVER-NOT-ACTIVE", "No takeover is active for this task. Start a takeover before resuming one."),
    ("SessionBusyError", "TOLVA-CUA-SESSION-BUSY", "The session is already running a task. Wait for it to finish, then try again."),
    ("SessionNotReadyError", "TOLVA-CUA-SESSION-NOT-READY", "The session sandbox is not ready. Call sandbox.prepare() first, then try again."),
    ("SessionNotFoundError", "TOLVA-CUA-SESSION-NOT-FOUND", "The session could not be found. It may have been released; start a new session."),
    ("TaskNotFoundError", "TOLVA-CUA-TASK-NOT-FOUND", "The task could not be found in this session. Check the task id and try again."),
    ("InvalidStateTransitionError", "TOLVA-CUA-SESSION-STATE-INVALID", "The session cannot perform this operation in its current state. Check the session state before calling it again."),
    ("ArtifactStoreError", "TOLVA-CUA-ARTIFACT-STORE", "The artifact could not be stored or loaded. Please try again; if it keeps failing, check the object store status."),
    ("ArtifactConfigError", "TOLVA-CUA-ARTIFACT-CONFIG", "The object store rejected the request. Check the TOLVACU_OBJECT_STORE_* credentials, bucket, and prefix settings."),
]
ABSTRACT = ["TolvaComputerUseError", "SandboxError", "_ResumableError", "TaskError", "TakeoverError", "SessionError"]
RESUMABLE = ["TaskFailedError", "TaskCancelledError", "TakeoverRequiredError", "TolvaTimeoutError",
             "TaskWaitTimeoutError"]

ROOT = "TolvaComputerUseError"
# Every class with its bases, in definition order (a class after its bases).
BASES = {
    ROOT: ("BaseError",),
    "InternalError": (ROOT,),
    "ConfigError": (ROOT,),
    "MissingDependencyError": ("ConfigError", "ImportError"),
    "TolvaConnectionError": (ROOT,),
    "SandboxError": (ROOT,),
    "SandboxProvisionError": ("SandboxError",),
    "SandboxAuthError": ("SandboxProvisionError",),
    "SandboxRateLimitError": ("SandboxProvisionError",),
    "SandboxRejectedError": ("SandboxProvisionError",),
    "SnapshotError": ("SandboxError",),
    "ResumeError": ("SandboxError",),
    "InvalidResumeTokenError": ("ResumeError", "ValueError", "TypeError"),
    "ProviderMismatchError": ("SandboxError",),
    "AgentError": (ROOT,),
    "AgentStepLimitError": ("AgentError",),
    "DesktopError": (ROOT, "RuntimeError"),
    "_ResumableError": (ROOT,),
    "TaskError": ("_ResumableError",),
    "TaskFailedError": ("TaskError",),
    "TaskCancelledError": ("TaskError",),
    "TakeoverRequiredError": ("TaskError",),
    "TolvaTimeoutError": ("_ResumableError",),
    "TaskWaitTimeoutError": ("TolvaTimeoutError", "TimeoutError"),
    "TakeoverError": (ROOT,),
    "TakeoverInProgressError": ("TakeoverError",),
    "TakeoverNotActiveError": ("TakeoverError",),
    "SessionError": (ROOT,),
    "SessionBusyError": ("SessionError",),
    "SessionNotReadyError": ("SessionError",),
    "SessionNotFoundError": ("SessionError", "KeyError"),
    "TaskNotFoundError": ("SessionError", "KeyError"),
    "InvalidStateTransitionError": ("SessionError",),
    "ArtifactStoreError": (ROOT,),
    "ArtifactConfigError": ("ArtifactStoreError",),
}


@pytest.mark.parametrize("name, code, message", CONCRETE, ids=[c[0] for c in CONCRETE])
def test_concrete_class_code_and_default_message(name, code, message):
    cls = getattr(E, name)
    assert (cls.code, cls.default_message, cls._abstract) == (code, message, False)
    err = cls()
    assert (err.code, err.message, str(err), err.debug_info) == (code, message, message, {})


@pytest.mark.parametrize("name", ABSTRACT)
def test_abstract_classes_carry_no_code(name):
    cls = getattr(E, name)
    assert (cls.code, cls.default_message, cls._abstract) == (None, None, True)
    assert issubclass(cls, E.TolvaComputerUseError)


def test_hierarchy_has_exactly_these_classes_bases_and_order():
    defined = [
        name
        for name, value in vars(E).items()
        if isinstance(value, type) and issubclass(value, E.TolvaComputerUseError)
    ]
    assert defined == list(BASES)
    assert set(defined) == {c[0] for c in CONCRETE} | set(ABSTRACT)
    for name, bases in BASES.items():
        assert tuple(b.__name__ for b in getattr(E, name).__bases__) == bases
    assert E.TolvaComputerUseError.__bases__ == (BaseError,)


@pytest.mark.parametrize(
    "name, handlers",
    [
        ("SessionNotFoundError", (KeyError, E.SessionError)),
        ("TaskNotFoundError", (KeyError, E.SessionError)),
        ("InvalidResumeTokenError", (ValueError, TypeError, E.ResumeError, E.SandboxError, E.TolvaComputerUseError)),
        ("MissingDependencyError", (ImportError, E.ConfigError)),
        ("DesktopError", (RuntimeError, E.TolvaComputerUseError, Exception)),
        ("SandboxRateLimitError", (E.SandboxProvisionError,)),
        ("ArtifactConfigError", (E.ArtifactStoreError,)),
        ("TolvaTimeoutError", (E._ResumableError, E.TolvaComputerUseError)),
        # A session task's wait: the standard time-out error and the kit's alike.
        ("TaskWaitTimeoutError", (TimeoutError, OSError, E.TolvaTimeoutError, E.TolvaComputerUseError)),
    ],
)
def test_handlers_of_every_base_catch_it(name, handlers):
    for handler in handlers:
        with pytest.raises(handler):
            raise getattr(E, name)("raised")


def test_task_error_handler_does_not_catch_timeouts():
    with pytest.raises(E.TolvaTimeoutError):
        try:
            raise E.TolvaTimeoutError()
        except E.TaskError:
            pytest.fail("a time-out is not a task error")


@pytest.mark.parametrize("cls", [E.SessionNotFoundError, E.TaskNotFoundError])
def test_key_errors_show_the_message_without_quotes(cls):
    assert str(cls("session s-1 is gone")) == "session s-1 is gone"


@pytest.mark.parametrize("name", ["InternalError", "TaskFailedError", "SessionNotFoundError"])
def test_message_and_debug_info_as_given(name):
    cls = getattr(E, name)
    info = {"class_name": name, "operation": "stream.next_event"}
    err = cls("Raise-site message.", debug_info=info)
    assert (err.message, str(err), err.code) == ("Raise-site message.", "Raise-site message.", cls.code)
    assert err.debug_info is info
    assert cls(None).message == cls.default_message
    assert cls(message=None, debug_info=info).message == cls.default_message
    with pytest.raises(TypeError):
        cls("message", info)


def test_default_debug_info_is_not_shared():
    first, second = E.InternalError(), E.InternalError()
    first.debug_info["k"] = "v"
    assert second.debug_info == {}


@pytest.mark.parametrize("name", RESUMABLE)
def test_resumable_errors_keep_token_and_result(name):
    cls = getattr(E, name)
    assert (cls().resume_token, cls().result) == (None, None)
    token, result = object(), object()
    err = cls("m", debug_info={"a": "b"}, resume_token=token, result=result)
    assert err.resume_token is token and err.result is result
    assert (err.message, err.debug_info) == ("m", {"a": "b"})
    with pytest.raises(TypeError):
        cls("m", None, token)


class ForeignError(Exception):
    code = 503


def raise_task_failed(how):
    try:
        if how == "from-kit":
            try:
                raise E.AgentStepLimitError()
            except E.AgentError as inner:
                raise E.TaskFailedError() from inner
        if how == "from-foreign":
            raise E.TaskFailedError() from ForeignError()
        if how == "from-codeless":
            raise E.TaskFailedError() from ValueError("no code")
        if how == "while-handling":
            try:
                raise E.AgentStepLimitError()
            except E.AgentError:
                raise E.TaskFailedError()  # noqa: B904  (no explicit cause: the point of the case)
        raise E.TaskFailedError()
    except E.TaskFailedError as err:
        return err


@pytest.mark.parametrize(
    "how, expected",
    [
        ("from-kit", "TOLVA-DOZ-AZUZE-STEP-LIMIT"),
        ("from-foreign", 503),
        ("from-codeless", None),
        ("while-handling", None),
        ("no-cause", None),
    ],
)
def test_cause_code_reads_only_the_explicit_cause(how, expected):
    assert raise_task_failed(how).cause_code == expected


class _CodeRaises(Exception):
    def __init__(self, failure):
        super().__init__()
        self.failure = failure

    @property
    def code(self):
        raise self.failure


def test_cause_code_is_none_only_when_the_cause_has_no_code():
    err = E.TaskFailedError()
    err.__cause__ = _CodeRaises(AttributeError("no code"))
    assert err.cause_code is None
    # Any other failure of the look-up is not a missing code: it reaches the caller.
    err.__cause__ = _CodeRaises(RuntimeError("code lookup failed"))
    with pytest.raises(RuntimeError, match="code lookup failed"):
        err.cause_code  # noqa: B018  (the property's look-up is what raises)


def test_cause_code_follows_a_cause_set_later():
    err = E.TolvaTimeoutError()
    err.__cause__ = E.SnapshotError()
    assert err.cause_code == "TOLVA-CUA-SNAPSHOT"


def test_errors_remember_the_secrets_active_when_built():
    before = E.InternalError()
    token = sd.activate_sensitive_values({"api": "sk-live-123456", "pin": "0000"})
    during = E.TaskFailedError(resume_token=None)
    sd.deactivate_sensitive_values(token)
    after = E.SessionNotFoundError("gone")
    assert sd._captured_for(during) == ("sk-live-123456", "0000")
    assert sd._captured_for(before) == sd._captured_for(after) == ()
    assert not any("sk-live" in repr(v) for v in vars(during).values())
    assert sd.sensitive_values_for(during) == ("sk-live-123456", "0000")


def test_callers_can_derive_their_own_errors():
    class PluginError(E.InternalError):
        code = "PLUGIN-FAILED"
        default_message = "The plugin failed."

    err = PluginError(debug_info={"k": "v"})
    assert (err.code, str(err), err.debug_info) == ("PLUGIN-FAILED", "The plugin failed.", {"k": "v"})
    assert isinstance(err, E.TolvaComputerUseError)
