"""Fixtures shared by the whole suite."""
import asyncio
import importlib.util
import os
import sys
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
    """A helper module of the suite (not a test file), loaded by its path."""
    spec = importlib.util.spec_from_file_location(f"tolvacu_tests_{name}", Path(__file__).with_name(f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
