"""A credential is masked in every form it travels in, whatever kind of credential it is and whatever output
shows it.

A library quotes what it sent or was sent: an address percent-encodes a key (urllib's quote or
quote_plus, in either case of hex digit), a header carries it in Base64 or as a Basic token of
"user:password", and the writers of each output escape what they write (repr, JSON). Generated
credentials (any printable code points, with a backslash, a quote and a letter outside ASCII), given
to the kit as each kind of credential, are written in every such form into each output: the kit's
own records, an application's records (its own logger, an exception with a chained cause), the kit's
errors, task events, spans and Sentry events (as the kit's hook leaves them). None may show one in clear,
nor the Basic token of any user with it as the password, nor its MIME Base64.
"""

import base64
import datetime
import io
import json
import logging
import urllib.parse

import pytest
from hypothesis import given

from tolva_computer_use import _error_translation as translation
from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import logging as kit_logging
from tolva_computer_use.observability import sentry as hooks
from tolva_computer_use.observability import tracing
from tolva_computer_use.session.accessor import _TaskEventQueue
from tolva_computer_use.types import TaskEvent

from support.generated import share
from support.kit_log import attached, preserved_logging
from support.secrets import credentials, travelled_forms


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# How the credential reaches the kit: the settings' fields of each kind (user: the user it is the
# password of, whose "user:password" a Basic header carries), or a run's own secret value.
KINDS = {
    "model key": lambda key: {"openai_api_key": key},
    "sandbox key": lambda key: {"e2b_api_key": key},
    "object-store key": lambda key: {"object_store_secret_key": key},
    "telemetry bearer token": lambda key: {"otel_headers": {"Authorization": f"Bearer {key}"}},
    "telemetry basic token": lambda key: {"otel_headers": {"Authorization": basic("collector", key)}},
    "password in an endpoint": lambda key: {
        "opensandbox_url": f"http://tolva:{urllib.parse.quote(key, safe='')}@osb.invalid:8080"},
    "run secret": lambda key: {"sensitive_data": {"KEY": key}},
}
USERS = {"telemetry basic token": "collector", "password in an endpoint": "tolva"}


class Outputs:
    """Every output of the process, each made to show `text` once, and what came out of each."""

    def __init__(self, kit_lines, application, spans):
        self.kit_lines, self.application, self.spans = kit_lines, application, spans

    def of(self, text):
        self.kit_lines.records.clear()
        self.spans.clear()
        self.application.seek(0)
        self.application.truncate()
        out = {}

        kit_logging.get_logger("agent").warning("model_refused", detail=text)
        out["kit record"] = "\n".join(self.kit_lines.texts)

        application = logging.getLogger("billing.app")
        application.warning("the model service said: %s", text)
        raw = ConnectionError(f"401 Unauthorized: {text}")
        error = translation.translate_error(raw, operation="openai.responses", error_cls=E.AgentError)
        try:
            raise error from raw
        except E.AgentError:
            application.exception("the task failed")
        out["application record"] = self.application.getvalue()

        # The kit's error and the kit's errors chained to it, as the application prints them.
        outer = translation.reclassify(error, E.TaskFailedError)
        outer.__cause__ = error
        out["error"] = "\n".join([str(outer), repr(outer), str(error), repr(error), json.dumps(
            error.debug_info, ensure_ascii=False, default=repr)])

        queue = _TaskEventQueue(4)
        queue.put_nowait(TaskEvent(event_type="step", task_id="t", timestamp=datetime.datetime.now(datetime.UTC),
                                   reasoning=text, message=text, error=text))
        out["task event"] = repr(queue.get_nowait())

        with tracing.start_span("tolvacu.model.call", detail=text):
            pass
        out["span"] = "\n".join(span.to_json() for span in self.spans.get_finished_spans())

        # An event as Sentry's SDK hands it to the kit's hook before sending it.
        event = {"message": text, "logentry": {"message": "refused: %s", "params": [text]},
                 "exception": {"values": [{"type": "ConnectionError", "value": f"401 Unauthorized: {text}"}]},
                 "extra": {"detail": text}, "tags": {"token": text}, "breadcrumbs": {"values": [{"message": text}]}}
        out["sentry event"] = json.dumps(hooks.before_send(event, {}), ensure_ascii=False, default=repr)
        return out


@pytest.fixture
def outputs(spans):
    application = io.StringIO()
    handler = logging.StreamHandler(application)
    handler.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    with preserved_logging(), attached() as kit_lines:
        kit_logging.configure_logging(TolvaComputerUseConfig(log_format="json", pii_redaction_enabled=False))
        logging.getLogger("billing").addHandler(handler)
        try:
            yield Outputs(kit_lines, application, spans)
        finally:
            logging.getLogger("billing").removeHandler(handler)


@pytest.mark.parametrize("kind", list(KINDS))
@share(25)
@given(key=credentials)
def test_no_output_shows_a_credential_in_any_form(outputs, clean_settings_env, kind, key):
    # Besides: the Basic token of a user the kit was never told of, and MIME's Base64 (lines of 76
    # characters) of a key long enough to need more than one.
    forms = travelled_forms(key, USERS.get(kind)) | {
        base64.b64encode(f"someone-else:{key}".encode()).decode(), base64.encodebytes(key.encode()).decode().strip()}
    config = TolvaComputerUseConfig(**KINDS[kind](key))
    token = sd.activate_sensitive_values(config.sensitive_data) if kind == "run secret" else None
    try:
        shown = outputs.of("\n".join(sorted(forms)))
    finally:
        if token is not None:
            sd.deactivate_sensitive_values(token)
    assert not {(name, form) for name, text in shown.items() for form in forms if form in text}
