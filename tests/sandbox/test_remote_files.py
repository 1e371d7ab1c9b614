"""A remote sandbox's files are outside input: both providers read one up to the setting
read_file_max_bytes and refuse a larger one with the host desktop's DesktopError, its size asked of the
service first, the read cut once past the bound when the size said less. Each case runs against both
stand-ins with the real SDKs."""
import asyncio
import types

import pytest

from tolva_computer_use.errors import DesktopError

from support.remote_providers import E2B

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
        async def no_sizes(paths):
            return {}
        files.get_file_info = no_sizes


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
