"""Settings checks: field rules, the sandbox-lifetime warning and the provider checks."""

import json
import re
import traceback
import types
from pathlib import Path

import pydantic
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.errors import ConfigError
from tolva_computer_use.observability import logging as kit_logging

from support.kit_log import attached, preserved_logging
from support.secrets import assert_masked

IMAGES_MESSAGE = (
    "trajectory_max_images was only implemented via doz-azuze's ImageRetentionCallback, which no longer exists now "
    "that cua has been removed. There is no Agent-S equivalent."
)
PII_MESSAGE = (
    "trajectory_pii_anonymization was only implemented via doz-azuze's PIIAnonymizationCallback, which no longer "
    "exists now that cua has been removed. There is no Agent-S equivalent."
)
E2B_MESSAGE = "e2b_api_key is required when sandbox='e2b'. Set TOLVACU_E2B_API_KEY in your environment or .env file."
OPENAI_KEY_MESSAGE = (
    "openai_api_key is required when agent='openai'. Set TOLVACU_OPENAI_API_KEY in your environment or .env file."
)


# Every test starts without TOLVACU_* variables and in a directory without a .env file.
pytestmark = pytest.mark.usefixtures("clean_settings_env")


def ranged(rule):
    """The refusal of a value out of its field's range: the rule, then the variable it may have come from."""
    field = rule.split(" ", 1)[0]
    return f"{rule}; correct TOLVACU_{field.upper()} or the value passed in."


# ---- field rules --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sandbox_timeout": -1}, "sandbox_timeout must be > 0, got -1"),
        ({"sandbox_provision_timeout": 0}, "sandbox_provision_timeout must be > 0, got 0"),
        ({"sandbox_ready_timeout": 0}, "sandbox_ready_timeout must be > 0, got 0"),
        ({"sandbox_request_timeout": 0}, "sandbox_request_timeout must be > 0, got 0"),
        ({"task_timeout": -2.5}, "task_timeout must be > 0, got -2.5"),
        ({"task_timeout": float("-inf")}, "task_timeout must be > 0, got -inf"),
        ({"stream_queue_size": 0}, "stream_queue_size must be >= 1, got 0"),
        ({"max_steps": 0}, "max_steps must be >= 1, got 0"),
        ({"read_file_max_bytes": 0}, "read_file_max_bytes must be >= 1, got 0"),
        ({"screenshot_max_bytes": 0}, "screenshot_max_bytes must be >= 1, got 0"),
        ({"trajectory_max_images": 5}, IMAGES_MESSAGE),
        ({"trajectory_max_images": 0}, IMAGES_MESSAGE),
        ({"trajectory_max_bytes": 0}, "trajectory_max_bytes must be >= 1, got 0"),
        ({"trajectory_pii_anonymization": True}, PII_MESSAGE),
        ({"agents_max_steps": 0}, "agents_max_steps must be >= 1, got 0"),
        ({"agents_temperature": -0.5}, "agents_temperature must be finite and >= 0, got -0.5"),
        ({"agents_temperature": float("inf")}, "agents_temperature must be finite and >= 0, got inf"),
        ({"agents_temperature": float("-inf")}, "agents_temperature must be finite and >= 0, got -inf"),
        ({"agents_temperature": float("nan")}, "agents_temperature must be finite and >= 0, got nan"),
        # Not-a-number passes any "<= 0" test and infinity is "> 0": neither may become a time-out.
        ({"task_timeout": float("nan")}, "task_timeout must be finite and > 0, got nan"),
        ({"task_timeout": float("inf")}, "task_timeout must be finite and > 0, got inf"),
    ],
)
def test_out_of_range_values_are_refused(kwargs, message):
    with pytest.raises(ConfigError) as info:
        TolvaComputerUseConfig(**kwargs)
    assert str(info.value) == (message if message in (IMAGES_MESSAGE, PII_MESSAGE) else ranged(message))
    assert info.value.debug_info == {}
    assert not isinstance(info.value, (ValueError, pydantic.ValidationError))


