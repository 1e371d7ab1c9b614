"""The OpenAI agent's loop, end to end: the real `openai` client against the loopback model service,
an in-memory sandbox, real asyncio tasks, queues and events."""

import asyncio
import json

import litellm
import openai
import pytest

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use import errors
from tolva_computer_use.agent.openai_agent import OpenAIAgent

from support.secrets import written_forms
from support.waiting import leftover_tasks, within

CLICK = {"type": "click", "button": "left", "x": 10, "y": 20}
TYPE = {"type": "type", "text": "hello"}
KEYS = {"type": "keypress", "keys": ["ctrl", "c"]}
CANARY = 'pa\\ss"wörd-42'  # a backslash, a quote and a letter outside ASCII
TERMINAL = {"TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED"}
# Every way the canary can be written out.
CANARY_FORMS = written_forms(CANARY)


def leaks(*texts):
    """The forms of the canary found in `texts`."""
    return {form for form in CANARY_FORMS for text in texts if form in text}


class Task:
    """One run of the agent with a consumer that reads its events as a caller would and hands each
    take-over back (with the guidance that `guidance` gives for it, if any)."""

    def __init__(self, runs, settings, sandbox, guidance=None, on_event=None, queue_size=1000, **ctx_fields):
        self.runs, self.settings, self.sandbox = runs, settings, sandbox
        self.guidance, self.on_event, self.queue_size, self.ctx_fields = guidance, on_event, queue_size, ctx_fields
        self.events, self.takeovers = [], []

    async def consume(self, ctx):
        while True:
            event = await ctx.event_queue.get()
            self.events.append(event)
            if self.on_event:
                self.on_event(ctx, event)
            if event.event_type == "TAKEOVER_STARTED":
                self.takeovers.append(event)
                if self.guidance:
                    ctx.handoff_message = self.guidance(event)
                ctx.resume_event.set()
            if event.event_type in TERMINAL:
                return

    async def start(self):
        self.ctx = self.runs.make_ctx(self.sandbox, queue_size=self.queue_size, **self.ctx_fields)
        self.agent = OpenAIAgent(self.settings)
        self.consumer = asyncio.create_task(self.consume(self.ctx))
        self.task = asyncio.create_task(self.agent.run(self.ctx))
        return self

    async def finish(self):
        outcome = await asyncio.gather(self.task, return_exceptions=True)
        await within(self.consumer, "the consumer to read a terminal event")
        return outcome[0]

    def run(self):
        async def main():
            await self.start()
            return await self.finish()
        self.outcome = asyncio.run(main())
        return self

    def types(self):
        return [e.event_type for e in self.events]

    @property
    def last(self):
        return self.events[-1]


@pytest.fixture
def task(runs, settings, sandbox):
    def build(config=None, **kwargs):
        return Task(runs, config or settings(), kwargs.pop("sandbox", sandbox), **kwargs)
    return build


def calls_then_done(wire, *calls, done="All done"):
    """Responses: one computer call each, then a closing message."""
    out = [wire.response(c, response_id=f"resp_{i}", use=wire.usage()) for i, c in enumerate(calls, 1)]
    out.append(wire.response(wire.message(done), response_id=f"resp_{len(calls) + 1}", use=wire.usage()))
    return out


def always(wire, *actions, message=None):
    """An answer for every request: a computer call with `actions`, numbered by the request."""
    def answer(request):
        n = answer.count = getattr(answer, "count", 0) + 1
        items = [wire.message(message)] if message else []
        return wire.response(*items, wire.computer_call(f"c{n}", actions), response_id=f"resp_{n}", use=wire.usage())
    return answer


def caller_pause(ctx, event):
    """The session manager's pause, as a caller gives it while the agent runs."""
    ctx.paused_event.clear()
    ctx.resume_event.clear()


# ---- the main road ----------------------------------------------------------------------------------


def test_a_model_that_answers_at_once_completes_in_one_step(server, wire, task, sandbox):
    server.answer(wire.response(wire.reasoning("easy"), wire.message("Firefox is open"),
                                use=wire.usage(1200, 80, 1000)))
    t = task().run()
    assert t.outcome is None
    assert t.types() == ["TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED"]
    started, closing, completed = t.events
    assert started.prompt == "Open Firefox" and started.task_id == "task-1"
    assert (closing.step_index, closing.iteration_index, closing.message, closing.reasoning) == (
        1, 1, "Firefox is open", "easy")
    assert closing.action is None and closing.screenshot_b64 is None
    result = completed.result
    assert (result.task_id, result.status, result.output, result.steps, result.error) == (
        "task-1", "COMPLETED", "Firefox is open", [], None)
    assert sandbox.calls == []
    [body] = server.bodies()
    assert body == {"model": "computer-use-preview", "tools": [{"type": "computer"}], "input": "Open Firefox",
                    "previous_response_id": None, "reasoning": {"summary": "auto"}}
    assert t.ctx._captured_history == [{"response_id": "resp_1"}]
    assert t.ctx._last_message == "Firefox is open"
    assert all(e.timestamp.utcoffset().total_seconds() == 0 for e in t.events)


