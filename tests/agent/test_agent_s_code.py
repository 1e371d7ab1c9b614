"""The Agent S agent's reader of generated input-automation code: what each code string becomes
(a structured action, a terminal result or nothing), that typed text is the value the code's string
literal holds, that what surrounds a typing is kept on it, and that the code is never run."""

import sys
import textwrap
import warnings

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.agent.agent_s import _parse_pyautogui as parse

P = "pyautogui."


def click(x, y):
    return {"type": "click", "x": x, "y": y, "button": "left"}


def typing(text, **extra):
    return {"type": "type", "text": text, **extra}


def key(*names):
    return {"type": "key", "keys": list(names)}


def point(x, y):
    return {"x": x, "y": y}


# ---- terminal words and code without an action -------------------------------------------------


@pytest.mark.parametrize("code, expected", [
    ("DONE", {"terminal": "DONE"}),
    ("  \n DONE \n\t", {"terminal": "DONE"}),
    ("FAIL\n", {"terminal": "FAIL"}),
    ("done", None),
    ("DONE.", None),
    ("", None),
    ("import pyautogui", None),
    ("import time; time.sleep(1)", None),
    (P + "sleep(1)", None),
    (P + "mouseUp()", None),
    (P + "mouseDown(10, 20); " + P + "mouseUp(30, 40)", None),
    (P + "tripleClick(10, 20)", None),
    (P + "keyDown('shift'); " + P + "keyUp('shift')", None),
    ("import pyautogui as pg; pg.click(10, 20)", None),
    ("gui.pyautogui.click(10, 20)", None),
    ("click(10, 20)", None),
    (P + "dragTo(30, 40)", None),
    (P + "scroll(5)", None),
])
def test_terminal_words_and_code_without_an_action(code, expected):
    assert parse(code) == expected


# ---- pointer actions ----------------------------------------------------------------------------


@pytest.mark.parametrize("code, expected", [
    (P + "click(100, 200)", click(100, 200)),
    (P + "click(100, 200, button='middle')", click(100, 200)),
    (P + "click(100, 200, button='right')", {"type": "right_click", "x": 100, "y": 200}),
    (P + "click(100, 200, 2)", {"type": "double_click", "x": 100, "y": 200}),
    (P + "click(100, 200, clicks=2)", {"type": "double_click", "x": 100, "y": 200}),
    (P + "click(100, 200, clicks=3)", click(100, 200)),
    (P + "doubleClick(5, 6)", {"type": "double_click", "x": 5, "y": 6}),
    (P + "leftClick(x=5, y=6)", click(5, 6)),
    (P + "rightClick(5, 6)", {"type": "right_click", "x": 5, "y": 6}),
    # A keyword beats a position.
    (P + "click(10, 20, x=5)", click(5, 20)),
    # Integer literals as the language writes them; nothing is scaled, negatives pass.
    (P + "click(0x10, -3)", click(16, -3)),
    (P + "click(+0o7, 0b11)", click(7, 3)),
    (P + "click(-1920, 10**2)", None),
    # Names, arithmetic, floats and booleans are no coordinates.
    (P + "click(x, y)", None),
    (P + "click(1 + 2, 3)", None),
    (P + "click(10.5, 3)", None),
    (P + "click(True, 3)", None),
    (P + "click(*point)", None),
    # The click names are tried in a fixed order, whatever the code's; only the first that occurs.
    (P + "rightClick(1, 2); " + P + "click(3, 4)", click(3, 4)),
    (P + "click(a, b); " + P + "rightClick(1, 2)", None),
    # A call counts wherever it stands, also in a branch that never runs.
    ("if False:\n    " + P + "click(7, 8)", click(7, 8)),
    ("def f():\n    return " + P + "click(7, 8)", click(7, 8)),
    (P + "moveTo(10, 20); " + P + "dragTo(30, 40)", {"type": "drag", "path": [point(10, 20), point(30, 40)]}),
    (P + "moveTo(x=-10, y=20)", {"type": "move", "x": -10, "y": 20}),
    (P + "scroll(-3, x=100, y=200)", {"type": "scroll", "x": 100, "y": 200, "scroll_x": 0, "scroll_y": -3}),
    (P + "moveTo(100, 200); " + P + "scroll(5)",
     {"type": "scroll", "x": 100, "y": 200, "scroll_x": 0, "scroll_y": 5}),
    (P + "scroll(2, 1, 2); " + P + "hscroll(-4)", {"type": "scroll", "x": 1, "y": 2, "scroll_x": -4, "scroll_y": 2}),
    (P + "vscroll(9, 1, 2); " + P + "scroll(3, 5, 6)",
     {"type": "scroll", "x": 5, "y": 6, "scroll_x": 0, "scroll_y": 3}),
    (P + "hscroll(clicks=7, x=1, y=2)", {"type": "scroll", "x": 1, "y": 2, "scroll_x": 7, "scroll_y": 0}),
    # A scroll at a point whose amount is no literal is no action, even beside a typing.
    (P + "scroll(n, 1, 2); " + P + "write('hello')", None),
    # Without any point the later rules decide.
    (P + "scroll(3); " + P + "write('hello')", typing("hello")),
])
def test_pointer_actions(code, expected):
    assert parse(code) == expected


