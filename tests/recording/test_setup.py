"""The console command tolva-computer-use-setup, run as an installed command in a child process. The
`playwright` it finds is a stand-in package of the test's own (first on PYTHONPATH), whose
`python -m playwright` records how it was run and then ends as the test says: nothing is downloaded."""
import importlib.metadata
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support.secrets import ENVIRONMENT_CREDENTIALS

COMMAND = Path(sys.executable).with_name("tolva-computer-use-setup")
INSTALLING = "Installing Playwright Chromium browsers..."
INSTALLED = "Playwright Chromium browsers installed successfully."

STANDIN_MAIN = textwrap.dedent("""\
    import json, os, signal, sys
    with open("/proc/self/environ", "rb") as environ:
        names = [entry.partition(b"=")[0].decode() for entry in environ.read().split(b"\\0") if entry]
    with open(os.environ["STANDIN_RECORD"], "a") as record:
        record.write(json.dumps({"executable": sys.executable, "argv": sys.argv[1:], "cwd": os.getcwd(),
                                 "environment": names}) + "\\n")
    print("stand-in installer: downloading nothing", flush=True)
    outcome = os.environ["STANDIN_OUTCOME"]
    if outcome.startswith("signal "):
        os.kill(os.getpid(), getattr(signal, outcome.split()[1]))
    sys.exit(int(outcome))
""")


@pytest.fixture
def standin_playwright(tmp_path):
    """A folder holding a stand-in `playwright` package, and the file its installer records into."""
    package = tmp_path / "standin" / "playwright"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "__main__.py").write_text(STANDIN_MAIN)
    return package.parent, tmp_path / "runs.jsonl"


def setup_command(folder, record, outcome="0", cwd=None, args=(), extra_env=None):
    env = dict(os.environ, STANDIN_RECORD=str(record), STANDIN_OUTCOME=outcome,
               PYTHONPATH=os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")])),
               **(extra_env or {}))
    return subprocess.run([str(COMMAND), *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)


def runs(record):
    import json
    return [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []


def test_the_command_is_installed_and_names_the_extension_function():
    (entry,) = [e for e in importlib.metadata.entry_points(group="console_scripts")
                if e.name == "tolva-computer-use-setup"]
    assert entry.value == "tolva_computer_use._setup:install_browsers"
    from tolva_computer_use import _setup
    assert entry.load() is _setup.install_browsers
    assert COMMAND.exists()


def test_a_successful_install_runs_playwrights_installer_for_chromium(standin_playwright, tmp_path):
    folder, record = standin_playwright
    for _ in range(2):  # a second run repeats the same steps
        done = setup_command(folder, record, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stdout == f"{INSTALLING}\nstand-in installer: downloading nothing\n{INSTALLED}\n"
        assert done.stderr == ""
    first, second = runs(record)
    assert first == second
    # This interpreter's own executable, as `python -m playwright install chromium`, in the caller's
    # working directory.
    assert first["argv"] == ["install", "chromium"]
    assert Path(first["executable"]).resolve() == Path(sys.executable).resolve()
    assert first["cwd"] == str(tmp_path)


def test_the_installer_gets_the_environment_without_the_kits_credentials(standin_playwright):
    folder, record = standin_playwright
    credentials = {name: value for name, value in ENVIRONMENT_CREDENTIALS.items() if name != "APPLICATION_OWN_TOKEN"}
    done = setup_command(folder, record, extra_env=credentials)
    assert done.returncode == 0, done.stderr
    (first,) = runs(record)
    assert set(first["environment"]) & set(credentials) == set()
    assert {"PATH", "STANDIN_RECORD", "PYTHONPATH"} <= set(first["environment"])


def test_an_installer_that_fails_passes_its_status_on(standin_playwright):
    folder, record = standin_playwright
    done = setup_command(folder, record, outcome="3")
    assert done.returncode == 3
    assert done.stdout == f"{INSTALLING}\nstand-in installer: downloading nothing\n"
    assert done.stderr == "playwright install chromium failed (exit code 3).\n"


@pytest.mark.parametrize("name", ["SIGKILL", "SIGTERM"])
def test_an_installer_killed_by_a_signal_is_reported_as_such(standin_playwright, name):
    folder, record = standin_playwright
    done = setup_command(folder, record, outcome=f"signal {name}")
    number = getattr(signal, name)
    # As a shell reports it: not the 256 - N a negative status would wrap round to.
    assert done.returncode == 128 + number
    assert done.stderr == f"playwright install chromium failed (killed by {name}).\n"
    assert INSTALLED not in done.stdout


def test_without_playwright_the_command_says_how_to_get_it(tmp_path):
    hidden = tmp_path / "hidden" / "playwright"
    hidden.mkdir(parents=True)
    # Shadows the installed package the way a missing one fails: an import error.
    (hidden / "__init__.py").write_text("raise ImportError('No module named playwright')\n")
    record = tmp_path / "runs.jsonl"
    done = setup_command(hidden.parent, record)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == "playwright is not installed.\nInstall it with:  pip install tolva-computer-use[recording]\n"
    assert runs(record) == []


@pytest.mark.parametrize("args, status", [(["--help"], 0), (["-h"], 0), (["--bogus"], 2), (["chromium"], 2)])
def test_help_prints_the_usage_and_anything_else_is_refused_without_installing(standin_playwright, args, status):
    folder, record = standin_playwright
    done = setup_command(folder, record, args=args)
    assert done.returncode == status
    usage = done.stdout if status == 0 else done.stderr
    assert usage.startswith("usage: tolva-computer-use-setup [-h]\n")
    assert (done.stderr if status == 0 else done.stdout) == ""
    if status == 0:
        assert "Chromium" in usage and "Playwright" in usage
    else:
        assert usage.rstrip().endswith("unrecognized arguments: " + " ".join(args))
    assert INSTALLING not in done.stdout and runs(record) == []
