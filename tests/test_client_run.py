"""Layer 1, as an application uses it: `async for event in await client.run(...)`, `run_once` and
`run_sync`, on the session layer's test providers (a sandbox whose operations a test can hold, a
scripted agent). Every way a run ends leaves no sandbox, task or registration behind."""
import asyncio
import json
import threading
from datetime import UTC

import pytest

from tolva_computer_use._error_translation import translate_error
from tolva_computer_use.errors import (
    ConfigError,
    DesktopError,
    InternalError,
    ProviderMismatchError,
    SandboxProvisionError,
    SessionNotFoundError,
    TakeoverRequiredError,
    TaskCancelledError,
    TaskFailedError,
    TolvaComputerUseError,
    TolvaTimeoutError,
)
from tolva_computer_use.sandbox.base import BaseSandbox
from tolva_computer_use.types import File, ResumeToken, SessionState, TakeoverResponse, TaskResult

from support.client_kit import read_all, record_sessions, task_ids
from support.failures import TextlessFailure
from support.sandboxes import ProbeSandbox
from support.secrets import CANARY, assert_masked
from support.waiting import leftover_tasks, wait_for

pytestmark = pytest.mark.usefixtures("kit")


def result(status, **fields):
    return TaskResult(task_id="t", status=status, output=fields.pop("output", None), steps=[],
                      error=fields.pop("error", None), **fields)


class TestAsyncFor:
    def test_the_events_arrive_in_order_and_the_terminal_one_after_the_sandbox_is_gone(self, kit, client):
        kit.script(("click", (10, 20)), ("click", (30, 40)))

        async def main():
            c = client()
            sessions = record_sessions(c)
            stream = await c.run("Click twice")
            seen = [(event, kit.sandboxes[0].destroyed) async for event in stream]
            return c, stream, seen, sessions[0], leftover_tasks()

        c, stream, seen, session, left = asyncio.run(main())
        events = [e for e, _ in seen]
        assert [e.event_type for e in events] == ["SANDBOX_READY", "TASK_STARTED", "STEP_COMPLETED", "STEP_COMPLETED",
                                                  "TASK_COMPLETED"]
        ready = events[0]
        assert ready.task_id == stream.task_id and ready.stream_url is None and stream.stream_url is None
        assert ready.timestamp.tzinfo is UTC
        assert {e.task_id for e in events} == {stream.task_id}
        # Only the terminal event comes after the release of the sandbox.
        assert [destroyed for _, destroyed in seen] == [False] * 4 + [True]
        assert events[-1].result.output == "done after 2 steps"
        assert session.state is SessionState.COMPLETED
        assert c._session_manager._sessions == {} and task_ids(c) == [] and left == set()

    def test_a_sandbox_with_a_live_view_announces_it_first(self, kit, client, monkeypatch):
        kit.registry.sandboxes["viewable"] = lambda config: ProbeSandbox(config,
                                                                         stream_url="http://127.0.0.1:6080/vnc.html")
        kit.script()

        async def main():
            stream = await client(sandbox="viewable").run("Look")
            return stream, await read_all(stream)

        stream, events = asyncio.run(main())
        assert events[0].stream_url == stream.stream_url == "http://127.0.0.1:6080/vnc.html"

    @pytest.mark.parametrize("steps, end_state", [
        ([("click", (1, 1))], SessionState.COMPLETED),
        ([("fail", None)], SessionState.FAILED),
        ([("terminal", ("TASK_CANCELLED", {"result": result("CANCELLED")}))], SessionState.CANCELLED),
    ])
    def test_the_session_ends_as_its_task_ended(self, kit, client, steps, end_state):
        kit.script(*steps)

        async def main():
            c = client()
            sessions = record_sessions(c)
            await read_all(await c.run("Do it"))
            return sessions[0]

        assert asyncio.run(main()).state is end_state

    def test_a_stream_closed_before_its_end_stops_the_agent_and_ends_the_session_cancelled(self, kit, client):
        kit.script(("wait", asyncio.Event()))

        async def main():
            c = client()
            sessions = record_sessions(c)
            stream = await c.run("Wait forever")
            async for event in stream:
                if event.event_type == "TASK_STARTED":
                    break
            await stream.aclose()
            return c, sessions[0], stream, leftover_tasks()

        c, session, stream, left = asyncio.run(main())
        assert session.state is SessionState.CANCELLED
        assert kit.sandboxes[0].destroyed and left == set() and task_ids(c) == []
        # The agent reported its cancellation while being stopped; the close kept it.
        assert stream.last_terminal_event.event_type == "TASK_CANCELLED"

    def test_without_a_callback_a_take_over_reaches_the_caller_who_resumes_it_by_task_id(self, kit, client):
        kit.script(("message", "I need the password"), ("park", "AGENT_REQUESTED"), ("click", (5, 5)))

        async def main():
            c = client()
            sessions = record_sessions(c)
            stream = await c.run("Log in")
            seen = []
            async for event in stream:
                seen.append(event)
                if event.event_type == "TAKEOVER_STARTED":
                    assert sessions[0].state is SessionState.RUNNING
                    await c.takeover_resume(stream.task_id, "typed it for you")
                    assert sessions[0]._active_run_ctx.handoff_message == "typed it for you"
            return seen

        seen = asyncio.run(main())
        assert [e.event_type for e in seen] == ["SANDBOX_READY", "TASK_STARTED", "TAKEOVER_STARTED",
                                                "TAKEOVER_RESUMED", "STEP_COMPLETED", "TASK_COMPLETED"]
        assert seen[2].reason == "AGENT_REQUESTED" and seen[2].message == "I need the password"


