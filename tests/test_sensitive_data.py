"""Secret values: activation per context, masking, values remembered per error, placeholders."""

import asyncio
import contextvars
import gc
import random
import re
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest

from tolva_computer_use import _sensitive_data as sd


def reference_mask(text, values):
    """What masking must give: successive replacements, value after value."""
    for value in values:
        text = text.replace(value, "***")
    return text


def reference_substitute(text, mapping):
    pattern = sd._SECRET_TAG_PATTERN
    if not mapping:
        return text
    if pattern.search(text):
        return pattern.sub(lambda m: mapping[m.group(1)] if m.group(1) in mapping else m.group(0), text)
    return mapping.get(text, text)


@pytest.fixture
def active():
    """Activates a mapping in the test's own context and restores the previous values after."""
    tokens = []

    def activate(mapping):
        tokens.append(sd.activate_sensitive_values(mapping))
        return sd.active_sensitive_values()

    yield activate
    for token in reversed(tokens):
        sd.deactivate_sensitive_values(token)


# ---- activation ------------------------------------------------------------------------------


def test_module_constants():
    assert sd._MASK == "***"
    assert sd._SECRET_TAG_PATTERN.pattern == "<secret>(.*?)</secret>"
    assert sd._SECRET_TAG_PATTERN.flags == re.compile("").flags
    assert sd._active_secret_values.name == "tolvacu_active_secret_values"
    assert sd.active_sensitive_values() == ()


@pytest.mark.parametrize(
    "mapping, expected",
    [
        (None, ()),
        ({}, ()),
        ({"a": "", "b": ""}, ()),
        ({"a": "same", "b": "same"}, ("same",)),
        ({"short": "abc", "long": "abcdefgh", "mid": "cdefg"}, ("abcdefgh", "cdefg", "abc")),
        ({"k": "é€😀x"}, ("é€😀x",)),
    ],
)
def test_activation_orders_and_dedupes_values(active, mapping, expected):
    assert active(mapping) == expected


@pytest.mark.parametrize("mapping", [None, {}, {"a": ""}])
def test_empty_activation_still_restores_previous_values(mapping):
    outer = sd.activate_sensitive_values({"k": "outer-secret"})
    inner = sd.activate_sensitive_values(mapping)
    assert sd.active_sensitive_values() == ()
    sd.deactivate_sensitive_values(inner)
    assert sd.active_sensitive_values() == ("outer-secret",)
    sd.deactivate_sensitive_values(outer)
    assert sd.active_sensitive_values() == ()


def test_token_used_twice_is_refused_and_values_stay():
    token = sd.activate_sensitive_values({"k": "first"})
    sd.deactivate_sensitive_values(token)
    again = sd.activate_sensitive_values({"k": "second"})
    with pytest.raises(RuntimeError):
        sd.deactivate_sensitive_values(token)
    assert sd.active_sensitive_values() == ("second",)
    sd.deactivate_sensitive_values(again)


def test_token_from_another_context_is_refused():
    token = contextvars.copy_context().run(sd.activate_sensitive_values, {"k": "elsewhere"})
    with pytest.raises(ValueError):
        sd.deactivate_sensitive_values(token)
    assert sd.active_sensitive_values() == ()


def test_non_text_value_is_refused_without_showing_it():
    with pytest.raises(TypeError) as info:
        sd.activate_sensitive_values({"pin": 482913})
    assert "pin" in str(info.value)
    assert "482913" not in str(info.value)
    assert sd.active_sensitive_values() == ()


def test_values_are_bound_to_each_task():
    asyncio.run(values_in_two_tasks())


