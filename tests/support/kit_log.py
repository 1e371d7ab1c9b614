"""What the kit logs, as the application's handlers receive it.

`captured()` configures the kit's logging at debug level with JSON lines and puts a capturing
handler on the kit's root logger, restoring the logging state afterwards (the `kit_log` fixture);
`attached()` only puts the handler there, for tests that configure the logging themselves.
"""
import contextlib
import json
import logging
import types

import structlog

from tolva_computer_use.observability import configure_logging


class Capture(logging.Handler):
    """A handler on the kit's root logger: what the application would receive."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, event=None):
        # The retry library's warnings (tolva_computer_use.retries) are its own plain text.
        out = [json.loads(r.getMessage()) for r in self.records
               if r.name.startswith("tolva_computer_use.") and r.name != "tolva_computer_use.retries"]
        return [line for line in out if event is None or line.get("event") == event]

    def line(self):
        """The only line logged."""
        (only,) = self.lines()
        return only

    def events(self, name):
        return [line for line in self.lines() if line.get("event") == name]

    def text(self):
        return "\n".join(r.getMessage() for r in self.records)

    @property
    def texts(self):
        """Every record as a handler's formatter writes it, traceback included."""
        return [self.format(r) for r in self.records]


@contextlib.contextmanager
def preserved_logging():
    """Puts structlog's configuration, the kit's root logger, the standard root logger and the outside
    loggers the kit quiets back as they were."""
    from tolva_computer_use.observability import logging as kit_logging

    was_configured = structlog.is_configured()
    config = structlog.get_config()
    kit_root = logging.getLogger("tolva_computer_use")
    kit_level, kit_handlers = kit_root.level, list(kit_root.handlers)
    root = logging.getLogger()
    root_level, root_handlers = root.level, list(root.handlers)
    noisy = {name: logging.getLogger(name).level
             for name in (*kit_logging._NOISY_THIRD_PARTY_LOGGERS, *kit_logging._QUIETED_CLIENT_LOGGERS)}
    try:
        yield
    finally:
        structlog.reset_defaults()
        if was_configured:
            structlog.configure(**config)
        kit_root.setLevel(kit_level)
        kit_root.handlers[:] = kit_handlers
        root.setLevel(root_level)
        root.handlers[:] = root_handlers
        for name, level in noisy.items():
            logging.getLogger(name).setLevel(level)


@contextlib.contextmanager
def logger_level(name, level):
    """Logger `name` at `level` while the block runs, its own level put back after. setLevel, never the
    attribute: it also drops what the loggers cached of the level before (an earlier configuration of
    the process that quieted a client library), which would otherwise still hold."""
    logger = logging.getLogger(name)
    before = logger.level
    logger.setLevel(level)
    try:
        yield logger
    finally:
        logger.setLevel(before)


@contextlib.contextmanager
def attached(logger="tolva_computer_use"):
    """A capturing handler on the kit's root logger (or on `logger`) while the block runs."""
    handler = Capture()
    target = logging.getLogger(logger)
    target.addHandler(handler)
    try:
        yield handler
    finally:
        target.removeHandler(handler)


@contextlib.contextmanager
def captured():
    """The kit's logging at debug level, rendered as JSON, captured; the logging state is put back."""
    with preserved_logging():
        configure_logging(types.SimpleNamespace(log_level="DEBUG", log_format="json", pii_redaction_enabled=False))
        with attached() as handler:
            yield handler