class TestInputFiles:
    def test_files_are_written_before_the_agent_starts(self, kit, client, kit_log, tmp_path):
        kit.script()
        files = [File(path=str(tmp_path / "a.txt"), data=b"first"), File(path=str(tmp_path / "b.txt"), data=b"2nd")]

        async def main():
            stream = await client().run("Read the files", files=files)
            written = [(tmp_path / "a.txt").read_bytes(), (tmp_path / "b.txt").read_bytes()]
            runs_when_returned = kit.sandboxes[0].calls[:3]
            await read_all(stream)
            return written, runs_when_returned

        written, calls = asyncio.run(main())
        assert written == [b"first", b"2nd"]
        assert [c[0] for c in calls] == ["provision", "write_file", "write_file"]
        assert sorted(line["path"] for line in kit_log.events("input_file_uploaded")) == [f.path for f in files]

    @pytest.mark.parametrize("files", [None, []])
    def test_no_files_means_no_write(self, kit, client, files):
        kit.script()

        async def main():
            await read_all(await client().run("Nothing to upload", files=files))

        asyncio.run(main())
        assert [c[0] for c in kit.sandboxes[0].calls if c[0] == "write_file"] == []

    def test_a_failed_upload_stops_the_others_and_tears_the_run_down(self, kit, client, monkeypatch, tmp_path):
        held = {}

        def gated(config):
            box = ProbeSandbox(config)
            held["first"] = box.gates.hold("write_file")  # the first upload waits here
            box.fail["write_file"] = PermissionError(f"denied: {tmp_path}/b.txt")
            return box

        kit.registry.sandboxes["gated"] = gated
        script = kit.script()

        async def main():
            c = client(sandbox="gated")
            sessions = record_sessions(c)
            with pytest.raises(DesktopError) as refused:
                await c.run("Upload", files=[File(path=str(tmp_path / "a.txt"), data=b"a"),
                                              File(path=str(tmp_path / "b.txt"), data=b"b")])
            return c, sessions[0], refused.value, leftover_tasks()

        c, session, error, left = asyncio.run(main())
        assert str(error) == ("An input file could not be uploaded to the sandbox. Check the file path and size, "
                              "then run the task again.")
        assert isinstance(error.__cause__, PermissionError)
        assert error.debug_info["operation"] == "client.upload_input_file"
        assert error.debug_info["class_name"] == "DesktopError"
        assert error.debug_info["error_type"] == "builtins.PermissionError"
        # The held upload was cancelled, not left running; nothing else remains either.
        assert held["first"].reached.is_set() and not (tmp_path / "a.txt").exists() and left == set()
        assert session.state is SessionState.FAILED and kit.sandboxes[0].destroyed
        assert c._session_manager._sessions == {} and task_ids(c) == [] and script.runs == 0

    def test_a_sandbox_that_cannot_write_files_refuses_them_as_an_upload_error(self, kit, client, monkeypatch,
                                                                            tmp_path):
        class NoFiles(ProbeSandbox):
            write_file = BaseSandbox.write_file

        kit.registry.sandboxes["nofiles"] = NoFiles
        kit.script()

        async def main():
            with pytest.raises(DesktopError) as refused:
                await client(sandbox="nofiles").run("Upload", files=[File(path=str(tmp_path / "a"), data=b"a")])
            return refused.value

        error = asyncio.run(main())
        assert isinstance(error.__cause__, NotImplementedError)
        assert "NoFiles does not support write_file()" in error.debug_info["original_message"]


