"""The kit's one settings object."""

from typing import Literal

from pydantic import Field
from pydantic_settings import BaseSettings

class TolvaComputerUseConfig(BaseSettings):
    """The kit's settings: every field is a keyword argument and a TOLVACU_<FIELD> variable.

    Explicit values win, then the TOLVACU_* environment variables, then ./.env, then the
    defaults; docs/settings.md describes each field. `TolvaComputerUseClient` checks them for
    the selected providers (`validate_for_sandbox`).

    Raises:
        ConfigError: A value out of range or otherwise refused.
        pydantic.ValidationError: A value the settings cannot convert (a text for a number, ...).
    """

    # The constructor takes the fields as keywords (type-checked here) and, at run time, also
    # pydantic-settings' per-call options (_env_file, ...), which type checkers do not see.

    agent: str = "openai"
    sandbox: str = "e2b"
    artifact: str = "local"
    model: str = "openai/gpt-5.6-sol"
    sandbox_timeout: int = 300
    sandbox_image: str = ""
    sandbox_provision_timeout: int = 300
    sandbox_ready_timeout: int = 30
    sandbox_request_timeout: int = 60
    # The largest host file the local desktop reads (retrieved files, read_file), in bytes.
    read_file_max_bytes: int = 104857600
    # The largest screenshot a sandbox may send, in bytes; a larger one is its DesktopError.
    screenshot_max_bytes: int = 67108864
    e2b_api_key: str | None = None
    anthropic_api_key: str | None = None
    openai_api_key: str | None = None
    task_timeout: float = 300.0
    stream_queue_size: int = 64
    max_steps: int = 50
    openai_reasoning_effort: Literal["none", "minimal", "low", "medium", "high", "xhigh"] | None = None
    default_disposition: Literal["destroy", "snapshot"] = "destroy"
    keep_snapshot_history: bool = False
    strict_snapshot: bool = False
    allow_model_drift: bool = False
    trajectory_max_images: int | None = None
    trajectory_max_bytes: int | None = None
    trajectory_pii_anonymization: bool = False
    local_artifact_dir: str = "./artifacts"
    object_store_endpoint: str = ""
    object_store_access_key: str = ""
    object_store_secret_key: str = ""
    object_store_bucket: str = "tolva-computer-use"
    object_store_secure: bool = False
    object_store_region: str = ""
    object_store_prefix: str = ""
    presigned_url_expiry_seconds: int = 3600
    artifact_upload_timeout: float = 60.0
    repeated_noop_threshold: int = 6
    agent_stuck_patterns: str = "i need help,i'm stuck,i am stuck,cannot proceed,please help,requires human"
    agents_platform: Literal["ubuntu", "macos", "windows"] = "ubuntu"
    agents_grounding_model: str = ""
    agents_enable_reflection: bool = False
    agents_step_delay: float = 0.5
    agents_max_steps: int | None = None
    agents_temperature: float | None = None
    # Placeholder key to secret value; never shown in the text form nor dumped.
    sensitive_data: dict[str, str] | None = Field(default=None, repr=False, exclude=True)
    opensandbox_api_key: str | None = None
    opensandbox_url: str = "http://localhost:8080"
    opensandbox_server_proxy: bool = True
    log_level: Literal["DEBUG", "INFO", "WARNING", "ERROR"] = "INFO"
    log_format: Literal["json", "console"] = "json"
    otel_enabled: bool = False
    otel_service_name: str = "tolva-computer-use"
    otel_exporter_endpoint: str | None = None
    otel_use_grpc: bool = True
    otel_headers: dict[str, str] | None = None
    pii_redaction_enabled: bool = True
    sentry_enabled: bool = False
    sentry_dsn: str | None = None
    sentry_environment: str | None = None
    sentry_release: str | None = None

    def apply(self, mutate_env: bool = False) -> None:
        """Export the model vendors' API keys (OPENAI_API_KEY, ANTHROPIC_API_KEY) to the process.

        Args:
            mutate_env: Only when True is the environment changed; a key that is not set leaves
                the variable as it is.
        """
    def resolved_agents_max_steps(self) -> int:
        """The Agent S step budget: `agents_max_steps` when set (and not 0), else `max_steps`."""
    def stuck_patterns(self) -> list[str]:
        """The phrases of `agent_stuck_patterns`, trimmed and lower-cased, empty ones dropped."""
    def validate_for_sandbox(self) -> None:
        """Check that the selected sandbox, agent and artifact store have the keys and model they need.

        Raises:
            ConfigError: One of them lacks a key, an endpoint or a model it needs; the message
                says which and how to set it.
        """
