"""How many cases a property draws: a share of the loaded profile's count (tests/conftest.py), so that
a longer run (TOLVACU_HYPOTHESIS_PROFILE=long) draws more of each and scripts/asan's fewer."""
from hypothesis import settings

# The suite's profile's count, of which a property names its share.
SUITE_EXAMPLES = 60


def share(examples, **more):
    """Settings drawing `examples` cases under the suite's profile, scaled with the loaded one."""
    return settings(max_examples=max(1, settings.default.max_examples * examples // SUITE_EXAMPLES), **more)