class TestSetUpFailures:
    def test_a_provisioning_error_reaches_the_caller_unchanged(self, kit, client, monkeypatch, kit_log):
        raised = SandboxProvisionError()

        kit.registry.sandboxes["failing"] = lambda config: ProbeSandbox(config, fail={"provision": raised})

        async def main(teardown_fails):
            c = client(sandbox="failing")
            sessions = record_sessions(c)
            if teardown_fails:
                async def release(session_id):
                    raise OSError("the registry is gone")
                c._session_manager.release = release
            with pytest.raises(SandboxProvisionError) as refused:
                await c.run("Start")
            return refused.value, sessions[0]

        error, session = asyncio.run(main(False))
        assert error is raised and session.state is SessionState.FAILED and kit.sandboxes[-1].destroyed
        assert kit_log.events("session_teardown_failed") == []
        error, session = asyncio.run(main(True))
        assert error is raised
        (warning,) = kit_log.events("session_teardown_failed")
        assert warning["level"] == "warning" and "the registry is gone" in warning["exception"]

    @pytest.mark.parametrize("raised, code, reason", [
        # A kit error: the reason is what its debug information says failed underneath.
        (translate_error(OSError("~/.Xauthority: no such file"), operation="local.provision",
                         error_cls=SandboxProvisionError, message="The desktop could not be initialized."),
         "TOLVA-CUA-SANDBOX-PROVISION", "~/.Xauthority: no such file"),
        (SandboxProvisionError("Another session holds the desktop."), "TOLVA-CUA-SANDBOX-PROVISION",
         "Another session holds the desktop."),
        (OSError("the provider is down"), None, "the provider is down"),
        # A failure whose text cannot be had still is the failure raised, and logged.
        (TextlessFailure(), None, "<exception str() failed>"),
    ])
    def test_a_run_that_cannot_start_is_logged_once_with_its_reason(self, kit, client, kit_log, raised, code,
                                                                    reason):
        kit.registry.sandboxes["failing"] = lambda config: ProbeSandbox(config, fail={"provision": raised})

        async def main():
            with pytest.raises(type(raised)):
                await client(sandbox="failing").run("Start")

        asyncio.run(main())
        (line,) = kit_log.events("run_start_failed")
        assert (line["level"], line["error_code"], line["error_type"], line["reason"]) == (
            "warning", code, type(raised).__name__, reason)
        assert "exception" not in line  # one line, no traceback

    def test_refused_input_and_unknown_stores_leave_no_session(self, kit, client):
        other = ResumeToken(provider="opensandbox", sandbox_ref="0f8fad5b-d9cb-469f-a165-70867728950e",
                            ref_kind="snapshot", dimensions=(1, 1),
                            history_ref=None, model="m")

        async def main():
            c = client()
            with pytest.raises(ProviderMismatchError):
                await c.run("Resume", resume_from=other)
            with pytest.raises(ConfigError, match="nowhere"):
                await c.run("Store", config=kit.settings(artifact="nowhere"))
            return c

        c = asyncio.run(main())
        assert c._session_manager._sessions == {} and kit.sandboxes == []
        # The signal handlers were installed before the input was checked.
        assert c._signals_registered

    @pytest.mark.parametrize("where, why", [
        ("/proc/nope", "cannot be created: No such file or directory"),
        ("{tmp}/a-file", "is not a directory"),
        ("{tmp}/a-file/below/it", "cannot be created: {tmp}/a-file/below: Not a directory"),
        ("/sys", "cannot be written: Operation not permitted"),
    ])
    def test_an_artifact_directory_that_can_keep_nothing_is_refused_before_any_sandbox(self, kit, client, tmp_path,
                                                                                       where, why):
        (tmp_path / "a-file").write_text("not a directory")
        where, why = where.format(tmp=tmp_path), why.format(tmp=tmp_path)
        kit.script(("click", (1, 2)))

        async def main():
            c = client(local_artifact_dir=where)
            refusals = []
            with pytest.raises(ConfigError) as info:
                await c.run("Keep nothing")
            refusals.append(str(info.value))
            with pytest.raises(ConfigError) as info:
                async with c.session():
                    pass
            refusals.append(str(info.value))
            return c, refusals

        c, refusals = asyncio.run(main())
        assert refusals == [f"local_artifact_dir {where} {why}. Set TOLVACU_LOCAL_ARTIFACT_DIR to a directory this "
                            f"process can create and write."] * 2
        assert c._session_manager._sessions == {} and kit.sandboxes == []

    def test_a_secret_of_the_run_in_the_refused_directory_s_path_is_masked(self, kit, client, tmp_path):
        (tmp_path / "a-file").write_text("not a directory")
        kit.script(("click", (1, 2)))

        async def main():
            c = client(local_artifact_dir=f"{tmp_path}/a-file/{CANARY}/below", sensitive_data={"key": CANARY})
            with pytest.raises(ConfigError) as info:
                await c.run("Keep nothing")
            return str(info.value)

        refusal = asyncio.run(main())
        assert refusal.startswith(f"local_artifact_dir {tmp_path}/a-file/***/below cannot be created: ")
        assert_masked(refusal, CANARY)

    def test_an_artifact_directory_is_made_owner_only_before_the_run_and_keeps_no_trace_of_the_check(self, kit,
                                                                                                     client,
                                                                                                     tmp_path):
        root = tmp_path / "new" / "artifacts"
        kit.script(("click", (1, 2)))
        asyncio.run(client(local_artifact_dir=str(root)).run_once("Keep the screenshots"))
        assert [oct(p.stat().st_mode & 0o777) for p in (root.parent, root)] == ["0o700"] * 2
        assert [p.name for p in root.iterdir() if not p.is_dir()] == []

    @pytest.mark.parametrize("where", ["provision", "write_file"])
    @pytest.mark.parametrize("how", ["cancel", "timeout"])
    def test_a_cancelled_set_up_destroys_what_it_prepared_and_the_cancellation_goes_on(self, kit, client,
                                                                                    monkeypatch, kit_log, tmp_path,
                                                                                    where, how):
        gate = {}

        def gated(config):
            box = ProbeSandbox(config)
            gate["held"] = box.gates.hold(where)
            return box

        kit.registry.sandboxes["gated"] = gated
        script = kit.script()

        async def main():
            c = client(sandbox="gated")
            sessions = record_sessions(c)
            run = c.run("Start", files=[File(path=str(tmp_path / "f"), data=b"f")])
            if how == "cancel":
                task = asyncio.ensure_future(run)
                await wait_for(lambda: "held" in gate and gate["held"].reached.is_set())
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            else:
                with pytest.raises(TimeoutError):
                    async with asyncio.timeout(None) as scope:
                        task = asyncio.ensure_future(run)
                        await wait_for(lambda: "held" in gate and gate["held"].reached.is_set())
                        scope.reschedule(asyncio.get_running_loop().time())
                        await task
            return c, sessions[0], leftover_tasks()

        c, session, left = asyncio.run(main())
        assert kit.sandboxes[0].destroyed and session.state is SessionState.CANCELLED
        assert c._session_manager._sessions == {} and task_ids(c) == [] and left == set()
        assert script.runs == 0 and kit_log.events("session_teardown_failed") == []


