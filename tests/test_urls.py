import sys

import pytest

from tolva_computer_use._urls import _SCHEME_PREFIX, split_scheme


@pytest.mark.parametrize(
    "value, default_scheme, expected",
    [
        ("host:8080", "http", ("http", "host:8080")),
        ("host:8080", "https", ("https", "host:8080")),
        ("https://host:9000", "http", ("https", "host:9000")),
        ("HTTPS://Host", "http", ("https", "Host")),
        ("HtTp://Host", "https", ("http", "Host")),
        ("  http://host//  ", "http", ("http", "host")),
        ("https:///host/", "http", ("https", "host")),
        ("https://host/a/b/", "http", ("https", "host/a/b")),
        ("http://user@host:1/p?q=1 x", "https", ("http", "user@host:1/p?q=1 x")),
        ("//host", "https", ("https", "host")),
        ("", "http", ("http", "")),
        ("   ", "http", ("http", "")),
        ("http://", "https", ("http", "")),
        ("ftp://host", "http", ("http", "ftp://host")),
        ("httpx://host", "http", ("http", "httpx://host")),
        (" https:/host", "http", ("http", "https:/host")),
        ("host", "HTTPS ", ("HTTPS ", "host")),
        ("\u00a0\thttps://h\u00f6st:1/\u3000\n", "http", ("https", "h\u00f6st:1")),
        ("http\u017f://host", "http", ("http", "http\u017f://host")),
    ],
)
def test_split_scheme(value, default_scheme, expected):
    assert split_scheme(value, default_scheme) == expected


def test_default_scheme_is_http_and_keywords_work():
    assert split_scheme("host:1") == ("http", "host:1")
    assert split_scheme(value="host:1", default_scheme="https") == ("https", "host:1")


def test_strips_exactly_what_str_strip_strips():
    spaces = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())
    assert split_scheme(spaces + "https://host" + spaces) == ("https", "host")
    # Format characters and other look-alikes are not whitespace and stay.
    for keep in ("\u200b", "\ufeff", "\u180e"):
        assert split_scheme(keep + "host" + keep) == ("http", keep + "host" + keep)


def test_text_that_is_not_valid_utf8_round_trips():
    value = "http://h\udc80st/"
    assert split_scheme(value) == ("http", "h\udc80st")


def test_non_text_is_refused():
    with pytest.raises(TypeError):
        split_scheme(b"http://host")
    with pytest.raises(TypeError):
        split_scheme("host", None)


@pytest.mark.parametrize("value", ["http://x", "HTTPS://x", "https:/x", "ftp://x", "http\u017f://x", " http://x"])
def test_prefix_pattern_agrees_with_split(value):
    written = split_scheme(value, "default")[0] != "default"
    assert bool(_SCHEME_PREFIX.match(value.strip())) == written
