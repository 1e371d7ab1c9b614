"""The secret matcher on its own (tolva_testing.masking), against successive replacement in Python."""

import random
import string

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tolva_testing import masking


def reference_mask(text, values):
    """What the matcher must give: each value in turn replaced by "***" in the text as left so far."""
    for value in values:
        text = text.replace(value, "***")
    return text


def longest_first(values):
    return sorted(values, key=len, reverse=True)


def spliced(text, ranges):
    """`text` (str or bytes) with each range replaced by the mask."""
    mask = "***" if isinstance(text, str) else b"***"
    out, kept = text[:0], 0
    for start, end in ranges:
        out += text[kept:start] + mask
        kept = end
    return out + text[kept:]


def utf8(text):
    return text.encode("utf-8", "surrogatepass")


def check(text, values):
    """The masked text, and the ranges behind it in bytes and in code points, agree with the reference."""
    expected = reference_mask(text, values)
    assert masking.mask(text, values) == expected
    if any(v == "" or "*" in v for v in values):
        # Masks could be matched again by such values: masking goes value after value.
        assert masking.ranges(text, values) is None
        return
    in_bytes = masking.ranges(text, values)
    assert all(start < end for start, end in in_bytes)
    assert all(a[1] <= b[0] for a, b in zip(in_bytes, in_bytes[1:]))
    assert spliced(utf8(text), in_bytes) == utf8(expected)
    assert spliced(text, masking.ranges(text, values, code_points=True)) == expected


@pytest.mark.parametrize(
    "text, values",
    [
        # Nothing to mask.
        ("", ["secret"]),
        ("", []),
        ("no secret here", []),
        ("no secret here", ["absent", "x" * 40]),
        ("short", ["longer than the text"]),
        # Overlapping occurrences of one value: left to right, each after the last mask.
        ("aaaa", ["aa"]),
        ("aaaaa", ["aa"]),
        ("abababa", ["aba"]),
        ("abab", ["ab"]),  # two masks side by side
        # Occurrences of different values that overlap: the earlier value wins.
        ("abcd", ["abc", "bcd"]),
        ("abcd", ["bcd", "abc"]),
        ("xabcx", ["bc", "ab", "x"]),
        ("abcab", ["abc", "ab"]),  # right beside an earlier value's mask
        ("abcde", ["bcde", "ab"]),
        # Nested values: a value inside another is masked on its own only outside it.
        ("my-secret-token and secret", ["my-secret-token", "secret"]),
        ("my-secret-token and secret", ["secret", "my-secret-token"]),
        ("x abcdefgh y cdefg z abc abc", ["abcdefgh", "cdefg", "abc"]),
        # Values that are prefixes or suffixes of others.
        ("password123 password pass", ["password123", "password", "pass"]),
        ("pass password password123", ["pass", "password", "password123"]),
        ("tokenABC ABC token", ["tokenABC", "ABC", "token"]),
        # A value given twice, one-byte values, a value that is the whole text.
        ("abab ba b", ["abab", "ba", "abab", "b"]),
        ("a.b.c", ["."]),
        ("secret", ["secret"]),
        # Values the masks themselves could match: empty, or holding "*".
        ("abc", [""]),
        ("", [""]),
        ("abc", ["b", ""]),
        ("a*b", ["*"]),
        ("xab*cd", ["ab", "**", "*c"]),
        ("ab", ["a", "***"]),
        ("no star", ["*"]),
        # Non-ASCII: two, three and four bytes, characters sharing leading bytes, lone surrogates.
        ("café naïve", ["é n", "é"]),
        ("€₭€ ₭", ["₭"]),
        ("😀é😀 tail", ["😀"]),
        ("é😀 x€ secret€", ["secret€", "€", "😀"]),
        ("a\ud800b\udc80", ["\ud800", "b"]),
        ("\U0010ffff\U0010fffe", ["\U0010fffe"]),
    ],
)
def test_cases(text, values):
    check(text, values)
    check(text, longest_first(values))


@pytest.mark.parametrize(
    "text, values",
    [
        ("a" * 100_000, ["a" * n for n in range(43, 3, -1)]),  # more overlapping occurrences than bytes
        ("a" * 100_000, ["a" * n for n in (1, 7, 43, 2)]),
        ("ab" * 30_000, ["ab" * 9, "ba" * 7, "b", "a"]),
        ("log line with api-key-0123456789 inside\n" * 3000, ["api-key-0123456789", "0123"]),
        ("x" * 100_000, ["x" * n for n in range(400, 50, -7)]),  # values longer than the skip window
        ("yz" * 40_000 + "q" + "yz" * 40_000, ["yz" * 36_000 + "q", "zq"]),  # a value longer than a block
        ("é€😀" * 20_000, ["€😀é", "😀"]),
    ],
    ids=["hostile run", "run in any order", "alternating", "log lines", "long values", "huge value", "wide text"],
)
def test_long_inputs(text, values):
    check(text, values)


# Generated cases, from fixed seeds and bounded in size and count. Texts of a few kilobytes
# wrap the rings of the deciding half many times over (they hold about twice the values' total
# length); long values and many values sharing pieces stress the automaton.


