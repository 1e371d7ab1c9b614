"""A remote sandbox's files are outside input: both providers read one up to the setting
read_file_max_bytes and refuse a larger one with the host desktop's DesktopError, its size asked of the
service first, the read cut once past the bound when the size said less. Each case runs against both
stand-ins with the real SDKs."""
import asyncio
import contextlib
import os
import types

import pytest

from tolva_computer_use.errors import DesktopError

from support.remote_providers import E2B, OpenSandbox
from support.waiting import wait_for

BOUND = 1000


def too_large(size):
    return (f"The file is too large to read: {size} bytes, over the bound of {BOUND} bytes "
            "(the setting read_file_max_bytes).")


def understate_sizes(provider, sandbox):
    """The service's answer on a file's size says 0 bytes, as for a file that grew since it was asked."""
    files = sandbox._sandbox.files
    if provider.kind is E2B:
        files.get_info = lambda path, *args, **kwargs: types.SimpleNamespace(size=0)
    else:
        original = files.get_file_info

        async def zero_sizes(paths):
            return {path: info.model_copy(update={"size": 0}) for path, info in (await original(paths)).items()}
        files.get_file_info = zero_sizes


@pytest.mark.parametrize(("size", "understated", "refusal"), [
    (BOUND, False, None),
    (0, False, None),
    (BOUND + 1, False, too_large(BOUND + 1)),
    (5000, False, too_large(5000)),
    # The size said nothing of it: the read itself stops past the bound.
    (BOUND, True, None),
    (5000, True, too_large(f"more than {BOUND}")),
])
def test_a_file_past_the_bound_is_refused_and_one_within_it_read_whole(provider, size, understated, refusal):
    sandbox = provider.make(read_file_max_bytes=BOUND)
    content = bytes(range(256)) * (size // 256) + bytes(size % 256)

    async def main():
        await sandbox.provision()
        try:
            await sandbox.write_file("/tmp/file.bin", content)
            if understated:
                understate_sizes(provider, sandbox)
            try:
                return await sandbox.read_file("/tmp/file.bin")
            except DesktopError as refused:
                return refused
        finally:
            await sandbox.destroy()

    got = asyncio.run(main())
    if refusal is None:
        assert got == content
    else:
        assert isinstance(got, DesktopError) and str(got) == refusal


# The stand-ins' chunk of a paced read: past the bound, so the read is cut within the first, and the
# OpenSandbox SDK's own chunk, which it fills before it hands one on.
CHUNK = 64 * 1024


def test_a_read_cut_past_the_bound_fetches_no_more_of_the_file(provider):
    """The file is several chunks long and its size understated: the stand-in serves a chunk and
    sends the next only once the reader has had the time to go away, which a cut read has. (The
    size served is what went on the wire: E2B's is compressed.)"""
    sandbox = provider.make(read_file_max_bytes=BOUND)
    content = os.urandom(5 * CHUNK)  # as long on the wire, compressed or not

    async def main():
        await sandbox.provision()
        try:
            await sandbox.write_file("/tmp/file.bin", content)
            understate_sizes(provider, sandbox)
            provider.service.paced_reads = CHUNK
            with pytest.raises(DesktopError) as refused:
                await sandbox.read_file("/tmp/file.bin")
            return str(refused.value)
        finally:
            await sandbox.destroy()

    assert asyncio.run(main()) == too_large(f"more than {BOUND}")
    ((size, served),) = provider.service.file_reads
    assert served == CHUNK < size


@pytest.mark.parametrize("provider", [OpenSandbox], indirect=True, ids=["opensandbox"])
def test_a_read_cancelled_midway_has_closed_its_response_when_it_ends(provider):
    """The reader has taken a chunk and waits for the next when its caller cancels it: the response
    is closed before the cancellation reaches the caller, and the stand-in sends no more."""
    sandbox = provider.make()
    content = os.urandom(5 * CHUNK)  # as long on the wire, compressed or not

    async def main():
        await sandbox.provision()
        try:
            await sandbox.write_file("/tmp/file.bin", content)
            provider.service.paced_reads = CHUNK
            files = sandbox._sandbox.files
            original, taken, closed = files.read_bytes_stream, asyncio.Event(), []

            class Stream:
                """The SDK's stream behind an iterator that notes its aclose: what the kit
                closes is seen, whatever the SDK's own generator closes by itself."""

                def __init__(self, chunks, path):
                    self.chunks, self.path, self.steps = chunks, path, 0

                def __aiter__(self):
                    return self

                async def __anext__(self):
                    self.steps += 1
                    if self.steps == 2:
                        taken.set()
                    return await self.chunks.__anext__()

                async def aclose(self):
                    await self.chunks.aclose()
                    closed.append(self.path)

            async def read_bytes_stream(path, **options):
                return Stream(await original(path, **options), path)
            files.read_bytes_stream = read_bytes_stream
            reading = asyncio.ensure_future(sandbox.read_file("/tmp/file.bin"))
            await asyncio.wait_for(taken.wait(), 60)
            reading.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await reading
            closed_at_end = list(closed)
            await wait_for(lambda: provider.service.file_reads, "the stand-in's end of the read")
            return reading.cancelled(), closed_at_end
        finally:
            await sandbox.destroy()

    assert asyncio.run(main()) == (True, ["/tmp/file.bin"])
    assert provider.service.file_reads == [(len(content), CHUNK)]
