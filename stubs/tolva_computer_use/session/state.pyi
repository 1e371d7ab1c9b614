"""Session states: the allowed transitions and the guard that checks them."""

from collections.abc import Mapping

from tolva_computer_use.types import SessionState

# Which states may follow each state; a terminal state has no entry. Read-only.
VALID_TRANSITIONS: Mapping[SessionState, frozenset[SessionState]]

# `next_state` when it may follow `current`; InvalidStateTransitionError otherwise. Changes nothing.
def transition(current: SessionState, next_state: SessionState) -> SessionState: ...
