"""What the stream tests share: the kit's log lines, as the application's handlers receive them."""
import pytest

from tolvacu_tests_kit_log import captured


@pytest.fixture
def kit_log():
    with captured() as handler:
        yield handler
