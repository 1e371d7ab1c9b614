"""An application's own telemetry stays its own.

The kit starts span export and Sentry only where the application has not: a tracer provider or a
Sentry client of the application is kept, receives the kit's spans and events, and one line says
that the kit's own endpoint or DSN went unused. The client the kit does start reports what is
captured and nothing its integrations capture on their own. The cases that start telemetry do so in
a child interpreter that sends to receivers run here; a task's spans under an application's span are
read in this process.
"""
import asyncio
import json

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.trace import StatusCode

from support.secrets import assert_masked
from support.telemetry import Collector, GrpcCollector, exported_spans, run_child

# A backslash, a quote and a non-ASCII letter: each is written differently by some encoder.
CANARY = 'kit-canary\\"-\u00e9t\u00e9-93'

PRELUDE = """
    import json, logging, sys
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.observability import configure_logging, tracing

    class Lines(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.lines = []

        def emit(self, record):
            self.lines.append(json.loads(record.getMessage()))

    def settings(**values):
        return TolvaComputerUseConfig(_env_file=None, log_format="json", **values)

    kit_lines = Lines()
    configure_logging(settings())
    logging.getLogger("tolva_computer_use").addHandler(kit_lines)
"""


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


def only_line(lines, event):
    (line,) = [line for line in lines if line["event"] == event]
    return line


# ---- OpenTelemetry ------------------------------------------------------------------------------

KIT_EXPORT = PRELUDE + """
    from opentelemetry import trace

    endpoint, transport = sys.argv[1], sys.argv[2]
    tracing.init_tracing(settings(otel_enabled=True, otel_exporter_endpoint=endpoint,
                                  otel_use_grpc=transport == "grpc", otel_service_name="kit-svc",
                                  otel_headers={"authorization": "kit-token"}))
    with tracing.start_span("tolvacu.task"):
        with tracing.start_span("tolvacu.sandbox.provision"):
            pass
    assert trace.get_tracer_provider().force_flush(30_000)
    print(json.dumps(kit_lines.lines))
"""


@pytest.mark.parametrize("transport", ["http", "grpc"])
def test_without_a_provider_of_the_application_the_kit_exports_its_spans(transport, collector):
    """The endpoint in the form the settings accept (a scheme) reaches a plaintext receiver on both
    transports: written without one, the gRPC exporter spoke TLS and every span was lost."""
    receiver = GrpcCollector() if transport == "grpc" else collector
    try:
        lines = json.loads(run_child(KIT_EXPORT, f"http://127.0.0.1:{receiver.port}", transport))
    finally:
        if transport == "grpc":
            receiver.close()
    if transport == "grpc":
        ((body, headers),) = receiver.received
    else:
        ((_, headers, body),) = collector.requests
    assert headers["authorization"] == "kit-token"
    assert exported_spans(body) == ({"kit-svc"}, ["tolvacu.sandbox.provision", "tolvacu.task"])
    assert [line for line in lines if line["event"] == "otel_export_not_started"] == []


APPLICATION_PROVIDER = PRELUDE + """
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    application_exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(application_exporter))
    trace.set_tracer_provider(provider)

    tracing.init_tracing(settings(otel_enabled=True, otel_exporter_endpoint=sys.argv[1], otel_use_grpc=False,
                                  otel_headers={"authorization": "kit-token"}))
    assert trace.get_tracer_provider() is provider
    with trace.get_tracer("app").start_as_current_span("app.request"):
        with tracing.start_span("tolvacu.task"):
            trace.get_tracer("app").start_span("app.unrelated").end()
    spans = {s.name: {"trace": s.context.trace_id, "id": s.context.span_id,
                      "parent": s.parent.span_id if s.parent else None}
             for s in application_exporter.get_finished_spans()}
    print(json.dumps({"spans": spans, "lines": kit_lines.lines}))
    # Leaving the interpreter shuts the provider down: an exporter of the kit's on it would send now.
"""


