"""SIGTERM and SIGINT while a client runs tasks: its open sessions' runs are cancelled and their
sandboxes released, then the handler that was in place before the client's runs, so Ctrl-C and a
service manager's SIGTERM still stop the program; a signal the process ignores stays ignored. The
end-to-end cases send real signals to a child process running a client."""
import asyncio
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import second_signal
from support.waiting import default_signals, from_child, joined, rest_of_output, wait_for, wait_until

pytestmark = pytest.mark.usefixtures("kit")

CHILD = textwrap.dedent("""
    import asyncio, os, signal, sys
    from support.agents import Script, ScriptedAgent
    from support.sandboxes import ProbeSandbox
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig, register_agent, register_sandbox
    marks = {marks!r}

    class MarkingSandbox(ProbeSandbox):
        async def _do(self, name, *args):
            # As a real provider does: nothing runs on a sandbox that is gone.
            if self.destroyed:
                raise RuntimeError("The sandbox is not provisioned.")
            await super()._do(name, *args)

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
    # The agent waits for the gate, then clicks: once the gate opens, a run still going drives the
    # sandbox.
    gate = asyncio.Event()
    ScriptedAgent.script = Script(("wait", gate), ("click", (1, 1)))
    if {app_handler!r}:
        def app_handler(signum, frame):
            with open(marks, "a") as out:
                out.write("app handler\\n")
            if {app_handler!r} == "note":
                gate.set()  # notes the signal and lets the program go on
                return
            raise SystemExit(3)
        signal.signal(signal.SIGTERM, app_handler)
        signal.signal(signal.SIGINT, app_handler)

    client = TolvaComputerUseClient(TolvaComputerUseConfig(
        sandbox="marking", agent="scripted", local_artifact_dir={artifacts!r}, openai_api_key="sk-unused"))

    async def main():
        async for event in await client.run("Wait for a signal"):
            if event.event_type == "TASK_STARTED":
                print("ready", os.getpid(), flush=True)
                print(*(name + (" ignored" if signal.getsignal(getattr(signal, name)) is signal.SIG_IGN
                                else " handled") for name in ("SIGINT", "SIGTERM")), flush=True)
            last = event.event_type
        with open(marks, "a") as out:
            out.write("read " + last + "\\n")
        print(last, flush=True)
        print("the stream ended", flush=True)

    asyncio.run(main())
""")