class TestSettingsAndManagers:
    def test_the_client_s_own_settings_object_uses_its_manager_and_any_other_a_manager_of_its_own(self, kit, client):
        started = asyncio.Event()

        async def main():
            c = client()
            kit.script(("wait", started))
            own = await c.run("Own", config=c._config)
            in_own_manager = own.task_id in task_ids(c)
            equal = kit.settings()  # equal contents, another object
            separate = await c.run("Separate", config=equal)
            with pytest.raises(SessionNotFoundError):
                await c.takeover_start(separate.task_id)
            with pytest.raises(SessionNotFoundError):
                await c.takeover_resume(separate.task_id)
            in_client_manager = separate.task_id in task_ids(c)
            await own.aclose()
            await separate.aclose()
            return in_own_manager, in_client_manager

        assert asyncio.run(main()) == (True, False)


class TestResume:
    def test_resuming_snapshots_again_unless_told_to_destroy(self, kit, client):
        kit.script(("click", (1, 2)))

        async def main():
            c = client()
            first = await c.run_once("Start", disposition="snapshot")
            second = await c.run_once("Go on", resume_from=first.resume_token.to_json())
            third = await c.run_once("Finish", resume_from=second.resume_token, disposition="destroy")
            return first, second, third

        first, second, third = asyncio.run(main())
        assert first.resume_token is not None and second.resume_token is not None
        assert second.resume_token.sandbox_ref != first.resume_token.sandbox_ref
        assert third.resume_token is None
        assert [c[0] for c in kit.sandboxes[1].calls][:1] == ["resume_from"]


