"""The local store: real files below a temporary root, read back from disk."""
import asyncio
import errno
import fcntl
import gc
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.config import TolvaComputerUseConfig

from support.fs_faults import run_with_faults
from support.secrets import assert_masked
from support.strangers import plant, shared_directory


def make_store(root, **settings):
    return LocalArtifact(TolvaComputerUseConfig(local_artifact_dir=str(root), **settings))


@pytest.fixture
def root(tmp_path):
    return tmp_path / "artifacts"


@pytest.fixture
def store(root):
    return make_store(root)


def tree(path):
    """Every file below `path` with its content, and every directory."""
    if not path.exists():
        return {}
    return {str(p.relative_to(path)): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in sorted(path.rglob("*"))}


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


# ---- where the root is ---------------------------------------------------------------------------


def test_the_default_root_is_artifacts_below_the_working_directory_and_stays_there(clean_settings_env, run):
    store = LocalArtifact(TolvaComputerUseConfig())
    assert store._root == str(clean_settings_env.resolve() / "artifacts")
    os.chdir(clean_settings_env / "..")
    uri = run(store.save_screenshot("s1", 0, b"png"))
    expected = clean_settings_env.resolve() / "artifacts" / "s1" / "screenshot_0000.png"
    assert uri == expected.as_uri()
    assert expected.read_bytes() == b"png"


def test_a_leading_tilde_is_the_home_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert make_store("~/art")._root == str(tmp_path.resolve() / "art")


def test_a_home_directory_that_cannot_be_determined_fails_construction():
    with pytest.raises(RuntimeError):
        make_store("~no-such-user-of-this-host/art")