@contextlib.contextmanager
def child_running(tmp_path, script, command=()):
    """`script` run by this interpreter, after `command`, in a process group of its own and with the
    signals it is sent at their default dispositions whatever the suite was started with; killed at
    the end if it still runs."""
    child = subprocess.Popen([*default_signals, *command, sys.executable, str(script)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                             start_new_session=True, env=dict(os.environ, TMPDIR=tempfile.gettempdir()))
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@contextlib.contextmanager
def task_child(tmp_path, app_handler=False, command=()):
    """The child running a client's task (child_running); gives it and its marks file."""
    marks = tmp_path / "marks.txt"
    script = tmp_path / "child.py"
    script.write_text(CHILD.format(marks=str(marks), app_handler=app_handler, artifacts=str(tmp_path / "artifacts")))
    with child_running(tmp_path, script, command) as child:
        yield child, marks


def line_of(child):
    """The child's next line of output."""
    return from_child(child, child.stdout.readline, "the child's next line", timeout=120)


@pytest.mark.parametrize("signum, app_handler, status", [
    (signal.SIGTERM, False, -signal.SIGTERM),  # the default action, taken again: the process ends by SIGTERM
    (signal.SIGINT, False, -signal.SIGINT),    # asyncio.run's Ctrl-C: KeyboardInterrupt, then SIGINT's exit
    (signal.SIGTERM, True, 3),                 # the application's own handler runs after the release
    (signal.SIGINT, True, 3),
])
def test_a_signal_releases_the_sandbox_then_the_previous_handler_stops_the_program(tmp_path, signum, app_handler,
                                                                                     status):
    with task_child(tmp_path, app_handler) as (child, marks):
        assert line_of(child).split()[0] == "ready", child.stderr.read()
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    assert child.returncode == status, err
    lines = marks.read_text().splitlines()
    assert lines[:2] == ["provisioned", "destroyed"]
    # Released once, before the previous handler ran.
    assert lines.count("destroyed") == 1
    assert lines[2:] == (["app handler"] if app_handler else [])


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_run_the_release_stops_ends_cancelled_and_the_previous_handler_runs_before_the_end_is_read(tmp_path,
                                                                                                      signum):
    # The application's handler only notes the signal and opens the agent's gate: a run still
    # going after the release would click on the sandbox that is gone and fail.
    with task_child(tmp_path, app_handler="note") as (child, marks):
        assert line_of(child).split()[0] == "ready", child.stderr.read()
        child.send_signal(signum)
        out, err = rest_of_output(child)
    assert child.returncode == 0, err
    assert out.splitlines() == ["SIGINT handled SIGTERM handled", "TASK_CANCELLED", "the stream ended"], err
    # The application heard of the signal before it read how the run ended.
    assert marks.read_text().splitlines() == ["provisioned", "destroyed", "app handler", "read TASK_CANCELLED"]


def test_a_signal_ignored_from_the_start_stays_ignored(tmp_path):
    # A shell's background job: started with SIGINT ignored. Ctrl-C is not for it; SIGTERM still
    # releases the sandbox and ends the process by its default action.
    with task_child(tmp_path, command=("bash", "-c", '"$@" & wait $!', "job")) as (child, marks):
        ready = line_of(child).split()
        assert ready[0] == "ready", child.stderr.read()
        assert line_of(child).split() == ["SIGINT", "ignored", "SIGTERM", "handled"]
        os.kill(int(ready[1]), signal.SIGINT)
        os.kill(int(ready[1]), signal.SIGTERM)
        _, err = rest_of_output(child)
    # The shell's `wait` reports the job's end by SIGTERM.
    assert child.returncode == 128 + signal.SIGTERM, err
    assert marks.read_text().splitlines() == ["provisioned", "destroyed"]


def run_in_a_worker_thread(c):
    """A task of client `c` run to its end on a loop of a worker thread's own."""
    def in_worker():
        async def run():
            async for _ in await c.run("From a worker"):
                pass
        asyncio.run(run())

    worker = threading.Thread(target=in_worker)
    worker.start()
    joined(worker, "the run in a worker thread")


class TestShutdownRelease:
    def test_handlers_are_installed_once_and_only_from_the_main_thread(self, kit, client):
        kit.script()
        c = client()
        before = signal.getsignal(signal.SIGTERM)

        run_in_a_worker_thread(c)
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

    @pytest.mark.parametrize("clients", [1, 2])
    @pytest.mark.parametrize("first_loop", ["asyncio.run", "asyncio.Runner"])
    def test_the_handlers_are_put_back_when_their_loop_ends_and_the_next_loop_handles_ctrl_c_itself(
            self, kit, client, first_loop, clients):
        """After the loop the clients ran on, Ctrl-C cancels the next loop's main task, as it does
        without the kit; the application's SIGTERM handler is its own again, however many clients
        ran there."""
        kit.script()
        every = [client() for _ in range(clients)]
        saved = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)

        def on_term(signum, frame):
            pass

        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, on_term)
        try:
            async def first():
                for c in every:
                    async with c.session():
                        pass
                return signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)

            if first_loop == "asyncio.run":
                during = asyncio.run(first())
            else:
                with asyncio.Runner() as runner:
                    during = runner.run(first())
            assert signal.default_int_handler not in during and on_term not in during
            assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
            assert signal.getsignal(signal.SIGTERM) is on_term
            cancelled = []

            async def second():
                try:
                    signal.raise_signal(signal.SIGINT)
                    await asyncio.sleep(30)
                except asyncio.CancelledError:
                    cancelled.append(True)
                    raise

            with pytest.raises(KeyboardInterrupt):
                asyncio.run(second())
            assert cancelled == [True]
        finally:
            signal.signal(signal.SIGINT, saved[0])
            signal.signal(signal.SIGTERM, saved[1])

    @pytest.mark.parametrize("clients", [1, 2])
    @pytest.mark.parametrize("loops, kit_in_second", [
        ("asyncio.run twice", True),
        ("a reused Runner", True),
        ("a reused Runner", False),
    ])
    def test_ctrl_c_in_a_later_run_cancels_that_run_s_main_task_as_python_s_own_handling_does(
            self, kit, client, loops, kit_in_second, clients):
        """The clients' handlers, installed in a first run, leave each later run its own handler: a
        Ctrl-C there cancels that run's main task (after the clients' releases, when the run uses
        them), and the run then raises KeyboardInterrupt once that task has ended, as it does
        without the kit."""
        kit.script()
        every = [client() for _ in range(clients)]
        saved = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        seen = []

        async def first():
            for c in every:
                async with c.session():
                    pass

        async def second():
            async with contextlib.AsyncExitStack() as stack:
                if kit_in_second:
                    for c in every:
                        await stack.enter_async_context(c.session())
                try:
                    signal.raise_signal(signal.SIGINT)
                    await asyncio.sleep(30)
                except asyncio.CancelledError:
                    # The run is still going: its clean-up takes steps of the loop's.
                    await asyncio.sleep(0)
                    seen.append("cancelled")
                    raise

        try:
            with pytest.raises(KeyboardInterrupt):
                if loops == "asyncio.run twice":
                    asyncio.run(first())
                    try:
                        asyncio.run(second())
                    finally:
                        seen.append("left the run")
                else:
                    with asyncio.Runner() as runner:
                        runner.run(first())
                        try:
                            runner.run(second())
                        finally:
                            seen.append("left the run")
            assert seen == ["cancelled", "left the run"]
            assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
            assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
        finally:
            signal.signal(signal.SIGINT, saved[0])
            signal.signal(signal.SIGTERM, saved[1])

    def test_a_signal_in_a_later_loop_releases_the_runs_of_every_client_used_there(self, kit, client):
        """Two clients used in a first loop, then again in a second: a SIGTERM there stops both
        clients' runs and destroys both sandboxes before the handler in place before the second
        loop's (here the application's) runs."""
        kit.script(("wait", asyncio.Event()))
        first, second = client(), client()
        chained = []
        saved = signal.getsignal(signal.SIGTERM)

        async def warm_up():
            for c in (first, second):
                async with c.session():
                    pass

        async def main():
            streams = [await c.run("Wait for a signal") for c in (first, second)]
            for stream in streams:
                async for event in stream:
                    if event.event_type == "TASK_STARTED":
                        break
            signal.raise_signal(signal.SIGTERM)
            await wait_for(lambda: chained)
            destroyed = [box.destroyed for box in kit.sandboxes]
            ends = [[event.event_type async for event in stream][-1] for stream in streams]
            return destroyed, ends

        try:
            asyncio.run(warm_up())
            signal.signal(signal.SIGTERM, lambda signum, frame: chained.append(signum))
            destroyed, ends = asyncio.run(main())
        finally:
            signal.signal(signal.SIGTERM, saved)
        assert destroyed[-2:] == [True, True] and ends == ["TASK_CANCELLED"] * 2
        assert chained == [signal.SIGTERM]

    def test_a_loop_closed_by_hand_whose_end_is_found_from_a_worker_thread_leaves_the_handlers_be(
            self, kit, client, monkeypatch):
        """A loop closed without asyncio.run's shutdown has its end's callables called by whichever
        thread next uses the kit: signal handlers can be set from the main thread only, so there the
        client's end leaves them as they are, and fails on nothing."""
        kit.script()
        c = client()
        saved = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
        try:
            async def first():
                async with c.session():
                    pass
                return signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)

            loop = asyncio.new_event_loop()
            installed = loop.run_until_complete(first())
            loop.close()

            run_in_a_worker_thread(c)
            assert [(u.exc_type, str(u.exc_value)) for u in unraisable] == []
            assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == installed
        finally:
            signal.signal(signal.SIGINT, saved[0])
            signal.signal(signal.SIGTERM, saved[1])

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

    def test_the_release_stops_each_run_before_it_destroys_the_run_s_sandbox(self, kit, client):
        gate = asyncio.Event()
        kit.script(("wait", gate), ("click", (1, 1)))
        c = client()

        async def main():
            stream = await c.run("Wait, then click")
            async for event in stream:
                if event.event_type == "TASK_STARTED":
                    break
            await c._session_manager.release_all()
            gate.set()  # a run still going would click now
            return [event.event_type async for event in stream]

        assert asyncio.run(main())[-1:] == ["TASK_CANCELLED"]
        (box,) = kit.sandboxes
        assert box.destroyed and [call[0] for call in box.calls] == ["provision", "destroy"]

    def test_a_run_s_end_is_read_after_the_release_and_the_previous_handler(self, kit, client):
        kit.script(("wait", asyncio.Event()))
        c = client()
        order = []

        async def main():
            stream = await c.run("Wait for a signal")
            async for event in stream:
                if event.event_type == "TASK_STARTED":
                    break
            (box,) = kit.sandboxes
            destroying = box.gates.hold("destroy")
            # The handler the client chains to, in place of the process's default (see below).
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            c._signals_registered = False
            signal.signal(signal.SIGTERM, lambda signum, frame: order.append("previous handler"))
            c._ensure_signal_handlers()

            async def read():
                async for event in stream:
                    order.append("read " + event.event_type)

            reading = asyncio.ensure_future(read())
            signal.raise_signal(signal.SIGTERM)
            # The run has been stopped and its terminal event queued while the destroy is held: the
            # reader must not end the run, nor destroy the sandbox a second time, meanwhile.
            await destroying.reached.wait()
            for _ in range(1000):  # every other task has its turns meanwhile
                if reading.done() or len(box.calls) > 2:
                    break
                await asyncio.sleep(0)
            destroying.release.set()
            await reading
            return box

        box = asyncio.run(main())
        assert order == ["previous handler", "read TASK_CANCELLED"]
        assert [call[0] for call in box.calls] == ["provision", "destroy"]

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


