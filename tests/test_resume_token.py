"""The resume token: its record, its compact JSON wire form and the refusal of bad input."""
import dataclasses
import datetime
import enum
import json

import pytest

from tolva_computer_use import types as t
from tolva_computer_use.errors import InvalidResumeTokenError

UTC = datetime.UTC
PASS_COMPLETE = ". Pass the complete token returned by a previous task."
NOT_JSON = "resume_from is not valid ResumeToken JSON. Pass the string returned by ResumeToken.to_json()."
DIMENSIONS = ("ResumeToken 'dimensions' must be a 2-element [width, height] of whole numbers from 1 to 65535 "
              "([0, 0] when the size is unknown), got ")


def make_token(**changes):
    fields = dict(provider="e2b", sandbox_ref="snap-123", ref_kind="snapshot", dimensions=(1024, 768),
                  history_ref="file:///tmp/history.json", model="openai/computer-use-preview",
                  created_at=datetime.datetime(2024, 5, 1, 12, 30, 15, 250000, tzinfo=UTC), schema_version=1)
    fields.update(changes)
    return t.ResumeToken(**fields)


def wire(**changes):
    """The mapping form of a token, with keys replaced or (given as ...) removed."""
    data = make_token().to_dict()
    for key, value in changes.items():
        if value is ...:
            del data[key]
        else:
            data[key] = value
    return data


def unsupported(version):
    return (f"ResumeToken 'schema_version' must be 1, the only version this release of the kit reads, got {version!r}. "
            "Resume it with the release of the kit that created it.")


def refused(call, *args):
    """The InvalidResumeTokenError that call(*args) raises."""
    with pytest.raises(InvalidResumeTokenError) as info:
        call(*args)
    error = info.value
    assert isinstance(error, ValueError) and isinstance(error, TypeError)
    assert not error.debug_info
    return error


# --- the record and its wire form -------------------------------------------------------------

def test_defaults_are_the_current_utc_time_and_version_one():
    before = datetime.datetime.now(UTC)
    a = t.ResumeToken("e2b", "snap", "snapshot", (0, 0), None, "m")
    b = t.ResumeToken("e2b", "snap", "snapshot", (0, 0), None, "m")
    assert a.schema_version == 1
    assert a.created_at.tzinfo is not None and a.created_at.utcoffset() == datetime.timedelta(0)
    assert before <= a.created_at <= b.created_at <= datetime.datetime.now(UTC)


def test_token_is_a_mutable_unhashable_record():
    token = make_token()
    token.history_ref = None
    assert token == make_token(history_ref=None)
    with pytest.raises(TypeError):
        hash(token)
    assert repr(token).startswith("ResumeToken(provider='e2b', sandbox_ref='snap-123', ")


def test_wire_form_is_compact_ascii_json_in_field_order():
    token = make_token(history_ref=None, model="openai/modèle-😀")
    text = token.to_json()
    assert text == (
        '{"provider":"e2b","sandbox_ref":"snap-123","ref_kind":"snapshot","dimensions":[1024,768],'
        '"history_ref":null,"model":"openai/mod\\u00e8le-\\ud83d\\ude00",'
        '"created_at":"2024-05-01T12:30:15.250000+00:00","schema_version":1}'
    )
    assert str(token) == text
    assert text == json.dumps(token.to_dict(), separators=(",", ":"))


@pytest.mark.parametrize(
    "created_at, written",
    [
        (datetime.datetime(2024, 5, 1, 12, 30, 15, tzinfo=UTC), "2024-05-01T12:30:15+00:00"),
        (datetime.datetime(2024, 5, 1, 12, 30, 15, 7), "2024-05-01T12:30:15.000007"),
        (datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))),
         "2024-05-01T00:00:00-05:30"),
    ],
)
def test_created_at_is_written_in_iso_8601(created_at, written):
    token = make_token(created_at=created_at)
    assert token.to_dict()["created_at"] == written
    assert t.ResumeToken.from_json(token.to_json()).created_at == created_at


