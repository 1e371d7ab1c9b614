"""Sentry hooks: provider-log dropping, grouping by the kit error, reference ids and masking."""

import asyncio
import logging
import sys
import types

import pytest
import sentry_sdk
from sentry_sdk.integrations.logging import LoggingIntegration

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors
from tolva_computer_use.observability import sentry as hooks

from support.sentry import CapturingTransport

SECRET = "hunter2-secret"


def built_in_run(factory, *values):
    """An error built while `values` were active, returned after they are no longer active."""
    token = sd.activate_sensitive_values({f"k{i}": v for i, v in enumerate(values)})
    try:
        return factory()
    finally:
        sd.deactivate_sensitive_values(token)


def raised(factory):
    """The exception `factory` raises, with its chain as Python builds it."""
    try:
        factory()
    except BaseException as exc:  # any exception is the value under test
        return exc
    raise AssertionError("factory did not raise")


def hint_for(exc):
    return {"exc_info": (type(exc), exc, exc.__traceback__)}


def provisioning_failure():
    def inner():
        try:
            raise errors.SandboxProvisionError(debug_info={"original_message": "quota"})
        except errors.SandboxProvisionError as cause:
            raise errors.TaskFailedError("task failed") from cause

    return raised(inner)


PII_MODULE = "tolva_observability.logs.regex_pii_logger_handler"


class PiiLibrary(types.ModuleType):
    """Stands for the library's personal-data module; counts how often its handler is looked up."""

    def __init__(self, masker):
        super().__init__(PII_MODULE)
        self.masker = masker
        self.lookups = 0

    def __getattr__(self, name):
        if name != "RegexLoggerHandler":
            raise AttributeError(name)
        self.lookups += 1
        masker = self.masker
        if masker is None:
            raise AttributeError(name)  # a library without the handler counts as absent

        class RegexLoggerHandler:
            def __init__(self, *, pii_regex_process_enabled):
                assert pii_regex_process_enabled is True
                if isinstance(masker, BaseException):
                    raise masker

            def process_message_using_regex(self, text):
                return masker(text)

        return RegexLoggerHandler


@pytest.fixture
def pii(monkeypatch):
    """Installs `masker` as the library's personal-data masker; None: the library is absent.

    Without a call the library stays absent, so that a test sees secret masking alone.
    """

    def install(masker):
        module = None if masker is None else PiiLibrary(masker)
        monkeypatch.setitem(sys.modules, PII_MODULE, module)
        hooks._cached_pii_masker.cache_clear()
        return module

    install(None)
    yield install
    hooks._cached_pii_masker.cache_clear()


def redact_emails(text):
    return text.replace("ann@example.com", "<EMAIL>")


# ---- provider log events -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "logger, dropped",
    [
        ("opensandbox", True),
        ("e2b", True),
        ("e2b.api", True),
        ("e2b_desktop.sandbox", True),
        ("botocore.credentials", True),
        ("aiobotocore", True),
        ("E2B", False),
        ("e2bx", False),
        ("e2b_desktopx.api", False),
        ("app.e2b", False),
        ("tolva_computer_use.sandbox", False),
        ("", False),
        (None, False),
    ],
)
def test_provider_log_events_are_dropped_even_with_a_kit_error(logger, dropped, pii):
    event = {"logger": logger, "message": "boom"}
    result = hooks.before_send(event, hint_for(errors.InternalError()))
    assert (result is None) is dropped
    if not dropped:
        assert result is event
        assert result["fingerprint"] == ["TOLVA-CUA-INTERNAL", "none"]


def test_event_without_logger_passes(pii):
    assert hooks.before_send({"message": "m"}, {}) == {"message": "m"}


def test_failure_of_the_provider_test_reaches_the_caller(pii):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text form")

    with pytest.raises(RuntimeError, match="no text form"):
        hooks.before_send({"logger": Unprintable()}, {})


# ---- the first kit error along the chain -------------------------------------------------------


def app_error_from_kit_error():
    def inner():
        try:
            raise errors.InternalError()
        except errors.InternalError as kit:
            raise RuntimeError("app") from kit

    return raised(inner)


def app_error_while_handling_kit_error(suppress):
    def inner():
        try:
            raise errors.DesktopError()
        except errors.DesktopError:
            if suppress:
                raise RuntimeError("app") from None
            raise RuntimeError("app")  # noqa: B904 - the implicit context is the point

    return raised(inner)


def cause_preferred_over_context():
    # The explicit cause is followed, never the context, even when only the context is a kit error.
    def inner():
        try:
            raise errors.InternalError()
        except errors.InternalError:
            raise RuntimeError("app") from ValueError("plain")

    return raised(inner)


