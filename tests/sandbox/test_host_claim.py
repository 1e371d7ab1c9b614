"""The host desktop claim: a real operating-system lock held by the open lock file, seen from the
same process, from another process and after its holder was killed; and a lock file that is not
ours is never followed, truncated or written."""
import faulthandler
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import types
import warnings

import pytest

from tolva_computer_use.errors import MissingDependencyError, SandboxProvisionError
from tolva_computer_use.sandbox import local
from tolva_computer_use.sandbox.local import _HostDesktopLock

from support import strangers
from support.waiting import SETTLE_SECONDS

REFUSAL = ("Another local desktop session (PID {}) is already active on this host and controls its keyboard and "
           "pointer. Finish or stop that run first.")

HOLDER = """
import sys, time
from tolva_computer_use.sandbox.local import _HostDesktopLock
claim = _HostDesktopLock()
claim.acquire()
print("held", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def lock_file(lock_dir):
    return lock_dir / "tolva-computer-use-local-desktop.lock"


@pytest.fixture
def holder(lock_dir):
    """Another process that holds the claim until it is stopped."""
    process = subprocess.Popen([sys.executable, "-c", HOLDER], env=dict(os.environ, TMPDIR=str(lock_dir)),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "held\n"
    yield process
    if process.poll() is None:
        process.kill()
    process.wait()


def test_the_lock_path_is_the_named_file_in_the_temporary_directory(lock_file):
    assert local._lock_path() == lock_file
    assert not lock_file.exists()


def test_a_first_claim_creates_the_file_owner_only_with_this_process_id(lock_file):
    old_umask = os.umask(0)
    try:
        claim = _HostDesktopLock()
        claim.acquire()
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(lock_file.stat().st_mode) == 0o600
    assert lock_file.read_text() == str(os.getpid())
    claim.release()
    # The file stays, with the last holder's id.
    assert lock_file.read_text() == str(os.getpid())


def test_a_file_left_by_an_earlier_holder_is_taken_over(lock_file):
    lock_file.write_text("4194303 and some leftover text")
    lock_file.chmod(0o644)
    claim = _HostDesktopLock()
    claim.acquire()
    assert lock_file.read_text() == str(os.getpid())
    assert stat.S_IMODE(lock_file.stat().st_mode) == 0o600
    claim.release()


def test_a_second_claim_in_the_same_process_is_refused_and_the_first_stays_held(lock_file):
    first, second = _HostDesktopLock(), _HostDesktopLock()
    first.acquire()
    with pytest.raises(SandboxProvisionError) as refused:
        second.acquire()
    assert str(refused.value) == REFUSAL.format(os.getpid())
    assert refused.value.debug_info in (None, {})
    assert second._handle is None
    # A second acquire on the holder itself is refused the same way and leaves it held.
    with pytest.raises(SandboxProvisionError):
        first.acquire()
    assert first._handle is not None
    with pytest.raises(SandboxProvisionError):
        _HostDesktopLock().acquire()
    first.release()
    second.acquire()
    second.release()


def test_a_claim_held_by_another_process_names_that_process(holder):
    with pytest.raises(SandboxProvisionError) as refused:
        _HostDesktopLock().acquire()
    assert str(refused.value) == REFUSAL.format(holder.pid)


@pytest.mark.parametrize("content", ["", "   \n\t"])
def test_a_holder_whose_file_says_nothing_is_named_unknown(lock_file, content):
    first = _HostDesktopLock()
    first.acquire()
    lock_file.write_text(content)
    with pytest.raises(SandboxProvisionError) as refused:
        _HostDesktopLock().acquire()
    assert str(refused.value) == REFUSAL.format("unknown")
    first.release()


def test_the_claim_of_a_killed_holder_is_free_again(holder, lock_file):
    os.kill(holder.pid, signal.SIGKILL)
    holder.wait()
    claim = _HostDesktopLock()
    claim.acquire()
    assert lock_file.read_text() == str(os.getpid())
    claim.release()


def test_release_of_an_unheld_claim_does_nothing_and_a_released_claim_can_be_taken_again():
    claim = _HostDesktopLock()
    claim.release()
    claim.acquire()
    claim.release()
    claim.release()
    assert claim._handle is None
    claim.acquire()
    assert claim._handle is not None
    claim.release()


def test_a_symlink_planted_at_the_lock_path_is_never_followed(lock_file, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    lock_file.symlink_to(victim)
    with pytest.raises(OSError):
        _HostDesktopLock().acquire()
    assert victim.read_text() == "precious"


def test_a_hard_link_to_a_file_of_ours_is_left_untouched(lock_file, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    os.link(victim, lock_file)
    with pytest.raises(SandboxProvisionError, match="not a regular file of this user"):
        _HostDesktopLock().acquire()
    assert victim.read_text() == "precious"


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_a_lock_file_of_another_user_is_left_untouched(lock_file):
    lock_file.write_text("their content")
    lock_file.chmod(0o666)
    os.chown(lock_file, 65534, 65534)
    with pytest.raises(SandboxProvisionError, match="not a regular file of this user"):
        _HostDesktopLock().acquire()
    assert lock_file.read_text() == "their content"


NOBODY = strangers.STRANGER.pw_uid
FOREIGN_REFUSAL = ("The local desktop lock file {} is not a regular file of this user, so it was left untouched. It "
                   "belongs to another user, and in a shared temporary directory such as /tmp only that user or root "
                   "can remove it. Set TMPDIR to a directory of your own (the lock lives in the temporary directory), "
                   "the same for every run that uses this desktop, and try again; or have its owner remove it.")
as_another_user = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                                     reason="acting as another user needs root and setpriv")


@pytest.fixture
def shared_tmp(lock_dir, monkeypatch):
    """A temporary directory that every user may write in, as /tmp is (sticky, mode 1777), the claim's."""
    lock_dir.chmod(0o711)
    shared = lock_dir / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    monkeypatch.setattr(tempfile, "tempdir", str(shared))
    return shared