async def values_in_two_tasks():
    both_active = asyncio.Event()
    started = []

    async def run(name, secret):
        token = sd.activate_sensitive_values({"k": secret})
        started.append(name)
        if len(started) == 2:
            both_active.set()
        await both_active.wait()
        # A child created now sees the values as they are now, and its own change stays inside it.
        async def child():
            seen = sd.active_sensitive_values()
            sd.activate_sensitive_values({"k": "child-" + secret})
            return seen

        seen_by_child = await asyncio.create_task(child())
        await asyncio.sleep(0)
        masked = sd.mask_sensitive_values(f"{name}: alpha-secret beta-secret")
        mine = sd.active_sensitive_values()
        sd.deactivate_sensitive_values(token)
        return seen_by_child, mine, masked, sd.active_sensitive_values()

    a, b = await asyncio.gather(run("a", "alpha-secret"), run("b", "beta-secret"))
    assert a == (("alpha-secret",), ("alpha-secret",), "a: *** beta-secret", ())
    assert b == (("beta-secret",), ("beta-secret",), "b: alpha-secret ***", ())
    assert sd.active_sensitive_values() == ()


# ---- masking ---------------------------------------------------------------------------------


def test_longest_value_is_masked_first(active):
    active({"eight": "abcdefgh", "three": "abc", "five": "cdefg"})
    assert sd.mask_sensitive_values("x abcdefgh y cdefg z abc abc") == "x *** y *** z *** ***"


@pytest.mark.parametrize(
    "text, values, expected",
    [
        ("token tok-123 and tok-123", None, "token *** and ***"),
        ("token tok-123", [], "token tok-123"),
        ("token tok-123", ["123"], "token tok-***"),
        ("", None, ""),
        ("no secret here", None, "no secret here"),
        ("tok-123tok-123", None, "******"),
    ],
)
def test_values_given_or_active(active, text, values, expected):
    active({"k": "tok-123"})
    assert sd.mask_sensitive_values(text, values) == expected
    assert sd.mask_sensitive_values(text=text, values=values) == expected


@pytest.mark.parametrize(
    "text, values",
    [
        # A later value that matches inside an earlier value's leftover or across masks.
        ("abcde", ["bcde", "ab"]),
        ("xab*cd", ["ab", "**", "*c"]),
        ("aaaa", ["aa", "a"]),
        ("abc", [""]),
        ("a\ud800b\udc80", ["\ud800", "b"]),
        ("café naïve", ["é n", "é"]),
        ("x" * 5 + "yx", ["xx", "xy", "x"]),
        # Masks that remove the only wide characters give a narrower str, like the reference.
        ("€€ secret€ x", ["secret€", "€"]),
        ("é😀 tail", ["😀"]),
        ("😀é", ["😀", "é"]),
    ],
)
def test_matches_successive_replacement_on_tricky_values(text, values):
    assert sd.mask_sensitive_values(text, values) == reference_mask(text, values)


@pytest.mark.parametrize("seed", range(4))
def test_matches_successive_replacement_on_random_input(seed):
    rng = random.Random(seed)
    for _ in range(400):
        alphabet = rng.choice(["ab", "abc*", "ab \né", "xyzw\ud83d\ude00", "a€😀b"])
        values = [
            "".join(rng.choices(alphabet, k=rng.randint(1 if rng.random() < 0.3 else 4, 9)))
            for _ in range(rng.randint(1, 12))
        ]
        if rng.random() < 0.5:
            values = list(sd._longest_first(values))
        # Long texts take the skipping scan, short ones the byte-pair scan.
        pieces = [
            rng.choice(values) if rng.random() < 0.2 else "".join(rng.choices(alphabet + " .", k=rng.randint(1, 9)))
            for _ in range(rng.randint(1, 600))
        ]
        text = "".join(pieces)
        assert sd.mask_sensitive_values(text, values) == reference_mask(text, values), (text, values)


# MIME's Base64 of a longer text: lines of 76 letters, so a value's letters may be cut by a line end
# wherever the value starts. The line ends its mask covers go with it; the others stay where they were.
MIME_VALUE = "S3y9Lettrs"
MIME_BODY = "Q" * 70 + MIME_VALUE + "R" * 150


def mime_wrapped(body, eol):
    return eol.join(body[at:at + 76] for at in range(0, len(body), 76))


