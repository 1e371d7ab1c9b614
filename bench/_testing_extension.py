"""Where the benchmarks find tolva_testing, the test suite's own extension: it is never
installed; `bash scripts/build-testing` builds it into build/testing."""
import importlib.util
import os
import sys
from pathlib import Path

BUILD = Path(__file__).resolve().parent.parent / "build" / "testing"


def find_testing_extension():
    """Puts build/testing on the import path of this process and of its child processes, unless
    tolva_testing is importable already (scripts/asan's build on PYTHONPATH, for one)."""
    if importlib.util.find_spec("tolva_testing") is not None:
        return
    if not (BUILD / "tolva_testing").is_dir():
        sys.exit(f"tolva_testing is not built in {BUILD}: run bash scripts/build-testing")
    sys.path.append(str(BUILD))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(BUILD)]))
