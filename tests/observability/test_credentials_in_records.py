"""The kit's credentials in every record of the process: however settings come to hold one, and whatever
part of a record prints it (the fields of `extra=`, logging's own error report, a long exception chain).

Each record is printed by a plain StreamHandler of a library's logger, as an application's default
set-up prints it. The canary holds a backslash, a quote, a letter outside ASCII and a control character.
"""

import asyncio
import copy
import gc
import io
import itertools
import logging
import pickle
import sys
import threading
import time
import traceback
import urllib.parse

import pytest

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.config import TolvaComputerUseConfig

from support.kit_log import logger_level, preserved_logging
from support.secrets import CANARY, assert_masked


class Owner:
    """What credentials are registered for in a test: they go with it."""


class Printed:
    """A library's logger and what its handler printed."""

    def __init__(self, logger, stream, handler):
        self.logger, self.stream, self.handler = logger, stream, handler

    def text(self):
        return self.stream.getvalue()

    def take(self):
        text = self.stream.getvalue()
        self.stream.seek(0)
        self.stream.truncate()
        return text


@pytest.fixture
def printed():
    logger = logging.getLogger("opensandbox.adapters.sandboxes_adapter")
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(message)s"))
    with preserved_logging(), logger_level(logger.name, logging.DEBUG):
        logger.addHandler(handler)
        try:
            yield Printed(logger, stream, handler)
        finally:
            logger.removeHandler(handler)


# ---- settings, however they were made or changed ------------------------------------------------

def settings(**fields):
    return TolvaComputerUseConfig(**fields)


def copied(field, key):
    original = settings(**{field: key})
    return copy.copy(original)  # the original is dropped as this returns


def deep_copied(field, key):
    original = settings(**{field: key})
    return copy.deepcopy(original)


def unpickled(field, key):
    return pickle.loads(pickle.dumps(settings(**{field: key})))


def copied_with_an_update(field, key):
    return settings(openai_api_key="sk-another-key-0000").model_copy(update={field: key})


def deep_copied_with_an_update(field, key):
    return settings().model_copy(update={field: key}, deep=True)


def replaced(field, key):
    return copy.replace(settings(), **{field: key})


def constructed(field, key):
    return TolvaComputerUseConfig.model_construct(**{field: key})


def validated(field, key):
    return TolvaComputerUseConfig.model_validate({field: key})


def assigned(field, key):
    config = settings()
    setattr(config, field, key)
    return config


QUOTED = urllib.parse.quote(CANARY, safe="")


@pytest.mark.parametrize("make", [copied, deep_copied, unpickled, copied_with_an_update, deep_copied_with_an_update,
                                  replaced, constructed, validated, assigned])
@pytest.mark.parametrize("field, value, shown", [
    ("openai_api_key", f"sk-{CANARY}", f"sk-{CANARY}"),
    ("object_store_secret_key", f"wJal/{CANARY}", f"wJal/{CANARY}"),
    ("otel_headers", {"authorization": f"Bearer {CANARY}"}, f"Bearer {CANARY}"),
    ("otel_headers", {"authorization": f"Bearer {CANARY}"}, CANARY),
    ("opensandbox_url", f"http://tolva:{QUOTED}@osb.invalid:8080", CANARY),
], ids=["api key", "secret key", "header", "header's credential", "user information"])
def test_a_credential_is_masked_from_the_moment_any_settings_object_holds_it(printed, make, field, value, shown):
    """Copies, pickles and trusted constructions skip the constructor; an assignment changes a field in
    place: none waits for a client or a run to register the credential."""
    gc.collect()
    printed.logger.warning("before: %s", shown)
    config = make(field, value)
    gc.collect()  # whatever the settings were made from has gone
    assert (config.otel_headers if field == "otel_headers" else getattr(config, field)) == value
    printed.logger.warning("after: %s", shown)
    before, after = printed.text().splitlines()[-2:]
    assert before == f"before: {shown}", "another settings object of the suite holds the canary"
    assert after == "after: ***"
    del config
    gc.collect()
    printed.logger.warning("gone: %s", shown)
    assert printed.text().splitlines()[-1] == f"gone: {shown}"


# ---- the fields of `extra=` -------------------------------------------------------------------------

class ShowsItself:
    """An object whose text, not its repr, shows the key."""

    def __init__(self, key):
        self.key = key

    def __str__(self):
        return f"token {self.key}"


@pytest.mark.parametrize("extra, fmt, style, shown", [
    (lambda key: {"api_key": key}, "%(message)s %(api_key)s", "%", "sent ***"),
    (lambda key: {"api_key": key}, "{message} {api_key!r}", "{", "sent '***'"),
    (lambda key: {"api_key": key}, "$message $api_key", "$", "sent ***"),
    (lambda key: {"request": {"headers": {"authorization": key}}}, "%(message)s %(request)s", "%",
     "sent {'headers': {'authorization': '***'}}"),
    (lambda key: {"token": ShowsItself(key)}, "%(message)s %(token)s", "%", "sent token ***"),
], ids=["text", "repr", "template", "nested", "object"])
def test_the_fields_of_extra_are_masked(printed, extra, fmt, style, shown):
    owner = Owner()
    key = f"sk-{CANARY}"
    sd._register_credentials(owner, [key])
    printed.handler.setFormatter(logging.Formatter(fmt, style=style))
    printed.logger.warning("sent", extra=extra(key))
    adapter = logging.LoggerAdapter(printed.logger, extra(key))
    adapter.warning("sent")
    first, second = printed.text().splitlines()
    assert first == second == shown
    assert_masked(printed.text(), key)
    del owner


