"""The bundled observability library: telemetry records, backend start-up and personal-data masking.

Starting a backend changes the whole process (OpenTelemetry's global tracer provider can be set
once; Sentry patches the standard library), so those tests run in a child interpreter that talks
to a collector run here, on the loopback interface.
"""

import json
import sys

import pytest

import tolva_observability as obs
from tolva_observability.logs.regex_pii_logger_handler import RegexLoggerHandler

from support.telemetry import Collector, GrpcCollector, exported_spans, run_child

# ---- personal data ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def mask():
    return RegexLoggerHandler(pii_regex_process_enabled=True).process_message_using_regex


@pytest.mark.parametrize(
    "text, expected",
    [
        ("mail john.doe+ops@example.co.uk today", "mail [EMAIL] today"),
        ("card 4111 1111 1111 1111 charged", "card [CARD_NUMBER] charged"),
        ("card 5500-0000-0000-0004", "card [CARD_NUMBER]"),
        ("ssn 123-45-6789.", "ssn [SSN]."),
        ("from 192.168.1.10, then 10.0.0.1.", "from [IP_ADDRESS], then [IP_ADDRESS]."),
        ("http://10.0.0.1:8080/vnc", "http://[IP_ADDRESS]:8080/vnc"),
        ("v6 fe80::1 and 2001:db8::8a2e:370:7334", "v6 [IP_ADDRESS] and [IP_ADDRESS]"),
        ("2001:0db8:85a3:0000:0000:8a2e:0370:7334", "[IP_ADDRESS]"),
        ("call +1 415 555 2671 or (415) 555-2671", "call [PHONE] or [PHONE]"),
        ("+44 20 7946 0958 / 1-800-555-0199", "[PHONE] / [PHONE]"),
        ("user 42 <a.b@x.io> from 8.8.8.8", "user 42 <[EMAIL]> from [IP_ADDRESS]"),
    ],
)
def test_personal_data_is_replaced(mask, text, expected):
    assert mask(text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "2026-01-02T03:04:05.123456Z",
        "session 123e4567-e89b-12d3-a456-426614174000",
        "took 1234567890 ms",
        "order 4111111111111112",  # fails the Luhn check
        "version 1.45.2 on 3.13.0",
        "localhost:8080 12:34:56",
        "user@localhost",
        "std::vector",
        "sandbox_created",
        "",
    ],
)
def test_look_alikes_are_left_alone(mask, text):
    assert mask(text) == text


def test_masking_is_linear_on_hostile_text(mask):
    # Patterns without a leading boundary go quadratic on these; every one must come back.
    for text in ["a" * 50_000 + "@", "@" + "a." * 25_000, "1-" * 25_000, "a:" * 25_000, "+1" + " 1" * 25_000]:
        assert len(mask(text)) > 0


def test_disabled_handler_and_bad_input():
    handler = RegexLoggerHandler()
    assert handler.pii_regex_process_enabled is False
    assert handler.process_message_using_regex("alice@example.com") == "alice@example.com"
    with pytest.raises(TypeError, match="str"):
        RegexLoggerHandler(pii_regex_process_enabled=True).process_message_using_regex(b"alice@example.com")


# ---- records ------------------------------------------------------------------------------------


def test_records_take_the_keywords_the_kit_passes():
    otel = obs.OpenTelemetryBackendConfig(endpoint="http://c:4318", use_grpc=False, headers={"authorization": "tok"})
    sentry = obs.SentryBackendConfig(dsn="https://k@s.example/1", environment=None, release="1.0",
                                     include_local_variables=False, before_send=print, before_breadcrumb=None)
    config = obs.TelemetryConfig(attributes={"service.name": "svc"}, backend_config=otel, use_httpx=True,
                                 use_requests=True)
    assert (config.backend_config.headers, sentry.release) == ({"authorization": "tok"}, "1.0")
    assert obs.TelemetryConfig(backend_config=sentry).use_httpx is False
    assert obs.OpenTelemetryBackendConfig(endpoint="e").headers == {}
    # Header values and the DSN carry credentials.
    assert "tok" not in repr(config) and "k@s" not in repr(sentry)
    with pytest.raises(TypeError):
        obs.OpenTelemetryBackendConfig("http://c:4318")


@pytest.mark.parametrize(
    "config, error, message",
    [
        (object(), TypeError, "takes a TelemetryConfig"),
        (obs.TelemetryConfig(backend_config={"endpoint": "x"}), TypeError, "backend_config must be"),
        (obs.TelemetryConfig(backend_config=obs.OpenTelemetryBackendConfig(endpoint="")), ValueError, "endpoint"),
        (obs.TelemetryConfig(backend_config=obs.SentryBackendConfig(dsn="")), ValueError, "dsn"),
    ],
)
def test_init_telemetry_refuses_bad_records(config, error, message):
    with pytest.raises(error, match=message):
        obs.init_telemetry(config)


@pytest.mark.parametrize(
    "backend, module, package",
    [
        (obs.OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9", use_grpc=False),
         "opentelemetry.exporter.otlp.proto.http.trace_exporter", "opentelemetry-exporter-otlp-proto-http"),
        (obs.OpenTelemetryBackendConfig(endpoint="127.0.0.1:9", use_grpc=True),
         "opentelemetry.exporter.otlp.proto.grpc.trace_exporter", "opentelemetry-exporter-otlp-proto-grpc"),
        (obs.SentryBackendConfig(dsn="http://k@127.0.0.1:9/1"), "sentry_sdk", "sentry-sdk"),
    ],
)
def test_a_missing_backend_package_names_what_to_install(monkeypatch, backend, module, package):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=package):
        obs.init_telemetry(obs.TelemetryConfig(backend_config=backend))


