"""Base64 in the runtime: the standard alphabet with padding, as the base64 module writes it."""
import base64
import os

import pytest

SIZES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 100_003]


@pytest.mark.parametrize("size", SIZES)
def test_encoding_and_decoding_agree_with_the_base64_module(rtt, size):
    data = os.urandom(size)
    text = base64.b64encode(data).decode()
    assert rtt.b64encode(data) == text
    assert rtt.b64decode(text) == data
    assert rtt.b64decode(text.encode()) == data
    assert rtt.b64decode(bytearray(text.encode())) == data
    # Weighed without decoding, to the byte.
    assert rtt.b64decoded_size(text) == rtt.b64decoded_size(text.encode()) == size


@pytest.mark.parametrize("size", [1, 2, 4, 5, 1000, 100_001])
def test_decoding_accepts_missing_padding_and_line_wrapped_text(rtt, size):
    data = os.urandom(size)
    text = base64.b64encode(data).decode()
    assert rtt.b64decode(text.rstrip("=")) == data
    # What the `base64` shell tool writes: lines of 76 characters, CRLF or LF.
    wrapped = "\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + "\n"
    assert rtt.b64decode(wrapped) == data
    assert rtt.b64decode(wrapped.replace("\n", "\r\n")) == data
    assert rtt.b64decode(" \t" + text + " ") == data
    for form in (text.rstrip("="), wrapped, wrapped.replace("\n", "\r\n"), " \t" + text + " "):
        assert rtt.b64decoded_size(form) == size


@pytest.mark.parametrize("text", [
    "A",            # six bits make no byte
    "AAAAA",        # nor do they after a whole quad
    "AB=C",         # data after padding
    "A===",         # too much padding
    "AB=",          # a quad cut short by its padding
    "====",
    "AB==AB==",     # padding in the middle
    "QUJD*",        # outside the alphabet
    "QUJD-_",       # the URL-safe alphabet is another one
    "QUJDé",        # not ASCII
    "QU\x00JD",
], ids=repr)
def test_text_that_is_not_base64_is_refused(rtt, text):
    with pytest.raises(ValueError, match="Invalid base64"):
        rtt.b64decode(text)


@pytest.mark.parametrize("text", ["QUJD" * 1000 + "é", "QUJD" * 1000 + "\ud800", "\udcff" * 5],
                         ids=["an accent", "a lone surrogate", "lone surrogates only"])
def test_text_that_is_not_ascii_is_weighed_by_its_utf8(rtt, text):
    """Weighed as any other text, a lone surrogate (JSON may carry one) included: its decoding refuses it."""
    assert rtt.b64decoded_size(text) == len(text.encode("utf-8", "surrogatepass")) * 3 // 4
    with pytest.raises(ValueError, match="Invalid base64"):
        rtt.b64decode(text)


def test_a_flaw_deep_in_large_text_is_found(rtt):
    text = base64.b64encode(os.urandom(300_000)).decode()
    flawed = text[:200_001] + "!" + text[200_002:]
    with pytest.raises(ValueError):
        rtt.b64decode(flawed)


@pytest.mark.parametrize("value", [None, 12, ["QUJD"]])
def test_other_types_are_refused(rtt, value):
    with pytest.raises(TypeError):
        rtt.b64decode(value)
    with pytest.raises(TypeError):
        rtt.b64encode(value)


def test_encoding_refuses_text(rtt):
    with pytest.raises(TypeError, match="bytes-like"):
        rtt.b64encode("QUJD")


@pytest.mark.parametrize("flaw", ["!", "-", "_", "=", "\x80", "\xff", "\x00", "@", "[", "`", "{", ":"], ids=repr)
def test_a_flaw_anywhere_in_a_block_of_large_text_is_found(rtt, flaw):
    """Large text is decoded by blocks of 32 characters: a character outside the alphabet at any place
    of a block (every byte value the blocks classify by their nibbles) is refused."""
    text = base64.b64encode(os.urandom(3000)).decode()
    for at in range(64, 64 + 33):
        flawed = text[:at] + flaw + text[at + 1:]
        with pytest.raises(ValueError):
            rtt.b64decode(flawed.encode("latin-1"))


@pytest.mark.parametrize("size", [33, 35, 36, 47, 48, 49, 60, 61, 96, 97, 99, 4096])
def test_every_character_and_every_tail_after_the_blocks_decode(rtt, size):
    # Every character of the alphabet in every place of a block, and every length of what follows.
    data = bytes(range(256)) * 3
    for start in range(3):
        chunk = data[start:start + size]
        text = base64.b64encode(chunk).decode()
        assert rtt.b64decode(text) == chunk
        # White space after the first blocks: the careful path takes over where it starts.
        assert rtt.b64decode(text[:40] + "\n" + text[40:]) == chunk