class OwnMakeRecord(logging.Logger):
    """A logger class that makes its records itself, as some libraries' do."""

    def makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None):
        record = logging.getLogRecordFactory()(name, level, fn, lno, msg, args, exc_info, func, sinfo)
        for key, value in (extra or {}).items():
            record.__dict__[key] = value
        return record


class ThroughSuper(logging.Logger):
    def makeRecord(self, *args, **kwargs):
        return super().makeRecord(*args, **kwargs)


@pytest.mark.parametrize("logger_class", [OwnMakeRecord, ThroughSuper])
def test_the_fields_of_extra_are_masked_for_a_logger_class_of_its_own(printed, logger_class):
    owner = Owner()
    key = f"sk-{CANARY}"
    sd._register_credentials(owner, [key])
    logger = logger_class("library.own")  # outside the logger tree: only this handler
    printed.handler.setFormatter(logging.Formatter("%(message)s %(api_key)s"))
    logger.addHandler(printed.handler)
    logger.warning("sent", extra={"api_key": key})
    assert printed.text() == "sent ***\n"
    del owner


def test_a_record_with_masked_fields_still_copies_and_pickles_as_a_plain_record(printed):
    """Queue and socket handlers copy or pickle records, to a process that may not have the kit."""
    owner = Owner()
    sd._register_credentials(owner, [f"sk-{CANARY}"])
    records = []
    printed.handler.emit = records.append
    printed.logger.warning("sent", extra={"api_key": f"sk-{CANARY}", "attempt": 2})
    (record,) = records
    for other in (copy.copy(record), copy.deepcopy(record), pickle.loads(pickle.dumps(record))):
        assert type(other.__dict__) is dict
        assert (other.api_key, other.attempt, other.getMessage()) == ("***", 2, "sent")
    del owner


# ---- logging's report of a message its arguments do not fit -----------------------------------------

class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class Quoting:
    """An object whose text fails quoting the key: the report's traceback ends with that exception's line."""

    def __init__(self, key):
        self.key = key

    def __str__(self):
        raise ValueError(f"no text for {self.key}")


@pytest.mark.parametrize("message, arguments", [
    ("attempt %d", lambda key: (key,)),
    ("refused %s", lambda key: (key, "and more")),
    ("refused %s by %s", lambda key: (key, Unprintable())),
    ("refused %(key)s %(n)d", lambda key: ({"key": key, "n": "many"},)),
    (lambda key: f"refused {key} %d", lambda key: ("x",)),
    ("refused %s", lambda key: (Quoting(key),)),
    (Quoting, lambda key: ()),
], ids=["%d with text", "too many", "str raises", "mapping", "in the message", "str raises quoting it",
        "a message whose str raises quoting it"])
def test_logging_s_error_report_shows_the_arguments_masked(printed, capsys, message, arguments):
    owner = Owner()
    key = f"sk-{CANARY}"
    sd._register_credentials(owner, [key])
    # Only the plain handler: pytest's own (which it attaches to the loggers that do not propagate when
    # a test's call starts) raise what logging would report.
    printed.logger.propagate = False
    try:
        printed.logger.warning(message(key) if callable(message) else message, *arguments(key))
    finally:
        printed.logger.propagate = True
    report = capsys.readouterr().err
    assert "--- Logging error ---" in report and "Arguments: " in report and "***" in report
    assert_masked(report, key)
    del owner


# ---- long exception chains --------------------------------------------------------------------------

def chain_of(length, bottom):
    """`length` exceptions, each the direct cause of the next; the oldest says `bottom`."""
    error = ValueError(bottom)
    for i in range(length - 1):
        newer = RuntimeError(f"wrapped {i}")
        newer.__cause__ = error
        error = newer
    return error


def raised_chain_of(length, bottom):
    """The same with tracebacks: each raised from the one before."""
    try:
        raise ValueError(bottom)
    except ValueError as caught:
        error = caught
    for i in range(length - 1):
        try:
            raise RuntimeError(f"wrapped {i}") from error
        except RuntimeError as caught:
            error = caught
    return error


def deeply_raised_chain_of(length, bottom):
    """The same, each exception raised twenty frames down: twenty-one frames each, with the caller's."""
    def down(depth, error, text):
        if depth == 0:
            raise RuntimeError(text) from error
        down(depth - 1, error, text)

    error = ValueError(bottom)
    for i in range(length - 1):
        try:
            down(19, error, f"wrapped {i}")
        except RuntimeError as caught:
            error = caught
    return error


