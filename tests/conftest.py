"""Fixtures shared by the whole suite."""
import asyncio
import importlib.util
import os
import sys
import time
import uuid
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
_live_view = _load_test_module("live_view")
_kit_log = _load_test_module("kit_log")
_load_test_module("loop_checks")
# The client tests' shared fixtures (they build on the session tests' providers).
_load_test_module("client_kit")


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
    try:
        with pytest.MonkeyPatch.context() as patch:
            for name in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE"):
                patch.setenv(name, desktop.env[name])
            import pyautogui
            # The library pauses a tenth of a second after every call by default; the tests read the
            # screen back instead of relying on pauses.
            pyautogui.PAUSE = 0
            yield desktop
    finally:
        desktop.close()


@pytest.fixture(scope="session")
def playwright_browsers(tmp_path_factory):
    """PLAYWRIGHT_BROWSERS_PATH for the whole run, naming a folder where Debian's chromium and ffmpeg
    stand where Playwright's installer would have put its own builds (tests/live_view.py)."""
    folder = _live_view.place_debian_browsers(tmp_path_factory.mktemp("playwright-browsers"))
    settings = {"PLAYWRIGHT_BROWSERS_PATH": str(folder)}
    if "LD_PRELOAD" in os.environ:
        settings["PLAYWRIGHT_NODEJS_PATH"] = str(_live_view.driver_without_preload(folder))
    with pytest.MonkeyPatch.context() as patch:
        for name, value in settings.items():
            patch.setenv(name, value)
        yield folder


@pytest.fixture(scope="session")
def live_view(x_desktop, tmp_path_factory):
    """The X desktop's noVNC live view (x11vnc + websockify on free loopback ports), as a sandbox
    serves it; every process it starts is stopped at the end."""
    view = _live_view.LiveView(x_desktop, tmp_path_factory.mktemp("live-view"))
    yield view
    view.close()


@pytest.fixture
def desktop(x_desktop):
    """The X desktop with the pointer in the middle of the screen, away from every corner."""
    x_desktop.move_pointer(_x_desktop.SCREEN[0] // 2, _x_desktop.SCREEN[1] // 2)
    yield x_desktop


@pytest.fixture
def xev(desktop):
    """A window that reports the X events it receives."""
    window = _x_desktop.XevWindow(desktop, f"xev-{os.getpid()}-{time.monotonic_ns()}")
    yield window
    window.close()


@pytest.fixture
def terminal(desktop):
    """A shell in an xterm on the X desktop."""
    window = _x_desktop.Terminal(desktop, f"term-{time.monotonic_ns()}")
    yield window
    window.close()


@pytest.fixture(params=["local", "minio"])
def store_settings(request, tmp_path):
    """Settings of each artifact store: the local one, and the S3-compatible one on the test server
    with a bucket of the test's own."""
    if request.param == "local":
        return {"artifact": "local", "local_artifact_dir": str(tmp_path / "artifacts")}
    s3 = request.getfixturevalue("s3_server")
    return {"artifact": "minio", "object_store_endpoint": s3.endpoint, "object_store_access_key": s3.access_key,
            "object_store_secret_key": s3.secret_key, "object_store_region": s3.region,
            "object_store_bucket": f"tolva-{uuid.uuid4().hex[:12]}"}


@pytest.fixture
def kit_log():
    """The kit's logging at debug level, rendered as JSON, captured; the logging state is put back."""
    with _kit_log.captured() as handler:
        yield handler


@pytest.fixture
def logs(kit_log):
    """The captured kit log, under the name the agent and session tests use."""
    return kit_log


@pytest.fixture
def spans(monkeypatch):
    """Tracing on, with a tracer of the test's own provider; yields the exporter to read spans from."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from tolva_computer_use.observability import tracing

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()
