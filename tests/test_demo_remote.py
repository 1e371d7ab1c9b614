"""scripts/demo on the remote sandboxes: on E2B (the suite's stand-in of the service) and on an
OpenSandbox server (its stand-in), the task runs in a cloud desktop or a container that is killed at
the end, a Ctrl-C cancels the task and kills it too, the keys and settings may come from the caller's
./.env, and a service that cannot be reached ends the demo with a line per attempt and one naming its
address, its password masked."""
import os
import re
import signal
from pathlib import Path

import pytest

from support.demo import (
    KEYS,
    click_the_corner_then,
    failure_line,
    run_demo,
    run_to_the_end,
    running_env,
    start_demo,
    stop_demo,
    without_times,
)
from support.e2b_names import SITE
from support.ports import refusing_port
from support.secrets import assert_masked
from support.waiting import rest_of_output


def e2b_env(service, tmp_path, **extra):
    """The demo on E2B: the settings name the sandbox, E2B's own variables point the SDK at the
    suite's stand-in of the service and hold its key."""
    env = running_env(tmp_path, TOLVACU_SANDBOX="e2b", E2B_API_URL=service.url, E2B_SANDBOX_URL=service.url,
                      E2B_DOMAIN=service.domain)
    env.pop("E2B_API_KEY", None)
    # The sandbox's live view reachable, as from the internet: the run does not wait out its bound.
    env.update(service.child_environment(), PYTHONPATH=os.pathsep.join([SITE, env["PYTHONPATH"]]))
    return {**env, **extra}


def test_on_e2b_without_its_key_it_says_which_key_and_how_to_give_it(e2b_service, server, tmp_path):
    demo = start_demo(e2b_env(e2b_service, tmp_path), "Click")
    out, err = demo.communicate(timeout=120)
    assert demo.returncode == 2 and out == "", out + err
    assert "e2b_api_key is required when sandbox='e2b'" in err and "export E2B_API_KEY=" in err
    assert e2b_service.sandboxes() == {}


def test_on_e2b_it_runs_the_task_in_a_cloud_desktop_and_kills_it_at_the_end(e2b_service, server, wire, tmp_path):
    click_the_corner_then(server, wire, "All done on E2B.")
    demo = start_demo(e2b_env(e2b_service, tmp_path, E2B_API_KEY=e2b_service.api_key), "Click the corner")
    out, err = run_to_the_end(demo)
    assert demo.returncode == 0, out + err
    assert err.startswith("Running the task on the e2b sandbox.\n")
    lines = out.splitlines()
    # The address carries the view's password.
    assert re.fullmatch(r"Live view: https://6080-\w+\.e2b\.test/vnc\.html\?autoconnect=true&resize=scale"
                        r"&password=[A-Za-z0-9]{16}", lines[0])
    assert without_times(lines[1:4]) == ["sandbox ready", "task started: Click the corner", "step 1: click at (64, 48)"]
    assert "Result: COMPLETED: All done on E2B." in lines
    assert e2b_service.sandboxes() == {} and e2b_service.api_key not in out + err
    # The live view answered (through the stand-in's front): the run did not wait out its bound.
    assert "stream_not_ready" not in err, err


@pytest.mark.parametrize("openai_name, e2b_name, form", [
    ("OPENAI_API_KEY", "E2B_API_KEY", "{name}={value}"),
    ("TOLVACU_OPENAI_API_KEY", "TOLVACU_E2B_API_KEY", 'export {name}="{value}"'),
    # A value that names a variable of the caller's, as python-dotenv expands it.
    ("OPENAI_API_KEY", "E2B_API_KEY", "{name}=${{CALLERS_{name}}}"),
])
def test_keys_and_settings_in_the_callers_dotenv_count_as_in_the_environment(e2b_service, server, wire, tmp_path,
                                                                            openai_name, e2b_name, form):
    click_the_corner_then(server, wire, "Done from .env.")
    work = tmp_path / "work"
    work.mkdir()
    settings = {openai_name: "sk-loopback", e2b_name: e2b_service.api_key, "TOLVACU_SANDBOX": "e2b",
                "TOLVACU_LOCAL_ARTIFACT_DIR": "artifacts"}
    (work / ".env").write_text("".join(form.format(name=k, value=v) + "\n" for k, v in settings.items()))
    env = e2b_env(e2b_service, tmp_path)
    for name in (*KEYS, "TOLVACU_SANDBOX", "TOLVACU_LOCAL_ARTIFACT_DIR"):
        env.pop(name, None)
    if "CALLERS_" in form:
        env.update({f"CALLERS_{name}": value for name, value in settings.items()})
    demo = start_demo(env, "Click the corner", cwd=work)
    out, err = run_to_the_end(demo)
    assert demo.returncode == 0, out + err
    assert err.startswith("Running the task on the e2b sandbox.\n")
    assert "Result: COMPLETED: Done from .env." in out.splitlines()
    # A relative artifact folder is the caller's, like ./.env.
    where = Path(out.splitlines()[-1].removeprefix("Artifacts: "))
    assert where.parent == work / "artifacts" and any(where.glob("screenshot_*.png"))
    assert e2b_service.sandboxes() == {}


