"""The kit's credentials in what the process's handlers write, whatever made the record and whatever
changed it since.

A record may come without the kit's record factory (logging.makeLogRecord, as socket and queue
listeners rebuild records; an unpickled LogRecord; a factory the application sets after the kit's), be
changed after it was made (a filter editing its message, a dict argument given an item before a
MemoryHandler flushes it), or carry the credential in a name (its logger's, thread's or task's). Each
road leads to the standard library's writers: a StreamHandler's text, the record a QueueHandler
enqueues, the pickle a SocketHandler sends and the fields an HTTPHandler posts. None may hold the
credential: neither in a form it travels in, nor in a Base64 run that decodes to it (the Basic token
of any user, MIME's lines every 76 characters).
"""

import asyncio
import base64
import contextlib
import io
import logging
import logging.handlers
import pickle
import queue
import re
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tolva_computer_use import _sensitive_data as sd

from support.kit_log import preserved_logging
from support.secrets import credentials, travelled_forms


class Owner:
    """What the credential is registered for: it goes with it."""


class Writers(logging.Handler):
    """Hands each record to the standard library's writers, and keeps what each wrote."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.stream = io.StringIO()
        self.text = logging.StreamHandler(self.stream)
        self.text.setFormatter(logging.Formatter("%(name)s %(threadName)s %(taskName)s %(levelname)s %(message)s"))
        self.queue = queue.SimpleQueue()
        self.queued = logging.handlers.QueueHandler(self.queue)
        self.socket = logging.handlers.SocketHandler("localhost", None)
        self.http = logging.handlers.HTTPHandler("localhost", "/logs")
        self.sent = []

    def emit(self, record):
        self.text.handle(record)
        self.queued.handle(record)
        self.sent.append(pickle.loads(self.socket.makePickle(record)[4:]))
        self.sent.append(dict(self.http.mapLogRecord(record)))

    def clear(self):
        self.stream.seek(0)
        self.stream.truncate()
        self.sent.clear()

    def written(self):
        """What each writer wrote since the last call, then nothing more."""
        out = [self.stream.getvalue()]
        while not self.queue.empty():
            out.append(repr(vars(self.queue.get())))
        out += [repr(fields) + "\n" + "\n".join(map(str, fields.values())) for fields in self.sent]
        self.clear()
        return out


def said(text):
    return f"the service answered: {text}"


# ---- the roads a record takes to a handler --------------------------------------------------------

def by_the_factory(logger, writers, text):
    logger.warning("the service answered: %s", text)


def by_make_log_record(logger, writers, text):
    writers.handle(logging.makeLogRecord({"name": logger.name, "msg": "the service answered: %s", "args": (text,)}))


def unpickled(logger, writers, text):
    made = logging.LogRecord(logger.name, logging.WARNING, __file__, 1, "the service answered: %s", (text,), None)
    writers.handle(pickle.loads(pickle.dumps(made)))


def by_a_later_factory(logger, writers, text):
    kit = logging.getLogRecordFactory()
    logging.setLogRecordFactory(logging.LogRecord)
    try:
        logger.warning("the service answered: %s", text)
    finally:
        logging.setLogRecordFactory(kit)


def changed_by_a_filter(logger, writers, text):
    def edit(record):
        record.msg = said(text)
        return True

    logger.addFilter(edit)
    try:
        logger.warning("the service answered")
    finally:
        logger.removeFilter(edit)


def given_an_item_before_a_flush(logger, writers, text):
    memory = logging.handlers.MemoryHandler(100, target=writers)
    logger.removeHandler(writers)
    logger.addHandler(memory)
    try:
        headers = {"accept": "application/json"}
        logger.warning("sent headers %s", headers)
        headers["authorization"] = text
        memory.flush()
    finally:
        logger.removeHandler(memory)
        memory.close()
        logger.addHandler(writers)


def in_a_thread_s_name(logger, writers, text):
    worker = threading.Thread(target=logger.warning, args=("exporting",), name=text)
    worker.start()
    worker.join()


def in_a_task_s_name(logger, writers, text):
    async def log():
        logger.warning("exporting")

    async def main():
        await asyncio.create_task(log(), name=text)

    asyncio.run(main())


def in_a_logger_s_name(logger, writers, text):
    named = logging.getLogger(f"{logger.name}.{text}")
    named.warning("exporting")


ROADS = [by_the_factory, by_make_log_record, unpickled, by_a_later_factory, changed_by_a_filter,
         given_an_item_before_a_flush, in_a_thread_s_name, in_a_task_s_name, in_a_logger_s_name]


@pytest.fixture
def writers():
    logger = logging.getLogger("library.client")
    out = Writers()
    with preserved_logging():
        logger.addHandler(out)
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        try:
            yield logger, out
        finally:
            logger.removeHandler(out)
            logger.setLevel(logging.NOTSET)
            logger.propagate = True


# ---- what shows the credential ----------------------------------------------------------------

BASE64_RUN = re.compile(r"[A-Za-z0-9+/_-]{8,}")


def decoded_runs(text):
    """Every Base64 run of `text` (line breaks inside one joined, as MIME writes them) decoded from each
    of its four alignments, in both alphabets."""
    for view in (text, re.sub(r"\r?\n", "", text)):
        for run in BASE64_RUN.findall(view):
            standard = run.replace("-", "+").replace("_", "/")
            for start in range(4):
                piece = standard[start:]
                piece = piece[:len(piece) - len(piece) % 4]
                with contextlib.suppress(ValueError):
                    yield base64.b64decode(piece)


def shown(text, key, forms):
    """What of `key` `text` shows: a form it travels in, or a Base64 run that decodes to it."""
    found = {form for form in forms if form in text}
    encodings = {key.encode()}
    with contextlib.suppress(UnicodeEncodeError):
        encodings.add(key.encode("latin-1"))
    if any(encoded in decoded for decoded in decoded_runs(text) for encoded in encodings):
        found.add("Base64 decoding to the credential")
    return found


users = st.text(st.characters(codec="utf-8", categories=("L", "N", "P"), exclude_characters=":"), max_size=12)


@pytest.mark.parametrize("road", ROADS)
@given(core=credentials, user=users, long=st.booleans())
def test_no_writer_holds_a_credential_whatever_made_or_changed_the_record(writers, road, core, user, long):
    logger, out = writers
    # A long one has MIME lines: its Base64 is longer than one.
    key = core * 8 if long else core
    owner = Owner()
    sd._register_credentials(owner, [key])
    try:
        basic = base64.b64encode(f"{user}:{key}".encode()).decode()
        mime = base64.encodebytes(key.encode()).decode()
        text = "\n".join([*sorted(travelled_forms(key)), f"Basic {basic}", mime])
        road(logger, out, text)
    finally:
        del owner
    written = out.written()
    assert len(written) == 4 and all(written), "a writer was given nothing"
    forms = travelled_forms(key) - {""}
    assert not {(i, form) for i, text in enumerate(written) for form in shown(text, key, forms)}


def test_the_masking_of_what_handlers_write_is_removed_by_putting_the_method_back(writers):
    """Each replacement names the standard library's method it calls; assigning that back removes it."""
    logger, out = writers
    owner = Owner()
    key = 'Zq7\\K"\u00fc\x07pW3-removed'
    sd._register_credentials(owner, [key])
    masked = logging.Handler.format
    assert masked.__wrapped__ is not masked
    logging.Handler.format = masked.__wrapped__
    try:
        out.text.handle(logging.makeLogRecord({"msg": key}))
    finally:
        logging.Handler.format = masked
    out.text.handle(logging.makeLogRecord({"msg": key}))
    assert out.stream.getvalue() == f"None MainThread None Level None {key}\nNone MainThread None Level None ***\n"
    del owner
