"""What masking costs a record as settings objects, each with credentials of its own, pile up.

Every record of the process is masked with the credentials of every settings object alive (each in
every form it travels in), at its making (the record factory) and where a handler writes it (the
formatting step). The credentials are matched in one pass of one automaton, built when the set of
them changes, so a record should cost the same with one settings object alive as with hundreds. This
logs, with N = 1, 20, 100 and 400 settings objects alive (each with a model key and a sandbox key of
its own), through a StreamHandler into memory:
- a 300 KB record of log words among ordinary ones;
- a 300 KB record of Base64 text close to the keys' Base64 forms (each with one letter changed, where
  the jumps that pass ordinary text over stop);
- a 300 KB record of Base64 text near no key: the Base64 of random bytes, word for word as long as the
  keys' forms (text of the near-match record's kind, but no copy of any form);
- the ordinary records alone (40 to 200 characters with a few arguments).
The kit (its record factory and its formatting step) is timed against plain logging (logging.LogRecord
and the standard library's own Handler.format) in alternating rounds of this thread's CPU time; the
figures are medians, the masking's the median of the kit's time less plain logging's in the same round.
The goals: masking the large record at N = 100 costs at most 1.5x what it costs at N = 1, and masking
the near-match record costs no more than masking other text (NEAR_GOAL): the record of words and the
record of Base64 near no key, each, at every N.
Run: .venv/bin/python bench/bench_masking_credentials.py
"""
import base64
import gc
import logging
import random
import statistics
import string
import time

from _plain_logging import Masking, make_logger

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import logging as kit_logging  # noqa: F401 - installs the masking

COUNTS = (1, 20, 100, 400)
ROUNDS = 31
LARGE_BYTES = 300 * 1024
GOAL = 1.5
NEAR_GOAL = 1.0
WORDS = ["order", "shipped", "to", "warehouse-7", "GET", "/api/v2/orders?page=3", "200", "cache", "miss",
         "customer:91823:profile", "retrying", "in", "5", "s", "status=ok", "https://inventory.internal/v1"]
ORDINARY = [
    ("order %s shipped to %s in %.2f s", (48213, "warehouse-7", 0.25)),
    ("GET %s -> %d (%d bytes, %.1f ms)", ("/api/v2/orders?page=3&limit=50", 200, 18_342, 41.7)),
    ("cache miss for key %r, loading from %s", ("customer:91823:profile", "postgres")),
    ("user %s signed in from %s", ("ada.lovelace@example.org", "203.0.113.42")),
    ("scheduler tick: 12 jobs due, 3 running, next run at 2024-06-01T12:00:00Z", ()),
]


def key(rng, prefix, length):
    return prefix + "".join(rng.choices(string.ascii_letters + string.digits, k=length))


def words_text(rng):
    parts, size = [], 0
    while size < LARGE_BYTES:
        parts.append(rng.choice(WORDS))
        size += len(parts[-1]) + 1
    return " ".join(parts)


def near_text(rng, keys):
    """The keys' Base64 forms, each with one letter changed (never the padding: without it the form is
    the unpadded one, a credential's form that is masked)."""
    parts, size = [], 0
    while size < LARGE_BYTES:
        form = base64.b64encode(rng.choice(keys).encode()).decode()
        at = rng.randrange(len(form.rstrip("=")) - 1)
        parts.append(form[:at] + ("A" if form[at] != "A" else "B") + form[at + 1:])
        size += len(parts[-1]) + 1
    return " ".join(parts)


def far_text(rng, keys):
    """Base64 of random bytes, each word as long as the Base64 of a key."""
    parts, size = [], 0
    while size < LARGE_BYTES:
        parts.append(base64.b64encode(rng.randbytes(len(rng.choice(keys)))).decode())
        size += len(parts[-1]) + 1
    return " ".join(parts)


def seconds(logger, stream, records):
    start = time.thread_time()
    for message, args in records:
        logger.info(message, *args)
    elapsed = time.thread_time() - start
    stream.seek(0)
    stream.truncate()
    return elapsed


def compare(switch, logger, stream, records):
    """Median seconds of the kit, of plain logging, and of the masking (the kit less plain logging in
    the same round) for `records`, in alternating rounds."""
    for kit in (True, False):
        switch.use(kit)
        seconds(logger, stream, records)
    times = {True: [], False: []}
    for i in range(ROUNDS):
        for kit in ((False, True) if i % 2 else (True, False)):
            switch.use(kit)
            times[kit].append(seconds(logger, stream, records))
    switch.use(True)
    masking = [kit - plain for kit, plain in zip(times[True], times[False], strict=True)]
    return statistics.median(times[True]), statistics.median(times[False]), statistics.median(masking)


def main():
    rng = random.Random(73)
    switch = Masking()
    logger, stream = make_logger("app.bench", logging.INFO)
    gc.collect()
    assert sd._credential_values() == (), "credentials registered before the benchmark"
    words = words_text(rng)
    ordinary = ORDINARY * 40
    alive, keys, large = [], [], {}
    print(f"{'N':>4} {'credentials':>11}  {'record':<34} {'kit':>10} {'plain':>10} {'ratio':>7} {'masking':>10}")
    for count in COUNTS:
        while len(alive) < count:
            model, sandbox = key(rng, "sk-proj-", 48), key(rng, "e2b_", 40)
            keys += [model, sandbox]
            alive.append(TolvaComputerUseConfig(openai_api_key=model, e2b_api_key=sandbox))
        registered = len(sd._credential_values())
        logger.warning("refused %s", keys[-1])  # the automaton is built once the set has changed
        near, far = near_text(rng, keys), far_text(rng, keys)
        cases = [("300 KB of log words", [("%s", (words,))]),
                 ("300 KB close to the keys' Base64", [("%s", (near,))]),
                 ("300 KB of Base64 near no key", [("%s", (far,))]),
                 (f"{len(ordinary)} ordinary records (per record)", [(m, a) for m, a in ordinary])]
        for name, records in cases:
            kit, plain, masking = compare(switch, logger, stream, records)
            per = len(records)
            print(f"{count:>4} {registered:>11}  {name:<34} {kit / per * 1e6:8.1f}us {plain / per * 1e6:8.1f}us "
                  f"{kit / plain:6.2f}x {masking / per * 1e6:8.1f}us")
            large.setdefault(name, {})[count] = masking
    growth = large["300 KB of log words"][100] / large["300 KB of log words"][1]
    near = {other: max(large["300 KB close to the keys' Base64"][n] / large[other][n] for n in COUNTS)
            for other in ("300 KB of log words", "300 KB of Base64 near no key")}
    print(f"goal: masking the large record at N=100 at most {GOAL}x its cost at N=1 -> "
          f"{'met' if growth <= GOAL else 'NOT met'} ({growth:.2f}x)")
    worst = max(near.values())
    print(f"goal: masking the near-match record at most {NEAR_GOAL}x masking other text (the record of words, "
          f"the record of Base64 near no key) at every N -> {'met' if worst <= NEAR_GOAL else 'NOT met'} "
          f"({near['300 KB of log words']:.2f}x the words', "
          f"{near['300 KB of Base64 near no key']:.2f}x the far Base64's at worst)")


if __name__ == "__main__":
    main()
