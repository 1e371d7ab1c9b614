"""No secret leaves the kit: one canary secret through every output path, searched as an attacker would.

The canary holds a backslash, a quote, a non-ASCII letter and a control character, so that each way of
writing it (repr with either quote, ascii(), JSON with and without ensure_ascii, bytes, unicode
escapes) differs from the others. Each case drives one output path for real (structlog rendering,
sentry-sdk with a capturing transport, the OpenTelemetry SDK, the retry policies, failure translation,
the settings' text forms) and everything that came out is searched for every form.
"""

import asyncio
import base64
import datetime
import io
import json
import logging
import os
import re
import tempfile
import time
import urllib.parse

import pytest
import sentry_sdk
import structlog
from hypothesis import given
from hypothesis import strategies as st
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from sentry_sdk.integrations.logging import LoggingIntegration

from tolva_computer_use import _error_translation as translation
from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import logging as kit_logging
from tolva_computer_use.observability import retries, tracing
from tolva_computer_use.observability import sentry as hooks
from tolva_computer_use.session.accessor import _TaskEventQueue
from tolva_computer_use.types import TaskEvent

from support.generated import share
from support.kit_log import attached, logger_level, preserved_logging
from support.ports import refusing_port
from support.secrets import CANARY, active, credentials, travelled_forms, written_forms
from support.sentry import CapturingTransport
from support.x_desktop import Terminal

NUMERIC = "7349152"
FORMS = written_forms(CANARY)
# The canary as a keyboard types it: its BEL, which no keyboard types and every provider refuses before
# any command, becomes a tab.
TYPED_CANARY = CANARY.replace("\x07", "\t")
TYPED_FORMS = written_forms(TYPED_CANARY)


def leaks(*outputs, forms=FORMS):
    """The forms of the canary found in what came out (texts, or anything JSON can write)."""
    found = set()
    for out in outputs:
        text = out if isinstance(out, str) else json.dumps(out, default=repr, ensure_ascii=False)
        found |= {form for form in forms if form in text}
        # A cut-off text must not end with the canary's beginning either.
        for form in forms:
            for cut in range(3, len(form)):
                if form[:cut] + "..." in text or form[:cut] + "\u2026" in text:
                    found.add(f"{form[:cut]}... (cut)")
    return found


@pytest.fixture
def canary_active():
    token = sd.activate_sensitive_values({"CANARY": CANARY, "PIN": NUMERIC})
    yield
    sd.deactivate_sensitive_values(token)


@pytest.fixture
def typed_canary_active():
    token = sd.activate_sensitive_values({"CANARY": TYPED_CANARY})
    yield
    sd.deactivate_sensitive_values(token)


def remembered_error():
    """A provider failure translated while the canary was active, returned after the run ended."""
    token = sd.activate_sensitive_values({"CANARY": CANARY})
    try:
        try:
            raise ConnectionError(f"refused token={CANARY!r} body={json.dumps({'key': CANARY})}")
        except ConnectionError as raw:
            error = translation.as_sdk_error(raw, operation="e2b.create", error_cls=E.SandboxProvisionError)
            error.__cause__ = raw
            return error
    finally:
        sd.deactivate_sensitive_values(token)


def grouped(error):
    """The ExceptionGroup that asyncio.TaskGroup raises around `error`."""
    async def fail():
        raise error

    async def main():
        async with asyncio.TaskGroup() as group:
            group.create_task(fail())

    with pytest.raises(ExceptionGroup) as info:
        asyncio.run(main())
    return info.value


# ---- structured logging -------------------------------------------------------------------------


@pytest.fixture
def lines():
    """Every line the kit's loggers hand the application, as its handler formats it."""
    with preserved_logging(), attached() as handler:
        yield handler


def log_everything(log):
    log.warning("provider_failed", detail=CANARY, nested={"k": [CANARY, (CANARY,)]}, raw=CANARY.encode(),
                body=json.dumps({"k": CANARY}), shown=f"{CANARY!r}", error=KeyError(CANARY))
    log.warning("mapping_keys", fields={CANARY: "value"})
    log.warning("number", pin=int(NUMERIC), pin_text=NUMERIC)
    try:
        raise remembered_error()
    except E.TolvaComputerUseError:
        log.warning("remembered", exc_info=True)
    log.warning("grouped", exc_info=grouped(remembered_error()))


@pytest.mark.parametrize("fmt", ["json", "console"])
def test_log_lines(lines, canary_active, fmt):
    kit_logging.configure_logging(TolvaComputerUseConfig(log_format=fmt, pii_redaction_enabled=False))
    log_everything(kit_logging.get_logger("leaks"))
    assert len(lines.texts) == 5
    assert not leaks(*lines.texts)
    assert not any(NUMERIC in text for text in lines.texts)


def test_log_lines_under_an_application_configuration(lines, canary_active):
    structlog.reset_defaults()
    structlog.configure(processors=[structlog.processors.format_exc_info, structlog.processors.JSONRenderer()],
                        logger_factory=structlog.stdlib.LoggerFactory())
    logging.getLogger("tolva_computer_use").setLevel(logging.INFO)
    log_everything(kit_logging.get_logger("leaks"))
    assert len(lines.texts) == 5
    assert not leaks(*lines.texts)


# ---- Sentry -------------------------------------------------------------------------------------