def test_the_actions_of_a_call_run_in_order_and_share_one_screenshot(server, wire, task, sandbox):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK, TYPE, KEYS])))
    t = task().run()
    assert sandbox.calls == [("click", 10, 20, "left"), ("type", "hello"), ("keypress", ["ctrl", "c"]),
                             ("screenshot",)]
    steps = [e for e in t.events if e.event_type == "STEP_COMPLETED"]
    assert [(e.step_index, e.iteration_index) for e in steps] == [(1, 1), (2, 1), (3, 1), (4, 2)]
    assert [e.action.type for e in steps[:3]] == ["click", "type", "key"]
    assert {e.screenshot_b64 for e in steps[:3]} == {wire.PNG_B64}
    assert steps[3].message == "All done" and steps[3].action is None
    assert t.last.result.metadata["steps"] == 4
    first, second = server.bodies()
    assert second["previous_response_id"] == "resp_1"
    assert second["input"] == [{"type": "computer_call_output", "call_id": "c1",
                                "output": {"type": "computer_screenshot",
                                           "image_url": "data:image/png;base64," + wire.PNG_B64,
                                           "detail": "original"}}]


def test_a_call_without_actions_still_sends_a_screenshot_and_counts_as_a_no_op(server, wire, task, sandbox):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [])))
    t = task().run()
    assert sandbox.calls == [("screenshot",)]
    assert t.types() == ["TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED"]
    assert t.events[1].step_index == 1  # the closing step; no step for the empty call
    assert t.ctx.noop_count == 1
    assert server.bodies()[1]["input"][0]["call_id"] == "c1"


def single_action_call(wire, call_id, fields):
    """A computer call as the preview tool writes it: `fields` in place of its `actions` list."""
    call = {k: v for k, v in wire.computer_call(call_id).items() if k != "actions"}
    return {**call, **fields}


@pytest.mark.parametrize("fields, performed", [
    # The single action of the preview tool, with the list absent, null or empty: a list of one.
    ({"action": CLICK}, [("click", 10, 20, "left")]),
    ({"action": CLICK, "actions": None}, [("click", 10, 20, "left")]),
    ({"action": CLICK, "actions": []}, [("click", 10, 20, "left")]),
    # The list wins when it has actions.
    ({"action": TYPE, "actions": [CLICK, KEYS]}, [("click", 10, 20, "left"), ("keypress", ["ctrl", "c"])]),
], ids=["action-only", "actions-null", "actions-empty", "both"])
def test_a_call_with_the_single_action_field_performs_it(server, wire, task, sandbox, logs, fields, performed):
    server.answer(*calls_then_done(wire, single_action_call(wire, "c1", fields)))
    t = task().run()
    assert sandbox.calls == [*performed, ("screenshot",)]
    steps = [e for e in t.events if e.event_type == "STEP_COMPLETED" and e.action is not None]
    assert [e.action.type for e in steps] == [("key" if call[0] == "keypress" else call[0]) for call in performed]
    assert t.ctx.noop_count == 0
    assert logs.lines("openai_computer_call_without_action") == []


@pytest.mark.parametrize("fields", [{}, {"action": None}, {"action": None, "actions": []}], ids=["absent", "null",
                                                                                               "both-empty"])
def test_a_call_with_no_action_at_all_is_a_no_op_with_a_warning(server, wire, task, sandbox, logs, fields):
    server.answer(*calls_then_done(wire, single_action_call(wire, "c1", fields)))
    t = task().run()
    assert sandbox.calls == [("screenshot",)]
    assert t.ctx.noop_count == 1
    (line,) = logs.lines("openai_computer_call_without_action")
    assert (line["level"], line["call_id"], line["task_id"], line["iteration_index"]) == (
        "warning", "c1", "task-1", 1)


def test_one_agent_runs_tasks_one_after_the_other_from_a_clean_state(server, wire, runs, settings, sandbox):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK])))
    server.answer(*calls_then_done(wire, wire.computer_call("c2", [CLICK])))
    agent = OpenAIAgent(settings())

    async def main():
        out = []
        for task_id in ("task-1", "task-2"):
            ctx = runs.make_ctx(sandbox, task_id=task_id)
            await agent.run(ctx)
            out.append(runs.drain(ctx.event_queue))
        return out

    first, second = asyncio.run(main())
    for events, task_id in ((first, "task-1"), (second, "task-2")):
        assert {e.task_id for e in events} == {task_id}
        assert [e.step_index for e in events if e.event_type == "STEP_COMPLETED"] == [1, 2]
        assert events[-1].result.metadata["tokens_in"] == 200
    assert server.bodies()[2]["previous_response_id"] is None


