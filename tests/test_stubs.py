"""The type stubs installed beside the compiled packages describe what those packages expose.

stubtest compares the stubs with the imported modules: names, signatures, defaults and dataclass
fields. What it does not compare (direct bases, enum values, class constants, coroutine
functions, dataclass options, the fields of the settings model) is compared here from the stubs'
syntax. mypy must accept typed code written against the stubs and refuse misuse of them.
"""
import ast
import builtins
import dataclasses
import enum
import importlib
import inspect
import pkgutil
import subprocess
import sys
import textwrap
import typing
from pathlib import Path

import pytest

PACKAGES = ("tolva_computer_use", "tolvallm_core", "tolva_observability")
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def installed_stubs():
    """(module name, stub path) of every stub installed in the packages' directories."""
    out = []
    for package in PACKAGES:
        root = Path(importlib.import_module(package).__file__).parent
        for path in sorted(root.rglob("*.pyi")):
            parts = path.relative_to(root.parent).with_suffix("").parts
            if parts[-1] == "__init__":
                parts = parts[:-1]
            out.append((".".join(parts), path))
    return out


STUBS = installed_stubs()


def run_python_module(args, cwd):
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600, check=False
    )


# ---- where the stubs are installed ----------------------------------------------------------------


@pytest.mark.parametrize("package", PACKAGES)
def test_each_package_ships_its_stub_and_typed_marker_beside_the_extension(package):
    root = Path(importlib.import_module(package).__file__).parent
    assert (root / "__init__.pyi").is_file()
    assert (root / "py.typed").is_file()


@pytest.mark.parametrize("name", [name for name, _ in STUBS])
def test_a_stub_directory_does_not_shadow_the_compiled_module(name):
    module = importlib.import_module(name)
    if "." in name:
        # Created by the package's own import finder, not found as a namespace package among the
        # stub directories.
        assert module.__spec__.loader in sys.meta_path, module.__spec__
    else:
        assert module.__file__.endswith(".so")


def test_every_loaded_module_of_the_packages_has_a_stub():
    # The packages create most submodules as they load; this one only on its first import.
    importlib.import_module("tolva_observability.logs.regex_pii_logger_handler")
    loaded = {name for name in sys.modules if name.partition(".")[0] in PACKAGES}
    assert loaded - {name for name, _ in STUBS} == set()


def registered_submodules(package):
    """Every submodule the package's import finder can create, lazy ones included."""
    importlib.import_module(package)
    (finder,) = [f for f in sys.meta_path if type(f).__module__ == package]
    return {name for name, _ in pkgutil.iter_importer_modules(finder, package + ".")}


@pytest.mark.parametrize("package", PACKAGES)
def test_every_module_a_package_can_create_has_a_stub(package):
    # Test helpers live in the test suite's own extension (tolva_testing), which ships neither
    # in the wheel nor with stubs: a shipped package holds typed modules only.
    registered = registered_submodules(package)
    assert registered and registered - {name for name, _ in STUBS} == set()


# ---- stubtest -------------------------------------------------------------------------------------


