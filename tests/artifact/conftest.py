import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.observability import tracing
from tolvacu_tests_kit_log import assert_masked, captured  # noqa: F401 (the tests import assert_masked from here)

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'cAn\\ary"Sécret-41'


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    token = sd.activate_sensitive_values({"CANARY": CANARY})
    yield CANARY
    sd.deactivate_sensitive_values(token)


@pytest.fixture
def kit_log():
    """The kit's logging at debug level, rendered as JSON, captured; the logging state is put back."""
    with captured() as handler:
        yield handler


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
