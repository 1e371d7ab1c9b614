"""Reading a 20 MB saved trajectory on resume: the runner's reader (strict UTF-8, then json.loads, on
the worker that loads it) against json.loads of the decoded text alone.

Each reading runs in a child process of its own, so its peak resident size is its own. Prints the
time of the read and the peak resident size of the child, with its growth over the size the child
had once the bytes were built. Run:
    .venv/bin/python bench/bench_trajectory_json.py
"""

import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
from tolva_computer_use.agent.runner import _parse_history

shape, reader = sys.argv[1], sys.argv[2]


def document(size):
    if shape == "zeros":
        return "[" + "0," * (size // 2 - 1) + "0]"
    if shape == "records":
        record = '{"response_id":"resp_12345","note":"caf\\u00e9 \\"ok\\"","score":-1.25e3,"ok":true},'
        return "[" + record * (size // len(record)) + "null]"
    return "[" + '"abcdefghij",' * (size // 13) + '"end"]'


data = document(20_000_000).encode()
read = {"json": lambda raw: json.loads(raw.decode()), "trajectory": _parse_history}[reader]
assert read(document(100_000).encode()) == json.loads(document(100_000))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
read(data)
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{shape:8} {reader:10} {elapsed:6.2f} s  peak {peak / 1024:5.0f} MB  (+{(peak - before) / 1024:.0f} MB)",
      flush=True)
"""

if __name__ == "__main__":
    for shape in ("zeros", "records", "strings"):
        for reader in ("json", "trajectory"):
            subprocess.run([sys.executable, "-c", CHILD, shape, reader], check=True)
