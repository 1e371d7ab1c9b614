"""Retry presets over tenacity, applied to C++ coroutine methods, and the fallback without it."""

import asyncio
import inspect
import logging
import random
import sys

import pytest
import structlog
import tenacity

from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import configure_logging, retries
from tolva_testing import observability as testing

from support.waiting import wait_for

LOGGER = "tolva_computer_use.retries"
MISSING = "retries_disabled: tenacity is not installed; install tolva-computer-use[retries]"


@pytest.fixture
def remote():
    """A class whose C++ coroutine methods carry the presets, as the remote providers' do."""
    return testing.make_scripted_class("Remote")


@pytest.fixture
def pauses(remote):
    """The pauses tenacity computes for `remote`, taken instead of sleeping."""
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    for method in ("provision", "click", "_put_object"):
        getattr(remote, method).retry.sleep = sleep
    return taken


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def call(instance, method):
    args = {"provision": ("request",), "click": (10, 20), "_put_object": ("key", b"body")}[method]
    return getattr(instance, method)(*args)


# method, family error, attempts, pauses with the jitter at 0 (each pause is up to 1.0 s more)
PRESETS = [
    ("provision", E.SandboxRateLimitError, 3, [2.0, 4.0]),
    ("_put_object", E.ArtifactStoreError, 4, [1.0, 2.0, 4.0]),
    ("click", E.DesktopError, 2, [0.5]),
]


@pytest.mark.parametrize("jitter", [0.0, 1.0], ids=["no-jitter", "full-jitter"])
@pytest.mark.parametrize("method, error, attempts, base_pauses", PRESETS, ids=[p[0] for p in PRESETS])
def test_family_failure_is_retried_until_attempts_run_out(
    run, remote, pauses, records, monkeypatch, method, error, attempts, base_pauses, jitter
):
    monkeypatch.setattr(random, "uniform", lambda low, high: low + (high - low) * jitter)
    failures = [error(f"attempt {n} failed") for n in range(1, attempts + 1)]
    instance = remote(failures)

    with pytest.raises(error) as caught:
        run(call(instance, method))

    assert caught.value is failures[-1]
    assert len(instance.calls) == attempts
    assert pauses == [p + jitter for p in base_pauses]
    logged = records()
    assert [r.levelno for r in logged] == [logging.WARNING] * (attempts - 1)
    for record, n in zip(logged, range(1, attempts), strict=True):
        text = record.getMessage()
        assert f"Remote.{method}" in text
        assert f"{error.__name__}: attempt {n} failed" in text
        assert record.exc_info is None and "Traceback" not in text


def test_cpp_coroutine_method_failing_twice_then_succeeding_returns_third_result(run, remote, pauses, records):
    instance = remote([E.SandboxProvisionError("first"), E.SandboxProvisionError("second"), "sandbox-3"])
    assert run(instance.provision("template")) == "sandbox-3"
    assert instance.calls == [("provision", ("template",))] * 3
    assert len(pauses) == 2 and len(records()) == 2


@pytest.mark.parametrize(
    "method, error",
    [
        ("provision", E.SandboxAuthError("401")),
        ("provision", E.SandboxRejectedError("400")),
        ("provision", E.DesktopError("wrong family")),
        ("_put_object", E.ArtifactConfigError("bucket refused")),
        ("_put_object", E.SandboxProvisionError("wrong family")),
        ("click", E.SandboxProvisionError("wrong family")),
        ("click", ValueError("not ours")),
    ],
)
def test_excluded_and_foreign_failures_go_through_at_once(run, remote, pauses, records, method, error):
    instance = remote([error, "never reached"])
    with pytest.raises(type(error)) as caught:
        run(call(instance, method))
    assert caught.value is error
    assert len(instance.calls) == 1
    assert pauses == [] and records() == []


@pytest.mark.parametrize("method, parameters", [("provision", "(self, request)"), ("click", "(self, x, y)"),
                                                ("_put_object", "(self, key, body)")])
def test_decorated_methods_stay_coroutine_functions_with_name_and_signature(remote, method, parameters):
    decorated = getattr(remote, method)
    assert hasattr(decorated, "retry")
    assert inspect.iscoroutinefunction(decorated)
    assert inspect.iscoroutinefunction(getattr(remote([]), method))
    assert decorated.__name__ == method and decorated.__qualname__ == f"Remote.{method}"
    assert str(inspect.signature(decorated)) == parameters


def test_concurrent_calls_count_their_own_attempts(run, remote, pauses):
    # Each upload needs all four attempts; a shared count would exhaust one of them.
    first = remote([E.ArtifactStoreError("a")] * 3 + ["first"])
    second = remote([E.ArtifactStoreError("b")] * 3 + ["second"])

    async def both():
        return await asyncio.gather(first._put_object("k1", b""), second._put_object("k2", b""))

    assert run(both()) == ["first", "second"]
    assert run(first.__class__([E.ArtifactStoreError("c")] * 3 + ["again"])._put_object("k", b"")) == "again"
    assert len(pauses) == 9


