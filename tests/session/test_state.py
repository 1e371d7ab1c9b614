"""The session state machine: which state may follow which, and the guard's refusal."""
import pytest

from tolva_computer_use.errors import InvalidStateTransitionError, SessionError
from tolva_computer_use.session.state import VALID_TRANSITIONS, transition
from tolva_computer_use.types import SessionState as S

ALLOWED = {
    S.PENDING: {S.STARTING},
    S.STARTING: {S.RUNNING, S.FAILED},
    S.RUNNING: {S.COMPLETED, S.FAILED, S.CANCELLED, S.PAUSED},
    S.PAUSED: {S.RUNNING, S.CANCELLED},
}
PAIRS = [(a, b) for a in S for b in S]


@pytest.mark.parametrize("current, next_state", PAIRS, ids=[f"{a}->{b}" for a, b in PAIRS])
def test_the_guard_allows_exactly_the_tables_pairs(current, next_state):
    if next_state in ALLOWED.get(current, set()):
        assert transition(current, next_state) is next_state
    else:
        with pytest.raises(InvalidStateTransitionError) as refused:
            transition(current, next_state)
        assert isinstance(refused.value, SessionError)
        assert refused.value.code == "TOLVA-CUA-SESSION-STATE-INVALID"
        assert refused.value.debug_info in (None, {})


def test_the_table_is_read_only_and_has_no_terminal_entry():
    assert {k: set(v) for k, v in VALID_TRANSITIONS.items()} == ALLOWED
    with pytest.raises(TypeError):
        VALID_TRANSITIONS[S.COMPLETED] = frozenset({S.RUNNING})
    with pytest.raises(AttributeError):
        VALID_TRANSITIONS[S.RUNNING].add(S.PENDING)


@pytest.mark.parametrize("current, next_state, allowed", [
    (S.PENDING, S.RUNNING, ["'STARTING'"]),
    (S.COMPLETED, S.RUNNING, []),
    (S.CANCELLED, S.PENDING, []),
    (S.PAUSED, S.COMPLETED, ["'RUNNING'", "'CANCELLED'"]),
    (S.RUNNING, S.RUNNING, ["'COMPLETED'", "'FAILED'", "'CANCELLED'", "'PAUSED'"]),
])
def test_the_refusal_names_both_states_and_what_is_allowed(current, next_state, allowed):
    with pytest.raises(InvalidStateTransitionError) as refused:
        transition(current, next_state)
    message = str(refused.value)
    prefix = (f"Invalid session state transition: '{current.value}' \u2192 '{next_state.value}'. "
              f"Allowed from '{current.value}': [")
    assert message.startswith(prefix) and message.endswith("]")
    listed = message[len(prefix):-1]
    assert sorted(listed.split(", ") if listed else []) == sorted(allowed)


def test_the_documented_message_reads_in_full():
    with pytest.raises(InvalidStateTransitionError) as refused:
        transition(S.PENDING, S.RUNNING)
    assert str(refused.value) == ("Invalid session state transition: 'PENDING' \u2192 'RUNNING'. "
                                  "Allowed from 'PENDING': ['STARTING']")