def test_a_provider_of_the_application_gets_the_kit_spans_and_the_kit_exports_nothing(collector):
    out = json.loads(run_child(APPLICATION_PROVIDER, f"http://127.0.0.1:{collector.port}"))
    assert collector.requests == []
    spans = out["spans"]
    assert set(spans) == {"app.request", "tolvacu.task", "app.unrelated"}
    # One trace: the application's span around the kit's work is its parent.
    assert len({s["trace"] for s in spans.values()}) == 1
    assert spans["tolvacu.task"]["parent"] == spans["app.request"]["id"]
    line = only_line(out["lines"], "otel_export_not_started")
    assert line["level"] == "warning" and line["tracer_provider"] == "TracerProvider"
    assert "kit-token" not in json.dumps(out["lines"])


# ---- Sentry -------------------------------------------------------------------------------------

APPLICATION_CLIENT = PRELUDE + """
    import sentry_sdk
    from tolva_computer_use import _sensitive_data as sd
    from tolva_computer_use import errors

    app_dsn, kit_dsn, canary = sys.argv[1], sys.argv[2], sys.argv[3]
    calls = []

    def app_before_send(event, hint):
        calls.append("before_send")
        event.setdefault("tags", {})["scrubbed_by"] = "app"
        return event

    def app_before_breadcrumb(crumb, hint):
        calls.append("before_breadcrumb")
        return crumb

    sentry_sdk.init(dsn=app_dsn, release="app-1.0", environment="app-env", before_send=app_before_send,
                    before_breadcrumb=app_before_breadcrumb, default_integrations=False)
    tracing.init_tracing(settings(sentry_enabled=True, sentry_dsn=kit_dsn, sentry_release="kit-2.0",
                                  sentry_environment="kit-env"))
    assert sentry_sdk.get_client().dsn == app_dsn

    token = sd.activate_sensitive_values({"password": canary})
    try:
        sentry_sdk.add_breadcrumb(message=f"typing {canary}", category="agent")
        try:
            raise errors.SandboxProvisionError(f"bad key {canary}")
        except errors.SandboxProvisionError as cause:
            try:
                raise errors.TaskFailedError("The task failed.") from cause
            except errors.TaskFailedError as error:
                failure = error
        # A provider SDK's error line (as Sentry's logging integration reports it) inside a call of the
        # kit's: the kit reports the failure itself.
        sentry_sdk.capture_event({"logger": "e2b.api", "level": "error", "message": "create failed"})
    finally:
        sd.deactivate_sensitive_values(token)
    sentry_sdk.capture_exception(failure)
    sentry_sdk.capture_message("checkout failed for ann@example.com")
    # The application's own use of a provider library reports as its other events do.
    sentry_sdk.capture_event({"logger": "botocore.client", "level": "error",
                              "message": f"app upload failed for ann@example.com via {kit_dsn}"})
    sentry_sdk.flush(timeout=30)
    print(json.dumps({"calls": calls, "lines": kit_lines.lines}))
"""


