"""The kit inside an asyncio application: one task whose events are streamed as they come, one run to
its result that is kept resumable, a second task that continues from its resume token (which is then
released), and a session block in which the application drives the desktop itself before the agent
takes over.

    python examples/application.py

Settings come from TOLVACU_* variables and ./.env, as the client reads them when it is given none:
TOLVACU_OPENAI_API_KEY for the model (OPENAI_BASE_URL names another service that speaks its API), and
for the default sandbox, an E2B cloud desktop, TOLVACU_E2B_API_KEY and the extra `e2b`. With
TOLVACU_SANDBOX=local the tasks run on this machine's own desktop (the extra `local`), which keeps no
snapshots: there is no resume token then, and the example says so.
"""

import asyncio

from tolva_computer_use import TaskResult, TolvaComputerUseClient, TolvaComputerUseError


def report(result: TaskResult) -> None:
    print(f"{result.status}: {result.output or result.error}")


async def main() -> None:
    client = TolvaComputerUseClient()

    # Events as they come. `timeout` bounds the wait for each event (the first one included), not the
    # task: the kit sets no deadline on a task as a whole.
    stream = await client.run("Open a terminal window", timeout=120)
    async for event in stream:
        print(event.event_type, event.action.type if event.action else "")
        if event.result is not None:
            report(event.result)

    # A task to its result. asyncio.timeout gives the whole task a deadline; the kit then cancels it
    # and releases its sandbox. disposition="snapshot" keeps the sandbox's state when the task ends.
    async with asyncio.timeout(900):
        first = await client.run_once("Write a shopping list in a text editor", disposition="snapshot")
    report(first)

    # A later task continues where the first one ended, on a sandbox restored from the snapshot; a
    # resumed task keeps a snapshot again. Release the last token once the line of tasks is done, or
    # its snapshot stays with the sandbox provider.
    token = first.resume_token
    if token is None:
        print("No resume token: this sandbox keeps no snapshots.")
    else:
        try:
            second = await client.run_once("Add milk to the shopping list", resume_from=token)
            report(second)
            token = second.resume_token or token
        finally:
            await client.release(token)

    # A session: the application drives the desktop itself, then hands a task to the agent on the same
    # sandbox. Leaving the block releases the sandbox, also on an error.
    async with client.session() as session:
        await session.sandbox.prepare()
        await session.desktop.click(200, 200)
        await session.desktop.type("hello")
        report(await session.task.run("Save what was typed into a file named hello.txt", timeout=120))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except TolvaComputerUseError as error:
        # The kit's errors say what happened and what to do about it.
        raise SystemExit(f"{error.code}: {error}") from None
