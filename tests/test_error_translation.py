"""Failure translation: class choice, messages, masked debug information."""

import pytest

from tolva_computer_use import _error_translation as t
from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors as E

from support import failures

SECRET = "sk-live-0123456789"


class ProviderFailure(failures.ProviderFailure):
    """A provider failure of this module's own: the translation reports the class by its module."""


class Outer:
    class NestedFailure(Exception):
        pass


def raised(exc):
    """`exc` after it was raised, so that it has a traceback."""
    try:
        raise exc
    except BaseException as e:
        return e


def chained():
    try:
        try:
            raise KeyError("inner cause " + SECRET)
        except KeyError as inner:
            raise ProviderFailure("outer  " + SECRET + " \n") from inner
    except ProviderFailure as outer:
        return outer


@pytest.fixture
def secrets():
    token = sd.activate_sensitive_values({"api": SECRET})
    yield
    sd.deactivate_sensitive_values(token)


# ---- debug information -----------------------------------------------------------------------


def test_translated_error_has_default_message_and_masked_detail(secrets):
    exc = chained()
    err = t.translate_error(exc, operation="e2b.create_snapshot", error_cls=E.SnapshotError)
    assert type(err) is E.SnapshotError
    assert (err.message, str(err)) == (E.SnapshotError.default_message, E.SnapshotError.default_message)
    info = err.debug_info
    assert list(info) == ["class_name", "error_type", "original_message", "operation", "traceback"]
    assert info["class_name"] == "SnapshotError"
    assert info["error_type"] == f"{__name__}.ProviderFailure"
    assert info["original_message"] == "outer  ***"
    assert info["operation"] == "e2b.create_snapshot"
    # The whole printed chain, cause included, with the secret masked everywhere.
    assert "KeyError: 'inner cause ***'" in info["traceback"]
    assert "direct cause of the following exception" in info["traceback"]
    assert info["traceback"].startswith("Traceback (most recent call last):")
    assert SECRET not in repr(info)
    assert err.__cause__ is None  # the caller raises it from the failure


def test_without_active_secrets_nothing_is_masked():
    info = t.translate_error(chained(), operation="op.step", error_cls=E.InternalError).debug_info
    assert info["original_message"] == "outer  " + SECRET
    assert SECRET in info["traceback"]


def test_error_built_during_a_run_remembers_its_secrets(secrets):
    err = t.translate_error(raised(ValueError("x")), operation="op.step", error_cls=E.InternalError)
    assert sd._captured_for(err) == (SECRET,)


@pytest.mark.parametrize("message", ["The local desktop could not be initialized.", None])
def test_message_of_the_raise_site_is_kept(message):
    err = t.translate_error(raised(ValueError("raw provider text")), operation="local.provision",
                            error_cls=E.SandboxProvisionError, message=message)
    assert err.message == (message or E.SandboxProvisionError.default_message)
    assert "raw provider text" not in err.message


@pytest.mark.parametrize("text", ["", "   ", "\n\t "])
def test_empty_detail_becomes_no_detail(text):
    info = t.translate_error(ProviderFailure(text), operation="op.step", error_cls=E.InternalError).debug_info
    assert info["original_message"] == "no detail"


@pytest.mark.parametrize("broken", [None, ValueError("no text"), b"bytes"])
def test_a_failure_whose_text_cannot_be_had_is_translated_all_the_same(broken):
    """Its __str__ raises, or gives no str: the error is the kit's, its detail what a traceback shows."""
    exc = raised(failures.TextlessFailure(broken))
    for error in (t.translate_error(exc, operation="op.step", error_cls=E.AgentError),
                  t.as_sdk_error(exc, operation="op.step")):
        assert isinstance(error, E.TolvaComputerUseError)
        assert error.debug_info["original_message"] == "<exception str() failed>"
        assert "TextlessFailure" in error.debug_info["traceback"]
    assert t.provider_status(exc) is None


def test_an_interrupt_from_a_failures_text_goes_on():
    with pytest.raises(KeyboardInterrupt):
        t.translate_error(failures.TextlessFailure(KeyboardInterrupt()), operation="op.step",
                          error_cls=E.InternalError)


def test_error_type_uses_the_qualified_name():
    info = t.build_debug_info(E.InternalError, Outer.NestedFailure("x"), operation="op.step")
    assert info["error_type"] == f"{__name__}.Outer.NestedFailure"
    assert t.build_debug_info(E.InternalError, ValueError(), operation="o.p")["error_type"] == "builtins.ValueError"


def test_secret_ending_in_white_space_is_masked_whole():
    token = sd.activate_sensitive_values({"pw": "hunter2\n"})
    try:
        info = t.failure_debug_info(E.DesktopError, operation="x.y", error_type="command_error",
                                    detail="login failed for hunter2\n")
    finally:
        sd.deactivate_sensitive_values(token)
    assert info["original_message"] == "login failed for ***"


