"""Structured logging: configuration of structlog and the standard loggers, secret and personal-data masking."""

import asyncio
import base64
import concurrent.futures
import gc
import json
import logging
import os
import reprlib
import subprocess
import sys
import threading
import types
import urllib.parse

import pytest
import structlog

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolva_computer_use import observability
from tolva_computer_use.observability import logging as kit_logging

from support.kit_log import attached, logger_level, preserved_logging

NOISY = ["LiteLLM", "e2b.api", "e2b.api.client_sync", "httpx", "httpx2", "desktopenv.agent", "desktopenv"]
QUIETED = ["opensandbox"]
PII_MODULES = ["tolva_observability", "tolva_observability.logs", "tolva_observability.logs.regex_pii_logger_handler"]


@pytest.fixture(autouse=True)
def logging_state():
    """Puts structlog, the kit's root logger, the standard root logger and the outside loggers back."""
    structlog.contextvars.clear_contextvars()
    with preserved_logging():
        yield
    structlog.contextvars.clear_contextvars()


@pytest.fixture
def capture():
    """A real handler on the kit's root logger: what the application would receive."""
    with attached() as handler:
        yield handler


def settings(level="INFO", fmt="json", pii=False):
    # configure_logging reads only these three fields.
    return types.SimpleNamespace(log_level=level, log_format=fmt, pii_redaction_enabled=pii)


def hide_pii_library(monkeypatch):
    for name in PII_MODULES:
        monkeypatch.setitem(sys.modules, name, None)


def null_handlers():
    return [h for h in logging.getLogger("tolva_computer_use").handlers if isinstance(h, logging.NullHandler)]


# ---- module surface ---------------------------------------------------------------------------


def test_constants_and_package_exports():
    assert kit_logging.SDK_LOGGER_NAME == "tolva_computer_use"
    assert kit_logging._NOISY_THIRD_PARTY_LOGGERS == NOISY
    assert kit_logging._QUIETED_CLIENT_LOGGERS == QUIETED
    assert observability.__doc__ == ("Observability module \u2014 structured logging, retries, and optional "
                                     "OpenTelemetry.")
    assert observability.__all__ == ["configure_logging", "get_logger"]
    assert observability.get_logger is kit_logging.get_logger
    assert observability.configure_logging is kit_logging.configure_logging


def test_processor_chain_order():
    renderer = structlog.processors.JSONRenderer()
    chain = kit_logging._processors(renderer, False)
    assert chain[0] is structlog.contextvars.merge_contextvars
    assert chain[1] is structlog.processors.add_log_level
    assert isinstance(chain[2], structlog.processors.TimeStamper) and chain[2].fmt == "iso"
    assert isinstance(chain[3], structlog.processors.StackInfoRenderer)
    assert chain[4] is kit_logging._render_exc_info_masked
    assert chain[5] is renderer and len(chain) == 6
    with_pii = kit_logging._processors(renderer, True)
    assert len(with_pii) == 7 and with_pii[5].__name__ == "_mask_pii" and with_pii[6] is renderer


# ---- get_logger ---------------------------------------------------------------------------------


def test_get_logger_configures_an_unconfigured_process(capture):
    structlog.reset_defaults()
    kit_root = logging.getLogger("tolva_computer_use")
    kit_root.handlers[:] = [capture]
    kit_root.setLevel(logging.NOTSET)
    root_handlers = list(logging.getLogger().handlers)
    noisy_before = {name: logging.getLogger(name).level for name in NOISY}

    log = kit_logging.get_logger("client")

    assert structlog.is_configured()
    assert kit_root.level == logging.INFO
    assert len(null_handlers()) == 1
    assert logging.getLogger().handlers == root_handlers
    assert {name: logging.getLogger(name).level for name in NOISY} == noisy_before
    chain = structlog.get_config()["processors"]
    assert isinstance(chain[-1], structlog.dev.ConsoleRenderer) and len(chain) == 6
    log.info("client_created", attempt=2)
    (record,) = capture.records
    assert record.name == "tolva_computer_use.client"
    assert "client_created" in record.getMessage() and "component" in record.getMessage()
    log.debug("below_info")
    assert len(capture.records) == 1


def test_get_logger_never_reconfigures():
    kit_logging.configure_logging(settings(fmt="json"))
    before = structlog.get_config()
    kit_logging.get_logger("session")
    kit_logging.get_logger("sandbox.local")
    after = structlog.get_config()
    assert after["processors"] is before["processors"]
    assert after["wrapper_class"] is before["wrapper_class"]