def test_an_action_keeps_the_key_order_of_its_kind():
    assert list(parse(P + "scroll(1, 2, 3)")) == ["type", "x", "y", "scroll_x", "scroll_y"]
    assert list(parse(P + "click(1, 2)")) == ["type", "x", "y", "button"]


# ---- typing ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("code, text", [
    # A closing parenthesis, quotes and escapes inside the text are read as the language reads them.
    (P + "write('f(x) = y')", "f(x) = y"),
    (P + "write(')')", ")"),
    (P + """write("it's \\"quoted\\"")""", 'it\'s "quoted"'),
    (P + "write('it\\'s')", "it's"),
    (P + r"write('one\ntwo\tthree\\four')", "one\ntwo\tthree\\four"),
    (P + r"write('caf\u00e9 \N{BULLET} \x41')", "caf\u00e9 \u2022 A"),
    (P + r"write(r'C:\temp\new')", "C:\\temp\\new"),
    (P + "write('''first\nsecond''')", "first\nsecond"),
    (P + "write('con' 'cat')", "concat"),
    (P + "write('')", ""),
    # An interval is no part of the text.
    (P + "write('hello', interval=0.05)", "hello"),
    (P + "typewrite('hello', 0.1)", "hello"),
    (P + "write(message='hello')", "hello"),
    (P + "write(interval=0.1, message='hello')", "hello"),
    # Text put on the clipboard is typed, with or without a semicolon after the copy.
    ("import pyperclip; pyperclip.copy('h\u00e9llo'); " + P + "hotkey('ctrl', 'v')", "h\u00e9llo"),
    ("import pyperclip\npyperclip.copy('h\u00e9llo')\n" + P + "hotkey('ctrl', 'v')", "h\u00e9llo"),
    ("pyperclip.copy(text='a)b')", "a)b"),
])
def test_typed_text_is_the_value_of_the_string_literal(code, text):
    assert parse(code) == typing(text)


@pytest.mark.parametrize("code", [
    P + "write(text)",
    P + "write(f'{text}')",
    P + "write(b'bytes')",
    P + "write('a' + 'b')",
    P + "typewrite(['a', 'b'])",
    "pyperclip.copy(value)",
])
def test_text_that_is_no_string_literal_is_not_typed(code):
    assert parse(code) is None