def cyclic_chain():
    a, b = ValueError("a"), KeyError("b")
    a.__cause__, b.__cause__ = b, a
    return a


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: errors.SessionBusyError(), errors.SessionBusyError),
        (app_error_from_kit_error, errors.InternalError),
        (lambda: app_error_while_handling_kit_error(False), errors.DesktopError),
        (lambda: app_error_while_handling_kit_error(True), errors.DesktopError),
        (cause_preferred_over_context, None),
        (cyclic_chain, None),
        (lambda: ValueError("plain"), None),
        (lambda: None, None),
    ],
)
def test_first_sdk_error(make, expected):
    found = hooks._first_sdk_error(make())
    assert (type(found) if found is not None else None) is expected


# ---- tagging -----------------------------------------------------------------------------------


def test_task_failure_is_grouped_by_code_and_cause_code(pii):
    exc = provisioning_failure()
    event = {
        "fingerprint": ["{{ default }}"],
        "tags": {"app": "web"},
        "contexts": {"runtime": {"name": "CPython"}},
    }
    out = hooks.before_send(event, hint_for(exc))
    assert out["fingerprint"] == ["TOLVA-CUA-TASK-FAILED", "TOLVA-CUA-SANDBOX-PROVISION"]
    assert out["tags"] == {
        "app": "web",
        "error.code": "TOLVA-CUA-TASK-FAILED",
        "error.cause_code": "TOLVA-CUA-SANDBOX-PROVISION",
    }
    assert out["contexts"] == {"runtime": {"name": "CPython"}, "debug_info": {}}


@pytest.mark.parametrize("cause_code", [None, "", 0, False])
def test_a_falsy_cause_code_is_tagged_none(cause_code, pii):
    class AppTaskError(errors.TaskFailedError):
        pass

    AppTaskError.cause_code = cause_code
    out = hooks.before_send({}, hint_for(AppTaskError()))
    assert out["fingerprint"] == ["TOLVA-CUA-TASK-FAILED", "none"]
    assert out["tags"]["error.cause_code"] == "none"


def test_debug_info_is_a_masked_copy_and_the_error_keeps_its_own(pii):
    error = built_in_run(lambda: errors.InternalError(debug_info={"original_message": f"token {SECRET}"}), SECRET)
    out = hooks.before_send({}, hint_for(error))
    assert out["contexts"]["debug_info"] == {"original_message": "token ***"}
    assert error.debug_info == {"original_message": f"token {SECRET}"}


@pytest.mark.parametrize("hint", [{}, {"exc_info": None}, {"exc_info": ()}])
def test_without_a_captured_exception_nothing_is_tagged(hint, active, pii):
    active(SECRET)
    event = {"fingerprint": ["mine"], "tags": {"a": "b"}, "extra": {"reference_id": "r-1", "note": SECRET}}
    out = hooks.before_send(event, hint)
    assert out == {
        "fingerprint": ["mine"],
        "tags": {"a": "b", "reference_id": "r-1"},
        "extra": {"reference_id": "r-1", "note": "***"},
    }


# ---- reference id ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "event, tag",
    [
        ({"extra": {"reference_id": 42}}, "42"),
        ({"extra": {"reference_id": "ord-7"}, "tags": {"x": "y"}}, "ord-7"),
        ({"extra": {"reference_id": ""}}, None),
        ({"extra": {"reference_id": 0}}, None),
        ({"extra": {"reference_id": None}}, None),
        ({"extra": {}}, None),
        ({"extra": None}, None),
        ({}, None),
    ],
)
def test_reference_id_becomes_a_tag(event, tag, pii):
    out = hooks.before_send(event, {})
    assert out.get("tags", {}).get("reference_id") == tag


def test_reference_id_tag_is_masked(active, pii):
    # Application data turned into a tag would otherwise bypass masking: tags are sent as written.
    pii(redact_emails)
    error = built_in_run(errors.InternalError, "s3cr3t-captured")
    active(SECRET)
    event = {"extra": {"reference_id": f"{SECRET}/s3cr3t-captured/ann@example.com"}}
    out = hooks.before_send(event, hint_for(error))
    assert out["tags"]["reference_id"] == "***/***/<EMAIL>"


# ---- masking -----------------------------------------------------------------------------------


