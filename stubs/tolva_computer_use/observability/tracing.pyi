"""Telemetry start-up, once per process, and the kit's spans."""

from contextlib import AbstractContextManager

from opentelemetry.trace import Span
from opentelemetry.util.types import AttributeValue
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability.sentry import before_breadcrumb, before_send, before_send_log

# The Sentry hooks that init_tracing hands to the Sentry client.
sentry_before_send = before_send
sentry_before_breadcrumb = before_breadcrumb
sentry_before_send_log = before_send_log

# Starts OpenTelemetry export and/or Sentry through tolva_observability when the settings ask for
# them and the library is installed; once per process.
def init_tracing(config: TolvaComputerUseConfig) -> None: ...

# A context manager running its block inside a span (None while tracing is off); each keyword
# becomes a span attribute. A failure leaving the block is recorded, masked, and raised again.
def start_span(name: str, **attrs: AttributeValue) -> AbstractContextManager[Span | None, None]: ...