class TestRunOnce:
    @pytest.mark.parametrize("end", ["completed", "failed", "cancelled"])
    @pytest.mark.parametrize("how", ["run_once", "streamed"])
    def test_a_finished_run_leaves_no_task_of_the_kit_s_on_the_loop(self, kit, client, end, how):
        """Once a run has ended, however, and nothing is held any more, an application that looks for
        tasks left on its loop finds none of the kit's: the client's signal handlers are put back by
        the loop's own shutdown, not by a task that waits for it."""
        kit.script({"completed": ("click", (1, 1)), "failed": ("fail", None),
                    "cancelled": ("wait", asyncio.Event())}[end])

        async def read(c):
            if how == "run_once":
                return await c.run_once("Go")
            async for _ in await c.run("Go"):
                pass

        async def main():
            running = asyncio.ensure_future(read(client()))
            if end == "cancelled":
                await wait_for(lambda: kit.sandboxes and kit.sandboxes[-1].calls, "the run to start")
                running.cancel()
            await asyncio.gather(running, return_exceptions=True)
            return leftover_tasks()

        assert asyncio.run(main()) == set()

    def test_a_completed_task_gives_its_result(self, kit, client):
        kit.script(("click", (1, 1)))
        out = asyncio.run(client().run_once("Click"))
        assert isinstance(out, TaskResult) and (out.status, out.output) == ("COMPLETED", "done after 1 steps")

    def test_a_failed_task_raises_with_the_error_that_failed_it(self, kit, client):
        failure = translate_error(ValueError("the model said no"), operation="scripted.run", error_cls=InternalError)
        kit.script(("terminal", ("TASK_FAILED", {"error": failure.message, "error_code": failure.code,
                                                 "exception": failure, "result": result("FAILED")})))
        with pytest.raises(TaskFailedError) as raised:
            asyncio.run(client().run_once("Fail"))
        error = raised.value
        assert error.message == failure.message and error.__cause__ is failure
        assert error.cause_code == "TOLVA-CUA-INTERNAL"
        assert error.debug_info == {**failure.debug_info, "class_name": "TaskFailedError"}
        assert list(error.debug_info) == list(failure.debug_info)
        assert error.result.status == "FAILED"

    @pytest.mark.parametrize("where", ["agent", "sandbox"])
    def test_a_failure_whose_text_cannot_be_had_fails_the_task_once_the_sandbox_is_gone(self, kit, client, where):
        """An exception whose __str__ raises, from the agent or from the sandbox it drives: the task fails
        as any failure does (TaskFailedError chained to the kit's error, chained to it), with run_once and
        with run, and the caller hears of it once the sandbox is destroyed."""
        broken = TextlessFailure()
        if where == "agent":
            kit.script(("raise", broken))
        else:
            kit.script(("click", (1, 1)))

            kit.registry.sandboxes["probe"] = lambda config: ProbeSandbox(config, fail={"click": broken})

        async def main():
            with pytest.raises(TaskFailedError) as raised:
                await client().run_once("Fail")
            once = raised.value, kit.sandboxes[-1].destroyed
            stream = await client().run("Fail")
            seen = [(event, kit.sandboxes[-1].destroyed) async for event in stream]
            return once, seen

        (error, destroyed), seen = asyncio.run(main())
        assert destroyed and isinstance(error.__cause__, TolvaComputerUseError) and error.__cause__.__cause__ is broken
        assert error.__cause__.debug_info["original_message"] == "<exception str() failed>"
        event, destroyed = seen[-1]
        assert event.event_type == "TASK_FAILED" and destroyed and event.exception.__cause__ is broken

    def test_a_failure_without_an_error_object_raises_its_text(self, kit, client):
        kit.script(("fail", None))
        with pytest.raises(TaskFailedError) as raised:
            asyncio.run(client().run_once("Fail"))
        assert str(raised.value) == "The scripted step failed." and raised.value.__cause__ is None
        assert not raised.value.debug_info

    @pytest.mark.parametrize("token", [None, ResumeToken(provider="probe", sandbox_ref="snap-x", ref_kind="snapshot",
                                                         dimensions=(1, 1), history_ref=None, model="m")])
    def test_a_cancelled_task_raises_task_cancelled_with_what_it_reported(self, kit, client, token):
        fields = {} if token is None else {"result": result("CANCELLED", resume_token=token)}
        kit.script(("terminal", ("TASK_CANCELLED", fields)))
        with pytest.raises(TaskCancelledError) as raised:
            asyncio.run(client().run_once("Cancel"))
        assert raised.value.resume_token == token
        assert (raised.value.result is None) == (token is None)

    def test_a_task_that_completed_without_a_result_is_a_failure_not_a_cancellation(self, kit, client):
        kit.script(("terminal", ("TASK_COMPLETED", {})))
        with pytest.raises(TaskFailedError) as raised:
            asyncio.run(client().run_once("Complete"))
        assert str(raised.value) == ("The task finished without a result. Run the task again; if it keeps "
                                     "failing, check the agent implementation.")

    @pytest.mark.parametrize("ending", [("return", None), ("raise", KeyError("agent bug"))])
    def test_an_agent_that_ends_without_reporting_fails_the_task_at_once(self, kit, client, ending):
        kit.script(ending)
        with pytest.raises(TaskFailedError) as raised:
            # A time-out would only come after a minute: the failure comes as soon as the agent ends.
            asyncio.run(client(task_timeout=60).run_once("Do it"))
        assert raised.value.cause_code == "TOLVA-CUA-INTERNAL"

    def test_the_client_s_own_time_out_applies_whatever_settings_the_call_brings(self, kit, client):
        kit.script(("wait", asyncio.Event()))

        async def main():
            c = client(task_timeout=0.05)
            with pytest.raises(TolvaTimeoutError) as raised:
                await c.run_once("Stuck", config=kit.settings(task_timeout=3600))
            return raised.value

        error = asyncio.run(main())
        assert error.debug_info["original_message"] == "no event received within 0.05s"
        # The agent reported its cancellation while the run was stopped.
        assert error.result.status == "CANCELLED"

    def test_take_overs_are_answered_at_once_without_guidance(self, kit, client, kit_log):
        kit.script(("park", "POLICY_TRIGGERED"), ("click", (1, 1)), ("park", "AGENT_REQUESTED"))

        async def main():
            c = client()
            sessions = record_sessions(c)
            out = await c.run_once("Go")
            return out, sessions[0]

        out, session = asyncio.run(main())
        assert out.status == "COMPLETED"
        lines = kit_log.events("auto_resume_takeover")
        assert [(line["reason"], line["level"]) for line in lines] == [("POLICY_TRIGGERED", "warning"),
                                                                       ("AGENT_REQUESTED", "warning")]
        assert session._active_run_ctx.handoff_message is None

    def test_without_automatic_answers_a_take_over_ends_in_a_time_out(self, kit, client):
        kit.script(("park", "POLICY_TRIGGERED"))
        with pytest.raises(TolvaTimeoutError):
            asyncio.run(client().run_once("Go", timeout=0.05, auto_resume_on_takeover=False))

    def test_the_automatic_answer_leaves_a_take_over_the_caller_started_to_the_caller(self, kit, client, kit_log):
        step = asyncio.Event()
        kit.script(("wait", step), ("click", (7, 7)))

        async def main():
            c = client()
            sessions = record_sessions(c)
            running = asyncio.ensure_future(c.run_once("Work"))
            await wait_for(lambda: task_ids(c))
            (task_id,) = task_ids(c)
            starting = asyncio.ensure_future(c.takeover_start(task_id))
            await wait_for(lambda: sessions[0].state is SessionState.PAUSED)
            step.set()
            context = await starting
            # The human has the desktop: the run waits, the agent stays parked.
            for _ in range(50):
                await asyncio.sleep(0)
            held = (sessions[0].state, running.done(), [c[0] for c in kit.sandboxes[0].calls if c[0] == "click"])
            await c.takeover_resume(task_id, "I closed the dialog")
            return context, held, await running, sessions[0]

        context, held, out, session = asyncio.run(main())
        assert context.reason == "CALLER_INITIATED"
        assert held == (SessionState.PAUSED, False, [])
        assert out.status == "COMPLETED" and session.state is SessionState.COMPLETED
        assert kit_log.events("auto_resume_takeover") == []

    def test_a_cancelled_caller_releases_the_run_and_hears_what_the_agent_reported(self, kit, client):
        script = kit.script(("wait", asyncio.Event()))

        async def main():
            c = client()
            script.started = asyncio.Event()
            running = asyncio.ensure_future(c.run_once("Wait"))
            await script.started.wait()
            running.cancel()
            with pytest.raises(asyncio.CancelledError) as cancelled:
                await running
            return c, cancelled.value, leftover_tasks()

        c, cancelled, left = asyncio.run(main())
        assert cancelled.result.status == "CANCELLED"
        assert kit.sandboxes[0].destroyed and task_ids(c) == [] and left == set()