# ---- take-over triggers -----------------------------------------------------------------------------


def takeover_iterations(t):
    """(reason, number of requests sent when it started) of every take-over."""
    return [(e.reason, n) for e, n in t.takeover_requests]


def counting_task(task, server, **kwargs):
    t = task(on_event=lambda ctx, e: e.event_type == "TAKEOVER_STARTED"
             and t.takeover_requests.append((e, len(server.requests))), **kwargs)
    t.takeover_requests = []
    return t


@pytest.mark.parametrize("threshold, pattern, expected", [
    (6, "000000", [6]),
    (6, "000000000000", [6, 12]),
    (3, "00100010", [6]),  # an action in between starts the count again
    (0, "000000000", []),
])
def test_repeated_iterations_without_an_action_hand_over(server, wire, task, settings, threshold, pattern, expected):
    calls = [wire.computer_call(f"c{i}", [] if p == "0" else [CLICK]) for i, p in enumerate(pattern, 1)]
    server.answer(*calls_then_done(wire, *calls))
    t = counting_task(task, server, config=settings(repeated_noop_threshold=threshold, max_steps=100)).run()
    assert takeover_iterations(t) == [("POLICY_TRIGGERED", n) for n in expected]
    assert t.last.event_type == "TASK_COMPLETED"


def test_the_step_budget_hands_over_every_epoch_and_the_iteration_limit_fails_the_task(
        server, wire, task, settings):
    server.answer(always(wire, CLICK))
    t = counting_task(task, server, config=settings(max_steps=2)).run()
    assert t.outcome is None
    assert len(server.requests) == 20
    assert takeover_iterations(t) == [("POLICY_TRIGGERED", n) for n in range(2, 21, 2)]
    failed = t.last
    assert failed.event_type == "TASK_FAILED"
    assert failed.error_code == "TOLVA-DOZ-AZUZE-STEP-LIMIT"
    assert failed.error == errors.AgentStepLimitError.default_message
    info = failed.exception.debug_info
    assert (info["operation"], info["error_type"]) == ("openai.run", "step_limit")
    # The limit counts model iterations, and says so.
    assert "20 model iterations" in info["original_message"]
    assert failed.result.metadata["steps"] == 20 and failed.result.error_code == failed.error_code


def test_with_the_budget_and_the_no_op_count_both_due_only_the_budget_hands_over(server, wire, task, settings, logs):
    server.answer(*calls_then_done(wire, *[wire.computer_call(f"c{i}", []) for i in (1, 2, 3)]))
    t = counting_task(task, server, config=settings(max_steps=2, repeated_noop_threshold=2)).run()
    assert takeover_iterations(t) == [("POLICY_TRIGGERED", 2), ("POLICY_TRIGGERED", 3)]
    assert [line["event"] for line in logs.lines() if line["event"].endswith(("_reached", "_takeover"))] == [
        "max_steps_reached", "repeated_noop_takeover"]
    assert t.ctx.noop_count == 0


def test_every_takeover_goes_through_the_agents_own_method(server, wire, task, settings, monkeypatch):
    """A subclass (here a patched class) that replaces `_handle_takeover` sees each hand-over."""
    seen = []
    original = OpenAIAgent._handle_takeover

    async def recording(self, ctx, reason):
        seen.append(reason)
        await original(self, ctx, reason)

    monkeypatch.setattr(OpenAIAgent, "_handle_takeover", recording)
    server.answer(*calls_then_done(wire, *[wire.computer_call(f"c{i}", []) for i in (1, 2, 3)]))
    t = counting_task(task, server, config=settings(max_steps=2, repeated_noop_threshold=2)).run()
    assert seen == [reason for reason, _ in takeover_iterations(t)] == ["POLICY_TRIGGERED"] * 2


def test_a_stuck_message_hands_over_once_until_the_model_writes_a_new_one(server, wire, task, settings):
    server.answer(
        wire.response(wire.message("I am stuck at the login"), wire.computer_call("c1", [CLICK]), response_id="r1"),
        wire.response(wire.computer_call("c2", [CLICK]), response_id="r2"),
        wire.response(wire.computer_call("c3", [CLICK]), response_id="r3"),
        wire.response(wire.message("I am stuck at the login"), wire.computer_call("c4", [CLICK]), response_id="r4"),
        wire.response(wire.reasoning("cannot proceed here"), wire.computer_call("c5", [CLICK]), response_id="r5"),
        wire.response(wire.message("done"), response_id="r6"),
    )
    t = counting_task(task, server).run()
    assert takeover_iterations(t) == [("AGENT_REQUESTED", 1), ("AGENT_REQUESTED", 4), ("AGENT_REQUESTED", 5)]
    assert [e.message for e in t.takeovers[:2]] == ["I am stuck at the login"] * 2


