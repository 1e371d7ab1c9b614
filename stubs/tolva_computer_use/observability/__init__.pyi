"""Observability module: structured logging, retries, and optional OpenTelemetry."""

from tolva_computer_use.observability import (
    logging as logging,
    metrics as metrics,
    retries as retries,
    sentry as sentry,
    tracing as tracing,
)
from tolva_computer_use.observability.logging import configure_logging as configure_logging, get_logger as get_logger

__all__ = ["configure_logging", "get_logger"]