REMOTE_CHILD = textwrap.dedent("""
    import asyncio, contextlib, sys
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig
    from tolva_computer_use.recording import PlaywrightRecorder
    client = TolvaComputerUseClient(TolvaComputerUseConfig(
        sandbox="opensandbox", opensandbox_url={url!r}, opensandbox_api_key={key!r}, sandbox_image="tolva/desktop",
        sandbox_timeout=3600, openai_api_key="sk-unused", local_artifact_dir={artifacts!r}))

    async def main():
        if {recording}:
            # A recording under way, on a stand-in Playwright: its directory is in the temporary area.
            sys.path.insert(0, {tests!r})
            from support import playwright_standin
            sys.modules.update(playwright_standin.modules(playwright_standin.PlaywrightScript()))
            await PlaywrightRecorder().start("http://127.0.0.1:6080/vnc.html")
        async with contextlib.AsyncExitStack() as stack:
            sessions = [await stack.enter_async_context(client.session()) for _ in range({count})]
            for session in sessions:
                await session.sandbox.prepare()
            print("ready", flush=True)
            await asyncio.Event().wait()

    asyncio.run(main())
""")


@contextlib.contextmanager
def remote_child(tmp_path, service, count, recording=False):
    """A child holding `count` sessions on the OpenSandbox stand-in (and with `recording`, a recording
    under way), in a process group of its own with the signals at their default dispositions; gives it
    and the ids of its sandboxes, and kills it at the end if it still runs. Its
    temporary directory is the test's short area (`short_tmp`, tempfile's now): a child stopped at once
    leaves its recordings' directories there, and they go with the test."""
    before = set(service.sandboxes())
    script = tmp_path / "remote_child.py"
    script.write_text(REMOTE_CHILD.format(url=service.url, key=service.api_key, count=count,
                                          artifacts=str(tmp_path / "artifacts"), recording=recording,
                                          tests=os.path.dirname(os.path.abspath(__file__))))
    with child_running(tmp_path, script) as child:
        assert line_of(child).split() == ["ready"], rest_of_output(child)
        yield child, sorted(set(service.sandboxes()) - before)


