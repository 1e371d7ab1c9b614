"""What scripts/asan runs, as a collection of the whole suite marks it (tests/conftest.py): every entry of
the sanitizer run's tables names a module or test the suite still has, so that a renamed test does not
silently fall out of the tables' reach; a test kept by its values still runs each value of each of
its tables, of each remote provider, or, where the providers take turns, each provider among its values;
and there each provider still runs some of each module's tests."""
import collections
import json
import os
import subprocess
import sys
from pathlib import Path

import conftest

ROOT = Path(__file__).resolve().parent.parent

# Loaded into the collecting pytest: each test's id, whether scripts/asan runs it, and its parameters'
# values (as conftest.py tells them apart).
PLUGIN = """
import json, os

def shown(value):
    try:
        return repr(value)
    except Exception:  # a stand-in of a library that refuses every use
        return None

def pytest_collection_finish(session):
    items = []
    for item in session.items:
        callspec = getattr(item, "callspec", None)
        params = {name: getattr(value, "name", None) if name == "provider" else shown(value)
                  for name, value in (callspec.params.items() if callspec else ())}
        items.append({"id": item.nodeid, "asan": item.get_closest_marker("asan") is not None, "params": params})
    with open(os.environ["SELECTION_OUT"], "w") as out:
        json.dump(items, out)
"""


def collected(tmp_path):
    (tmp_path / "selection_plugin.py").write_text(PLUGIN)
    out = tmp_path / "items.json"
    env = {**os.environ, "SELECTION_OUT": str(out),
           "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "selection_plugin",
                           "-p", "no:randomly", "-p", "no:cacheprovider", "tests"],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert out.exists(), done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(out.read_text())


def test_the_sanitizer_run_s_tables_name_tests_the_suite_has_and_keep_each_value(tmp_path):
    items = collected(tmp_path)
    modules = {item["id"].split("::", 1)[0] for item in items}
    tests = {item["id"].split("[", 1)[0] for item in items}
    entries = [*conftest.ASAN_LEAVES_OUT, *conftest.ASAN_KEEPS_ONE_CASE, *conftest.ASAN_KEEPS_EACH_VALUE_ONCE,
               *conftest.ASAN_PROVIDERS_TAKE_TURNS]
    assert [entry for entry in entries if entry not in modules and entry not in tests] == []

    values = collections.defaultdict(lambda: (set(), set()))  # (test, provider): (all values, those run)
    # Where the providers take turns: each module's providers, those that run one of its tests.
    providers = collections.defaultdict(lambda: (set(), set()))
    for item in items:
        test = item["id"].split("[", 1)[0]
        module = test.split("::", 1)[0]
        params = dict(item["params"])
        provider = params.get("provider")
        if module in conftest.ASAN_PROVIDERS_TAKE_TURNS and provider is not None:
            every, run = providers[module]
            every.add(provider)
            if item["asan"]:
                run.add(provider)
            if len(params) > 1 and test not in conftest.ASAN_KEEPS_ONE_CASE:
                every, run = values[test, None]
                every.update(params.items())
                if item["asan"]:
                    run.update(params.items())
        elif test in conftest.ASAN_KEEPS_EACH_VALUE_ONCE:
            every, run = values[test, params.pop("provider", None)]
            every.update(params.items())
            if item["asan"]:
                run.update(params.items())
    assert set(conftest.ASAN_KEEPS_EACH_VALUE_ONCE) <= {test for test, _ in values}
    # A test the run leaves out whole (ASAN_LEAVES_OUT, a browser's, the X desktop's) runs no value.
    assert {key: every - run for key, (every, run) in values.items() if run and every - run} == {}
    assert set(conftest.ASAN_PROVIDERS_TAKE_TURNS) <= set(providers)
    assert {module: every - run for module, (every, run) in providers.items() if every - run} == {}
