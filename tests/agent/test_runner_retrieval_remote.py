"""Files retrieved at a task's end from a remote sandbox that ends midway (its lifetime reached, as the
service ends it): the files stored before stay stored, the first read that finds the sandbox ended is
the last request sent to it, and the files left are one warning that names them; a file that fails
for another reason (it does not exist) keeps a warning of its own. Each case runs against both
stand-ins with the real SDKs; the store is the local one."""
import asyncio
import uuid

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tolva_computer_use.agent.runner import AgentRunner
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.config import TolvaComputerUseConfig

from support.artifacts import fetch
from support.generated import share
from support.remote_providers import E2B, Bound, OpenSandbox

DIRECTORY = "/tmp/out"
# Past any lifetime the kit asks for: every sandbox of the stand-in ends.
PAST_EVERY_LIFETIME = 10 * 24 * 3600
# The files the warning of an ended sandbox names, the rest only counted.
NAMED = 10
# What the read that finds the sandbox ended sends to its daemon after the end, whatever number of
# files is left: its first question, what kind of file the path is (a command: the route), which the
# OpenSandbox SDK sends again after a dropped connection, up to 4 times in all.
FIRST_QUESTION = {"e2b": "process.Start", "opensandbox": "/command"}
SENDS_OF_ONE_REQUEST = 4


@pytest.fixture(params=[E2B, OpenSandbox], ids=lambda p: p.name)
def provider(request, clean_settings_env):
    """Each remote provider in turn, bound to its stand-in (support/remote_providers.py)."""
    return Bound(request.param, request.getfixturevalue(request.param.service_fixture))


def path_of(i):
    return f"{DIRECTORY}/{i}.txt"


def content_of(i):
    return f"file {i}\n".encode()


def daemon_requests(provider, ident):
    """The requests that reached the sandbox's daemon so far."""
    if provider.kind is E2B:
        return [route for sandbox_id, route in provider.service.daemon_requests if sandbox_id == ident]
    return [r.path for r in provider.service.daemon_requests if r.sandbox_id == ident]


def retrieve(provider, tmp_path, count, ends_after=None, missing=()):
    """Retrieves `count` files (those numbered in `missing` never written) from a new sandbox of the
    provider, which reaches its lifetime once `ends_after` files have been stored (0: before the first
    read). Gives (the URLs by path, the warnings, the daemon's requests after the end)."""
    artifacts = tmp_path / uuid.uuid4().hex
    config = TolvaComputerUseConfig(**provider.fields, artifact="local", local_artifact_dir=str(artifacts),
                                    openai_api_key="sk-test")
    sandbox = provider.kind.make(config)
    paths = [path_of(i) for i in range(count)]
    written = [i for i in range(count) if i not in set(missing)]

    async def end_sandbox(ident, mark):
        await asyncio.to_thread(provider.service.advance, PAST_EVERY_LIFETIME)
        assert provider.service.state(ident) is None
        mark.append(len(daemon_requests(provider, ident)))

    async def main():
        await sandbox.provision()
        try:
            ident = sandbox.sandbox_id
            script = f"mkdir -p {DIRECTORY} && for i in {' '.join(map(str, written))}; do " \
                     f"echo \"file $i\" > {DIRECTORY}/$i.txt; done"
            code, _ = await asyncio.to_thread(provider.service.run, ident, script)
            assert code == 0
            runner = AgentRunner(config, LocalArtifact(config), f"sess-{uuid.uuid4().hex[:8]}")
            runner._sandbox, runner._sandbox_ready = sandbox, True
            store, stored, mark = runner._artifact_store, [], []
            save = store.save_file

            async def save_then_end(session_id, path, data):
                url = await save(session_id, path, data)
                stored.append(path)
                if len(stored) == ends_after:
                    await end_sandbox(ident, mark)
                return url

            store.save_file = save_then_end
            if ends_after == 0:
                await end_sandbox(ident, mark)
            warnings = []
            urls = await runner._upload_retrieved_files(paths, warnings)
            after = daemon_requests(provider, ident)[mark[0]:] if mark else []
            return urls, warnings, after
        finally:
            await sandbox.destroy()

    return asyncio.run(main())


def expected(count, ends_after, missing):
    """What a retrieval should give: the files stored, those read in vain (missing), and the files
    left once the sandbox has ended (empty when no read found it ended)."""
    stored, unread, ended = [], [], ends_after == 0
    for i in range(count):
        if ended:
            return stored, unread, list(range(i, count))
        if i in missing:
            unread.append(i)
            continue
        stored.append(i)
        ended = len(stored) == ends_after
    return stored, unread, []


def check(kind, urls, warnings, after, count, ends_after=None, missing=()):
    stored, unread, left = expected(count, ends_after, set(missing))
    assert list(urls) == [path_of(i) for i in range(count)]
    assert {p: fetch(u) for p, u in urls.items() if u} == {path_of(i): content_of(i) for i in stored}
    assert all(w.operation == "file_retrieval" for w in warnings)
    own = [w for w in warnings if not w.message.startswith("The sandbox had ended")]
    assert [w.message.split(" could not be read.")[0] for w in own] == [
        f"The sandbox file {path_of(i)!r}" for i in unread]
    ended = [w for w in warnings if w.message.startswith("The sandbox had ended")]
    if not left:
        assert ended == []
        return
    (warning,) = ended
    names = ", ".join(repr(path_of(i)) for i in left[:NAMED])
    more = f" and {len(left) - NAMED} more" if len(left) > NAMED else ""
    assert warning.message.startswith(
        f"The sandbox had ended, so {len(left)} of the {count} files to retrieve were not: {names}{more}. ")
    assert warning.code == "TOLVA-CUA-DESKTOP"
    assert set(after) == {FIRST_QUESTION[kind]} and len(after) <= SENDS_OF_ONE_REQUEST


@pytest.mark.parametrize(("count", "ends_after"), [
    (3, 0),   # ended before the first read: nothing stored, every file named
    (5, 2),
    (4, 4),   # ended after the last file: no read finds it, no warning
    (14, 1),  # more files left than the warning names
])
def test_a_sandbox_that_ends_midway_stops_the_retrieval_and_names_the_files_left(provider, tmp_path, count,
                                                                                  ends_after):
    urls, warnings, after = retrieve(provider, tmp_path, count, ends_after)
    check(provider.kind.name, urls, warnings, after, count, ends_after)


def test_thousands_of_files_left_are_one_warning_and_no_request(provider, tmp_path):
    urls, warnings, after = retrieve(provider, tmp_path, 2000, ends_after=3)
    check(provider.kind.name, urls, warnings, after, 2000, ends_after=3)
    (warning,) = warnings
    assert "and 1987 more." in warning.message


@share(6, deadline=None)
@given(data=st.data())
def test_each_file_is_stored_warned_of_alone_or_named_among_those_left(provider, tmp_path, data):
    count = data.draw(st.integers(1, 6), label="count")
    ends_after = data.draw(st.none() | st.integers(0, count), label="ends_after")
    missing = data.draw(st.sets(st.integers(0, count - 1)), label="missing")
    urls, warnings, after = retrieve(provider, tmp_path, count, ends_after, missing)
    check(provider.kind.name, urls, warnings, after, count, ends_after, missing)