def test_to_dict_is_a_new_mapping_with_a_new_dimensions_list():
    token = make_token(dimensions=(800, 600, 32))
    data = token.to_dict()
    assert list(data) == ["provider", "sandbox_ref", "ref_kind", "dimensions", "history_ref", "model",
                          "created_at", "schema_version"]
    assert data["dimensions"] == [800, 600]
    data["dimensions"].append(1)
    assert token.to_dict() is not data and token.to_dict()["dimensions"] == [800, 600]


def test_round_trip_through_json_and_mapping():
    token = make_token()
    assert t.ResumeToken.from_json(token.to_json()) == token
    assert t.ResumeToken.from_dict(token.to_dict()) == token
    assert t.ResumeToken.coerce(str(token)) == token


class Level(enum.IntEnum):
    HIGH = 2


@pytest.mark.parametrize(
    "changes",
    [
        dict(provider=None, model=7, history_ref=1.5),
        dict(provider=True, schema_version=Level.HIGH, sandbox_ref=t.SandboxDisposition.SNAPSHOT),
        dict(model={"nested": [1, (2, 3)], 5: None, None: 1.0, 2.5: "x", False: "q"}),
        dict(model='quote " back \\ slash / tab \t nl \n cr \r bell \x07 del \x7f bs \b ff \f'),
        dict(model="\ud800 lone surrogate", provider=float("nan"), ref_kind=float("-inf")),
        dict(dimensions=(10**30, -5), schema_version=-1),
    ],
)
def test_writer_matches_the_standard_json_writer(changes):
    token = make_token(**changes)
    assert token.to_json() == json.dumps(token.to_dict(), separators=(",", ":"))


@pytest.mark.parametrize(
    "model, error",
    [(object(), TypeError), ({(1, 2): "tuple key"}, TypeError), (b"bytes", TypeError)],
)
def test_writer_refuses_what_json_cannot_hold(model, error):
    with pytest.raises(error):
        make_token(model=model).to_json()


def test_writer_refuses_circular_values():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        make_token(model=loop).to_json()


# --- from_dict ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data, missing",
    [
        ({}, "provider, sandbox_ref, dimensions"),
        ({"provider": "e2b"}, "sandbox_ref, dimensions"),
        (wire(sandbox_ref=...), "sandbox_ref"),
        ({"dimensions": [1, 2], "model": "m"}, "provider, sandbox_ref"),
    ],
)
def test_missing_required_keys_are_named_together(data, missing):
    error = refused(t.ResumeToken.from_dict, data)
    assert str(error) == f"ResumeToken is missing required field(s): {missing}{PASS_COMPLETE}"
    assert error.__cause__ is None


def test_absent_optional_keys_take_their_defaults_and_extra_keys_are_ignored():
    before = datetime.datetime.now(UTC)
    token = t.ResumeToken.from_dict({"provider": None, "sandbox_ref": "s", "dimensions": [1, 2],
                                     "schema_version_2_field": {"x": 1}})
    assert (token.provider, token.ref_kind, token.history_ref, token.model, token.schema_version) == (
        None, "snapshot", None, "", 1)
    assert before <= token.created_at <= datetime.datetime.now(UTC)
    assert len(dataclasses.fields(token)) == 8


@pytest.mark.parametrize("data", [[("provider", "e2b")], "{}", None, 3, b"{}"])
def test_from_dict_refuses_non_mappings(data):
    error = refused(t.ResumeToken.from_dict, data)
    assert str(error) == (f"ResumeToken data must be a dict, got {type(data).__name__}. "
                          "Pass the value returned by ResumeToken.to_dict().")


def test_from_dict_accepts_dict_subclasses_and_builds_the_calling_class():
    class Ordered(dict):
        pass

    class MyToken(t.ResumeToken):
        pass

    token = MyToken.from_dict(Ordered(wire()))
    assert type(token) is MyToken and dataclasses.astuple(token) == dataclasses.astuple(make_token())


@pytest.mark.parametrize(
    "raw, expected",
    [
        ([800, 600], (800, 600)),
        ((800, 600), (800, 600)),
        ([1, 65535], (1, 65535)),
        # What the kit records when the sandbox could not tell its size.
        ([0, 0], (0, 0)),
    ],
)
def test_dimensions_are_read_as_an_integer_pair(raw, expected):
    dims = t.ResumeToken.from_dict(wire(dimensions=raw)).dimensions
    assert dims == expected and type(dims) is tuple and all(type(v) is int for v in dims)