def test_a_stuck_ending_hands_over_again_after_the_model_acted_in_between(server, wire, task):
    """Handed back without guidance, the model is told so; a call in between (its message already handed
    over) counts as going on, so the next stuck ending hands over again instead of failing the task."""
    stuck = "I am stuck and need help from a human to continue."
    server.answer(wire.response(wire.message(stuck), response_id="r1"),
                  wire.response(wire.computer_call("c1", [CLICK]), response_id="r2"),
                  wire.response(wire.message(stuck), response_id="r3"),
                  wire.response(wire.message("done"), response_id="r4"))
    t = counting_task(task, server).run()
    assert takeover_iterations(t) == [("AGENT_REQUESTED", 1), ("AGENT_REQUESTED", 3)]
    assert [e.message for e in t.takeovers] == [stuck] * 2
    assert (t.last.event_type, t.last.result.output, t.last.result.metadata["steps"]) == ("TASK_COMPLETED", "done", 2)
    note = {"role": "user", "content": "The human you asked for handed the desktop back without guidance. "
                                       "Go on with the task if you can."}
    bodies = server.bodies()
    assert [bodies[1]["input"], bodies[3]["input"]] == [[note]] * 2
    assert bodies[1]["previous_response_id"] == "r1"


def test_a_caller_pause_hands_over_with_the_guidance_sent_after_the_output(server, wire, task):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK]), wire.computer_call("c2", [CLICK])))
    t = task(on_event=lambda ctx, e: e.event_type == "TASK_STARTED" and caller_pause(ctx, e),
             guidance=lambda e: "use the File menu").run()
    assert [e.reason for e in t.takeovers] == ["CALLER_INITIATED"]
    resumed = t.events[t.types().index("TAKEOVER_RESUMED")]
    assert resumed.message == "use the File menu"
    second = server.bodies()[1]["input"]
    assert [item.get("type") for item in second] == ["computer_call_output", None]
    assert second[1] == {"role": "user", "content": "[HUMAN GUIDANCE]: use the File menu"}
    assert "role" not in json.dumps(server.bodies()[2]["input"])
    assert t.ctx.handoff_message is None


def test_empty_guidance_is_not_sent(server, wire, task):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK])))
    t = task(on_event=lambda ctx, e: e.event_type == "TASK_STARTED" and caller_pause(ctx, e),
             guidance=lambda e: "").run()
    assert len(server.bodies()[1]["input"]) == 1 and t.last.event_type == "TASK_COMPLETED"


def test_pending_safety_checks_hand_over_before_the_actions_and_are_acknowledged_once(server, wire, task, sandbox):
    check = {"id": "sc_1", "code": "malicious_instructions", "message": "The page asks for a password"}
    seen_at_takeover = []
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK], safety_checks=[check]),
                                   wire.computer_call("c2", [CLICK])))
    t = task(on_event=lambda ctx, e: e.event_type == "TAKEOVER_STARTED" and seen_at_takeover.append(
        list(sandbox.calls)), guidance=lambda e: "it is fine").run()
    [takeover] = t.takeovers
    assert (takeover.reason, takeover.message) == (
        "AGENT_REQUESTED", "[malicious_instructions] The page asks for a password")
    assert takeover.safety_checks == [check] and t.ctx._pending_safety_checks is None
    assert seen_at_takeover == [[]]  # nothing ran before the human handed back
    assert sandbox.calls[0] == ("click", 10, 20, "left")
    first_output, guidance = server.bodies()[1]["input"]
    assert first_output["acknowledged_safety_checks"] == [check]
    assert guidance["content"] == "[HUMAN GUIDANCE]: it is fine"
    assert "acknowledged_safety_checks" not in server.bodies()[2]["input"][0]


# ---- how a task ends ------------------------------------------------------------------------------


def test_a_cancel_request_ends_the_task_at_the_next_iteration(server, wire, task):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK]), wire.computer_call("c2", [CLICK])))
    # The consumer reads the first event while the first request is in flight.
    t = task(on_event=lambda ctx, e: e.event_type == "TASK_STARTED" and ctx.cancel_event.set()).run()
    assert t.outcome is None
    assert t.types() == ["TASK_STARTED", "STEP_COMPLETED", "TASK_CANCELLED"]
    assert len(server.requests) == 1
    result = t.last.result
    assert (result.status, result.output, result.error) == ("CANCELLED", None, None)
    assert result.metadata["tokens_in"] == 100
    assert t.ctx._captured_history == [{"response_id": "resp_1"}]


def remaining_tasks():
    return leftover_tasks()