DAYS_30 = "2592000 seconds (30 days)"
PRESIGNED = "presigned_url_expiry_seconds must be from 1 to 604800 (7 days, the longest a presigned URL stays valid)"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # Each beyond what the kit can hold as a machine number, or far beyond any real task.
        ({"max_steps": 10**19}, "max_steps must be at most 100000, got 10000000000000000000"),
        ({"max_steps": 100_001}, "max_steps must be at most 100000, got 100001"),
        ({"agents_max_steps": 10**30}, f"agents_max_steps must be at most 100000, got {10**30}"),
        ({"repeated_noop_threshold": 10**19}, f"repeated_noop_threshold must be at most 100000, got {10**19}"),
        ({"stream_queue_size": 2**63}, f"stream_queue_size must be at most 65536, got {2**63}"),
        ({"sandbox_timeout": 10**19}, f"sandbox_timeout must be at most {DAYS_30}, got 10000000000000000000"),
        ({"sandbox_provision_timeout": 2_592_001}, f"sandbox_provision_timeout must be at most {DAYS_30}, got 2592001"),
        ({"sandbox_ready_timeout": 2**64}, f"sandbox_ready_timeout must be at most {DAYS_30}, got {2**64}"),
        ({"sandbox_request_timeout": 10**6 * 3}, f"sandbox_request_timeout must be at most {DAYS_30}, got 3000000"),
        ({"task_timeout": 1e300}, f"task_timeout must be at most {DAYS_30}, got 1e+300"),
        ({"trajectory_max_bytes": 2**64},
         f"trajectory_max_bytes must be at most 1099511627776 bytes (1 TiB), got {2**64}"),
        ({"agents_step_delay": 1e19}, f"agents_step_delay must be at most {DAYS_30}, got 1e+19"),
        ({"agents_step_delay": -0.5}, "agents_step_delay must be finite and >= 0, got -0.5"),
        ({"agents_step_delay": float("nan")}, "agents_step_delay must be finite and >= 0, got nan"),
        ({"agents_step_delay": float("inf")}, "agents_step_delay must be finite and >= 0, got inf"),
        ({"presigned_url_expiry_seconds": 0}, f"{PRESIGNED}, got 0"),
        ({"presigned_url_expiry_seconds": 604_801}, f"{PRESIGNED}, got 604801"),
        ({"presigned_url_expiry_seconds": 10**19}, f"{PRESIGNED}, got 10000000000000000000"),
        ({"artifact_upload_timeout": 0}, "artifact_upload_timeout must be finite and > 0, got 0.0"),
        ({"artifact_upload_timeout": float("inf")}, "artifact_upload_timeout must be finite and > 0, got inf"),
        ({"artifact_upload_timeout": 1e19}, f"artifact_upload_timeout must be at most {DAYS_30}, got 1e+19"),
    ],
)
def test_numbers_beyond_what_the_kit_can_use_are_refused(kwargs, message):
    with pytest.raises(ConfigError) as info:
        TolvaComputerUseConfig(**kwargs)
    assert str(info.value) == ranged(message)
    assert not isinstance(info.value, (ValueError, pydantic.ValidationError))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_steps": 100_000, "agents_max_steps": 100_000, "repeated_noop_threshold": 100_000},
        {"stream_queue_size": 65536, "trajectory_max_bytes": 2**40, "presigned_url_expiry_seconds": 604_800},
        {"sandbox_timeout": 2_592_000, "sandbox_provision_timeout": 2_592_000, "sandbox_ready_timeout": 2_592_000,
         "sandbox_request_timeout": 2_592_000, "task_timeout": 2_592_000.0, "agents_step_delay": 2_592_000.0},
        {"presigned_url_expiry_seconds": 1, "agents_step_delay": 0.0, "artifact_upload_timeout": 2_592_000.0},
        # At or below 0 the hand-over on repeated idle iterations is off, as before.
        {"repeated_noop_threshold": 0}, {"repeated_noop_threshold": -1},
    ],
)
def test_the_largest_values_the_kit_takes_pass(kwargs):
    config = TolvaComputerUseConfig(**kwargs)
    assert {k: getattr(config, k) for k in kwargs} == kwargs


