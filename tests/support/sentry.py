"""Sentry reports kept in memory."""
from sentry_sdk.transport import Transport


class CapturingTransport(Transport):
    """Keeps every envelope in memory, so that nothing leaves the process: the events in `events`,
    and every envelope as the wire would carry it in `sent`."""

    def __init__(self, options=None):
        super().__init__(options)
        self.events = []
        self.sent = []

    def capture_envelope(self, envelope):
        self.sent.append(envelope.serialize().decode("utf-8", "replace"))
        event = envelope.get_event()
        if event is not None:
            self.events.append(event)
