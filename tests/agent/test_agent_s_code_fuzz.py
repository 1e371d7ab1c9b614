"""Hostile generated code against the Agent S agent's code reader: seeded random and adversarial
texts (broken quoting, escapes, unbalanced parentheses, nesting beyond the parser, NUL bytes, lone
surrogates, texts of a megabyte). Each ends in a well-formed result or the kit's AgentError, and
what it yields can be executed and described."""

import asyncio
import json
import random
import subprocess
import sys

import pytest

from tolva_computer_use import errors as E
from tolva_computer_use.agent.agent_s import _action_to_detail, _execute_action
from tolva_computer_use.agent.agent_s import _parse_pyautogui as parse

from support.sandboxes import RecordingSandbox

SEED = 20261215
ITERATIONS = 2500

FRAGMENTS = [
    "pyautogui.", "pyperclip.copy(", "click(", "doubleClick(", "rightClick(", "write(", "typewrite(", "hotkey(",
    "press(", "scroll(", "hscroll(", "moveTo(", "dragTo(", "x=", "y=", "clicks=", "button=", "interval=",
    "'", '"', "'''", "\\", "\\'", '\\"', "\\n", "\\u00e9", "\\N{", "(", ")", "[", "]", "{", "}", ",", ";", ":", " ",
    "\n", "\t", "\0", "\ud800", "\udfff", "\u00e9", "\U0001f600", "0", "7", "-3", "0x1f", "1e9", "10**400",
    "'ctrl'", "'a'", "'enter'", "'backspace'", "True", "None", "lambda:", "not ", "f'", "b'", "r'", "#", "DONE",
    "FAIL", "import pyautogui", "if 1:\n    ", "<secret>PW</secret>", "*", "**",
]

SNIPPETS = [
    "pyautogui.click(100, 200)",
    "pyautogui.click(1, 2); pyautogui.hotkey('ctrl', 'a'); pyautogui.press('backspace'); "
    "pyautogui.write('x (y)'); pyautogui.press('enter')",
    "import pyperclip; pyperclip.copy('h\u00e9'); pyautogui.hotkey('ctrl', 'v')",
    "pyautogui.write('a)b\\n\\'q', interval=0.1)",
    "pyautogui.moveTo(10, 20); pyautogui.dragTo(30, 40)",
    "pyautogui.scroll(-3, x=100, y=200); pyautogui.hscroll(2)",
    "pyautogui.hotkey('ctrl', ',')",
    "pyautogui.press('enter')",
]

KINDS = {"click", "double_click", "right_click", "type", "key", "scroll", "move", "drag"}


def is_int(v):
    return type(v) is int


def check(result):
    """The result is one of the reader's shapes, well formed."""
    if result is None:
        return
    assert type(result) is dict
    if "terminal" in result:
        assert result in ({"terminal": "DONE"}, {"terminal": "FAIL"})
        return
    kind = result["type"]
    assert next(iter(result)) == "type" and kind in KINDS
    if kind in ("click", "double_click", "right_click", "move", "scroll"):
        assert is_int(result["x"]) and is_int(result["y"])
    if kind == "scroll":
        assert is_int(result["scroll_x"]) and is_int(result["scroll_y"])
    elif kind == "type":
        assert type(result["text"]) is str
        assert set(result) <= {"type", "text", "overwrite", "enter", "_focus"}
        assert all(result.get(flag, True) is True for flag in ("overwrite", "enter"))
        if "_focus" in result:
            assert set(result["_focus"]) == {"x", "y"} and all(map(is_int, result["_focus"].values()))
    elif kind == "key":
        assert type(result["keys"]) is list and result["keys"] and all(type(k) is str for k in result["keys"])
    elif kind == "drag":
        assert len(result["path"]) == 2 and all(is_int(p["x"]) and is_int(p["y"]) for p in result["path"])


def read(code):
    """What the reader makes of the code, checked, then executed and described as the loop would."""
    try:
        result = parse(code)
    except E.AgentError as error:
        assert isinstance(error.__cause__, (RecursionError, MemoryError))
        return error
    check(result)
    if result is not None and "type" in result:
        result.pop("_focus", None)
        box = RecordingSandbox()
        asyncio.run(_execute_action(box, result, {"PW": "value"}))
        assert 1 <= len(box.calls) <= 3
        assert _action_to_detail(result).type == result["type"]
    return result