@pytest.mark.parametrize(
    "variable, text, message",
    [
        ("TOLVACU_MAX_STEPS", "10000000000000000000",
         "max_steps must be at most 100000, got 10000000000000000000; correct TOLVACU_MAX_STEPS or the value passed "
         "in."),
        ("TOLVACU_PRESIGNED_URL_EXPIRY_SECONDS", "-5",
         f"{PRESIGNED}, got -5; correct TOLVACU_PRESIGNED_URL_EXPIRY_SECONDS or the value passed in."),
        ("TOLVACU_TASK_TIMEOUT", "1e20", ranged(f"task_timeout must be at most {DAYS_30}, got 1e+20")),
    ],
)
def test_environment_values_beyond_the_bounds_are_refused(monkeypatch, variable, text, message):
    monkeypatch.setenv(variable, text)
    with pytest.raises(ConfigError, match=f"^{re.escape(message)}$"):
        TolvaComputerUseConfig()


@pytest.mark.parametrize(
    "variable, text, message",
    [
        ("TOLVACU_TASK_TIMEOUT", "0", "task_timeout must be > 0, got 0.0; correct TOLVACU_TASK_TIMEOUT or the value "
         "passed in."),
        ("TOLVACU_MAX_STEPS", "-5",
         "max_steps must be >= 1, got -5; correct TOLVACU_MAX_STEPS or the value passed in."),
        ("TOLVACU_TASK_TIMEOUT", "nan", ranged("task_timeout must be finite and > 0, got nan")),
        ("TOLVACU_AGENTS_TEMPERATURE", "-1e-05", ranged("agents_temperature must be finite and >= 0, got -1e-05")),
        ("TOLVACU_SANDBOX_TIMEOUT", "0", ranged("sandbox_timeout must be > 0, got 0")),
    ],
)
def test_environment_values_go_through_the_same_rules(monkeypatch, variable, text, message):
    monkeypatch.setenv(variable, text)
    with pytest.raises(ConfigError, match=f"^{re.escape(message)}$"):
        TolvaComputerUseConfig()


SENSITIVE_KEYS = "sensitive_data keys must be names without white space around them; got "
RENAME = ". Rename the key (the model types it to stand for the value)."


@pytest.mark.parametrize("secrets, got", [
    ({"": "HIDDEN-EMPTY"}, "an empty key"),
    ({"PW": "x", " ": "HIDDEN-SPACE"}, "a blank key"),
    ({"\t\n": "HIDDEN"}, "a blank key"),
    ({" PW": "HIDDEN"}, "the key ' PW'"),
    ({"PW\u00a0": "HIDDEN"}, "the key 'PW\\xa0'"),
])
@pytest.mark.parametrize("given_as", ["keyword", "environment"])
def test_a_placeholder_key_that_is_blank_or_padded_is_refused(monkeypatch, secrets, got, given_as):
    with pytest.raises(ConfigError) as refused:
        if given_as == "keyword":
            TolvaComputerUseConfig(sensitive_data=secrets)
        else:
            monkeypatch.setenv("TOLVACU_SENSITIVE_DATA", json.dumps(secrets))
            TolvaComputerUseConfig()
    assert str(refused.value) == SENSITIVE_KEYS + got + RENAME
    assert "HIDDEN" not in str(refused.value)


def test_placeholder_keys_with_white_space_inside_pass():
    assert TolvaComputerUseConfig(sensitive_data={"LOGIN PW": "x", "pw": ""}).sensitive_data == {
        "LOGIN PW": "x", "pw": ""}


OTEL_ENDPOINT_MESSAGE = (
    "otel_exporter_endpoint must begin with http:// (a collector without TLS) or https:// (TLS), as in "
    "http://127.0.0.1:4317, for gRPC and HTTP alike; correct TOLVACU_OTEL_EXPORTER_ENDPOINT or the value passed in."
)