@pytest.fixture
def sentry():
    transport = CapturingTransport()
    # Frame variables on, under the name the installed SDK knows.
    if "include_local_variables" in sentry_sdk.consts.DEFAULT_OPTIONS:
        local_variables = {"include_local_variables": True}
    else:
        local_variables = {"data_collection": {"stack_frame_variables": True}}
    sentry_sdk.init(dsn="https://public@o1.ingest.invalid/1", transport=transport, before_send=hooks.before_send,
                    before_breadcrumb=hooks.before_breadcrumb, before_send_log=hooks.before_send_log,
                    attach_stacktrace=True, max_value_length=24, default_integrations=False,
                    integrations=[LoggingIntegration(level=logging.INFO, event_level=logging.ERROR)],
                    **local_variables)
    yield transport
    sentry_sdk.get_client().close()
    sentry_sdk.init()


def test_sentry_events(sentry):
    error = remembered_error()
    token = sd.activate_sensitive_values({"CANARY": CANARY})
    try:
        secret_local = CANARY  # noqa: F841 - a frame variable for attach_stacktrace
        with sentry_sdk.new_scope() as scope:
            scope.set_user({"email": CANARY, CANARY: "key"})
            scope.set_tag("token", CANARY)
            scope.fingerprint = [CANARY]
            scope.add_event_processor(lambda event, hint: {**event, "request": {
                "url": f"https://h/?token={CANARY}", "headers": {CANARY: "x"}}})
            logging.getLogger("app").info("breadcrumb %s", CANARY)
            logging.getLogger("app").error("in the app: %s", CANARY)
            sentry_sdk.capture_message("x" * 19 + CANARY)
    finally:
        sd.deactivate_sensitive_values(token)
    sentry_sdk.capture_exception(error)
    sentry_sdk.capture_exception(grouped(remembered_error()))
    sentry_sdk.flush()
    events = [text for text in sentry.sent if '"type":"event"' in text]
    assert len(events) == 4 and any('"type":"log"' in text for text in sentry.sent)
    assert not leaks(*sentry.sent)
    assert '"TOLVA-CUA-SANDBOX-PROVISION"' in events[-1]  # the group is grouped by the error inside


# ---- spans --------------------------------------------------------------------------------------


def test_spans(monkeypatch, canary_active):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests"))
    monkeypatch.setattr(tracing, "_enabled", True)
    with tracing.start_span(f"tolvacu.{CANARY}", detail=CANARY, body=json.dumps(CANARY)):
        pass
    error = remembered_error()
    token = sd.activate_sensitive_values({})
    try:
        with pytest.raises(E.SandboxProvisionError):
            with tracing.start_span("tolvacu.sandbox.provision"):
                raise error
        with pytest.raises(ExceptionGroup):
            with tracing.start_span("tolvacu.task"):
                raise grouped(remembered_error())
    finally:
        sd.deactivate_sensitive_values(token)
    spans = exporter.get_finished_spans()
    assert len(spans) == 3
    assert not leaks(*(span.to_json() for span in spans))
    provider.shutdown()


# ---- retries, failure translation, settings -------------------------------------------------------


def test_retry_warnings(canary_active):
    records = []
    handler = logging.Handler()
    handler.emit = lambda record: records.append(logging.Formatter().format(record))
    logger = logging.getLogger("tolva_computer_use.retries")
    logger.addHandler(handler)
    calls = []

    @retries._make_retry((E.DesktopError,), max_attempts=2, initial=0, max_wait=0, jitter=0)
    async def click():
        calls.append(1)
        raise E.DesktopError(f"click failed for {CANARY!r}")

    try:
        with pytest.raises(E.DesktopError):
            asyncio.run(click())
    finally:
        logger.removeHandler(handler)
    assert len(calls) == 2 and records
    assert not leaks(*records)


@pytest.mark.parametrize("raw", [
    ValueError(CANARY), KeyError(CANARY), ConnectionError(json.dumps({"token": CANARY})),
    RuntimeError(f"value {CANARY!r}"), UnicodeError(CANARY.encode("unicode_escape").decode()),
])
def test_failure_translation(canary_active, raw):
    error = translation.translate_error(raw, operation="op.step", error_cls=E.InternalError)
    detail = translation.failure_debug_info(E.DesktopError, operation="op.step", error_type="exit", detail=repr(raw))
    assert not leaks(str(error), repr(error), error.debug_info, detail)


@pytest.mark.parametrize("raw", [
    ValueError(f"header {CANARY.encode()!r}"), UnicodeEncodeError("ascii", CANARY, 4, 5, f"{CANARY.encode()!r}"),
])
def test_the_traceback_of_a_raised_library_error(canary_active, raw):
    try:
        raise raw
    except ValueError as caught:
        error = translation.translate_error(caught, operation="op.step", error_cls=E.InternalError)
    assert type(raw).__name__ in error.debug_info["traceback"]
    assert not leaks(str(error), error.debug_info)


def test_settings_display_forms():
    config = TolvaComputerUseConfig(
        openai_api_key=CANARY, object_store_secret_key=CANARY, object_store_endpoint=f"https://user:{CANARY}@host:9000",
        opensandbox_url=f"https://{CANARY}@sandbox.invalid/x", sentry_dsn=f"https://{CANARY}@o1.ingest.invalid/1",
        otel_exporter_endpoint=f"https://collector.invalid/v1?token={CANARY}", otel_headers={"authorization": CANARY},
        sensitive_data={"CANARY": CANARY})
    assert not leaks(repr(config), str(config), f"{config}", f"{config!r}")