def mutated(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 6)):
        at = rng.randrange(len(chars) + 1)
        op = rng.random()
        if op < 0.4:
            chars[at:at] = rng.choice(FRAGMENTS)
        elif op < 0.7 and at < len(chars):
            del chars[at:at + rng.randint(1, 4)]
        elif at < len(chars):
            chars[at] = rng.choice("'\"\\()[],;\n\0\ud800")
    return "".join(chars)


def nested(rng):
    depth = rng.choice([rng.randint(1, 250), rng.randint(1_000, 200_000)])
    return rng.choice([
        "pyautogui.write(" * depth + "'x'" + ")" * depth,
        "pyautogui.click(" + "[" * depth + "]" * depth + ", 1)",
        "-" * depth + "1",
        "x" + ".y" * depth,
        "pyautogui.write('a'); " + "not " * depth + "x",
        "(" * depth + "pyautogui.write('a')",
    ])


def generated(rng):
    roll = rng.random()
    if roll < 0.4:
        return "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 40)))
    if roll < 0.9:
        return mutated(rng, "; ".join(rng.sample(SNIPPETS, rng.randint(1, 3))))
    return nested(rng)


# Broken escapes in the generated code make the interpreter's parser warn; they are no failure.
@pytest.mark.filterwarnings("ignore::SyntaxWarning")
def test_random_and_broken_code_ends_in_a_result_or_the_kits_error():
    rng = random.Random(SEED)
    outcomes = {"none": 0, "action": 0, "refused": 0}
    for _ in range(ITERATIONS):
        code = generated(rng)
        result = read(code)
        outcomes["refused" if isinstance(result, E.AgentError) else "none" if result is None else "action"] += 1
    # The generator reaches every outcome: actions, code without one, and refusals.
    assert all(outcomes.values()), outcomes


# ---- a megabyte against each text pattern ---------------------------------------------------------

MB = 1 << 20


def filled(unit, tail=""):
    """A megabyte of `unit`, opened with a stray parenthesis so that the parser refuses it and the
    text patterns read it."""
    return ")" + unit * ((MB - len(tail)) // len(unit)) + tail


LARGE = {
    # Calls opened on one long line and never closed, each a fresh start for a lazy pattern.
    "write": (filled("write("), None),
    "typewrite": (filled("typewrite('a"), None),
    "clipboard": (filled("pyperclip.copy('a')"), None),
    "hotkey": (filled("hotkey("), None),
    "press": (filled("press('"), None),
    "press-unquoted": (filled("press('a'"), None),
    "select-all": (")hotkey('ctrl'," + " " * MB, None),
    "select-all-repeated": (filled("hotkey('ctrl',  "), None),
    "backspace": (filled("press('backspac"), None),
    "enter": (filled("press('ente"), None),
    "string-escapes": (")write('" + "\\'" * (MB // 2), None),
    "string-backslashes": (filled('write("\\'), None),
    "lines": (filled("write(\n"), None),
    # The last line closes what it opens.
    "write-at-the-end": (filled("write(", "\nwrite('end')"), {"type": "type", "text": "end"}),
    "clipboard-at-the-end": (filled("pyperclip.copy('a') ", "\npyperclip.copy('b');"),
                             {"type": "type", "text": "b"}),
    "press-at-the-end": (filled("press('", "\npress('tab')"), {"type": "key", "keys": ["tab"]}),
    # Code that parses: a long literal, and many calls.
    "long-literal": ("pyautogui.write('" + "a)" * (MB // 2) + "')", {"type": "type", "text": "a)" * (MB // 2)}),
    "many-calls": ("pyautogui.press('a');" * (MB // 21), {"type": "key", "keys": ["a"]}),
}


def test_a_megabyte_against_each_text_pattern_is_read_in_one_pass(tmp_path):
    # In a child process, so that a pattern that backtracked over the text could not hold the suite:
    # the wait is bounded far beyond what reading the texts once takes.
    cases = {name: code for name, (code, _) in LARGE.items()}
    (tmp_path / "cases.json").write_text(json.dumps(cases))
    child = subprocess.run(
        [sys.executable, "-c",
         "import json, sys\n"
         "from tolva_computer_use.agent.agent_s import _parse_pyautogui\n"
         "cases = json.load(open(sys.argv[1]))\n"
         "for name, code in cases.items():\n"
         "    print(json.dumps([name, _parse_pyautogui(code)]), flush=True)\n",
         str(tmp_path / "cases.json")],
        capture_output=True, text=True, timeout=900)
    assert child.returncode == 0, child.stderr[-3000:]
    results = dict(json.loads(line) for line in child.stdout.splitlines())
    assert results == {name: expected for name, (_, expected) in LARGE.items()}
