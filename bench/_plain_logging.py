"""What the benchmarks of the kit's record masking share: a logger that writes through a StreamHandler
into memory, and the switch between the kit's masking and plain logging (the standard library's own
LogRecord and Handler.format, which the kit replaces)."""
import io
import logging


def make_logger(name, level):
    """A logger of its own (no propagation) writing "%(asctime)s %(levelname)s %(name)s %(message)s"
    lines into the StringIO returned beside it."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s %(message)s"))
    logger = logging.getLogger(name)
    logger.handlers[:] = [handler]
    logger.setLevel(level)
    logger.propagate = False
    return logger, stream


class Masking:
    """The kit's masking (its record factory and its formatting step) or plain logging, in turn. Made
    once the kit is imported and before any switch."""

    def __init__(self):
        self.kit_factory = logging.getLogRecordFactory()
        self.kit_format = logging.Handler.format
        assert self.kit_factory is not logging.LogRecord, "the kit's record factory is not installed"
        assert hasattr(self.kit_format, "__wrapped__"), "the kit's formatting step is not installed"

    def use(self, kit):
        logging.setLogRecordFactory(self.kit_factory if kit else logging.LogRecord)
        logging.Handler.format = self.kit_format if kit else self.kit_format.__wrapped__