# ---- task events and results ----------------------------------------------------------------------


def desktop_settings(tmp_path, **fields):
    """Settings of a run of the OpenAI agent (or the one `agent` names) on the host's desktop, against the
    loopback model service."""
    fields.setdefault("openai_api_key", "sk-loopback")
    fields.setdefault("agent", "openai")
    fields.setdefault("model", "openai/computer-use-preview")
    return TolvaComputerUseConfig(sandbox="local", artifact="local", local_artifact_dir=str(tmp_path / "artifacts"),
                                  **fields)


@pytest.fixture
def typing_terminal(x_desktop, tmp_path, monkeypatch):
    """An xterm whose typed lines land in a file, its window active, and its centre; the host claim's
    lock file in a directory of the test's own."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    window = Terminal(x_desktop, f"canary-{time.monotonic_ns()}")
    geometry = x_desktop.run("xdotool", "getwindowgeometry", "--shell", window.window).stdout
    g = dict(line.split("=") for line in geometry.split())
    window.centre = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
    yield window
    window.close()


def echoing_answers(wire, terminal):
    """A model that reads the canary off the screen and echoes it in every field it writes: its
    reasoning, a type action whose text is the secret itself, one through the placeholder, and its
    closing message in several written forms."""
    x, y = terminal.centre
    echoed = f"{TYPED_CANARY} {TYPED_CANARY!r} {json.dumps(TYPED_CANARY)} {TYPED_CANARY.encode()!r}"
    return (
        wire.response(wire.reasoning(f"The screen shows {echoed}"), wire.computer_call("c1", [
            {"type": "click", "button": "left", "x": x, "y": y},
            {"type": "type", "text": TYPED_CANARY},
            {"type": "keypress", "keys": ["enter"]},
            {"type": "type", "text": "<secret>CANARY</secret>"},
            {"type": "keypress", "keys": ["enter"]},
        ]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message(f"Typed the password {echoed}."), response_id="resp_2", use=wire.usage()),
    )


async def through_the_stream(client):
    events = [event async for event in await client.run("Type the password")]
    return events, events[-1].result


async def through_run_once(client):
    return [], await client.run_once("Type the password")


async def through_a_layer2_task(client):
    async with client.session() as session:
        await session.sandbox.prepare()
        return [], await session.task.run("Type the password")


@pytest.mark.parametrize("drive", [through_the_stream, through_run_once, through_a_layer2_task])
def test_task_events_and_results(x_desktop, typing_terminal, server, wire, clean_settings_env, tmp_path, drive):
    from tolva_computer_use import TolvaComputerUseClient

    server.answer(*echoing_answers(wire, typing_terminal))
    config = desktop_settings(tmp_path, sensitive_data={"CANARY": TYPED_CANARY})
    events, result = asyncio.run(drive(TolvaComputerUseClient(config)))
    # The typed values reached the desktop as they are.
    assert typing_terminal.wait_for_lines(2) == f"{TYPED_CANARY}\n{TYPED_CANARY}\n"
    assert result.status == "COMPLETED" and result.output.startswith("Typed the password ***")
    assert not leaks(*(repr(event) for event in events), repr(result), forms=TYPED_FORMS)
    if events:
        typed = [e.action.text for e in events if e.action is not None and e.action.type == "type"]
        assert typed == ["***", "<secret>CANARY</secret>"]
        assert any(e.reasoning and "***" in e.reasoning for e in events)


def echoing_frames(server, wire, reply, terminal, ending):
    """The Agent S framework's predictions echoing the canary in their reasoning, typing it literally and
    through its placeholder, then ending the task as `ending` ("DONE" or "FAIL") with the canary in its
    last words."""
    from support.x_desktop import SCREEN

    x, y = terminal.centre
    gx, gy = -(-x * 1920 // SCREEN[0]), -(-y * 1080 // SCREEN[1])
    echoed = f"{TYPED_CANARY} {TYPED_CANARY!r} {json.dumps(TYPED_CANARY)} {TYPED_CANARY.encode()!r}"
    for info, code in ((f"The screen shows {echoed}",
                        f"pyautogui.click({gx}, {gy}); pyautogui.write('{TYPED_CANARY}'); pyautogui.press('enter')"),
                       (f"Typing {TYPED_CANARY} again",
                        "pyautogui.write('<secret>CANARY</secret>'); pyautogui.press('enter')"),
                       ("nothing to do", None),
                       (f"Typed the password {echoed}.", ending)):
        server.answer(wire.chat_completion(reply(info, *([code] if code else []))))


@pytest.mark.parametrize("ending", ["DONE", "FAIL"])
@pytest.mark.parametrize("drive", [through_the_stream, through_a_layer2_task])
def test_an_agent_s_run(x_desktop, typing_terminal, server, wire, gui_agents, clean_settings_env, kit_log, spans,
                        tmp_path, drive, ending):
    from gui_agents.s3.agents.agent_s import reply

    from tolva_computer_use import TolvaComputerUseClient, register_agent
    from tolva_computer_use.agent.agent_s import AgentSAgent

    from support.providers import registry_restored

    echoing_frames(server, wire, reply, typing_terminal, ending)
    config = desktop_settings(tmp_path, agent="agents", model="openai/gpt-4o", agents_step_delay=0,
                              sensitive_data={"CANARY": TYPED_CANARY}, log_level="DEBUG", log_format="json")
    with registry_restored():
        register_agent("agents", AgentSAgent)
        try:
            events, result = asyncio.run(drive(TolvaComputerUseClient(config)))
            error = None
        except E.TaskFailedError as failed:
            events, result, error = [], None, failed
    # The typed values reached the desktop as they are.
    assert typing_terminal.wait_for_lines(2) == f"{TYPED_CANARY}\n{TYPED_CANARY}\n"
    outputs = [repr(event) for event in events] + [repr(result), kit_log.text()]
    failure = error or (events[-1].exception if events else None)
    if ending == "FAIL" and failure is None:  # a Layer 2 task hands its failed result back
        assert result.status == "FAILED" and result.error_code == "TOLVA-DOZ-AZUZE"
    elif ending == "FAIL":
        assert failure.debug_info["original_message"].startswith("step 3: Typed the password ***")
        outputs += [str(failure), repr(failure), json.dumps(failure.debug_info, ensure_ascii=False, default=repr)]
    else:
        assert result.status == "COMPLETED" and result.output.startswith("Typed the password ***")
    for span in spans.get_finished_spans():
        outputs.append(json.dumps(dict(span.attributes or {}), default=repr))
        outputs += [json.dumps(dict(event.attributes or {}), default=repr) for event in span.events]
    assert not leaks(*outputs, forms=TYPED_FORMS)
    if events:
        typed = [e.action.text for e in events if e.action is not None and e.action.type == "type"]
        assert typed == ["***\n", "<secret>CANARY</secret>\n"]
        assert any(e.reasoning and "***" in e.reasoning for e in events)


# ---- the Agent S agent's actions ---------------------------------------------------------------------


def test_agent_s_actions(typing_terminal, kit_log, typed_canary_active):
    """The Agent S agent's generated code read, executed on the host's desktop and described as its
    loop does: the placeholder, in its tag, as a bare name and through the clipboard, is typed as the
    canary, and neither the actions, their details, the log lines nor the refusal of code too deep to
    read show it."""
    from tolva_computer_use.agent.agent_s import _action_to_detail, _execute_action, _parse_pyautogui
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    x, y = typing_terminal.centre
    codes = [
        f"pyautogui.click({x}, {y}); pyautogui.write('<secret>CANARY</secret>'); pyautogui.press('enter')",
        "pyautogui.write('CANARY'); pyautogui.press('enter')",
        "import pyperclip; pyperclip.copy('<secret>CANARY</secret>'); pyautogui.hotkey('ctrl', 'v'); "
        "pyautogui.press('enter')",
    ]
    actions = [_parse_pyautogui(code) for code in codes]
    sandbox = LocalDesktopSandbox(None)

    async def main():
        await sandbox.provision()
        try:
            for action in actions:
                focus = action.pop("_focus", None)
                if focus:
                    await sandbox.click(focus["x"], focus["y"])
                await _execute_action(sandbox, action, {"CANARY": TYPED_CANARY})
        finally:
            await sandbox.destroy()

    asyncio.run(main())
    # The typed values reached the desktop as they are.
    assert typing_terminal.wait_for_lines(3) == f"{TYPED_CANARY}\n" * 3
    details = [_action_to_detail(action) for action in actions]
    assert [d.text for d in details] == ["<secret>CANARY</secret>\n", "CANARY\n", "<secret>CANARY</secret>\n"]
    with pytest.raises(E.AgentError) as refused:
        _parse_pyautogui(f"pyautogui.write({TYPED_CANARY!r}); " + "x" + ".y" * 200_000)
    error = refused.value
    outputs = [repr(actions), json.dumps(actions, ensure_ascii=False), repr(details), kit_log.text(), str(error),
               repr(error), json.dumps(error.debug_info, ensure_ascii=False, default=repr)]
    assert not leaks(*outputs, forms=TYPED_FORMS)


# ---- Layer 2 errors -------------------------------------------------------------------------------


@pytest.mark.parametrize("call, raised", [
    (lambda session: session.desktop.scroll(CANARY, 1), ValueError),
    (lambda session: session.task.get(CANARY), E.TaskNotFoundError),
    (lambda session: session.desktop.read_file(f"/nonexistent/{CANARY}"), E.DesktopError),
    (lambda session: session.takeover.resume(CANARY), E.TolvaComputerUseError),
])
def test_layer2_errors(x_desktop, server, clean_settings_env, kit_log, tmp_path, monkeypatch, call, raised):
    from tolva_computer_use import TolvaComputerUseClient

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    client = TolvaComputerUseClient(desktop_settings(tmp_path, sensitive_data={"CANARY": CANARY}, log_level="DEBUG",
                                                     log_format="json"))

    async def main():
        async with client.session() as session:
            await session.sandbox.prepare()
            with pytest.raises(raised) as failed:
                await call(session)
            return failed.value

    error = asyncio.run(main())
    outputs = [str(error), repr(error), repr(error.args), kit_log.text()]
    outputs += [json.dumps(getattr(error, "debug_info", None) or {}, ensure_ascii=False, default=repr)]
    outputs += [repr(getattr(error, name, None)) for name in ("filename", "filename2")]
    assert not leaks(*outputs)


# ---- a credential inside encoded text ---------------------------------------------------------------
# A header, a JSON body or a .env file sent in Base64 holds the key among other bytes: the Basic header of
# the key as the user name (base64(key + ":")), of it as the password, a body around it. Wherever it starts
# among the groups of three bytes, the letters that encode its bytes alone show it; MIME's lines may cut
# them anywhere.

ENCODINGS = {"standard": base64.b64encode, "url-safe": base64.urlsafe_b64encode, "MIME": base64.encodebytes}
URL_SAFE = str.maketrans("+/", "-_")
# A line end as the outputs write one: itself, or escaped once or twice by repr and JSON.
LINE_END = re.compile(r"\\{1,2}r\\{1,2}n|\\{1,2}n|\r?\n")
around = st.one_of(st.binary(max_size=8), st.sampled_from([b":", b"user:", b'{"k":"', b'"}\n']))


def key_letters(data, start, length, encoding):
    """The letters of `data`'s Base64 that encode only its bytes [start, start + length)."""
    letters = base64.b64encode(data).decode()[(8 * start + 5) // 6:8 * (start + length) // 6]
    return letters.translate(URL_SAFE) if encoding == "url-safe" else letters


def encoded_outputs(text, spans):
    """What each output of the process shows of `text`: the kit's record, an application's record,
    the kit's error (of a codec's failure too), a task event, a span, a Sentry event, and the
    environment of a process the kit starts with `text` in a variable of the application's."""
    out = {}
    with preserved_logging(), attached() as kit_lines:
        kit_logging.configure_logging(TolvaComputerUseConfig(log_format="json", pii_redaction_enabled=False))
        kit_logging.get_logger("agent").warning("model_refused", detail=text)
        out["kit record"] = "\n".join(kit_lines.texts)
    application = io.StringIO()
    handler = logging.StreamHandler(application)
    logger = logging.getLogger("billing.app")
    logger.addHandler(handler)
    try:
        logger.warning("sent %s as %r", text, text)
    finally:
        logger.removeHandler(handler)
    out["application record"] = application.getvalue()
    raw = ConnectionError(f"401 Unauthorized: {text}")
    error = translation.translate_error(raw, operation="openai.responses", error_cls=E.AgentError)
    out["error"] = "\n".join([str(error), repr(error), json.dumps(error.debug_info, default=repr)])
    # A codec's failure holds the whole text it worked on.
    raw = UnicodeDecodeError("utf-8", text.encode(), len(text) // 2, len(text) // 2 + 1, "invalid start byte")
    error = translation.translate_error(raw, operation="openai.responses", error_cls=E.AgentError)
    out["codec error"] = "\n".join([str(error), repr(error), json.dumps(error.debug_info, default=repr),
                                    raw.object.decode()])  # the failure itself is masked in place
    queue = _TaskEventQueue(4)
    queue.put_nowait(TaskEvent(event_type="step", task_id="t", timestamp=datetime.datetime.now(datetime.UTC),
                               reasoning=text, message=text))
    out["task event"] = repr(queue.get_nowait())
    spans.clear()
    with tracing.start_span("tolvacu.model.call", detail=text):
        pass
    out["span"] = "\n".join(span.to_json() for span in spans.get_finished_spans())
    event = {"message": text, "exception": {"values": [{"type": "ConnectionError", "value": text}]}}
    out["sentry event"] = json.dumps(hooks.before_send(event, {}), default=repr)
    os.environ["APPLICATION_UPLOAD"] = text
    try:
        out["child environment"] = json.dumps(sd._child_environment())
    finally:
        del os.environ["APPLICATION_UPLOAD"]
    return out


@pytest.mark.parametrize("encoding", list(ENCODINGS))
@pytest.mark.parametrize("kind", ["model key", "run secret"])
@share(20)
@given(key=credentials, before=around, after=around, lead=st.integers(0, 80))
def test_no_output_shows_the_letters_of_a_credential_inside_encoded_text(spans, kind, encoding, key, before, after,
                                                                         lead):
    # `lead` bytes more before it move it through MIME's lines of 76 letters.
    data = b"x" * lead + before + key.encode() + after
    letters = key_letters(data, lead + len(before), len(key.encode()), encoding)
    text = ENCODINGS[encoding](data).decode()
    config = TolvaComputerUseConfig(openai_api_key=key) if kind == "model key" else None
    with active({"KEY": key} if kind == "run secret" else {}):
        shown = encoded_outputs(text, spans)
    del config
    assert not {name for name, out in shown.items() if letters in LINE_END.sub("", out)}


# ---- the settings' own credentials ------------------------------------------------------------------

def test_a_sandbox_keeps_the_credentials_of_the_settings_it_was_built_from(monkeypatch):
    """The settings may be gone while the sandbox lives: a copy of their key under another name never
    reaches a program the sandbox starts (its clipboard's and keyboard's tools)."""
    import gc

    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    key = f"sk-{CANARY}-settings"
    monkeypatch.setenv("APPLICATION_COPY_OF_THE_KEY", key)
    sandbox = LocalDesktopSandbox(TolvaComputerUseConfig(openai_api_key=key))
    gc.collect()
    assert "APPLICATION_COPY_OF_THE_KEY" not in sd._child_environment()
    del sandbox
    gc.collect()
    # Gone with the sandbox: the application's own variable is its own again.
    assert sd._child_environment()["APPLICATION_COPY_OF_THE_KEY"] == key


# A key no HTTP header can carry (a newline), which the client refuses before anything starts, and one
# the model service echoes back in its refusal, as some services quote the key they were given. A
# header holds printable ASCII only: the canary's backslash and quote stay, its letter outside ASCII
# goes.
ASCII_CANARY = CANARY.replace("\u00fc", "u")
REFUSED_KEY = f"sk-{ASCII_CANARY.replace(chr(7), chr(10))}"
ECHOED_KEY = f"sk-echo-{ASCII_CANARY.replace(chr(7), '')}"


def refusing_service(server, wire):
    pass


def echoing_service(server, wire):
    # Also as it was sent in an address and in a header: percent-encoded and in Base64.
    sent = f"{urllib.parse.quote(ECHOED_KEY, safe='')} {base64.b64encode(ECHOED_KEY.encode()).decode()}"
    server.answer(wire.error_answer(401, f"Incorrect API key provided: {ECHOED_KEY}. Body: "
                                         f"{json.dumps({'key': ECHOED_KEY})} {ECHOED_KEY.encode()!r} sent: {sent}"))


@pytest.mark.parametrize("key, service, raised", [(REFUSED_KEY, refusing_service, E.ConfigError),
                                                  (ECHOED_KEY, echoing_service, E.TaskFailedError)])
def test_the_settings_credentials(x_desktop, server, wire, clean_settings_env, kit_log, tmp_path, monkeypatch,
                                  key, service, raised):
    from tolva_computer_use import TolvaComputerUseClient

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    service(server, wire)
    with pytest.raises(raised) as failed:
        client = TolvaComputerUseClient(desktop_settings(tmp_path, openai_api_key=key, log_level="DEBUG",
                                                         log_format="json"))
        asyncio.run(client.run_once("Look at the screen"))
    error = failed.value
    # The application's own record of the failure, traceback and chained causes included.
    application = io.StringIO()
    handler = logging.StreamHandler(application)
    logging.getLogger("application").addHandler(handler)
    try:
        logging.getLogger("application").error("the task failed: %s (%r)", error, error, exc_info=error)
    finally:
        logging.getLogger("application").removeHandler(handler)
    outputs = [str(error), repr(error), json.dumps(error.debug_info, ensure_ascii=False, default=repr),
               repr(getattr(error, "result", None)), kit_log.text(), application.getvalue()]
    assert not {(form, i) for form in travelled_forms(key) for i, out in enumerate(outputs) if form in out}


@pytest.mark.parametrize("credential, secret", [
    # The model key of the run is one a header carries.
    ({"openai_api_key": ECHOED_KEY}, ECHOED_KEY),
    *[(credential, CANARY) for credential in [
        {"anthropic_api_key": CANARY}, {"e2b_api_key": CANARY},
        {"opensandbox_api_key": CANARY}, {"object_store_secret_key": CANARY},
        {"sentry_dsn": f"https://{CANARY}@o1.ingest.invalid/1"},
        {"object_store_endpoint": f"https://user:{CANARY}@store.invalid:9000"},
        # A header's credential after its scheme, which a refusal quotes alone.
        {"otel_headers": {"Authorization": f"Bearer {CANARY}"}},
        {"otel_headers": {"Authorization": f"Basic\t {CANARY} "}},
        {"otel_headers": {"X-Api-Key": f"Token {CANARY}"}},
    ]],
])
def test_every_credential_of_the_settings_is_a_secret_of_a_client_call(clean_settings_env, kit_log, tmp_path,
                                                                       credential, secret):
    from tolva_computer_use import TolvaComputerUseClient

    client = TolvaComputerUseClient(desktop_settings(tmp_path, log_level="DEBUG", log_format="json",
                                                     **{"openai_api_key": "sk-loopback", **credential}))

    async def main():
        async with client.session() as session:
            with pytest.raises(E.TaskNotFoundError) as missing:
                await session.task.get(secret)
            return missing.value

    error = asyncio.run(main())
    assert "is not registered" in str(error)
    assert not leaks(str(error), repr(error), kit_log.text(), forms=written_forms(secret))


@pytest.mark.parametrize("headers, probe, masked", [
    # Only what follows an authentication scheme is a credential of its own, and only one long
    # enough to be one: the words of another header's value or a letter stay ordinary text.
    ({"authorization": "Bearer x"}, "box x", False),
    ({"X-Api-Key": "Token abc12"}, "abc12 run", False),
    ({"X-Api-Key": "Token abc123"}, "abc123 run", True),
    ({"x-tenant": "team a"}, "a plan", False),
    ({"x-tenant": "team alphabetical"}, "alphabetical order", False),
    ({"X-Api-Key": "bearer tok-3f9a2c"}, "tok-3f9a2c", True),
    ({"Proxy-Authorization": "Custom tok-3f9a2c"}, "tok-3f9a2c", True),
], ids=["short after a scheme", "short after a token scheme", "just long enough after a token scheme",
        "a letter of a team", "a word of a team",
        "a scheme in any header", "any scheme in an authorization header"])
def test_a_header_credential_alone_is_a_secret_only_after_a_scheme(clean_settings_env, tmp_path, headers, probe,
                                                                   masked):
    from tolva_computer_use import TolvaComputerUseClient

    client = TolvaComputerUseClient(desktop_settings(tmp_path, otel_headers=headers))

    async def main():
        async with client.session() as session:
            with pytest.raises(E.TaskNotFoundError) as missing:
                await session.task.get(f"the {probe}")
            return str(missing.value)

    text = asyncio.run(main())
    assert "is not registered" in text
    assert (probe not in text) == masked, text


E2B_OUTPUTS = r'''
import asyncio, json, logging, shlex, sys, types
from tolva_computer_use import _sensitive_data as sd, errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability.logging import configure_logging
from tolva_computer_use.sandbox.e2b import E2BSandbox

canary, typed, key, view = json.loads(sys.argv[1])
configure_logging(types.SimpleNamespace(log_level="DEBUG", log_format="json", pii_redaction_enabled=False))
logging.getLogger("tolva_computer_use").addHandler(logging.StreamHandler(sys.stderr))
sd.activate_sensitive_values({"CANARY": canary, "TYPED": typed})

async def main():
    sandbox = E2BSandbox(TolvaComputerUseConfig(e2b_api_key=key))
    await sandbox.provision()
    print(json.dumps({"id": sandbox.sandbox_id, "url": sandbox.stream_url}), flush=True)
    await sandbox.wait_for_stream_ready(0.5)
    await sandbox.write_file("/home/user/note", canary.encode())
    await sandbox.read_file("/home/user/note")
    for text in (typed, "plain " + typed[:2]):
        try:
            await sandbox.type(text)
        except E.DesktopError as error:
            print(json.dumps({"error": str(error), "debug": error.debug_info}, default=repr), file=sys.stderr)
    # The caller's own command fails with its own output; the trace line of it is the kit's.
    try:
        await sandbox.run_command("printf %s " + shlex.quote(canary) + " >&2; exit 3")
    except Exception:
        pass
    input()  # the test makes the kill fail now
    await sandbox.destroy()

asyncio.run(main())
'''


def test_e2b_outputs(e2b_service, tmp_path):
    """The E2B sandbox's own outputs: its debug trace, its log lines and its errors, with the canary
    typed, written, read and refused, and with the live view's address, which is a credential too."""
    import subprocess
    import sys

    env = {**os.environ, "TOLVACU_E2B_DEBUG": "1"}
    arguments = json.dumps([CANARY, TYPED_CANARY, e2b_service.api_key, ""])
    child = subprocess.Popen([sys.executable, "-c", E2B_OUTPUTS, arguments],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        started = json.loads(child.stdout.readline())
        e2b_service.fail("kill", 500, times=3, message=f"cannot kill: {CANARY} {e2b_service.api_key}",
                         headers={"Should-Retry": "false"})
        out, err = child.communicate("\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert f"[E2BSandbox] type(characters={len(CANARY)}, ascii=False)" in err and "sandbox_destroy_failed" in err
    assert not leaks(out, err) and not leaks(out, err, forms=TYPED_FORMS)
    assert started["url"] not in err and e2b_service.api_key not in err
    # Typed text never stood on a command line in the sandbox, in any form.
    typed = [c for c in e2b_service.commands(started["id"]) if "exit 3" not in c.line]
    assert not leaks(json.dumps([c.line for c in typed]), forms=TYPED_FORMS)
    assert not leaks(json.dumps([c.argv for c in typed]), forms=TYPED_FORMS)


def test_opensandbox_outputs(opensandbox_service, canary_active, kit_log, clean_settings_env):
    """The OpenSandbox sandbox's log lines and errors with the canary typed, echoed by a failing
    command and quoted by a refused kill, and with the server's key; typed text on no command line."""
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    service = opensandbox_service
    box = OpenSandboxComputer(TolvaComputerUseConfig(opensandbox_url=service.url, opensandbox_api_key=service.api_key,
                                                     log_level="DEBUG", log_format="json"))
    errors = []

    async def main():
        await box.provision()
        ident = box.sandbox_id
        token = sd.activate_sensitive_values({"TYPED": TYPED_CANARY})
        try:
            await box.type(TYPED_CANARY)
        finally:
            sd.deactivate_sensitive_values(token)
        try:
            await box.run_command("printf %s '" + CANARY.replace("'", "'\"'\"'") + "' >&2; exit 3")
        except E.DesktopError as error:
            errors.append(error)
        service.fail("kill", 500, times=5, message=f"cannot kill: {CANARY} {service.api_key}")
        await box.destroy()
        return ident

    ident = asyncio.run(main())
    (error,) = errors
    outputs = [str(error), repr(error), json.dumps(error.debug_info, ensure_ascii=False, default=repr),
               kit_log.text()]
    assert not leaks(*outputs) and not leaks(*outputs, forms=TYPED_FORMS)
    assert service.api_key not in "".join(outputs)
    assert "sandbox_destroy_error" in kit_log.text()
    typed = [c for c in service.commands(ident) if "exit 3" not in c.line]
    assert not leaks(json.dumps([c.line for c in typed], ensure_ascii=False), forms=TYPED_FORMS)


# A run's secret as a server may echo it back: a newline, a backslash, a quote, a letter outside ASCII.
ECHOED_SECRET = 'Zq7\\K"\u00fcpW3\nnext'


def test_opensandbox_sdk_records(opensandbox_service, clean_settings_env, monkeypatch):
    """The OpenSandbox SDK logs each failure on loggers of its own (a failed create as a warning of its
    sandboxes adapter, a failed command as errors of its command adapter, one with its traceback), which
    any logging set-up prints: a server that echoes the key and a run's secret in its answers shows
    neither there."""
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    from support.secrets import active

    service = opensandbox_service
    echo = f"refused {service.api_key!r} for {json.dumps({'text': ECHOED_SECRET})} {ECHOED_SECRET}"
    box = OpenSandboxComputer(TolvaComputerUseConfig(opensandbox_url=service.url, opensandbox_api_key=service.api_key))

    async def no_pause(seconds):
        pass

    monkeypatch.setattr(OpenSandboxComputer.provision.retry, "sleep", no_pause)
    printed, names = [], []

    class Printing(logging.Handler):
        def emit(self, record):
            names.append((record.name, record.levelname))
            printed.append(logging.Formatter().format(record))

    handler = Printing(logging.DEBUG)
    logging.getLogger().addHandler(handler)

    async def main():
        service.fail("create", 500, message=echo)
        await box.provision()
        service.fail("execd.command", 500, message=echo)
        try:
            await box.run_command("true")
        except E.DesktopError:
            pass
        await box.destroy()

    try:
        # An earlier configuration of this process may have quieted the SDK.
        with active({"TYPED": ECHOED_SECRET}), logger_level("opensandbox", logging.NOTSET):
            asyncio.run(main())
    finally:
        logging.getLogger().removeHandler(handler)
    assert ("opensandbox.adapters.sandboxes_adapter", "WARNING") in names
    assert ("opensandbox.adapters.command_adapter", "ERROR") in names
    assert any("Traceback" in text for text in printed)
    text = "\n".join(printed)
    assert service.api_key not in text and "***" in text
    assert not {form for form in written_forms(ECHOED_SECRET) if form in text}


ENDPOINT_PROGRAM = r'''
import asyncio, json, logging, sys
# The application's own logging, at debug, set up before anything is imported: the client libraries'
# transports then log each request with its address.
logging.basicConfig(level=logging.DEBUG, format="%(name)s %(levelname)s %(message)s")
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.e2b import E2BSandbox
from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

fields = json.loads(sys.argv[1])
cls = E2BSandbox if fields["sandbox"] == "e2b" else OpenSandboxComputer

async def no_pause(seconds):
    pass

cls.provision.retry.sleep = no_pause

async def main():
    try:
        await cls(TolvaComputerUseConfig(**fields)).provision()
    except Exception as error:
        print(type(error).__name__, error, file=sys.stderr)

asyncio.run(main())
'''


@pytest.mark.parametrize("sandbox", ["e2b", "opensandbox"])
def test_a_password_in_an_endpoint_stays_out_of_the_sdks_records(clean_settings_env, tmp_path, sandbox):
    """The user information of the endpoint a sandbox SDK is given (E2B reads its own from the
    environment) shows neither in the kit's lines nor in what the SDK and its transport log of each
    request, retries included."""
    import subprocess
    import sys

    with refusing_port() as port:
        address = f"127.0.0.1:{port}"
        # A newline, a backslash, a quote and a letter outside ASCII, as an address writes them.
        password, read = "pa%0A%5C%22%C3%BCss", 'pa\n\\"\u00fcss'
        url = f"http://tolva:{password}@{address}"
        env = {**os.environ, "OPENSANDBOX_DISABLE_METRICS": "1"}
        if sandbox == "e2b":
            env.update(E2B_API_URL=url, E2B_SANDBOX_URL=url)
            fields = {"sandbox": "e2b", "e2b_api_key": "e2b_unused"}
        else:
            fields = {"sandbox": "opensandbox", "opensandbox_url": url, "opensandbox_api_key": "osb-unused"}
        done = subprocess.run([sys.executable, "-c", ENDPOINT_PROGRAM, json.dumps(fields)], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1].startswith(f"SandboxProvisionError The sandbox service at http://***@{address}")
    # The transport's lines about each request came, with the address masked.
    assert f"POST http://***@{address}" in done.stderr
    found = {form for secret in (password, read) for form in written_forms(secret) if form in done.stderr}
    assert not found, done.stderr[-3000:]


def test_the_e2b_live_views_host_stays_out_of_every_record(e2b_live_view, clean_settings_env):
    """The live view's address carries its password, and its host alone names the sandbox whose view
    that password opens: neither shows in any record, the SDK's own of the start that makes the
    password included. The readiness check's transport logs the host it connects to and starts TLS
    with; in debug mode (-X dev) the event loop logs each name it resolves, from its executor's thread."""
    from tolva_computer_use.sandbox.e2b import E2BSandbox

    service = e2b_live_view
    records = []

    class Every(logging.Handler):
        def emit(self, record):
            records.append((record.name, self.format(record)))

    handler = Every(logging.DEBUG)
    root = logging.getLogger()
    root.addHandler(handler)
    sandbox = E2BSandbox(TolvaComputerUseConfig(e2b_api_key=service.api_key))

    async def main():
        await sandbox.provision()
        try:
            return sandbox.stream_url, await sandbox.wait_for_stream_ready(30.0)
        finally:
            await sandbox.destroy()

    try:
        with logger_level("", logging.DEBUG), logger_level("httpcore", logging.DEBUG), \
                logger_level("asyncio", logging.DEBUG):
            url, ready = asyncio.run(main(), debug=True)
    finally:
        root.removeHandler(handler)
    host = url.split("/")[2]
    assert ready is True and host.startswith("6080-")
    text = "\n".join(line for _, line in records)
    for needle in ("connect_tcp.started host=", "start_tls.started", "Get address info"):
        assert needle in text, needle
    assert host not in text
    password = url.rsplit("&password=", 1)[1]
    assert len(password) == 16 and password not in text