def test_an_active_client_of_the_application_is_kept_and_reports_the_kit_errors_tagged(collector):
    base = f"127.0.0.1:{collector.port}"
    out = json.loads(run_child(APPLICATION_CLIENT, f"http://app-key@{base}/5", f"http://kit-key@{base}/9", CANARY))
    events = collector.sentry_events()
    assert {path for path, _ in events} == {"/api/5/envelope/"}
    (failure,) = [e for _, e in events if "exception" in e]
    (message,) = [e for _, e in events if "exception" not in e and e.get("logger") is None]
    (provider_line,) = [e for _, e in events if e.get("logger", "").startswith(("botocore", "e2b"))]

    # The application's client, options and hooks; the kit's grouping and masking added before them.
    assert (failure["release"], failure["environment"]) == ("app-1.0", "app-env")
    assert failure["tags"]["error.code"] == "TOLVA-CUA-TASK-FAILED"
    assert failure["tags"]["error.cause_code"] == "TOLVA-CUA-SANDBOX-PROVISION"
    assert failure["fingerprint"] == ["TOLVA-CUA-TASK-FAILED", "TOLVA-CUA-SANDBOX-PROVISION"]
    assert "bad key ***" in [v["value"] for v in failure["exception"]["values"]]
    assert [c["message"] for c in failure["breadcrumbs"]["values"] if c["category"] == "agent"] == ["typing ***"]
    assert out["calls"].count("before_send") == 3 and "before_breadcrumb" in out["calls"]
    assert failure["tags"]["scrubbed_by"] == message["tags"]["scrubbed_by"] == "app"
    # The application's own events keep what the application wrote; the provider's line logged in the
    # kit's call is dropped, the one of the application's own call is kept with the kit's values masked.
    assert message["message"] == "checkout failed for ann@example.com"
    assert "error.code" not in message["tags"]
    assert provider_line["logger"] == "botocore.client"
    assert provider_line["message"] == f"app upload failed for ann@example.com via http://***@{base}/9"

    line = only_line(out["lines"], "sentry_dsn_unused")
    assert line["level"] == "warning"
    sent = b"".join(body for _, _, body in collector.requests).decode()
    for text in (sent, json.dumps(out["lines"])):
        assert "kit-key" not in text
        assert CANARY not in text and json.dumps(CANARY)[1:-1] not in text


APPLICATION_CLIENT_LOCALS = PRELUDE + """
    import sentry_sdk
    from tolva_computer_use import _sensitive_data as sd
    from tolva_computer_use.observability import sentry as kit_sentry

    app_dsn, kit_dsn, canary = sys.argv[1], sys.argv[2], sys.argv[3]
    calls = []

    def app_before_send(event, hint):
        calls.append(event.get("message"))
        event.setdefault("tags", {})["scrubbed_by"] = "app"
        return None if event.get("message") == "dropped by the application" else event

    # The defaults of the client: the current stack trace, with its frames' variables, is attached
    # to a message after the event processors ran.
    sentry_sdk.init(dsn=app_dsn, before_send=app_before_send, default_integrations=False)
    tracing.init_tracing(settings(sentry_enabled=True, sentry_dsn=kit_dsn))
    kit_sentry._join_client(sentry_sdk.get_client())  # the kit set up a second time

    def checkout(password):
        kit_dsn_seen = kit_dsn
        sentry_sdk.capture_message("checkout failed")
        sentry_sdk.capture_message("dropped by the application")

    token = sd.activate_sensitive_values({"password": canary})
    try:
        checkout(canary)
    finally:
        sd.deactivate_sensitive_values(token)
    sentry_sdk.flush(timeout=30)
    print(json.dumps(calls))
"""


def test_the_frame_variables_the_application_client_attaches_lose_the_kit_secrets(collector):
    base = f"127.0.0.1:{collector.port}"
    calls = json.loads(run_child(APPLICATION_CLIENT_LOCALS, f"http://app-key@{base}/5", f"http://kit-key@{base}/9",
                                 CANARY))
    (event,) = [e for _, e in collector.sentry_events()]
    # The application's hook ran once per event (not once per set-up of the kit) and its drop holds.
    assert calls == ["checkout failed", "dropped by the application"]
    assert event["message"] == "checkout failed" and event["tags"]["scrubbed_by"] == "app"
    (frame,) = [f for t in event["threads"]["values"] for f in t["stacktrace"]["frames"] if f["function"] == "checkout"]
    assert frame["vars"]["password"] == "'***'"
    assert frame["vars"]["kit_dsn_seen"] == f"'http://***@{base}/9'"
    sent = b"".join(body for _, _, body in collector.requests).decode()
    assert "kit-key" not in sent
    assert_masked(sent, CANARY)


