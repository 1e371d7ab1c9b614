"""The same call has the same effect on the three providers: the files each desktop's file system holds
after read_file and write_file, the wheel notches and button presses that reach each desktop after a
scroll or a drag. The host desktop runs on the suite's X server, whose xev window reports what it
received; E2B and OpenSandbox on their stand-ins, whose commands are read back. Or all three refuse,
with the same class and words, before anything reaches a desktop (a relative path is the one refusal
in two wordings: the host's own, and one the remote desktops share).

TOLVACU_HYPOTHESIS_PROFILE=long runs the same properties longer, on randomised cases."""
import array
import asyncio
import base64
import itertools
import os
import pathlib
import shlex
import subprocess

import pytest
from hypothesis import given
from hypothesis import strategies as st
from sandbox import test_providers_agree as agree

desktops = agree.desktops
NAMES = ("host", "e2b", "opensandbox")
REMOTE_BASE = "/tmp/tolvacu-files"
HOST_ABSOLUTE = "Local file paths must be absolute."
SANDBOX_ABSOLUTE = ("Invalid argument for {}: path must be an absolute path inside the sandbox (/...); a relative "
                    "one names no place there.")
NOT_REGULAR = "Invalid argument for read_file: path must name a regular file, got {}."


@pytest.fixture(scope="module")
def bases(desktops, tmp_path_factory):
    """Where each desktop's files of this module lie: a directory of the host's own, and one inside each
    remote sandbox."""
    for name in ("e2b", "opensandbox"):
        desktops[name].desktop.sh(f"rm -rf {REMOTE_BASE} && mkdir -p {REMOTE_BASE}")
    return {"host": str(tmp_path_factory.mktemp("files")), "e2b": REMOTE_BASE, "opensandbox": REMOTE_BASE}


def content(desktops, name, path):
    """The bytes of the file at `path` on the desktop `name`, read from its own file system (None when
    there is none)."""
    if name == "host":
        return pathlib.Path(path).read_bytes() if os.path.isfile(path) else None
    code, out = desktops[name].desktop.service.run(desktops[name].desktop.id, f"base64 -w 0 {shlex.quote(path)}")
    return base64.b64decode(out) if code == 0 else None


def exists(desktops, name, path):
    if name == "host":
        return os.path.lexists(path)
    return desktops[name].desktop.sh(f"test -e {shlex.quote(path)} && echo yes || true").strip() == "yes"


class OwnPath:
    """An os.PathLike of an application's own."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


# The forms a path is handed in: each gives the object for the path's text.
PATH_FORMS = {"str": str, "Path": pathlib.Path, "PurePosixPath": pathlib.PurePosixPath, "own": OwnPath,
              "str subclass": type("Text", (str,), {})}
# The forms of data: each gives the object for the bytes.
DATA_FORMS = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview,
              "memoryview of shorts": lambda b: memoryview(array.array("H", b[: len(b) // 2 * 2]))}
# Paths that no provider takes, for the text of a path (str and other forms alike), and the words.
BAD_PATHS = {
    None: lambda op, name: f"Invalid argument for {op}: path must be a str, got None.",
    5: lambda op, name: f"Invalid argument for {op}: path must be a str, got 5.",
    b"/tmp/x": lambda op, name: f"Invalid argument for {op}: path must be a str, got a value of type bytes.",
    "/tmp/a\x00b": lambda op, name: f"Invalid argument for {op}: path holds a NUL character, which no file's path "
                                    "has.",
    **{relative: lambda op, name: HOST_ABSOLUTE if name == "host" else SANDBOX_ABSOLUTE.format(op)
       for relative in ("", "~/x", "notes.txt", "./x", "a/b")},
}
BAD_DATA = {"text": "words", 5: 5, None: None}
COUNTER = itertools.count()


def outcome(desktops, name, call):
    error, _ = desktops[name].act(call)
    return None if error is None else (type(error).__name__, str(error))


@agree.share(30)
@given(form=st.sampled_from(sorted(PATH_FORMS)), depth=st.integers(0, 2), data_form=st.sampled_from(sorted(DATA_FORMS)),
       data=st.binary(max_size=64))
def test_a_file_written_lies_alike_on_every_desktop_and_reads_back_alike(desktops, bases, form, depth, data_form,
                                                                         data):
    """Missing parents are made on every desktop: a task's input files go into a new sandbox."""
    given_data = DATA_FORMS[data_form](data)
    expected = bytes(given_data)
    tail = "/".join([f"w{next(COUNTER)}", *(f"new{i}" for i in range(depth)), "file.bin"])
    for name in NAMES:
        path = f"{bases[name]}/{tail}"
        assert outcome(desktops, name, lambda b, path=path: b.write_file(PATH_FORMS[form](path), given_data)) is None
        assert content(desktops, name, path) == expected, name
        # And each provider reads it back, the path in the same form.
        assert read_back(desktops, name, PATH_FORMS[form](path)) == expected, name


