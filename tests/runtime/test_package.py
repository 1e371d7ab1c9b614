"""The single extension module acting as a package with submodules."""
import subprocess
import sys

import pytest


def run_python(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_import_starts_nothing_and_leaves_lazy_modules_alone():
    out = run_python(
        "import threading, sys\n"
        "before = threading.active_count()\n"
        "import tolva_computer_use as t\n"
        "print(t.__version__, threading.active_count() - before,"
        " 'tolva_computer_use._runtime_testing' in sys.modules)\n"
    )
    assert out == "0.0.0 0 False"


@pytest.mark.parametrize("statement", [
    "from tolva_computer_use._runtime_testing import add_one",
    "import tolva_computer_use._runtime_testing as m",
])
def test_submodule_import_forms(statement):
    out = run_python(
        f"{statement}\n"
        "import sys\n"
        "m = sys.modules['tolva_computer_use._runtime_testing']\n"
        "print(m.__name__, m.__package__, m.__spec__.name)\n"
    )
    assert out == ("tolva_computer_use._runtime_testing tolva_computer_use "
                   "tolva_computer_use._runtime_testing")


def test_package_attributes():
    import tolva_computer_use as t
    assert t.__version__ == "0.0.0"
    assert t.__path__ and t.__spec__.submodule_search_locations


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        import tolva_computer_use.no_such_module  # noqa: F401
