"""docs/settings.md, the settings reference the README links, against the settings class: every
setting, its variable, its type and its default, in the class's order."""

import re
import types
import typing
from pathlib import Path

from tolva_computer_use import TolvaComputerUseConfig

REFERENCE = Path(__file__).resolve().parents[1] / "docs" / "settings.md"


def type_text(annotation) -> str:
    """The annotation as the page writes it: `str`, `int | None`, `Literal['a', 'b']`, `dict[str, str] | None`."""
    if annotation is type(None):
        return "None"
    if isinstance(annotation, type) and not isinstance(annotation, types.GenericAlias):
        return annotation.__name__
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union:
        return " | ".join(type_text(a) for a in args)
    if origin is typing.Literal:
        return f"Literal[{', '.join(repr(a) for a in args)}]"
    return f"{origin.__name__}[{', '.join(type_text(a) for a in args)}]"


def rows() -> list[list[str]]:
    table = [line for line in REFERENCE.read_text().splitlines() if line.startswith("| `")]
    # A `|` inside a cell is written `\|`.
    return [[cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)[1:-1]] for line in table]


def code(cell: str) -> str:
    match = re.fullmatch(r"`(.*)`", cell)
    assert match, f"not one piece of code: {cell}"
    return match.group(1)


def test_the_reference_names_every_setting_with_its_variable_type_and_default():
    documented = rows()
    fields = TolvaComputerUseConfig.model_fields
    assert [code(row[0]) for row in documented] == list(fields)
    for setting, variable, kind, default, meaning in documented:
        name = code(setting)
        field = fields[name]
        assert code(variable) == f"TOLVACU_{name.upper()}"
        assert code(kind) == type_text(field.annotation), name
        assert code(default) == repr(field.default), name
        assert len(meaning) > 20, name


def test_the_readme_links_the_reference():
    readme = (REFERENCE.parents[1] / "README.md").read_text()
    assert "(docs/settings.md)" in readme
