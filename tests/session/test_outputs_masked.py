"""No secret leaves the session layer: a canary secret (a backslash, a quote, a non-ASCII letter and a
control character, so that each way of writing it differs) is active while every new output that
can quote a caller's value is produced: error texts naming a task, a session or a label, and the
session manager's log lines, the park warning included."""
import asyncio

import pytest

from tolva_computer_use.errors import (
    SessionNotFoundError,
    TakeoverInProgressError,
    TakeoverNotActiveError,
    TaskNotFoundError,
)
from tolva_computer_use.session import manager as manager_module
from tolva_computer_use.session.manager import SessionManager

from support import secrets
from support.secrets import CANARY, written_forms


def leaks(text):
    return sorted(form for form in written_forms(CANARY) if form in text)


@pytest.fixture
def canary():
    with secrets.active({"password": CANARY}):
        yield CANARY


def test_error_texts_and_log_lines_never_show_the_secret(kit, open_session, canary, logs, monkeypatch):
    monkeypatch.setattr(manager_module, "_PARK_TIMEOUT_SECONDS", 0.01)
    manager = SessionManager(kit.settings(sandbox="shell"))
    task_id = f"task {canary}"
    label = f"label {canary}"

    async def main():
        texts = []

        async def refused(error, call):
            with pytest.raises(error) as raised:
                await call
            texts.append(str(raised.value))
            texts.append(repr(raised.value))

        async with open_session(manager) as session:
            await session.sandbox.prepare()
            await refused(TaskNotFoundError, session.task.get(task_id))
            await refused(TaskNotFoundError, anext(session.stream.task(task_id)))
            await refused(SessionNotFoundError, manager.takeover_start(task_id))
            await manager.register_task(session.session_id, task_id)
            await refused(TakeoverNotActiveError, manager.takeover_resume(task_id))
            gate = asyncio.Event()
            script = kit.script(("wait", gate))
            script.started = asyncio.Event()
            task = await session.task.create("go")
            await script.started.wait()
            # The park warning names the task: make the running task the one with the secret id.
            session._active_run_ctx.session.task_id = task_id
            await manager.register_task(session.session_id, task_id)
            await manager.takeover_start(task_id)
            await refused(TakeoverInProgressError, manager.takeover_start(task_id))
            await manager.takeover_resume(task_id, message=canary)
            with pytest.warns(DeprecationWarning):
                await refused(ValueError, session.sandbox.checkpoint(label))
            await refused(ValueError, session.desktop.scroll(f"towards {canary}", 1))
            with pytest.raises(ValueError) as raised:
                session._record_task_end(canary)
            texts.extend([str(raised.value), repr(raised.value)])
            await session.task.cancel(task.task_id)
            gate.set()
        return texts

    texts = asyncio.run(main())
    assert len(texts) == 16
    for text in texts:
        assert leaks(text) == [], text
    assert any("***" in text for text in texts)
    logged = logs.text()
    assert "did not pause" in logged and "takeover_started" in logged and "task_registered" in logged
    assert leaks(logged) == []