def test_application_configuration_is_kept_until_configure_logging(capture):
    structlog.reset_defaults()
    seen = []

    def app_renderer(logger, method, event_dict):
        seen.append(dict(event_dict))
        return "app:" + event_dict["event"]

    structlog.configure(processors=[app_renderer], logger_factory=structlog.stdlib.LoggerFactory())
    logging.getLogger("tolva_computer_use").setLevel(logging.INFO)
    log = kit_logging.get_logger("agent")
    assert structlog.get_config()["processors"] == [app_renderer]
    log.info("step")
    assert seen == [{"component": "agent", "event": "step"}]
    assert capture.records[-1].getMessage() == "app:step"

    kit_logging.configure_logging(settings(fmt="json"))
    log.info("step")
    assert json.loads(capture.records[-1].getMessage())["component"] == "agent"


def test_get_logger_refuses_a_non_text_component():
    with pytest.raises(TypeError, match="str"):
        kit_logging.get_logger(3)


# ---- configure_logging --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, level",
    [("debug", logging.DEBUG), ("DEBUG", logging.DEBUG), ("Warning", logging.WARNING), ("error", logging.ERROR),
     ("verbose", logging.INFO), ("", logging.INFO)],
)
def test_level_names_are_matched_without_case(name, level):
    kit_logging.configure_logging(settings(level=name))
    assert logging.getLogger("tolva_computer_use").level == level


@pytest.mark.parametrize(
    "fmt, renderer",
    [("json", structlog.processors.JSONRenderer), ("console", structlog.dev.ConsoleRenderer),
     ("JSON", structlog.dev.ConsoleRenderer), ("yaml", structlog.dev.ConsoleRenderer)],
)
def test_only_json_selects_the_json_renderer(fmt, renderer):
    kit_logging.configure_logging(settings(fmt=fmt))
    assert type(structlog.get_config()["processors"][-1]) is renderer


def test_second_configuration_governs_existing_loggers(capture, monkeypatch):
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", [])
    log = kit_logging.get_logger("stream")

    kit_logging.configure_logging(settings(level="WARNING", fmt="console"))
    (basic_handler,) = root.handlers
    assert basic_handler.formatter._fmt == "%(message)s"
    assert root.level == logging.WARNING

    kit_logging.configure_logging(settings(level="DEBUG", fmt="json"))
    assert root.handlers == [basic_handler] and root.level == logging.WARNING
    assert len(null_handlers()) == 1
    log.debug("queued", size=3)
    assert capture.line()["event"] == "queued"
    assert capture.line()["level"] == "debug"


def test_outside_loggers_are_quietened_above_debug_only():
    def levels():
        return {n: logging.getLogger(n).level for n in NOISY + QUIETED}

    for name in NOISY + QUIETED:
        logging.getLogger(name).setLevel(logging.NOTSET)
    kit_logging.configure_logging(settings(level="DEBUG"))
    assert set(levels().values()) == {logging.NOTSET}
    # A client library whose every warning is a failure the kit reports itself says only what is critical.
    quietened = {**dict.fromkeys(NOISY, logging.WARNING), **dict.fromkeys(QUIETED, logging.CRITICAL)}
    kit_logging.configure_logging(settings(level="ERROR"))
    assert levels() == quietened
    kit_logging.configure_logging(settings(level="DEBUG"))
    assert levels() == quietened


# ---- where the lines go: colours only on a terminal, no request lines of the model client ----------


def open_stream(kind, tmp_path):
    """A text stream of the kind named, and a function giving the bytes written to it so far."""
    if kind == "terminal":
        reader, writer = os.openpty()
    elif kind == "pipe":
        reader, writer = os.pipe()
    else:
        writer = os.open(tmp_path / "log.txt", os.O_WRONLY | os.O_CREAT)
        reader = os.open(tmp_path / "log.txt", os.O_RDONLY)
    os.set_blocking(reader, False)
    stream = open(writer, "w", buffering=1, closefd=True)

    def written():
        try:
            return os.read(reader, 1 << 16)
        except BlockingIOError:
            return b""

    return stream, written, lambda: (stream.close(), os.close(reader))


