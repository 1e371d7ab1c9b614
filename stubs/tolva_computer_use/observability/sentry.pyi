"""The hooks the kit hands to the Sentry client."""

from collections.abc import Mapping
from typing import Any, TypeVar

_Event = TypeVar("_Event", bound=Mapping[str, Any])

def before_send(event: _Event, hint: Mapping[str, Any] | None) -> _Event | None:
    """Sentry's `before_send` hook (exported as `sentry_before_send`).

    Drops the error events a wrapped provider library logged itself (the kit raises its own error
    for them); otherwise groups and tags the event by the kit error's code and its cause's code,
    attaches its debug information, turns a reference id of the extra data into a tag, and masks
    secret values and personal data, in place.

    Args:
        event: The Sentry event.
        hint: Sentry's hint, with the captured exception.

    Returns:
        The same event, or None to drop it.
    """

def before_breadcrumb(crumb: _Event, hint: Mapping[str, Any] | None) -> _Event:
    """Sentry's `before_breadcrumb` hook (exported as `sentry_before_breadcrumb`).

    Args:
        crumb: The breadcrumb.
        hint: Sentry's hint; not used.

    Returns:
        A copy of the breadcrumb with the active secret values masked.
    """

def before_send_log(log: _Event, hint: Mapping[str, Any] | None) -> _Event:
    """Sentry's `before_send_log` hook: secret values masked in every field of a log item, personal
    data in its body.

    Args:
        log: The log item.
        hint: Sentry's hint; not used.

    Returns:
        The same log item, masked in place.
    """
