"""Telemetry start-up (OpenTelemetry, Sentry) and personal-data masking for log lines."""

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

@dataclass(kw_only=True)
class OpenTelemetryBackendConfig:
    """Span export over OTLP: the collector endpoint, gRPC or HTTP, and the request headers."""

    endpoint: str
    use_grpc: bool = False
    headers: dict[str, str] = field(default_factory=dict, repr=False)

@dataclass(kw_only=True)
class SentryBackendConfig:
    """The Sentry client's options: DSN, environment, release, locals and the event hooks."""

    dsn: str = field(repr=False)
    environment: str | None = None
    release: str | None = None
    include_local_variables: bool = False
    before_send: Callable[..., Any] | None = None
    before_breadcrumb: Callable[..., Any] | None = None
    before_send_log: Callable[..., Any] | None = None

@dataclass(kw_only=True)
class TelemetryConfig:
    """One backend to start with init_telemetry(), with the resource attributes of the process.

    use_httpx and use_requests are accepted for compatibility; this build instruments no HTTP client.
    """

    attributes: dict[str, Any] = field(default_factory=dict)
    backend_config: OpenTelemetryBackendConfig | SentryBackendConfig
    use_httpx: bool = False
    use_requests: bool = False

# Starts the backend named by `config` for the whole process: OpenTelemetry span export over
# OTLP, installed as the global tracer provider, or the Sentry client. ImportError when the
# backend's package is not installed.
def init_telemetry(config: TelemetryConfig) -> None: ...
