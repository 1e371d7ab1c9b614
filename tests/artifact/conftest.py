import pytest

from support import secrets

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'cAn\\ary"Sécret-41'


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    with secrets.active({"CANARY": CANARY}):
        yield CANARY