# File names of characters outside Latin-1 (CJK, emoji, a snowman), Latin-1's own, a line break and blanks:
# the services carry a name in UTF-8 (in a query, a form, a JSON body), and a header that names the file
# in RFC 2231's form.
FILE_NAMES = st.text(st.sampled_from("\u6771\u4eac\u2603\U0001f600\u00e9\n ab-_"), min_size=1, max_size=6)


@agree.share(20)
@given(file_name=FILE_NAMES, data=st.binary(max_size=32))
def test_a_file_named_outside_latin_1_lies_alike_and_reads_back_alike(desktops, bases, file_name, data):
    tail = f"n{next(COUNTER)}/{file_name}"
    for name in NAMES:
        path = f"{bases[name]}/{tail}"
        assert outcome(desktops, name, lambda b, path=path: b.write_file(path, data)) is None, (name, file_name)
        assert content(desktops, name, path) == data, (name, file_name)
        assert read_back(desktops, name, path) == data, (name, file_name)


def read_back(desktops, name, path):
    if name == "host":
        return asyncio.run(desktops[name].box.read_file(path))
    return desktops[name].desktop.act(desktops[name].desktop.box.read_file(path))


@agree.share(30)
@given(path=st.sampled_from(list(BAD_PATHS)), form=st.sampled_from(["str", "own"]),
       data=st.sampled_from([*BAD_DATA, "bytes"]), operation=st.sampled_from(["read_file", "write_file"]))
def test_a_path_or_data_no_provider_takes_is_refused_alike_and_writes_nothing(desktops, bases, path, form, data,
                                                                              operation):
    handed = OwnPath(path) if form == "own" and isinstance(path, str) else path
    body = b"kept out" if data == "bytes" else BAD_DATA[data]
    results = {}
    for name in NAMES:
        if operation == "read_file":
            results[name] = outcome(desktops, name, lambda b: b.read_file(handed))
        else:
            results[name] = outcome(desktops, name, lambda b: b.write_file(handed, body))
    words = {name: BAD_PATHS[path](operation, name) for name in NAMES}
    assert results == {name: ("DesktopError", words[name]) for name in NAMES}


@agree.share(20)
@given(data=st.sampled_from(list(BAD_DATA)), form=st.sampled_from(sorted(PATH_FORMS)))
def test_data_that_is_no_bytes_is_refused_alike_and_nothing_is_written(desktops, bases, data, form):
    tail = f"d{next(COUNTER)}/file.bin"
    described = {"text": "a value of type str", 5: "5", None: "None"}[data]
    for name in NAMES:
        path = f"{bases[name]}/{tail}"
        assert outcome(desktops, name, lambda b, path=path: b.write_file(PATH_FORMS[form](path), BAD_DATA[data])) == (
            "DesktopError", f"Invalid argument for write_file: data must be bytes, got {described}."), name
        assert not exists(desktops, name, os.path.dirname(path)), name


# A file that is no regular one: made on each desktop (`make`, a shell command on the path `$P`).
ODD_KINDS = {
    "a dangling symbolic link": ("python3 -c 'import os, sys; os.symlink(sys.argv[1] + \".gone\", sys.argv[1])' \"$P\"",
                                 "a symbolic link that leads to no file"),
    "a symbolic link loop": ("python3 -c 'import os, sys; os.symlink(sys.argv[1], sys.argv[1])' \"$P\"",
                             "a symbolic link that leads to no file"),
    "a FIFO": ("mkfifo \"$P\"", "a FIFO"),
    "a directory": ("mkdir \"$P\"", "a directory"),
}


@pytest.mark.parametrize("form", ["str", "Path", "own"])
@pytest.mark.parametrize("kind", list(ODD_KINDS))
def test_a_file_of_another_kind_is_refused_alike_whatever_the_path_s_type(desktops, bases, kind, form):
    make, words = ODD_KINDS[kind]
    tail = f"k{next(COUNTER)}"
    for name in NAMES:
        path = f"{bases[name]}/{tail}"
        if name == "host":
            subprocess.run(["sh", "-c", make], env={**os.environ, "P": path}, check=True)
        else:
            desktops[name].desktop.sh(f"P={path}; {make}")
    results = {name: outcome(desktops, name,
                             lambda b, name=name: b.read_file(PATH_FORMS[form](f"{bases[name]}/{tail}")))
               for name in NAMES}
    assert results == {name: ("DesktopError", NOT_REGULAR.format(words)) for name in NAMES}


@pytest.mark.parametrize("form", ["str", "Path"])
def test_a_device_is_refused_alike_whatever_the_path_s_type(desktops, form):
    results = {name: outcome(desktops, name, lambda b: b.read_file(PATH_FORMS[form]("/dev/zero"))) for name in NAMES}
    assert results == {name: ("DesktopError", NOT_REGULAR.format("a character device")) for name in NAMES}
