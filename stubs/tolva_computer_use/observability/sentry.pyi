"""The hooks the kit hands to the Sentry client."""

from collections.abc import Mapping
from typing import Any, TypeVar

_Event = TypeVar("_Event", bound=Mapping[str, Any])

# Drops the events a wrapped provider SDK logged itself (None); otherwise tags and groups the
# event by the kit error's code and cause code, promotes the reference id and masks secret values
# and personal data, in place.
def before_send(event: _Event, hint: Mapping[str, Any] | None) -> _Event | None: ...

# A copy of the breadcrumb with the active secret values masked.
def before_breadcrumb(crumb: _Event, hint: Mapping[str, Any] | None) -> _Event: ...

# Sentry's before_send_log hook: secrets masked in every field of a log item, personal data in its body.
def before_send_log(log: _Event, hint: Mapping[str, Any] | None) -> _Event: ...
