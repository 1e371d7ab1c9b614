"""SIGTERM and SIGINT while a client runs tasks: its open sessions' sandboxes are released, then the
handler that was in place before the client's runs, so Ctrl-C and a service manager's SIGTERM still
stop the program. The end-to-end cases send real signals to a child process running a client."""
import asyncio
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from support.waiting import joined, wait_for

pytestmark = pytest.mark.usefixtures("kit")

CHILD = textwrap.dedent("""
    import asyncio, os, signal, sys
    from support.agents import Script, ScriptedAgent
    from support.sandboxes import ProbeSandbox
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig, register_agent, register_sandbox
    marks = {marks!r}

    class MarkingSandbox(ProbeSandbox):
        async def provision(self):
            await super().provision()
            with open(marks, "a") as out:
                out.write("provisioned\\n")

        async def destroy(self):
            await super().destroy()
            with open(marks, "a") as out:
                out.write("destroyed\\n")

    register_sandbox("marking", MarkingSandbox)
    register_agent("scripted", ScriptedAgent)
    ScriptedAgent.script = Script(("wait", asyncio.Event()))
    if {app_handler!r}:
        def app_handler(signum, frame):
            with open(marks, "a") as out:
                out.write("app handler\\n")
            raise SystemExit(3)
        signal.signal(signal.SIGTERM, app_handler)
        signal.signal(signal.SIGINT, app_handler)

    client = TolvaComputerUseClient(TolvaComputerUseConfig(
        sandbox="marking", agent="scripted", local_artifact_dir={artifacts!r}, openai_api_key="sk-unused"))

    async def main():
        async for event in await client.run("Wait for a signal"):
            if event.event_type == "TASK_STARTED":
                print("ready", flush=True)
        print("the stream ended", flush=True)

    asyncio.run(main())
""")


@pytest.mark.parametrize("signum, app_handler, status", [
    (signal.SIGTERM, False, -signal.SIGTERM),  # the default action, taken again: the process ends by SIGTERM
    (signal.SIGINT, False, -signal.SIGINT),    # asyncio.run's Ctrl-C: KeyboardInterrupt, then SIGINT's exit
    (signal.SIGTERM, True, 3),                 # the application's own handler runs after the release
    (signal.SIGINT, True, 3),
])
def test_a_signal_releases_the_sandbox_then_the_previous_handler_stops_the_program(tmp_path, signum, app_handler,
                                                                                     status):
    marks = tmp_path / "marks.txt"
    script = tmp_path / "child.py"
    script.write_text(CHILD.format(marks=str(marks), app_handler=app_handler, artifacts=str(tmp_path / "artifacts")))
    child = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == status, err
    lines = marks.read_text().splitlines()
    assert lines[:2] == ["provisioned", "destroyed"]
    # Released once, before the previous handler ran.
    assert lines.count("destroyed") == 1
    assert lines[2:] == (["app handler"] if app_handler else [])


class TestShutdownRelease:
    def test_handlers_are_installed_once_and_only_from_the_main_thread(self, kit, client):
        kit.script()
        c = client()
        before = signal.getsignal(signal.SIGTERM)

        def in_worker():
            async def run():
                async for _ in await c.run("From a worker"):
                    pass
            asyncio.run(run())

        worker = threading.Thread(target=in_worker)
        worker.start()
        joined(worker, "the run in a worker thread")
        assert c._signals_registered is False and signal.getsignal(signal.SIGTERM) is before

        async def main():
            async with c.session():
                pass
            installed = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
            async with c.session():
                pass
            return installed, (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT))

        first, again = asyncio.run(main())
        assert c._signals_registered is True
        assert first[0] is not before and again == first

    def test_two_signals_start_one_release_and_a_later_one_starts_another(self, kit, client):
        c = client()
        releases = []
        gate = asyncio.Event()

        async def release_all():
            releases.append(1)
            await gate.wait()

        c._session_manager.release_all = release_all

        async def main():
            loop = asyncio.get_running_loop()
            c._schedule_shutdown_release(loop)
            first = c._shutdown_task
            c._schedule_shutdown_release(loop)
            assert c._shutdown_task is first
            gate.set()
            await first
            await wait_for(lambda: c._shutdown_task is None)
            c._schedule_shutdown_release(loop)
            await c._shutdown_task
            return len(releases)

        assert asyncio.run(main()) == 2

    def test_a_failed_release_is_logged_once_at_error_level(self, kit, client, kit_log):
        c = client()

        async def release_all():
            raise OSError("the provider refused")

        c._session_manager.release_all = release_all

        async def main():
            c._schedule_shutdown_release(asyncio.get_running_loop())
            task = c._shutdown_task
            await asyncio.gather(task, return_exceptions=True)
            await wait_for(lambda: c._shutdown_task is None)

        asyncio.run(main())
        (line,) = kit_log.events("signal_shutdown_release_failed")
        assert line["level"] == "error" and "the provider refused" in line["exception"]

    def test_a_signal_in_process_releases_every_open_session_of_the_client(self, kit, client):
        kit.script(("wait", asyncio.Event()))
        c = client()
        chained = []

        async def main():
            streams = [await c.run("one"), await c.run("two")]
            for stream in streams:
                async for event in stream:
                    if event.event_type == "TASK_STARTED":
                        break
            previous = signal.getsignal(signal.SIGTERM)
            assert previous is not signal.SIG_DFL
            # The handler the client chains to, in place of the process's default (which would end
            # the test run): replaced in the client's own handler.
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            c._signals_registered = False
            signal.signal(signal.SIGTERM, lambda signum, frame: chained.append(signum))
            c._ensure_signal_handlers()
            signal.raise_signal(signal.SIGTERM)
            await wait_for(lambda: chained)
            destroyed = [box.destroyed for box in kit.sandboxes]
            for stream in streams:
                await stream.aclose()
            return destroyed

        assert asyncio.run(main()) == [True, True]
        assert chained == [signal.SIGTERM]
