"""Tracing: one-time start-up through the observability library, spans and masked failure records."""

import asyncio
import contextlib
import sys
import traceback
import types

import opentelemetry.trace as otel_trace
import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import sentry as hooks
from tolva_computer_use.observability import tracing

SECRET = "hunter2-secret"


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch):
    """Tracing starts uninitialised in every test; the process-wide state is restored after."""
    monkeypatch.setattr(tracing, "_enabled", False)
    monkeypatch.setattr(tracing, "_tracer", None)
    monkeypatch.setattr(tracing, "_otel_started", False)


def leave_span(exc, **attrs):
    """Raises `exc` inside a span and returns the exception that came out."""
    with pytest.raises(BaseException) as info:
        with tracing.start_span("tolvacu.test.fail", **attrs):
            raise exc
    return info.value


def exception_event(span):
    [event] = [e for e in span.events if e.name == "exception"]
    return event


# ---- spans while tracing is off ----------------------------------------------------------------


@pytest.mark.parametrize("enabled, has_tracer", [(False, False), (False, True), (True, False)])
def test_spans_do_nothing_while_tracing_is_off(enabled, has_tracer, monkeypatch):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_enabled", enabled)
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests") if has_tracer else None)

    with tracing.start_span("tolvacu.task", task_id="t-1") as span:
        assert span is None
        assert not otel_trace.get_current_span().get_span_context().is_valid
    error = ValueError("bad")
    with pytest.raises(ValueError) as info:
        with tracing.start_span("tolvacu.task"):
            raise error
    assert info.value is error
    assert exporter.get_finished_spans() == ()


# ---- spans while tracing is on -----------------------------------------------------------------


def test_span_gets_its_attributes_in_order_before_the_block(spans):
    with tracing.start_span("tolvacu.sandbox.provision", provider="e2b", attempt=2, ok=True) as span:
        assert otel_trace.get_current_span() is span
        assert list(span.attributes.items()) == [("provider", "e2b"), ("attempt", 2), ("ok", True)]
    [finished] = spans.get_finished_spans()
    assert finished.name == "tolvacu.sandbox.provision"
    assert finished.status.status_code is StatusCode.UNSET
    assert finished.events == ()


def test_spans_nest_within_each_task_across_awaits(spans, run):
    async def task(name):
        with tracing.start_span(f"tolvacu.{name}") as outer:
            await asyncio.sleep(0)
            with tracing.start_span(f"tolvacu.{name}.step"):
                await asyncio.sleep(0)
            assert otel_trace.get_current_span() is outer

    async def main():
        await asyncio.gather(task("a"), task("b"))

    run(main())
    by_name = {s.name: s for s in spans.get_finished_spans()}
    for name in ("a", "b"):
        parent, child = by_name[f"tolvacu.{name}"], by_name[f"tolvacu.{name}.step"]
        assert parent.parent is None
        assert child.parent.span_id == parent.context.span_id


@pytest.mark.parametrize(
    "exc, code, description",
    [
        (errors.SandboxProvisionError(), "TOLVA-CUA-SANDBOX-PROVISION", None),
        (ValueError("bad"), "TOLVA-CUA-INTERNAL", "ValueError: bad"),
        (KeyboardInterrupt(), "TOLVA-CUA-INTERNAL", "KeyboardInterrupt: "),
    ],
)
def test_failure_is_recorded_and_the_same_exception_raised(exc, code, description, spans):
    assert leave_span(exc) is exc
    [span] = spans.get_finished_spans()
    assert span.attributes["error.code"] == code
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == (description or f"{type(exc).__name__}: {exc}")
    event = exception_event(span)
    assert event.attributes["exception.type"].endswith(type(exc).__name__)
    assert event.attributes["exception.message"] == str(exc)
    assert event.attributes["exception.escaped"] == "True"
    assert event.attributes["exception.stacktrace"] == "".join(traceback.format_exception(exc))
    assert "leave_span" in event.attributes["exception.stacktrace"]


@pytest.mark.parametrize("code, expected", [(None, "TOLVA-CUA-INTERNAL"), ("", "TOLVA-CUA-INTERNAL"),
                                            (0, "TOLVA-CUA-INTERNAL"), (False, "TOLVA-CUA-INTERNAL"),
                                            (2, 2), ("APP-42", "APP-42")])
