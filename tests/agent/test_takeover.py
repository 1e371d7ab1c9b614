"""The take-over hand-off, the stuck-phrase policy and event timestamps, driven with real asyncio
tasks, queues and events as the session manager and a consumer drive them."""

import asyncio
import datetime
import time

import pytest

from tolva_computer_use.agent import _takeover
from tolva_computer_use.agent._takeover import TakeoverPolicy, handle_takeover
from tolva_computer_use.config import TolvaComputerUseConfig

from support.waiting import leftover_tasks, wait_for, within

DEFAULT_PHRASES = TolvaComputerUseConfig().stuck_patterns()


# ---- the policy -----------------------------------------------------------------------------------


@pytest.mark.parametrize("phrases, text, stuck", [
    ([], "I need help", False),
    (DEFAULT_PHRASES, "", False),
    (DEFAULT_PHRASES, "I NEED HELP with this dialog", True),
    (DEFAULT_PHRASES, "this requires humans to decide", True),  # runs on into a longer word
    (DEFAULT_PHRASES, "I need a coffee", False),  # only the first word of "i need help"
    (DEFAULT_PHRASES, "the form CANNOT PROCEED without a login", True),
    (["help?"], "can you help?", True),
    (["help?"], "can you help", False),  # the question mark matches only itself
    (["a.c"], "abc", False),
    (["a.c"], "xa.cx", True),
    (["straße"], "STRASSE", False),
    (["überprüfung"], "ÜBERPRÜFUNG LÄUFT", True),  # letters outside ASCII ignore case too
])
def test_stuck_phrases_match_literally_anywhere_in_any_case(phrases, text, stuck):
    assert TakeoverPolicy(phrases).is_stuck(text) is stuck


def test_a_policy_starts_its_epoch_at_zero_and_has_no_pattern_without_phrases():
    empty = TakeoverPolicy([])
    assert (empty.steps_in_epoch, empty.stuck_re) == (0, None)
    policy = TakeoverPolicy(["i am stuck", "x|y"])
    assert policy.steps_in_epoch == 0
    assert policy.stuck_re.search("X|Y") and not policy.stuck_re.search("x")


def test_now_is_timezone_aware_utc():
    before = datetime.datetime.now(datetime.UTC)
    now = _takeover._now()
    assert now.utcoffset() == datetime.timedelta(0)
    assert before <= now <= datetime.datetime.now(datetime.UTC)


# ---- the hand-off -----------------------------------------------------------------------------------


@pytest.fixture
def takeover_meter(meters):
    """The take-over durations recorded by the kit's metric instruments, on a provider of the test's own."""
    return lambda: [(dict(p.attributes), p.sum, p.count)
                    for p in meters.data_points("tolvacu.takeover.duration_seconds")]


def started_and_resumed(events):
    return [(e.event_type, e.reason, e.message) for e in events]


def test_a_takeover_announces_parks_and_resumes_with_the_guidance(runs, takeover_meter):
    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox(stream_url="http://view/vnc.html"))
        ctx._last_message = "I am stuck on the login page"
        agent = asyncio.create_task(handle_takeover(ctx, "AGENT_REQUESTED"))
        started = await ctx.event_queue.get()
        # The consumer finds the agent parked as soon as it can read the announcement.
        assert ctx.paused_event.is_set() and not ctx.resume_event.is_set()
        assert ctx._pending_takeover_reason == "AGENT_REQUESTED"
        parked_at = time.monotonic()
        await asyncio.sleep(0.05)  # the human holds the desktop for a while
        ctx.handoff_message = "logged in for you"
        held = time.monotonic() - parked_at
        ctx.resume_event.set()
        await agent
        resumed = await ctx.event_queue.get()
        return ctx, started, resumed, held

    ctx, started, resumed, held = asyncio.run(main())
    assert (started.event_type, started.task_id, started.reason, started.stream_url, started.message) == (
        "TAKEOVER_STARTED", "task-1", "AGENT_REQUESTED", "http://view/vnc.html", "I am stuck on the login page")
    assert (resumed.event_type, resumed.task_id, resumed.message, resumed.reason, resumed.stream_url) == (
        "TAKEOVER_RESUMED", "task-1", "logged in for you", None, None)
    assert started.timestamp <= resumed.timestamp
    assert not ctx.paused_event.is_set() and ctx._pending_takeover_reason is None
    # The guidance is the loop's to consume; the hand-off leaves it and the counters alone.
    assert ctx.handoff_message == "logged in for you" and ctx.noop_count == 0
    [(attributes, seconds, count)] = takeover_meter()
    assert attributes == {"reason": "AGENT_REQUESTED"} and count == 1
    assert seconds >= held


