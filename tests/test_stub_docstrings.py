"""The installed stubs document the public API, as an editor shows it on hover.

Starting from the package's `__all__`, the walk follows every annotation of the public functions,
methods, properties and attributes (and the bases of each class) to the classes of the kit they
name: the stream that `run` returns, the session and its accessors, the provider contracts that
the registration functions take. Each class and public function it reaches has a docstring that
names every parameter; its Args and Attributes sections name only what exists, and its Raises
section only exceptions that exist.
"""
import ast
import builtins
import importlib
import re
from pathlib import Path

import pytest

PACKAGE = "tolva_computer_use"
ROOT = Path(importlib.import_module(PACKAGE).__file__).parent


def stub_path(module):
    path = ROOT.joinpath(*module.split(".")[1:])
    return path / "__init__.pyi" if path.is_dir() else path.with_suffix(".pyi")


class StubModule:
    """A stub's module-level definitions and the names it imports from the kit."""

    def __init__(self, module):
        self.name = module
        self.tree = ast.parse(stub_path(module).read_text(encoding="utf-8"))
        self.defs, self.imports = {}, {}
        for node in self.tree.body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                self.defs[node.name] = node
            elif isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
                self.defs[node.targets[0].id] = node  # a type alias, or __all__
            elif isinstance(node, ast.ImportFrom) and node.module.partition(".")[0] == PACKAGE:
                for alias in node.names:
                    self.imports[alias.asname or alias.name] = (node.module, alias.name)


MODULES = {}


def stub_module(name):
    if name not in MODULES:
        MODULES[name] = StubModule(name)
    return MODULES[name]


def is_module(name):
    path = ROOT.joinpath(*name.split(".")[1:])
    return path.is_dir() or path.with_suffix(".pyi").is_file()


def resolve(module, name):
    """(module, node) that defines `name` as seen from `module`, following the kit's imports; None
    for a name from elsewhere and for a module."""
    stub = stub_module(module)
    if name in stub.defs:
        return module, stub.defs[name]
    if name in stub.imports:
        source, original = stub.imports[name]
        if not is_module(f"{source}.{original}"):
            return resolve(source, original)
    return None


def named(expression):
    """The plain names an annotation or an alias refers to."""
    return [n.id for n in ast.walk(expression) if isinstance(n, ast.Name)] if expression is not None else []


def is_public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def annotations_of(function):
    a = function.args
    every = [*a.posonlyargs, *a.args, *a.kwonlyargs, *filter(None, (a.vararg, a.kwarg))]
    return [p.annotation for p in every] + [function.returns]


def parameters_of(function):
    a = function.args
    every = [*a.posonlyargs, *a.args, *a.kwonlyargs, *filter(None, (a.vararg, a.kwarg))]
    return [p.arg for p in every if p.arg not in ("self", "cls")]


def is_class_var(node):
    return "ClassVar" in ast.unparse(node.annotation)


def is_settings_class(node):
    return any(ast.unparse(b).endswith("BaseSettings") for b in node.bases)


def exported_keys():
    """The qualified names of what the package exports: what a caller builds itself."""
    exported = ast.literal_eval(stub_module(PACKAGE).defs["__all__"].value)
    return {f"{module}.{node.name}" for module, node in map(lambda n: resolve(PACKAGE, n), exported)}


EXPORTED = exported_keys()


def walk_public_api():
    """Every class and public function the package's names reach: qualified name to
    (module, node, owning class or None). The constructors of the classes the package does not
    export (the kit builds those, or a provider subclasses them) are not followed."""
    exported = ast.literal_eval(stub_module(PACKAGE).defs["__all__"].value)
    reached = {}
    pending = [(PACKAGE, name) for name in exported]
    while pending:
        found = resolve(*pending.pop())
        if found is None:
            continue
        module, node = found
        if isinstance(node, ast.Assign):
            pending += [(module, n) for n in named(node.value)]
            continue
        key = f"{module}.{node.name}"
        if key in reached:
            continue
        reached[key] = (module, node, None)
        if isinstance(node, ast.ClassDef):
            pending += [(module, n) for b in node.bases for n in named(b)]
            for member in node.body:
                if isinstance(member, ast.AnnAssign) and is_public(member.target.id):
                    pending += [(module, n) for n in named(member.annotation)]
                elif isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)) and is_public(member.name):
                    if not member.name.startswith("__"):
                        reached[f"{key}.{member.name}"] = (module, member, node)
                    if member.name != "__init__" or key in EXPORTED:
                        pending += [(module, n) for a in annotations_of(member) for n in named(a)]
        else:
            pending += [(module, n) for a in annotations_of(node) for n in named(a)]
    return reached


