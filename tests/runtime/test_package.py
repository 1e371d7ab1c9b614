"""Extension modules acting as packages with submodules, each with its own copy of the runtime."""
import asyncio
import importlib
import importlib.metadata
import json
import subprocess
import sys

import pytest

SHIPPED = ("tolva_computer_use", "tolvallm_core", "tolva_observability")
# Every extension linking the runtime: the shipped packages and the test suite's own.
HOSTS = (*SHIPPED, "tolva_testing")
RUNTIME_TYPES = ("Coroutine", "Function", "AsyncIterator")


def run_python(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_importing_the_kit_starts_no_thread():
    out = run_python(
        "import threading\n"
        "before = threading.active_count()\n"
        "import tolva_computer_use as t\n"
        "print(t.__version__, threading.active_count() - before)\n"
    )
    assert out == "0.0.0 0"


# Lazy submodules: one in a shipped package (under a parent package that has no code of its
# own), and the test extension's.
LAZY = [
    ("tolva_observability", "tolva_observability.logs.regex_pii_logger_handler"),
    ("tolva_testing", "tolva_testing.runtime"),
]


@pytest.mark.parametrize("package, lazy", LAZY)
def test_importing_the_package_leaves_lazy_modules_alone(package, lazy):
    out = run_python(f"import sys, {package}\nprint({lazy!r} in sys.modules)\n")
    assert out == "False"


@pytest.mark.parametrize("statement, module, parent", [
    ("from tolva_testing.runtime import add_one", "tolva_testing.runtime", "tolva_testing"),
    ("import tolva_testing.runtime as m", "tolva_testing.runtime", "tolva_testing"),
    ("from tolva_observability.logs.regex_pii_logger_handler import RegexLoggerHandler",
     "tolva_observability.logs.regex_pii_logger_handler", "tolva_observability.logs"),
    ("import tolva_observability.logs.regex_pii_logger_handler as m",
     "tolva_observability.logs.regex_pii_logger_handler", "tolva_observability.logs"),
])
def test_submodule_import_forms(statement, module, parent):
    out = run_python(
        f"{statement}\n"
        "import sys\n"
        f"m = sys.modules[{module!r}]\n"
        "print(m.__name__, m.__package__, m.__spec__.name)\n"
    )
    assert out == f"{module} {parent} {module}"


@pytest.mark.parametrize("package, expected", [
    ("tolva_testing", {"tolva_testing.example": False, "tolva_testing.masking": False,
                       "tolva_testing.observability": False, "tolva_testing.runtime": False}),
    ("tolva_observability", {"tolva_observability.logs": True,
                             "tolva_observability.logs.regex_pii_logger_handler": False}),
])
def test_the_finder_lists_submodules_without_importing_them(package, expected):
    out = run_python(
        f"import pkgutil, sys, {package}\n"
        f"(finder,) = [f for f in sys.meta_path if type(f).__module__ == {package!r}]\n"
        f"print(dict(pkgutil.iter_importer_modules(finder, {package!r} + '.')))\n"
        f"print(sorted(name for name in sys.modules if name.startswith({package!r} + '.')))\n"
    )
    assert out == f"{expected}\n[]"


def test_the_installed_distribution_holds_the_shipped_packages_only():
    # The test helpers are an extension of their own, built beside the tests and never installed.
    files = importlib.metadata.files("tolva-computer-use")
    # Outside site-packages: the console command's launcher, in the environment's scripts folder.
    outside = {f.name for f in files if f.parts[0] == ".."}
    assert outside == {"tolva-computer-use-setup"}
    top = {f.parts[0] for f in files
           if len(f.parts) > 1 and not f.parts[0].endswith(".dist-info") and f.parts[0] != ".."}
    assert top == set(SHIPPED)
    assert not [f for f in files if "testing" in str(f)]


def test_package_attributes():
    import tolva_computer_use as t
    assert t.__version__ == "0.0.0"
    assert t.__path__ and t.__spec__.submodule_search_locations


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        import tolva_computer_use.no_such_module  # noqa: F401


# ---- the runtime's types ------------------------------------------------------------------------


def test_each_extension_has_runtime_types_named_for_itself():
    # In an interpreter of its own, which imports the extensions and nothing else: a library that
    # other tests load may have a `_runtime` module of its own (pyqwest, under the E2B SDK, does).
    found = json.loads(run_python(
        "import collections, importlib, json\n"
        f"for package in {HOSTS!r}:\n"
        "    importlib.import_module(package)\n"
        # Static types readied by PyType_Ready are listed among object's subclasses.
        "found = collections.Counter()\n"
        "for t in object.__subclasses__():\n"
        # A class may define __module__ as a property for its instances (wrapt's object proxies,
        # loaded with aiobotocore, do); on the class that is the property object.
        "    module = t.__module__\n"
        "    if isinstance(module, str) and module.endswith('._runtime'):\n"
        "        found[module, t.__qualname__] += 1\n"
        "print(json.dumps([[module, name, count] for (module, name), count in found.items()]))\n"))
    assert {(module, name) for module, name, _ in found} == {
        (f"{host}._runtime", name) for host in HOSTS for name in RUNTIME_TYPES}
    assert all(count == 1 for _, _, count in found), found


def test_objects_carry_the_types_of_the_runtime_that_made_them(rtt):
    import tolva_observability
    from tolva_computer_use.observability import retries

    coroutine = rtt.add_one(1)
    try:
        made = {
            "kit function": type(retries.retry_desktop),
            "stand-in function": type(tolva_observability.init_telemetry),
            "test coroutine": type(coroutine),
            "test function": type(rtt.add_one),
            "test async iterator": type(rtt.fast_queue_drain(asyncio.Queue())),
        }
    finally:
        coroutine.close()
    assert {what: f"{t.__module__}.{t.__qualname__}" for what, t in made.items()} == {
        "kit function": "tolva_computer_use._runtime.Function",
        "stand-in function": "tolva_observability._runtime.Function",
        "test coroutine": "tolva_testing._runtime.Coroutine",
        "test function": "tolva_testing._runtime.Function",
        "test async iterator": "tolva_testing._runtime.AsyncIterator",
    }
    assert made["kit function"] is not made["test function"]