@pytest.mark.parametrize("endpoint", [
    "127.0.0.1:4317",                      # read as a path: no scheme at all
    "localhost:4317",                      # read as the scheme "localhost"
    "collector.internal:4317/v1/traces",
    "grpc://tolva:HIDDEN@collector:4317",  # a scheme neither exporter uses
    "//collector:4317",
])
@pytest.mark.parametrize("given_as", ["keyword", "environment"])
def test_an_otel_endpoint_without_its_scheme_is_refused(monkeypatch, endpoint, given_as):
    with pytest.raises(ConfigError) as refused:
        if given_as == "keyword":
            TolvaComputerUseConfig(otel_exporter_endpoint=endpoint)
        else:
            monkeypatch.setenv("TOLVACU_OTEL_EXPORTER_ENDPOINT", endpoint)
            TolvaComputerUseConfig()
    assert str(refused.value) == OTEL_ENDPOINT_MESSAGE


@pytest.mark.parametrize("endpoint", [None, "", "http://127.0.0.1:4317", "HTTPS://collector.example/v1/traces"])
def test_otel_endpoints_with_their_scheme_or_unset_pass(endpoint):
    assert TolvaComputerUseConfig(otel_exporter_endpoint=endpoint).otel_exporter_endpoint == endpoint


@pytest.mark.parametrize(
    "environment, kwargs, lines",
    [
        # A value that failed to convert before the refused field, and one after it.
        ({"TOLVACU_STREAM_QUEUE_SIZE": "lots"}, {"max_steps": 0},
         ["stream_queue_size (TOLVACU_STREAM_QUEUE_SIZE): Input should be a valid integer, unable to parse string "
          "as an integer", ranged("max_steps must be >= 1, got 0")]),
        ({"TOLVACU_LOG_LEVEL": "info"}, {"task_timeout": 0},
         [ranged("task_timeout must be > 0, got 0.0"),
          "log_level (TOLVACU_LOG_LEVEL): Input should be 'DEBUG', 'INFO', 'WARNING' or 'ERROR'"]),
        ({"TOLVACU_MAX_STEPS": "abc", "TOLVACU_TASK_TIMEOUT": "-1"}, {},
         [ranged("task_timeout must be > 0, got -1.0"),
          "max_steps (TOLVACU_MAX_STEPS): Input should be a valid integer, unable to parse string as an integer"]),
        # Several refused values, from the environment and the arguments alike, in the settings' order.
        ({"TOLVACU_MAX_STEPS": "0"}, {"stream_queue_size": 0, "sandbox_timeout": -5},
         [ranged("sandbox_timeout must be > 0, got -5"), ranged("stream_queue_size must be >= 1, got 0"),
          ranged("max_steps must be >= 1, got 0")]),
    ],
)
def test_every_refused_setting_is_named_at_once_one_line_each(monkeypatch, environment, kwargs, lines):
    for variable, text in environment.items():
        monkeypatch.setenv(variable, text)
    with pytest.raises(ConfigError) as info:
        TolvaComputerUseConfig(**kwargs)
    assert str(info.value).splitlines() == lines
    assert not isinstance(info.value, (ValueError, pydantic.ValidationError))
    # model_validate goes through the same validation.
    with pytest.raises(ConfigError) as again:
        TolvaComputerUseConfig.model_validate(kwargs)
    assert str(again.value).splitlines() == lines


