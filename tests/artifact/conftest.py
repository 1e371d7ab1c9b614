import pytest

from support import secrets
from support.disks import small_tmpfs
from support.fs_faults import build_shim

# A secret as awkward as they come for masking: a backslash and a quote (which quoting escapes,
# hiding the secret from a mask applied afterwards) and a letter outside ASCII.
CANARY = 'cAn\\ary"Sécret-41'


@pytest.fixture
def canary():
    """The canary secret, active for masking in the test's context."""
    with secrets.active({"CANARY": CANARY}):
        yield CANARY


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a file system of its own with 1 MiB of room."""
    with small_tmpfs(tmp_path / "small", "1m") as path:
        yield path


@pytest.fixture(scope="session")
def fs_faults(tmp_path_factory):
    """The preloadable library that makes a process's file system lack locks or unnamed files
    (support/fs_faults.py), compiled once for the run."""
    return build_shim(tmp_path_factory.mktemp("fs-faults"))
