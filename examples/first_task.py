import asyncio

from tolva_computer_use import EventType, TolvaComputerUseClient, TolvaComputerUseConfig


async def main() -> None:
    # This machine's desktop. The model's key comes from TOLVACU_OPENAI_API_KEY (environment or ./.env).
    client = TolvaComputerUseClient(TolvaComputerUseConfig(sandbox="local"))
    async with await client.run("Open a terminal and print today's date", timeout=120) as stream:
        async for event in stream:
            print(event.event_type, event.action.type if event.action else "", event.message or "")
            if event.event_type == EventType.TAKEOVER_STARTED:
                # The agent handed over and waits: the person at this terminal answers, then it goes on.
                guidance = await asyncio.to_thread(input, f"{event.reason}: guidance (Enter: none)> ")
                await client.takeover_resume(event.task_id, guidance or None)
            if event.result is not None:
                result = event.result
                print(result.status, result.output or result.error)
                print("screenshots:", *result.screenshot_urls)
                for warning in result.warnings:
                    print("warning:", warning.code, warning.message)


asyncio.run(main())
