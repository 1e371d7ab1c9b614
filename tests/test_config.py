import json
import os

import pydantic
import pytest

from tolva_computer_use.config import TolvaComputerUseConfig

DEFAULT_STUCK = "i need help,i'm stuck,i am stuck,cannot proceed,please help,requires human"

# Every field with its default, in declaration order.
DEFAULTS = {
    "agent": "openai",
    "sandbox": "e2b",
    "artifact": "local",
    "model": "openai/gpt-5.6-sol",
    "sandbox_timeout": 300,
    "sandbox_image": "",
    "sandbox_provision_timeout": 300,
    "sandbox_ready_timeout": 30,
    "sandbox_request_timeout": 60,
    "read_file_max_bytes": 100 * 1024 * 1024,
    "screenshot_max_bytes": 64 * 1024 * 1024,
    "e2b_api_key": None,
    "anthropic_api_key": None,
    "openai_api_key": None,
    "task_timeout": 300.0,
    "stream_queue_size": 64,
    "max_steps": 50,
    "openai_reasoning_effort": None,
    "default_disposition": "destroy",
    "keep_snapshot_history": False,
    "strict_snapshot": False,
    "allow_model_drift": False,
    "trajectory_max_images": None,
    "trajectory_max_bytes": None,
    "trajectory_pii_anonymization": False,
    "local_artifact_dir": "./artifacts",
    "object_store_endpoint": "",
    "object_store_access_key": "",
    "object_store_secret_key": "",
    "object_store_bucket": "tolva-computer-use",
    "object_store_secure": False,
    "object_store_region": "",
    "object_store_prefix": "",
    "presigned_url_expiry_seconds": 3600,
    "artifact_upload_timeout": 60.0,
    "repeated_noop_threshold": 6,
    "agent_stuck_patterns": DEFAULT_STUCK,
    "agents_platform": "ubuntu",
    "agents_grounding_model": "",
    "agents_enable_reflection": False,
    "agents_step_delay": 0.5,
    "agents_max_steps": None,
    "agents_temperature": None,
    "sensitive_data": None,
    "opensandbox_api_key": None,
    "opensandbox_url": "http://localhost:8080",
    "opensandbox_server_proxy": True,
    "log_level": "INFO",
    "log_format": "json",
    "otel_enabled": False,
    "otel_service_name": "tolva-computer-use",
    "otel_exporter_endpoint": None,
    "otel_use_grpc": True,
    "otel_headers": None,
    "pii_redaction_enabled": True,
    "sentry_enabled": False,
    "sentry_dsn": None,
    "sentry_environment": None,
    "sentry_release": None,
}

SECRET_FIELDS = ["e2b_api_key", "anthropic_api_key", "openai_api_key", "opensandbox_api_key", "object_store_secret_key"]


# Every test starts without TOLVACU_* variables and in a directory without a .env file.
pytestmark = pytest.mark.usefixtures("clean_settings_env")


def write_env_file(tmp_path, text):
    (tmp_path / ".env").write_text(text, encoding="utf-8")


def test_defaults_in_declaration_order():
    config = TolvaComputerUseConfig()
    assert list(TolvaComputerUseConfig.model_fields) == list(DEFAULTS)
    assert {name: getattr(config, name) for name in DEFAULTS} == DEFAULTS
    assert type(config.task_timeout) is float


@pytest.mark.parametrize(
    "kwargs, environ, env_file, expected",
    [
        pytest.param({"max_steps": 9}, {"TOLVACU_MAX_STEPS": "7"}, "TOLVACU_MAX_STEPS=5\n", 9, id="argument-wins"),
        pytest.param({}, {"TOLVACU_MAX_STEPS": "7"}, "TOLVACU_MAX_STEPS=5\n", 7, id="environment-beats-file"),
        pytest.param({}, {}, "TOLVACU_MAX_STEPS=5\n", 5, id="file-beats-default"),
        pytest.param({}, {"tolvacu_max_steps": "7"}, "", 7, id="lower-case-variable"),
        pytest.param({}, {}, "tolvacu_Max_Steps=4\n", 4, id="mixed-case-in-file"),
        pytest.param({}, {}, '# a comment\nTOLVACU_MAX_STEPS="12"  # trailing\n', 12, id="quoted-with-comments"),
    ],
)
def test_source_precedence(monkeypatch, clean_settings_env, kwargs, environ, env_file, expected):
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    if env_file:
        write_env_file(clean_settings_env, env_file)
    assert TolvaComputerUseConfig(**kwargs).max_steps == expected


def test_env_file_is_read_afresh_each_time(clean_settings_env):
    write_env_file(clean_settings_env, "TOLVACU_SANDBOX=local\n")
    assert TolvaComputerUseConfig().sandbox == "local"
    write_env_file(clean_settings_env, "TOLVACU_SANDBOX=opensandbox\n")
    assert TolvaComputerUseConfig().sandbox == "opensandbox"


