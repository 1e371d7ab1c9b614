"""The memory a task end's file retrieval takes: the agent runner reading files from the sandbox and
storing them in the local artifact store, as a completed task asks for them, against the floor: one
file read whole and written in plain Python.

Each case runs in a process of its own, which reports how far its peak resident memory grew over what
it held when the retrieval began (VmHWM, reset to the current size then).
The sandbox reads a real file of the host and hands its bytes over as the sandboxes do (one bytes
object a file); the store writes below a temporary directory on disk. Files are read and stored one
at a time, so the growth is that of the largest file, whatever their number: 20 files of 90 MiB take
what one does. Goal: the growth of 20 files at most 1.2x that of one, and that of one file at most
1.5x the floor's. `--large` adds a file of 2 GiB (read_file_max_bytes at 3 GiB; it needs about 5 GiB
of free memory and disk). Run:
    .venv/bin/python bench/bench_retrieval_memory.py [--large]
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

MIB = 1 << 20
GOAL_MANY = 1.2
GOAL_FLOOR = 1.5

CHILD = r"""
import asyncio, datetime, json, sys, time
from pathlib import Path

case, folder, count = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])
sources = sorted((folder / "sources").iterdir())[:count]


def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise LookupError(field)


def start_peak():
    # The peak so far goes back to what the process holds now (ru_maxrss would keep the parent's,
    # across the exec); what it holds now is the base.
    Path("/proc/self/clear_refs").write_text("5")
    return status("VmRSS")


def peak():
    return status("VmHWM")


if case == "plain":
    before = start_peak()
    started = time.perf_counter()
    for i, source in enumerate(sources):
        data = source.read_bytes()
        (folder / "plain").mkdir(exist_ok=True)
        (folder / "plain" / str(i)).write_bytes(data)
        del data
else:
    from tolva_computer_use.agent.runner import AgentRunner
    from tolva_computer_use.artifact.local import LocalArtifact
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.types import TaskEvent, TaskResult

    class HostFiles:
        # What a sandbox's read_file gives: the file's bytes, read off the event loop.
        async def read_file(self, path):
            return await asyncio.to_thread(Path(path).read_bytes)

    config = TolvaComputerUseConfig(local_artifact_dir=str(folder / "kit"), read_file_max_bytes=3 << 30,
                                    artifact_upload_timeout=3600)
    runner = AgentRunner(config, LocalArtifact(config), "bench")
    runner._sandbox = HostFiles()
    runner._sandbox_ready = True
    now = datetime.datetime.now(datetime.UTC)
    event = TaskEvent("TASK_COMPLETED", "t1", now,
                      result=TaskResult(task_id="t1", status="COMPLETED", output=None, steps=[], error=None))
    before = start_peak()
    started = time.perf_counter()
    asyncio.run(runner.on_task_ending(event, [str(s) for s in sources]))
    urls = event.result.file_urls
    assert all(urls.values()) and not event.result.warnings, event.result.warnings
print(json.dumps({"seconds": time.perf_counter() - started, "growth": peak() - before,
                  "bytes": sum(s.stat().st_size for s in sources), "files": len(sources)}))
"""


def make_sources(folder, size, count):
    sources = folder / "sources"
    sources.mkdir()
    block = os.urandom(size)
    for i in range(count):
        (sources / f"file-{i:02d}.bin").write_bytes(block)


def measure(case, folder, count):
    out = subprocess.run([sys.executable, "-c", CHILD, case, str(folder), str(count)], capture_output=True, text=True,
                         check=False)
    if out.returncode != 0:
        sys.exit(f"{case} x {count} failed:\n{out.stderr}")
    for leftover in ("kit", "plain"):
        subprocess.run(["rm", "-rf", str(folder / leftover)], check=True)
    return json.loads(out.stdout)


def report(name, result, file_size):
    print(f"{name:<28} {result['files']:>3} files, {result['bytes'] / MIB:>7.0f} MiB moved in "
          f"{result['seconds']:6.2f} s; peak memory grew {result['growth'] / MIB:7.0f} MiB "
          f"({result['growth'] / file_size:.2f}x one file)")


def run_sizes(size, counts, label):
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMPDIR")) as tmp:
        folder = Path(tmp)
        make_sources(folder, size, max(counts))
        floor = measure("plain", folder, 1)
        report(f"floor, {label}", floor, size)
        results = {}
        for count in counts:
            results[count] = measure("kit", folder, count)
            report(f"kit, {label}", results[count], size)
        return floor, results


def main():
    ok = True
    floor, kit = run_sizes(90 * MIB, (1, 20), "90 MiB files")
    many = kit[20]["growth"] / max(kit[1]["growth"], 1)
    vs_floor = kit[1]["growth"] / max(floor["growth"], 1)
    print(f"20 files against one: {many:.2f}x (goal at most {GOAL_MANY}x); one file against the floor: "
          f"{vs_floor:.2f}x (goal at most {GOAL_FLOOR}x)")
    ok = many <= GOAL_MANY and vs_floor <= GOAL_FLOOR
    if "--large" in sys.argv:
        floor, kit = run_sizes(2 << 30, (1,), "a 2 GiB file")
        vs_floor = kit[1]["growth"] / max(floor["growth"], 1)
        print(f"a 2 GiB file against the floor: {vs_floor:.2f}x (goal at most {GOAL_FLOOR}x)")
        ok = ok and vs_floor <= GOAL_FLOOR
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