def test_secrets_are_masked_in_every_field_and_personal_data_in_the_free_text_ones(active, pii):
    pii(redact_emails)
    active(SECRET)
    mail = "ann@example.com"
    event = {
        "exception": {"values": [{"type": "ValueError", "value": f"bad {SECRET} {mail}"}]},
        "logentry": {"message": "login %s", "params": [SECRET]},
        "message": f"msg {SECRET}",
        "breadcrumbs": {"values": [{"message": SECRET}]},
        "extra": {SECRET: (SECRET,), "n": 3, "flag": True, "none": None, "list": [SECRET, 1.5]},
        "contexts": {"app": {"k": SECRET}},
        "tags": {"t": SECRET, "mail": mail},
        "user": {"email": mail, "id": SECRET},
        "request": {"url": f"https://h.invalid/?t={SECRET}", "headers": {SECRET: "x"}},
        "threads": {"values": [{"stacktrace": {"frames": [{"vars": {"token": repr(SECRET)}}]}}]},
        "fingerprint": [SECRET],
        "server_name": f"{SECRET} {mail}",
    }
    out = hooks.before_send(event, {})
    assert out == {
        "exception": {"values": [{"type": "ValueError", "value": "bad *** <EMAIL>"}]},
        "logentry": {"message": "login %s", "params": ["***"]},
        "message": "msg ***",
        "breadcrumbs": {"values": [{"message": "***"}]},
        "extra": {"***": ("***",), "n": 3, "flag": True, "none": None, "list": ["***", 1.5]},
        "contexts": {"app": {"k": "***"}},
        "tags": {"t": "***", "mail": "<EMAIL>"},
        "user": {"email": "<EMAIL>", "id": "***"},
        "request": {"url": "https://h.invalid/?t=***", "headers": {"***": "x"}},
        "threads": {"values": [{"stacktrace": {"frames": [{"vars": {"token": "'***'"}}]}}]},
        "fingerprint": ["***"],
        # Fields that hold no free text keep personal data: only secrets are masked there.
        "server_name": f"*** {mail}",
    }


def test_a_value_cut_at_the_clients_limit_loses_the_beginning_of_a_secret(active, monkeypatch):
    active(SECRET)

    class Client:
        options = {"max_value_length": 24}

    monkeypatch.setattr(sentry_sdk, "get_client", lambda: Client())
    cut = ("x" * 15 + SECRET)[:21] + "..."
    loading = "Loading..."
    # A text of another length may not have been cut: only an end long enough to mean something goes.
    out = hooks.before_send({"message": cut, "extra": {"status": loading, "h": "see " + SECRET[:5] + "..."}}, {})
    assert out == {"message": "x" * 15 + "***...", "extra": {"status": loading, "h": "see ***..."}}


def test_values_captured_by_the_chain_are_masked_outside_the_run(pii):
    def inner():
        try:
            raise errors.SandboxAuthError()
        except errors.SandboxAuthError as kit:
            raise RuntimeError("wrapped by the application") from kit

    exc = built_in_run(lambda: raised(inner), "captured-one", "captured-two")
    assert sd.active_sensitive_values() == ()
    event = {"message": "captured-one and captured-two", "extra": {"e": "captured-two"}}
    out = hooks.before_send(event, hint_for(exc))
    assert out["message"] == "*** and ***"
    assert out["extra"] == {"e": "***"}


def test_personal_data_is_masked_after_secrets(active, pii):
    active("ann@example.com-key", SECRET)
    pii(redact_emails)
    out = hooks.before_send({"message": f"ann@example.com-key ann@example.com {SECRET}"}, {})
    assert out["message"] == "*** <EMAIL> ***"


def test_without_the_observability_library_only_secrets_are_masked(active, pii):
    active(SECRET)
    out = hooks.before_send({"message": f"ann@example.com {SECRET}"}, {})
    assert out["message"] == "ann@example.com ***"


@pytest.mark.parametrize("masker", [redact_emails, None])
def test_the_personal_data_masker_is_obtained_once_none_included(masker, pii):
    library = pii(masker or (lambda text: text))
    library.masker = masker
    for _ in range(3):
        hooks.before_send({"message": "m"}, {})
    assert library.lookups == 1


def test_a_failure_to_obtain_the_masker_is_not_cached(active, pii):
    active(SECRET)
    library = pii(RuntimeError("library broken"))
    out = hooks.before_send({"message": f"ann@example.com {SECRET}"}, {})
    assert out["message"] == "ann@example.com ***"
    library.masker = redact_emails
    out = hooks.before_send({"message": f"ann@example.com {SECRET}"}, {})
    assert out["message"] == "<EMAIL> ***"
    assert library.lookups == 2


