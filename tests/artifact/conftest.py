import json
import logging
import types

import pytest
import structlog
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.observability import configure_logging, tracing

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'cAn\\ary"Sécret-41'


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    token = sd.activate_sensitive_values({"CANARY": CANARY})
    yield CANARY
    sd.deactivate_sensitive_values(token)


def written_forms(secret):
    """The ways the usual writers put `secret` into a text: as it is, as Python and JSON quote it."""
    forms = {
        secret,
        repr(secret)[1:-1],
        repr(secret + "'")[1:-2],
        ascii(secret)[1:-1],
        json.dumps(secret)[1:-1],
        json.dumps(secret, ensure_ascii=False)[1:-1],
        secret.encode("unicode_escape").decode("ascii"),
    }
    return {f for f in forms if f}


def assert_masked(text, *secrets):
    """None of `secrets` shows in `text` in any of its written forms."""
    for secret in secrets:
        for form in written_forms(secret):
            assert form not in text, f"{form!r} leaked into {text[:2000]!r}"


class Capture(logging.Handler):
    """A handler on the kit's root logger: what the application would receive."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self):
        return [json.loads(r.getMessage()) for r in self.records if r.name.startswith("tolva_computer_use.")]

    def events(self, name):
        return [line for line in self.lines() if line.get("event") == name]

    def text(self):
        return "\n".join(r.getMessage() for r in self.records)


@pytest.fixture
def kit_log():
    """The kit's logging at debug level, rendered as JSON, captured; the logging state is put back."""
    was_configured = structlog.is_configured()
    config = structlog.get_config()
    kit_root = logging.getLogger("tolva_computer_use")
    kit_level, kit_handlers = kit_root.level, list(kit_root.handlers)
    configure_logging(types.SimpleNamespace(log_level="DEBUG", log_format="json", pii_redaction_enabled=False))
    handler = Capture()
    kit_root.addHandler(handler)
    yield handler
    kit_root.removeHandler(handler)
    structlog.reset_defaults()
    if was_configured:
        structlog.configure(**config)
    kit_root.setLevel(kit_level)
    kit_root.handlers[:] = kit_handlers


@pytest.fixture
def spans(monkeypatch):
    """Tracing on, with a tracer of the test's own provider; yields the exporter to read spans from."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()