@pytest.mark.usefixtures("short_tmp")
def test_a_second_ctrl_c_during_the_release_stops_at_once_naming_the_sandboxes_left(tmp_path, opensandbox_service):
    """The kills hang: the first Ctrl-C's release waits on them, the second one ends the process by
    SIGINT at once, saying which sandboxes were left and that their lease ends them. The recording's
    directory (screenshots and video of the desktop) does not outlive it."""
    service = opensandbox_service
    with remote_child(tmp_path, service, 3, recording=True) as (child, idents):
        assert [name for name in os.listdir(tempfile.gettempdir()) if name.startswith("tolvacu-recording-")]
        for _ in idents:
            service.hold("kill")
        child.send_signal(signal.SIGINT)
        wait_until(lambda: "kill" in [r.route for r in service.requests], "the release's first kill", timeout=60)
        child.send_signal(signal.SIGINT)
        out, err = rest_of_output(child, timeout=20)
    assert child.returncode == -signal.SIGINT, err
    (said,) = [line for line in err.splitlines() if "sandboxes_left_to_lease" in line]
    assert "A second SIGINT stopped the program at once" in said and "lease runs out" in said, err
    assert all(f"opensandbox {ident}" in said for ident in idents), err
    assert [name for name in os.listdir(tempfile.gettempdir()) if name.startswith("tolvacu-recording-")] == []