def test_failure_without_exception(secrets):
    info = t.failure_debug_info(E.AgentStepLimitError, operation="openai.run", error_type="step_limit",
                                detail=f"  exceeded 500 steps with {SECRET}  ")
    assert info == {
        "class_name": "AgentStepLimitError",
        "error_type": "step_limit",
        "original_message": "exceeded 500 steps with ***",
        "operation": "openai.run",
    }
    assert list(info) == ["class_name", "error_type", "original_message", "operation"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: t.failure_debug_info(E.InternalError, "op.x", "kind", "detail"),
        lambda: t.translate_error(ValueError(), "op.x", E.InternalError),
        lambda: t.provision_error(ValueError(), "op.x"),
        lambda: t.artifact_error(ValueError(), "op.x"),
        lambda: t.as_sdk_error(ValueError(), "op.x"),
        lambda: t.translate_error(ValueError(), operation="op.x", error_cls=ValueError),
        lambda: t.failure_debug_info(E.InternalError, operation="op.x", error_type="kind", detail=None),
    ],
)
def test_bad_calls_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_sanitize_masks_the_active_values(secrets):
    assert t.sanitize(f"key={SECRET}") == "key=***"


# ---- status and class choice -----------------------------------------------------------------


@pytest.mark.parametrize(
    "exc, status",
    [
        (ProviderFailure("x", status_code=503), 503),
        (ProviderFailure("404: not found", status_code="500"), 404),
        (ProviderFailure("404: not found", response={"Error": {}}), None),
        (ProviderFailure("", response={"ResponseMetadata": {"HTTPStatusCode": 403}}), 403),
        (ProviderFailure("", response={"ResponseMetadata": {}}), None),
        (ProviderFailure("404: x", response=["not", "a", "dict"]), 404),
        (ProviderFailure("  429 :  slow down"), 429),
        (ProviderFailure("\u2003\u0664\u0660\u0664:"), 404),
        (ProviderFailure("failed with 404: not found"), None),
        (ProviderFailure("4040: x"), None),
        (ProviderFailure("404 not found"), None),
        (ProviderFailure("40: x"), None),
        (ProviderFailure(""), None),
        # Statuses too large for a machine integer come back as given.
        (ProviderFailure("x", status_code=10**30), 10**30),
        (ProviderFailure("", response={"ResponseMetadata": {"HTTPStatusCode": -(2**70)}}), -(2**70)),
    ],
)
def test_provider_status(exc, status):
    assert t.provider_status(exc) == status


@pytest.mark.parametrize(
    "text",
    ["503:", " 503 :", "\n503\t: x", "50:", "5035:", "x503:", "503 ", "\u0665\u0660\u0663 :", "\u00a0503\u2028:",
     "5\u200b03:"],
)
def test_status_prefix_follows_its_pattern(text):
    match = t._STATUS_PREFIX.match(text)
    assert t.provider_status(ProviderFailure(text)) == (int(match.group(1)) if match else None)


@pytest.mark.parametrize("status, definitive", [(400, True), (404, True), (499, True), (408, False), (399, False),
                                                (500, False), (None, False),
                                                (10**30, False), (-(10**30), False)])
def test_definitive_rejection(status, definitive):
    assert t.is_definitive_rejection(ProviderFailure("x", status_code=status)) is definitive


@pytest.mark.parametrize(
    "status, cls",
    [
        (401, E.SandboxAuthError),
        (403, E.SandboxAuthError),
        (429, E.SandboxRateLimitError),
        (404, E.SandboxRejectedError),
        (409, E.SandboxRejectedError),
        (408, E.SandboxProvisionError),
        (500, E.SandboxProvisionError),
        (503, E.SandboxProvisionError),
        (None, E.SandboxProvisionError),
        (2**64 + 401, E.SandboxProvisionError),
    ],
)
def test_provision_error_class(status, cls):
    exc = raised(ProviderFailure("create failed", status_code=status))
    err = t.provision_error(exc, operation="e2b.create")
    assert type(err) is cls
    assert err.debug_info["class_name"] == cls.__name__
    assert t.provision_error(exc, operation="e2b.create", message="Own message.").message == "Own message."


def s3_failure(code=None, status=None, text="boom"):
    response = {}
    if code is not None:
        response["Error"] = {"Code": code}
    if status is not None:
        response["ResponseMetadata"] = {"HTTPStatusCode": status}
    return ProviderFailure(text, response=response)