def test_error_code_of_an_exception_with_its_own_code(code, expected, spans):
    exc = OSError("disk")
    exc.code = code
    leave_span(exc)
    [span] = spans.get_finished_spans()
    assert span.attributes["error.code"] == expected


def test_active_secrets_are_masked_in_every_recorded_text(spans, active):
    active(SECRET)

    def inner():
        try:
            raise ConnectionError(f"upstream rejected {SECRET}")
        except ConnectionError as raw:
            raise RuntimeError(f"wrapped {SECRET}") from raw

    with pytest.raises(RuntimeError):
        with tracing.start_span("tolvacu.step"):
            inner()
    [span] = spans.get_finished_spans()
    event = exception_event(span)
    assert event.attributes["exception.message"] == "wrapped ***"
    assert span.status.description == "RuntimeError: wrapped ***"
    stack = event.attributes["exception.stacktrace"]
    assert "upstream rejected ***" in stack and "wrapped ***" in stack and "inner" in stack
    assert SECRET not in repr(span.to_json())


def test_values_an_error_remembers_are_masked_after_its_run(spans):
    token = sd.activate_sensitive_values({"k": "captured-only"})
    try:
        error = errors.InternalError("saw captured-only")
    finally:
        sd.deactivate_sensitive_values(token)
    leave_span(error)
    [span] = spans.get_finished_spans()
    assert exception_event(span).attributes["exception.message"] == "saw ***"
    assert "captured-only" not in span.to_json()


def test_cancellation_inside_a_span_is_recorded_and_goes_on(spans, run):
    started = asyncio.Event()

    async def work():
        with tracing.start_span("tolvacu.task"):
            started.set()
            await asyncio.sleep(3600)

    async def main():
        task = asyncio.create_task(work())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    [span] = spans.get_finished_spans()
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes["error.code"] == "TOLVA-CUA-INTERNAL"
    assert span.status.description.startswith("CancelledError")


def test_a_failure_to_record_replaces_the_exception_and_ends_the_span(spans):
    class Unprintable(Exception):
        def __str__(self):
            raise LookupError("cannot render")

    with pytest.raises(LookupError, match="cannot render") as info:
        with tracing.start_span("tolvacu.step"):
            raise Unprintable()
    assert isinstance(info.value.__context__, Unprintable)
    [span] = spans.get_finished_spans()
    assert span.end_time is not None
    assert span.status.status_code is StatusCode.UNSET


def test_a_failure_while_entering_ends_the_span_with_nothing_recorded(monkeypatch):
    log = []

    class BadSpan:
        def set_attribute(self, key, value):
            log.append(("set", key))
            if key == "bad":
                raise TypeError("unsupported attribute")

    class Tracer:
        def start_as_current_span(self, name, **kwargs):
            log.append(("start", name, kwargs))

            @contextlib.contextmanager
            def scope():
                try:
                    yield BadSpan()
                except BaseException as exc:
                    log.append(("end", type(exc).__name__))
                    raise
                else:
                    log.append(("end", None))

            return scope()

    monkeypatch.setattr(tracing, "_tracer", Tracer())
    monkeypatch.setattr(tracing, "_enabled", True)
    with pytest.raises(TypeError, match="unsupported attribute"):
        with tracing.start_span("tolvacu.step", good=1, bad=2, never=3):
            log.append("body")
    assert log == [
        ("start", "tolvacu.step", {"record_exception": False, "set_status_on_exception": False}),
        ("set", "good"),
        ("set", "bad"),
        ("end", "TypeError"),
    ]


# ---- start-up ----------------------------------------------------------------------------------