def claim_as_nobody():
    """What a claim says when the user nobody makes it, in a child of this process (the kit is loaded
    already; nobody could not read it): "held", or the refusal's class and text."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork of a process with threads
        pid = os.fork()
    if pid == 0:
        # A child of a process with threads: should it hang, it ends with a traceback, not the test.
        faulthandler.dump_traceback_later(SETTLE_SECONDS, exit=True)
        try:
            os.close(read)
            os.setgroups([])
            os.setresgid(*[strangers.STRANGER.pw_gid] * 3)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            try:
                _HostDesktopLock().acquire()
                said = "held"
            except BaseException as refused:  # reported to the parent, whatever it is
                said = f"{type(refused).__name__}: {refused}"
            os.write(write, said.encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as said:
        text = said.read().decode()
    os.waitpid(pid, 0)
    return text


@as_another_user
@pytest.mark.parametrize("made_by", ["nobody", "this user"])
def test_a_lock_file_another_user_made_first_is_left_alone_and_the_refusal_says_how_to_go_on(shared_tmp, made_by):
    lock_file = shared_tmp / "tolva-computer-use-local-desktop.lock"
    if made_by == "nobody":
        strangers.plant('umask 022; echo theirs > "$0"', str(lock_file))
        assert lock_file.stat().st_uid == NOBODY
        # This user (root here) could open it: the file's owner is what refuses it.
        with pytest.raises(SandboxProvisionError) as refused:
            _HostDesktopLock().acquire()
        said = str(refused.value)
        assert lock_file.read_text() == "theirs\n"
    else:
        # Made by this user's claim, 0600: nobody cannot even open it.
        claim = _HostDesktopLock()
        claim.acquire()
        claim.release()
        said = claim_as_nobody().removeprefix("SandboxProvisionError: ")
        assert lock_file.read_text() == str(os.getpid())
    assert said == FOREIGN_REFUSAL.format(lock_file)


def test_the_windows_lock_is_msvcrt_locking_of_the_first_byte(monkeypatch, lock_file):
    held = set()
    made = []
    msvcrt = types.ModuleType("msvcrt")
    msvcrt.LK_NBLCK = 2

    def locking(descriptor, mode, length):
        made.append((os.lseek(descriptor, 0, os.SEEK_CUR), mode, length))
        if lock_file in held:
            raise PermissionError(13, "Permission denied")
        held.add(lock_file)

    msvcrt.locking = locking
    monkeypatch.setitem(sys.modules, "msvcrt", msvcrt)
    monkeypatch.setattr(sys, "platform", "win32")
    first = _HostDesktopLock()
    first.acquire()
    with pytest.raises(SandboxProvisionError, match=f"PID {os.getpid()}"):
        _HostDesktopLock().acquire()
    assert made == [(0, 2, 1), (0, 2, 1)]
    first.release()


def test_without_msvcrt_the_windows_claim_says_what_is_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "msvcrt", None)
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(MissingDependencyError, match="msvcrt"):
        _HostDesktopLock().acquire()