def test_keys_that_name_no_field_are_ignored(monkeypatch, clean_settings_env):
    monkeypatch.setenv("TOLVACU_NOT_A_FIELD", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-vendor-variable")
    write_env_file(clean_settings_env, "TOLVACU_ALSO_NOT_A_FIELD=2\nTOLVACU_MAX_STEPS=5\n")
    # Only the exact field name counts for a keyword: MAX_STEPS is no field.
    config = TolvaComputerUseConfig(bogus=1, MAX_STEPS=3, **{"\udc80": 1})
    assert config.max_steps == 5
    assert config.openai_api_key is None
    assert not hasattr(config, "bogus")


@pytest.mark.parametrize(
    "variable, text, field, expected",
    [
        ("TOLVACU_OTEL_ENABLED", "true", "otel_enabled", True),
        ("TOLVACU_OTEL_ENABLED", "false", "otel_enabled", False),
        ("TOLVACU_SENTRY_DSN", "", "sentry_dsn", ""),
        ("TOLVACU_SANDBOX_IMAGE", "", "sandbox_image", ""),
        ("TOLVACU_TASK_TIMEOUT", "12", "task_timeout", 12.0),
        ("TOLVACU_AGENTS_TEMPERATURE", "0.25", "agents_temperature", 0.25),
        ("TOLVACU_LOG_LEVEL", "INFO", "log_level", "INFO"),
        # The word "none" is a reasoning effort, not the absent value.
        ("TOLVACU_OPENAI_REASONING_EFFORT", "none", "openai_reasoning_effort", "none"),
        ("TOLVACU_OTEL_HEADERS", '{"Authorization": "Bearer t", "X-Team": "cu"}', "otel_headers",
         {"Authorization": "Bearer t", "X-Team": "cu"}),
        # Placeholder keys keep their case although variable names are case-insensitive.
        ("TOLVACU_SENSITIVE_DATA", '{"Login_PW": "hunter2"}', "sensitive_data", {"Login_PW": "hunter2"}),
        ("TOLVACU_SENSITIVE_DATA", "null", "sensitive_data", None),
    ],
)
def test_environment_values_are_converted(monkeypatch, variable, text, field, expected):
    monkeypatch.setenv(variable, text)
    value = getattr(TolvaComputerUseConfig(), field)
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "variable, text",
    [
        ("TOLVACU_AGENTS_MAX_STEPS", ""),
        ("TOLVACU_MAX_STEPS", ""),
        ("TOLVACU_MAX_STEPS", "many"),
        ("TOLVACU_OTEL_ENABLED", "perhaps"),
        ("TOLVACU_LOG_LEVEL", "info"),
        ("TOLVACU_DEFAULT_DISPOSITION", "Destroy"),
        ("TOLVACU_OTEL_HEADERS", "Authorization=Bearer t"),
        ("TOLVACU_OTEL_HEADERS", '{"X-Count": 3}'),
        ("TOLVACU_OTEL_HEADERS", '["a", "b"]'),
        ("TOLVACU_SENSITIVE_DATA", "{not json"),
    ],
)
def test_unconvertible_environment_values_are_refused(monkeypatch, variable, text):
    monkeypatch.setenv(variable, text)
    with pytest.raises(pydantic.ValidationError) as info:
        TolvaComputerUseConfig()
    field = variable.removeprefix("TOLVACU_").lower()
    assert [error["loc"][0] for error in info.value.errors()] == [field]


def test_every_unconvertible_value_is_listed_together(monkeypatch, clean_settings_env):
    # A mapping that is not JSON must not cut the walk short: it fails like any other value.
    monkeypatch.setenv("TOLVACU_STREAM_QUEUE_SIZE", "lots")
    monkeypatch.setenv("TOLVACU_SENSITIVE_DATA", "pw=hunter2")
    write_env_file(clean_settings_env, "TOLVACU_OTEL_HEADERS=not-json\n")
    with pytest.raises(pydantic.ValidationError) as info:
        TolvaComputerUseConfig(log_format="xml")
    assert [error["loc"][0] for error in info.value.errors()] == [
        "stream_queue_size", "sensitive_data", "log_format", "otel_headers",
    ]


@pytest.mark.parametrize(
    "kwargs, field, expected",
    [
        ({"task_timeout": 5}, "task_timeout", 5.0),
        ({"agents_step_delay": 2}, "agents_step_delay", 2.0),
        ({"sensitive_data": {"pw": "x"}}, "sensitive_data", {"pw": "x"}),
        ({"trajectory_max_bytes": None}, "trajectory_max_bytes", None),
    ],
)
def test_constructor_values_convert_by_the_field_rules(kwargs, field, expected):
    value = getattr(TolvaComputerUseConfig(**kwargs), field)
    assert value == expected
    assert type(value) is type(expected)


