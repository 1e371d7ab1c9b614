"""The sandbox contract as a Python application meets it: subclassing, the abstract members, the
working defaults and the refusals of the optional operations; and the provisioning attempt aids."""
import asyncio
import inspect
import re

import pytest

from tolva_computer_use.sandbox import base
from tolva_computer_use.sandbox.base import BaseSandbox

from support.failures import ProviderFailure as Failure

ABSTRACT = {
    "provision", "destroy", "get_environment", "get_dimensions", "screenshot", "click", "double_click",
    "right_click", "scroll", "type", "keypress", "move", "drag", "wait", "left_mouse_down", "left_mouse_up",
    "get_current_url", "stream_url",
}


def complete_namespace(log):
    """Overrides of every abstract member, as an application's provider writes them."""
    async def record(self, *args, **kwargs):
        log.append(args)

    ns = {name: record for name in ABSTRACT - {"stream_url"}}
    ns["stream_url"] = property(lambda self: "https://view.example/vnc.html")
    return ns


@pytest.fixture
def Desktop():
    log = []
    cls = type("Desktop", (BaseSandbox,), complete_namespace(log))
    cls.log = log
    return cls


def test_the_contract_is_an_abstract_base_with_eighteen_abstract_members():
    assert BaseSandbox.__abstractmethods__ == ABSTRACT
    with pytest.raises(TypeError):
        BaseSandbox()


@pytest.mark.parametrize("missing", sorted(ABSTRACT))
def test_a_subclass_that_leaves_out_any_abstract_member_cannot_be_instantiated(missing):
    ns = complete_namespace([])
    del ns[missing]
    cls = type("Partial", (BaseSandbox,), ns)
    with pytest.raises(TypeError, match=missing):
        cls()


def test_a_python_subclass_works_through_its_overrides(Desktop, run):
    sandbox = Desktop()
    run(sandbox.click(3, 4))
    assert Desktop.log == [(3, 4)]
    assert sandbox.stream_url == "https://view.example/vnc.html"


def test_the_defaults_of_a_subclass_that_overrides_nothing_optional(Desktop, run):
    sandbox = Desktop()
    assert (sandbox.supports_persistence, sandbox.sandbox_id, sandbox.deletes_snapshots) == (False, None, True)
    assert sandbox.model_dump() == {"type": "Desktop"}
    first, second = sandbox.extra_tools(), sandbox.extra_tools()
    first.append("tool")
    assert (second, sandbox.extra_tools()) == ([], [])
    for timeout in ((), (0,), (-5.0,)):
        assert run(sandbox.wait_for_stream_ready(*timeout)) is True


REFUSALS = [
    ("snapshot", ()),
    ("resume_from", ("ref-1",)),
    ("resume_from", ("ref-1", "checkpoint")),
    ("delete_snapshot", (None,)),
    ("read_file", ("/etc/hosts",)),
    ("write_file", ("relative", 42)),
    ("run_command", ("ls",)),
    ("get_cursor_position", ()),
]


@pytest.mark.parametrize(("operation", "args"), REFUSALS)
def test_optional_operations_refuse_naming_the_most_derived_class(Desktop, run, operation, args):
    Derived = type("DerivedDesktop", (Desktop,), {})
    for cls in (Desktop, Derived):
        with pytest.raises(NotImplementedError) as refused:
            run(getattr(cls(), operation)(*args))
        assert str(refused.value) == f"{cls.__name__} does not support {operation}()"


def test_release_ref_refuses_with_the_delete_snapshot_text(Desktop, run):
    for args in (("ref",), ("ref", "snapshot"), ("ref", "other")):
        with pytest.raises(NotImplementedError, match=re.escape("Desktop does not support delete_snapshot()")):
            run(Desktop().release_ref(*args))


def test_release_ref_awaits_the_subclass_delete_snapshot_once_whatever_the_kind(Desktop, run):
    deleted = []

    class Deleting(Desktop):
        async def delete_snapshot(self, ref):
            await asyncio.sleep(0)
            deleted.append(ref)

    sandbox = Deleting()
    assert run(sandbox.release_ref("snap-1")) is None
    assert run(sandbox.release_ref("snap-2", kind="volume")) is None
    assert deleted == ["snap-1", "snap-2"]