def test_values_that_only_failed_to_convert_stay_pydantics_error():
    with pytest.raises(pydantic.ValidationError) as info:
        TolvaComputerUseConfig(max_steps="x", sandbox_timeout="y")
    assert [problem["loc"] for problem in info.value.errors()] == [("sandbox_timeout",), ("max_steps",)]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_steps": 1, "stream_queue_size": 1, "sandbox_timeout": 1},
        {"task_timeout": 1e-05},
        {"agents_max_steps": None, "trajectory_max_bytes": None, "trajectory_max_images": None},
        {"agents_max_steps": 1, "trajectory_max_bytes": 1},
        {"read_file_max_bytes": 1},
        {"agents_temperature": 0, "trajectory_pii_anonymization": False},
    ],
)
def test_boundary_values_pass(kwargs):
    config = TolvaComputerUseConfig(**kwargs)
    assert {k: getattr(config, k) for k in kwargs} == kwargs


# ---- the sandbox-lifetime warning --------------------------------------------------------------


@pytest.fixture
def config_lines():
    """Lines of the "tolva_computer_use.config" logger as the application's handler receives them."""
    with preserved_logging():
        kit_logging.configure_logging(types.SimpleNamespace(log_level="INFO", log_format="json",
                                                            pii_redaction_enabled=False))
        with attached("tolva_computer_use.config") as handler:
            yield lambda: [(r.name, r.levelname, json.loads(r.getMessage())) for r in handler.records]


def test_a_sandbox_that_dies_before_its_task_is_warned_about(config_lines):
    config = TolvaComputerUseConfig(sandbox_timeout=120, task_timeout=300)
    assert config.sandbox_timeout == 120
    ((name, level, line),) = config_lines()
    assert (name, level) == ("tolva_computer_use.config", "WARNING")
    assert line["event"] == "sandbox_timeout_without_headroom"
    assert (line["component"], line["sandbox_timeout"], line["task_timeout"]) == ("config", 120, 300.0)


@pytest.mark.parametrize("kwargs", [{}, {"sandbox_timeout": 300, "task_timeout": 300}, {"sandbox_timeout": 900}])
def test_enough_headroom_logs_nothing(config_lines, kwargs):
    TolvaComputerUseConfig(**kwargs)
    assert config_lines() == []


# ---- provider checks ----------------------------------------------------------------------------