def test_stubtest_finds_the_stubs_consistent_with_the_modules(tmp_path):
    result = run_python_module(["mypy.stubtest", "--concise", "--allowlist", str(ALLOWLIST), *PACKAGES], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# ---- what stubtest leaves unchecked -------------------------------------------------------------

ANNOTATION_NAMES = {**vars(builtins), **vars(typing)}


def decorator_name(node):
    return ast.unparse(node.func if isinstance(node, ast.Call) else node).rpartition(".")[2]


def check_coroutine_functions(body, owner, where):
    for node in body:
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        if any(decorator_name(d) == "property" for d in node.decorator_list):
            continue
        function = inspect.getattr_static(owner, node.name)
        if isinstance(function, (classmethod, staticmethod)):
            function = function.__func__
        stub_async = isinstance(node, ast.AsyncFunctionDef)
        assert inspect.iscoroutinefunction(function) == stub_async, f"{where}.{node.name}: async in stub: {stub_async}"


def check_settings_fields(node, cls, where):
    # A pydantic model's fields are no class attributes, so stubtest sees neither their names nor
    # their types nor their defaults.
    stub_fields = {n.target.id: n for n in node.body if isinstance(n, ast.AnnAssign)}
    assert list(stub_fields) == list(cls.model_fields), where
    for name, field in stub_fields.items():
        info = cls.model_fields[name]
        assert eval(ast.unparse(field.annotation), ANNOTATION_NAMES) == info.annotation, f"{where}.{name}"
        if isinstance(field.value, ast.Call):
            for keyword in field.value.keywords:
                assert getattr(info, keyword.arg) == ast.literal_eval(keyword.value), f"{where}.{name}"
        else:
            assert info.default == ast.literal_eval(field.value), f"{where}.{name}"


def check_class(node, cls, where):
    stub_bases = [ast.unparse(b).rpartition(".")[2] for b in node.bases]
    assert stub_bases == [b.__name__ for b in cls.__bases__ if b is not object], where

    # The metaclass is a name, not a literal; stubtest compares it.
    keywords = {k.arg: ast.literal_eval(k.value) for k in node.keywords if k.arg != "metaclass"}
    if issubclass(cls, BaseException) and hasattr(cls, "_abstract"):
        assert vars(cls)["_abstract"] == keywords.get("abstract", False), where

    decorators = [d for d in node.decorator_list if decorator_name(d) == "dataclass"]
    assert dataclasses.is_dataclass(cls) == bool(decorators), where
    if decorators:
        given = {k.arg: ast.literal_eval(k.value) for k in getattr(decorators[0], "keywords", [])}
        for option, default in {"frozen": False, "kw_only": False, "eq": True, "order": False}.items():
            assert getattr(cls.__dataclass_params__, option) == given.get(option, default), f"{where}: {option}"

    if issubclass(cls, enum.Enum):
        members = {t.id: ast.literal_eval(n.value) for n in node.body if isinstance(n, ast.Assign) for t in n.targets}
        assert members == {m.name: m.value for m in cls}, where

    if hasattr(cls, "model_fields"):
        check_settings_fields(node, cls, where)
    else:
        # Class constants written out in the stub (error codes, dataclass defaults).
        for n in node.body:
            if isinstance(n, ast.AnnAssign) and isinstance(n.value, ast.Constant) and n.value.value is not ...:
                assert getattr(cls, n.target.id) == n.value.value, f"{where}.{n.target.id}"

    check_coroutine_functions(node.body, cls, where)


@pytest.mark.parametrize(("name", "path"), STUBS, ids=[name for name, _ in STUBS])
def test_the_stub_states_bases_enum_values_constants_and_coroutines_as_the_module_has_them(name, path):
    module = importlib.import_module(name)
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            check_class(node, getattr(module, node.name), f"{name}.{node.name}")
    check_coroutine_functions(tree.body, module, name)


# ---- type checking code that uses the kit -------------------------------------------------------

TYPED_USE = """
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.errors import ConfigError, InvalidResumeTokenError


    def settings() -> TolvaComputerUseConfig:
        config = TolvaComputerUseConfig(sandbox="e2b", max_steps=10, task_timeout=120.0, log_format="console")
        try:
            config.validate_for_sandbox()
        except ConfigError as error:
            code: str = error.code
            detail: dict[str, str] = error.debug_info
            print(code, error.message, detail)
        return config


    def sandbox_of(raw: str) -> tuple[str, int]:
        from tolva_computer_use.types import ResumeToken

        try:
            token = ResumeToken.from_json(raw)
        except InvalidResumeTokenError as error:
            raise ValueError(error.message) from error
        width, height = token.dimensions
        return token.sandbox_ref, width * height


    from tolva_computer_use.artifact.base import BaseArtifact


    class MemoryStore(BaseArtifact):
        async def save_screenshot(self, session_id: str, seq: int, data: bytes) -> str:
            return f"mem://{session_id}/{seq}"

        async def save_file(self, session_id: str, path: str, data: bytes) -> str:
            return f"mem://{session_id}{path}"

        async def save_recording(self, session_id: str, data: bytes, ext: str) -> str:
            return f"mem://{session_id}/recording.{ext}"


    async def keep(store: BaseArtifact, png: bytes) -> str:
        uri: str = await store.save_screenshot("s1", 0, png)
        if store.supports_history:
            await store.delete_history(await store.save_history("s1", b"[]"))
        return uri


    from tolva_computer_use.agent._takeover import TakeoverPolicy, _now, handle_takeover
    from tolva_computer_use.agent.base import BaseAgent
    from tolva_computer_use.agent.openai_agent import OpenAIAgent
    from tolva_computer_use.types import RunContext, TaskEvent


    class EchoAgent(BaseAgent):
        supports_trajectory_persistence = False

        async def run(self, ctx: RunContext) -> None:
            if TakeoverPolicy(settings().stuck_patterns()).is_stuck(ctx.session.prompt):
                await handle_takeover(ctx, "AGENT_REQUESTED")
            await ctx.event_queue.put(TaskEvent("TASK_COMPLETED", ctx.session.task_id, _now()))


    def agents() -> list[BaseAgent]:
        return [EchoAgent(), OpenAIAgent(settings())]


    from tolva_computer_use.session.session import Session
    from tolva_computer_use.types import TakeoverState, TaskResult


    async def layer2(session: Session) -> TaskResult:
        await session.sandbox.prepare()
        png: bytes = await session.desktop.screenshot()
        await session.desktop.click(10, 20, button="right", count=2)
        await session.desktop.scroll("down", 3, at=(100, 200))
        task = await session.task.create("Open Firefox")
        async for event in session.stream.task(task.task_id):
            if event.event_type == "TAKEOVER_STARTED" and session.takeover.state is TakeoverState.RUNNING:
                await session.takeover.resume(task.task_id, message="go on")
        uri: str = await session.sandbox.upload_screenshot(png)
        print(uri, session.resume_token)
        return await session.task.wait(task.task_id, timeout=60.0)


    from tolva_computer_use import TakeoverContext, TakeoverResponse, TolvaComputerUseClient, TolvaComputerUseConfig


    def answer(context: TakeoverContext) -> TakeoverResponse:
        return TakeoverResponse(resume=context.reason != "CALLER_INITIATED", message="done")


    async def layer1(client: TolvaComputerUseClient) -> TaskResult | None:
        stream = await client.run("Open Firefox", timeout=60, on_takeover_needed=answer)
        async for event in stream:
            if event.event_type == "TASK_COMPLETED":
                return event.result
        async with await client.run("again") as again:
            print(again.task_id, again.stream_url)
        return await client.run_once("Open Firefox", resume_from="", disposition="snapshot")


    async def client_layer2(client: TolvaComputerUseClient) -> TaskResult:
        async with client.session(disposition="snapshot") as session:
            result = await layer2(session)
        if session.resume_token is not None:
            await client.release(session.resume_token)
        return result


    def plain() -> str:
        client = TolvaComputerUseClient(TolvaComputerUseConfig(sandbox="local"))
        return client.run_sync("Open Firefox").status
"""

MISUSE = """
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.types import ResumeToken

    TolvaComputerUseConfig(max_steps="ten")  # refused
    TolvaComputerUseConfig(log_format="xml")  # refused


    def provider(token: ResumeToken) -> int:
        return token.provider  # refused


    from tolva_computer_use.artifact.base import BaseArtifact
    from tolva_computer_use.artifact.local import LocalArtifact

    BaseArtifact()  # refused


    async def save(store: LocalArtifact) -> None:
        await store.save_screenshot("s1", 0, "iVBORw0KGgo=")  # refused


    from tolva_computer_use.agent.base import BaseAgent
    from tolva_computer_use.agent.openai_agent import OpenAIAgent

    BaseAgent()  # refused
    OpenAIAgent()  # refused


    from tolva_computer_use.session.session import Session


    async def drive(session: Session) -> None:
        await session.desktop.scroll(3, "down")  # refused
        await session.task.create()  # refused


    from tolva_computer_use import TolvaComputerUseClient


    async def misuse(client: TolvaComputerUseClient) -> None:
        await client.run(42)  # refused
        client.run_sync("task", timeout="soon")  # refused
        stream = client.run("not awaited")
        async for event in stream:  # refused
            pass
"""


def run_mypy(tmp_path, name, source):
    path = tmp_path / name
    path.write_text(textwrap.dedent(source).lstrip(), encoding="utf-8")
    result = run_python_module(["mypy", "--strict", "--no-error-summary", path.name], tmp_path)
    return path, result.stdout + result.stderr


def test_typed_code_using_the_kit_type_checks(tmp_path):
    _, output = run_mypy(tmp_path, "typed_use.py", TYPED_USE)
    assert output == ""


def test_misuse_of_the_kit_is_refused_by_the_type_checker(tmp_path):
    path, output = run_mypy(tmp_path, "misuse.py", MISUSE)
    refused = {
        f"{path.name}:{number}:"
        for number, line in enumerate(path.read_text().splitlines(), start=1)
        if line.endswith("# refused")
    }
    flagged = {line.split(" error:")[0] for line in output.splitlines() if " error:" in line}
    assert flagged == refused, output
