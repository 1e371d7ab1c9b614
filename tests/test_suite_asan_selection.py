"""What scripts/asan runs, as a collection of the whole suite marks it (tests/conftest.py): every entry of
the sanitizer run's tables names a module or test the suite still has, so that a renamed test does not
silently fall out of the tables' reach; and a test kept by its values still runs each value of each of
its tables, of each remote provider."""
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
    entries = [*conftest.ASAN_LEAVES_OUT, *conftest.ASAN_KEEPS_ONE_CASE, *conftest.ASAN_KEEPS_EACH_VALUE_ONCE]
    assert [entry for entry in entries if entry not in modules and entry not in tests] == []

    values = collections.defaultdict(lambda: (set(), set()))  # (test, provider): (all values, those run)
    for item in items:
        test = item["id"].split("[", 1)[0]
        if test in conftest.ASAN_KEEPS_EACH_VALUE_ONCE:
            params = dict(item["params"])
            every, run = values[test, params.pop("provider", None)]
            every.update(params.items())
            if item["asan"]:
                run.update(params.items())
    assert {test for test, _ in values} == set(conftest.ASAN_KEEPS_EACH_VALUE_ONCE)
    assert {key: every - run for key, (every, run) in values.items() if every - run} == {}