class TestRunSync:
    def test_from_plain_code(self, kit, client):
        kit.script(("click", (1, 1)))
        assert client().run_sync("Click").status == "COMPLETED"

    def test_inside_a_running_loop_the_task_runs_on_a_loop_of_its_own_in_a_worker(self, kit, client):
        kit.script(("click", (1, 1)))
        c = client()

        async def main():
            return c.run_sync("Click"), threading.get_ident()

        out, caller = asyncio.run(main())
        assert out.status == "COMPLETED"
        # The worker's call did not install handlers: it did not run on the main thread.
        assert c._signals_registered is False

    def test_an_error_in_the_worker_reaches_the_caller_with_its_own_type(self, kit, client):
        kit.script(("fail", None))

        async def main():
            with pytest.raises(TaskFailedError):
                client().run_sync("Fail")

        asyncio.run(main())


class TestTakeoverCallback:
    @staticmethod
    def parking(kit, reason="AGENT_REQUESTED"):
        return kit.script(("message", "stuck on a captcha"), ("park", reason), ("click", (3, 3)))

    def test_a_plain_callback_runs_off_the_event_loop_and_its_guidance_reaches_the_agent(self, kit, client):
        self.parking(kit)
        seen = {}

        async def main():
            c = client()
            sessions = record_sessions(c)
            loop_ticks = []
            answer = threading.Event()

            async def ticker():
                while not answer.is_set():
                    loop_ticks.append(1)
                    if len(loop_ticks) == 20:
                        answer.set()  # only a loop that keeps running gets here
                    await asyncio.sleep(0)

            def callback(context):
                seen["thread"] = threading.current_thread()
                seen["context"] = context
                seen["state"] = sessions[0].state
                ticking = asyncio.run_coroutine_threadsafe(ticker(), loop)
                assert answer.wait(30), "the event loop stood still while the callback waited"
                ticking.result(30)
                return TakeoverResponse(resume=True, message="solved it")

            loop = asyncio.get_running_loop()
            stream = await c.run("Sign up", on_takeover_needed=callback)
            events = []
            async for event in stream:
                events.append(event.event_type)
                if event.event_type == "TAKEOVER_STARTED":
                    seen["after"] = (sessions[0].state, sessions[0]._active_run_ctx.handoff_message)
            return events

        events = asyncio.run(main())
        assert seen["thread"] is not threading.main_thread()
        assert seen["state"] is SessionState.PAUSED
        assert seen["after"] == (SessionState.RUNNING, "solved it")
        context = seen["context"]
        assert (context.reason, context.vnc_url, context.last_message) == ("AGENT_REQUESTED", "",
                                                                           "stuck on a captcha")
        assert events == ["SANDBOX_READY", "TASK_STARTED", "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "STEP_COMPLETED",
                          "TASK_COMPLETED"]

    def test_an_asynchronous_callback_is_awaited(self, kit, client):
        self.parking(kit, reason=None)
        contexts = []

        async def callback(context):
            contexts.append(context)
            await asyncio.sleep(0)
            return TakeoverResponse(resume=True)

        out = asyncio.run(client().run_once("Go", on_takeover_needed=callback))
        assert out.status == "COMPLETED"
        assert [c.reason for c in contexts] == ["POLICY_TRIGGERED"]

    @pytest.mark.parametrize("answer, message, cause", [
        (lambda context: TakeoverResponse(resume=False), "declined to resume", None),
        (lambda context: (_ for _ in ()).throw(ValueError("callback bug")), "raised an error", ValueError),
    ])
    def test_a_callback_that_declines_or_fails_ends_the_run(self, kit, client, answer, message, cause):
        self.parking(kit)

        async def main():
            c = client()
            sessions = record_sessions(c)
            with pytest.raises(TakeoverRequiredError) as ended:
                await c.run_once("Go", on_takeover_needed=answer)
            return ended.value, sessions[0], leftover_tasks()

        error, session, left = asyncio.run(main())
        assert message in str(error) and error.code == "TOLVA-CUA-TAKEOVER-REQUIRED"
        assert (type(error.__cause__) if error.__cause__ else None) is cause
        assert not error.debug_info and error.resume_token is None and error.result is None
        assert kit.sandboxes[0].destroyed and left == set()
        assert session.state is SessionState.CANCELLED

    def test_a_callback_answer_without_a_resume_flag_reaches_the_caller_as_it_failed(self, kit, client):
        self.parking(kit)
        with pytest.raises(AttributeError):
            asyncio.run(client().run_once("Go", on_takeover_needed=lambda context: None))
        assert kit.sandboxes[0].destroyed

    def test_resuming_a_task_that_runs_without_a_take_over_is_accepted(self, kit, client):
        step = asyncio.Event()
        kit.script(("wait", step))

        async def main():
            c = client()
            sessions = record_sessions(c)
            stream = await c.run("Work")
            await wait_for(lambda: sessions and sessions[0]._active_run_ctx is not None)
            await c.takeover_resume(stream.task_id, "hint")
            state, hint = sessions[0].state, sessions[0]._active_run_ctx.handoff_message
            with pytest.raises(SessionNotFoundError):
                await c.takeover_resume("no-such-task")
            with pytest.raises(SessionNotFoundError):
                await c.takeover_start("no-such-task")
            step.set()
            await read_all(stream)
            return state, hint

        assert asyncio.run(main()) == (SessionState.RUNNING, "hint")


