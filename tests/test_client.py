"""Constructing the client and turning a caller's resume input and disposition into a token and a
teardown disposition."""
import json
import logging
import os
import runpy
import signal

import pytest
import structlog

from tolva_computer_use import client as client_module
from tolva_computer_use.client import TolvaComputerUseClient
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.errors import ConfigError, InvalidResumeTokenError, ProviderMismatchError
from tolva_computer_use.session.manager import SessionManager
from tolva_computer_use.types import ResumeToken, SandboxDisposition

pytestmark = pytest.mark.usefixtures("kit")

TOKEN = ResumeToken(provider="probe", sandbox_ref="snap-1", ref_kind="snapshot", dimensions=(1280, 800),
                    history_ref=None, model="openai/computer-use-preview")


class TestConstruction:
    def test_without_settings_the_client_loads_dotenv_then_reads_the_environment(self, clean_settings_env,
                                                                                  monkeypatch):
        monkeypatch.delenv("TOLVACU_CLIENT_TEST_EXTRA", raising=False)
        (clean_settings_env / ".env").write_text(
            "TOLVACU_SANDBOX=probe\nTOLVACU_AGENT=scripted\nTOLVACU_STREAM_QUEUE_SIZE=7\n"
            "TOLVACU_CLIENT_TEST_EXTRA=from-dotenv\n")
        monkeypatch.setenv("TOLVACU_STREAM_QUEUE_SIZE", "9")  # set already: .env leaves it alone
        # python-dotenv looks for .env from the calling script's directory, as in an application.
        script = clean_settings_env / "app.py"
        script.write_text("from tolva_computer_use import TolvaComputerUseClient\nclient = TolvaComputerUseClient()\n")
        client = runpy.run_path(str(script))["client"]
        assert client._config.sandbox == "probe" and client._config.stream_queue_size == 9
        assert os.environ["TOLVACU_CLIENT_TEST_EXTRA"] == "from-dotenv"
        assert isinstance(client._session_manager, SessionManager)
        assert client._session_manager._config is client._config
        monkeypatch.delenv("TOLVACU_CLIENT_TEST_EXTRA")

    def test_given_settings_are_held_as_they_are_and_no_dotenv_is_loaded(self, clean_settings_env, monkeypatch):
        monkeypatch.delenv("TOLVACU_CLIENT_TEST_EXTRA", raising=False)
        (clean_settings_env / ".env").write_text("TOLVACU_CLIENT_TEST_EXTRA=from-dotenv\n")
        script = clean_settings_env / "app.py"
        script.write_text("from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig\n"
                          "config = TolvaComputerUseConfig(sandbox='probe', agent='scripted')\n"
                          "client = TolvaComputerUseClient(config)\n")
        names = runpy.run_path(str(script))
        client, config = names["client"], names["config"]
        assert client._config is config and client._session_manager._config is config
        assert "TOLVACU_CLIENT_TEST_EXTRA" not in os.environ

    def test_a_new_client_has_installed_no_signal_handler(self, kit):
        before = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGINT)}
        client = TolvaComputerUseClient(kit.settings())
        assert client._signals_registered is False and client._shutdown_task is None
        assert {sig: signal.getsignal(sig) for sig in before} == before

    def test_a_provider_without_its_credentials_is_refused_before_anything_is_configured(self, clean_settings_env,
                                                                                         monkeypatch):
        configured = []
        monkeypatch.setattr(client_module, "configure_logging", configured.append)
        monkeypatch.setattr(client_module, "SessionManager", configured.append)
        with pytest.raises(ConfigError, match="e2b"):
            TolvaComputerUseClient(TolvaComputerUseConfig(sandbox="e2b", agent="scripted"))
        assert configured == []

    def test_logging_follows_the_most_recently_built_client(self, kit, kit_log):
        kit_root = logging.getLogger("tolva_computer_use")
        TolvaComputerUseClient(kit.settings(log_format="json", log_level="DEBUG"))
        TolvaComputerUseClient(kit.settings(log_format="console", log_level="DEBUG"))
        kit_root.addHandler(kit_log)
        structlog.get_logger("tolva_computer_use.client_test").info("which_format", answer=42)
        line = kit_log.records[-1].getMessage()
        with pytest.raises(json.JSONDecodeError):
            json.loads(line)
        assert "which_format" in line and "answer" in line


