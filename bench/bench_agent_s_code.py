"""Reading the Agent S framework's generated code: the kit's reader against the plainest Python
doing the same reading, in the same run.

- step: one typical step's code (click, select-all, backspace, write, Enter), as the framework
  writes it at every step;
- calls-100K, calls-1M: that code repeated to 100 KB and 1 MB.
The plain reader is `ast.parse`, one `ast.walk` keeping the calls on `pyautogui`, and
`ast.literal_eval` of the first write's text: the least that reading the code takes.

- unclosed-NK: code the parser refuses, of N KB of `write(` calls never closed on one line, which
  only the text patterns read. The plain way is one search of the write pattern as a single regular
  expression, `(?:write|typewrite)\\((.+?)\\)`, which rescans the line from every call: its time
  grows with the square of the size, so it runs on smaller sizes only; the kit reads each line once.
Run:
    .venv/bin/python bench/bench_agent_s_code.py
"""

import ast
import re
import timeit

from tolva_computer_use.agent.agent_s import _parse_pyautogui

STEP = ("import pyautogui; pyautogui.click(640, 400); pyautogui.hotkey('ctrl', 'a'); "
        "pyautogui.press('backspace'); pyautogui.write('quarterly report (final).pdf'); pyautogui.press('enter')")
WRITE = re.compile(r"(?:write|typewrite)\((.+?)\)")


def plain_reader(code):
    tree = ast.parse(code)
    calls = [node for node in ast.walk(tree)
             if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
             and isinstance(node.func.value, ast.Name) and node.func.value.id == "pyautogui"]
    writes = [c for c in calls if c.func.attr in ("write", "typewrite")]
    return ast.literal_eval(writes[0].args[0]) if writes else None


def best(fn, arg, number):
    return min(timeit.repeat(lambda: fn(arg), number=number, repeat=5)) / number


def row(name, kit, plain):
    print(f"{name:<14} kit {kit * 1e3:10.3f} ms   plain {plain * 1e3:10.3f} ms   plain/kit {plain / kit:8.2f}")


def main():
    assert _parse_pyautogui(STEP)["text"] == plain_reader(STEP) + "\n"
    for name, code, number in [("step", STEP, 2000), ("calls-100K", "\n".join([STEP] * (100_000 // len(STEP))), 5),
                               ("calls-1M", "\n".join([STEP] * (1_000_000 // len(STEP))), 1)]:
        row(name, best(_parse_pyautogui, code, number), best(plain_reader, code, number))
    for size in (10_000, 20_000, 40_000):
        code = ")" + "write(" * (size // 6)
        assert _parse_pyautogui(code) is None and WRITE.search(code) is None
        row(f"unclosed-{size // 1000}K", best(_parse_pyautogui, code, 3), best(WRITE.search, code, 1))
    code = ")" + "write(" * (1_000_000 // 6)
    print(f"{'unclosed-1M':<14} kit {best(_parse_pyautogui, code, 1) * 1e3:10.3f} ms   plain: not run (quadratic)")


if __name__ == "__main__":
    main()