@pytest.mark.parametrize("eol", ["\n", "\r\n", "\\n", "\\r\\n", "\\\\n", "\\\\r\\\\n"],
                         ids=["LF", "CRLF", "LF in repr", "CRLF in repr", "LF in JSON in JSON", "CRLF in JSON in JSON"])
@pytest.mark.parametrize("before", ["", '{"body": "', "x "], ids=["alone", "in JSON", "after a word"])
def test_a_value_cut_by_mime_s_line_ends_is_masked(eol, before):
    text = before + mime_wrapped(MIME_BODY, eol) + eol
    expected = before + "Q" * 70 + "***" + "R" * 72 + eol + "R" * 76 + eol + "R" * 2 + eol
    assert sd.mask_sensitive_values(text, [MIME_VALUE]) == expected


@pytest.mark.parametrize("text", [
    # Lines of 75 or 77 letters, or of 76 glued to a longer word, are no lines of MIME's Base64.
    "Q" * 69 + MIME_VALUE[:6] + "\n" + MIME_VALUE[6:],
    "Q" * 71 + MIME_VALUE[:6] + "\n" + MIME_VALUE[6:],
    "z" + "Q" * 70 + MIME_VALUE[:6] + "\n" + MIME_VALUE[6:] + "\n",
    # The value is not there.
    mime_wrapped("Q" * 300, "\n"),
], ids=["75 letters", "77 letters", "a longer line", "no value"])
def test_text_that_only_looks_like_mime_is_left_as_it_is(text):
    assert sd.mask_sensitive_values(text, [MIME_VALUE]) is text


def test_unchanged_text_is_returned_as_is(active):
    active({"k": "secret"})
    text = "nothing to hide " * 10
    assert sd.mask_sensitive_values(text) is text


@pytest.mark.parametrize(
    "text, values",
    [
        ("a" * 100_000, ["a" * 40, "a" * 13, "a"]),  # more overlapping matches than bytes
        (("log line with api-key-0123456789 inside\n" * 2000), ["api-key-0123456789", "0123"]),
    ],
)
def test_large_texts(text, values):
    assert sd.mask_sensitive_values(text, values) == reference_mask(text, values)


# Generated adversarial inputs, each from a fixed seed. Every one is compared with successive
# replacement; sizes cross the scan's block of 8192 positions, the rings the one-pass resolution
# keeps (about twice the values' total length) and the size past which the GIL is released.


def run_of_one_character(rng):
    """A run of "a" against values made of it: more overlapping occurrences than bytes."""
    lengths = rng.sample(range(1, 60), 12)
    values = ["a" * n for n in lengths]
    cases = []
    for size in (43, 8191, 8193, 40_000):
        text = "a" * size
        cases.append((text, sorted(values, key=len, reverse=True)))  # the active order
        cases.append((text, rng.sample(values, len(values))))  # any order
    cases.append(("ab" * 9000, ["ab" * n for n in (9, 5, 2, 1)] + ["ba" * n for n in (7, 3, 1)] + ["b", "a"]))
    return cases


def pieces_of_one_value(rng):
    """Values that are prefixes, suffixes and inner pieces of one another."""
    base = "".join(rng.choices("abcab", k=60))
    values = set()
    for _ in range(25):
        i, j = sorted(rng.sample(range(len(base) + 1), 2))
        values.add(base[i:j])
    values = list(values)
    cases = []
    for _ in range(6):
        parts = []
        while sum(map(len, parts)) < rng.choice([500, 9000, 36_000]):
            i = rng.randrange(len(base))
            parts.append(base[i : i + rng.randint(1, 40)])
        text = "".join(parts)
        cases.append((text, list(sd._longest_first(values))))
        cases.append((text, rng.sample(values, len(values))))
    return cases


def wide_characters(rng):
    """Two-byte, three-byte, astral characters and lone surrogates, in values and around them."""
    alphabet = ["é", "€", "😀", "\U0010ffff", "\ud800", "\udfff", "x", " "]
    cases = []
    for size in (200, 9000, 20_000):
        values = ["".join(rng.choices(alphabet, k=rng.randint(1, 6))) for _ in range(10)]
        text = "".join(rng.choice(values) if rng.random() < 0.4 else rng.choice(alphabet) for _ in range(size))
        cases.append((text, list(sd._longest_first(values))))
        cases.append((text, values))
    return cases