def test_release_ref_passes_the_failure_of_delete_snapshot_unchanged(Desktop, run):
    class Failing(Desktop):
        async def delete_snapshot(self, ref):
            raise LookupError(ref)

    with pytest.raises(LookupError, match="snap-9"):
        run(Failing().release_ref("snap-9"))


def test_the_default_methods_are_coroutine_functions_asyncio_runs(Desktop):
    sandbox = Desktop()
    for name in ("release_ref", "wait_for_stream_ready", "snapshot", "read_file"):
        assert inspect.iscoroutinefunction(getattr(BaseSandbox, name)), name
    coroutine = sandbox.wait_for_stream_ready()
    assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
    assert asyncio.run(coroutine) is True
    assert str(inspect.signature(BaseSandbox.release_ref)) == "(self, ref, kind='snapshot')"
    assert str(inspect.signature(BaseSandbox.click)) == "(self, x, y, button='left')"


def test_the_members_keep_the_contract_order():
    members = [name for name in vars(BaseSandbox) if not name.startswith("_")]
    assert members == [
        "deletes_snapshots", "model_dump", "provision", "destroy", "supports_persistence", "sandbox_id", "snapshot",
        "resume_from", "delete_snapshot", "release_ref", "get_environment", "get_dimensions", "screenshot", "click",
        "double_click", "right_click", "scroll", "type", "keypress", "move", "drag", "wait", "left_mouse_down",
        "left_mouse_up", "get_current_url", "stream_url", "wait_for_stream_ready", "read_file", "write_file",
        "run_command", "get_cursor_position", "extra_tools",
    ]


# ---- provisioning attempt aids -----------------------------------------------------------------


def test_attempt_tags_are_new_uuid_hex_under_the_tag_key():
    first, second = base.new_attempt_tag(), base.new_attempt_tag()
    assert base.ATTEMPT_TAG_KEY == "tolvacu-attempt"
    assert (base.REAP_POLL_ATTEMPTS, base.REAP_POLL_INTERVAL_SECONDS) == (3, 1.0)
    for tag in (first, second):
        assert list(tag) == ["tolvacu-attempt"]
        assert re.fullmatch(r"[0-9a-f]{32}", tag["tolvacu-attempt"])
    assert first != second


@pytest.mark.parametrize(("exc", "may_have_left"), [
    *[(Failure(status_code=s), False) for s in (400, 401, 403, 404, 429, 499)],
    *[(Failure(status_code=s), True) for s in (408, 500, 503, 399)],
    (Failure("404: not found"), False),
    (Failure("  429 : slow down"), False),
    (Failure("408: timeout"), True),
    (Failure("create failed with 404: gone"), True),
    (Failure("no status here"), True),
    (asyncio.CancelledError(), True),
    (Failure("404: text", response={"Error": {}}), True),
    (Failure("404: text", response={"ResponseMetadata": {}}), True),
    (Failure("500: x", response={"ResponseMetadata": {"HTTPStatusCode": 403}}), False),
    (Failure("403: denied", status_code="500"), False),
    (Failure("status", status_code="404"), True),
])
def test_whether_a_failed_create_may_have_left_a_sandbox(exc, may_have_left):
    assert base.create_may_have_left_sandbox(exc) is may_have_left


@pytest.mark.parametrize(("results", "calls", "slept"), [
    ([[], [], []], 3, [1.0, 1.0]),
    ([["sbx-1"]], 1, []),
    ([[], ["sbx-2"]], 2, [1.0]),
])
def test_the_orphan_search_looks_up_to_three_times_a_second_apart(pauses, results, calls, slept):
    made = []

    async def lookup(result):
        return result

    def find_and_kill():
        made.append(1)
        return lookup(results[len(made) - 1])

    found = asyncio.run(base.poll_for_orphans(find_and_kill))
    assert found is results[calls - 1]
    assert (len(made), pauses) == (calls, slept)


def test_the_orphan_search_stops_at_a_failing_lookup(pauses):
    made = []

    async def find_and_kill():
        made.append(1)
        if len(made) == 2:
            raise ConnectionError("listing failed")
        return []

    with pytest.raises(ConnectionError, match="listing failed"):
        asyncio.run(base.poll_for_orphans(find_and_kill))
    assert (len(made), pauses) == (2, [1.0])
