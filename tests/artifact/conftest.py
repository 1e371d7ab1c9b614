import pytest

from tolva_computer_use import _sensitive_data as sd

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'cAn\\ary"Sécret-41'


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    token = sd.activate_sensitive_values({"CANARY": CANARY})
    yield CANARY
    sd.deactivate_sensitive_values(token)