@pytest.mark.parametrize(
    "raw",
    [
        [800], None, 800, [], ["wide", 600], [None, 600],
        # A text is not read character by character: "80" is not (8, 0).
        "80", "800x600", b"80",
        # Numbers that no integer can hold.
        [float("inf"), 600], [800, float("-inf")], [float("nan"), 600],
        # Nothing is cut off or converted: exactly a width and a height, each an int.
        [800, 600, 32], [1, 2, 3], ["800", " 600 "], [800.9, 600], [800, 600.0], (True, False), [1, True],
        # Sizes no screen has: negative, zero on one side only, beyond any display or any machine number.
        [-1, 5], [-1.5, 0], [0, 600], [800, -600], [65536, 1], [1, 10**30], [10**30, 10**30],
    ],
)
def test_malformed_dimensions_are_refused_showing_the_value(raw):
    error = refused(t.ResumeToken.from_dict, wire(dimensions=raw))
    assert str(error) == f"{DIMENSIONS}{raw!r}{PASS_COMPLETE}"
    assert isinstance(error.__cause__, (TypeError, ValueError, IndexError, OverflowError))


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("2024-05-01", datetime.datetime(2024, 5, 1)),
        ("2024-05-01T10:00:00Z", datetime.datetime(2024, 5, 1, 10, tzinfo=UTC)),
        ("2024-05-01T10:00:00.123456+02:00",
         datetime.datetime(2024, 5, 1, 10, 0, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
        ("2024-05-01T10:00:00", datetime.datetime(2024, 5, 1, 10)),
    ],
)
def test_created_at_text_is_parsed(raw, expected):
    created = t.ResumeToken.from_dict(wire(created_at=raw)).created_at
    assert created == expected and created.tzinfo == expected.tzinfo


@pytest.mark.parametrize("raw", [..., None, 1714560000, [2024, 5, 1], datetime.datetime(2001, 1, 1)])
def test_created_at_that_is_not_text_is_the_current_time(raw):
    before = datetime.datetime.now(UTC)
    created = t.ResumeToken.from_dict(wire(created_at=raw)).created_at
    assert before <= created <= datetime.datetime.now(UTC)


@pytest.mark.parametrize("raw", ["yesterday", "", "2024-13-01"])
def test_created_at_that_is_no_date_is_refused(raw):
    error = refused(t.ResumeToken.from_dict, wire(created_at=raw))
    assert str(error) == f"ResumeToken 'created_at' must be an ISO 8601 timestamp, got {raw!r}{PASS_COMPLETE}"
    assert isinstance(error.__cause__, ValueError)


@pytest.mark.parametrize("raw, expected", [(..., 1), (1, 1)])
def test_schema_version_is_read_as_an_integer(raw, expected):
    version = t.ResumeToken.from_dict(wire(schema_version=raw)).schema_version
    assert version == expected and type(version) is int


# An int as itself: not a bool, a text or a real number converted.
@pytest.mark.parametrize("raw", [None, "two", [1], float("inf"), float("nan"), True, False, "1", "2", 2.9, 1.0])
def test_malformed_schema_version_is_refused(raw):
    error = refused(t.ResumeToken.from_dict, wire(schema_version=raw))
    assert str(error) == f"ResumeToken 'schema_version' must be an integer, got {raw!r}{PASS_COMPLETE}"
    assert error.__cause__ is not None


@pytest.mark.parametrize("raw", [2, 999, 0, -1, 10**30])
def test_versions_other_than_the_one_this_release_reads_are_refused(raw):
    for read in (lambda: t.ResumeToken.from_dict(wire(schema_version=raw)),
                 lambda: t.ResumeToken.from_json(json.dumps(wire(schema_version=raw)))):
        assert str(refused(read)) == unsupported(raw)


def test_the_first_malformed_field_is_the_one_reported():
    error = refused(t.ResumeToken.from_dict, wire(dimensions=None, created_at="never", schema_version=None))
    assert "'dimensions'" in str(error)
    error = refused(t.ResumeToken.from_dict, wire(created_at="never", schema_version=None))
    assert "'created_at'" in str(error)