def nothing_but_secrets(rng):
    """Texts made only of secrets, back to back, some of which overlap one another."""
    cases = []
    for alphabet in ("ab", "abcdefgh", "0123456789abcdefghijklmnopqrstuvwxyz"):
        values = list({"".join(rng.choices(alphabet, k=rng.randint(4, 24))) for _ in range(30)})
        for count in (7, 2000):
            text = "".join(rng.choices(values, k=count))
            cases.append((text, list(sd._longest_first(values))))
            cases.append((text, rng.sample(values, len(values))))
    return cases


def secrets_across_borders(rng):
    """Secrets straddling every border of the scan's blocks and of the resolution's rings."""
    values = list(sd._longest_first(["".join(rng.choices("wxyz", k=n)) for n in (5, 9, 17, 33, 65)]))
    cases = []
    for border in (64, 4096, 8192):
        for shift in range(-34, 1, 11):
            filler = "".join(rng.choices("qrs", k=border + shift))
            parts = [filler]
            for _ in range(8):
                parts.append(rng.choice(values))
                parts.append("".join(rng.choices("qrs", k=border - len(parts[-1]))))
            cases.append(("".join(parts), values))
    return cases


def long_values(rng):
    """Values longer than the skip window (255 bytes) and than the scan's block."""
    big = "".join(rng.choices("xyz", k=9000))
    values = [big, big[:300], big[4000:4400], "xyz", big[100:104]]
    text = "".join(rng.choice([big, big[:5000], big[200:700], "q", "xyz"]) for _ in range(40))
    return [(text, values), (text, values[::-1])]


def repeated_values(rng):
    """A value given twice never masks anything the first copy did not."""
    values = ["abab", "ba", "abab", "b", "ba", "aba"]
    text = "".join(rng.choices(["ab", "ba", "a", "b", "abab"], k=5000))
    return [(text, values), (text, values[::-1])]


@pytest.mark.parametrize(
    "make",
    [
        run_of_one_character,
        pieces_of_one_value,
        wide_characters,
        nothing_but_secrets,
        secrets_across_borders,
        long_values,
        repeated_values,
    ],
)
def test_matches_successive_replacement_on_adversarial_input(make):
    for text, values in make(random.Random(make.__name__)):
        assert sd.mask_sensitive_values(text, values) == reference_mask(text, values), (len(text), values[:8])


@pytest.mark.parametrize(
    "text, values",
    [
        ("a" * 3_000_000, ["a" * n for n in range(43, 3, -1)]),  # ~60 occurrences per byte
        ("".join(f"key-{i % 10_000:04d} " for i in range(100_000)), [f"key-{i:04d}" for i in range(0, 10_000, 50)]),
        ("x" * 100_000, ["x" * n for n in range(400, 50, -1)]),  # the values alone are 70 KB
    ],
    ids=["hostile run", "dense secrets", "long values"],
)
def test_no_large_scratch_is_kept_after_masking(text, values):
    assert sd.mask_sensitive_values(text, values) == reference_mask(text, values)
    assert sd._mask_scratch_bytes() <= 64 * 1024


def test_masking_from_many_threads_at_once():
    values = tuple(f"secret-value-{i:03d}" for i in range(50))
    texts = [f"line {i} " + " ".join(values[j] for j in range(i % 50)) + " tail" * 9000 for i in range(32)]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda t: sd.mask_sensitive_values(t, values), texts))
    assert results == [reference_mask(t, values) for t in texts]


@pytest.mark.parametrize("call", [lambda: sd.mask_sensitive_values(b"bytes"), lambda: sd.mask_sensitive_values("x", [1])])
def test_masking_refuses_non_text(call):
    with pytest.raises(TypeError):
        call()


