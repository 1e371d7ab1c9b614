"""Masking a 10 KB log text with 50 active secret values: the kit against plain Python.

The Python side is the straightforward longest-first loop of str.replace over the same values.
Both must give the same text before anything is timed. Run:
    .venv/bin/python bench/bench_masking.py
"""

import random
import string
import timeit

from tolva_computer_use import _sensitive_data as sd

TEXT_BYTES = 10 * 1024
VALUE_COUNT = 50


def python_mask(text, values):
    for value in values:
        text = text.replace(value, "***")
    return text


def make_data(seed=20):
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits
    secrets = {}
    while len(secrets) < VALUE_COUNT:
        prefix = rng.choice(["", "sk-", "ghp_", "pw-"])
        secrets[f"KEY_{len(secrets)}"] = prefix + "".join(rng.choices(alphabet, k=rng.randint(8, 40)))
    words = ["task", "step", "click", "type", "screenshot", "sandbox", "session_id=", "https://example.com/a/b",
             "status=200", "error:", "retrying", "é", "→", "{", "}", "token", "user", "ok"]
    values = list(secrets.values())
    parts, size = [], 0
    while size < TEXT_BYTES:
        part = rng.choice(values) if rng.random() < 0.01 else rng.choice(words)
        parts.append(part)
        size += len(part.encode()) + 1
    text = " ".join(parts).encode()[:TEXT_BYTES].decode(errors="ignore")
    return text, secrets


def best_of(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    text, secrets = make_data()
    token = sd.activate_sensitive_values(secrets)
    try:
        values = sd.active_sensitive_values()
        expected = python_mask(text, values)
        got = sd.mask_sensitive_values(text)
        assert got == expected, "the kit's masking differs from successive replacement"
        assert expected.count("***") > 0, "the text should hold some secrets"

        number = 2000
        python_s = best_of(lambda: python_mask(text, values), number)
        kit_s = best_of(lambda: sd.mask_sensitive_values(text), number)
        print(f"text {len(text.encode())} bytes, {len(values)} active values, {expected.count('***')} masked")
        print(f"python str.replace loop: {python_s * 1e6:8.2f} us")
        print(f"kit masking:             {kit_s * 1e6:8.2f} us")
        print(f"ratio: {python_s / kit_s:.1f}x faster")
    finally:
        sd.deactivate_sensitive_values(token)


if __name__ == "__main__":
    main()