class FakeObservability(types.ModuleType):
    """Stands for tolva_observability: records the records it is given and every name looked up."""

    def __init__(self, fail_on=None):
        super().__init__("tolva_observability")
        self.calls = []
        self.looked_up = []
        self.fail_on = fail_on

        def record(kind):
            def make(**kwargs):
                return (kind, kwargs)

            return make

        self._names = {
            "TelemetryConfig": record("telemetry"),
            "OpenTelemetryBackendConfig": record("otel"),
            "SentryBackendConfig": record("sentry"),
            "init_telemetry": self._init_telemetry,
        }

    def _init_telemetry(self, config):
        self.calls.append(config)
        if self.fail_on and config[1]["backend_config"][0] == self.fail_on:
            raise RuntimeError(f"{self.fail_on} failed to start")

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self.looked_up.append(name)
        try:
            return self._names[name]
        except KeyError:
            raise AttributeError(name) from None


@pytest.fixture
def library(monkeypatch):
    """Installs a fake observability library (None: not installed) and a recording get_tracer."""
    tracers = []

    def get_tracer(name, *args, **kwargs):
        tracers.append(name)
        return ("tracer", name)

    monkeypatch.setattr(otel_trace, "get_tracer", get_tracer)

    def install(module):
        monkeypatch.setitem(sys.modules, "tolva_observability", module)
        return module

    install.tracers = tracers
    return install


@pytest.fixture
def settings(clean_settings_env):
    def make(**values):
        return TolvaComputerUseConfig(**values)

    return make


def test_nothing_is_imported_when_neither_backend_is_enabled(library, settings):
    fake = library(FakeObservability())
    tracing.init_tracing(settings())
    assert fake.looked_up == [] and library.tracers == []
    assert tracing._enabled is False and tracing._tracer is None
    tracing.init_tracing(settings(otel_enabled=True))
    assert tracing._enabled is True


def test_both_backends_start_once_opentelemetry_first(library, settings):
    fake = library(FakeObservability())
    config = settings(
        otel_enabled=True,
        otel_exporter_endpoint="https://otel.example:4317",
        otel_use_grpc=False,
        otel_headers={"authorization": "Bearer x"},
        otel_service_name="svc",
        sentry_enabled=True,
        sentry_dsn="https://public@example.invalid/1",
        sentry_environment="staging",
    )
    tracing.init_tracing(config)
    otel, sentry = fake.calls
    assert otel == (
        "telemetry",
        {
            "attributes": {"service.name": "svc"},
            "backend_config": (
                "otel",
                {"endpoint": "https://otel.example:4317", "use_grpc": False, "headers": {"authorization": "Bearer x"}},
            ),
            "use_httpx": True,
            "use_requests": True,
        },
    )
    assert sentry == (
        "telemetry",
        {
            "attributes": {"service.name": "svc"},
            "backend_config": (
                "sentry",
                {
                    "dsn": "https://public@example.invalid/1",
                    "environment": "staging",
                    "release": None,
                    "include_local_variables": False,
                    "before_send": hooks.before_send,
                    "before_breadcrumb": hooks.before_breadcrumb,
                    "before_send_log": hooks.before_send_log,
                },
            ),
        },
    )
    assert otel[1]["attributes"] is not sentry[1]["attributes"]
    assert library.tracers == ["svc"]
    assert tracing._tracer == ("tracer", "svc") and tracing._enabled is True

    tracing.init_tracing(settings(otel_enabled=True, otel_exporter_endpoint="https://other:4317"))
    assert len(fake.calls) == 2 and library.tracers == ["svc"]


@pytest.mark.parametrize("headers", [None, {}])
def test_missing_headers_become_a_new_empty_mapping(headers, library, settings):
    fake = library(FakeObservability())
    tracing.init_tracing(
        settings(otel_enabled=True, otel_exporter_endpoint="http://collector:4317", otel_headers=headers)
    )
    [(_, record)] = fake.calls
    assert record["backend_config"][1]["headers"] == {}


@pytest.mark.parametrize(
    "values",
    [
        {"otel_enabled": True},
        {"otel_enabled": True, "otel_exporter_endpoint": ""},
        {"sentry_enabled": True},
        {"sentry_enabled": True, "sentry_dsn": ""},
    ],
)
def test_started_without_a_backend_and_never_again(values, library, settings):
    fake = library(FakeObservability())
    tracing.init_tracing(settings(**values))
    assert fake.calls == []
    assert tracing._enabled is True and library.tracers == ["tolva-computer-use"]
    tracing.init_tracing(settings(otel_enabled=True, otel_exporter_endpoint="http://collector:4317"))
    assert fake.calls == []