def test_without_a_live_view_or_a_message_the_announcement_carries_none(runs):
    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox())
        agent = asyncio.create_task(handle_takeover(ctx, "POLICY_TRIGGERED"))
        started = await ctx.event_queue.get()
        ctx.resume_event.set()
        await agent
        return started, await ctx.event_queue.get()

    started, resumed = asyncio.run(main())
    assert (started.stream_url, started.message, resumed.message) == (None, None, None)


def test_a_resume_given_in_reaction_to_the_announcement_is_never_lost(runs):
    """A consumer that resumes the moment it reads the start event, as the Layer 1 callback does."""
    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox(), queue_size=1)

        async def consumer():
            seen = []
            while len(seen) < 6:
                event = await ctx.event_queue.get()
                seen.append(event.event_type)
                if event.event_type == "TAKEOVER_STARTED":
                    ctx.resume_event.set()
            return seen

        reader = asyncio.create_task(consumer())
        for _ in range(3):
            await handle_takeover(ctx, "POLICY_TRIGGERED")
        return await within(reader, "the consumer to read six events")

    assert asyncio.run(main()) == ["TAKEOVER_STARTED", "TAKEOVER_RESUMED"] * 3


def test_a_resume_while_the_announcement_waits_for_room_in_a_full_queue_is_kept(runs):
    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox(), queue_size=1)
        await ctx.event_queue.put("an event the consumer has not taken yet")
        # The caller pauses (the session manager clears both events), the agent starts its hand-off
        # and waits for room in the queue...
        ctx.paused_event.clear()
        ctx.resume_event.clear()
        agent = asyncio.create_task(handle_takeover(ctx, "CALLER_INITIATED"))
        await wait_for(lambda: ctx.event_queue._putters, "the announcement to wait for room")
        # ...and resumes before the consumer made room.
        ctx.handoff_message = "go on"
        ctx.resume_event.set()
        assert await ctx.event_queue.get() == "an event the consumer has not taken yet"
        started = await ctx.event_queue.get()
        async with asyncio.timeout(30):  # guards the test only: a lost resume parks the agent for good
            await agent
        return started, await ctx.event_queue.get(), ctx

    started, resumed, ctx = asyncio.run(main())
    assert (started.event_type, resumed.event_type, resumed.message) == (
        "TAKEOVER_STARTED", "TAKEOVER_RESUMED", "go on")
    assert not ctx.paused_event.is_set()


@pytest.mark.parametrize("while_", ["parked", "announcing"])
def test_cancelling_the_agent_while_it_hands_over_stops_at_once_and_leaves_no_task(runs, takeover_meter, while_):
    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox(), queue_size=1)
        if while_ == "announcing":
            await ctx.event_queue.put("full")
        agent = asyncio.create_task(handle_takeover(ctx, "AGENT_REQUESTED"))
        if while_ == "parked":
            await ctx.paused_event.wait()
        else:
            await wait_for(lambda: ctx.event_queue._putters, "the announcement to wait for room")
        agent.cancel()
        with pytest.raises(asyncio.CancelledError):
            await agent
        return ctx, runs.drain(ctx.event_queue), leftover_tasks()

    ctx, events, left = asyncio.run(main())
    assert left == set()
    assert [getattr(e, "event_type", e) for e in events] == (
        ["TAKEOVER_STARTED"] if while_ == "parked" else ["full"])
    # Nothing after the wait ran: no duration, the pause and its reason stay as they were.
    assert takeover_meter() == []
    assert ctx._pending_takeover_reason == "AGENT_REQUESTED"
    assert ctx.paused_event.is_set() is (while_ == "parked")


def test_a_cancel_request_wakes_a_parked_agent_without_a_resumption(runs, takeover_meter):
    async def main():
        ctx = runs.make_ctx(runs.MemorySandbox())
        agent = asyncio.create_task(handle_takeover(ctx, "CALLER_INITIATED"))
        await ctx.paused_event.wait()
        ctx.cancel_event.set()
        await agent
        return ctx, runs.drain(ctx.event_queue), leftover_tasks()

    ctx, events, left = asyncio.run(main())
    assert [e.event_type for e in events] == ["TAKEOVER_STARTED"]
    assert left == set()
    assert not ctx.paused_event.is_set() and not ctx.resume_event.is_set()
    assert ctx._pending_takeover_reason is None
    [(attributes, _, count)] = takeover_meter()
    assert attributes == {"reason": "CALLER_INITIATED"} and count == 1


def test_a_failing_live_view_property_reaches_the_caller(runs):
    class Broken(runs.MemorySandbox):
        @property
        def stream_url(self):
            raise RuntimeError("no view")

    async def main():
        ctx = runs.make_ctx(Broken())
        with pytest.raises(RuntimeError, match="no view"):
            await handle_takeover(ctx, "AGENT_REQUESTED")
        return ctx

    ctx = asyncio.run(main())
    assert ctx.event_queue.empty() and not ctx.paused_event.is_set()