KIT_CLIENT = PRELUDE + """
    import openai
    import sentry_sdk
    from tolva_computer_use import errors

    tracing.init_tracing(settings(sentry_enabled=True, sentry_dsn=sys.argv[1]))
    model = openai.OpenAI(api_key="sk-test", max_retries=0)
    try:
        model.responses.create(model="computer-use-preview", input="open the invoice")
    except openai.InternalServerError as raw:
        try:
            raise errors.TaskFailedError("The task failed.") from raw
        except errors.TaskFailedError as failure:
            sentry_sdk.capture_exception(failure)
    sentry_sdk.flush(timeout=30)
    print(json.dumps(kit_lines.lines))
"""


def test_the_client_the_kit_starts_reports_a_failed_model_call_once_tagged(collector, server, wire):
    """The model answers 500: the application's report of the task's failure is the one event, without
    a second one of the raw model error that an integration would capture on its own."""
    server.answer(wire.error_answer(500, "upstream broke"))
    lines = json.loads(run_child(KIT_CLIENT, f"http://kit-key@127.0.0.1:{collector.port}/9"))
    assert len(server.requests) == 1
    ((path, event),) = collector.sentry_events()
    assert path == "/api/9/envelope/"
    assert event["tags"]["error.code"] == "TOLVA-CUA-TASK-FAILED"
    assert [line for line in lines if line["event"] == "sentry_dsn_unused"] == []


# ---- a task's spans under the application's span ------------------------------------------------

CLICK = {"type": "click", "x": 1, "y": 2, "button": "left"}


@pytest.fixture
def application_tracer(spans):
    """A tracer of the application's own provider, exporting beside the kit's spans."""
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(spans))
    yield provider.get_tracer("app")
    provider.shutdown()


@pytest.mark.usefixtures("kit")
def test_an_application_span_around_a_run_holds_every_span_of_the_task_in_one_trace(client, server, wire, spans,
                                                                                   application_tracer):
    server.answer(wire.response(wire.computer_call("c1", [CLICK]), response_id="resp_1"),
                  wire.response(wire.message("Done."), response_id="resp_2"))
    run_client = client(agent="openai")

    async def handle_request():
        with application_tracer.start_as_current_span("app.handle"):
            return await run_client.run_once("Open Firefox")

    assert asyncio.run(handle_request()).output == "Done."
    finished = spans.get_finished_spans()
    by_id = {s.context.span_id: s for s in finished}
    parents = sorted((s.name, by_id[s.parent.span_id].name if s.parent else None) for s in finished)
    assert parents == sorted([
        ("app.handle", None),
        ("tolvacu.sandbox.provision", "app.handle"),
        ("tolvacu.task", "app.handle"),
        ("tolvacu.agent.step", "tolvacu.task"),
        ("tolvacu.sandbox.action", "tolvacu.task"),
        ("tolvacu.agent.step", "tolvacu.task"),
        ("tolvacu.artifact.upload", "app.handle"),
        ("tolvacu.sandbox.destroy", "app.handle"),
    ])
    assert len({s.context.trace_id for s in finished}) == 1


@pytest.mark.usefixtures("kit")
def test_a_cancelled_task_ends_its_open_spans_with_error(client, server, wire, spans):
    held = server.hold()
    server.answer(wire.Answer(wire.response(wire.computer_call("c1", [CLICK]), response_id="resp_1"), hold=held))
    run_client = client(agent="openai")

    async def cancel_mid_step():
        run = asyncio.ensure_future(run_client.run_once("Open Firefox"))
        await server.wait_for_requests(1)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    try:
        asyncio.run(cancel_mid_step())
    finally:
        held.release()
    status = {s.name: (s.status.status_code, s.status.description) for s in spans.get_finished_spans()}
    assert status["tolvacu.agent.step"] == status["tolvacu.task"] == (StatusCode.ERROR, "CancelledError: ")
    assert status["tolvacu.sandbox.provision"][0] == status["tolvacu.sandbox.destroy"][0] == StatusCode.UNSET