def test_other_failures_of_a_mapping_pass_through():
    class Broken(dict):
        def get(self, key, default=None):
            raise RuntimeError("storage failed")

    with pytest.raises(RuntimeError, match="storage failed"):
        t.ResumeToken.from_dict(Broken(wire()))


# --- module-private parsers -------------------------------------------------------------------

def test_parse_token_field_reports_parse_failures_and_passes_others():
    assert t._parse_token_field("x", "5", int, "an integer") == 5

    error = refused(t._parse_token_field, "x", "five", int, "an integer")
    assert str(error) == f"ResumeToken 'x' must be an integer, got 'five'{PASS_COMPLETE}"
    assert isinstance(error.__cause__, ValueError)

    def broken(value):
        raise ZeroDivisionError("bug")

    with pytest.raises(ZeroDivisionError):
        t._parse_token_field("x", "5", broken, "an integer")


def test_private_parsers():
    assert t._dimensions([3, 4]) == (3, 4)
    assert t._created_at("2024-05-01T00:00:00+00:00") == datetime.datetime(2024, 5, 1, tzinfo=UTC)
    for raw, error in [("34", TypeError), (["3", 4], TypeError), ([3], ValueError), ([3, 4, 5], ValueError),
                       ([-3, 4], ValueError)]:
        with pytest.raises(error):
            t._dimensions(raw)


# --- from_json --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "raw",
    [
        "", "not json", "{", '{"provider": "e2b",}', "[1,]", '{"a" 1}', "{'provider': 'e2b'}",
        '"unterminated', '"bad \\x escape"', '"bad \\u12 escape"', '"raw \x01 control"', "01", "1 2",
        '\ufeff{"provider":"e2b"}', "Nan", "-NaN", "Infinit", "-Inf", "infinity",
        # \u escapes cut short: json.loads wants four digits and a character after them before
        # it reads any, and tries a surrogate pair only where a closing quote still fits.
        '"abc\\u', '"abc\\u12', '"abc\\u123', '"abc\\u1234', '"abc\\u12"', '"abc\\u123"', '"\\u12x4"',
        '"\\ud800\\u', '"\\ud800\\udc', '"\\ud800\\udc00', '"\\ud800\\udc0"', '"\\ud800\\udcxy"',
        '"\\ud800\\', '"\\ud800\\x"', '"\\ud83d\\ude00\\u', '{"k\\ud800\\u": 1}', '["\\u00e9", "\\u00e"]',
        '{"provider": "e2b\\',
    ],
)
def test_text_that_is_not_json_is_refused(raw):
    error = refused(t.ResumeToken.from_json, raw)
    assert str(error) == NOT_JSON
    assert isinstance(error.__cause__, json.JSONDecodeError)
    assert error.__cause__.doc == raw
    with pytest.raises(json.JSONDecodeError) as standard:
        json.loads(raw)
    assert (error.__cause__.msg, error.__cause__.pos) == (standard.value.msg, standard.value.pos)


@pytest.mark.parametrize("raw", [None, 12, ["{}"], {"provider": "e2b"}])
def test_values_the_reader_does_not_take_are_refused(raw):
    error = refused(t.ResumeToken.from_json, raw)
    assert str(error) == NOT_JSON
    assert type(error.__cause__) is TypeError


@pytest.mark.parametrize(
    "raw, name",
    [
        ("[1, 2]", "list"), ("null", "NoneType"), ('"{}"', "str"), ("3", "int"), ("3.5", "float"), ("true", "bool"),
        ("NaN", "float"), ("-Infinity", "float"),
    ],
)
def test_json_that_is_not_an_object_is_refused_by_type(raw, name):
    error = refused(t.ResumeToken.from_json, raw)
    assert str(error) == (f"ResumeToken data must be a dict, got {name}. "
                          "Pass the value returned by ResumeToken.to_dict().")


