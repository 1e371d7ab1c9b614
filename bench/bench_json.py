"""Reading 20 MB JSON documents: the runtime's codec against json.loads, and ResumeToken.from_json.

Each reading runs in a child process of its own, so its peak resident size is its own. Prints
the time of the read and the peak resident size of the child, with its growth over the size
the child had once the text was built. The codec's value must equal json.loads's before
anything is timed. The codec is called through the test suite's own extension: build it first
with `bash scripts/build-testing`. Run:
    .venv/bin/python bench/bench_json.py
"""

import subprocess
import sys

from _testing_extension import find_testing_extension

CHILD = r"""
import json, resource, sys, time
from tolva_testing import runtime as rtt
from tolva_computer_use import types

shape, reader = sys.argv[1], sys.argv[2]


def document(size):
    if shape == "zeros":
        return "[" + "0," * (size // 2 - 1) + "0]"
    if shape == "records":
        record = '{"id":12345,"name":"caf\\u00e9 \\"ok\\"","score":-1.25e3,"tags":["a","b"],"ok":true},'
        return "[" + record * (size // len(record)) + "null]"
    return "[" + '"abcdefghij",' * (size // 13) + '"end"]'


sample = document(100_000)
assert rtt.json_loads(sample) == json.loads(sample)
text = document(20_000_000)
read = {"json": json.loads, "codec": rtt.json_loads, "from_json": types.ResumeToken.from_json}[reader]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    read(text)
    outcome = "read"
except Exception as e:
    outcome = type(e).__name__
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{shape:8} {reader:10} {outcome:24} {elapsed:6.2f} s  peak {peak / 1024:5.0f} MB  "
      f"(+{(peak - before) / 1024:.0f} MB)", flush=True)
"""

RUNS = [("zeros", "json"), ("zeros", "codec"), ("zeros", "from_json"),
        ("records", "json"), ("records", "codec"),
        ("strings", "json"), ("strings", "codec")]

if __name__ == "__main__":
    find_testing_extension()
    for shape, reader in RUNS:
        subprocess.run([sys.executable, "-c", CHILD, shape, reader], check=True)