def test_ctrl_c_on_e2b_cancels_the_task_and_kills_the_cloud_desktop(e2b_service, server, wire, tmp_path):
    held = server.hold()
    server.answer(wire.Answer(wire.response(wire.message("Too late."), response_id="resp_1", use=wire.usage()),
                              hold=held))
    demo = start_demo(e2b_env(e2b_service, tmp_path, E2B_API_KEY=e2b_service.api_key), "Wait for the model")
    try:
        server._wait_until(lambda: server.requests, timeout=120)
        assert len(e2b_service.sandboxes()) == 1
        os.killpg(demo.pid, signal.SIGINT)
        out, err = rest_of_output(demo)
    finally:
        held.release()
        stop_demo(demo)
    assert demo.returncode == 130, out + err
    assert "KeyboardInterrupt" not in err and "CancelledError" not in err, err
    assert without_times(out.splitlines())[-2:] == ["task cancelled", "Task cancelled by SIGINT."]
    assert e2b_service.sandboxes() == {}


def test_on_opensandbox_it_runs_the_task_in_a_container_of_the_server(opensandbox_service, server, wire, tmp_path):
    click_the_corner_then(server, wire, "All done in the container.")
    env = running_env(tmp_path, TOLVACU_SANDBOX="opensandbox", TOLVACU_OPENSANDBOX_URL=opensandbox_service.url,
                      TOLVACU_OPENSANDBOX_API_KEY=opensandbox_service.api_key, OPENSANDBOX_DISABLE_METRICS="1")
    demo = start_demo(env, "Click the corner")
    out, err = run_to_the_end(demo)
    assert demo.returncode == 0, out + err
    lines = out.splitlines()
    assert re.fullmatch(r"Live view: http://127\.0\.0\.1:\d+/vnc\.html\?autoconnect=true&\S+", lines[0])
    assert without_times(lines[1:4]) == ["sandbox ready", "task started: Click the corner", "step 1: click at (64, 48)"]
    assert "Result: COMPLETED: All done in the container." in lines
    assert opensandbox_service.sandboxes() == {} and opensandbox_service.api_key not in out + err


@pytest.mark.parametrize("sandbox, setting", [("e2b", "E2B_DOMAIN (or E2B_API_URL)"),
                                              ("opensandbox", "TOLVACU_OPENSANDBOX_URL")])
def test_an_unreachable_sandbox_service_ends_with_a_line_per_attempt_and_one_naming_its_address(
        server, tmp_path, sandbox, setting):
    # A port that refuses connections and that no other test's server can take meanwhile (a server that
    # took a port bound and closed here once answered the demo's first attempt).
    with refusing_port() as port:
        address = f"127.0.0.1:{port}"
        # A password with a newline, a backslash, a quote and a letter outside ASCII, as an address writes them.
        password, read = "pa%0A%5C%22%C3%BCss", 'pa\n\\"\u00fcss'
        url = f"http://demo:{password}@{address}"
        if sandbox == "e2b":
            env = running_env(tmp_path, TOLVACU_SANDBOX="e2b", E2B_API_KEY="e2b_unused", E2B_API_URL=url,
                              E2B_SANDBOX_URL=url)
        else:
            env = running_env(tmp_path, TOLVACU_SANDBOX="opensandbox", TOLVACU_OPENSANDBOX_URL=url,
                              TOLVACU_OPENSANDBOX_API_KEY="osb-unused", OPENSANDBOX_DISABLE_METRICS="1")
        done = run_demo(env, "Open a terminal", timeout=240)
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert lines[0] == f"Running the task on the {sandbox} sandbox."
    # The kit tries three times: at most a line for each, then the one that says what failed where.
    assert len(lines[1:-1]) <= 3, done.stderr
    assert failure_line(done.stderr).startswith(
        f"error TOLVA-CUA-SANDBOX-PROVISION: The sandbox service at http://***@{address} could not be reached. "
        f"Check {setting} and the network. (cause: ")
    for secret in (password, read):
        assert_masked(done.stderr, secret)
