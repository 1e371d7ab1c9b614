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


def assert_masked(text, *secrets):
    """None of `secrets` shows in `text`, neither as written nor as a Python literal would spell it."""
    for secret in secrets:
        for form in {secret, repr(secret)[1:-1], secret.replace("\\", "\\\\")}:
            assert form not in text, f"{form!r} leaked into {text!r}"