def test_the_bundled_library_masks_personal_data_after_secrets(active, monkeypatch):
    # Whatever the logging setting for personal data: the hooks read no setting.
    monkeypatch.delitem(sys.modules, PII_MODULE, raising=False)
    hooks._cached_pii_masker.cache_clear()
    try:
        active("bob@example.org")
        out = hooks.before_send({"message": "from ann@example.com to bob@example.org"}, {})
        assert out["message"] == "from [EMAIL] to ***"
    finally:
        hooks._cached_pii_masker.cache_clear()


def test_a_masker_failure_on_one_text_keeps_its_secret_masked_form(active, pii):
    active(SECRET)

    def picky(text):
        if "boom" in text:
            raise ValueError("masker failed")
        return redact_emails(text)

    pii(picky)
    out = hooks.before_send({"extra": {"a": f"boom {SECRET}", "b": "ann@example.com"}}, {})
    assert out["extra"] == {"a": "boom ***", "b": "<EMAIL>"}


def test_cancellation_inside_masking_propagates(pii):
    def cancelled(text):
        raise asyncio.CancelledError()

    pii(cancelled)
    with pytest.raises(asyncio.CancelledError):
        hooks.before_send({"message": "m"}, {})


@pytest.mark.parametrize(
    "event, hint, expected",
    [
        # The hint cannot be read: nothing is tagged, masking still runs with the active values.
        ({"message": SECRET}, None, {"message": "***"}),
        # Tags that are not a mapping stop the tagging half-way; masking still runs.
        (
            {"tags": ["not", "a", "mapping"], "extra": {"reference_id": 1, "v": SECRET}},
            "kit",
            {
                "tags": ["not", "a", "mapping"],
                "fingerprint": ["TOLVA-CUA-INTERNAL", "none"],
                "extra": {"reference_id": 1, "v": "***"},
            },
        ),
        # Extra data that is not a mapping: no reference id, the rest masked.
        ({"extra": [SECRET], "message": SECRET}, {}, {"extra": ["***"], "message": "***"}),
    ],
)
def test_enrichment_failures_never_drop_the_event(event, hint, expected, active, pii):
    active(SECRET)
    if hint == "kit":
        hint = hint_for(errors.InternalError())
    out = hooks.before_send(event, hint)
    assert out is event
    assert out == expected


def test_a_value_that_contains_itself_is_copied_with_its_cycle(active, pii):
    active(SECRET)
    extra = {"note": SECRET}
    extra["self"] = extra
    shared = [SECRET]
    event = {"extra": extra, "contexts": {"a": shared, "b": shared}}
    out = hooks.before_send(event, {})
    copy = out["extra"]
    assert copy is not extra and copy["self"] is copy and copy["note"] == "***"
    assert out["contexts"]["a"] is out["contexts"]["b"] == ["***"]
    assert extra["note"] == SECRET and shared == [SECRET]


def test_mask_tree_copies_containers_and_subclasses_as_plain_ones():
    class Tagged(str):
        pass

    class MyDict(dict):
        pass

    class MyList(list):
        pass

    value = MyDict(b=MyList([Tagged("x-y"), ("x",), {"x"}]), a="x")
    out = hooks._mask_tree(value, lambda text: text.replace("x", "*"))
    assert out == {"b": ["*-y", ("*",), {"x"}], "a": "*"}
    assert type(out) is dict and type(out["b"]) is list
    assert list(out) == ["b", "a"]


def test_mask_tree_keeps_the_order_of_a_reordered_mapping():
    from collections import OrderedDict

    value = OrderedDict(a="v", b="v", c="v")
    value.move_to_end("a")
    out = hooks._mask_tree({"extra": value}, lambda text: text.replace("v", "*"))
    assert list(out["extra"].items()) == [("b", "*"), ("c", "*"), ("a", "*")]


def test_mask_tree_has_no_depth_limit():
    depth = 200_000
    value = leaf = []
    for _ in range(depth):
        nested = {"k": []}
        leaf.append(nested)
        leaf = nested["k"]
    leaf.append(SECRET)
    out = hooks._mask_tree(value, lambda text: "***" if text == SECRET else text)
    for _ in range(depth):
        out = out[0]["k"]
    assert out == ["***"]


def test_text_masker_masks_values_in_the_given_order(pii):
    mask = hooks._text_masker(["abcdef", "abc"])
    assert mask("abcdef abc") == "*** ***"
    assert hooks._text_masker([])("abc") == "abc"


# ---- breadcrumbs -------------------------------------------------------------------------------


def test_breadcrumb_masks_the_active_values_only(active, pii):
    pii(redact_emails)
    captured = built_in_run(errors.InternalError, "captured-value")
    active(SECRET)
    crumb = {"message": f"{SECRET} ann@example.com captured-value", "data": {"k": [SECRET]}}
    out = hooks.before_breadcrumb(crumb, {"exc_info": hint_for(captured)["exc_info"]})
    assert out == {"message": "*** ann@example.com captured-value", "data": {"k": ["***"]}}
    assert crumb["message"].startswith(SECRET)