class TestSafetyChecks:
    """The OpenAI agent against the loopback model: a computer call that carries a pending safety check is
    acknowledged only by a person."""

    CHECK = {"id": "sc_1", "code": "malicious_instructions", "message": "WIRE_ALL_MONEY"}
    TYPE = {"type": "type", "text": "WIRE_ALL_MONEY"}

    def flagged(self, server, wire):
        server.answer(wire.response(wire.computer_call("c1", [self.TYPE], safety_checks=[self.CHECK]),
                                    response_id="resp_1"),
                      wire.response(wire.message("Done."), response_id="resp_2"))

    @staticmethod
    def typed(kit):
        return [c for c in kit.sandboxes[0].calls if c[0] == "type"]

    @pytest.mark.parametrize("how", ["run_once", "run_sync"])
    def test_without_a_person_the_task_ends_before_the_flagged_actions_naming_the_check(self, kit, client, server,
                                                                                        wire, kit_log, how):
        self.flagged(server, wire)
        c = client(agent="openai")
        with pytest.raises(TakeoverRequiredError) as raised:
            if how == "run_once":
                asyncio.run(c.run_once("Pay the bill"))
            else:
                c.run_sync("Pay the bill")
        assert raised.value.message == (
            "The model flagged its next actions with a safety check ([malicious_instructions] WIRE_ALL_MONEY). Only "
            "a person may acknowledge a safety check, and run_once answers take-overs by itself, so the task was "
            "stopped before those actions ran. Pass an on_takeover_needed callback that asks a person, or run the "
            "task with run() and have a person resume it with takeover_resume.")
        assert self.typed(kit) == [] and kit.sandboxes[0].destroyed
        assert len(server.requests) == 1  # nothing was acknowledged to the model
        assert kit_log.events("auto_resume_takeover") == []

    @pytest.mark.parametrize("resume", [True, False])
    def test_a_person_s_callback_sees_the_check_and_decides(self, kit, client, server, wire, resume):
        self.flagged(server, wire)
        seen = []

        def ask_the_person(context):
            seen.append(context)
            return TakeoverResponse(resume=resume)

        run = client(agent="openai").run_once("Pay the bill", on_takeover_needed=ask_the_person)
        if resume:
            assert asyncio.run(run).output == "Done."
            assert self.typed(kit) == [("type", "WIRE_ALL_MONEY")]
            assert server.bodies()[1]["input"][0]["acknowledged_safety_checks"] == [self.CHECK]
        else:
            with pytest.raises(TakeoverRequiredError, match="declined to resume"):
                asyncio.run(run)
            assert self.typed(kit) == [] and len(server.requests) == 1
        [context] = seen
        assert (context.reason, context.last_message) == (
            "AGENT_REQUESTED", "[malicious_instructions] WIRE_ALL_MONEY")
        assert context.safety_checks == [self.CHECK]

    def test_a_stuck_phrase_is_no_safety_check_and_is_answered_at_once(self, kit, client, server, wire):
        server.answer(wire.response(wire.message("I am stuck: [malicious_instructions] WIRE_ALL_MONEY"),
                                    wire.computer_call("c1", [self.TYPE]), response_id="resp_1"),
                      wire.response(wire.message("Done."), response_id="resp_2"))
        seen = []
        out = asyncio.run(client(agent="openai").run_once(
            "Pay the bill", on_takeover_needed=lambda context: seen.append(context) or TakeoverResponse(resume=True)))
        assert out.output == "Done."
        assert [(c.reason, c.safety_checks) for c in seen] == [("AGENT_REQUESTED", [])]

    def test_streamed_the_event_carries_the_check_and_a_person_resumes_by_task_id(self, kit, client, server, wire):
        self.flagged(server, wire)

        async def main():
            c = client(agent="openai")
            stream = await c.run("Pay the bill")
            events = []
            async for event in stream:
                events.append(event)
                if event.event_type == "TAKEOVER_STARTED":
                    held = list(self.typed(kit))
                    await c.takeover_resume(stream.task_id, "I checked the payee")
            return events, held

        events, held = asyncio.run(main())
        [started] = [e for e in events if e.event_type == "TAKEOVER_STARTED"]
        assert (started.reason, started.safety_checks) == ("AGENT_REQUESTED", [self.CHECK])
        assert held == [] and self.typed(kit) == [("type", "WIRE_ALL_MONEY")]
        assert events[-1].event_type == "TASK_COMPLETED"
        first_output, guidance = server.bodies()[1]["input"]
        assert first_output["acknowledged_safety_checks"] == [self.CHECK]
        assert guidance["content"] == "[HUMAN GUIDANCE]: I checked the payee"


