"""Cost of the kit's record masking to an application's own logging.

Once the kit is imported, every record of the process passes its record factory, which masks the
kit's credentials in it whatever thread makes it (and a run's secrets where one is active). This
measures what that costs an application that logs through the standard library: the same records,
formatted by a plain Formatter into an in-memory stream, made by the process's own record factory
(logging.LogRecord) and written by the standard library's own Handler.format, and made by the kit's
factory and written through its masking Handler.format, side by side. The kit's factory runs with no
credential registered, with every credential the settings can hold registered (keys, endpoints with user
information, telemetry headers, the Sentry DSN: each also in every form it travels in), and
with those plus a run's secrets active in the logging thread. The goal: at most 1.3x with every
credential registered.

The records are what an application logs: formatted messages of 40 to 200 characters with a few
arguments; in the second comparison one record in sixteen carries an exception with its traceback.
None shows a secret, so each is scanned in full and left as it was made.

A shared machine's speed drifts by more than the difference measured, so times are this thread's
CPU time, and each comparison runs many short rounds, kit and baseline back to back with the order
alternating, after a warm-up of both. The ratio is the median of the per-round ratios; the spread
printed is the middle half of them (first to third quartile).
"""
import gc
import logging
import statistics
import time

from _plain_logging import Masking, make_logger

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import logging as kit_logging  # noqa: F401 - installs the factory

RECORDS_PER_ROUND = 400
ROUNDS = 151
GOAL = 1.3


def every_credential():
    """Settings that hold every kind of credential, in the sizes real ones have."""
    return TolvaComputerUseConfig(
        openai_api_key="sk-proj-" + "Q7v" * 16, anthropic_api_key="sk-ant-api03-" + "x9K" * 30,
        e2b_api_key="e2b_" + "5f3a" * 10, opensandbox_api_key="osb-" + "Hk2" * 11,
        object_store_secret_key="wJalrXUtnFEMI/K7MDENG/" + "bPxRfiCY" * 2,
        object_store_endpoint="https://minio:s3-pass-" + "r4nd" * 4 + "@store.internal:9000",
        opensandbox_url="http://admin:osb-pass-" + "Zq7" * 6 + "@sandbox.internal:8080",
        otel_exporter_endpoint="http://otel:collector-" + "t0k" * 6 + "@collector.internal:4317",
        otel_headers={"authorization": "Bearer " + "eyJhbGciOi" * 4, "x-scope": "team-" + "a1" * 6},
        sentry_dsn="https://" + "0123456789abcdef" * 2 + "@o1.ingest.sentry.io/4507")


RUN_SECRETS = {"PASSWORD": "correct horse battery staple", "PIN": "739152", "CARD": "4111 1111 1111 1111"}


def make_records(with_errors):
    """(logger method, message, arguments, exc_info) of the records one round logs, cycled."""
    try:
        raise ConnectionError("upstream closed the connection after 3 retries (pool 'orders-db', 10.0.4.17:5432)")
    except ConnectionError as error:
        failure = error
    records = [
        ("info", "order %s shipped to %s in %.2f s", (48213, "warehouse-7", 0.25), None),
        ("info", "GET %s -> %d (%d bytes, %.1f ms)", ("/api/v2/orders?page=3&limit=50", 200, 18_342, 41.7), None),
        ("debug", "cache miss for key %r, loading from %s", ("customer:91823:profile", "postgres"), None),
        ("warning", "payment provider answered slowly: %.0f ms for invoice %s (threshold %d ms)",
         (2380.0, "INV-2024-0007713", 2000), None),
        ("info", "user %s signed in from %s with %s", ("ada.lovelace@example.org", "203.0.113.42",
                                                        "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"), None),
        ("info", "batch %d of %d done: %s", (17, 40, {"processed": 500, "failed": 2, "skipped": 11}), None),
        ("info", "scheduler tick: 12 jobs due, 3 running, next run at 2024-06-01T12:00:00Z", (), None),
        ("error", "could not reach %s, retrying in %d s", ("https://inventory.internal/v1/stock", 5), None),
    ]
    if with_errors:
        records *= 2
        records[-1] = ("error", "order %s failed", (48214,), failure)
    return records


SWITCH = Masking()


def per_record_seconds(logger, stream, records, kit):
    SWITCH.use(kit)
    n = len(records)
    start = time.thread_time()
    for i in range(RECORDS_PER_ROUND):
        method, message, args, exc_info = records[i % n]
        getattr(logger, method)(message, *args, exc_info=exc_info)
    elapsed = time.thread_time() - start
    written = stream.tell()
    stream.seek(0)
    stream.truncate()
    return elapsed / RECORDS_PER_ROUND, written


def compare(name, logger, stream, records, kit, plain):
    for each in (kit, plain):  # warm-up
        per_record_seconds(logger, stream, records, each)
    kit_times, plain_times, ratios = [], [], []
    written = 0
    for i in range(ROUNDS):
        # Back to back, alternating which goes first, so that drift in the machine's speed hits
        # both alike.
        order = (plain, kit) if i % 2 else (kit, plain)
        times = {}
        for each in order:
            times[each], size = per_record_seconds(logger, stream, records, each)
            written += size
        kit_times.append(times[kit])
        plain_times.append(times[plain])
        ratios.append(times[kit] / times[plain])
    q1, median, q3 = statistics.quantiles(ratios, n=4)
    print(f"  {name:<42} kit {statistics.median(kit_times) * 1e6:6.2f} us/record   "
          f"plain {statistics.median(plain_times) * 1e6:6.2f} us/record   "
          f"{median:.3f}x (middle half {q1:.3f}x to {q3:.3f}x)   {written / 2**20:.1f} MiB written")
    return median


def main():
    kit, plain = True, False
    logger, stream = make_logger("app.orders", logging.DEBUG)
    gc.collect()
    assert sd._credential_values() == (), "credentials registered before the benchmark"
    figures = {}
    for with_errors in (False, True):
        records = make_records(with_errors)
        print(f"{len(records)} kinds of record{' (one with an exception)' if with_errors else ''}, "
              f"{ROUNDS} alternating rounds of {RECORDS_PER_ROUND} records per factory")
        compare("no credential registered", logger, stream, records, kit, plain)
        config = every_credential()
        values = sd._credential_values()
        # The factory masks what it finds: a record that shows a credential comes out masked.
        SWITCH.use(kit)
        logger.warning("refused %s", config.openai_api_key)
        assert stream.getvalue().endswith("refused ***\n"), stream.getvalue()
        stream.seek(0)
        stream.truncate()
        figures[with_errors] = compare(f"{len(values)} credentials registered", logger, stream, records, kit,
                                       plain)
        token = sd.activate_sensitive_values(RUN_SECRETS)
        try:
            compare(f"{len(values)} credentials + {len(RUN_SECRETS)} run secrets", logger, stream, records, kit,
                    plain)
        finally:
            sd.deactivate_sensitive_values(token)
        del config
        gc.collect()
    SWITCH.use(kit)
    for with_errors, ratio in figures.items():
        name = "records with exceptions" if with_errors else "plain records"
        print(f"goal for {name} with every credential registered: at most {GOAL}x -> "
              f"{'met' if ratio <= GOAL else 'NOT met'} ({ratio:.3f}x)")


if __name__ == "__main__":
    main()
