import pytest


@pytest.fixture(scope="session")
def rtt():
    """The test-only module that exercises the C++/asyncio bridge."""
    from tolva_computer_use import _runtime_testing
    return _runtime_testing