# ---- values remembered per error -------------------------------------------------------------


class Failure(Exception):
    pass


def test_capture_remembers_the_active_values(active):
    err = Failure("x")
    active({"k": "secret-one", "j": "two"})
    sd.capture_sensitive_values(err)
    assert sd._captured_for(err) == ("secret-one", "two")


def test_capture_while_nothing_is_active_keeps_an_earlier_entry(active):
    err = Failure("x")
    sd.capture_sensitive_values(err)
    assert sd._captured_for(err) == ()
    token = sd.activate_sensitive_values({"k": "first"})
    sd.capture_sensitive_values(err)
    sd.deactivate_sensitive_values(token)
    sd.capture_sensitive_values(err)
    assert sd._captured_for(err) == ("first",)
    active({"k": "second"})
    sd.capture_sensitive_values(err)
    assert sd._captured_for(err) == ("second",)


@pytest.mark.parametrize("error", [RuntimeError("built in"), TimeoutError("built in"), object()])
def test_capture_leaves_what_cannot_be_weakly_referenced_as_it_is(active, error):
    # A library's failure may be of a built-in exception type: reporting it must still work.
    active({"k": "secret-one"})
    sd.capture_sensitive_values(error)
    assert sd._captured_for(error) == ()


@pytest.mark.parametrize("key", [5, "text", None, object()])
def test_lookup_of_objects_that_cannot_be_keys(key):
    assert sd._captured_for(key) == ()


def test_entry_goes_with_its_error(active):
    active({"k": "short-lived"})
    before = sd._captured_entry_count()
    err = Failure("x")
    sd.capture_sensitive_values(err)
    ref = weakref.ref(err)
    assert sd._captured_entry_count() == before + 1
    del err
    assert ref() is None
    assert sd._captured_entry_count() == before


def test_entry_goes_with_an_error_collected_in_a_cycle(active):
    active({"k": "cyclic"})
    gc.collect()
    before = sd._captured_entry_count()

    def fail():
        try:
            raise Failure("x")
        except Failure as e:
            sd.capture_sensitive_values(e)
            e.me = e  # a cycle only the collector can break
            return weakref.ref(e)

    ref = fail()
    gc.collect()
    assert ref() is None
    assert sd._captured_entry_count() == before


def test_capture_and_release_from_many_threads():
    gc.collect()
    before = sd._captured_entry_count()
    ctx = contextvars.copy_context()
    ctx.run(sd.activate_sensitive_values, {"k": "threaded-secret"})
    seen = []

    def work():
        for _ in range(300):
            err = Failure("x")
            ctx_copy = ctx.copy()
            ctx_copy.run(sd.capture_sensitive_values, err)
            seen.append(sd._captured_for(err))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(seen) == {("threaded-secret",)}
    assert sd._captured_entry_count() == before


def raised_chain():
    """A raised from B, which was raised while handling C; returns (A, B, C)."""
    try:
        try:
            raise Failure("C")
        except Failure:
            try:
                raise Failure("B")
            except Failure as b:
                raise Failure("A") from b
    except Failure as a:
        return a, a.__cause__, a.__cause__.__context__


def test_values_for_an_error_unite_its_chain(active):
    a, b, c = raised_chain()
    for err, secret in ((a, "alpha-1"), (b, "bravo-22"), (c, "charlie-333")):
        token = sd.activate_sensitive_values({"k": secret})
        sd.capture_sensitive_values(err)
        sd.deactivate_sensitive_values(token)
    assert sd._exception_chain(a) == [a, b, c]
    active({"k": "active-4444"})
    assert sd.sensitive_values_for(a) == ("active-4444", "charlie-333", "bravo-22", "alpha-1")
    assert sd.sensitive_values_for(b) == ("active-4444", "charlie-333", "bravo-22")


def test_chain_prefers_the_cause_over_the_context():
    cause, context, err = Failure("cause"), Failure("context"), Failure("err")
    err.__context__ = context
    err.__cause__ = cause
    assert sd._exception_chain(err) == [err, cause]


