import pytest


@pytest.fixture(scope="session")
def rtt():
    """The test extension's module that exercises the C++/asyncio bridge."""
    from tolva_testing import runtime
    return runtime