def small_alphabets(rng):
    """Short values over few letters, any order, with texts mostly made of them."""
    for _ in range(150):
        alphabet = rng.choice(["ab", "abc", "ab é", "xy\U0001f600", "a€b"])
        values = ["".join(rng.choices(alphabet, k=rng.randint(1, 8))) for _ in range(rng.randint(1, 10))]
        if rng.random() < 0.5:
            values = longest_first(values)
        pieces = [
            rng.choice(values) if rng.random() < 0.3 else "".join(rng.choices(alphabet, k=rng.randint(1, 6)))
            for _ in range(rng.randint(0, 400))
        ]
        yield "".join(pieces), values


def pieces_of_one_value(rng):
    """Values cut from one string: prefixes, suffixes and inner pieces of one another."""
    for _ in range(20):
        base = "".join(rng.choices("abcab", k=50))
        values = {base[i:j] for i, j in (sorted(rng.sample(range(51), 2)) for _ in range(20))}
        values = rng.sample(sorted(values), len(values))
        text = "".join(base[i : i + rng.randint(1, 30)] for i in rng.choices(range(50), k=rng.randint(10, 300)))
        yield text, values
        yield text, longest_first(values)


def runs_of_one_character(rng):
    """A run of one character against values made of it, at lengths around the rings' sizes."""
    for size in (1, 63, 64, 65, 255, 256, 257, 4095, 4097):
        values = ["a" * n for n in rng.sample(range(1, 70), rng.randint(1, 12))]
        yield "a" * size, values
        yield "a" * size, longest_first(values)


def secrets_across_borders(rng):
    """Secrets straddling every border of the skip scan's blocks and lanes."""
    values = longest_first(["".join(rng.choices("wxyz", k=n)) for n in (5, 9, 17, 33, 65)])
    for border in (1024, 16_384, 65_536):
        for shift in (-40, -3, 0, 2):
            filler = "".join(rng.choices("qrs", k=border + shift))
            yield filler + "".join(rng.choice(values) + "q" for _ in range(30)) + filler, values


def near_copies(rng):
    """Copies of values with a letter changed anywhere, among exact ones, where the skip scan stops and
    checks: values sharing their first bytes (more of them than one check compares), values longer
    than a check compares that differ only past it, a copy cut by the end of the text."""
    for _ in range(30):
        head = "".join(rng.choices("AZaz09+/", k=rng.choice([4, 12, 40])))
        values = [head + "".join(rng.choices("AZaz09+/", k=rng.randint(0, 200))) for _ in range(rng.randint(1, 9))]
        values += [values[0] + "+" + tail for tail in ("x" * 130, "y" * 130)]
        if rng.random() < 0.5:
            values = longest_first(values)
        pieces = []
        for _ in range(rng.randint(1, 60)):
            value = rng.choice(values)
            if rng.random() < 0.7:
                at = rng.randrange(len(value))
                value = value[:at] + ("Q" if value[at] != "Q" else "R") + value[at + 1:]
            pieces.append(value)
        text = " ".join(pieces)
        yield text, values
        yield text[: rng.randint(0, len(text))], values


def values_parting_from_one_another(rng):
    """A few values sharing their first bytes (the part the skip scan's stop looks up) and parting
    from one another anywhere after, one a prefix or a repeat of another, against text that follows
    one of them and turns into another at any byte: where the check of a stop compares the text
    with one value and infers the others."""
    for _ in range(60):
        base = "".join(rng.choices("ab", k=rng.randint(34, 200)))
        values = [base[: rng.randint(34, len(base))] + "".join(rng.choices("ab", k=rng.randint(0, 150)))
                  for _ in range(rng.randint(1, 4))]
        if rng.random() < 0.3:
            values.append(rng.choice(values))
        if rng.random() < 0.5:
            values = longest_first(values)
        pieces = []
        for _ in range(rng.randint(1, 40)):
            first, then = rng.choice(values), rng.choice(values)
            at = rng.randint(0, max(len(first), len(then)))
            piece = first[:at] + then[at:]
            if piece and rng.random() < 0.3:
                at = rng.randrange(len(piece))
                piece = piece[:at] + ("a" if piece[at] == "b" else "b") + piece[at + 1:]
            pieces.append(piece)
        text = "c".join(pieces)
        yield text, values
        yield text[: rng.randint(0, len(text))], values


def starts_beside_stops(rng):
    """Values of one alphabet starting one to a few bytes after a near copy of another starts, or
    inside it, at the text's end too: where the skip scan stops at the near copy, refuses it, and
    jumps on from the byte after."""
    for _ in range(60):
        values = ["".join(rng.choices("ab+/", k=rng.randint(4, 90))) for _ in range(rng.randint(1, 5))]
        if rng.random() < 0.5:
            values = longest_first(values)
        pieces = []
        for _ in range(rng.randint(1, 30)):
            near = rng.choice(values)
            at = rng.randrange(len(near))
            near = near[:at] + ("a" if near[at] != "a" else "b") + near[at + 1:]
            cut = rng.randint(1, min(4, len(near)))
            pieces.append(near[:cut] + rng.choice(values) if rng.random() < 0.5 else near + rng.choice(values))
        text = rng.choice(["", " "]).join(pieces)
        yield text, values
        yield text[: rng.randint(0, len(text))], values