def test_cancelling_the_run_while_a_request_is_in_flight(server, wire, task):
    hold = server.hold()
    server.answer(wire.response(wire.computer_call("c1", [CLICK]), use=wire.usage()),
                  wire.Answer(wire.response(wire.message("late")), hold=hold))
    t = task()

    async def main():
        await t.start()
        await server.wait_for_requests(2)
        t.task.cancel()
        outcome = await t.finish()
        return outcome, remaining_tasks()

    outcome, left = asyncio.run(main())
    assert isinstance(outcome, asyncio.CancelledError)
    assert t.types() == ["TASK_STARTED", "STEP_COMPLETED", "TASK_CANCELLED"]
    assert t.last.result.status == "CANCELLED" and t.last.result.metadata["tokens_in"] == 100
    assert left == set()
    assert t.ctx._captured_history == [{"response_id": "resp_1"}]


@pytest.mark.parametrize("parked_on", ["safety check", "stuck ending"])
@pytest.mark.parametrize("how", ["cancel the run's task", "cancel request"])
def test_stopping_a_run_parked_in_a_takeover(server, wire, task, sandbox, how, parked_on):
    check = {"id": "sc_1", "code": "c", "message": "m"}
    if parked_on == "safety check":
        server.answer(wire.response(wire.computer_call("c1", [CLICK], safety_checks=[check])))
    else:
        server.answer(wire.response(wire.message("I am stuck")))
    t = task()

    async def main():
        await t.start()
        t.consumer.cancel()  # nobody hands back
        await t.ctx.paused_event.wait()
        if how == "cancel request":
            t.ctx.cancel_event.set()
        else:
            t.task.cancel()
        outcome = await asyncio.gather(t.task, return_exceptions=True)
        t.events = [t.ctx.event_queue.get_nowait() for _ in range(t.ctx.event_queue.qsize())]
        return outcome[0], remaining_tasks()

    outcome, left = asyncio.run(main())
    events = [e.event_type for e in t.events]
    assert events[-1] == "TASK_CANCELLED" and events.count("TASK_CANCELLED") == 1
    assert "TAKEOVER_RESUMED" not in events and "TASK_COMPLETED" not in events
    assert sandbox.calls == []  # the call's actions never ran
    assert len(server.requests) == 1
    assert left == set()
    if how == "cancel request":
        assert outcome is None
    else:
        assert isinstance(outcome, asyncio.CancelledError)


@pytest.mark.parametrize("error, incomplete, detail", [
    ({"message": "server overloaded", "code": "server_error"}, {"reason": "max_output_tokens"}, "server overloaded"),
    (None, {"reason": "max_output_tokens"}, "max_output_tokens"),
    ({"message": "", "code": "x"}, {"reason": ""}, "no further detail"),
    (None, None, "no further detail"),
])
def test_a_response_that_did_not_complete_fails_the_task(server, wire, task, error, incomplete, detail):
    server.answer(wire.response(wire.computer_call("c1", [CLICK]), status="incomplete", use=wire.usage(300, 7),
                                error=error, incomplete=incomplete, response_id="resp_bad"))
    t = task().run()
    failed = t.last
    assert (failed.event_type, failed.error_code) == ("TASK_FAILED", "TOLVA-DOZ-AZUZE")
    assert failed.error == ("The model response ended before the task finished. Run the task again; if it keeps "
                            "failing, check the model output limits.")
    info = failed.exception.debug_info
    assert (info["operation"], info["error_type"], info["original_message"]) == (
        "openai.responses", "incomplete_response", f"status='incomplete': {detail}")
    assert failed.result.metadata["tokens_in"] == 300  # counted before the test
    assert t.ctx._captured_history == [{"response_id": "resp_bad"}]


def test_a_response_without_a_status_passes(server, wire, task):
    body = wire.response(wire.message("ok"))
    del body["status"]
    server.answer(body)
    assert task().run().last.event_type == "TASK_COMPLETED"


def test_a_refused_model_call_fails_the_task_naming_the_refusal_masked(server, wire, task):
    server.answer(wire.error_answer(400, "the library's own text about " + CANARY))
    token = sd.activate_sensitive_values({"PASSWORD": CANARY})  # the run's tasks copy this context
    try:
        t = task().run()
    finally:
        sd.deactivate_sensitive_values(token)
    failed = t.last
    assert failed.error_code == "TOLVA-DOZ-AZUZE"
    assert failed.error.startswith("The model service refused the request: it answered 400 Bad Request for "
                                   f"{server.url}/v1/responses (\"the library's own text about ***\").")
    info = failed.exception.debug_info
    assert info["operation"] == "openai.responses"
    assert "the library's own text about ***" in info["original_message"]
    assert leaks(json.dumps(info), all_text(info), repr(info), failed.error, failed.result.error) == set()
    assert isinstance(failed.exception.__cause__, openai.BadRequestError)