@pytest.mark.parametrize(
    "exc, cls",
    [
        (s3_failure("AccessDenied", 500), E.ArtifactConfigError),
        (s3_failure("PermanentRedirect"), E.ArtifactConfigError),
        (s3_failure("403", 200), E.ArtifactConfigError),
        (s3_failure(None, 403), E.ArtifactConfigError),
        (s3_failure(None, 301), E.ArtifactConfigError),
        (s3_failure("NoSuchKey", 404), E.ArtifactStoreError),
        (s3_failure("SlowDown", 500), E.ArtifactStoreError),
        (s3_failure(403, 500), E.ArtifactStoreError),
        (ProviderFailure("connection reset"), E.ArtifactStoreError),
        (ProviderFailure("401: unauthorized"), E.ArtifactConfigError),
        (ProviderFailure("x", status_code=301), E.ArtifactConfigError),
        # A code that is no valid UTF-8 matches nothing; the status still decides.
        (s3_failure("AccessDenied\udc80", 500), E.ArtifactStoreError),
        (s3_failure("\udc80", 403), E.ArtifactConfigError),
        (s3_failure(None, 2**64 + 403), E.ArtifactStoreError),
    ],
)
def test_artifact_error_class(exc, cls):
    err = t.artifact_error(raised(exc), operation="minio.put")
    assert type(err) is cls
    assert err.message == cls.default_message


# ---- wrapping and reclassifying --------------------------------------------------------------


def test_as_sdk_error_keeps_errors_of_the_kit():
    info = {"class_name": "DesktopError"}
    own = E.DesktopError("typed", debug_info=info)
    assert t.as_sdk_error(own, operation="openai.run", error_cls=E.AgentError) is own
    assert own.debug_info is info and own.debug_info == {"class_name": "DesktopError"}


@pytest.mark.parametrize("kwargs, cls", [({}, E.InternalError), ({"error_cls": E.AgentError}, E.AgentError)])
def test_as_sdk_error_wraps_other_failures(kwargs, cls):
    exc = raised(RuntimeError("model exploded"))
    err = t.as_sdk_error(exc, operation="openai.run", **kwargs)
    assert type(err) is cls
    assert err.__cause__ is exc and err.__suppress_context__
    assert err.debug_info["original_message"] == "model exploded"
    assert err.message == cls.default_message


def test_reclassify_replaces_only_the_class_name():
    info = {"class_name": "DesktopError", "error_type": "builtins.OSError", "original_message": "m",
            "operation": "local.provision", "traceback": "tb"}
    original = E.DesktopError(debug_info=info)
    before = dict(info)
    err = t.reclassify(original, E.SandboxProvisionError, "Could not provision.")
    assert type(err) is E.SandboxProvisionError and err.message == "Could not provision."
    assert list(err.debug_info.items()) == [("class_name", "SandboxProvisionError")] + list(before.items())[1:]
    assert original.debug_info is info and info == before
    assert t.reclassify(original, E.SandboxProvisionError).message == E.SandboxProvisionError.default_message


def test_reclassify_adds_a_missing_class_name_last():
    err = t.reclassify(E.DesktopError(debug_info={"operation": "x.y"}), error_cls=E.InternalError)
    assert list(err.debug_info.items()) == [("operation", "x.y"), ("class_name", "InternalError")]


def test_module_constants():
    assert t._REQUEST_TIMEOUT == 408
    assert t._CLIENT_ERRORS == range(400, 500)
    assert t._PROVISION_ERROR_BY_STATUS == {401: E.SandboxAuthError, 403: E.SandboxAuthError,
                                            429: E.SandboxRateLimitError}
    assert t._ARTIFACT_CONFIG_CODES == {"AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch",
                                        "NoSuchBucket", "PermanentRedirect", "301", "401", "403"}
    assert t._ARTIFACT_CONFIG_STATUSES == {301, 401, 403}


# ---- a service out of reach ---------------------------------------------------------------------------


def connect_failure(url, cls_name="ConnectError"):
    """httpx's failure to connect for a request to `url` (no request: None), raised, as an SDK raises it."""
    import httpx

    cls = getattr(httpx, cls_name)
    request = httpx.Request("POST", url) if url else None
    return raised(cls("All connection attempts failed", request=request))


def wrapped(cause):
    """An SDK's own failure raised from `cause`, as the sandbox SDKs wrap their transport's."""
    try:
        raise ProviderFailure("Network connectivity error") from cause
    except ProviderFailure as outer:
        return outer


