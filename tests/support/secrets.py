"""A secret in every written form, and the checks that none of them came out.

A canary secret of the suite holds a backslash, a quote and a letter outside ASCII (some a control
character too), so that each way of writing it differs from the others; a mask applied after one
of these writers ran would miss the secret.
"""
import base64
import contextlib
import json
import re
import urllib.parse

from hypothesis import strategies as st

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


def travelled_forms(secret, user=None):
    """Every form `secret` travels in: its written forms, percent-encoded as urllib writes it (quote with
    "/" kept or not, quote_plus; hex digits in either case), its Base64 (standard and URL-safe, padded
    or not) and, with a `user`, the Basic header's token of "user:secret"."""
    forms = set(written_forms(secret))
    encoded = {urllib.parse.quote(secret), urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret)}
    forms |= encoded | {re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(), form) for form in encoded}
    for raw in [secret] + ([f"{user}:{secret}"] if user is not None else []):
        standard = base64.b64encode(raw.encode()).decode()
        for form in (standard, base64.urlsafe_b64encode(raw.encode()).decode()):
            forms |= {form, form.rstrip("=")}
    return {f for f in forms if f}


# A credential as anyone may choose one: printable code points, among them a backslash, a quote and a
# letter outside ASCII (each writer writes them differently), six characters or more.
_printable = st.characters(codec="utf-8", categories=("L", "M", "N", "P", "S"), include_characters=" ")


def _in_any_order(core, quote, letter):
    return st.permutations([*core, "\\", quote, letter]).map("".join)


credentials = st.tuples(st.lists(_printable, min_size=3, max_size=24), st.sampled_from("'\""),
                        st.characters(categories=("Ll", "Lu"), min_codepoint=0x80)).flatmap(
    lambda drawn: _in_any_order(*drawn))


def assert_masked(text, *secrets):
    """None of `secrets` shows in `text` in any of its written forms."""
    for secret in secrets:
        for form in written_forms(secret):
            assert form not in text, f"{form!r} leaked into {text[:3000]!r}"


def assert_masked_in(pieces, *secrets):
    """None of `secrets` shows in any of `pieces` ((what it is, its text) pairs) in any of its written
    forms; a failure names the piece that showed one and quotes the text around it."""
    for secret in secrets:
        for form in written_forms(secret):
            for what, text in pieces:
                at = text.find(form)
                assert at < 0, f"{form!r} leaked into {what}: {text[max(0, at - 1500):at + 1500]!r}"


@contextlib.contextmanager
def active(values):
    """`values` (placeholder key -> secret) active for masking in the current context, then no more."""
    token = sd.activate_sensitive_values(values)
    try:
        yield
    finally:
        sd.deactivate_sensitive_values(token)


# ---- the kit's credentials in the environment ------------------------------------------------------
# As a user's set-up puts them there: under the names where the settings and the client libraries the
# kit drives read them (the settings' in any case), written into an endpoint, and under a name of the
# application's own whose value the kit holds as a secret (ENVIRONMENT_SECRET, to be made active). No
# process the kit starts may hold any of them.
ENVIRONMENT_SECRET = 'App\\se"cr\u00ebt-41'
ENVIRONMENT_CREDENTIALS = {
    name: f"{name.lower()}-{CANARY}" for name in (
        "TOLVACU_OPENAI_API_KEY", "OPENAI_API_KEY", "TOLVACU_ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY",
        "TOLVACU_E2B_API_KEY", "E2B_API_KEY", "TOLVACU_OPENSANDBOX_API_KEY", "OPEN_SANDBOX_API_KEY",
        "TOLVACU_OBJECT_STORE_SECRET_KEY", "AWS_SECRET_ACCESS_KEY", "TOLVACU_SENTRY_DSN", "SENTRY_DSN",
        "TOLVACU_OTEL_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS", "TOLVACU_SENSITIVE_DATA", "tolvacu_e2b_api_key",
    )
}
ENVIRONMENT_CREDENTIALS["E2B_API_URL"] = f"https://viewer:{CANARY}@api.e2b.test"
ENVIRONMENT_CREDENTIALS["APPLICATION_OWN_TOKEN"] = ENVIRONMENT_SECRET


def put_credentials_in_environment(monkeypatch):
    for name, value in ENVIRONMENT_CREDENTIALS.items():
        monkeypatch.setenv(name, value)


def credentials_in(environ):
    """The names of the entries of `environ` (a process's environment as the kernel shows it in
    /proc/<pid>/environ) that hold one of the kit's credentials, by name or by value."""
    secrets = [v.encode() for v in (CANARY, ENVIRONMENT_SECRET)]
    return [entry.partition(b"=")[0].decode() for entry in environ.split(b"\0")
            if entry.partition(b"=")[0].decode() in ENVIRONMENT_CREDENTIALS or any(s in entry for s in secrets)]


def credentials_held(pid):
    """credentials_in the environment of the process `pid`; None when the process is gone."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return credentials_in(environ.read())
    except OSError:
        return None


# ---- what an exception lets its holder reach ----------------------------------------------------------


def reachable_from(error, depth=6):
    """(path, text) of every str and bytes an application reaches from `error` by walking it: the
    exceptions of its cause and context chains (group members too), their args, notes and attributes
    (vars(), __dict__, __slots__), and on from each value through the items of containers and the
    attributes of objects, `depth` steps from an exception at most. Classes, modules, functions and
    tracebacks are not walked into: they are the code, not what the error carries."""
    import inspect
    import types

    found, seen = [], set()
    opaque = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
              types.TracebackType, types.FrameType, types.CodeType)

    def attributes(value):
        names = dict(getattr(value, "__dict__", None) or {})
        for cls in type(value).__mro__:
            for slot in getattr(cls, "__slots__", ()):
                if isinstance(slot, str) and slot not in names:
                    try:
                        names[slot] = object.__getattribute__(value, slot)
                    except AttributeError:
                        pass
        return names

    def walk(value, path, left):
        if isinstance(value, str):
            found.append((path, value))
            return
        if isinstance(value, (bytes, bytearray, memoryview)):
            found.append((path, bytes(value).decode("utf-8", "backslashreplace")))
            return
        if value is None or isinstance(value, (int, float, complex, opaque)) or inspect.isroutine(value):
            return
        if id(value) in seen:
            return
        seen.add(id(value))
        if isinstance(value, BaseException):
            left = depth
            for name in ("__cause__", "__context__"):
                walk(getattr(value, name), f"{path}.{name}", left)
            walk(value.args, f"{path}.args", left)
            walk(getattr(value, "__notes__", None), f"{path}.__notes__", left)
            walk(getattr(value, "exceptions", None), f"{path}.exceptions", left)
        if left <= 0:
            return
        if isinstance(value, dict):
            for key, item in list(value.items()):
                walk(key, f"{path}[key]", left - 1)
                walk(item, f"{path}[{key!r}]", left - 1)
        elif isinstance(value, (list, tuple, set, frozenset)):
            for i, item in enumerate(list(value)):
                walk(item, f"{path}[{i}]", left - 1)
        for name, item in attributes(value).items():
            walk(item, f"{path}.{name}", left - 1)

    walk(error, "error", depth)
    return found


def assert_unreachable(error, *secrets):
    """None of `secrets` is reachable from `error` (reachable_from) in any of its written forms; a
    failure names the path that reached it."""
    texts = reachable_from(error)
    for secret in secrets:
        for form in written_forms(secret):
            for path, text in texts:
                assert form not in text, f"{form!r} is reachable as {path}: {text[:500]!r}"