@pytest.mark.parametrize(
    "kwargs",
    [{"max_steps": "seven"}, {"sandbox": 3}, {"otel_headers": {"X": 1}}, {"agents_platform": "linux"}],
)
def test_constructor_values_of_the_wrong_type_are_refused(kwargs):
    with pytest.raises(pydantic.ValidationError):
        TolvaComputerUseConfig(**kwargs)


def test_assignment_after_construction_is_stored_as_given():
    config = TolvaComputerUseConfig()
    config.max_steps = "not converted"
    assert config.max_steps == "not converted"


def secret_config():
    return TolvaComputerUseConfig(
        e2b_api_key="e2b-SECRET-1",
        anthropic_api_key="sk-ant-SECRET-2",
        openai_api_key="sk-SECRET-3",
        opensandbox_api_key="osb-SECRET-4",
        object_store_access_key="AKIA-visible",
        object_store_secret_key="s3-SECRET-5",
        otel_headers={"Authorization": "Bearer SECRET-6"},
        sensitive_data={"placeholder_key": "SECRET-7"},
        sentry_dsn="https://SECRET-8@o1.ingest.invalid/1",
    )


@pytest.mark.parametrize("render", [repr, str], ids=["repr", "str"])
def test_text_form_names_fields_in_order_and_hides_secrets(render):
    text = render(secret_config())
    assert text.startswith("TolvaComputerUseConfig(")
    assert "SECRET" not in text
    assert "sensitive_data" not in text and "placeholder_key" not in text
    # Header names and the access key identifier stay readable.
    assert "Authorization" in text and "AKIA-visible" in text
    shown = [name for name in DEFAULTS if name != "sensitive_data"]
    positions = [text.index(f" {name}=") if i else text.index(f"({name}=") for i, name in enumerate(shown)]
    assert positions == sorted(positions)


def test_text_form_masks_keys_assigned_later_and_shows_unset_ones():
    config = TolvaComputerUseConfig()
    assert "openai_api_key=None" in repr(config)
    assert "object_store_secret_key=''" in repr(config)
    config.openai_api_key = "sk-late-SECRET"
    config.otel_headers = "raw-SECRET-text"
    assert "SECRET" not in repr(config)


@pytest.mark.parametrize(
    "field, value, shown",
    [
        ("object_store_endpoint", "https://minio:pw@SECRET@store.invalid:9000/b", "https://**********@store.invalid:9000/b"),
        ("object_store_endpoint", "user:SECRET@store.invalid:9000", "**********@store.invalid:9000"),
        ("sentry_dsn", "https://SECRETKEY@o1.ingest.invalid/42", "https://**********@o1.ingest.invalid/42"),
        ("otel_exporter_endpoint", "https://c.invalid/v1?Access_Token=SECRET&region=eu#top",
         "https://c.invalid/v1?Access_Token=**********&region=eu#top"),
        ("opensandbox_url", "http://h.invalid/?X-Amz-Signature=SECRET;sig=SECRET", "http://h.invalid/?X-Amz-Signature=**********;sig=**********"),
        # Nothing that looks like a credential: shown as it is.
        ("opensandbox_url", "http://h.invalid:8080/a?region=eu", "http://h.invalid:8080/a?region=eu"),
        ("model", "openai/gpt@latest", "openai/gpt@latest"),
    ],
)
def test_text_form_hides_credentials_written_into_urls(field, value, shown):
    text = repr(TolvaComputerUseConfig(**{field: value}))
    assert f"{field}={shown!r}" in text
    assert "SECRET" not in text


def test_dumps_hold_every_field_but_the_sensitive_data():
    """The dumps give the credentials as they were set, unmasked, as a round trip through them needs;
    the sensitive data is left out of both, so a round trip drops it."""
    config = secret_config()
    expected = set(DEFAULTS) - {"sensitive_data"}
    credentials = {"e2b_api_key": "e2b-SECRET-1", "anthropic_api_key": "sk-ant-SECRET-2",
                   "openai_api_key": "sk-SECRET-3", "opensandbox_api_key": "osb-SECRET-4",
                   "object_store_secret_key": "s3-SECRET-5", "otel_headers": {"Authorization": "Bearer SECRET-6"},
                   "sentry_dsn": "https://SECRET-8@o1.ingest.invalid/1"}
    dumped = config.model_dump()
    assert set(dumped) == expected
    assert {name: dumped[name] for name in credentials} == credentials
    as_json = config.model_dump_json()
    assert set(json.loads(as_json)) == expected
    assert {name: json.loads(as_json)[name] for name in credentials} == credentials
    assert "SECRET-7" not in as_json and "SECRET-7" not in repr(dumped)
    again = TolvaComputerUseConfig(**dumped)
    assert again.model_dump() == dumped and again.sensitive_data is None