@pytest.mark.parametrize("exc, operation, message", [
    (connect_failure("http://user:pa%22ss@127.0.0.1:9/v1/sandboxes?page=1"), "opensandbox.provision",
     "The sandbox service at http://***@127.0.0.1:9 could not be reached. Check TOLVACU_OPENSANDBOX_URL and the "
     "network."),
    (wrapped(connect_failure("https://api.e2b.test/v2/sandboxes", "ConnectTimeout")), "e2b.provision",
     "The sandbox service at https://api.e2b.test could not be reached. Check E2B_DOMAIN (or E2B_API_URL) and the "
     "network."),
    (connect_failure(None), "other.provision",
     "The sandbox service could not be reached. Check the service's address and the network."),
    # Reached, but no answer in time: the service may be working on it.
    (raised(__import__("httpx").ReadTimeout("timed out")), "opensandbox.provision",
     E.SandboxProvisionError.default_message),
])
def test_a_sandbox_service_out_of_reach_is_named_in_the_message(exc, operation, message):
    err = t.provision_error(exc, operation=operation)
    assert type(err) is E.SandboxProvisionError and err.message == message
    assert err.debug_info["original_message"] in str(exc)


def test_the_callers_message_wins_over_the_address():
    err = t.provision_error(connect_failure("http://127.0.0.1:9/x"), operation="e2b.provision",
                            message="The snapshot could not be restored.")
    assert err.message == "The snapshot could not be restored."


# ---- codec failures in a chain ----------------------------------------------------------------------------

# A secret as a key or a typed text may be: a newline, a backslash, a quote and a letter outside ASCII.
CODEC_SECRET = 'Zq7\\K"\u00fc\npW3'


def spanning(cls, text, at, *rest):
    """A codec failure of `cls` over `text` whose span is the one character (or byte) `at` of it."""
    start = text.index(at)
    if cls is UnicodeTranslateError:
        return cls(text, start, start + len(at), *rest)
    return cls("ascii", text, start, start + len(at), *rest)


@pytest.mark.parametrize("failure, span", [
    # The character that failed is part of the secret: the span covers its mask.
    ((UnicodeEncodeError, f"key={CODEC_SECRET}!", "\u00fc", "ordinal not in range(128)"), "***"),
    # It follows the secret: the span moves with the shorter text and still covers it.
    ((UnicodeEncodeError, f"{CODEC_SECRET} and \u00e9t\u00e9", "\u00e9", "ordinal not in range(128)"), "\u00e9"),
    ((UnicodeDecodeError, f"key={CODEC_SECRET}".encode() + b"\xff tail", b"\xff", "invalid start byte"), b"\xff"),
    ((UnicodeTranslateError, f"<{CODEC_SECRET}>", "\u00fc", "no mapping"), "***"),
    # The secret stands only in the reason.
    ((UnicodeEncodeError, "plain \u00fc", "\u00fc", f"refused {CODEC_SECRET}"), "\u00fc"),
])
# A credential of the process with a "*" in it makes masking replace value after value, each in
# the text as already masked: the span is followed through that too.
@pytest.mark.parametrize("credential", [None, "pass*word"], ids=["plain", "star-credential"])
def test_a_codec_failure_in_the_chain_keeps_no_secret_in_its_own_fields(failure, span, credential):
    from support.secrets import assert_masked

    class Owner:
        pass

    owner = Owner()
    if credential:
        sd._register_credentials(owner, [credential])
    failure = spanning(*failure)
    token = sd.activate_sensitive_values({"key": CODEC_SECRET})
    try:
        outer = wrapped(raised(failure))
        t.translate_error(outer, operation="opensandbox.provision", error_cls=E.SandboxProvisionError)
    finally:
        sd.deactivate_sensitive_values(token)
    codec = outer.__cause__
    assert codec is failure
    shown = [repr(codec.object), repr(codec.reason), repr(getattr(codec, "encoding", None)), repr(codec.args),
             str(codec), repr(codec)]
    assert_masked("\n".join(shown), CODEC_SECRET)
    # The failure still points at what failed, and its arguments agree with its fields.
    assert codec.object[codec.start:codec.end] == span
    assert codec.args[-4:] == (codec.object, codec.start, codec.end, codec.reason)


def test_the_request_a_failure_holds_stays_usable_once_masked():
    import httpx

    # The canary as an address writes it.
    password = "pa%0A%5C%22%C3%BCss"
    token = sd.activate_sensitive_values({"password": password})
    try:
        failure = connect_failure(f"http://tolva:{password}@127.0.0.1:9/v1/sandboxes")
        t.translate_error(failure, operation="opensandbox.provision", error_cls=E.SandboxProvisionError)
    finally:
        sd.deactivate_sensitive_values(token)
    url = failure.request.url
    # Still an address its library can read, without the secret in it.
    assert isinstance(url, httpx.URL) and (url.host, url.port, url.path) == ("127.0.0.1", 9, "/v1/sandboxes")
    assert str(url) == "http://tolva:***@127.0.0.1:9/v1/sandboxes"
