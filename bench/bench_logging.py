"""Cost per log line of the kit's processor chain against structlog's own chain without masking.

Both chains render the same lines to JSON text (structlog's ReturnLogger: no terminal, no
handler), through the same filtering bound logger. The kit's chain masks 20 active secret values;
the baseline has structlog's format_exc_info where the kit has its masking processor. Prints the
time per line of each and the overhead of masking (goal: at most 30 %), for the chain with secret
masking alone and for the chain that configure_logging builds by default, which adds the bundled
observability library's personal-data masking. One line in eight logs an exception; the same
comparison without it follows, for information.

A shared machine's speed drifts by more than the difference measured, so times are this
thread's CPU time (time spent waiting for a core does not count), and each comparison runs many
short rounds, kit and baseline back to back with the order alternating, after a warm-up of both.
The overhead is the median of the per-round ratios; the spread printed is the middle half of
those ratios (first to third quartile).
"""
import logging
import random
import statistics
import string
import time

import structlog

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.observability import logging as kit_logging

LINES_PER_ROUND = 400
ROUNDS = 151
SECRETS = 20


def make_secrets():
    rng = random.Random(7)
    alphabet = string.ascii_letters + string.digits
    return {f"key_{i}": "sk-" + "".join(rng.choice(alphabet) for _ in range(rng.randint(12, 40)))
            for i in range(SECRETS)}


def make_lines(secrets):
    values = list(secrets.values())
    try:
        raise ConnectionError(f"provider refused token {values[3]}")
    except ConnectionError as error:
        failure = error
    return [
        ("session_created", {"session_id": "5c3f2a1b-0f1e-4c55-9a63-3b0c1d2e4f50", "sandbox": "e2b"}),
        ("step_completed", {"step": 3, "action": "click", "x": 640, "y": 412,
                            "reasoning": "The login form is visible; clicking the Sign in button to continue."}),
        ("model_call", {"model": "openai/gpt-5.6-sol", "input_tokens": 12843, "output_tokens": 311, "cost": 0.0412}),
        ("text_typed", {"text": f"password {values[0]} entered", "field": "password"}),
        ("request_sent", {"headers": {"Authorization": f"Bearer {values[5]}", "X-Team": "cu"},
                          "url": "https://api.example.com/v1/sandboxes", "attempt": 1}),
        ("artifact_saved", {"uri": "s3://tolva-computer-use/sessions/abc/step-3.png", "bytes": 183_442,
                            "tags": ["screenshot", "step"]}),
        ("sandbox_ready", {"live_view_url": "https://6080-abc.e2b.app/vnc.html", "width": 1280, "height": 800}),
        ("provision_failed", {"exc_info": failure, "attempt": 2}),
    ]


def bound_logger(processors):
    return structlog.wrap_logger(
        structlog.ReturnLogger(),
        processors=processors,
        wrapper_class=structlog.make_filtering_bound_logger(logging.INFO),
        context_class=dict,
    ).bind(component="agent")


def baseline_chain():
    return [
        structlog.contextvars.merge_contextvars,
        structlog.processors.add_log_level,
        structlog.processors.TimeStamper(fmt="iso"),
        structlog.processors.StackInfoRenderer(),
        structlog.processors.format_exc_info,
        structlog.processors.JSONRenderer(),
    ]


def per_line_seconds(log, lines):
    n = len(lines)
    start = time.thread_time()
    for i in range(LINES_PER_ROUND):
        event, fields = lines[i % n]
        log.info(event, **fields)
    return (time.thread_time() - start) / LINES_PER_ROUND


def compare(name, lines, kit_log, base_log):
    for log in (kit_log, base_log):  # warm-up
        per_line_seconds(log, lines)
    kit, base, ratios = [], [], []
    for i in range(ROUNDS):
        # Back to back, alternating which goes first, so that drift in the machine's speed
        # hits both alike.
        if i % 2:
            b = per_line_seconds(base_log, lines)
            k = per_line_seconds(kit_log, lines)
        else:
            k = per_line_seconds(kit_log, lines)
            b = per_line_seconds(base_log, lines)
        kit.append(k)
        base.append(b)
        ratios.append(k / b)
    q1, median, q3 = statistics.quantiles(ratios, n=4)
    overhead = (median - 1) * 100
    print(f"{name:<44} kit {statistics.median(kit) * 1e6:6.2f} us/line   "
          f"structlog {statistics.median(base) * 1e6:6.2f} us/line   "
          f"overhead {overhead:+6.1f} % (middle half {(q1 - 1) * 100:+.1f} to {(q3 - 1) * 100:+.1f} %)")
    return overhead


def main():
    secrets = make_secrets()
    lines = make_lines(secrets)
    base_log = bound_logger(baseline_chain())
    kit_log = bound_logger(kit_logging._processors(structlog.processors.JSONRenderer(), False))
    pii_log = bound_logger(kit_logging._processors(structlog.processors.JSONRenderer(), True))
    plain_lines = [line for line in lines if "exc_info" not in line[1]]

    token = sd.activate_sensitive_values(secrets)
    try:
        rendered = [kit_log.info(event, **fields) for event, fields in lines]
        assert not any(v in text for v in secrets.values() for text in rendered), "a secret was not masked"
        print(f"{len(lines)} kinds of line, {SECRETS} active secret values, "
              f"{ROUNDS} alternating rounds of {LINES_PER_ROUND} lines per chain")
        goals = {
            "secret masking": compare("secret masking", lines, kit_log, base_log),
            "secret + personal-data masking": compare("secret + personal-data masking", lines, pii_log, base_log),
        }
        compare("secret masking, no exception line", plain_lines, kit_log, base_log)
        compare("secret + personal data, no exception line", plain_lines, pii_log, base_log)
    finally:
        sd.deactivate_sensitive_values(token)
    compare("no secret active", lines, kit_log, base_log)
    for name, overhead in goals.items():
        print(f"goal for {name}: at most +30 % -> {'met' if overhead <= 30 else 'NOT met'} ({overhead:+.1f} %)")


if __name__ == "__main__":
    main()