@pytest.mark.parametrize("status, reason, check", [
    (401, "Unauthorized", "Check the API key (OPENAI_API_KEY or TOLVACU_OPENAI_API_KEY)"),
    (404, "Not Found", "Check OPENAI_BASE_URL: the service's address ends in /v1"),
    (None, None, "Check OPENAI_BASE_URL and the network."),  # nothing listens at the address
])
def test_a_refused_key_or_address_fails_the_task_naming_the_status_the_address_and_what_to_check(
        server, wire, task, monkeypatch, status, reason, check):
    # The address carries the secret as its password: it is masked wherever it shows.
    host = server.url.removeprefix("http://") if status else "127.0.0.1:9"
    monkeypatch.setenv("OPENAI_BASE_URL", f"http://user:{CANARY}@{host}/v1")
    if status:
        server.answer(wire.error_answer(status, "the library's own text"))
    token = sd.activate_sensitive_values({"PASSWORD": CANARY})
    try:
        t = task().run()
    finally:
        sd.deactivate_sensitive_values(token)
    failed = t.last
    assert failed.event_type == "TASK_FAILED" and failed.error_code == "TOLVA-DOZ-AZUZE"
    what = f"answered {status} {reason} for" if status else "at"
    assert failed.error.startswith(f"The model service {what} http://***@{host}/v1/responses")
    assert failed.error.endswith(check) or check + " " in failed.error
    assert failed.result.error == failed.error
    info = failed.exception.debug_info
    assert info["operation"] == "openai.responses"
    assert ("the library's own text" if status else "Connection error.") in info["original_message"]
    assert leaks(failed.error, json.dumps(info), repr(info)) == set()
    assert isinstance(failed.exception.__cause__,
                      openai.APIStatusError if status else openai.APIConnectionError)


@pytest.mark.parametrize("failure, code", [
    ("DesktopError", "TOLVA-CUA-DESKTOP"),
    ("RuntimeError", "TOLVA-CUA-INTERNAL"),
])
@pytest.mark.parametrize("where", ["click", "screenshot"])
def test_a_failing_sandbox_operation_fails_the_task_and_stops_its_call(server, wire, task, runs, failure, code, where):
    exc = errors.DesktopError("The desktop is gone.") if failure == "DesktopError" else RuntimeError("boom")
    sandbox = runs.MemorySandbox(fail={where: exc})
    server.answer(wire.response(wire.computer_call("c1", [TYPE, CLICK, KEYS])))
    t = task(sandbox=sandbox).run()
    assert t.types() == ["TASK_STARTED", "TASK_FAILED"]
    assert t.last.error_code == code
    expected = [("type", "hello"), ("click", 10, 20, "left")]
    if where == "screenshot":
        expected += [("keypress", ["ctrl", "c"]), ("screenshot",)]
    assert sandbox.calls == expected


# ---- reading responses ------------------------------------------------------------------------------


def test_messages_reasoning_and_unknown_items_are_read_in_order(server, wire, task):
    server.answer(
        wire.response(wire.message("A", item_id="m1"), {"type": "web_search_call", "id": "ws", "status": "done"},
                      wire.message("B", item_id="m2"), wire.reasoning("", "x", item_id="r1"),
                      wire.computer_call("c1", [CLICK]), response_id="r1"),
        wire.response(wire.computer_call("c2", [CLICK]), response_id="r2"),
        wire.response(response_id="r3"),
    )
    t = task().run()
    steps = [e for e in t.events if e.event_type == "STEP_COMPLETED"]
    assert [(s.reasoning, s.message) for s in steps] == [("x", None), (None, None), (None, "A B")]
    assert t.last.result.output == "A B"  # kept from the first response


@pytest.mark.parametrize("history, sent", [
    ([{"response_id": "resp_old"}], "resp_old"),
    ([{"response_id": "a"}, {"response_id": "b"}], "b"),
    ([{"response_id": "a"}, "not a mapping"], None),
    ([{"other": 1}], None),
    ([], None),
])
def test_a_resumed_task_continues_the_saved_chain(server, wire, task, history, sent):
    server.answer(wire.response(wire.message("ok"), response_id="resp_new"))
    t = task(resume_history=history).run()
    [body] = server.bodies()
    assert (body["input"], body["previous_response_id"]) == ("Open Firefox", sent)
    assert t.ctx._captured_history == [{"response_id": "resp_new"}]


@pytest.mark.parametrize("history, captured", [
    ([{"response_id": "resp_old"}], [{"response_id": "resp_old"}]),
    (None, "untouched"),
])
def test_a_task_failing_before_its_first_response_keeps_the_trajectory_it_had(server, wire, task, history, captured):
    server.answer(wire.error_answer(500))
    t = task(resume_history=history)

    async def main():
        await t.start()
        t.ctx._captured_history = "untouched"
        return await t.finish()

    asyncio.run(main())
    assert t.last.event_type == "TASK_FAILED"
    assert t.ctx._captured_history == captured


