"""What the soak benchmarks share: a quiescent sample of this process (resident set, open file
descriptors, Python's object count), the growth between samples and the table of samples."""
import ctypes
import gc
import os
import time

_libc = ctypes.CDLL("libc.so.6")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def sample(runs, settle, **extra):
    """The sample after `runs` runs, taken once nothing runs: `settle` seconds waited, garbage
    collected and freed heap handed back to the system (malloc_trim: what glibc keeps in its
    per-thread arenas is no leak of anyone's). `extra` goes into the sample as it is.

    The wait comes first: a thread still ending when the runs stop (a worker pool shut down without
    waiting) lets go of what it held only then, and a cycle it held would otherwise be counted until
    the next collection."""
    time.sleep(settle)
    gc.collect()
    _libc.malloc_trim(0)
    return {"runs": runs, "rss": rss_bytes(), "fds": open_fds(), "objects": len(gc.get_objects()), **extra}


def growth(samples, key, per, start=0):
    """The growth of `key` per `per` runs from samples[start] to the last sample."""
    first, last = samples[start], samples[-1]
    return (last[key] - first[key]) / (last["runs"] - first["runs"]) * per


def print_samples(samples, per, start=0, suffix=lambda s: ""):
    """One line per sample (with `suffix(sample)` at its end), then the growth per `per` runs from
    samples[start] to the last."""
    for s in samples:
        print(f"  after {s['runs']:>5} runs: RSS {s['rss'] / 2**20:6.1f} MB  fds {s['fds']:>3}  "
              f"objects {s['objects']:>7}{suffix(s)}")
    print(f"  growth per {per:,} runs: RSS {growth(samples, 'rss', per, start) / 2**20:+.2f} MB, "
          f"fds {growth(samples, 'fds', per, start):+.1f}, objects {growth(samples, 'objects', per, start):+.0f}")
