"""A secret in every written form, and the checks that none of them came out.

A canary secret of the suite holds a backslash, a quote and a letter outside ASCII (some a control
character too), so that each way of writing it differs from the others; a mask applied after one
of these writers ran would miss the secret.
"""
import contextlib
import json

from tolva_computer_use import _sensitive_data as sd

# The session and client tests' canary.
CANARY = 'Zq7\\K"\u00fc\x07pW3'


def written_forms(secret):
    """Every way the usual writers put `secret` into a text."""
    utf8 = secret.encode()
    forms = {
        secret,
        repr(secret)[1:-1],
        repr(secret + "'")[1:-2],
        ascii(secret)[1:-1],
        json.dumps(secret)[1:-1],
        json.dumps(secret, ensure_ascii=False)[1:-1],
        json.dumps(json.dumps(secret))[1:-1],  # a JSON body inside a JSON line
        secret.encode("unicode_escape").decode("ascii"),
        repr(utf8)[2:-1],  # its UTF-8 bytes, as repr() writes them: b'p\xc3\xa4ss...'
        repr(utf8),
    }
    return {f for f in forms if f}


def assert_masked(text, *secrets):
    """None of `secrets` shows in `text` in any of its written forms."""
    for secret in secrets:
        for form in written_forms(secret):
            assert form not in text, f"{form!r} leaked into {text[:3000]!r}"


@contextlib.contextmanager
def active(values):
    """`values` (placeholder key -> secret) active for masking in the current context, then no more."""
    token = sd.activate_sensitive_values(values)
    try:
        yield
    finally:
        sd.deactivate_sensitive_values(token)