BLANK = [None, "", "   ", "null", " NULL ", "None", "{}", {}]
NOT_BLANK = ["{ }", "[]", "0", [], 0, TOKEN]


@pytest.mark.parametrize("value", BLANK + NOT_BLANK, ids=lambda value: "TOKEN" if value is TOKEN else repr(value))
def test_blank_resume_input_means_no_token(value):
    assert TolvaComputerUseClient._is_blank_resume(value) is (value in BLANK and not isinstance(value, ResumeToken))


class TestResumeResolution:
    @pytest.mark.parametrize("resume_from, disposition, default, expected", [
        (None, None, "destroy", (None, SandboxDisposition.DESTROY)),
        (None, None, "snapshot", (None, SandboxDisposition.SNAPSHOT)),
        ("null", "snapshot", "destroy", (None, SandboxDisposition.SNAPSHOT)),
        (TOKEN, None, "destroy", (TOKEN, SandboxDisposition.SNAPSHOT)),
        (TOKEN, "destroy", "snapshot", (TOKEN, SandboxDisposition.DESTROY)),
        (TOKEN, "SNAPSHOT", "destroy", (TOKEN, SandboxDisposition.SNAPSHOT)),
        (TOKEN.to_json(), SandboxDisposition.DESTROY, "destroy", (TOKEN, SandboxDisposition.DESTROY)),
        (TOKEN.to_dict(), None, "destroy", (TOKEN, SandboxDisposition.SNAPSHOT)),
    ])
    def test_the_token_and_disposition_of_a_call(self, kit, resume_from, disposition, default, expected):
        config = kit.settings(default_disposition=default)
        token, disp = TolvaComputerUseClient._resolve_resume(resume_from, disposition, config)
        assert (token, disp) == expected
        assert disp is expected[1]
        if isinstance(resume_from, ResumeToken):
            assert token is resume_from

    @pytest.mark.parametrize("form", ["token", "json", "dict"])
    def test_a_token_of_another_provider_is_refused_in_every_form(self, kit, form):
        token = ResumeToken(provider="opensandbox", sandbox_ref="0f8fad5b-d9cb-469f-a165-70867728950e",
                            ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=None, model="m")
        given = {"token": token, "json": token.to_json(), "dict": token.to_dict()}[form]
        with pytest.raises(ProviderMismatchError) as refused:
            TolvaComputerUseClient._resolve_resume(given, None, kit.settings(sandbox="e2b", e2b_api_key="k"))
        assert str(refused.value) == ("The resume token was created by sandbox provider 'opensandbox', but the "
                                      "configured provider is 'e2b'. Resume it with the provider that created it.")
        assert refused.value.code == "TOLVA-CUA-PROVIDER-MISMATCH"

    def test_a_provider_that_differs_only_in_letter_case_is_another_provider(self, kit):
        token = ResumeToken(provider="PROBE", sandbox_ref="s", ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=None, model="m")
        with pytest.raises(ProviderMismatchError):
            TolvaComputerUseClient._resolve_resume(token, None, kit.settings())

    @pytest.mark.parametrize("resume_from, disposition, error", [
        ("{ }", None, InvalidResumeTokenError),
        ("not json", "keep", InvalidResumeTokenError),  # the token is reported before the disposition
        ([1, 2], None, InvalidResumeTokenError),
        (None, "keep", ValueError),
        (TOKEN, "keep", ValueError),
    ])
    def test_refused_input_is_reported_in_the_order_of_the_steps(self, kit, resume_from, disposition, error):
        with pytest.raises(error) as refused:
            TolvaComputerUseClient._resolve_resume(resume_from, disposition, kit.settings())
        if error is ValueError:
            assert not isinstance(refused.value, InvalidResumeTokenError)