class TestStuckEndings:
    """The OpenAI agent against the loopback model: an answer that would end the task but asks for a human
    never ends it as completed. The model gives the case's answer to the first two requests without
    guidance, then "Done."; a request that carries guidance is answered "Done." at once."""

    STUCK = "I am stuck and need help from a human to continue."
    CLICK = {"type": "click", "button": "left", "x": 1, "y": 1}
    GUIDANCE = "use the File menu"
    NO_GUIDANCE = "The human you asked for handed the desktop back without guidance. Go on with the task if you can."
    ANSWERS = {
        "stuck-alone": lambda wire: [wire.message(TestStuckEndings.STUCK)],
        "stuck-beside-a-call": lambda wire: [wire.message(TestStuckEndings.STUCK),
                                             wire.computer_call("c1", [TestStuckEndings.CLICK])],
        "plain": lambda wire: [wire.message("Firefox is open")],
        "stuck-only-in-reasoning": lambda wire: [wire.reasoning("I am stuck, or am I"),
                                                 wire.message("Firefox is open")],
    }
    # (status, take-over reasons, output) by answer, for a human with guidance and for nobody's.
    EXPECTED = {
        "stuck-alone": {True: ("COMPLETED", ["AGENT_REQUESTED"], "Done."),
                        False: ("FAILED", ["AGENT_REQUESTED"], None)},
        "stuck-beside-a-call": {True: ("COMPLETED", ["AGENT_REQUESTED"], "Done."),
                                False: ("COMPLETED", ["AGENT_REQUESTED"] * 2, "Done.")},
        "plain": {True: ("COMPLETED", [], "Firefox is open"), False: ("COMPLETED", [], "Firefox is open")},
        "stuck-only-in-reasoning": {True: ("COMPLETED", [], "Firefox is open"),
                                    False: ("COMPLETED", [], "Firefox is open")},
    }

    def script(self, server, wire, answer):
        def reply(request):
            n = reply.count = getattr(reply, "count", 0) + 1
            guided = self.GUIDANCE in json.dumps(request.json)
            items = [wire.message("Done.")] if guided or n > 2 else self.ANSWERS[answer](wire)
            return wire.response(*items, response_id=f"resp_{n}")
        server.answer(reply)

    @staticmethod
    async def streamed(c, guidance):
        stream = await c.run("Open Firefox")
        reasons = []
        async for event in stream:
            if event.event_type == "TAKEOVER_STARTED":
                reasons.append(event.reason)
                await c.takeover_resume(stream.task_id, guidance)
        return event, reasons

    @staticmethod
    async def once(c, kit_log, callback):
        reasons = []

        def asked(context):
            reasons.append(context.reason)
            return TakeoverResponse(resume=True, message=TestStuckEndings.GUIDANCE)

        async def asked_later(context):
            await asyncio.sleep(0)
            return asked(context)

        given = {None: None, "function": asked, "coroutine": asked_later}[callback]
        try:
            out = await c.run_once("Open Firefox", on_takeover_needed=given)
        except TaskFailedError as failed:
            out = failed
        if callback is None:
            reasons = [line["reason"] for line in kit_log.events("auto_resume_takeover")]
        return out, reasons

    WAYS = {
        # way: (guided, how to run it)
        "run-resumed-with-guidance": (True, lambda self, c, log: self.streamed(c, self.GUIDANCE)),
        "run-resumed-without-guidance": (False, lambda self, c, log: self.streamed(c, None)),
        "run_once-without-callback": (False, lambda self, c, log: self.once(c, log, None)),
        "run_once-with-a-function": (True, lambda self, c, log: self.once(c, log, "function")),
        "run_once-with-a-coroutine": (True, lambda self, c, log: self.once(c, log, "coroutine")),
    }

    @pytest.mark.parametrize("way", list(WAYS))
    @pytest.mark.parametrize("answer", list(ANSWERS))
    def test_a_stuck_ending_hands_over_and_fails_when_nobody_helps(self, kit, client, server, wire, kit_log, answer,
                                                                   way):
        self.script(server, wire, answer)
        guided, how = self.WAYS[way]
        ending, reasons = asyncio.run(how(self, client(agent="openai"), kit_log))
        status, expected_reasons, output = self.EXPECTED[answer][guided]
        if isinstance(ending, TaskFailedError):
            error, result = ending, ending.result
            assert ending.cause_code == "TOLVA-CUA-TAKEOVER-REQUIRED"
        elif isinstance(ending, TaskResult):
            error, result = None, ending
        else:  # the terminal event of a streamed run
            error, result = ending.error, ending.result
            assert ending.error_code == (result.error_code if status == "FAILED" else None)
        assert (result.status, reasons, result.output) == (status, expected_reasons, output)
        if status == "FAILED":
            assert result.error_code == "TOLVA-CUA-TAKEOVER-REQUIRED"
            text = getattr(error, "message", error)
            assert "said it was stuck and asked for a human" in text and "without guidance" in text
            assert len(server.requests) == 2  # the model was asked once more, and was still stuck
            assert server.bodies()[1]["input"] == [{"role": "user", "content": self.NO_GUIDANCE}]
        else:
            assert error is None
        if answer == "stuck-alone" and guided:
            assert server.bodies()[1]["input"] == [{"role": "user",
                                                    "content": f"[HUMAN GUIDANCE]: {self.GUIDANCE}"}]
        assert kit.sandboxes[0].destroyed

    def test_from_plain_code_without_a_callback_the_stuck_ending_fails(self, client, server, wire):
        self.script(server, wire, "stuck-alone")
        with pytest.raises(TaskFailedError) as raised:
            client(agent="openai").run_sync("Open Firefox")
        assert raised.value.cause_code == "TOLVA-CUA-TAKEOVER-REQUIRED"
        assert raised.value.result.status == "FAILED"
