"""Each example type-checks with `mypy --strict` against the installed stubs, as an application
written from it would."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = sorted((Path(__file__).resolve().parent.parent / "examples").glob("*.py"))


@pytest.mark.parametrize("example", EXAMPLES, ids=[path.name for path in EXAMPLES])
def test_the_example_type_checks_strictly_against_the_installed_stubs(example, tmp_path):
    # A directory of its own: the checkout's sources are no stand-in for what is installed.
    shutil.copy(example, tmp_path)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", example.name],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")