@pytest.mark.parametrize("code, expected", [
    (P + r"write('C:\Kit\d')", typing(r"C:\Kit\d")),
    ("(" + P + r"write('C:\Kit')", typing(r"C:\Kit")),
    (P + "click(1, 2) if 1 is 1 else None", click(1, 2)),
])
def test_dubious_code_reaches_no_warning_of_the_application(code, expected):
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        filters = list(warnings.filters)
        assert parse(code) == expected
        assert warnings.filters == filters
    assert [str(w.message) for w in heard] == []


@pytest.mark.parametrize("code, expected", [
    # Code that the parser refuses still types its write's text...
    (P + "write('hello') (", typing("hello")),
    (P + "write('a)b', 0.1) +", typing("a)b")),
    ("x = [\n" + P + "write(\"it's\")", typing("it's")),
    ("x = [\n" + P + r"write('tab\there')", typing("tab\there")),
    # ... or, when it holds no well-formed literal, the source between the parentheses.
    (P + "write('it's')", typing("it's")),
    ("(" + P + "write(name)", typing("name")),
    ("(pyperclip.copy('hi');", typing("hi")),
    ("(pyperclip.copy('hi')", None),
    ("(" + P + "hotkey('ctrl', 's')", key("ctrl", "s")),
    ("(" + P + "press('tab')", key("tab")),
    ("(" + P + "press('enter')", key("enter")),
    ("\0" + P + "write('nul')", typing("nul")),
])
def test_code_the_parser_refuses_is_read_from_its_text(code, expected):
    assert parse(code) == expected


@pytest.mark.parametrize("code, expected", [
    # A focusing click, and an Enter press as the line feed that ends the text.
    (P + "click(1, 2); " + P + "write('hello'); " + P + "press('enter')",
     typing("hello\n", enter=True, _focus=point(1, 2))),
    (P + "click(1, 2); " + P + "write('hello')", typing("hello", _focus=point(1, 2))),
    (P + "write('hello'); " + P + "press('enter')", typing("hello\n", enter=True)),
    # The select-all and backspace that clear the field before the text, with the click and Enter.
    (P + "click(1, 2); " + P + "hotkey('ctrl', 'a'); " + P + "press('backspace'); " + P + "write('new'); "
     + P + "press('enter')", typing("new\n", overwrite=True, enter=True, _focus=point(1, 2))),
    (P + "hotkey('ctrl', 'a'); " + P + "press('backspace'); " + P + "write('new')", typing("new", overwrite=True)),
    ("import pyperclip; " + P + "click(3, 4); " + P + "hotkey('ctrl', 'a'); " + P + "press('backspace'); "
     "pyperclip.copy('\u00fcber'); " + P + "hotkey('ctrl', 'v'); " + P + "press('enter')",
     typing("\u00fcber\n", overwrite=True, enter=True, _focus=point(3, 4))),
    ("pyperclip.copy('x'); " + P + "hotkey('ctrl', 'v'); " + P + "press('enter')", typing("x\n", enter=True)),
    # Select-all without backspace clears nothing.
    (P + "hotkey('ctrl', 'a'); " + P + "write('more')", typing("more")),
    # A double or right click is no focusing click: it wins over the writing.
    (P + "doubleClick(1, 2); " + P + "write('hello')", {"type": "double_click", "x": 1, "y": 2}),
    (P + "rightClick(1, 2); " + P + "write('hello')", {"type": "right_click", "x": 1, "y": 2}),
    (P + "doubleClick(1, 2); " + P + "hotkey('ctrl', 'a'); " + P + "press('backspace'); " + P + "write('n')",
     typing("n", overwrite=True)),
])
def test_what_surrounds_a_typing_is_kept_on_it(code, expected):
    action = parse(code)
    assert action == expected
    assert list(action) == list(expected)


def test_the_text_comes_from_the_first_write_of_either_name_in_the_walks_order():
    code = textwrap.dedent(f"""\
        if True:
            {P}write('nested')
        {P}typewrite('top')
        {P}write('later')
    """)
    assert parse(code) == typing("top")