def test_the_reasoning_effort_and_a_fresh_reasoning_mapping_go_with_every_request(server, wire, task, settings):
    server.answer(*calls_then_done(wire, wire.computer_call("c1", [CLICK])))
    task(config=settings(openai_reasoning_effort="low")).run()
    assert [b["reasoning"] for b in server.bodies()] == [{"summary": "auto", "effort": "low"}] * 2


# ---- usage and results ------------------------------------------------------------------------------


def test_results_report_the_tokens_and_price_of_every_response(server, wire, task):
    server.answer(wire.response(wire.computer_call("c1", [CLICK]), use=wire.usage(1200, 80, 1000)),
                  wire.response(wire.message("done"), response_id="resp_2", use=wire.usage(300, 20, 0)))
    t = task().run()
    price = sum(sum(litellm.cost_per_token(model="computer-use-preview", prompt_tokens=i, completion_tokens=o,
                                           cache_creation_input_tokens=0, cache_read_input_tokens=c))
                for i, o, c in ((1200, 80, 1000), (300, 20, 0)))
    assert t.last.result.metadata == {"model": "openai/computer-use-preview", "steps": 2, "tokens_in": 1500,
                                      "tokens_out": 100, "tokens_total": 1600, "cached_input_tokens": 1000,
                                      "cost_total": pytest.approx(price)}


def test_without_litellm_costs_are_unknown_and_tokens_still_count(server, wire, task, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "litellm", None)
    server.answer(wire.response(wire.message("done"), use=wire.usage(40, 2)))
    metadata = task().run().last.result.metadata
    assert (metadata["tokens_total"], metadata["cost_total"]) == (42, None)


def test_the_run_leaves_no_accumulator_current(server, wire, task):
    from tolva_computer_use.agent._anthropic_usage import _current

    server.answer(wire.response(wire.message("done")))
    seen = []
    t = task(on_event=lambda ctx, e: seen.append(_current.get()))

    async def main():
        await t.start()
        await t.finish()
        return _current.get()

    assert asyncio.run(main()) is None
    assert seen == [None] * 3  # the consumer's task never sees the run's accumulator


# ---- the model client ---------------------------------------------------------------------------------


@pytest.fixture
def clients(monkeypatch):
    """Keeps every AsyncOpenAI client the agent builds, and whether it was closed."""
    built = []

    class Recorded(openai.AsyncOpenAI):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.kwargs, self.closed = kwargs, 0
            built.append(self)

        async def close(self):
            self.closed += 1
            await super().close()

    monkeypatch.setattr(openai, "AsyncOpenAI", Recorded)
    return built


@pytest.mark.parametrize("ending", ["completed", "failed", "cancel request", "cancelled in flight"])
def test_the_model_client_is_built_with_the_key_alone_and_closed_on_every_path(server, wire, task, clients, ending):
    first = wire.response(wire.computer_call("c1", [CLICK]))
    if ending == "completed":
        server.answer(first, wire.response(wire.message("done")))
    elif ending == "failed":
        server.answer(first, wire.error_answer(404))
    elif ending == "cancel request":
        server.answer(first)
    else:
        hold = server.hold()
        server.answer(first, wire.Answer(wire.response(wire.message("late")), hold=hold))
    t = task(on_event=lambda ctx, e: ending == "cancel request" and e.event_type == "TASK_STARTED"
             and ctx.cancel_event.set())

    async def main():
        await t.start()
        if ending == "cancelled in flight":
            await server.wait_for_requests(2)
            t.task.cancel()
        await t.finish()
        if ending == "cancelled in flight":
            hold.release()
        await server.wait_for_no_connection()

    asyncio.run(main())
    [client] = clients
    # The key alone, and the library's own transport with the bound on an answer's size.
    assert set(client.kwargs) == {"api_key", "http_client"} and client.kwargs["api_key"] == "sk-loopback"
    assert isinstance(client.kwargs["http_client"], openai.DefaultAsyncHttpxClient)
    assert client.closed == 1 and client.kwargs["http_client"].is_closed


def test_the_client_library_missing_refuses_the_agent(settings, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "openai", None)
    with pytest.raises(errors.MissingDependencyError) as info:
        OpenAIAgent(settings())
    assert info.value.message == ("The `openai` package is required for agent='openai'. Install it with: pip "
                                  "install openai")
    assert isinstance(info.value.__cause__, ImportError)


# ---- secrets ------------------------------------------------------------------------------------------


