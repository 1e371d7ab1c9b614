"""A small file system of the tests' own, for what a full disk does: a tmpfs mounted on a directory
below the test's own temporary directory (the tests run as root), unmounted afterwards."""
import contextlib
import subprocess


@contextlib.contextmanager
def small_tmpfs(path, size):
    """Mounts a tmpfs of `size` ("1m", "5m") on `path` (made) for the length of the block."""
    path.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(path)], check=True,
                   capture_output=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)