# ---- keys -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("code, expected", [
    (P + "hotkey('ctrl', 's')", key("ctrl", "s")),
    (P + "hotkey('ctrl', ',')", key("ctrl", ",")),
    (P + "hotkey('shift', ')')", key("shift", ")")),
    (P + "hotkey('ctrl', 'shift', 'esc', interval=0.1)", key("ctrl", "shift", "esc")),
    (P + "press('enter')", key("enter")),
    (P + "press(keys='tab', presses=2)", key("tab")),
    (P + "press('a'); " + P + "press('b')", key("a")),
    (P + "hotkey('alt', 'f4'); " + P + "press('enter')", key("alt", "f4")),
    (P + "write('x'); " + P + "hotkey('ctrl', 's')", typing("x")),
    (P + "hotkey(*keys)", None),
    (P + "press(['a', 'b'])", None),
    (P + "hotkey(*keys); " + P + "press('esc')", key("esc")),
])
def test_keys(code, expected):
    assert parse(code) == expected


# ---- refusals -------------------------------------------------------------------------------------


@pytest.mark.parametrize("code", [5, None, b"pyautogui.click(1, 2)", ["DONE"]])
def test_code_that_is_no_str_is_refused_naming_the_argument(code):
    with pytest.raises(TypeError, match=r"^code must be a str, not "):
        parse(code)


@pytest.mark.parametrize("code, raw", [
    ("x" + ".y" * 200_000, RecursionError),
    ("-" * 200_000 + "1", MemoryError),
])
def test_code_nested_beyond_the_parser_is_refused_with_the_kits_error(code, raw):
    with pytest.raises(E.AgentError) as info:
        parse(P + "write('a'); " + code)
    error = info.value
    assert error.code == "TOLVA-DOZ-AZUZE" and "nested too deeply" in error.message
    assert isinstance(error.__cause__, raw)
    assert error.debug_info["operation"] == "agent_s.step"
    assert error.debug_info["error_type"] == f"builtins.{raw.__name__}"


# ---- the code is never run ---------------------------------------------------------------------


@pytest.fixture
def planted(tmp_path, monkeypatch):
    """Modules on sys.path that leave a marker file when imported: one of a name of the test's own,
    and stand-ins of the input and clipboard libraries the code calls."""
    markers = tmp_path / "markers"
    markers.mkdir()
    for name in ("tolva_planted_module", "pyautogui", "pyperclip"):
        (tmp_path / f"{name}.py").write_text(f"open({str(markers / name)!r}, 'w').close()\n")
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.syspath_prepend(str(tmp_path))
    return markers


@pytest.mark.parametrize("template", [
    "__import__('os').system('touch {x}')",
    "open('{x}', 'w').close()",
    "import tolva_planted_module",
    "import pyautogui, pyperclip\npyautogui.click(1, 2)",
    "pyautogui.write(open('{x}', 'w').name)",
    "pyautogui.click(__import__('os').system('touch {x}'), 1)",
    "pyautogui.write(f\"{{__import__('os').system('touch {x}')}}\")",
    "pyautogui.write('a', interval=__import__('os').system('touch {x}'))",
    "pyautogui.hotkey(__import__('os').system('touch {x}'), 'a')",
    "pyperclip.copy(open('{x}', 'w').name);",
    "def f(x=__import__('os').system('touch {x}')):\n    pass",
    "class C:\n    __import__('os').system('touch {x}')",
    # Code that the parser refuses goes through the text rules.
    "(pyautogui.write(__import__('os').system('touch {x}'))",
    "(pyautogui.write(open('{x}', 'w').name, 'a')",
    "(pyperclip.copy(__import__('tolva_planted_module'));",
])
def test_the_code_is_read_never_run(template, planted, tmp_path):
    target = tmp_path / "created"
    parse(template.format(x=target))
    assert not target.exists()
    assert list(planted.iterdir()) == []
    assert "tolva_planted_module" not in sys.modules