def stars_and_empties(rng):
    """Lists holding "*" or an empty value, which mask value after value."""
    for _ in range(40):
        values = ["".join(rng.choices("a*b", k=rng.randint(0, 4))) for _ in range(rng.randint(1, 5))]
        yield "".join(rng.choices("ab*", k=rng.randint(0, 60))), values


@pytest.mark.parametrize(
    "make",
    [small_alphabets, pieces_of_one_value, runs_of_one_character, secrets_across_borders, near_copies,
     values_parting_from_one_another, starts_beside_stops, stars_and_empties],
)
def test_generated_cases(make):
    for text, values in make(random.Random(make.__name__)):
        check(text, values)


# Values of Base64's kind and of several lengths sharing their first bytes (a key's forms), against
# text made of them, of copies with a letter changed or cut short, of two run into each other, and of
# noise: the skip scan stops at each copy and must refuse exactly the ones no value starts, whatever
# length of the values' the letter changed at.
BASE64_LETTERS = "ABab09+/=_-"


@st.composite
def values_and_text(draw):
    shortest = draw(st.sampled_from([4, 8, 16]))
    base = draw(st.text(BASE64_LETTERS, min_size=shortest, max_size=150))
    letters = st.text(BASE64_LETTERS, max_size=40)
    values = draw(st.lists(
        st.one_of(st.builds(lambda cut, tail: base[:max(shortest, cut)] + tail, st.integers(0, len(base)), letters),
                  st.text(BASE64_LETTERS, min_size=shortest, max_size=150)),
        min_size=1, max_size=8))

    def changed(value, at):
        at %= len(value)
        return value[:at] + ("A" if value[at] != "A" else "B") + value[at + 1:]

    index = st.integers(0, len(values) - 1)
    piece = st.one_of(
        st.builds(lambda i: values[i], index),
        st.builds(lambda i, at: changed(values[i], at), index, st.integers(0, 200)),
        st.builds(lambda i, cut: values[i][:cut % len(values[i])], index, st.integers(0, 200)),
        st.builds(lambda i, j, cut: values[i][:cut % len(values[i])] + values[j], index, index, st.integers(0, 200)),
        st.text(BASE64_LETTERS + " ", max_size=30),
    )
    pieces = draw(st.lists(piece, max_size=80))
    return draw(st.sampled_from(["", " "])).join(pieces), values


@given(case=values_and_text())
def test_near_copies_of_values_of_several_lengths(case):
    text, values = case
    check(text, values)
    check(text, longest_first(values))


def test_many_values_of_base64_letters():
    """So many values of Base64's letters (the forms of hundreds of keys) that blocks of three would
    leave the skip scan short jumps, against a text of their copies, near copies and cut copies among
    Base64 noise, longer than a block of the scan."""
    rng = random.Random(41)
    letters = BASE64_LETTERS[:-2] + string.ascii_letters + string.digits
    values = longest_first(["".join(rng.choices(letters, k=rng.randint(40, 80))) for _ in range(1500)])
    pieces = []
    while sum(map(len, pieces)) < 150_000:
        value = rng.choice(values)
        at = rng.randrange(len(value))
        pieces.append(rng.choice([
            value,
            value[:at] + ("A" if value[at] != "A" else "B") + value[at + 1:],
            value[:at],
            "".join(rng.choices(letters, k=rng.randint(1, 90))),
        ]))
    check(rng.choice(["", " "]).join(pieces), values)


def test_masking_with_one_mask_from_many_threads_without_the_gil():
    values = [f"secret-value-{i:03d}" for i in range(50)] + ["a" * n for n in range(30, 3, -3)]
    rng = random.Random(5)
    texts = [
        " ".join(rng.choice(values) if rng.random() < 0.2 else rng.choice(["tail", "a" * 40, "x"]) for _ in range(2000))
        for _ in range(48)
    ]
    assert masking.mask_in_threads(texts, values, 8) == [reference_mask(t, values) for t in texts]


@pytest.mark.parametrize(
    "text, values",
    [
        ("a" * 2_000_000, ["a" * n for n in range(43, 3, -1)]),
        ("".join(f"key-{i % 10_000:04d} " for i in range(100_000)), [f"key-{i:04d}" for i in range(0, 10_000, 50)]),
        ("x" * 100_000, ["x" * n for n in range(400, 50, -1)]),  # the values alone are 70 KB
    ],
    ids=["hostile run", "dense secrets", "long values"],
)
def test_a_thread_keeps_no_large_scratch_after_a_scan(text, values):
    assert masking.mask(text, values) == reference_mask(text, values)
    assert masking.scratch_bytes() <= masking.KEPT_SCRATCH_BYTES


def test_unchanged_text_is_returned_as_is():
    text = "nothing to hide " * 10
    for values in ([], ["secret"], ["*secret*"]):
        assert masking.mask(text, values) is text
