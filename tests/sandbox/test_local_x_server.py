"""The local desktop on X servers of the tests' own (Xvfb): one that dies during a run and is started
again on its display, one that stops answering, and screens the kit cannot drive. Each run is a
program of its own, as an application would be: the input library connects to the display when it
is first imported and keeps that connection for the process."""
import json
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support.x_desktop import XServer


@pytest.fixture
def x_server(tmp_path):
    server = XServer(tmp_path)
    yield server
    server.close()


# Runs tasks on the local desktop, one after another, with the OpenAI agent against the loopback model
# service, and prints one JSON line for each: how it ended.
RUNS = textwrap.dedent("""
    import asyncio, json, sys
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig

    async def main(count, timeout):
        config = TolvaComputerUseConfig(sandbox="local", agent="openai", openai_api_key="sk-loopback",
                                        model="openai/computer-use-preview", artifact="local",
                                        local_artifact_dir=sys.argv[3])
        client = TolvaComputerUseClient(config)
        for _ in range(count):
            try:
                result = await client.run_once("Click the middle of the screen", timeout=timeout)
                line = {"status": result.status}
            except Exception as error:
                line = {"error": type(error).__name__, "message": str(error)}
            print(json.dumps(line), flush=True)

    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2])))
""")


def start_runs(x_server, tmp_path, count, timeout):
    return subprocess.Popen([sys.executable, "-c", RUNS, str(count), str(timeout), str(tmp_path / "artifacts")],
                            env=x_server.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_for_first_request(server, runs):
    """Until the model service has the run's first request; without one, the run's own output says why.
    The bound is a new program's: before its first request the run loads the model client's library,
    seconds in a plain build and tens of them in a sanitizer build on a busy machine."""
    try:
        server._wait_until(lambda: len(server.requests) >= 1, timeout=120)
    except AssertionError:
        runs.kill()
        out, err = runs.communicate()
        raise AssertionError(f"the run asked the model nothing: {out}\n{err}") from None


def click_answers(wire, x, y):
    return (wire.response(wire.computer_call("c1", [{"type": "click", "button": "left", "x": x, "y": y}]),
                          response_id="resp_1", use=wire.usage()),
            wire.response(wire.message("Clicked."), response_id="resp_2", use=wire.usage()))


def test_a_run_after_the_x_server_came_back_on_its_display_connects_afresh(x_server, server, wire, tmp_path,
                                                                             clean_settings_env):
    held = server.hold()
    first, _ = click_answers(wire, 100, 100)
    server.answer(wire.Answer(first, hold=held), *click_answers(wire, 320, 240))
    # Each task's own bound counts from its start: the first's holds the wait for the model, the new
    # server's start and the lost connection's failure, tens of seconds in a sanitizer build on a busy
    # machine; the lost connection, not the bound, ends it.
    task_seconds = 120
    runs = start_runs(x_server, tmp_path, 2, task_seconds)
    try:
        wait_for_first_request(server, runs)
        # The run has provisioned the desktop and asked the model; its display dies and a new server
        # takes the display over before the answer comes.
        x_server.kill()
        x_server.restart()
        held.release()
        out, err = runs.communicate(timeout=2 * task_seconds + 60)
    finally:
        runs.kill()
    # The input library's X client may warn on the same output.
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    assert len(lines) == 2, err
    assert lines[0]["error"] == "TaskFailedError"
    assert f"The connection to the X display {x_server.display} was lost" in lines[0]["message"]
    assert lines[1]["status"] == "COMPLETED"
    assert x_server.pointer() == (320, 240)
    assert runs.returncode == 0, err


def test_a_display_that_stops_answering_holds_nothing_past_its_bound(x_server, server, wire, tmp_path,
                                                                     clean_settings_env):
    held = server.hold()
    first, _ = click_answers(wire, 100, 100)
    server.answer(wire.Answer(first, hold=held))
    runs = start_runs(x_server, tmp_path, 1, 120)
    try:
        wait_for_first_request(server, runs)
        # The click goes to a server that has stopped: it waits for an answer that does not come, and
        # the process is told to end meanwhile. The kit releases the desktop, which waits for the click
        # until its bound, and hands the signal on.
        x_server.stop()
        held.release()
        time.sleep(0.5)
        runs.send_signal(signal.SIGTERM)
        _, err = runs.communicate(timeout=120)
    finally:
        runs.kill()
        x_server.resume()
    assert runs.returncode == -signal.SIGTERM, err


# Provisions the local desktop and moves the pointer; prints how it went.
PROVISION = textwrap.dedent("""
    import asyncio
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    async def main():
        box = LocalDesktopSandbox(None)
        try:
            await box.provision()
            await box.move(100, 50)
            print("provisioned")
        except Exception as error:
            print(type(error).__name__, error.message)
        finally:
            await box.destroy()

    asyncio.run(main())
""")


def provision(env):
    done = subprocess.run([sys.executable, "-c", PROVISION], env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


@pytest.mark.parametrize("depth", [16, 8])
def test_a_screen_of_another_depth_is_named_with_the_depth_the_kit_captures(tmp_path, depth):
    x_server = XServer(tmp_path, f"640x480x{depth}")
    try:
        said = provision(x_server.env)
    finally:
        x_server.close()
    assert said == (
        f"SandboxProvisionError The local desktop could not be initialized: the X display {x_server.display} has a "
        f"{depth}-bit screen, and the kit captures only 24-bit (true colour) screens. Start the X server with a "
        f"depth of 24 (for Xvfb: -screen 0 1280x800x24), then run again.")


@pytest.mark.parametrize("screen, screens", [(0, 2), (1, 2), (1, 1)], ids=["first", "second", "absent"])
def test_only_the_first_screen_of_a_display_is_driven(tmp_path, screen, screens):
    # A screen the server lacks is refused alike: the input library would quietly take the last one it has.
    x_server = XServer(tmp_path, *["640x480x24", "800x600x24"][:screens])
    try:
        said = provision(dict(x_server.env, DISPLAY=f"{x_server.display}.{screen}"))
        pointer = x_server.pointer()
    finally:
        x_server.close()
    if screen == 0:
        assert said == "provisioned" and pointer == (100, 50)
    else:
        assert said == (
            f"SandboxProvisionError DISPLAY={x_server.display}.1 names screen 1 of its X display: the local desktop "
            f"would capture that screen, but PyAutoGUI sends the pointer and the keys to the screen the pointer is on, "
            f"and cannot aim them at another. Set DISPLAY to the display's first screen ({x_server.display}.0), or "
            f"give the local desktop an X display of its own, then run again.")
        assert pointer != (100, 50)


def test_a_pointer_in_a_corner_when_a_run_starts_is_named_with_the_fail_safe(x_server):
    subprocess.run(["xdotool", "mousemove", "0", "0"], env=x_server.env, check=True)
    assert provision(x_server.env) == (
        "SandboxProvisionError The pointer is in a corner of the screen, where PyAutoGUI's fail-safe refuses all "
        "input (a person stops a script that drives the desktop by moving the pointer there). Move the pointer "
        "away from the screen's corners, then start the run again.")
    assert x_server.pointer() == (0, 0)


def test_a_display_without_a_server_is_named(x_server):
    x_server.kill()
    assert provision(x_server.env) == (
        f"SandboxProvisionError The local desktop could not be initialized: no X server answers on the display "
        f"{x_server.display} that DISPLAY names. Start the display's X server, or set DISPLAY to one that runs, then "
        f"run again.")


# Provisions the local desktop with only `free` file descriptors left (its temporary directory already
# known, as in a process that has used one), then again once they are given back; prints both ends.
FEW_DESCRIPTORS = textwrap.dedent("""
    import asyncio, errno, json, os, resource, sys, tempfile
    from tolva_computer_use.sandbox.local import LocalDesktopSandbox

    async def provisioned(box):
        try:
            await box.provision()
            await box.destroy()
            return {"provisioned": True}
        except Exception as error:
            cause = error.__cause__
            return {"error": type(error).__name__, "message": str(error),
                    "cause": getattr(cause, "errno", None) == errno.EMFILE}

    async def main(free):
        tempfile.gettempdir()
        held = []
        try:
            while True:
                held.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        for _ in range(free):
            os.close(held.pop())
        short = await provisioned(LocalDesktopSandbox(None))
        for fd in held:
            os.close(fd)
        print(json.dumps([short, await provisioned(LocalDesktopSandbox(None))]), flush=True)

    resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
    asyncio.run(main(int(sys.argv[1])))
""")


# None left (the claim's lock file), one (an import of the input library), four (its connection to the
# display, the capture).
@pytest.mark.parametrize("free", [0, 1, 4])
def test_out_of_file_descriptors_provisioning_says_so_and_what_to_do(x_server, free):
    done = subprocess.run([sys.executable, "-c", FEW_DESCRIPTORS, str(free)], env=x_server.env, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    short, again = json.loads(done.stdout.splitlines()[-1])
    assert short == {
        "error": "SandboxProvisionError", "cause": True,
        "message": "The local desktop could not be initialized: The process ran out of file descriptors (too many "
                   "open files). Raise the limit (ulimit -n, or LimitNOFILE for a service), or run fewer tasks at "
                   "once, then run the task again."}
    # Nothing of the failure stays: the claim was given back, and no connection is left half made.
    assert again == {"provisioned": True}