PUBLIC = walk_public_api()
SECTION = re.compile(r"^(Args|Attributes|Raises|Returns):$")
ENTRY = re.compile(r"^ {4}([\w.]+)(?: \(.*?\))?:")


def sections(doc):
    """{section: [entry names]} of a Google-style docstring."""
    out, current = {}, None
    for line in doc.splitlines():
        if SECTION.match(line):
            current = out.setdefault(line[:-1], [])
        elif line and not line.startswith(" "):
            current = None
        elif current is not None and (entry := ENTRY.match(line)):
            current.append(entry.group(1))
    return out


def mentions(doc, name):
    return re.search(rf"(?<![\w.]){re.escape(name)}(?!\w)", doc) is not None


def kit_errors():
    tree = stub_module(f"{PACKAGE}.errors").tree
    return {n.name for n in tree.body if isinstance(n, ast.ClassDef)}


def is_exception_name(name):
    if name in kit_errors():
        return True
    module, _, attr = name.rpartition(".")
    try:
        value = getattr(importlib.import_module(module), attr) if module else getattr(builtins, name)
    except (ImportError, AttributeError):
        return False
    return isinstance(value, type) and issubclass(value, BaseException)


def test_the_walk_reaches_what_the_public_api_hands_out():
    # The classes a caller meets only through what the exported names return or take.
    reached = {key.rpartition(".")[2] for key, (_, node, owner) in PUBLIC.items() if owner is None}
    assert {
        "StreamClient", "Session", "TaskAccessor", "DesktopAccessor", "SandboxAccessor", "StreamAccessor",
        "TakeoverAccessor", "BaseAgent", "BaseSandbox", "BaseArtifact", "AgentRunner", "AgentSession",
    } <= reached


@pytest.mark.parametrize("key", sorted(PUBLIC))
def test_every_public_class_and_function_says_what_it_does_and_names_its_parameters(key):
    module, node, owner = PUBLIC[key]
    doc = ast.get_docstring(node)
    assert doc and doc.strip(), f"{key}: no docstring"
    found = sections(doc)
    if isinstance(node, ast.ClassDef):
        init = next((m for m in node.body if isinstance(m, ast.FunctionDef) and m.name == "__init__"), None)
        params = parameters_of(init) if init is not None else []
        attributes = [m.target.id for m in node.body if isinstance(m, ast.AnnAssign)]
        # A settings model's fields are documented one by one in docs/settings.md.
        must_name = (params if key in EXPORTED else []) + ([] if is_settings_class(node) else [
            m.target.id for m in node.body
            if isinstance(m, ast.AnnAssign) and is_public(m.target.id) and not is_class_var(m)])
        assert set(found.get("Args", [])) <= set(params), f"{key}: Args names no parameter of __init__"
        assert set(found.get("Attributes", [])) <= set(attributes), f"{key}: Attributes names no attribute"
    else:
        must_name = parameters_of(node)
        assert set(found.get("Args", [])) <= set(must_name), f"{key}: Args names no parameter"
        assert "Attributes" not in found, key
    unnamed = [name for name in must_name if not mentions(doc, name)]
    assert unnamed == [], f"{key}: the docstring does not name {unnamed}"


RAISING = [key for key, (_, node, _) in PUBLIC.items() if "Raises" in sections(ast.get_docstring(node) or "")]


@pytest.mark.parametrize("key", sorted(RAISING))
def test_what_a_docstring_says_is_raised_exists(key):
    raised = sections(ast.get_docstring(PUBLIC[key][1]))["Raises"]
    assert raised and [name for name in raised if not is_exception_name(name)] == [], key