def test_breadcrumb_outside_a_run_is_an_equal_copy():
    crumb = {"message": "hello", "data": {"n": 1}}
    out = hooks.before_breadcrumb(crumb, None)
    assert out == crumb and out is not crumb and out["data"] is not crumb["data"]


def test_breadcrumb_is_returned_unchanged_when_masking_fails(active):
    active(SECRET)

    class HashOnce:
        hashed = False

        def __hash__(self):
            if HashOnce.hashed:
                raise RuntimeError("no second hash")
            HashOnce.hashed = True
            return 1

    crumb = {HashOnce(): SECRET}
    assert hooks.before_breadcrumb(crumb, {}) is crumb


# ---- through the Sentry client -----------------------------------------------------------------


@pytest.fixture
def sentry(pii):
    transport = CapturingTransport()
    sentry_sdk.init(
        dsn="https://public@example.invalid/1",
        transport=transport,
        before_send=hooks.before_send,
        before_breadcrumb=hooks.before_breadcrumb,
        auto_enabling_integrations=False,
        # Error log lines become events, info and up breadcrumbs: how provider SDK logs reach Sentry.
        integrations=[LoggingIntegration(event_level=logging.ERROR, breadcrumb_level=logging.INFO)],
    )
    for scope in (sentry_sdk.get_global_scope(), sentry_sdk.get_isolation_scope(), sentry_sdk.get_current_scope()):
        scope.clear()
    yield transport
    sentry_sdk.get_client().close()
    for scope in (sentry_sdk.get_global_scope(), sentry_sdk.get_isolation_scope(), sentry_sdk.get_current_scope()):
        scope.clear()


def test_sentry_reports_a_task_failure_grouped_and_masked(sentry):
    def fail_inside_run():
        password = SECRET  # noqa: F841 - a local variable Sentry reports with the frame
        try:
            raise ConnectionError(f"provider said: bad key {SECRET}")
        except ConnectionError as raw:
            try:
                raise errors.SandboxProvisionError(debug_info={"original_message": f"bad key {SECRET}"}) from raw
            except errors.SandboxProvisionError as cause:
                raise errors.TaskFailedError("The task failed.") from cause

    exc = built_in_run(lambda: raised(fail_inside_run), SECRET)
    sentry_sdk.set_extra("reference_id", "order-17")
    sentry_sdk.capture_exception(exc)

    [event] = sentry.events
    assert event["fingerprint"] == ["TOLVA-CUA-TASK-FAILED", "TOLVA-CUA-SANDBOX-PROVISION"]
    assert event["tags"]["error.code"] == "TOLVA-CUA-TASK-FAILED"
    assert event["tags"]["error.cause_code"] == "TOLVA-CUA-SANDBOX-PROVISION"
    assert event["tags"]["reference_id"] == "order-17"
    assert event["contexts"]["debug_info"] == {}
    values = event["exception"]["values"]
    assert {v["value"] for v in values} >= {"provider said: bad key ***", "The task failed."}
    assert SECRET not in repr(event)


def test_sentry_drops_provider_logs_but_keeps_them_as_breadcrumbs(sentry):
    logging.getLogger("e2b.api").error("sandbox create failed for key %s", SECRET)
    logging.getLogger("tolva_computer_use.sandbox").error("kit line")
    [kit_line] = sentry.events
    assert kit_line["logger"] == "tolva_computer_use.sandbox"
    sentry_sdk.capture_exception(errors.SandboxRateLimitError())
    event = sentry.events[-1]
    assert event["tags"]["error.code"] == "TOLVA-CUA-SANDBOX-RATE-LIMIT"
    crumbs = event["breadcrumbs"]["values"]
    assert any(c.get("category") == "e2b.api" for c in crumbs)


def test_sentry_breadcrumbs_recorded_in_a_run_stay_masked_after_it(sentry):
    token = sd.activate_sensitive_values({"api": SECRET})
    try:
        sentry_sdk.add_breadcrumb(message=f"typing {SECRET}", category="agent")
    finally:
        sd.deactivate_sensitive_values(token)
    sentry_sdk.capture_message("task ended")
    [event] = sentry.events
    assert [c["message"] for c in event["breadcrumbs"]["values"] if c.get("category") == "agent"] == ["typing ***"]
    assert "fingerprint" not in event and "error.code" not in event.get("tags", {})