@pytest.mark.usefixtures("short_tmp")
def test_one_ctrl_c_releases_every_sandbox_and_leaves_python_s_handling_to_the_end(tmp_path, opensandbox_service):
    service = opensandbox_service
    with remote_child(tmp_path, service, 3) as (child, idents):
        child.send_signal(signal.SIGINT)
        out, err = rest_of_output(child, timeout=60)
    assert child.returncode == -signal.SIGINT, err
    assert [service.state(ident) for ident in idents] == [None] * 3 and "left" not in err, err


# A child whose other thread's loop holds a sandbox (a session's) once the script goes on.
HELD_ON_ANOTHER_THREAD = textwrap.dedent("""
    import asyncio, os, sys, threading
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig

    def client():
        return TolvaComputerUseClient(TolvaComputerUseConfig(
            sandbox="opensandbox", opensandbox_url={url!r}, opensandbox_api_key={key!r},
            sandbox_image="tolva/desktop", sandbox_timeout=3600, openai_api_key="sk-unused",
            local_artifact_dir={artifacts!r}))

    held = threading.Event()
    failed = []

    def other_loop():
        async def hold():
            async with client().session() as session:
                await session.sandbox.prepare()
                held.set()
                await asyncio.Event().wait()
        try:
            asyncio.run(hold())
        except BaseException as error:
            failed.append(error)
            held.set()

    threading.Thread(target=other_loop, daemon=True).start()
    held.wait()
    if failed:
        sys.exit("the hold on another thread failed: " + repr(failed[0]))
""")

OTHER_LOOP_CHILD = HELD_ON_ANOTHER_THREAD + textwrap.dedent("""
    main_client = client()

    async def release_all():
        print("releasing", flush=True)
        await asyncio.Event().wait()  # waits on nothing the kit can name, as a create under way

    async def main():
        main_client._ensure_signal_handlers()
        main_client._session_manager.release_all = release_all
        print("ready", flush=True)
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            print("cancelled", flush=True)
            raise

    asyncio.run(main())
""")


