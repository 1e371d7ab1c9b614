"""The README's first program (examples/first_task.py), as a newcomer meets it: the README shows the file
as it is, on its first screen (that it type-checks: test_examples_typing.py); and run as a program in a
directory of its own, on the host's desktop (the shared X desktop) against the loopback model service,
it prints the task's events as they come and then the result, and a take-over is answered by the person
at its terminal."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

from support.x_desktop import SCREEN

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "examples" / "first_task.py"
README = ROOT / "README.md"

MOVE = {"type": "move", "x": 300, "y": 200}
CHECK = {"id": "sc_1", "code": "malicious_instructions", "message": "The page asks to wire money."}


def test_the_readme_shows_the_program_as_it_is_on_its_first_screen():
    readme = README.read_text()
    block = f"```python\n{PROGRAM.read_text()}```\n"
    assert block in readme
    # On the first screen, of a README that stays a front page.
    assert readme[:readme.index(block)].count("\n") < 80
    assert readme.count("\n") <= 350


def run_program(cwd, *, key_in_dotenv=False, stdin="", **env):
    """`python first_task.py` in `cwd`, its standard input `stdin`, on the test's display and model
    service; the key in the environment, or only in ./.env. The lines it printed, once it has ended."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("TOLVACU_") and k != "OPENAI_API_KEY"}
    if key_in_dotenv:
        (cwd / ".env").write_text("TOLVACU_OPENAI_API_KEY=sk-loopback\n")
    else:
        environment["TOLVACU_OPENAI_API_KEY"] = "sk-loopback"
    environment.update(env)
    shutil.copy(PROGRAM, cwd)
    done = subprocess.run([sys.executable, PROGRAM.name], cwd=cwd, env=environment, input=stdin,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # The test's display takes every client, and its authority file is empty: the X library says so on
    # standard output as it connects, which a display with a cookie does not make it say.
    return [line for line in done.stdout.splitlines() if line != "Xlib.xauth: warning, no xauthority details available"]


def printed(lines):
    """The program's lines: those of the events, the result's status and output, and the screenshots'
    URLs. Each line after them must be a warning with its code."""
    status = next(i for i, line in enumerate(lines) if line.startswith(("COMPLETED ", "FAILED ", "CANCELLED ")))
    screenshots, warnings = lines[status + 1], lines[status + 2:]
    assert screenshots.startswith("screenshots: "), lines
    for warning in warnings:
        assert re.fullmatch(r"warning: \S+ \S.*", warning), warning
    return lines[:status], lines[status], screenshots.split()[1:]


@pytest.mark.parametrize("key_in_dotenv", [False, True], ids=["key in the environment", "key in ./.env"])
def test_the_program_streams_a_task_on_the_host_s_desktop_and_prints_its_result(desktop, server, wire, tmp_path,
                                                                                lock_dir, key_in_dotenv):
    server.answer(
        wire.response(wire.computer_call("c1", [MOVE]), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("The date is printed."), response_id="resp_2", use=wire.usage()))
    events, result, [screenshot] = printed(run_program(tmp_path, key_in_dotenv=key_in_dotenv, TMPDIR=str(lock_dir)))
    assert events == ["SANDBOX_READY  ", "TASK_STARTED  ", "STEP_COMPLETED move ",
                      "STEP_COMPLETED  The date is printed.", "TASK_COMPLETED  "]
    assert result == "COMPLETED The date is printed."
    # The step's screenshot, kept in ./artifacts of the program's directory, is the desktop's screen.
    assert screenshot.startswith(f"file://{tmp_path}/artifacts/") and screenshot.endswith("/screenshot_0000.png")
    with Image.open(screenshot.removeprefix("file://")) as image:
        assert image.size == SCREEN
    assert server.requests[0].headers["authorization"] == "Bearer sk-loopback"


# The take-overs the program answers from its terminal: the settings, the safety checks of the model's
# first answer, what the person types, what the program prints between the task's start and the
# model's closing message, and what the model's next request carries besides the step's screenshot.
GUIDANCE = {"role": "user", "content": "[HUMAN GUIDANCE]: Use the terminal"}
TAKE_OVERS = {
    # The budget is used up by the first step: the agent hands over after it, and the guidance typed
    # reaches the model.
    "step budget used up": ({"TOLVACU_MAX_STEPS": "1"}, [], "Use the terminal\n", [
        "STEP_COMPLETED move ", "TAKEOVER_STARTED  ",
        "POLICY_TRIGGERED: guidance (Enter: none)> TAKEOVER_RESUMED  Use the terminal"], (None, [GUIDANCE])),
    # The model flags its action: the person sees the check, and the action runs, acknowledged to the
    # model, only once they have answered (Enter: no guidance).
    "safety check": ({}, [CHECK], "\n", [
        "TAKEOVER_STARTED  [malicious_instructions] The page asks to wire money.",
        "AGENT_REQUESTED: guidance (Enter: none)> TAKEOVER_RESUMED  ", "STEP_COMPLETED move "], ([CHECK], [])),
}


@pytest.mark.parametrize("case", TAKE_OVERS)
def test_a_take_over_is_answered_by_the_person_at_the_program_s_terminal(desktop, server, wire, tmp_path, lock_dir,
                                                                         case):
    env, checks, typed, steps, (acknowledged, guidance) = TAKE_OVERS[case]
    server.answer(
        wire.response(wire.computer_call("c1", [MOVE], safety_checks=checks), response_id="resp_1", use=wire.usage()),
        wire.response(wire.message("The date is printed."), response_id="resp_2", use=wire.usage()))
    events, result, _ = printed(run_program(tmp_path, stdin=typed, TMPDIR=str(lock_dir), **env))
    assert events == ["SANDBOX_READY  ", "TASK_STARTED  ", *steps, "STEP_COMPLETED  The date is printed.",
                      "TASK_COMPLETED  "]
    assert result == "COMPLETED The date is printed."
    call_output, *rest = server.bodies()[1]["input"]
    assert (call_output.get("acknowledged_safety_checks"), rest) == (acknowledged, guidance)
