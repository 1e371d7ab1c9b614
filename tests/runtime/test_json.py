"""The runtime's JSON codec, with no caller's limits around it: what json.loads and json.dumps do,
for documents of any size, and reading memory in proportion to the document."""
import enum
import json
import subprocess
import sys

import pytest

COMPACT = (",", ":")
# Texts from this many characters on have their grammar checked without the GIL.
LARGE = 1 << 16


def outcome(read, raw):
    """What reading `raw` gives: the value's repr (which tells -0.0 from 0.0 and shows NaN), or the
    failure's type, message and position."""
    try:
        return "value", repr(read(raw))
    except json.JSONDecodeError as e:
        return type(e), e.msg, e.pos, e.doc
    except (TypeError, ValueError) as e:
        return type(e), str(e)


# One value of every kind, nested, with text in each of the str widths and every escape.
SAMPLE = {
    "ascii": "plain / \"quoted\" \\ \b\f\n\r\t \x01 \x7f",
    "latin": "café", "bmp": "中文 \u2028", "astral": "😀 \ud800 lone \udc00",
    "numbers": [0, -0, 7, -12, 10**18 - 1, -(10**18) + 1, 10**18, 2**64, 10**40, 0.5, -0.0, 1e300, 1e-300, 2.5e-3],
    "constants": [None, True, False, float("nan"), float("inf"), float("-inf")],
    "nested": {"": [[], {}, [[{"k": "v"}]]], "k": 1},
}


@pytest.mark.parametrize("letter", ["", "é", "中", "😀"], ids=["ascii", "one-byte", "two-byte", "four-byte"])
@pytest.mark.parametrize("size", [100, 3 * LARGE], ids=["small", "large"])
def test_documents_read_as_json_loads_reads_them(rtt, letter, size):
    items = []
    while sum(map(len, items)) < size:
        items.append(json.dumps(SAMPLE, ensure_ascii=(len(items) % 2 == 0)) + letter)
    text = json.dumps(items, ensure_ascii=False)
    assert outcome(rtt.json_loads, text) == outcome(json.loads, text)
    raw = text.encode("utf-16", "surrogatepass")
    assert outcome(rtt.json_loads, raw) == outcome(json.loads, raw)


# Malformed ends of a document; each is read after a valid start, short or large.
MALFORMED_TAILS = [
    "", "]", ",]", "[1,]", '{"a" 1}', '{"a": 1,}', "{'a': 1}", "{1: 2}", '"bad \\x escape"', '"raw \x01"',
    '"\\u12 x"', '"\\ud800\\uDC0g"', '"\\ud800\\u', '"\\ud800\\udc00', '"\\u00e9', "01", "1 2", "-", "1.", "1e+",
    "nul", "NaN1", "-Infinityx", "[" * 1001 + "]" * 1001,
]


@pytest.mark.parametrize("prefix", ["[", "[" + "1," * LARGE], ids=["small", "large"])
@pytest.mark.parametrize("tail", MALFORMED_TAILS)
def test_malformed_documents_fail_as_json_loads_fails(rtt, prefix, tail):
    text = prefix + tail
    if tail.startswith("[" * 1001):
        # Deeper than json.loads recurses: a decode error of our own, where level 1001 opens.
        with pytest.raises(json.JSONDecodeError, match="Maximum nesting depth exceeded") as info:
            rtt.json_loads(text)
        assert info.value.pos == len(prefix) + 999
    else:
        assert outcome(rtt.json_loads, text) == outcome(json.loads, text)


# Documents whose every truncation fails at a different point of a string, an escape or a
# surrogate pair.
TRUNCATED = [
    '{"k\\u00e9y": "a\\ud83d\\ude00b\\n", "x": [1.5e-3, -0, true]}',
    '["\\ud800\\u0041", "\\udbff\\udfff", "\\ud800\\ud800\\udc00", "\\\\u1234", "\\"\\/"]',
    '{"é中😀": "é中😀 \\u4E2D"}',
]


@pytest.mark.parametrize("document", TRUNCATED)
def test_every_truncation_fails_as_json_loads_fails(rtt, document):
    for end in range(len(document) + 1):
        text = document[:end]
        assert outcome(rtt.json_loads, text) == outcome(json.loads, text), text


@pytest.mark.parametrize(
    "raw",
    [
        "\ufeff[]", b"\xef\xbb\xbf\xef\xbb\xbf[]", b'["\xff"]', bytearray(b'{"a": [1]}'), b"\x00[\x00]", b"",
        None, 1, ["[]"], memoryview(b"[]"),
    ],
)
def test_inputs_are_taken_and_refused_as_json_loads_does(rtt, raw):
    assert outcome(rtt.json_loads, raw) == outcome(json.loads, raw)


def test_integer_literal_too_long_to_convert_is_a_decode_error(rtt):
    text = "[" + "9" * 10_000 + "]"
    with pytest.raises(json.JSONDecodeError, match="Number out of range") as info:
        rtt.json_loads(text)
    assert isinstance(info.value.__cause__, ValueError)


class Level(enum.IntEnum):
    HIGH = 2


@pytest.mark.parametrize(
    "value",
    [
        SAMPLE, "top-level text", 12, -0.0, float("nan"), None, True, [], (1, (2,)), Level.HIGH,
        {1: "int key", 2.5: "float", None: "none", False: "bool", float("inf"): "inf"},
        ["x" * LARGE, "é" * LARGE],
    ],
    ids=lambda v: type(v).__name__,
)
def test_writer_writes_what_json_dumps_writes_and_reads_back(rtt, value):
    text = rtt.json_dumps(value)
    assert text == json.dumps(value, separators=COMPACT)
    assert outcome(rtt.json_loads, text) == outcome(json.loads, text)
    # The module's default separators, as trajectories are written.
    assert rtt.json_dumps_default(value) == json.dumps(value)


MEMORY_CHILD = r"""
import json, sys
from tolva_testing import runtime as rtt

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

read = rtt.json_loads if sys.argv[1] == "codec" else json.loads
item, count = sys.argv[2], int(sys.argv[3])
text = "[" + item * (count - 1) + item.rstrip(",") + "]"
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS")
value = read(text)
print(len(value), (status("VmHWM") - before) / len(text))
"""


def peak_growth_per_character(reader, item, count):
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, reader, item, str(count)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    values, per_character = child.stdout.split()
    assert int(values) == count
    return float(per_character)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak resident size from /proc")
@pytest.mark.parametrize(
    "item, count",
    [("0,", 2_000_000), ('"ab\\u00e9",', 300_000), ('{"k":[true,{"k":-1.5}]},', 100_000)],
    ids=["zeros", "strings", "records"],
)
def test_reading_needs_about_the_memory_json_loads_needs(item, count):
    # Bytes of peak growth per character read. Both make the same values; a parse tree of a node
    # per value, kept while the values are made, would add tens of bytes per character.
    ours = peak_growth_per_character("codec", item, count)
    theirs = peak_growth_per_character("json", item, count)
    assert ours <= 1.5 * theirs + 1, (ours, theirs)