LOCAL_OPENAI = {"sandbox": "local", "openai_api_key": "sk-test"}
MINIO = {**LOCAL_OPENAI, "artifact": "minio", "object_store_access_key": "ak", "object_store_secret_key": "sk"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        pytest.param({}, E2B_MESSAGE, id="defaults-report-e2b-first"),
        pytest.param({"e2b_api_key": ""}, E2B_MESSAGE, id="empty-e2b-key"),
        pytest.param({"sandbox": "opensandbox", "openai_api_key": "k"},
                     "opensandbox_api_key is required when sandbox='opensandbox'. Set TOLVACU_OPENSANDBOX_API_KEY in "
                     "your environment or .env file.", id="opensandbox-key"),
        pytest.param({"sandbox": "opensandbox", "opensandbox_api_key": "k", "openai_api_key": "k",
                      "sandbox_timeout": 59},
                     "sandbox_timeout must be >= 60 when sandbox='opensandbox' (the OpenSandbox server's minimum), "
                     "got 59", id="opensandbox-short-lifetime"),
        pytest.param({"sandbox": "opensandbox", "opensandbox_api_key": "k", "sandbox_timeout": 1},
                     "sandbox_timeout must be >= 60 when sandbox='opensandbox' (the OpenSandbox server's minimum), "
                     "got 1", id="opensandbox-lifetime-before-openai-key"),
        pytest.param({"sandbox": "local"}, OPENAI_KEY_MESSAGE, id="openai-key"),
        pytest.param({**LOCAL_OPENAI, "model": "OpenAI/gpt-4o"},
                     "agent='openai' requires an openai/* model, got 'OpenAI/gpt-4o'. Switch to an openai/* model, or "
                     "pass a custom agent= registered via register_agent() for that provider.", id="prefix-case"),
        pytest.param({**LOCAL_OPENAI, "model": "it's/odd"},
                     "agent='openai' requires an openai/* model, got \"it's/odd\". Switch to an openai/* model, or "
                     "pass a custom agent= registered via register_agent() for that provider.", id="model-quoting"),
        pytest.param({**LOCAL_OPENAI, "model": "a\\b\n/c"},
                     "agent='openai' requires an openai/* model, got 'a\\\\b\\n/c'. Switch to an openai/* model, or "
                     "pass a custom agent= registered via register_agent() for that provider.", id="model-escapes"),
        pytest.param({**LOCAL_OPENAI, "artifact": "minio"},
                     "MinIO artifact store requires: object_store_endpoint, object_store_access_key, "
                     "object_store_secret_key. Set TOLVACU_OBJECT_STORE_* in your environment or .env file.",
                     id="minio-all-missing"),
        pytest.param({**MINIO, "object_store_secret_key": ""},
                     "MinIO artifact store requires: object_store_endpoint, object_store_secret_key. Set "
                     "TOLVACU_OBJECT_STORE_* in your environment or .env file.", id="minio-some-missing"),
        pytest.param({**MINIO, "object_store_endpoint": "  https://S3.AMAZONAWS.COM/ "},
                     "object_store_region is required with the AWS S3 global endpoint (s3.amazonaws.com). Set "
                     "TOLVACU_OBJECT_STORE_REGION.", id="s3-global-without-region"),
        *[pytest.param({**MINIO, "object_store_endpoint": "minio.local:9000", "object_store_bucket": bucket},
                       f"object_store_bucket {bucket!r} is not a bucket name S3 takes: {problem}. Set "
                       "TOLVACU_OBJECT_STORE_BUCKET to such a name.", id=f"bucket-{bucket[:12]}")
          for bucket, problem in [
              ("f1", "it has 2 characters; a bucket name has 3 to 63"),
              ("b" * 64, "it has 64 characters; a bucket name has 3 to 63"),
              ("UPPER_case", "it may hold only lower-case letters, digits, '.' and '-'"),
              ("has space", "it may hold only lower-case letters, digits, '.' and '-'"),
              ("-dash-first", "it must begin and end with a letter or a digit"),
              ("two..dots", "a '.' may stand only between letters or digits"),
              ("192.168.5.4", "it must not be written as an IP address"),
          ]],
    ],
)
def test_provider_checks_refuse(kwargs, message):
    config = TolvaComputerUseConfig(**kwargs)
    before = config.model_dump()
    for _ in range(2):
        with pytest.raises(ConfigError) as info:
            config.validate_for_sandbox()
        assert str(info.value) == message
    assert config.model_dump() == before


KEY_PROBLEMS = {
    "blank": "{field} is only white space. Set {setting} in your environment or .env file to the key itself.",
    "begins": "{field} begins with white space, which is no part of any key. Remove it from the key ({setting} "
              "in your environment or .env file, or the value passed in).",
    "ends": "{field} ends with white space, which is no part of any key. Remove it from the key ({setting} in "
            "your environment or .env file, or the value passed in).",
}
# A key pasted with a backslash, a quote and a letter outside ASCII: never quoted back.
CANARY_KEY = 'Zq7\\K"\u00fcpW3 '


@pytest.mark.parametrize(
    "kwargs, field, problem",
    [
        pytest.param({"sandbox": "local", "openai_api_key": "   "}, "openai_api_key", "blank", id="spaces"),
        pytest.param({"sandbox": "local", "openai_api_key": "\t\n"}, "openai_api_key", "blank", id="other-blanks"),
        pytest.param({"sandbox": "local", "openai_api_key": "sk-abc "}, "openai_api_key", "ends", id="space-at-end"),
        pytest.param({"sandbox": "local", "openai_api_key": "sk-abc\r\n"}, "openai_api_key", "ends",
                     id="line-end-at-end"),
        pytest.param({"sandbox": "local", "openai_api_key": " sk-abc"}, "openai_api_key", "begins",
                     id="space-at-start"),
        pytest.param({"sandbox": "local", "openai_api_key": CANARY_KEY}, "openai_api_key", "ends", id="canary"),
        pytest.param({"e2b_api_key": "e2b_abc ", "openai_api_key": "sk"}, "e2b_api_key", "ends", id="e2b-key"),
        pytest.param({"sandbox": "opensandbox", "opensandbox_api_key": " ", "openai_api_key": "sk"},
                     "opensandbox_api_key", "blank", id="opensandbox-key"),
    ],
)
def test_a_key_no_http_header_can_carry_is_refused_by_what_is_wrong_with_it(kwargs, field, problem):
    with pytest.raises(ConfigError) as info:
        TolvaComputerUseConfig(**kwargs).validate_for_sandbox()
    assert str(info.value) == KEY_PROBLEMS[problem].format(field=field, setting="TOLVACU_" + field.upper())
    assert kwargs[field].strip() == "" or kwargs[field].strip() not in str(info.value)