@pytest.mark.parametrize(
    "dimensions, shown",
    [
        ("[1e999, 600]", "[inf, 600]"), ("[-1e999, 600]", "[-inf, 600]"), ('"1024"', "'1024'"),
        ("[Infinity, 600]", "[inf, 600]"), ("[800, NaN]", "[800, nan]"),
    ],
)
def test_json_numbers_out_of_range_and_text_dimensions_are_refused(dimensions, shown):
    raw = make_token().to_json().replace('"dimensions":[1024,768]', f'"dimensions":{dimensions}')
    error = refused(t.ResumeToken.from_json, raw)
    assert str(error) == f"{DIMENSIONS}{shown}{PASS_COMPLETE}"


def test_json_schema_version_out_of_range_is_refused():
    raw = make_token().to_json().replace('"schema_version":1', '"schema_version":1e400')
    error = refused(t.ResumeToken.from_json, raw)
    assert str(error) == f"ResumeToken 'schema_version' must be an integer, got inf{PASS_COMPLETE}"


@pytest.mark.parametrize(
    "document",
    [
        '"plain"', '"\\u00e9\\ud83d\\ude00"', '"\\ud800 lone"', '"\\udc00\\ud800"', '"\\/\\b\\f\\n\\r\\t\\"\\\\"',
        '"é 😀 literal"', " [ 1 , -0 , 2.5e-3 , 1E+2 , 0.0 , -1.25 ] ", '{"a": 1, "a": 2, "b": {}}',
        "[true, false, null, [], [[]]]", "123456789012345678901234567890", "-0.0", "1e-999",
        # Not in RFC 8259, but the standard reader takes them, and the writer writes them.
        "[NaN, Infinity, -Infinity]", "NaN",
    ],
)
def test_reader_reads_json_as_the_standard_reader_does(document):
    raw = json.dumps(wire(model="placeholder")).replace('"placeholder"', document)
    model = t.ResumeToken.from_json(raw).model
    expected = json.loads(raw)["model"]
    # repr, not ==: it keeps -0.0 apart from 0.0 and lets NaN equal itself.
    assert type(model) is type(expected) and repr(model) == repr(expected)


def test_non_finite_numbers_survive_a_round_trip():
    token = make_token(model=[float("nan"), float("inf"), float("-inf")], provider=float("nan"))
    back = t.ResumeToken.from_json(token.to_json())
    assert (repr(back.model), repr(back.provider)) == ("[nan, inf, -inf]", "nan")


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-32-le"])
def test_from_json_reads_encoded_bytes_as_the_standard_reader_does(encoding):
    token = make_token(model="modèle")
    assert t.ResumeToken.from_json(token.to_json().replace("\\u00e8", "è").encode(encoding)) == token
    assert t.ResumeToken.from_json(bytearray(token.to_json(), "ascii")) == token


def test_from_json_refuses_bytes_that_do_not_decode():
    error = refused(t.ResumeToken.from_json, b'{"model": "\xff"}')
    assert str(error) == NOT_JSON
    assert isinstance(error.__cause__, UnicodeDecodeError)


def test_integer_literal_too_long_to_convert_is_refused():
    # The standard reader raises a plain ValueError here, not its decode error.
    raw = make_token().to_json().replace('"schema_version":1', '"schema_version":' + "9" * 10_000)
    error = refused(t.ResumeToken.from_json, raw)
    assert str(error) == NOT_JSON
    assert isinstance(error.__cause__, ValueError)


def test_deep_nesting_is_refused_without_exhausting_the_stack():
    raw = '{"provider":"e2b","sandbox_ref":"s","dimensions":[1,2],"x":' + "[" * 100_000 + "]" * 100_000 + "}"
    assert str(refused(t.ResumeToken.from_json, raw)) == NOT_JSON


def test_large_documents_are_read():
    model = "m" * 200_000 + "é"
    token = make_token(model=model)
    assert t.ResumeToken.from_json(token.to_json()).model == model


# --- the size bound ---------------------------------------------------------------------------

LIMIT = 1 << 20  # characters of a text, bytes of bytes


def too_large(size, unit):
    return (f"resume_from is too large to be ResumeToken JSON ({size} {unit}, at most {LIMIT}). "
            "Pass the string returned by ResumeToken.to_json().")