@pytest.mark.usefixtures("short_tmp")
def test_a_second_ctrl_c_while_the_release_waits_on_nothing_it_can_name_stops_at_once(tmp_path, opensandbox_service):
    """The release waits on what has no id yet (as a create under way); the only sandbox the kit can
    name is held by another thread's loop. A second Ctrl-C ends the process by SIGINT at once, without
    cancelling the main task first, and names that sandbox: the process leaves it running."""
    service = opensandbox_service
    before = set(service.sandboxes())
    script = tmp_path / "other_loop_child.py"
    script.write_text(OTHER_LOOP_CHILD.format(url=service.url, key=service.api_key,
                                              artifacts=str(tmp_path / "artifacts")))
    with child_running(tmp_path, script) as child:
        assert line_of(child).split() == ["ready"], rest_of_output(child)
        (other,) = set(service.sandboxes()) - before
        child.send_signal(signal.SIGINT)
        assert line_of(child).split() == ["releasing"], rest_of_output(child)
        child.send_signal(signal.SIGINT)
        out, err = rest_of_output(child, timeout=60)
    assert child.returncode == -signal.SIGINT, err
    assert out.split() == [], err
    (said,) = [line for line in err.splitlines() if "sandboxes_left_to_lease" in line]
    assert "A second SIGINT stopped the program at once" in said and f"opensandbox {other}" in said, err



FORKED_CHILD = HELD_ON_ANOTHER_THREAD + textwrap.dedent("""
    print("parent", flush=True)
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
        os._exit(0)  # its sandbox is left to the test

    async def main():
        async with client().session() as session:
            await session.sandbox.prepare()
            print("child", os.getpid(), flush=True)
            await asyncio.Event().wait()

    asyncio.run(main())
""")


@pytest.mark.usefixtures("short_tmp")
def test_a_forked_child_stopped_at_once_names_only_its_own_sandbox(tmp_path, opensandbox_service):
    """A child forked while its parent holds a sandbox, stopped by a second Ctrl-C during its own
    release, names the sandbox it holds and not its parent's, which it never had to kill."""
    service = opensandbox_service
    script = tmp_path / "forked_child.py"
    script.write_text(FORKED_CHILD.format(url=service.url, key=service.api_key, artifacts=str(tmp_path / "artifacts")))
    before = set(service.sandboxes())
    with child_running(tmp_path, script) as process:
        parent = line_of(process).split()
        (parent_box,) = set(service.sandboxes()) - before
        child = line_of(process).split()
        assert (parent, child[:1]) == (["parent"], ["child"]), rest_of_output(process)
        (child_box,) = set(service.sandboxes()) - before - {parent_box}
        service.hold("kill")
        os.kill(int(child[1]), signal.SIGINT)
        wait_until(lambda: "kill" in [r.route for r in service.requests], "the release's kill", timeout=60)
        os.kill(int(child[1]), signal.SIGINT)
        _, err = rest_of_output(process, timeout=60)
    (said,) = [line for line in err.splitlines() if "sandboxes_left_to_lease" in line]
    assert f"opensandbox {child_box}" in said and parent_box not in said, err


# The longest a child takes to end once a second signal reached it: far below what the create it
# would otherwise wait on has left.
STOP_BOUND = 5.0


@pytest.mark.usefixtures("short_tmp")
@settings(max_examples=6)
@given(provider=st.sampled_from(["e2b", "opensandbox"]), first=st.sampled_from([signal.SIGINT, signal.SIGTERM]),
       second=st.sampled_from([signal.SIGINT, signal.SIGTERM]), first_at=st.floats(0.2, 1.0),
       second_after=st.floats(0.05, 4.0))
def test_a_second_signal_during_a_create_ends_the_process_at_once_by_that_signal(
        tmp_path, e2b_service, opensandbox_service, provider, first, second, first_at, second_after):
    """A create that takes far longer than the bound is under way, the first signal's release waits
    on it; the second signal, whichever it is and whenever it comes, ends the process by that signal
    within the bound, with no crash and no exception nobody could raise."""
    service = e2b_service if provider == "e2b" else opensandbox_service
    outcome = second_signal.run_twice_signalled(provider, service, tempfile.mkdtemp(dir=tmp_path), first, second,
                                                first_at, first_at + second_after, create_seconds=30.0)
    assert outcome.second_sent, outcome.stderr
    assert outcome.crashed() == [], outcome.stderr
    assert outcome.returncode == -second, outcome.stderr
    assert outcome.after_second < STOP_BOUND, outcome.stderr
