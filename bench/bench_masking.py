"""Masking secret values: the kit against plain Python, in time and in memory.

First a 10 KB log text with 50 active secret values, against the straightforward longest-first
loop of str.replace over the same values (both must give the same text before anything is timed).

Then a grid of inputs and sizes (1 KB, 100 KB, 10 MB, 80 MB), in milliseconds per MB of text:
- no-match: log words, no secret in them;
- 1%, 10%: one part in a hundred (ten) of the log words is one of the 50 secrets;
- secrets: nothing but the 50 secrets, back to back;
- hostile: a run of "a" against the 40 values "a" * 43 ... "a" * 4 (longest first).
Each is timed for the kit, the str.replace loop (whose result the kit's must equal) and a `re`
alternation of the values (`re.compile("|".join(map(re.escape, values))).sub("***", text)`,
timed only: it masks leftmost-first, not value after value). The grid texts are ASCII, so no
UTF-8 copy of the text is cached on it and the memory figures are the kit's alone.

From about 32 MB on, each result string is a fresh mapping whose page faults cost every producer
of a result (kit and replace loop alike) some 0.5 ms per MB more: a plain copy of the text shows
the same step.

Memory, per case in a fresh child process: `peak` is the most the process's resident set grew
during one kit call over what it held just before (the masked result included), `held` what it
still holds more once the result is dropped (freed heap memory given back to the system first, so
only live allocations count). Run:
    .venv/bin/python bench/bench_masking.py [--sizes 1K,100K,10M,80M] [--cases no-match,...]
(`--cases ""`: the 10 KB case alone.)
"""

import argparse
import ctypes
import gc
import json
import random
import re
import statistics
import string
import subprocess
import sys
import time
import timeit

from tolva_computer_use import _sensitive_data as sd

TEXT_BYTES = 10 * 1024
VALUE_COUNT = 50
SIZES = {"1K": 1024, "100K": 100 * 1024, "10M": 10 * 1024 * 1024, "80M": 80 * 1024 * 1024}
CASES = ["no-match", "1%", "10%", "secrets", "hostile"]
WORDS = ["task", "step", "click", "type", "screenshot", "sandbox", "session_id=", "https://example.com/a/b",
         "status=200", "error:", "retrying", "{", "}", "token", "user", "ok"]


def python_mask(text, values):
    for value in values:
        text = text.replace(value, "***")
    return text


def make_secrets(seed=20):
    rng = random.Random(seed)
    alphabet = string.ascii_letters + string.digits
    secrets = {}
    while len(secrets) < VALUE_COUNT:
        prefix = rng.choice(["", "sk-", "ghp_", "pw-"])
        secrets[f"KEY_{len(secrets)}"] = prefix + "".join(rng.choices(alphabet, k=rng.randint(8, 40)))
    return secrets


def make_data(seed=20):
    rng = random.Random(seed)
    secrets = make_secrets(seed)
    words = WORDS[:11] + ["é", "→"] + WORDS[11:]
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


def small_case():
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


# ---- the grid ---------------------------------------------------------------------------------


def case_values(case):
    if case == "hostile":
        return tuple("a" * n for n in range(43, 3, -1))
    return sd._longest_first(list(make_secrets().values()))


def case_text(case, size, values):
    """`size` bytes of ASCII text; a 1 MB pattern is repeated for the larger sizes."""
    if case == "hostile":
        return "a" * size
    rng = random.Random(7)
    density = {"no-match": 0.0, "1%": 0.01, "10%": 0.10}.get(case)
    parts, total = [], 0
    while total < min(size, 1 << 20):
        if density is None:
            part = rng.choice(values)
        else:
            part = rng.choice(values) if rng.random() < density else rng.choice(WORDS)
        parts.append(part)
        total += len(part) + (density is not None)
    unit = ("" if density is None else " ").join(parts)
    return (unit * (size // len(unit) + 1))[:size]


def timed(fn, size):
    """Median seconds per call over a few rounds of enough calls to last ~50 ms."""
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    number = max(1, int(0.05 / max(once, 1e-7)))
    rounds = 3 if size >= SIZES["80M"] else 5
    return statistics.median(timeit.repeat(fn, number=number, repeat=rounds)) / number


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def settled_rss_kb():
    """The resident set once freed heap memory is given back: what live allocations hold."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss_kb("VmRSS")


def memory_child(case, size):
    """In a fresh process: how far one kit call raises the resident set, and what it leaves."""
    values = case_values(case)
    text = case_text(case, size, values)
    sd.mask_sensitive_values("warm-up " + values[-1], values)  # compiles the mask outside the figures
    before = settled_rss_kb()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set to the current one
    result = sd.mask_sensitive_values(text, values)
    peak = rss_kb("VmHWM")
    del result
    after = settled_rss_kb()
    scratch = sd._mask_scratch_bytes() if hasattr(sd, "_mask_scratch_bytes") else None
    print(json.dumps({"peak_kb": peak - before, "held_kb": after - before, "scratch": scratch}))


def memory_of(case, size):
    out = subprocess.run([sys.executable, __file__, "--memory-child", case, str(size)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def grid(sizes, cases):
    print()
    print("ms per MB of text (median); kit memory: peak growth during one call / still held after")
    print(f"{'input':<9} {'size':>5} {'kit':>9} {'replace':>9} {'re':>9}   {'peak':>10} {'held':>10}  masked")
    for case in cases:
        values = case_values(case)
        for name in sizes:
            size = SIZES[name]
            text = case_text(case, size, values)
            got = sd.mask_sensitive_values(text, values)
            expected = python_mask(text, values)
            assert got == expected, f"{case} {name}: the kit's masking differs from successive replacement"
            del got
            pattern = re.compile("|".join(map(re.escape, values)))
            mb = size / (1 << 20)
            kit = timed(lambda text=text: sd.mask_sensitive_values(text, values), size) * 1e3 / mb
            loop = timed(lambda text=text: python_mask(text, values), size) * 1e3 / mb
            alternation = timed(lambda text=text: pattern.sub("***", text), size) * 1e3 / mb
            mem = memory_of(case, size)
            print(f"{case:<9} {name:>5} {kit:9.3f} {loop:9.3f} {alternation:9.3f}   "
                  f"{mem['peak_kb'] / 1024:8.1f}MB {mem['held_kb'] / 1024:8.1f}MB  {expected.count('***')}",
                  flush=True)
            del text, expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default=",".join(SIZES))
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--memory-child", nargs=2, metavar=("CASE", "BYTES"))
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    cases = [c for c in args.cases.split(",") if c]
    sizes = [s for s in args.sizes.split(",") if s]
    unknown = sorted(set(cases) - set(CASES)) + sorted(set(sizes) - set(SIZES))
    if unknown:
        parser.error(f"unknown case or size: {', '.join(unknown)}")
    small_case()
    if cases and sizes:
        grid(sizes, cases)


if __name__ == "__main__":
    main()