def test_the_root_is_resolved_through_symbolic_links(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert make_store(tmp_path / "link" / "x" / ".." / "art")._root == str((tmp_path / "real" / "art").resolve())


# ---- layout and URIs ------------------------------------------------------------------------------


@pytest.mark.parametrize(("save", "args", "relative"), [
    ("save_screenshot", ("s1", 0), "s1/screenshot_0000.png"),
    ("save_screenshot", ("s1", 37), "s1/screenshot_0037.png"),
    ("save_screenshot", ("s1", 12345), "s1/screenshot_12345.png"),
    ("save_recording", ("s1", "webm"), "s1/recording.webm"),
    ("save_recording", ("s1", "gif"), "s1/recording.gif"),
    ("save_history", ("s1",), "s1/history.json"),
    ("save_file", ("s1", "/home/user/report.pdf"), "s1/files/home/user/report.pdf"),
    ("save_file", ("s1", "/..\\x"), "s1/files/..\\x"),
    ("save_file", ("s1", "/.hidden/..."), "s1/files/.hidden/..."),
    ("save_file", ("s1", "/home/u/a b%c#d é.txt"), "s1/files/home/u/a b%c#d é.txt"),
    ("save_file", ("sé ssion", "/x"), "sé ssion/files/x"),
])
def test_each_save_writes_its_file_and_names_it_by_its_uri(store, root, save, args, relative, run):
    data = f"content of {relative}".encode()
    method = getattr(store, save)
    call = (*args[:2], data) if save in ("save_screenshot", "save_file") else (args[0], data, *args[1:])
    uri = run(method(*call))
    path = root.resolve() / relative
    assert path.read_bytes() == data
    assert uri == path.as_uri()  # RFC 8089, percent-encoded as pathlib does it
    assert LocalArtifact._path_from_uri(uri) == str(path)


def test_a_uri_percent_encodes_what_is_not_unreserved(store, root, run):
    uri = run(store.save_file("s1", "/a b%c#d", b"x"))
    assert uri.endswith("/s1/files/a%20b%25c%23d")


def test_saving_again_under_the_same_name_replaces_the_file(store, root, run):
    async def twice():
        return [await store.save_screenshot("s1", 5, b"first"), await store.save_screenshot("s1", 5, b"second")]

    first, second = run(twice())
    assert first == second
    assert Path(LocalArtifact._path_from_uri(first)).read_bytes() == b"second"


def test_two_recordings_of_different_formats_are_two_artifacts(store, run):
    async def both():
        return await store.save_recording("s1", b"video", "webm"), await store.save_recording("s1", b"gif", "gif")

    webm, gif = run(both())
    assert webm != gif
    assert Path(LocalArtifact._path_from_uri(webm)).read_bytes() == b"video"


def test_different_sandbox_paths_never_share_a_file(store, run):
    async def each():
        return [await store.save_file("s1", path, path.encode()) for path in ("/notes.txt", "/home/report.txt",
                                                                               "/home/report.txt.", "/home/x/a")]
    urls = run(each())
    assert len(set(urls)) == 4
    assert [Path(LocalArtifact._path_from_uri(url)).read_bytes() for url in urls] == [
        b"/notes.txt", b"/home/report.txt", b"/home/report.txt.", b"/home/x/a"]


@pytest.mark.parametrize(("path", "error_type", "plain"), [
    ("notes.txt", "relative_path", None),
    ("home/report.txt", "relative_path", None),
    ("", "relative_path", None),
    ("..", "relative_path", None),
    ("//home/./report.txt", "ambiguous_path", "/home/report.txt"),
    ("/home/report.txt/", "ambiguous_path", "/home/report.txt"),
    ("/zz/../home/report.txt", "ambiguous_path", None),
    ("/../etc/passwd", "ambiguous_path", None),
    ("/", "ambiguous_path", None),
])
def test_a_path_that_could_share_its_stored_name_is_refused_naming_it(store, root, path, error_type, plain, run):
    """Stored by its text, each would share a name with the plain absolute path of the same file or,
    through a relative start or "..", of another one."""
    run(store.save_file("s1", "/home/report.txt", b"the plain one"))
    before = tree(root)
    with pytest.raises(E.ArtifactConfigError) as info:
        run(store.save_file("s1", path, b"x"))
    assert info.value.debug_info["error_type"] == error_type
    assert f"The sandbox path {path!r} " in info.value.message
    assert (f"(here {plain!r})" in info.value.message) is (plain is not None)
    assert tree(root) == before


def test_an_empty_retrieved_file_is_stored(store, run):
    uri = run(store.save_file("s1", "/tmp/empty", b""))
    assert Path(LocalArtifact._path_from_uri(uri)).read_bytes() == b""


@pytest.mark.parametrize("faults", [[], ["notmpfile"], ["groupdirs", "notmpfile"], ["squashdirs", "notmpfile"]],
                         ids=["unnamed files", "partial files", "group-writable directories", "squashed owner"])
def test_concurrent_saves_of_one_session_all_land(root, fs_faults, faults):
    """New files, screenshots and replaced trajectories of one session saved at once: each lands, also
    where they go through the partial directory, which one save makes and the others find in place
    while it is used, whatever owner and mode the file system gives the directories (vfat with
    umask=002 and CIFS with dir_mode=0775: group-writable; NFS with all_squash: another owner)."""
    out = run_with_faults(fs_faults, faults, STORE_SCRIPT.format(root=str(root)) + """
    async def many():
        return await asyncio.gather(
            *(outcome(store.save_file("s1", f"/deep/dir/{i}", bytes([i]))) for i in range(40)),
            *(outcome(store.save_screenshot("s1", i, b"png")) for i in range(20)),
            *(outcome(store.save_history("s1", b"[%d]" % i)) for i in range(4)))

    print(json.dumps(asyncio.run(many())))
    """)
    assert out.returncode == 0, out.stderr
    assert [saved for saved in json.loads(out.stdout) if not isinstance(saved, str)] == []
    assert len(list((root / "s1" / "files" / "deep" / "dir").iterdir())) == 40
    assert (root / "s1" / "history.json").read_bytes() in {b"[%d]" % i for i in range(4)}
    assert not (root / "s1" / ".tolvacu-partial").exists()


def test_a_payload_is_bytes(store, run):
    with pytest.raises(TypeError, match="bytes"):
        run(store.save_screenshot("s1", 0, "iVBORw0KGgo="))


# ---- whole or not at all ------------------------------------------------------------------------------

# Each kind of save: the method, its arguments before and after the payload, and where it writes.
SAVES = {
    "screenshot": ("save_screenshot", ("s1", 5), (), "s1/screenshot_0005.png"),
    "file": ("save_file", ("s1", "/home/u/report.pdf"), (), "s1/files/home/u/report.pdf"),
    "recording": ("save_recording", ("s1",), ("webm",), "s1/recording.webm"),
    "history": ("save_history", ("s1",), (), "s1/history.json"),
}


def save(store, kind, data):
    method, before, after, _ = SAVES[kind]
    return getattr(store, method)(*before, data, *after)


def only_the_artifact(root, kind):
    """The artifact's directory holds the artifact alone (no temporary file beside it)."""
    relative = Path(SAVES[kind][3])
    return sorted(p.name for p in (root / relative).parent.iterdir()) == [relative.name]


@pytest.mark.parametrize("steps", range(12))
@pytest.mark.parametrize("kind", SAVES)
def test_a_cancelled_save_leaves_one_whole_artifact_and_no_open_file(store, root, kind, steps):
    """Cancelled after `steps` turns of the event loop (its first awaits, the file opened on a worker
    among them): the artifact is the earlier one or the new one, whole, and nothing else is left."""
    earlier, replacement = b"earlier " * 64, b"replacement " * 64

    async def main():
        await save(store, kind, earlier)
        task = asyncio.ensure_future(save(store, kind, replacement))
        for _ in range(steps):
            await asyncio.sleep(0)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    # What earlier tests left to the collector is not this test's: it is set aside, so that the
    # collection after the run looks at this test's objects only, however large the heap has grown.
    gc.freeze()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            asyncio.run(main())
            gc.collect()
    finally:
        gc.unfreeze()
    unclosed = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert [text for text in unclosed if "unclosed file" in text and str(root) in text] == []
    assert (root / SAVES[kind][3]).read_bytes() in (earlier, replacement)
    assert only_the_artifact(root, kind)


@pytest.mark.parametrize("kind", SAVES)
def test_a_save_that_fails_while_writing_keeps_the_earlier_artifact(root, kind):
    """A fresh process whose files may not grow beyond 4 KiB: the write of a larger artifact fails
    (EFBIG) after a part of it was written."""
    method, before, after, relative = SAVES[kind]
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import asyncio, errno, resource, signal
        from tolva_computer_use.artifact.local import LocalArtifact
        from tolva_computer_use.config import TolvaComputerUseConfig

        store = LocalArtifact(TolvaComputerUseConfig(local_artifact_dir={str(root)!r}))
        def save(data):
            return getattr(store, {method!r})(*{before!r}, data, *{after!r})

        asyncio.run(save(b"earlier"))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            asyncio.run(save(b"x" * 10000))
        except OSError as error:
            print(error.errno == errno.EFBIG)
    """)], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["True"], out.stderr
    assert (root / relative).read_bytes() == b"earlier"
    assert only_the_artifact(root, kind)


# ---- private files, nothing outside the root --------------------------------------------------------


def test_files_are_owner_only_and_every_new_directory_too(tmp_path, run):
    root = tmp_path / "a" / "b"
    store = make_store(root)
    uri = run(store.save_file("s1", "/home/u/report.pdf", b"secret report"))
    path = Path(LocalArtifact._path_from_uri(uri))
    assert mode(path) == 0o600
    for directory in [tmp_path / "a", root, root / "s1", root / "s1" / "files", path.parent.parent, path.parent]:
        assert mode(directory) == 0o700, directory


def test_an_existing_file_is_narrowed_to_owner_only(store, root, run):
    target = root / "s1" / "history.json"
    target.parent.mkdir(parents=True)
    target.write_bytes(b"old")
    target.chmod(0o644)
    run(store.save_history("s1", b"[]"))
    assert mode(target) == 0o600
    assert target.read_bytes() == b"[]"


def test_a_symbolic_link_in_an_artifacts_place_is_not_followed(store, root, tmp_path, run):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"keep me")
    (root / "s1").mkdir(parents=True)
    (root / "s1" / "screenshot_0000.png").symlink_to(outside)
    with pytest.raises(OSError):
        run(store.save_screenshot("s1", 0, b"png"))
    assert outside.read_bytes() == b"keep me"


@pytest.mark.parametrize("link_at", ["s1", "s1/files", "s1/files/out", "s1/files/out/deep"])
def test_a_symbolic_link_on_the_way_to_an_artifact_is_never_followed(store, root, tmp_path, link_at, run):
    """A link planted at the session's directory or at any directory below it would lead the write out
    of the root; it is refused where it stands."""
    outside = tmp_path / "outside"
    outside.mkdir()
    link = root / link_at
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside)
    with pytest.raises(OSError) as info:
        run(store.save_file("s1", "/out/deep/report.txt", b"secret report"))
    assert info.value.filename == str(link)
    assert "symbolic link" in info.value.strerror
    assert list(outside.iterdir()) == []


def test_a_history_is_loaded_and_removed_only_below_the_root(store, root, tmp_path, run):
    """A session directory swapped for a link once its reference was admitted (a race the admission
    cannot see): the walk down refuses it, so a load opens nothing and a removal removes nothing
    outside the root."""
    from tolva_computer_use.artifact import local

    uri = run(store.save_history("s1", b"[1]"))
    path = LocalArtifact._path_from_uri(uri)
    elsewhere = tmp_path / "elsewhere"
    (root / "s1").rename(elsewhere)
    (root / "s1").symlink_to(elsewhere)
    for job in (lambda: local._open_for_read(store._root, path, os.O_RDONLY),
                lambda: local._remove_below(store._root, path)):
        with pytest.raises(OSError) as info:
            job()
        assert "symbolic link" in info.value.strerror and info.value.filename == str(root.resolve() / "s1")
    assert (elsewhere / "history.json").read_bytes() == b"[1]"


def partial_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.parent.name == ".tolvacu-partial")


@pytest.mark.parametrize(("faults", "replacing"), [
    ([], False),
    ([], True),
    (["notmpfile"], False),
    (["groupdirs", "notmpfile"], False),  # vfat (umask=002), CIFS (dir_mode=0775)
    (["squashdirs", "notmpfile"], True),  # NFS with all_squash
], ids=["new", "replacing", "new, no unnamed files", "new, group-writable directories", "replacing, squashed owner"])
def test_a_save_cut_off_by_its_process_s_end_leaves_nothing_the_next_save_keeps(root, fs_faults, faults,
                                                                                replacing):
    """A process killed in the middle of a write (here by SIGXFSZ, as abruptly as by SIGKILL: no
    clean-up of its own runs): a new artifact's unnamed file goes with the process, and the session's
    next save removes the directories it made on its way (files/home/u); a replacement, or a new
    artifact where the file system has no unnamed files, leaves its partial file, which the session's
    next save on the same file system removes (with the directories made, and the partial directory,
    whatever owner and mode the file system gave it), and the earlier artifact whole."""
    out = run_with_faults(fs_faults, faults, f"""
        import asyncio, resource, signal
        from tolva_computer_use.artifact.local import LocalArtifact
        from tolva_computer_use.config import TolvaComputerUseConfig

        store = LocalArtifact(TolvaComputerUseConfig(local_artifact_dir={str(root)!r}))
        if {replacing!r}:
            asyncio.run(store.save_file("s1", "/home/u/big.bin", b"earlier"))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # Python ignores it
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        asyncio.run(store.save_file("s1", "/home/u/big.bin", b"x" * 100000))
    """)
    assert out.returncode < 0, out.stderr  # killed by the signal
    cut = [name for name in partial_files(root) if (root / name).stat().st_size == 4096]
    assert len(cut) == (1 if replacing or faults else 0)
    after = run_with_faults(fs_faults, faults, STORE_SCRIPT.format(root=str(root)) + """
    print(json.dumps(asyncio.run(outcome(store.save_screenshot("s1", 0, b"png")))))
    """)
    assert after.returncode == 0, after.stderr
    assert json.loads(after.stdout) == (root.resolve() / "s1" / "screenshot_0000.png").as_uri()
    assert partial_files(root) == []
    files = {"files": None, "files/home": None, "files/home/u": None, "files/home/u/big.bin": b"earlier"}
    assert tree(root / "s1") == {"screenshot_0000.png": b"png", **(files if replacing else {})}


def test_the_partial_file_of_a_save_still_running_is_left_alone(store, root, run):
    run(store.save_screenshot("s1", 0, b"png"))
    partial = root / "s1" / ".tolvacu-partial"
    partial.mkdir(mode=0o700)
    with open(partial / "inflight", "wb") as writing:
        fcntl.flock(writing, fcntl.LOCK_EX)  # as a save of another process holds it
        run(store.save_screenshot("s1", 1, b"png"))
        assert (partial / "inflight").exists()
    run(store.save_screenshot("s1", 2, b"png"))
    assert partial_files(root) == []


@pytest.mark.parametrize("case", ["no space left", "a directory in its place", "a file on its way"])
def test_a_failed_write_names_the_file_and_the_cause(store, root, small_disk, case, run):
    """Errors of the file system reach the caller as they are, naming the file they concern."""
    if case == "no space left":
        store = make_store(small_disk)
        path, expected_errno, expected_file = "/big.bin", errno.ENOSPC, small_disk / "s1" / "files" / "big.bin"
        run(store.save_file("s1", "/small.bin", b"s" * 1000))
        data = b"x" * (2 << 20)
    elif case == "a directory in its place":
        run(store.save_file("s1", "/a/b", b"b"))
        path, expected_errno, expected_file, data = "/a", errno.EISDIR, root / "s1" / "files" / "a", b"a"
    else:
        run(store.save_file("s1", "/a", b"a"))
        path, expected_errno, expected_file, data = "/a/b", errno.ENOTDIR, root / "s1" / "files" / "a", b"b"
    base = expected_file.parents[len(expected_file.relative_to(root if case != "no space left" else small_disk).parts)
                                  - 1]
    before = tree(base)
    with pytest.raises(OSError) as info:
        run(store.save_file("s1", path, data))
    assert (info.value.errno, info.value.filename) == (expected_errno, str(expected_file))
    assert tree(base) == before  # the earlier artifacts whole, no partial file left


def test_a_failed_save_removes_the_directories_it_made(small_disk, run):
    """A new file deep below directories of its own whose write fails (no space left): the
    directories made for it go too, the session's own when the save made it; those that were there
    stay."""
    store = make_store(small_disk)
    for session, earlier in (("s1", None), ("s2", "/a/keep.txt")):
        if earlier:
            run(store.save_file(session, earlier, b"k"))
        before = tree(small_disk)
        with pytest.raises(OSError) as info:
            run(store.save_file(session, "/a/b/c/d/big.bin", b"x" * (2 << 20)))
        assert info.value.errno == errno.ENOSPC
        assert tree(small_disk) == before


def test_saves_beside_a_failing_one_land_in_the_directories_it_made(root):
    """Concurrent saves into directories that a failing save (EFBIG) made and gives up, round after
    round: each of the others lands, whichever of them its clean-up finds there."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import asyncio, errno, json, os, resource, signal
        from tolva_computer_use.artifact.local import LocalArtifact
        from tolva_computer_use.config import TolvaComputerUseConfig

        store = LocalArtifact(TolvaComputerUseConfig(local_artifact_dir={str(root)!r}))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

        async def round(session):
            return await asyncio.gather(store.save_file(session, "/a/b/big.bin", b"x" * 10000),
                                        *(store.save_file(session, f"/a/b/{{i}}", b"small") for i in range(8)),
                                        return_exceptions=True)

        outcomes = []
        for n in range(25):
            big, *small = asyncio.run(round(f"s{{n}}"))
            outcomes.append([getattr(big, "errno", None), [type(r).__name__ for r in small if not isinstance(r, str)],
                             sorted(os.listdir({str(root)!r} + f"/s{{n}}/files/a/b"))])
        print(json.dumps(outcomes))
    """)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    for big, failed, listed in json.loads(out.stdout):
        assert (big, failed, listed) == (errno.EFBIG, [], [str(i) for i in range(8)])


@pytest.mark.parametrize("faults", [[], ["notmpfile"]], ids=["unnamed file", "partial file"])
def test_a_save_whose_directory_another_save_s_clean_up_took_starts_over_and_lands(root, fs_faults, tmp_path,
                                                                                  faults):
    """The directory a new file goes into, made by this save and still empty, removed just before the
    file is named in it (as a failing save's clean-up that made it too would): the save goes again
    from the root, makes the directory anew, and lands."""
    trace = tmp_path / "trace"
    out = run_with_faults(fs_faults, ["rmdirbeforename", *faults], STORE_SCRIPT.format(root=str(root)) + f"""
    os.environ["TOLVA_TEST_FS_TRACE"] = {str(trace)!r}
    print(json.dumps(asyncio.run(outcome(store.save_file("s1", "/a/b/c.txt", b"c")))))
    """)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == (root.resolve() / "s1" / "files" / "a" / "b" / "c.txt").as_uri()
    assert trace.read_text().splitlines().count("name c.txt") >= 2  # named once into the removed directory
    assert tree(root / "s1") == {"files": None, "files/a": None, "files/a/b": None, "files/a/b/c.txt": b"c"}


REFUSED = [
    ("save_screenshot", ("", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", (".", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("..", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("../s2", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s1/../../x", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s1\\x", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s1\n", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s\udcff1", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s" * 256, 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s1", -1, b"png"), "invalid_sequence"),
    ("save_screenshot", ("s1", True, b"png"), "invalid_sequence"),
    ("save_screenshot", ("s1", "1", b"png"), "invalid_sequence"),
    ("save_screenshot", ("s1", 0, b""), "empty_payload"),
    ("save_recording", ("s1", b"", "webm"), "empty_payload"),
    ("save_recording", ("s1", b"v", ""), "invalid_extension"),
    ("save_recording", ("s1", b"v", "../../x"), "invalid_extension"),
    ("save_recording", ("s1", b"v", "we.bm"), "invalid_extension"),
    ("save_recording", ("s1", b"v", "webm/"), "invalid_extension"),
    ("save_history", ("s1", b""), "empty_payload"),
    ("save_file", ("s1", "/../etc/passwd", b"x"), "ambiguous_path"),
    ("save_file", ("s1", "a/../../b", b"x"), "relative_path"),
    ("save_file", ("s1", "/tmp/a\x00b", b"x"), "invalid_path"),
    ("save_file", ("s1", "/tmp/\udcffname", b"x"), "invalid_path"),
    ("save_file", ("s1", "/tmp/" + "n" * 256, b"x"), "invalid_path"),
]


@pytest.mark.parametrize(("save", "args", "error_type"), REFUSED, ids=lambda v: repr(v)[:40])
def test_bad_input_is_refused_before_anything_is_written(store, root, save, args, error_type, run):
    run(store.save_screenshot("s1", 0, b"earlier"))
    run(store.save_recording("s1", b"earlier", "webm"))
    run(store.save_history("s1", b"[1]"))
    before = tree(root.parent)
    with pytest.raises(E.ArtifactConfigError) as info:
        run(getattr(store, save)(*args))
    error = info.value
    assert error.debug_info["error_type"] == error_type
    assert error.debug_info["operation"] == f"local.{save}"
    assert tree(root.parent) == before  # nothing written, nothing lost


def test_a_refusal_masks_the_secrets_in_the_value_it_quotes(store, canary, run):
    with pytest.raises(E.ArtifactConfigError) as info:
        run(store.save_file("s1", f"/../{canary}", b"x"))
    error = info.value
    assert "***" in error.message
    assert_masked(error.message + repr(error.debug_info), canary)


# ---- trajectory history ----------------------------------------------------------------------------


def test_a_trajectory_saved_by_one_store_is_loaded_and_deleted_by_another(root, run):
    uri = run(make_store(root).save_history("s1", b'[{"response_id": "r1"}]'))
    assert uri == (root.resolve() / "s1" / "history.json").as_uri()
    later = make_store(root)
    assert run(later.load_history(uri)) == b'[{"response_id": "r1"}]'
    run(later.delete_history(uri))
    run(later.delete_history(uri))  # already gone: success
    assert not (root / "s1" / "history.json").exists()


def test_deleting_a_trajectory_leaves_the_sessions_other_artifacts(store, root, run):
    shot = run(store.save_screenshot("s1", 0, b"png"))
    run(store.delete_history(run(store.save_history("s1", b"[]"))))
    assert Path(LocalArtifact._path_from_uri(shot)).exists()


def test_loading_a_trajectory_that_is_not_there_raises_the_os_error(store, root, run):
    with pytest.raises(FileNotFoundError):
        run(store.load_history((root.resolve() / "s1" / "history.json").as_uri()))


def test_the_scheme_of_a_history_uri_is_matched_in_any_case(store, run):
    uri = run(store.save_history("s1", b"[]"))
    assert run(store.load_history("FILE" + uri[4:])) == b"[]"


def foreign_uris(root, tmp_path):
    """History references that must never be read or deleted by the store at `root`."""
    real = root.resolve()
    other_root = tmp_path / "other"
    return {
        "another root": (other_root / "s1" / "history.json").as_uri(),
        "an s3 uri": "s3://bucket/tolva-computer-use/sessions/s1/history.json",
        "climbing out": real.as_uri() + "/s1/../../outside.txt",
        "climbing out encoded": real.as_uri() + "/s1/%2e%2e/%2e%2e/outside.txt",
        "another artifact": (real / "s1" / "screenshot_0000.png").as_uri(),
        "a retrieved file": (real / "s1" / "files" / "history.json").as_uri(),
        "the session directory": (real / "s1").as_uri(),
        "the root": real.as_uri(),
        "a dot session": (real / "." / "history.json").as_uri().replace("/history.json", "/./history.json"),
        "a linked history": (real / "s2" / "history.json").as_uri(),
        "a linked session": (real / "s3" / "history.json").as_uri(),
        "a relative path": "file:s1/history.json",
    }


@pytest.fixture
def planted(store, root, tmp_path, run):
    """A session's artifacts, a file outside the root, and links that lead out of their places."""
    run(store.save_screenshot("s1", 0, b"png"))
    run(store.save_file("s1", "/history.json", b"a retrieved file"))
    run(store.save_history("s1", b"[1]"))
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"outside")
    (tmp_path / "other" / "s1").mkdir(parents=True)
    (tmp_path / "other" / "s1" / "history.json").write_bytes(b"[other]")
    (root / "s2").mkdir()
    (root / "s2" / "history.json").symlink_to(outside)
    (root / "s3").symlink_to(root / "s1" / "files")
    return tree(tmp_path)


@pytest.mark.parametrize("which", list(foreign_uris(Path("/r"), Path("/t"))))
def test_a_history_reference_is_only_ever_a_sessions_own_history(store, root, tmp_path, planted, which, run):
    uri = foreign_uris(root, tmp_path)[which]
    for operation in (store.load_history, store.delete_history):
        with pytest.raises(E.ArtifactConfigError) as info:
            run(operation(uri))
        error = info.value
        assert error.message == ("The trajectory history reference does not belong to the configured artifact "
                                 "directory. Resume with the artifact settings that created the resume token.")
        assert error.debug_info["operation"] == "local.resolve_history_uri"
        assert error.debug_info["error_type"] == "foreign_history_uri"
        assert error.debug_info["original_message"].startswith(f"history uri '{uri}' ")
    assert tree(tmp_path) == planted  # nothing removed


def test_loads_are_bounded_by_trajectory_max_bytes(root, run):
    store = make_store(root, trajectory_max_bytes=10)
    uri = run(store.save_history("s1", b"[" + b"1," * 5 + b"1]"))
    with pytest.raises(E.ArtifactConfigError) as info:
        run(store.load_history(uri))
    assert info.value.debug_info["error_type"] == "history_too_large"
    small = run(store.save_history("s2", b"[1,2,3,4]"))
    assert run(store.load_history(small)) == b"[1,2,3,4]"


def test_deleting_a_history_that_is_a_directory_raises_the_os_error(store, root, run):
    (root / "s1" / "history.json").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        run(store.delete_history((root.resolve() / "s1" / "history.json").as_uri()))


# ---- file systems that lack what a save needs, other users, power cuts ---------------------------------

STORE_SCRIPT = """
    import asyncio, json, os
    from tolva_computer_use import errors
    from tolva_computer_use.artifact.local import LocalArtifact
    from tolva_computer_use.config import TolvaComputerUseConfig

    store = LocalArtifact(TolvaComputerUseConfig(local_artifact_dir={root!r}))

    async def outcome(save):
        try:
            return await save
        except OSError as error:
            return [error.errno, error.filename]
"""


@pytest.mark.parametrize(("faults", "refused"), [
    (["nolocks", "notmpfile"], True),  # NFSv3 without its lock daemon
    (["nolocks"], True),
    (["notmpfile"], False),
    (["groupdirs", "notmpfile"], False),  # vfat (umask=002), CIFS (dir_mode=0775)
    (["squashdirs", "notmpfile"], False),  # NFS with all_squash
])
def test_the_roots_check_refuses_a_directory_where_saves_cannot_work(root, fs_faults, faults, refused):
    """The check before a session runs goes the way a save goes: without file locks it refuses the
    directory at once, naming it and why, and leaves nothing there; without unnamed files alone saves
    still work, new and replacing, also where the file system gives the directories a save makes
    (its partial directory among them) another owner or a mode it did not ask for."""
    out = run_with_faults(fs_faults, faults, STORE_SCRIPT.format(root=str(root)) + """
    async def main():
        try:
            await store._ensure_usable()
            checked = None
        except errors.ConfigError as error:
            checked = error.message
        saves = [await outcome(store.save_file("s1", "/a/b/c.txt", data)) for data in (b"one", b"two")]
        saves += [await outcome(store.save_history("s1", data)) for data in (b"[1]", b"[2]")]
        return checked, saves

    print(json.dumps(asyncio.run(main())))
    """)
    assert out.returncode == 0, out.stderr
    checked, saves = json.loads(out.stdout)
    real = root.resolve()
    if refused:
        assert checked == (f"local_artifact_dir {real} cannot be written: No locks available. "
                           "Set TOLVACU_LOCAL_ARTIFACT_DIR to a directory this process can create and write.")
        # A save fails as the check said, and leaves no directory of its own behind.
        assert saves[:2] == [[errno.ENOLCK, str(real / "s1" / "files" / "a" / "b" / "c.txt")]] * 2
        assert root.is_dir()
        assert [name for name in tree(root) if ".tolvacu" in name or "files" in name] == []
    else:
        assert checked is None
        assert saves == [(real / "s1" / "files" / "a" / "b" / "c.txt").as_uri()] * 2 + [
            (real / "s1" / "history.json").as_uri()] * 2
        assert tree(root / "s1") == {"files": None, "files/a": None, "files/a/b": None, "files/a/b/c.txt": b"two",
                                     "history.json": b"[2]"}


def check_leftovers(root):
    return sorted(name for name in tree(root) if name.startswith(".tolvacu-write-check."))


@pytest.mark.parametrize("faults", [[], ["squashdirs"]], ids=["own directories", "squashed owner"])
def test_the_roots_check_syncs_nothing_and_what_a_check_cut_off_left_goes_with_the_next(root, fs_faults, tmp_path,
                                                                                       faults, run):
    """The check at every session's start saves a new file and replaces it, as a trajectory is
    saved, but syncs nothing and leaves nothing. One cut off by its process's end (SIGKILL at its
    rename, or before it made its lock file) leaves its files in the root; the next check removes
    them, also where the file system gives every directory made another owner (NFS with all_squash),
    and leaves alone those of a check still running (its lock held) and another user's."""
    root.mkdir()
    trace = tmp_path / "trace"
    check = STORE_SCRIPT.format(root=str(root)) + f"""
    os.environ["TOLVA_TEST_FS_TRACE"] = {str(trace)!r}
    asyncio.run(store._ensure_usable())
    """
    out = run_with_faults(fs_faults, faults, check)
    assert out.returncode == 0, out.stderr
    assert trace.read_text().splitlines() == ["name probe", "name probe"]  # linked new, then renamed over
    assert tree(root) == {}

    killed = run_with_faults(fs_faults, ["killedatrename", *faults], check)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    left = check_leftovers(root)
    assert any(name.endswith("/.tolvacu-partial") for name in left), left

    # One cut off before its lock file was made, and one still running, their directories owned as
    # the file system gives them.
    bare, running = root / ".tolvacu-write-check.bare", root / ".tolvacu-write-check.running"
    for made in (bare, running):
        made.mkdir(mode=0o700)
        if "squashdirs" in faults:
            os.chown(made, 65534, 65534)
    (running / "probe").write_bytes(b"new")
    with open(running / "lock", "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        out = run_with_faults(fs_faults, faults, check)
        assert out.returncode == 0, out.stderr
        assert check_leftovers(root) == [".tolvacu-write-check.running", ".tolvacu-write-check.running/lock",
                                         ".tolvacu-write-check.running/probe"]
    out = run_with_faults(fs_faults, faults, check)
    assert out.returncode == 0, out.stderr
    assert tree(root) == {}

    if not faults:  # with all_squash every user's directories have one owner: none is told apart
        with shared_directory() as shared:
            plant(f"cd {shared} && mkdir -m 777 .tolvacu-write-check.x && echo planted > .tolvacu-write-check.x/probe")
            run(make_store(shared)._ensure_usable())
            assert tree(shared) == {".tolvacu-write-check.x": None, ".tolvacu-write-check.x/probe": b"planted\n"}


def test_a_replacement_whose_partial_file_went_missing_names_it(root, fs_faults):
    out = run_with_faults(fs_faults, [], STORE_SCRIPT.format(root=str(root)) + """
    async def main():
        await store.save_history("s1", b"[1]")
        os.environ["TOLVA_TEST_FS_FAULTS"] = "vanish"
        return await outcome(store.save_history("s1", b"[2]"))

    print(json.dumps(asyncio.run(main())))
    """)
    assert out.returncode == 0, out.stderr
    error, filename = json.loads(out.stdout)
    assert error == errno.ENOENT
    assert Path(filename).parent == root.resolve() / "s1" / ".tolvacu-partial"
    assert tree(root / "s1") == {"history.json": b"[1]"}


@pytest.mark.parametrize(("owner", "mode", "session_mode", "used"), [
    ("another user", 0o777, 0o777, False),
    ("another user", 0o755, 0o777, False),
    ("this user", 0o777, 0o755, False),
    ("this user", 0o775, 0o755, False),
    ("this user", 0o757, 0o755, False),
    ("this user", 0o755, 0o755, True),  # as vfat (umask=022) and CIFS (dir_mode=0755) show every directory
    ("this user", 0o700, 0o755, True),
    ("this user", 0o775, 0o775, True),  # as vfat (umask=002) and CIFS (dir_mode=0775) make every directory
    ("this user", 0o777, 0o775, False),
    ("this user", 0o775, 0o777, False),
])
def test_a_partial_directory_found_in_place_is_used_only_when_no_one_else_may_change_it(owner, mode, session_mode,
                                                                                        used, run):
    """In a session directory of a shared root, a ".tolvacu-partial" already there, holding the file of
    a save still running (locked, so no sweep takes it or the directory). One of this user's that only
    its owner may write is used, others reading it or not; so is one no more open than the session
    directory holding it where not everyone may write that (vfat and CIFS make every directory
    group-writable alike): who may change its files may already change the names of the session's
    artifacts. Any other (another user's in a session directory anyone may write, or one that group or
    others may write where they may not write the session directory) is refused, naming it, by a
    replacement and by a save that would make directories, and nothing in it is touched; a new file in
    an existing directory needs none and lands."""
    with shared_directory() as shared:
        partial = shared / "s1" / ".tolvacu-partial"
        if owner == "another user":
            plant(f"cd {shared} && mkdir -m {session_mode:o} s1 && mkdir -m {mode:o} s1/.tolvacu-partial "
                  "&& echo planted > s1/.tolvacu-partial/x")
        else:
            partial.mkdir(parents=True)
            partial.parent.chmod(session_mode)
            partial.chmod(mode)
            (partial / "x").write_text("planted\n")
        store = make_store(shared)
        with open(partial / "x", "rb") as inflight:
            fcntl.flock(inflight, fcntl.LOCK_EX)
            run(store.save_history("s1", b"[1]"))
            for save, args in (("save_history", ("s1", b"[2]")), ("save_file", ("s1", "/a/b.txt", b"b"))):
                if used:
                    run(getattr(store, save)(*args))
                    continue
                with pytest.raises(PermissionError) as info:
                    run(getattr(store, save)(*args))
                assert info.value.filename == str(partial)
                assert "not made by the artifact store" in info.value.strerror
            kept = {".tolvacu-partial": None, ".tolvacu-partial/x": b"planted\n"}
            if used:
                assert tree(shared / "s1") == {"history.json": b"[2]", "files": None, "files/a": None,
                                               "files/a/b.txt": b"b", **kept}
            else:
                assert tree(shared / "s1") == {"history.json": b"[1]", **kept}
        assert not (shared / "s1" / "history.json").is_symlink()
        assert run(store.save_screenshot("s1", 0, b"png")).endswith("/s1/screenshot_0000.png")
        # Its file no longer locked, a used directory is swept and goes; a refused one stays untouched.
        assert (partial_files(shared) == []) is used
        assert partial.exists() is not used


@pytest.mark.parametrize("screenshot_first", [False, True], ids=["first save", "after a screenshot"])
@pytest.mark.parametrize("faults", [[], ["notmpfile"]], ids=["unnamed file", "partial file"])
@pytest.mark.parametrize("kind", SAVES)
def test_only_a_trajectory_is_synced_before_its_name_and_its_directory_after(root, fs_faults, tmp_path, kind,
                                                                             faults, screenshot_first):
    """What a later task reads back survives a power cut whole: the trajectory's bytes reach the disk
    before its name, and its name and the session directory's after, also when an earlier save
    (a step's screenshot, unsynced) made the session directory. The other artifacts are named
    without a sync."""
    trace = tmp_path / "trace"
    method, before, after, relative = SAVES[kind]
    out = run_with_faults(fs_faults, faults, STORE_SCRIPT.format(root=str(root)) + f"""
    os.environ["TOLVA_TEST_FS_TRACE"] = {str(trace)!r}
    if {screenshot_first!r}:
        asyncio.run(store.save_screenshot("s1", 0, b"png"))
    for data in (b"[1]", b"[2]"):
        asyncio.run(getattr(store, {method!r})(*{before!r}, data, *{after!r}))
    """)
    assert out.returncode == 0, out.stderr
    assert (root / relative).read_bytes() == b"[2]"
    lines = [tuple(line.split(" ", 1)) for line in trace.read_text().splitlines()]
    name = Path(relative).name
    if kind != "history":
        assert [line for line in lines if line[0] != "name"] == []
        return
    session, real = str(root.resolve() / "s1"), str(root.resolve())
    partial = session + "/.tolvacu-partial"
    first = [("name", "screenshot_0000.png")] if screenshot_first else []
    assert lines == [*first,
                     ("fsync-file", partial if faults else session), ("name", name), ("fsync-dir", session),
                     ("fsync-dir", real),
                     ("fsync-file", partial), ("name", name), ("fsync-dir", session), ("fsync-dir", real)]
