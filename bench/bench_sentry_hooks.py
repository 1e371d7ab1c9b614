"""The Sentry before_send hook on a realistic error event: the kit against a plain Python walk.

The event holds an exception with 30 frames of local variables, 100 breadcrumbs and extra
data; 20 secret values are active. The Python side is the straightforward recursive copy of every
field, keys included, with a str.replace loop per text. Both must give the same event before
anything is timed. Run:
    .venv/bin/python bench/bench_sentry_hooks.py
"""

import copy
import random
import string
import timeit

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.observability import sentry


def python_mask_tree(value, values):
    if isinstance(value, str):
        for v in values:
            value = value.replace(v, "***")
        return value
    if isinstance(value, dict):
        return {python_mask_tree(k, values): python_mask_tree(v, values) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(python_mask_tree(v, values) for v in value)
    return value


def python_before_send(event, values):
    for field in list(event):
        event[field] = python_mask_tree(event[field], values)
    return event


def make_event(secrets, seed=7):
    rng = random.Random(seed)
    words = ["click", "type", "https://example.com/x", "status=200", "retry", "token", "user", "ok"]

    def text(n):
        return " ".join(rng.choice(secrets) if rng.random() < 0.02 else rng.choice(words) for _ in range(n))

    frames = [
        {
            "filename": f"mod{i}.py",
            "function": f"fn{i}",
            "lineno": i,
            "context_line": text(8),
            "pre_context": [text(6) for _ in range(5)],
            "vars": {f"v{j}": text(4) for j in range(8)},
        }
        for i in range(30)
    ]
    return {
        "level": "error",
        "exception": {"values": [{"type": "RuntimeError", "value": text(12), "stacktrace": {"frames": frames}}]},
        "breadcrumbs": {"values": [{"category": "log", "message": text(10), "data": {"n": i}} for i in range(100)]},
        "extra": {"reference_id": "ord-1", "note": text(20)},
        "contexts": {"runtime": {"name": "CPython", "version": "3.13"}},
        "tags": {"app": "web"},
    }


def best_of(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = random.Random(3)
    alphabet = string.ascii_letters + string.digits
    secrets = ["sk-" + "".join(rng.choices(alphabet, k=rng.randint(10, 30))) for _ in range(20)]
    event = make_event(secrets)
    token = sd.activate_sensitive_values({f"K{i}": s for i, s in enumerate(secrets)})
    try:
        values = sd.active_sensitive_values()
        expected = python_before_send(copy.deepcopy(event), values)
        got = sentry.before_send(copy.deepcopy(event), {})
        # The hook also promotes the reference id to a tag; everything else is the same.
        expected["tags"]["reference_id"] = "ord-1"
        assert got == expected, "the hook masks differently"
        assert "***" in repr(expected), "the event should hold some secrets"

        number = 200
        # A fresh event per call: both sides replace the masked fields in place.
        it = iter([copy.deepcopy(event) for _ in range(number * 7)])
        python_s = best_of(lambda: python_before_send(next(it), values), number)
        it = iter([copy.deepcopy(event) for _ in range(number * 7)])
        kit_s = best_of(lambda: sentry.before_send(next(it), {}), number)
        print(f"{len(values)} active values, 30 frames, 100 breadcrumbs")
        print(f"python walk + str.replace: {python_s * 1e6:8.1f} us")
        print(f"kit before_send:           {kit_s * 1e6:8.1f} us")
        print(f"ratio: {python_s / kit_s:.1f}x faster")
    finally:
        sd.deactivate_sensitive_values(token)


if __name__ == "__main__":
    main()
