"""The artifact store contract: what every store has, and the defaults of a store without trajectories."""
import inspect

import pytest

from tolva_computer_use.artifact.base import BaseArtifact
from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.artifact.minio import MinIOArtifact

SAVES = {
    "save_screenshot": ("s1", 0, b"png"),
    "save_file": ("s1", "/tmp/a", b"data"),
    "save_recording": ("s1", b"webm", "webm"),
}
HISTORY = {
    "save_history": ("s1", b"[]"),
    "load_history": ("file:///x/s1/history.json",),
    "delete_history": ("file:///x/s1/history.json",),
}


class Screenshots(BaseArtifact):
    """A store written by a caller: the three saves, no trajectories."""

    async def save_screenshot(self, session_id, seq, data):
        return f"mem://{session_id}/{seq}"

    async def save_file(self, session_id, path, data):
        return f"mem://{session_id}/files/{path}"

    async def save_recording(self, session_id, data, ext):
        return f"mem://{session_id}/recording.{ext}"


class MoreScreenshots(Screenshots):
    pass


def test_the_package_module_exports_nothing():
    import tolva_computer_use.artifact as package

    assert package.__doc__
    assert not [n for n in vars(package) if not n.startswith("_") and n not in {"base", "local", "minio"}]


def test_the_contract_members_and_their_signatures():
    assert BaseArtifact.supports_history is False
    for name, args in {**SAVES, **HISTORY}.items():
        method = getattr(BaseArtifact, name)
        assert inspect.iscoroutinefunction(method), name
        assert len(inspect.signature(method).parameters) == 1 + len(args), name
    assert BaseArtifact.__abstractmethods__ == frozenset(SAVES)


@pytest.mark.parametrize("missing", sorted(SAVES))
def test_a_store_lacking_a_save_cannot_be_instantiated(missing):
    body = {name: getattr(Screenshots, name) for name in SAVES if name != missing}
    incomplete = type("Incomplete", (BaseArtifact,), body)
    with pytest.raises(TypeError, match=missing):
        incomplete()


@pytest.mark.parametrize("store_class", [Screenshots, MoreScreenshots])
@pytest.mark.parametrize("operation", sorted(HISTORY))
def test_history_defaults_raise_when_awaited_naming_the_stores_own_class(store_class, operation, run):
    store = store_class()
    assert store.supports_history is False
    pending = getattr(store, operation)(*HISTORY[operation])  # calling alone raises nothing
    with pytest.raises(NotImplementedError) as info:
        run(pending)
    assert str(info.value) == f"{store_class.__name__} does not support {operation}()"


def test_a_class_registered_with_the_contract_counts_as_a_store():
    class Duck:
        supports_history = False

    BaseArtifact.register(Duck)
    assert isinstance(Duck(), BaseArtifact)


def test_the_kits_stores_keep_trajectories():
    for store_class in (LocalArtifact, MinIOArtifact):
        assert issubclass(store_class, BaseArtifact)
        assert store_class.supports_history is True
        assert not store_class.__abstractmethods__