def test_chain_follows_a_suppressed_context():
    context, err = Failure("context"), Failure("err")
    err.__context__ = context
    err.__suppress_context__ = True
    assert sd._exception_chain(err) == [err, context]


def test_chain_that_loops_ends():
    a, b = Failure("a"), Failure("b")
    a.__cause__ = b
    b.__cause__ = a
    assert sd._exception_chain(a) == [a, b]
    assert sd._exception_chain(None) == []


def test_values_for_no_error_are_the_active_ones_in_order(active):
    values = active({"x": "bb", "y": "aa", "z": "ccc"})
    assert sd.sensitive_values_for(None) == values


# ---- prompt addendum and substitution ---------------------------------------------------------


@pytest.mark.parametrize(
    "mapping, keys",
    [
        ({"password": "p", "API_KEY": "k"}, "API_KEY, password"),
        ({"EMPTY": ""}, "EMPTY"),
        ({"b": "1", "a": "2", "C": "3"}, "C, a, b"),
    ],
)
def test_prompt_addendum_names_sorted_keys_only(mapping, keys):
    assert sd.build_sensitive_data_prompt_addendum(mapping) == (
        "The following placeholder name(s) stand in for sensitive values you must never see directly: "
        + keys
        + ". To use one, type it wrapped as <secret>KEY</secret> (preferred) or type the bare KEY name exactly as "
        "given. Never guess or fabricate a value for these keys."
    )


@pytest.mark.parametrize("mapping", [None, {}])
def test_prompt_addendum_without_keys(mapping):
    assert sd.build_sensitive_data_prompt_addendum(mapping) is None


MAPPING = {"PASSWORD": "hunter2", "USER": "alice", "EMPTY": "", "GROUPED": r"a\1b"}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("PASSWORD", "hunter2"),
        (" PASSWORD", " PASSWORD"),
        ("PASSWORD ", "PASSWORD "),
        ("password", "password"),
        ("login <secret>USER</secret> / <secret>PASSWORD</secret>", "login alice / hunter2"),
        ("<secret>USER</secret> and <secret>NOPE</secret>", "alice and <secret>NOPE</secret>"),
        ("<secret>USER</secret> PASSWORD", "alice PASSWORD"),
        ("<secret>GROUPED</secret>", r"a\1b"),
        ("<secret>EMPTY</secret>!", "!"),
        ("<secret></secret>", "<secret></secret>"),
        ("<secret>US\nER</secret>", "<secret>US\nER</secret>"),
        ("<secret>USER<secret>PASSWORD</secret>", "<secret>USER<secret>PASSWORD</secret>"),
        ("<SECRET>USER</SECRET>", "<SECRET>USER</SECRET>"),
    ],
)
def test_substitution(text, expected):
    assert sd.substitute_sensitive_data(text, MAPPING) == expected
    assert reference_substitute(text, MAPPING) == expected


def test_substitution_of_a_tag_pair_with_a_line_feed_falls_back_to_the_bare_key():
    mapping = {"<secret>a\nb</secret>": "whole"}
    assert sd.substitute_sensitive_data("<secret>a\nb</secret>", mapping) == "whole"


def test_empty_tag_pair_is_replaced_when_the_empty_key_exists():
    assert sd.substitute_sensitive_data("[<secret></secret>]", {"": "nothing"}) == "[nothing]"


@pytest.mark.parametrize("mapping", [None, {}])
def test_substitution_without_mapping(mapping):
    text = "<secret>USER</secret>"
    assert sd.substitute_sensitive_data(text, mapping) is text


def test_substitution_matches_the_tag_pattern_on_random_input():
    rng = random.Random(11)
    pieces = ["<secret>", "</secret>", "\n", "USER", "PASSWORD", "", "x", "<secret", "secret>", "é"]
    for _ in range(3000):
        text = "".join(rng.choices(pieces, k=rng.randint(0, 10)))
        assert sd.substitute_sensitive_data(text, MAPPING) == reference_substitute(text, MAPPING), text