@pytest.mark.parametrize("where", ["attempt", "pause"])
def test_cancellation_ends_the_call_without_another_attempt(run, remote, records, where):
    async def scenario():
        started = asyncio.Event()
        blocked = asyncio.get_running_loop().create_future()

        async def sleep(seconds):
            started.set()
            await blocked

        remote.provision.retry.sleep = sleep
        if where == "attempt":
            instance = remote([blocked])
        else:
            instance = remote([E.SandboxProvisionError("transient"), "not reached"])
        task = asyncio.create_task(instance.provision("r"))
        if where == "attempt":
            await wait_for(lambda: instance.calls, "the first attempt")
            await asyncio.sleep(0)
        else:
            await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return instance

    instance = run(scenario())
    assert len(instance.calls) == 1
    assert len(records()) == (1 if where == "pause" else 0)


@pytest.fixture
def kit_logging_restored():
    """Puts back what configure_logging changes for the whole process."""
    config = structlog.get_config()
    loggers = [logging.getLogger(), logging.getLogger("tolva_computer_use")]
    saved = [(lg.level, list(lg.handlers)) for lg in loggers]
    noisy = {name: lg.level for name, lg in logging.Logger.manager.loggerDict.items() if isinstance(lg, logging.Logger)}
    yield
    structlog.reset_defaults()
    structlog.configure(**config)
    for lg, (level, handlers) in zip(loggers, saved):
        lg.setLevel(level)
        lg.handlers[:] = handlers
    for name, level in noisy.items():
        logging.getLogger(name).setLevel(level)


@pytest.mark.parametrize("log_level, delivered", [("ERROR", False), ("WARNING", True)])
def test_kit_logging_configuration_governs_retry_warnings(
    run, remote, pauses, caplog, kit_logging_restored, log_level, delivered
):
    # The retry logger sits under the kit's root logger: its level applies, structlog's renderer
    # does not (the lines stay plain messages even under the JSON renderer).
    configure_logging(TolvaComputerUseConfig(log_level=log_level, log_format="json"))
    with pytest.raises(E.DesktopError):
        run(remote([E.DesktopError("down"), E.DesktopError("still down")]).click(1, 2))
    logged = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if delivered:
        (message,) = logged
        assert message.startswith("Retrying ") and "DesktopError: down" in message
    else:
        assert logged == []


@pytest.mark.parametrize(
    "family, exc, expected",
    [
        ((E.SandboxProvisionError,), E.SandboxRateLimitError(), True),
        ((E.SandboxProvisionError,), E.SandboxAuthError(), False),
        ((E.SandboxProvisionError,), E.SandboxRejectedError(), False),
        ((E.SandboxProvisionError,), E.DesktopError(), False),
        ((E.ArtifactStoreError,), E.ArtifactStoreError(), True),
        ((E.ArtifactStoreError,), E.ArtifactConfigError(), False),
        # The exclusions hold whatever family a caller passes.
        ((Exception,), E.SandboxAuthError(), False),
        ((Exception,), RuntimeError(), True),
        ((E.DesktopError,), asyncio.CancelledError(), False),
    ],
)
def test_retry_predicate(family, exc, expected):
    answer = retries._is_retryable(family)(exc)
    assert type(answer) is bool and answer is expected


@pytest.mark.parametrize("error_types", [E.DesktopError, (E.DesktopError, "DesktopError"), (int,)])
def test_builder_refuses_anything_but_a_tuple_of_exception_classes(error_types):
    with pytest.raises(TypeError, match="error_types must be a tuple of exception classes"):
        retries._make_retry(error_types, max_attempts=2, initial=0.5, max_wait=5.0)


def test_builder_caps_every_pause(run, monkeypatch):
    monkeypatch.setattr(random, "uniform", lambda low, high: high)
    policy = retries._make_retry((E.DesktopError,), max_attempts=4, initial=2.0, max_wait=3.5, jitter=0.25)
    remote = testing.make_scripted_class("Capped")
    remote.click = policy(remote.click.__wrapped__)
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    remote.click.retry.sleep = sleep
    with pytest.raises(E.DesktopError):
        run(remote([E.DesktopError()] * 4).click(1, 2))
    assert taken == [2.25, 3.5, 3.5]


@pytest.mark.parametrize(
    "missing", ["tenacity", "retry", "retry_if_exception", "stop_after_attempt", "wait_exponential_jitter"]
)
def test_without_tenacity_methods_stay_undecorated_and_one_warning_is_written(
    run, records, monkeypatch, missing
):
    if missing == "tenacity":
        monkeypatch.setitem(sys.modules, "tenacity", None)
    else:
        monkeypatch.delattr(tenacity, missing)
    monkeypatch.setattr(retries, "_warned_tenacity_missing", False)

    def method():
        pass

    for factory in (retries.retry_provision, retries.retry_artifact, retries.retry_desktop) * 2:
        decorator = factory()
        assert decorator is retries._noop
        assert decorator(method) is method
    remote = testing.make_scripted_class("Plain")
    assert not hasattr(remote.provision, "retry") and inspect.iscoroutinefunction(remote.provision)
    instance = remote([E.SandboxProvisionError("once"), "unused"])
    with pytest.raises(E.SandboxProvisionError):
        run(instance.provision("r"))
    assert len(instance.calls) == 1

    assert [(r.levelno, r.getMessage()) for r in records()] == [(logging.WARNING, MISSING)]
    assert retries._warned_tenacity_missing is True