@pytest.mark.parametrize(
    "kwargs, environ, secret",
    [
        pytest.param({"openai_api_key": ["sk-SECRET"]}, {}, "sk-SECRET", id="key-of-wrong-type"),
        pytest.param({"object_store_secret_key": b"\xffSECRET"}, {}, "SECRET", id="secret-key-bytes"),
        pytest.param({}, {"TOLVACU_SENSITIVE_DATA": '{"pw": "hunter2-SECRET", "n": 1}'}, "hunter2", id="sensitive"),
        pytest.param({}, {"TOLVACU_OTEL_HEADERS": '{"Authorization": ["Bearer SECRET"]}'}, "SECRET", id="headers"),
        pytest.param({}, {"TOLVACU_SENSITIVE_DATA": "pw=hunter2-SECRET"}, "hunter2", id="not-json"),
    ],
)
def test_validation_error_text_never_echoes_secrets(monkeypatch, kwargs, environ, secret):
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(pydantic.ValidationError) as info:
        TolvaComputerUseConfig(**kwargs)
    assert secret not in str(info.value)
    assert secret not in repr(info.value)


@pytest.mark.parametrize(
    "patterns, expected",
    [
        (DEFAULT_STUCK, ["i need help", "i'm stuck", "i am stuck", "cannot proceed", "please help", "requires human"]),
        ("  Need A Hand , ,\tSTUCK\n, need a hand", ["need a hand", "stuck", "need a hand"]),
        ("", []),
        (" , ,, ", []),
    ],
)
def test_stuck_patterns(patterns, expected):
    assert TolvaComputerUseConfig(agent_stuck_patterns=patterns).stuck_patterns() == expected


@pytest.mark.parametrize(
    "agents_max_steps, max_steps, expected",
    [(None, 50, 50), (20, 50, 20), (1, 7, 1)],
)
def test_resolved_agents_max_steps(agents_max_steps, max_steps, expected):
    config = TolvaComputerUseConfig(agents_max_steps=agents_max_steps, max_steps=max_steps)
    assert config.resolved_agents_max_steps() == expected


def test_resolved_agents_max_steps_treats_an_assigned_zero_as_unset():
    config = TolvaComputerUseConfig(agents_max_steps=20, max_steps=8)
    config.agents_max_steps = 0
    assert config.resolved_agents_max_steps() == 8


VENDOR_VARIABLES = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY")


@pytest.fixture
def vendor_env(monkeypatch):
    """The vendor variables as a test leaves them: ANTHROPIC_API_KEY preset, OPENAI_API_KEY absent."""
    # Set before deleting so that monkeypatch restores the variable's absence afterwards too.
    monkeypatch.setenv("OPENAI_API_KEY", "placeholder")
    monkeypatch.delenv("OPENAI_API_KEY")
    monkeypatch.setenv("ANTHROPIC_API_KEY", "ant-before")

    def snapshot():
        return {name: os.environ.get(name) for name in VENDOR_VARIABLES}

    return snapshot


@pytest.mark.parametrize("call", [lambda c: c.apply(), lambda c: c.apply(False), lambda c: c.apply(mutate_env=False)])
def test_apply_without_consent_leaves_the_environment(vendor_env, call):
    before = vendor_env()
    call(TolvaComputerUseConfig(openai_api_key="sk-new", anthropic_api_key="ant-new"))
    assert vendor_env() == before


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"openai_api_key": "sk-new"}, {"OPENAI_API_KEY": "sk-new", "ANTHROPIC_API_KEY": "ant-before"}),
        ({"openai_api_key": "sk-new", "anthropic_api_key": ""},
         {"OPENAI_API_KEY": "sk-new", "ANTHROPIC_API_KEY": "ant-before"}),
        ({"anthropic_api_key": "ant-new"}, {"OPENAI_API_KEY": None, "ANTHROPIC_API_KEY": "ant-new"}),
        ({"openai_api_key": "sk-new", "anthropic_api_key": "ant-new"},
         {"OPENAI_API_KEY": "sk-new", "ANTHROPIC_API_KEY": "ant-new"}),
    ],
)
def test_apply_exports_only_the_keys_that_are_set(vendor_env, kwargs, expected):
    TolvaComputerUseConfig(**kwargs).apply(mutate_env=True)
    assert vendor_env() == expected


def test_apply_reports_a_failing_truth_test_as_itself(vendor_env):
    class Undecided:
        def __bool__(self):
            raise LookupError("no answer")

    before = vendor_env()
    with pytest.raises(LookupError, match="no answer"):
        TolvaComputerUseConfig(openai_api_key="sk-new").apply(Undecided())
    assert vendor_env() == before
