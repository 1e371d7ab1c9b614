"""Fixtures shared by the whole suite."""
import asyncio
import importlib.util
import json
import logging
import os
import sys
import types
from pathlib import Path

import pytest

# The suite's own extension, tolva_testing, is never installed: scripts/build-testing builds it
# into build/testing. scripts/asan puts its sanitizer build on PYTHONPATH instead, which wins.
# Child interpreters that tests start find it the same way.
if importlib.util.find_spec("tolva_testing") is None:
    _build = str(Path(__file__).resolve().parent.parent / "build" / "testing")
    sys.path.append(_build)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), _build]))


@pytest.fixture
def run():
    """Runs a coroutine on a fresh event loop and returns its result."""
    def runner(coro, **kwargs):
        return asyncio.run(coro, **kwargs)
    return runner


@pytest.fixture
def clean_settings_env(monkeypatch, tmp_path):
    """No TOLVACU_* variable from the outside, and a working directory without a .env file."""
    for name in list(os.environ):
        if name.upper().startswith("TOLVACU_"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _load_test_module(name):
    """A helper module of the suite (not a test file), loaded once by its path; test modules and
    conftest files import it as `tolvacu_tests_<name>`."""
    qualified = f"tolvacu_tests_{name}"
    if qualified in sys.modules:
        return sys.modules[qualified]
    spec = importlib.util.spec_from_file_location(qualified, Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[qualified] = module
    spec.loader.exec_module(module)
    return module


_x_desktop = _load_test_module("x_desktop")


@pytest.fixture(scope="session")
def s3_server(tmp_path_factory):
    """OpenStack Swift with its S3 API on loopback, checking SigV4 signatures (see tests/s3_server.py).

    Started once per test session and stopped, every process of it, at the end.
    """
    s3 = _load_test_module("s3_server")
    if not s3.swift_installed():
        pytest.fail("OpenStack Swift is not installed: run scripts/bootstrap (it installs swift-proxy, "
                    "swift-account, swift-container and swift-object)")
    server = s3.SwiftServer(tmp_path_factory.mktemp("swift")).start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def x_desktop(tmp_path_factory):
    """The X desktop, with DISPLAY and the session type set for the whole run: the input library
    connects to the display named when it is first imported."""
    desktop = _x_desktop.XDesktop(tmp_path_factory.mktemp("xdesktop"))
    saved = {name: os.environ.get(name) for name in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE")}
    os.environ.update({name: desktop.env[name] for name in saved})
    try:
        import pyautogui
        # The library pauses a tenth of a second after every call by default; the tests read the
        # screen back instead of relying on pauses.
        pyautogui.PAUSE = 0
        yield desktop
    finally:
        desktop.close()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class LogCapture(logging.Handler):
    """A handler on the kit's root logger: what the application receives."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, event=None):
        out = [json.loads(r.getMessage()) for r in self.records if r.name.startswith("tolva_computer_use.")]
        return [line for line in out if event is None or line["event"] == event]

    def text(self):
        return "\n".join(r.getMessage() for r in self.records)


@pytest.fixture
def logs():
    """Logging configured as an application would (JSON lines, debug level); the process-wide state
    is put back afterwards."""
    import structlog

    from tolva_computer_use.observability import logging as kit_logging

    was_configured = structlog.is_configured()
    config = structlog.get_config()
    kit_root = logging.getLogger("tolva_computer_use")
    kit_level, kit_handlers = kit_root.level, list(kit_root.handlers)
    root = logging.getLogger()
    root_level, root_handlers = root.level, list(root.handlers)
    noisy = {name: logging.getLogger(name).level for name in kit_logging._NOISY_THIRD_PARTY_LOGGERS}
    kit_logging.configure_logging(types.SimpleNamespace(log_level="DEBUG", log_format="json",
                                                        pii_redaction_enabled=False))
    capture = LogCapture()
    kit_root.addHandler(capture)
    yield capture
    kit_root.removeHandler(capture)
    structlog.reset_defaults()
    if was_configured:
        structlog.configure(**config)
    kit_root.setLevel(kit_level)
    kit_root.handlers[:] = kit_handlers
    root.setLevel(root_level)
    root.handlers[:] = root_handlers
    for name, level in noisy.items():
        logging.getLogger(name).setLevel(level)