def long_token(length, letter="m"):
    """A token and its JSON text (its letters unescaped) of exactly `length` characters, most of them
    in its model and history reference."""
    def text_of(token):
        return json.dumps(token.to_dict(), ensure_ascii=False, separators=(",", ":"))
    room = length - len(text_of(make_token(model="", history_ref="s3://history/")))
    token = make_token(model=letter * (room // 2), history_ref="s3://history/" + "h" * (room - room // 2))
    text = text_of(token)
    assert len(text) == length
    return token, text


@pytest.mark.parametrize(
    "make_raw, size, unit",
    [
        # A valid token one character too long: the bound is on the input, not on what it holds.
        (lambda: long_token(LIMIT + 1)[1], LIMIT + 1, "characters"),
        (lambda: long_token(LIMIT + 1)[1].encode(), LIMIT + 1, "bytes"),
        (lambda: bytearray(long_token(LIMIT + 1)[1], "ascii"), LIMIT + 1, "bytes"),
        # Bytes count in bytes: this text is within the bound, its UTF-16 form is not.
        (lambda: long_token(LIMIT)[1].encode("utf-16"), 2 * LIMIT + 2, "bytes"),
        # Ten million numbers: they once took gigabytes and seconds to read.
        (lambda: "[" + "0," * 9_999_999 + "0]", 20_000_001, "characters"),
    ],
    ids=["text", "bytes", "bytearray", "utf-16", "array-of-zeros"],
)
def test_input_far_larger_than_a_token_is_refused_unread(make_raw, size, unit):
    raw = make_raw()
    error = refused(t.ResumeToken.from_json, raw)
    # Its size only: nothing of the input is echoed.
    assert str(error) == too_large(size, unit)
    assert error.__cause__ is None
    if isinstance(raw, str):
        assert str(refused(t.ResumeToken.coerce, raw)) == too_large(size, unit)


@pytest.mark.parametrize(
    "letter, convert",
    [
        ("m", str), ("m", str.encode), ("m", lambda text: bytearray(text, "ascii")),
        # A text's bound counts characters, whatever their UTF-8 length.
        ("é", str), ("😀", str),
    ],
    ids=["text", "bytes", "bytearray", "two-byte-letters", "four-byte-letters"],
)
def test_token_as_long_as_the_bound_allows_is_read(letter, convert):
    token, text = long_token(LIMIT, letter)
    assert t.ResumeToken.from_json(convert(text)) == token
    assert t.ResumeToken.coerce(text) == token


# --- the snapshot reference -------------------------------------------------------------------

E2B_ID = "an E2B snapshot id (letters, digits, '-' and '_', optionally followed by ':' and a tag)"
OPENSANDBOX_ID = "an OpenSandbox snapshot id (a UUID such as 0f8fad5b-d9cb-469f-a165-70867728950e)"
A_UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


@pytest.mark.parametrize("provider, ref, problem", [
    ("e2b", 5, f"must be a str holding {E2B_ID}, got int"),
    ("e2b", ["i0:default"], f"must be a str holding {E2B_ID}, got list"),
    ("e2b", None, f"must be a str holding {E2B_ID}, got NoneType"),
    ("e2b", "a" * 900_000, f"must be {E2B_ID} of at most 256 characters, got a text of 900000 characters"),
    ("e2b", "snap\x00", "must not contain control characters, got 'snap\\x00'"),
    ("e2b", "../x", f"must be {E2B_ID}, got '../x'"),
    ("e2b", "../sandboxes/i0", f"must be {E2B_ID}, got '../sandboxes/i0'"),
    ("e2b", "i0%2F..", f"must be {E2B_ID}, got 'i0%2F..'"),
    ("e2b", "team/name:default", f"must be {E2B_ID}, got 'team/name:default'"),
    ("e2b", "i0:default:x", f"must be {E2B_ID}, got 'i0:default:x'"),
    ("e2b", "i0:", f"must be {E2B_ID}, got 'i0:'"),
    ("opensandbox", "../x", f"must be {OPENSANDBOX_ID}, got '../x'"),
    ("opensandbox", "snap-123", f"must be {OPENSANDBOX_ID}, got 'snap-123'"),
    ("opensandbox", A_UUID + "/..", f"must be {OPENSANDBOX_ID}, got '{A_UUID}/..'"),
    # Another provider's ids are its own affair; they are still texts, short and printable.
    ("probe", 7, "must be a str holding the sandbox provider's snapshot id, got int"),
    ("probe", "s" * 257, "must be the sandbox provider's snapshot id of at most 256 characters, got a text of 257 "
                         "characters"),
    ("probe", "snap\n1", "must not contain control characters, got 'snap\\n1'"),
])
def test_a_reference_that_cannot_be_a_snapshot_id_is_refused_when_read(provider, ref, problem):
    message = f"ResumeToken 'sandbox_ref' {problem}{PASS_COMPLETE}"
    data = wire(provider=provider, sandbox_ref=ref)
    assert str(refused(t.ResumeToken.from_dict, data)) == message
    assert str(refused(t.ResumeToken.from_json, json.dumps(data))) == message
    assert str(refused(t.ResumeToken.coerce, make_token(provider=provider, sandbox_ref=ref))) == message


@pytest.mark.parametrize("provider, ref", [
    ("e2b", "i0ab3kd9x2mq7w1z5c8v:default"), ("e2b", "rki5dems9wqfm4r03t7g"), ("e2b", "my-snap_1:v1.2"),
    # A template's name has the form of an id: whether it is a snapshot is the service's to say.
    ("e2b", "desktop"),
    ("opensandbox", A_UUID), ("opensandbox", A_UUID.upper()),
    ("probe", "snap-é 1/x"), ("probe", "x" * 256),
    # A token that names no snapshot: releasing it deletes only its trajectory.
    ("e2b", ""), ("opensandbox", ""),
])
def test_a_reference_of_the_providers_form_is_read(provider, ref):
    token = make_token(provider=provider, sandbox_ref=ref)
    assert t.ResumeToken.from_json(token.to_json()) == token
    assert t.ResumeToken.coerce(token) is token


def test_the_reference_is_read_before_the_fields_after_it():
    error = refused(t.ResumeToken.from_dict, wire(sandbox_ref="../x", dimensions=None))
    assert "'sandbox_ref'" in str(error)


# --- coerce -----------------------------------------------------------------------------------

def test_coerce_returns_a_token_unchanged():
    token = make_token()

    class MyToken(t.ResumeToken):
        pass

    sub = MyToken(**dataclasses.asdict(token))
    assert t.ResumeToken.coerce(token) is token
    assert t.ResumeToken.coerce(sub) is sub


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"schema_version": 2}, unsupported(2)),
        ({"schema_version": True}, f"ResumeToken 'schema_version' must be an integer, got True{PASS_COMPLETE}"),
        ({"dimensions": (1, 2, 3)}, f"{DIMENSIONS}(1, 2, 3){PASS_COMPLETE}"),
        ({"dimensions": (-800, 600)}, f"{DIMENSIONS}(-800, 600){PASS_COMPLETE}"),
    ],
)
def test_coerce_checks_a_token_built_by_hand_as_one_read_from_text(changes, message):
    assert str(refused(t.ResumeToken.coerce, make_token(**changes))) == message


@pytest.mark.parametrize("form", ["json", "dict"])
def test_coerce_reads_json_text_and_mappings(form):
    token = make_token()
    value = token.to_json() if form == "json" else token.to_dict()
    assert t.ResumeToken.coerce(value) == token


@pytest.mark.parametrize("value", [make_token().to_json().encode(), None, 42, ["e2b"], 1.5])
def test_coerce_refuses_other_kinds_of_value(value):
    error = refused(t.ResumeToken.coerce, value)
    assert str(error) == (f"resume_from must be a ResumeToken, dict, or JSON str, got {type(value).__name__}. "
                          "Pass the token returned by a previous task.")
    assert error.__cause__ is None


@pytest.mark.parametrize(
    "value, message",
    [("", NOT_JSON), ("[]", "ResumeToken data must be a dict, got list"), ({}, "missing required field(s)")],
)
def test_coerce_passes_refusals_of_texts_and_mappings_on(value, message):
    assert message in str(refused(t.ResumeToken.coerce, value))
