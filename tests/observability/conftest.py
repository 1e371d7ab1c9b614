import contextlib

import pytest

from support import secrets


@pytest.fixture
def active():
    """Activates secret values in the test's context, restored afterwards.

    Takes the values themselves, or one mapping of placeholder keys to values.
    """
    with contextlib.ExitStack() as stack:
        def activate(*values):
            if len(values) == 1 and isinstance(values[0], dict):
                mapping = values[0]
            else:
                mapping = {f"k{i}": v for i, v in enumerate(values)}
            stack.enter_context(secrets.active(mapping))

        yield activate