@pytest.mark.parametrize("configured_by", ["configure_logging", "the first logger"])
@pytest.mark.parametrize("kind, environment, coloured", [
    ("terminal", {}, True),
    ("pipe", {}, False),
    ("file", {}, False),
    ("terminal", {"NO_COLOR": "1"}, False),
    ("pipe", {"FORCE_COLOR": "1"}, True),
])
def test_console_lines_are_coloured_only_on_a_terminal(tmp_path, monkeypatch, configured_by, kind, environment,
                                                       coloured):
    for name in ("NO_COLOR", "FORCE_COLOR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    stream, written, close = open_stream(kind, tmp_path)
    root = logging.getLogger()
    root.handlers[:] = [logging.StreamHandler(stream)]
    try:
        if configured_by == "configure_logging":
            kit_logging.configure_logging(settings(fmt="console"))
        else:
            structlog.reset_defaults()
            logging.getLogger("tolva_computer_use").setLevel(logging.NOTSET)
        kit_logging.get_logger("client").warning("colour_probe", attempt=2)
        text = written()
    finally:
        close()
    assert b"colour_probe" in text
    assert (b"\x1b[" in text) is coloured


@pytest.fixture
def model_service():
    """A loopback service answering every request with an empty model list."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps({"object": "list", "data": []}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/v1"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.parametrize("level, logged", [("INFO", False), ("DEBUG", True)])
def test_the_model_clients_requests_are_not_logged_above_debug(model_service, monkeypatch, level, logged):
    import openai

    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", [])
    # As in a fresh process: no level of their own before the kit's configuration.
    for name in kit_logging._NOISY_THIRD_PARTY_LOGGERS:
        logging.getLogger(name).setLevel(logging.NOTSET)
    kit_logging.configure_logging(settings(level=level))
    seen = []

    class Everything(logging.Handler):
        def emit(self, record):
            seen.append(record)

    root.addHandler(Everything(logging.DEBUG))

    async def ask():
        async with openai.AsyncOpenAI(api_key="sk-loopback", base_url=model_service) as client:
            await client.models.list()

    asyncio.run(ask())
    requests = [r for r in seen if "HTTP Request" in r.getMessage()]
    assert bool(requests) is logged


def test_a_call_below_the_level_runs_no_processor(capture, monkeypatch):
    fake = FakePiiLibrary(monkeypatch)
    kit_logging.configure_logging(settings(level="INFO", pii=True))
    kit_logging.get_logger("client").debug("hidden", detail="x")
    assert fake.masked == [] and capture.records == []


# ---- secret masking -----------------------------------------------------------------------------


def test_line_fields_masked_with_types_and_order_kept(capture, active):
    kit_logging.configure_logging(settings())
    active({"key": "sk-live-123", "pw": "hunter2"})
    log = kit_logging.get_logger("client")
    log.info(
        "sk-live-123 used",
        token="sk-live-123",
        note="password hunter2, key sk-live-123",
        count=7,
        ratio=0.5,
        ok=True,
        nothing=None,
        items=["hunter2", 5, ("sk-live-123", "plain")],
        headers={"sk-live-123": "Bearer sk-live-123", "n": 1, "z": 2},
    )
    line = capture.line()
    assert list(line)[:9] == ["component", "token", "note", "count", "ratio", "ok", "nothing", "items", "headers"]
    assert line["event"] == "*** used"
    assert line["token"] == "***"
    assert line["note"] == "password ***, key ***"
    assert (line["count"], line["ratio"], line["ok"], line["nothing"]) == (7, 0.5, True, None)
    assert line["items"] == ["***", 5, ["***", "plain"]]
    # A secret used as a key is masked too; the keys keep their order.
    assert list(line["headers"].items()) == [("***", "Bearer ***"), ("n", 1), ("z", 2)]


def test_lines_outside_a_run_are_not_copied_or_changed():
    """In a process of its own: credentials that other tests' settings or telemetry registered are masked
    in every line of their process, which then takes a copy of each."""
    script = (
        "from tolva_computer_use.observability import logging as kit_logging\n"
        "line = {'event': 'e', 'nested': {'a': ['b']}}\n"
        "assert kit_logging._render_exc_info_masked(None, 'info', line) is line\n"
        "assert line == {'event': 'e', 'nested': {'a': ['b']}}\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_secret_values_of_the_calling_context_only(capture, active, run):
    import asyncio

    kit_logging.configure_logging(settings())
    log = kit_logging.get_logger("agent")

    async def task(name, value):
        token = sd.activate_sensitive_values({"k": value})
        structlog.contextvars.bind_contextvars(session_id=name)
        await asyncio.sleep(0)
        log.info("step", text=f"{name} uses alpha-secret and beta-secret")
        sd.deactivate_sensitive_values(token)

    async def main():
        await asyncio.gather(task("a", "alpha-secret"), task("b", "beta-secret"))

    run(main())
    lines = {line["session_id"]: line["text"] for line in capture.lines()}
    assert lines == {"a": "a uses *** and beta-secret", "b": "b uses alpha-secret and ***"}


def raise_captured():
    """An SDK error built while a run's secret is active, chained from the raw failure."""
    token = sd.activate_sensitive_values({"k": "run-secret-42"})
    try:
        try:
            raise ConnectionError("provider said run-secret-42 is invalid")
        except ConnectionError as raw:
            raise E.InternalError() from raw
    except E.InternalError as error:
        return error
    finally:
        sd.deactivate_sensitive_values(token)


@pytest.mark.parametrize("form", ["exception", "triple", "true-in-handler"])
def test_logged_error_masks_the_secrets_its_chain_captured(capture, form):
    kit_logging.configure_logging(settings())
    log = kit_logging.get_logger("agent_runner")
    error = raise_captured()
    assert sd.active_sensitive_values() == ()
    if form == "exception":
        log.warning("failed", exc_info=error, detail="run-secret-42")
    elif form == "triple":
        log.warning("failed", exc_info=(type(error), error, error.__traceback__), detail="run-secret-42")
    else:
        try:
            raise error
        except E.InternalError:
            log.warning("failed", exc_info=True, detail="run-secret-42")
    line = capture.line()
    assert "exc_info" not in line
    assert "ConnectionError: provider said *** is invalid" in line["exception"]
    assert "run-secret-42" not in line["exception"]
    assert line["detail"] == "***"


def test_exc_info_true_outside_a_handler_masks_active_values_only(capture, active):
    kit_logging.configure_logging(settings())
    error = raise_captured()
    active({"k": "active-value"})
    kit_logging.get_logger("client").info("e", exc_info=True, a="active-value", b="run-secret-42")
    line = capture.line()
    assert (line["a"], line["b"]) == ("***", "run-secret-42")
    assert "exception" not in line
    assert "run-secret-42" in str(error.__cause__)


@pytest.mark.parametrize(
    "exc_info, expected",
    [(None, None), (False, None), (0, None), ((None, None, None), None), (True, None)],
)
def test_logged_exception_without_an_exception(exc_info, expected):
    assert kit_logging._logged_exception(exc_info) is expected


def test_logged_exception_forms():
    error = ValueError("x")
    assert kit_logging._logged_exception(error) is error
    assert kit_logging._logged_exception((ValueError, error, None)) is error
    try:
        raise error
    except ValueError:
        assert kit_logging._logged_exception(True) is error
        assert kit_logging._logged_exception("yes") is error


class Opaque:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return f"Opaque({self.text!r})"


@pytest.mark.parametrize(
    "value, rendered",
    [
        pytest.param(b"auth=sk-live-123", "b'auth=***'", id="bytes"),
        pytest.param(ValueError("key sk-live-123 refused"), "ValueError('key *** refused')", id="exception"),
        pytest.param(Opaque("sk-live-123"), "Opaque('***')", id="object"),
        pytest.param(frozenset(["sk-live-123"]), "frozenset({'***'})", id="frozenset"),
        pytest.param(Opaque("pa\\ss"), "Opaque('***')", id="backslash-escaped-in-repr"),
        pytest.param(Opaque("it's \"q\""), "Opaque('***')", id="quotes-escaped-in-repr"),
        pytest.param("caf\u00e9-key".encode(), "b'***'", id="non-ascii-escaped-in-bytes"),
        pytest.param([Opaque("sk-live-123")], ["Opaque('***')"], id="nested-object"),
    ],
)
def test_non_text_values_never_leak_a_secret(capture, active, value, rendered):
    kit_logging.configure_logging(settings())
    active({"a": "sk-live-123", "b": "pa\\ss", "c": "it's \"q\"", "d": "caf\u00e9-key"})
    kit_logging.get_logger("client").info("e", value=value)
    assert capture.line()["value"] == rendered


def test_non_text_values_without_secrets_render_as_before(capture, active):
    kit_logging.configure_logging(settings())
    active({"a": "sk-live-123"})
    value = Opaque("harmless")
    line = kit_logging._render_exc_info_masked(None, "info", {"event": "e", "value": value, "raw": b"x"})
    assert line["value"] is value and line["raw"] == b"x"


def test_masking_a_self_referencing_line_ends(active):
    active({"a": "sk-live-123"})
    loop = ["sk-live-123"]
    loop.append(loop)
    shared = {"k": "sk-live-123"}
    holder = ([loop],)
    loop.append(holder)
    line = {"event": "e", "loop": loop, "twice": [shared, shared]}
    out = kit_logging._render_exc_info_masked(None, "info", line)
    assert out["loop"][0] == "***" and out["loop"][1] is out["loop"]
    assert out["twice"][0] is out["twice"][1] and out["twice"][0] == {"k": "***"}
    assert loop[0] == "sk-live-123" and shared == {"k": "sk-live-123"}


def test_nesting_deeper_than_any_stack_is_masked(active):
    active({"a": "sk-live-123"})
    deep = "sk-live-123"
    for _ in range(200_000):
        deep = [{"k": (deep,)}]
    out = kit_logging._render_exc_info_masked(None, "info", {"event": "e", "deep": deep})["deep"]
    for _ in range(200_000):
        out = out[0]["k"][0]
    assert out == "***"


def test_mask_strings_walks_text_only():
    class Text(str):
        pass

    line = {"event": Text("abc"), "n": 1, "b": b"abc", "t": ("abc", ["abc"]), "m": {"abc": "abc"}}
    out = kit_logging._mask_strings(line, lambda s: s.upper())
    assert out == {"event": "ABC", "n": 1, "b": b"abc", "t": ("ABC", ["ABC"]), "m": {"abc": "ABC"}}
    assert type(out["t"]) is tuple and out is not line and line["m"] == {"abc": "abc"}


# ---- the records of the client libraries the kit drives -------------------------------------------

# A key or a typed text as a server may echo it: a newline, a backslash, a quote, a letter outside ASCII.
ECHOED = 'Zq7\\K"\u00fcpW3\nnext'


@pytest.fixture
def library_records():
    """What a default logging set-up prints of a client library's logger: each record formatted by a
    plain Formatter, traceback included; the records themselves too."""
    logger = logging.getLogger("opensandbox.adapters.sandboxes_adapter")
    printed, records = [], []

    class Printing(logging.Handler):
        def emit(self, record):
            records.append(record)
            printed.append(logging.Formatter().format(record))

    handler = Printing(logging.DEBUG)
    logger.addHandler(handler)
    with logger_level(logger.name, logging.DEBUG):
        yield logger, printed, records
    logger.removeHandler(handler)


def in_handler(exc):
    try:
        raise exc
    except BaseException as caught:
        return caught


@pytest.mark.parametrize("log, failure", [
    (lambda logger: logger.warning("refused key %s (%r)", ECHOED, ECHOED), None),
    (lambda logger: logger.warning(f"Failed to create sandbox: {json.dumps({'detail': ECHOED})}"), None),
    (lambda logger: logger.error("Failed to run command", exc_info=in_handler(ValueError(f"body {ECHOED!r}"))),
     ValueError),
    # A failure whose text comes from a field of its own, not from its arguments.
    (lambda logger: logger.error("Failed to read file", exc_info=in_handler(OSError(2, "No such file", ECHOED))),
     FileNotFoundError),
], ids=["arguments", "formatted", "exception", "exception-field"])
def test_a_client_librarys_records_are_masked_with_the_secrets_of_their_context(library_records, active, log,
                                                                                failure):
    from support.secrets import assert_masked

    logger, printed, records = library_records
    active(ECHOED)
    log(logger)
    (record,) = records
    assert_masked(printed[0], ECHOED)
    assert "***" in printed[0]
    # The failure itself still goes to the handlers, for those that report it (Sentry).
    assert (type(record.exc_info[1]) if record.exc_info else None) is failure


def test_a_record_of_a_failure_of_the_kit_is_masked_with_the_secrets_it_captured(library_records):
    logger, printed, records = library_records
    error = raise_captured()
    logger.error("the kit failed", exc_info=error)
    assert "ConnectionError: provider said *** is invalid" in printed[0] and "run-secret-42" not in printed[0]


def test_a_record_without_secrets_is_left_as_it_was_made(library_records, active):
    logger, printed, records = library_records
    arguments = ("nothing secret", 42)
    logger.warning("plain %s %d", *arguments)
    active("alpha-secret")
    logger.warning("kept as %s", "given")
    first, second = records
    assert (first.msg, first.args) == ("plain %s %d", arguments)
    assert (second.msg, second.args) == ("kept as %s", ("given",))


def test_the_kits_own_records_are_left_to_its_processors(capture, active):
    kit_logging.configure_logging(settings())
    active("alpha-secret")
    kit_logging.get_logger("sandbox").warning("e", detail="alpha-secret")
    (record,) = capture.records
    assert json.loads(record.msg)["detail"] == "***" and record.args == ()


# ---- the kit's credentials, in the records of every thread -------------------------------------------

def on_a_plain_thread(log):
    thread = threading.Thread(target=log)
    thread.start()
    thread.join()


def in_run_in_executor(log):
    async def main():
        await asyncio.get_running_loop().run_in_executor(None, log)
    asyncio.run(main())


def in_a_pool_job(log):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pool.submit(log).result()


def on_the_callers_thread(log):
    log()


def basic(user, password, encoding="utf-8"):
    return base64.b64encode(f"{user}:{password}".encode(encoding)).decode()


QUOTED = urllib.parse.quote(ECHOED, safe="")


@pytest.mark.parametrize("where", [on_a_plain_thread, in_run_in_executor, in_a_pool_job, on_the_callers_thread])
@pytest.mark.parametrize("fields, secrets, echoed", [
    ({"openai_api_key": ECHOED}, [ECHOED], f"key {ECHOED!r}"),
    ({"otel_headers": {"authorization": ECHOED}}, [ECHOED], json.dumps({"authorization": ECHOED})),
    # "<scheme> <credential>": a service's refusal quotes the credential alone.
    ({"otel_headers": {"authorization": f"Bearer {ECHOED}"}}, [ECHOED], f"invalid token {ECHOED!r}"),
    # An endpoint's user information as written, as a library reads it, and as HTTP Basic sends it.
    ({"opensandbox_url": f"http://tolva:{QUOTED}@osb.invalid:8080"}, [ECHOED, QUOTED],
     f"to tolva:{QUOTED}@osb.invalid:8080 as {ECHOED} (Basic {basic('tolva', ECHOED)}, "
     f"{basic('tolva', ECHOED, 'latin-1')})"),
    ({"sentry_dsn": "https://k3y-Zq7pW3@o1.ingest.invalid/1"}, ["k3y-Zq7pW3"], "dsn key k3y-Zq7pW3"),
], ids=["api key", "header", "header's credential", "user information", "dsn"])
def test_the_settings_credentials_are_masked_in_records_made_anywhere(library_records, where, fields, secrets,
                                                                      echoed):
    """From the moment settings hold a credential, a record that shows it is masked whatever thread
    makes it: a library's own threads and an executor's workers run outside every context of the kit."""
    from tolva_computer_use.config import TolvaComputerUseConfig

    from support.secrets import assert_masked

    logger, printed, records = library_records
    config = TolvaComputerUseConfig(**fields)  # noqa: F841 - the credentials live as long as the settings
    where(lambda: logger.warning("refused %s", echoed))
    (text,) = printed
    assert "***" in text
    assert_masked(text, *secrets)
    assert not {form for form in (basic("tolva", ECHOED), basic("tolva", ECHOED, "latin-1")) if form in text}


class Owner:
    """What credentials are registered for in a test: they go with it."""


def test_a_credential_on_a_source_line_of_a_logged_traceback_is_masked(library_records):
    """An application that writes a key into its code shows it in the source lines of a traceback,
    which no masking of the exception reaches."""
    logger, printed, records = library_records
    owner = Owner()
    sd._register_credentials(owner, ["sk-hard-coded-0042"])
    try:
        raise ValueError("refused")  # the key was sk-hard-coded-0042
    except ValueError:
        logger.error("call failed", exc_info=True)
    (text,) = printed
    assert "# the key was ***" in text and "sk-hard-coded-0042" not in text


def pydantic_refusal(key):
    """The error pydantic raises for a model given the key in a field of another type."""
    import pydantic

    class Order(pydantic.BaseModel):
        quantity: int

    try:
        Order(quantity=key)
    except pydantic.ValidationError as error:
        return error


def shortened_by_pydantic(key):
    """What pydantic's error shows of the key: its repr's first 25 and last 24 bytes, whole characters."""
    whole = repr(key).encode()
    head, tail = 25, len(whole) - 24
    while whole[head] & 0xC0 == 0x80:
        head -= 1
    while whole[tail] & 0xC0 == 0x80:
        tail += 1
    return whole[1:head].decode() + "..." + whole[tail:-1].decode()


# Long keys (the shortened forms of a short one are the key whole), with a backslash, a quote and a
# letter outside ASCII at the head, the middle or the tail.
LONG_KEYS = ["sk-proj-Canary9RoadsQw3Rty0o0pAsDfGhJkLzXcVbNm1T9x", 'sk-\\"\u00fc-' + "Rq8w" * 12,
             "Rq8w" * 6 + 'q\\"\u00fc' + "Rq8w" * 6, "Rq8w" * 12 + '-\\"\u00fc']


@pytest.mark.parametrize("key", LONG_KEYS, ids=["ascii", "head", "middle", "tail"])
@pytest.mark.parametrize("log", [
    lambda logger, key: logger.warning("settings refused: %s", pydantic_refusal(key)),
    lambda logger, key: logger.error("settings refused", exc_info=pydantic_refusal(key)),
    lambda logger, key: logger.warning("called with %s", reprlib.repr(key)),
], ids=["pydantic's error as an argument", "pydantic's error in a traceback", "reprlib"])
def test_a_credential_shortened_as_a_long_value_is_masked(library_records, key, log):
    logger, printed, records = library_records
    shortened = {shortened_by_pydantic(key), reprlib.repr(key)[1:-1]}
    assert {form for form in shortened if "..." in form and key not in form}, "the key was not shortened"
    owner = Owner()
    sd._register_credentials(owner, [key])
    log(logger, key)
    (text,) = printed
    assert "***" in text and not {form for form in shortened if form in text}
    del owner


def test_credentials_stay_masked_for_as_long_as_their_owner_lives(library_records):
    """A settings object's credentials go with it; those registered for the process stay."""
    from tolva_computer_use.config import TolvaComputerUseConfig

    logger, printed, records = library_records
    config = TolvaComputerUseConfig(openai_api_key="sk-owned-by-settings")
    sd._register_credentials(None, ["process-wide-credential"])
    logger.warning("%s %s", "sk-owned-by-settings", "process-wide-credential")
    del config
    gc.collect()
    logger.warning("%s %s", "sk-owned-by-settings", "process-wide-credential")
    assert printed == ["*** ***", "sk-owned-by-settings ***"]


def test_a_credential_of_a_few_characters_leaves_the_processs_other_records_as_they_are(library_records):
    """Masked in every record, a value of a few characters would garble ordinary words ("Traceback")."""
    logger, printed, records = library_records
    owner = Owner()
    sd._register_credentials(owner, ["k", "pw", "abcde", "abcdef", "ключик"])
    logger.warning("Traceback of the pw step: abcde abcdef ключик")
    assert printed == ["Traceback of the pw step: abcde *** ***"]


# ---- personal data ------------------------------------------------------------------------------


class FakePiiLibrary:
    """Stands in for the observability library's masker module and records how it is used."""

    def __init__(self, monkeypatch):
        self.built = []
        self.masked = []
        fake = self

        class RegexLoggerHandler:
            def __init__(self, **kwargs):
                fake.built.append(kwargs)

            def process_message_using_regex(self, text):
                fake.masked.append(text)
                return text.replace("alice@example.com", "<email>")

        module = types.ModuleType("tolva_observability.logs.regex_pii_logger_handler")
        module.RegexLoggerHandler = RegexLoggerHandler
        monkeypatch.setitem(sys.modules, "tolva_observability.logs.regex_pii_logger_handler", module)


def test_personal_data_masked_after_secrets_with_the_library(capture, active):
    kit_logging.configure_logging(settings(pii=True))
    active({"k": "bob@example.com"})
    kit_logging.get_logger("client").info("mail", to="alice@example.com", cc=["bob@example.com"], n=4)
    line = capture.line()
    assert line["to"] == "[EMAIL]" and line["cc"] == ["***"] and line["n"] == 4


def test_personal_data_processor_built_once_per_configuration(capture, monkeypatch):
    fake = FakePiiLibrary(monkeypatch)
    kit_logging.configure_logging(settings(pii=False))
    kit_logging.get_logger("client").info("e", to="alice@example.com")
    assert fake.built == [] and capture.lines()[-1]["to"] == "alice@example.com"

    kit_logging.configure_logging(settings(pii=True))
    log = kit_logging.get_logger("client")
    log.info("e", to="alice@example.com")
    log.info("e", to="alice@example.com")
    assert fake.built == [{"pii_regex_process_enabled": True}]
    assert capture.lines()[-1]["to"] == "<email>"


def test_missing_library_leaves_secret_masking_only(capture, active, monkeypatch):
    hide_pii_library(monkeypatch)
    assert kit_logging.pii_masker() is None
    kit_logging.configure_logging(settings(pii=True))
    assert len(structlog.get_config()["processors"]) == 6
    active({"k": "sk-live-123"})
    kit_logging.get_logger("client").info("e", to="alice@example.com", key="sk-live-123")
    line = capture.line()
    assert (line["to"], line["key"]) == ("alice@example.com", "***")


def test_pii_masker_builds_a_new_handler_per_call():
    first, second = kit_logging.pii_masker(), kit_logging.pii_masker()
    assert first.__self__ is not second.__self__
    assert first.__self__.pii_regex_process_enabled is True
    assert first("write to alice@example.com") == "write to [EMAIL]"


class BrokenLookup(types.ModuleType):
    """A masker module whose attribute lookup fails with something other than AttributeError."""

    def __getattr__(self, name):
        raise RuntimeError("half-installed library")


@pytest.mark.parametrize(
    "module, outcome",
    [
        pytest.param(None, None, id="module-missing"),
        pytest.param(types.ModuleType(PII_MODULES[-1]), None, id="class-missing"),
        pytest.param(BrokenLookup(PII_MODULES[-1]), RuntimeError, id="lookup-fails"),
    ],
)
def test_pii_masker_only_treats_a_missing_library_as_absent(monkeypatch, module, outcome):
    monkeypatch.setitem(sys.modules, PII_MODULES[-1], module)
    if outcome is None:
        assert kit_logging.pii_masker() is None
    else:
        with pytest.raises(outcome, match="half-installed"):
            kit_logging.pii_masker()


def test_other_import_failures_propagate(monkeypatch):
    module = types.ModuleType("tolva_observability.logs.regex_pii_logger_handler")

    class RegexLoggerHandler:
        def __init__(self, **kwargs):
            raise RuntimeError("broken build")

    module.RegexLoggerHandler = RegexLoggerHandler
    monkeypatch.setitem(sys.modules, "tolva_observability.logs.regex_pii_logger_handler", module)
    with pytest.raises(RuntimeError, match="broken build"):
        kit_logging.configure_logging(settings(pii=True))


# ---- context variables --------------------------------------------------------------------------


def test_bound_context_reaches_every_component(capture):
    kit_logging.configure_logging(settings())
    structlog.contextvars.bind_contextvars(session_id="s-1", task_id="t-9")
    kit_logging.get_logger("client").info("a")
    kit_logging.get_logger("sandbox").warning("b")
    for line, component in zip(capture.lines(), ["client", "sandbox"]):
        assert (line["session_id"], line["task_id"], line["component"]) == ("s-1", "t-9", component)
    assert [r.name for r in capture.records] == ["tolva_computer_use.client", "tolva_computer_use.sandbox"]


# ---- start-up, in a fresh interpreter -----------------------------------------------------------

STARTUP_CHILD = """
import json, logging, sys
import structlog
if sys.argv[1] == "app-first":
    structlog.configure(processors=[structlog.processors.KeyValueRenderer()])
if sys.argv[1] == "library-hidden":
    sys.modules["tolva_observability"] = None
import tolva_computer_use
from tolva_computer_use.observability import configure_logging, get_logger
kit_root = logging.getLogger("tolva_computer_use")
out = {
    "configured": structlog.is_configured(),
    "renderer": type(structlog.get_config()["processors"][-1]).__name__,
    "chain": len(structlog.get_config()["processors"]),
    "kit_level": kit_root.level,
    "kit_handlers": [type(h).__name__ for h in kit_root.handlers],
    "root_handlers": len(logging.getLogger().handlers),
    "library_loaded": "tolva_observability" in sys.modules and sys.modules["tolva_observability"] is not None,
}
if sys.argv[1] == "library-hidden":
    class Settings:
        log_level, log_format, pii_redaction_enabled = "INFO", "json", True
    configure_logging(Settings())
    get_logger("client").info("ready", to="alice@example.com")
print(json.dumps(out))
"""


def startup(mode):
    import subprocess

    result = subprocess.run([sys.executable, "-c", STARTUP_CHILD, mode], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout), result.stderr


def test_importing_the_kit_configures_logging_once():
    out, _ = startup("plain")
    assert out == {"configured": True, "renderer": "ConsoleRenderer", "chain": 6, "kit_level": logging.INFO,
                   "kit_handlers": ["NullHandler"], "root_handlers": 0, "library_loaded": False}


def test_importing_the_kit_keeps_the_application_configuration():
    out, _ = startup("app-first")
    assert (out["renderer"], out["chain"], out["kit_handlers"]) == ("KeyValueRenderer", 1, [])


def test_the_kit_logs_without_the_observability_library():
    out, stderr = startup("library-hidden")
    assert out["library_loaded"] is False
    (line,) = [json.loads(text) for text in stderr.splitlines() if text.startswith("{")]
    assert (line["event"], line["to"]) == ("ready", "alice@example.com")