# A key every HTTP library refuses to put into a header, whichever setting holds it and however it
# was given: a character outside ASCII (a typographic letter or dash) or a control character (a line
# break or a tab copied along from a file) anywhere inside it. The client is refused when it is
# built, before any sandbox is made or telemetry starts, naming the setting and the rule and never
# any part of the key. Each case: the setting, the other settings of a client that sends it, the
# setting's value that holds the key, and the name the refusal gives it.
HEADER_VALUES = {
    "openai_api_key": ("openai_api_key", {"sandbox": "local"}, str, "openai_api_key"),
    "e2b_api_key": ("e2b_api_key", {"sandbox": "e2b", "openai_api_key": "sk"}, str, "e2b_api_key"),
    "opensandbox_api_key": ("opensandbox_api_key", {"sandbox": "opensandbox", "openai_api_key": "sk"}, str,
                            "opensandbox_api_key"),
    "object_store_access_key": ("object_store_access_key", {**MINIO, "object_store_endpoint": "minio.internal:9000"},
                                str, "object_store_access_key"),
    "anthropic_api_key": ("anthropic_api_key", {"sandbox": "local", "agent": "agents", "model": "anthropic/claude"},
                          str, "anthropic_api_key"),
    # An Agent S model of OpenAI's takes the OpenAI key.
    "openai_api_key for agents": ("openai_api_key", {"sandbox": "local", "agent": "agents", "model": "openai/gpt-4o"},
                                  str, "openai_api_key"),
    "otel_headers": ("otel_headers", {**LOCAL_OPENAI, "otel_enabled": True,
                                      "otel_exporter_endpoint": "http://127.0.0.1:4317"},
                     lambda key: {"Authorization": f"Bearer {key}"}, "otel_headers['Authorization']"),
}
UNSENDABLE_KEY = ("{field} must hold only printable ASCII characters (letters, digits, punctuation and spaces), as "
                  "an HTTP header carries it; it holds {what}. Copy the key again from where it was issued ({setting} "
                  "in your environment or .env file, or the value passed in).")
_key_part = st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7E), min_size=4, max_size=12)
# What the refusal says the key holds: a character that stands inside it.
UNSENDABLE = {
    "a character outside ASCII": st.characters(min_codepoint=0x80),
    "a control character (a line break, a tab or the like)": st.characters(max_codepoint=0x1F) | st.just("\x7f"),
}


def can_hold(given_as, character):
    """Whether a value given this way can hold `character`: no process environment holds a NUL, and
    holds a lone surrogate only as the escape of a byte that is not UTF-8; a .env file is UTF-8 text,
    read with its line ends made one."""
    surrogate = 0xD800 <= ord(character) <= 0xDFFF
    return {"keyword": True,
            "environment": character != "\0" and (not surrogate or 0xDC80 <= ord(character) <= 0xDCFF),
            ".env": character not in "\0\r" and not surrogate}[given_as]