def test_the_model_is_told_the_placeholder_keys_and_only_the_sandbox_gets_the_value(server, wire, task, settings,
                                                                                 sandbox):
    server.answer(*calls_then_done(wire, wire.computer_call(
        "c1", [{"type": "type", "text": "<secret>PASSWORD</secret>"}])))
    t = task(config=settings(sensitive_data={"PASSWORD": CANARY})).run()
    addendum = sd.build_sensitive_data_prompt_addendum({"PASSWORD": CANARY})
    assert t.events[0].prompt == "Open Firefox\n\n" + addendum
    assert t.ctx.session.prompt == t.events[0].prompt
    assert server.bodies()[0]["input"] == t.events[0].prompt
    assert sandbox.calls[0] == ("type", CANARY)
    step = t.events[1]
    assert step.action.text == "<secret>PASSWORD</secret>" and step.action.raw["text"] == "<secret>PASSWORD</secret>"
    assert leaks(all_text([r.json for r in server.requests]), json.dumps([r.json for r in server.requests])) == set()


def all_text(value):
    return json.dumps(value, ensure_ascii=False)


def test_log_lines_of_a_task_are_written_with_their_fields_and_secrets_masked(server, wire, runs, settings, logs):
    """The model types the secret itself: the logged actions (nested values) show it masked."""
    server.answer(wire.response(wire.reasoning("typing"), wire.message("I type " + CANARY),
                                wire.computer_call("c1", [{"type": "type", "text": CANARY}]),
                                use=wire.usage(10, 1)),
                  wire.error_answer(400, "refused: " + CANARY))
    sandbox = runs.MemorySandbox()
    config = settings(sensitive_data={"PASSWORD": CANARY})

    async def main():
        token = sd.activate_sensitive_values(config.sensitive_data)  # as the runner does for the run
        try:
            ctx = runs.make_ctx(sandbox)
            await OpenAIAgent(config).run(ctx)
        finally:
            sd.deactivate_sensitive_values(token)

    asyncio.run(main())
    lines = logs.lines()
    agent_lines = [line for line in lines if line.get("component") == "agent"]
    assert [line["event"] for line in agent_lines] == [
        "openai_iteration_request", "openai_model_call_usage", "openai_iteration_response",
        "openai_computer_instructions", "openai_screenshot_returned", "openai_iteration_request", "task_failed"]
    request, use, read, instructions, shot, second, failed = agent_lines
    assert request["input"] == {"type": "task", "text": "Open Firefox\n\n" + sd.build_sensitive_data_prompt_addendum(
        config.sensitive_data)}
    assert second["input"] == [{"type": "computer_call_output", "call_id": "c1", "has_screenshot": True}]
    assert (second["previous_response_id"], second["iteration_index"]) == ("resp_1", 2)
    assert {k: use[k] for k in ("provider", "call_type", "model", "input_tokens", "output_tokens",
                                "cached_input_tokens", "tokens_total")} == {
        "provider": "openai", "call_type": "computer_response", "model": "computer-use-preview",
        "input_tokens": 10, "output_tokens": 1, "cached_input_tokens": 0, "tokens_total": 11}
    assert read["output_types"] == ["reasoning", "message", "computer_call"]
    assert (read["message"], read["reasoning"]) == ("I type ***", "typing")
    assert instructions["actions"][0]["text"] == "***"
    assert shot["base64_characters"] == len(wire.PNG_B64)
    assert (failed["level"], failed["code"], failed["task_id"]) == ("warning", "TOLVA-DOZ-AZUZE", "task-1")
    assert leaks(all_text(lines), logs.text(), json.dumps(lines), repr(lines)) == set()


def test_spans_cover_the_task_each_request_and_each_action_with_failures_masked(server, wire, runs, settings, spans):
    server.answer(wire.response(wire.computer_call("c1", [CLICK, TYPE])),
                  wire.error_answer(400, "refused: " + CANARY))

    async def main():
        token = sd.activate_sensitive_values({"PASSWORD": CANARY})
        try:
            await OpenAIAgent(settings()).run(runs.make_ctx(runs.MemorySandbox()))
        finally:
            sd.deactivate_sensitive_values(token)

    asyncio.run(main())
    finished = spans.get_finished_spans()
    shape = [(s.name, dict(s.attributes)) for s in finished]
    assert shape == [
        ("tolvacu.agent.step", {"step_index": 1, "iteration_index": 1}),
        ("tolvacu.sandbox.action", {"action": "click"}),
        ("tolvacu.sandbox.action", {"action": "type"}),
        ("tolvacu.agent.step", {"step_index": 3, "iteration_index": 2, "error.code": "TOLVA-DOZ-AZUZE"}),
        ("tolvacu.task", {"task_id": "task-1", "error.code": "TOLVA-DOZ-AZUZE"}),
    ]
    task_span = finished[-1]
    assert all(s.parent.span_id == task_span.context.span_id for s in finished[:-1])
    exported = [[dict(e.attributes) for e in s.events] + [s.status.description] for s in finished]
    assert "refused" in all_text(exported)
    assert leaks(all_text(exported), json.dumps(exported), repr(exported)) == set()