def group_of(members, bottom):
    return ExceptionGroup("many", [ValueError(f"member {i}") for i in range(members - 1)] + [ValueError(bottom)])


def cut_note(shown):
    return (f"[The exceptions go on past what is shown here (the newest {shown} of the chain, at most 1000 exceptions "
            "and 10000 frames); the rest is left out.]\n\n")


@pytest.mark.parametrize("make, length, shown", [
    (chain_of, 999, None),
    (chain_of, 1000, None),
    (chain_of, 1001, 1000),
    (chain_of, 200_000, 1000),
    (raised_chain_of, 1000, None),
    (raised_chain_of, 1500, 1000),
    # 12,000 frames: the frames of the oldest are left out, the exceptions all shown.
    (deeply_raised_chain_of, 600, 600),
    (group_of, 1500, 1),
])
def test_a_credential_past_the_bound_of_a_long_chain_is_never_printed(printed, make, length, shown):
    """The chain is checked up to a thousand exceptions and ten thousand frames; one longer is printed
    cut there, saying so, not whole and unchecked."""
    owner = Owner()
    key = f"sk-{CANARY}"
    sd._register_credentials(owner, [key])
    error = make(length, f"refused {key}")
    printed.logger.error("failed", exc_info=error)
    text = printed.text()
    assert_masked(text, key)
    if shown is None:
        assert "refused ***" in text and "[The exceptions go on" not in text
        return
    note = cut_note(shown)
    assert text.startswith("failed\n" + note)
    assert len(text) < 1_000_000  # a thousand exceptions and ten thousand frames at most
    rest = text.removeprefix("failed\n" + note)
    if make is group_of:
        assert rest == "ExceptionGroup: many (1500 sub-exceptions)\n(its 1500 sub-exceptions are not shown)\n"
    elif make is deeply_raised_chain_of:
        assert rest.count("RuntimeError: wrapped") == 599 and "ValueError: refused ***" in rest
        assert rest.count("Traceback (most recent call last):") == -(-10_000 // 21)
        assert rest.endswith("raise RuntimeError(text) from error\nRuntimeError: wrapped 598\n")
    else:
        # What is shown is what the traceback module prints for those exceptions.
        assert rest.count("RuntimeError: wrapped") == 1000
        if length < 10_000:
            assert "".join(traceback.format_exception(error)).endswith(rest)
    del owner


def test_a_long_chain_without_a_credential_is_cut_alike(printed):
    """Past the bound nothing is known of the chain: it is cut whether or not its checked part shows one."""
    owner = Owner()
    sd._register_credentials(owner, [f"sk-{CANARY}"])
    printed.logger.error("failed", exc_info=chain_of(1001, "nothing secret"))
    assert printed.text().startswith("failed\n" + cut_note(1000)) and "nothing secret" not in printed.text()
    del owner


@pytest.mark.parametrize("raised", [ValueError, KeyboardInterrupt, asyncio.CancelledError])
def test_a_cut_chain_whose_newest_text_fails(printed, raised):
    """An exception whose str() fails is printed as tracebacks print it; an interrupt raised there goes on."""
    class Unprintable(RuntimeError):
        def __str__(self):
            raise raised("from __str__")

    owner = Owner()
    sd._register_credentials(owner, [f"sk-{CANARY}"])
    error = chain_of(1001, "bottom")
    try:
        raise Unprintable() from error
    except Unprintable as caught:
        error = caught
    if not issubclass(raised, Exception):
        with pytest.raises(raised):
            printed.logger.error("failed", exc_info=error)
        return
    printed.logger.error("failed", exc_info=error)
    assert printed.text().startswith("failed\n" + cut_note(1000))
    assert "Unprintable: <exception str() failed>\n" in printed.text()
    del owner


# ---- credentials registered while other threads print -----------------------------------------


def test_credentials_registered_on_several_threads_at_once_stay_masked_while_their_owners_live():
    # Each thread registers a credential of a new owner, lets the owner before the last go, and makes a
    # record of each credential still held. The threads switch often, so that one of them compiles the
    # process's mask from the credentials it read while another registers or drops one: every record
    # must still show each credential of a living owner masked.
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    leaks, ends = [], time.monotonic() + 5

    def register_and_print(worker):
        logger = logging.getLogger(f"some.library.worker{worker}")
        held = []
        for n in itertools.count():
            if time.monotonic() > ends or leaks:
                return
            owner, secret = Owner(), f"cred-{CANARY}-{worker}-{n:08d}"
            sd._register_credentials(owner, [secret])
            held = [*held[-1:], (owner, secret)]
            for _, value in held:
                record = logger.makeRecord(logger.name, logging.INFO, __file__, 1, "value %s", (value,), None)
                text = record.getMessage()
                if value in text:
                    leaks.append((worker, n, text))

    threads = [threading.Thread(target=register_and_print, args=(worker,)) for worker in range(6)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    finally:
        sys.setswitchinterval(switch)
    assert not any(thread.is_alive() for thread in threads)
    assert leaks == []
