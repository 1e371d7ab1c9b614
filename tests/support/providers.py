"""The process-wide registry of providers, as the tests change it."""
import contextlib

from tolva_computer_use import registry


@contextlib.contextmanager
def registry_restored():
    """Yields the process-wide registry; its agents, sandboxes and artifact stores are put back as they
    were when the block ends."""
    reg = registry.get_registry()
    saved = {family: dict(getattr(reg, family)) for family in ("_agents", "_sandboxes", "_artifacts")}
    try:
        yield reg
    finally:
        for family, entries in saved.items():
            getattr(reg, family).clear()
            getattr(reg, family).update(entries)


class Names:
    """`names[name] = factory` registers (or replaces) a factory under `name`."""

    def __init__(self, register):
        self._register = register

    def __setitem__(self, name, factory):
        self._register(name, factory)
