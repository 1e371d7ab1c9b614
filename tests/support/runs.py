"""Agent runs as the runner and the Layer 1 stream drive them: run contexts, the events of a run."""
import asyncio

from tolva_computer_use.types import AgentSession, RunContext

from support.waiting import within

TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")


def make_ctx(sandbox, prompt="Open Firefox", model="openai/computer-use-preview", task_id="task-1",
             queue_size=1000, resume_history=None):
    """A run context as the runner builds one (call it inside the running loop)."""
    resume = asyncio.Event()
    resume.set()
    ctx = RunContext(session=AgentSession(session_id="session-1", task_id=task_id, prompt=prompt, model=model),
                     sandbox=sandbox, event_queue=asyncio.Queue(queue_size), cancel_event=asyncio.Event(),
                     resume_event=resume, paused_event=asyncio.Event())
    ctx._resume_history = resume_history
    return ctx


def drain(queue):
    """What the queue holds now, taken out."""
    out = []
    while not queue.empty():
        out.append(queue.get_nowait())
    return out


async def drive_task(runner, prompt="Open Firefox", retrieve_files=None, store_steps=True):
    """One task as the Layer 1 stream runs it: start it, store each step's screenshot, hand the terminal
    event to the task end. Returns the events (the terminal one patched) and the run context."""
    session = runner.create_agent_session(runner.new_task_id(), prompt)
    ctx = runner.create_run_context(session, asyncio.Queue(64), retrieve_files)
    task = runner.start_agent_task(ctx)
    events = []
    while True:
        event = await within(ctx.event_queue.get(), "the agent's next event")
        if event.event_type in ("STEP_COMPLETED", "SCREENSHOT") and store_steps:
            await runner._save_screenshot(event)
        if event.event_type in TERMINAL:
            events.append(await runner.on_task_ending(event, retrieve_files))
            break
        events.append(event)
    await within(task, "the agent's task to end")
    return events, ctx
