"""The README's first command, scripts/demo: without a key it stops at once and says how to give one;
with one (here the loopback model service, through OPENAI_BASE_URL) it starts a virtual desktop with a
live view, runs the example task on it and ends with the result and where the artifacts are."""
import os
import re
import signal
import subprocess
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KEYS = ("OPENAI_API_KEY", "TOLVACU_OPENAI_API_KEY")


def demo_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in KEYS and k not in ("DISPLAY", "XAUTHORITY") and not k.startswith("TOLVACU_")}
    env.update(extra)
    return env


def test_without_a_key_it_stops_at_once_and_says_how_to_give_one():
    done = subprocess.run(["bash", "scripts/demo", "Open a terminal"], cwd=ROOT, env=demo_env(), capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("error: scripts/demo needs an OpenAI API key")
    assert "export OPENAI_API_KEY=" in done.stderr and "OPENAI_BASE_URL" in done.stderr


def test_it_runs_the_task_on_a_virtual_desktop_of_its_own_and_reports_the_result(server, wire, tmp_path):
    held = server.hold()
    server.answer(
        wire.Answer(wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": 640, "y": 400}]),
                                  response_id="resp_1", use=wire.usage()), hold=held),
        wire.response(wire.message("All done."), response_id="resp_2", use=wire.usage()),
    )
    artifacts = tmp_path / "artifacts"
    env = demo_env(OPENAI_API_KEY="sk-loopback", OPENAI_BASE_URL=os.environ["OPENAI_BASE_URL"],
                   TOLVACU_LOCAL_ARTIFACT_DIR=str(artifacts), TMPDIR=str(tmp_path))
    demo = subprocess.Popen(["bash", "scripts/demo", "Click the middle of the screen"], cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        announced = demo.stderr.readline()
        started = re.match(r"Started a virtual desktop on DISPLAY=(:\d+); watch it at (\S+)$", announced.strip())
        assert started, announced
        display, live_view = started.groups()
        # While the model's first answer is held, the desktop runs and its live view serves noVNC.
        with urllib.request.urlopen(live_view, timeout=30) as page:
            assert page.status == 200 and b"noVNC" in page.read()
        assert subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode == 0
        held.release()
        out, err = demo.communicate(timeout=120)
    finally:
        held.release()
        if demo.poll() is None:
            # The whole group: the desktop's servers are the demo's children.
            os.killpg(demo.pid, signal.SIGTERM)
            demo.communicate(timeout=60)
    assert demo.returncode == 0, out + err
    lines = out.splitlines()
    assert lines[0] == f"Live view: {live_view}"
    assert [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line) for line in lines[1:5]] == [
        "sandbox ready", "task started: Click the middle of the screen", "step 1: click at (640, 400)",
        "step 2: All done."]
    assert lines[-3:-1] == ["[" + lines[-3][1:9] + "] task completed", "Result: COMPLETED: All done."]
    where = Path(lines[-1].removeprefix("Artifacts: "))
    assert where.parent == artifacts.resolve() and any(where.glob("screenshot_*.png"))
    # Everything it started is gone with it.
    assert subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode != 0
    assert list(tmp_path.glob("tolvacu-demo-*")) == []
