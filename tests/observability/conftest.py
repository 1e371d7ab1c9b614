import pytest

from tolva_computer_use import _sensitive_data as sd


@pytest.fixture
def active():
    """Activates secret values in the test's context, restored afterwards.

    Takes the values themselves, or one mapping of placeholder keys to values.
    """
    tokens = []

    def activate(*values):
        if len(values) == 1 and isinstance(values[0], dict):
            mapping = values[0]
        else:
            mapping = {f"k{i}": v for i, v in enumerate(values)}
        tokens.append(sd.activate_sensitive_values(mapping))

    yield activate
    for token in reversed(tokens):
        sd.deactivate_sensitive_values(token)