# ---- backends, in a child interpreter ----------------------------------------------------------


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


OTEL_CHILD = """
    import sys
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    import tolva_observability as obs

    endpoint, use_grpc, app_provider = sys.argv[1], sys.argv[2] == "grpc", sys.argv[3] == "app"
    if app_provider:
        trace.set_tracer_provider(TracerProvider())
    backend = obs.OpenTelemetryBackendConfig(endpoint=endpoint, use_grpc=use_grpc, headers={"x-team": "blue"})
    assert obs.init_telemetry(obs.TelemetryConfig(
        attributes={"service.name": "svc-under-test"}, backend_config=backend, use_httpx=True,
        use_requests=True)) is None
    provider = trace.get_tracer_provider()
    assert isinstance(provider, TracerProvider)
    with trace.get_tracer("svc-under-test").start_as_current_span("unit-span"):
        pass
    assert provider.force_flush(30_000)
"""


@pytest.mark.parametrize(
    "path, expected_path",
    [("", "/v1/traces"), ("/", "/v1/traces"), ("/custom/traces", "/custom/traces")],
)
def test_opentelemetry_over_http_exports_spans(collector, path, expected_path):
    run_child(OTEL_CHILD, f"http://127.0.0.1:{collector.port}{path}", "http", "fresh")
    ((got_path, headers, body),) = collector.requests
    assert got_path == expected_path
    assert headers["x-team"] == "blue"
    assert exported_spans(body) == ({"svc-under-test"}, ["unit-span"])


def test_opentelemetry_joins_a_provider_the_application_installed(collector):
    run_child(OTEL_CHILD, f"http://127.0.0.1:{collector.port}", "http", "app")
    ((_, _, body),) = collector.requests
    assert exported_spans(body)[1] == ["unit-span"]


def test_opentelemetry_over_grpc_exports_spans():
    pytest.importorskip("grpc")
    receiver = GrpcCollector()
    try:
        run_child(OTEL_CHILD, f"http://127.0.0.1:{receiver.port}", "grpc", "fresh")
    finally:
        receiver.close()
    ((body, metadata),) = receiver.received
    assert metadata["x-team"] == "blue"
    assert exported_spans(body) == ({"svc-under-test"}, ["unit-span"])


SENTRY_CHILD = """
    import json, sys
    import sentry_sdk
    import tolva_observability as obs

    calls = []

    def before_send(event, hint):
        calls.append("event")
        event.setdefault("tags", {})["hooked"] = "yes"
        return event

    def before_breadcrumb(crumb, hint):
        calls.append("breadcrumb")
        return crumb

    def before_send_log(log, hint):
        calls.append("log")
        return log

    backend = obs.SentryBackendConfig(dsn=sys.argv[1], environment="staging", release="9.9.9",
                                      include_local_variables=False, before_send=before_send,
                                      before_breadcrumb=before_breadcrumb, before_send_log=before_send_log)
    obs.init_telemetry(obs.TelemetryConfig(attributes={"service.name": "svc"}, backend_config=backend))

    def fail():
        local_secret = "frame-local-" + "value"
        raise ValueError("boom")

    sentry_sdk.add_breadcrumb(message="crumb")
    try:
        fail()
    except ValueError as error:
        sentry_sdk.capture_exception(error)
    sentry_sdk.flush(timeout=30)
    options = sentry_sdk.get_client().options
    hooked = options.get("before_send_log") or options.get("_experiments", {}).get("before_send_log")
    calls.append("log hook" if hooked is before_send_log else "no log hook")
    calls.append(sorted(sentry_sdk.get_client().integrations))
    print(json.dumps(calls))
"""


def test_sentry_starts_with_the_given_options_and_hooks(collector):
    calls = json.loads(run_child(SENTRY_CHILD, f"http://public@127.0.0.1:{collector.port}/7"))
    # The log hook reaches the SDK under the option name it knows; no integration captures on its own,
    # only the two that shape what the caller captures are set up.
    assert calls == ["breadcrumb", "event", "log hook", ["atexit", "dedupe"]]
    path, _, body = collector.requests[0]
    assert path == "/api/7/envelope/"
    items = [json.loads(line) for line in body.splitlines() if line.startswith(b"{")]
    (event,) = [item for item in items if "exception" in item]
    assert (event["environment"], event["release"], event["tags"]["hooked"]) == ("staging", "9.9.9", "yes")
    assert event["exception"]["values"][-1]["value"] == "boom"
    # include_local_variables=False: the frame's locals stay home.
    assert b"frame-local-value" not in body


SENTRY_EXIT_CHILD = """
    import sys
    import sentry_sdk
    import tolva_observability as obs

    obs.init_telemetry(obs.TelemetryConfig(attributes={"service.name": "svc"},
                                           backend_config=obs.SentryBackendConfig(dsn=sys.argv[1])))
    error = ValueError("last words")
    sentry_sdk.capture_exception(error)
    sentry_sdk.capture_exception(error)
"""


def test_sentry_sends_what_was_captured_just_before_exit(collector):
    # The script ends right after capturing, without flushing: the client's sending thread would die
    # with the process unless the client is closed at exit. The same exception captured twice is
    # one event.
    run_child(SENTRY_EXIT_CHILD, f"http://public@127.0.0.1:{collector.port}/7")
    events = collector.sentry_events()
    assert [event["exception"]["values"][-1]["value"] for _, event in events] == ["last words"]