@pytest.mark.parametrize("given_as", ["keyword", "environment", ".env"])
@pytest.mark.parametrize("what", list(UNSENDABLE))
@pytest.mark.parametrize("case", list(HEADER_VALUES))
@given(head=_key_part, tail=_key_part, data=st.data())
def test_a_key_holding_what_no_header_carries_is_refused_naming_the_setting_never_the_key(case, what, given_as, head,
                                                                                          tail, data):
    from tolva_computer_use import TolvaComputerUseClient

    field, others, value_of, named = HEADER_VALUES[case]
    bad = data.draw(UNSENDABLE[what], label="bad")
    assume(can_hold(given_as, bad))
    key = f"{head}{bad}{tail}"
    others = {name: value for name, value in others.items() if name != field}
    value = value_of(key)
    text = value if isinstance(value, str) else json.dumps(value)
    dotenv = Path(".env")
    with pytest.MonkeyPatch.context() as patch:
        if given_as == "environment":
            patch.setenv(f"TOLVACU_{field.upper()}", text)
        elif given_as == ".env":
            quoted = text.replace("\\", "\\\\").replace('"', '\\"')
            dotenv.write_text(f'TOLVACU_{field.upper()}="{quoted}"\n', encoding="utf-8")
        else:
            others[field] = value
        try:
            with pytest.raises(ConfigError) as info:
                TolvaComputerUseClient(TolvaComputerUseConfig(**others))
        finally:
            dotenv.unlink(missing_ok=True)
    assert str(info.value) == UNSENDABLE_KEY.format(field=named, what=what, setting=f"TOLVACU_{field.upper()}")
    shown = "\n".join([*traceback.format_exception(info.value), repr(info.value), repr(info.value.debug_info)])
    assert_masked(shown, key, head, tail)


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({**LOCAL_OPENAI, "model": "gpt-4o"}, id="model-without-provider"),
        pytest.param({**LOCAL_OPENAI, "model": "openai/gpt-4o"}, id="openai-prefixed"),
        pytest.param({"sandbox": "local", "agent": "agents", "model": "anthropic/claude"}, id="other-agent"),
        pytest.param({"e2b_api_key": "e2b-key", "openai_api_key": "sk"}, id="e2b-with-keys"),
        # Only the keys that are used are looked at; a blank inside a key is no concern of the settings.
        pytest.param({**LOCAL_OPENAI, "e2b_api_key": " ", "opensandbox_api_key": "k\n"}, id="unused-keys"),
        pytest.param({"sandbox": "local", "openai_api_key": "sk-proj_A.b~c d"}, id="header-safe-key"),
        pytest.param({**LOCAL_OPENAI, "otel_enabled": True, "otel_exporter_endpoint": "http://127.0.0.1:4317",
                      "otel_headers": {"Authorization": "Basic dTpw==", "X-Team": "cu"}}, id="sendable-headers"),
        # Headers with export off, and keys of providers not chosen, go nowhere.
        pytest.param({**LOCAL_OPENAI, "otel_headers": {"Authorization": "Bearer \u00fc\n"},
                      "object_store_access_key": "\u00e1k", "anthropic_api_key": "\u2013"}, id="unsent-values"),
        pytest.param({"e2b_api_key": "e2b-key", "openai_api_key": "sk", "sandbox_timeout": 1}, id="e2b-short-lifetime"),
        pytest.param({"sandbox": "opensandbox", "opensandbox_api_key": "k", "openai_api_key": "sk",
                      "sandbox_timeout": 60}, id="opensandbox-least-lifetime"),
        pytest.param({**LOCAL_OPENAI, "artifact": "local"}, id="local-store-needs-nothing"),
        pytest.param({**MINIO, "object_store_endpoint": "https://s3.amazonaws.com:443"}, id="s3-host-with-port"),
        pytest.param({**MINIO, "object_store_endpoint": "s3.amazonaws.com", "object_store_region": "eu-west-1"},
                     id="s3-global-with-region"),
        pytest.param({**MINIO, "object_store_endpoint": "minio.internal:9000"}, id="minio-endpoint"),
    ],
)
def test_provider_checks_pass(kwargs):
    assert TolvaComputerUseConfig(**kwargs).validate_for_sandbox() is None