@pytest.mark.parametrize("missing", [None, "SentryBackendConfig"])
def test_missing_library_leaves_tracing_off_and_is_tried_again(missing, library, settings):
    fake = FakeObservability()
    if missing:
        del fake._names[missing]
        library(fake)
    else:
        library(None)  # not installed: importing it raises ImportError
    config = settings(otel_enabled=True, otel_exporter_endpoint="http://collector:4317")
    tracing.init_tracing(config)
    assert tracing._enabled is False and fake.calls == [] and library.tracers == []
    with tracing.start_span("tolvacu.task") as span:
        assert span is None

    library(FakeObservability())
    tracing.init_tracing(config)
    assert tracing._enabled is True


def test_missing_opentelemetry_leaves_tracing_off(library, settings, monkeypatch):
    library(FakeObservability())
    monkeypatch.setitem(sys.modules, "opentelemetry.trace", None)
    tracing.init_tracing(settings(sentry_enabled=True, sentry_dsn="https://public@example.invalid/1"))
    assert tracing._enabled is False


def test_other_import_failures_propagate(library, settings):
    class Broken(FakeObservability):
        def __getattr__(self, name):
            raise RuntimeError("library half-installed")

    library(Broken())
    with pytest.raises(RuntimeError, match="half-installed"):
        tracing.init_tracing(settings(otel_enabled=True))
    assert tracing._enabled is False


def test_a_failed_start_propagates_and_a_later_call_starts_again(library, settings):
    fake = library(FakeObservability(fail_on="sentry"))
    config = settings(
        otel_enabled=True,
        otel_exporter_endpoint="http://collector:4317",
        sentry_enabled=True,
        sentry_dsn="https://public@example.invalid/1",
    )
    with pytest.raises(RuntimeError, match="sentry failed to start"):
        tracing.init_tracing(config)
    assert tracing._enabled is False
    fake.fail_on = None
    tracing.init_tracing(config)
    # OpenTelemetry, started by the first call, is not started twice: its spans would go out twice.
    assert [c[1]["backend_config"][0] for c in fake.calls] == ["otel", "sentry", "sentry"]
    assert tracing._enabled is True


def test_module_holds_the_sentry_hooks():
    assert tracing.sentry_before_send is hooks.before_send
    assert tracing.sentry_before_breadcrumb is hooks.before_breadcrumb


def test_sentry_started_through_the_bundled_library_reports_with_the_kit_hooks(settings, monkeypatch):
    """init_tracing -> tolva_observability -> sentry_sdk.init, with an in-memory transport."""
    import sentry_sdk

    from support.sentry import CapturingTransport

    transport = CapturingTransport()
    options = {}
    real_init = sentry_sdk.init

    def init(**kwargs):
        options.update(kwargs)
        real_init(transport=transport, **kwargs)

    monkeypatch.setattr(sentry_sdk, "init", init)
    monkeypatch.delitem(sys.modules, "tolva_observability.logs.regex_pii_logger_handler", raising=False)
    hooks._cached_pii_masker.cache_clear()
    try:
        tracing.init_tracing(
            settings(sentry_enabled=True, sentry_dsn="https://public@example.invalid/1", sentry_release="1.2.3")
        )
        assert tracing._enabled is True
        assert options["before_send"] is hooks.before_send and options["release"] == "1.2.3"

        token = sd.activate_sensitive_values({"k": SECRET})
        try:
            error = errors.SandboxAuthError(debug_info={"original_message": f"key {SECRET} of ann@example.com"})
        finally:
            sd.deactivate_sensitive_values(token)
        sentry_sdk.capture_exception(error)
        [event] = transport.events
        assert event["fingerprint"] == ["TOLVA-CUA-SANDBOX-AUTH", "none"]
        assert event["contexts"]["debug_info"] == {"original_message": "key *** of [EMAIL]"}
    finally:
        sentry_sdk.get_client().close()
        for scope in (sentry_sdk.get_global_scope(), sentry_sdk.get_isolation_scope()):
            scope.clear()
        hooks._cached_pii_masker.cache_clear()
