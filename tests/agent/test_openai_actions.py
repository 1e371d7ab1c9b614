"""The OpenAI agent's action functions, usage recorder and result builder, called directly."""

import asyncio
import types

import litellm
import pytest

from tolva_computer_use.agent import _anthropic_usage
from tolva_computer_use.agent import openai_agent as oa
from tolva_computer_use.errors import AgentError
from tolva_computer_use.types import ActionDetail


def test_module_constants():
    assert (oa._TASK_STARTED, oa._STEP_COMPLETED, oa._TASK_COMPLETED, oa._TASK_FAILED, oa._TASK_CANCELLED) == (
        "TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")
    assert oa._SCROLL_PIXELS_PER_NOTCH == 100
    assert oa.OpenAIAgent.supports_trajectory_persistence is True


@pytest.mark.parametrize("model, model_id", [
    ("openai/computer-use-preview", "computer-use-preview"),
    ("computer-use-preview", "computer-use-preview"),
    ("p/q/r", "q/r"),
    ("openai/", ""),
])
def test_model_id(model, model_id):
    assert oa._split_model(model) == model_id


@pytest.mark.parametrize("delta, notches", [
    (0, 0), (1, 1), (49, 1), (50, 1), (100, 1), (149, 1), (150, 2), (250, 2), (251, 3), (350, 4), (450, 4),
    (-50, -1), (-150, -2), (-250, -2), (0.4, 1), (0.0, 0), (250.0, 2), (-351.5, -4),
    (10**30 + 50, 10**28), (True, 1),
])
def test_pixel_deltas_become_wheel_notches(delta, notches):
    assert oa._scroll_delta_to_notches(delta) == notches


def test_a_delta_that_is_no_number_is_refused():
    with pytest.raises(TypeError):
        oa._scroll_delta_to_notches("300")


# ---- execution ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("action, calls", [
    ({"type": "click", "x": 1, "y": 2}, [("click", 1, 2, "left")]),
    ({"type": "click", "x": 1, "y": 2, "button": "right"}, [("right_click", 1, 2)]),
    ({"type": "click", "x": 1, "y": 2, "button": "wheel"}, [("click", 1, 2, "middle")]),
    ({"type": "click", "x": 1, "y": 2, "button": "back"}, [("click", 1, 2, "back")]),
    ({"type": "double_click", "x": 3, "y": 4}, [("double_click", 3, 4)]),
    ({"type": "move", "x": 5, "y": 6}, [("move", 5, 6)]),
    ({"type": "drag", "path": [{"x": 10, "y": 20, "t": 0}, {"x": 30, "y": 40}]},
     [("drag", [{"x": 10, "y": 20}, {"x": 30, "y": 40}])]),
    ({"type": "drag"}, [("drag", [])]),
    ({"type": "keypress", "keys": ["ctrl", "c"]}, [("keypress", ["ctrl", "c"])]),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_y": 300}, [("scroll", 1, 2, 0, -3)]),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_y": -100}, [("scroll", 1, 2, 0, 1)]),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": -300}, [("scroll", 1, 2, -3, 0)]),
    ({"type": "scroll", "x": 1, "y": 2}, [("scroll", 1, 2, 0, 0)]),
    ({"type": "type", "text": "plain"}, [("type", "plain")]),
    ({"type": "wait"}, [("wait", 1000)]),
    ({"type": "screenshot"}, []),
    ({"type": "zoom", "x": 1}, []),
    # The library's mapping form holds None for what the model left out; a whole float is a pixel.
    ({"type": "click", "x": 1, "y": 2, "button": None}, [("click", 1, 2, "left")]),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": None, "scroll_y": None}, [("scroll", 1, 2, 0, 0)]),
    ({"type": "drag", "path": None}, [("drag", [])]),
    ({"type": "move", "x": 5.0, "y": 100_000}, [("move", 5, 100_000)]),
])
def test_each_action_drives_its_sandbox_operation(runs, action, calls):
    sandbox = runs.MemorySandbox()
    before = repr(action)
    assert asyncio.run(oa._execute_action(sandbox, action)) is None
    assert sandbox.calls == calls
    assert repr(action) == before  # the action is never changed


@pytest.mark.parametrize("text, sensitive, typed", [
    ("<secret>PASSWORD</secret>", {"PASSWORD": "hunter2"}, "hunter2"),
    ("user <secret>USER</secret> pw <secret>PASSWORD</secret>", {"PASSWORD": "p", "USER": "u"}, "user u pw p"),
    ("PASSWORD", {"PASSWORD": "hunter2"}, "hunter2"),
    ("<secret>PASSWORD</secret>", None, "<secret>PASSWORD</secret>"),
    ("<secret>OTHER</secret>", {"PASSWORD": "hunter2"}, "<secret>OTHER</secret>"),
])
def test_typing_replaces_placeholders_only_in_what_the_sandbox_gets(runs, text, sensitive, typed):
    sandbox = runs.MemorySandbox()
    action = {"type": "type", "text": text}
    asyncio.run(oa._execute_action(sandbox, action, sensitive))
    assert sandbox.calls == [("type", typed)]
    detail = oa._action_to_detail(action)
    assert (detail.text, detail.raw["text"]) == (text, text)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("action, refusal", [
    ("click at 1, 2", "The model sent an action that is not an object (a value of type str)"),
    ({"x": 1, "y": 2}, "The model sent an action without a valid type (none)"),
    ({"type": 7}, "The model sent an action without a valid type (7)"),
    ({"type": "x" * 65}, "The model sent an action without a valid type (a text too long)"),
    ({"type": "click", "x": 1}, "The model's click action is not valid: y is missing"),
    ({"type": "click", "x": None, "y": 2}, "x is missing"),
    *[({"type": "click", "x": bad, "y": 2},
       f"x must be a whole number of screen pixels from 0 to 100000, got {shown}")
      for bad, shown in [(NAN, "nan"), (INF, "inf"), (-1, "-1"), (1e30, "1e+30"), (10**30, str(10**30)),
                         (100_001, "100001"), (2.5, "2.5"), ("10", "a value of type str"),
                         (True, "a value of type bool")]],
    ({"type": "double_click", "x": 1, "y": []}, "The model's double_click action is not valid: y must be a whole"),
    ({"type": "click", "x": 1, "y": 2, "button": 3}, "button must be a name of 1 to 64 characters, got 3"),
    ({"type": "click", "x": 1, "y": 2, "button": "b" * 65},
     "button must be a name of 1 to 64 characters, got text of 65"),
    ({"type": "keypress"}, "The model's keypress action is not valid: keys is missing"),
    ({"type": "keypress", "keys": None}, "keys is missing"),
    ({"type": "keypress", "keys": "ctrl+c"}, "keys must be a list of key names, got a value of type str"),
    ({"type": "keypress", "keys": []}, "keys must hold 1 to 16 key names, got 0"),
    ({"type": "keypress", "keys": ["a"] * 5000}, "keys must hold 1 to 16 key names, got 5000"),
    ({"type": "keypress", "keys": ["ctrl", None]}, "each key must be a name of 1 to 64 characters, got None"),
    ({"type": "keypress", "keys": ["ctrl", ""]}, "each key must be a name of 1 to 64 characters, got text of 0"),
    ({"type": "type"}, "The model's type action is not valid: text is missing"),
    ({"type": "type", "text": 42}, "text must be text, got 42"),
    ({"type": "type", "text": "a" * 100_001}, "text holds 100001 characters, over the bound of 100000"),
    ({"type": "drag", "path": "up"}, "path must be a list of points, got a value of type str"),
    ({"type": "drag", "path": [{"x": 1, "y": 1}] * 1001}, "path holds 1001 points, over the bound of 1000"),
    ({"type": "drag", "path": [{"x": 1}]}, "The model's drag action is not valid: y is missing"),
    ({"type": "drag", "path": [[1, 2]]}, "each point must be an object, got a value of type list"),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_y": "down"},
     "scroll_y must be a number of pixels from -100000 to 100000, got a value of type str"),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": NAN}, "scroll_x must be a number of pixels"),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_y": -10**9}, "got -1000000000"),
])
def test_a_malformed_action_is_refused_before_the_sandbox_is_touched(runs, action, refusal):
    sandbox = runs.MemorySandbox()
    with pytest.raises(AgentError) as info:
        asyncio.run(oa._execute_action(sandbox, action))
    assert refusal in str(info.value)
    assert sandbox.calls == []


def test_a_sandbox_failure_passes_unchanged(runs):
    failure = RuntimeError("desktop gone")
    sandbox = runs.MemorySandbox(fail={"move": failure})
    with pytest.raises(RuntimeError) as info:
        asyncio.run(oa._execute_action(sandbox, {"type": "move", "x": 1, "y": 1}))
    assert info.value is failure


# ---- details ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("action, fields", [
    ({"type": "click", "x": 1, "y": 2}, {"type": "click", "coordinate": (1, 2)}),
    ({"type": "click", "x": 1, "y": 2, "button": "right"}, {"type": "right_click", "coordinate": (1, 2)}),
    ({"type": "click", "x": 1, "y": 2, "button": "wheel"}, {"type": "click", "coordinate": (1, 2)}),
    ({"type": "double_click", "x": 3, "y": 4}, {"type": "double_click", "coordinate": (3, 4)}),
    ({"type": "move", "x": 5, "y": 6}, {"type": "move", "coordinate": (5, 6)}),
    ({"type": "drag", "path": [{"x": 10, "y": 20}, {"x": 30, "y": 40}]}, {"type": "drag", "coordinate": (30, 40)}),
    ({"type": "drag", "path": []}, {"type": "drag"}),
    ({"type": "drag"}, {"type": "drag"}),
    ({"type": "keypress", "keys": ["ctrl", "c"]}, {"type": "key", "key": "ctrl+c"}),
    ({"type": "keypress"}, {"type": "key", "key": ""}),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_y": 300}, {"type": "scroll", "coordinate": (1, 2),
                                                            "direction": "down", "amount": 3}),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_y": -100}, {"type": "scroll", "coordinate": (1, 2),
                                                             "direction": "up", "amount": 1}),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": -300}, {"type": "scroll", "coordinate": (1, 2),
                                                             "direction": "left", "amount": 3}),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": 300}, {"type": "scroll", "coordinate": (1, 2),
                                                            "direction": "right", "amount": 3}),
    ({"type": "scroll", "x": 1, "y": 2, "scroll_x": 200, "scroll_y": 100},
     {"type": "scroll", "coordinate": (1, 2), "direction": "down", "amount": 1}),
    ({"type": "scroll", "x": 1, "y": 2}, {"type": "scroll", "coordinate": (1, 2), "direction": "left", "amount": 0}),
    ({"type": "type", "text": "hi"}, {"type": "type", "text": "hi"}),
    ({"type": "wait"}, {"type": "wait"}),
    ({"type": "screenshot"}, {"type": "screenshot"}),
    ({"type": "zoom"}, {"type": "zoom"}),
])
def test_each_action_is_described_by_its_detail(action, fields):
    detail = oa._action_to_detail(action)
    assert detail == ActionDetail(**{"raw": action, **fields})
    assert detail.raw is action


def test_an_action_without_a_type_has_no_detail():
    with pytest.raises(KeyError):
        oa._action_to_detail({"x": 1})


class Check:
    def __init__(self, code=None, message=None):
        self.code, self.message = code, message


@pytest.mark.parametrize("checks, summary", [
    ([], ""),
    ([Check("malicious", "Look closely"), Check("sensitive", "A password field")],
     "[malicious] Look closely\n[sensitive] A password field"),
    ([{"code": "malicious", "message": "Look closely"}], "[malicious] Look closely"),
    ([object(), {}], "[None] None\n[None] None"),
    ([Check(None, "only text"), {"code": "only code"}], "[None] only text\n[only code] None"),
])
def test_safety_checks_are_summarised_one_line_each(checks, summary):
    assert oa._safety_check_summary(checks) == summary


# ---- usage and results --------------------------------------------------------------------------------


def usage_response(input_tokens=1200, output_tokens=80, details="cached", cached=1000):
    use = types.SimpleNamespace(input_tokens=input_tokens, output_tokens=output_tokens)
    if details == "cached":
        use.input_tokens_details = types.SimpleNamespace(cached_tokens=cached)
    elif details is None:
        use.input_tokens_details = None
    return types.SimpleNamespace(usage=use)


def price(model, ti, to, cr):
    return sum(litellm.cost_per_token(model=model, prompt_tokens=ti, completion_tokens=to,
                                      cache_creation_input_tokens=0, cache_read_input_tokens=cr))


@pytest.mark.parametrize("response, counts", [
    (usage_response(), (1200, 80, 1000)),
    (usage_response(details="absent"), (1200, 80, 0)),
    (usage_response(details=None), (1200, 80, 0)),
    (usage_response(input_tokens=None, cached=None), (0, 80, 0)),
    # int() of each count: a fraction truncated, a numeric text read.
    (usage_response(input_tokens=7.9, output_tokens="12", cached=2.5), (7, 12, 2)),
])
def test_a_responses_call_adds_its_counts_and_price(response, counts):
    accum = _anthropic_usage._Accum()
    assert oa._record_usage(accum, "computer-use-preview", response) == counts
    assert (accum.tokens_in, accum.tokens_out, accum.cache_read, accum.cache_creation) == (*counts, 0)
    assert accum.cost_known and accum.cost == pytest.approx(price("computer-use-preview", *counts))


def test_a_response_without_usage_changes_nothing():
    accum = _anthropic_usage._Accum()
    assert oa._record_usage(accum, "computer-use-preview", types.SimpleNamespace(usage=None)) is None
    assert oa._record_usage(accum, "computer-use-preview", object()) is None
    assert accum == _anthropic_usage._Accum()


@pytest.mark.parametrize("response, field, reason", [
    (usage_response(cached="many"), "cached_tokens", "but a value of type str"),
    (usage_response(input_tokens=float("nan")), "input_tokens", "but nan"),
    (usage_response(output_tokens=float("inf")), "output_tokens", "but inf"),
    (usage_response(output_tokens="3.5"), "output_tokens", "but a value of type str"),
    (usage_response(input_tokens=-900), "input_tokens", "but -900"),
    (usage_response(input_tokens=10**30), "input_tokens", f"but {10**30}"),
    (usage_response(input_tokens=1e30), "input_tokens", "but 1e+30"),
    (usage_response(input_tokens=100, cached=101), "cached_tokens", "above input_tokens (101 > 100)"),
])
def test_usage_that_is_no_count_is_unknown_and_leaves_the_totals(kit_log, response, field, reason):
    accum = _anthropic_usage._Accum(tokens_in=5, cost=0.5, cost_known=True)
    assert oa._record_usage(accum, "computer-use-preview", response) is None
    assert accum == _anthropic_usage._Accum(tokens_in=5, cost=0.5, cost_known=True)
    [line] = [line for line in kit_log.lines() if line["event"] == "model_usage_unknown"]
    assert (line["level"], line["provider"], line["field"]) == ("warning", "openai", field)
    assert reason in line["reason"]


def test_calls_without_a_known_price_add_tokens_but_no_cost():
    accum = _anthropic_usage._Accum()
    oa._record_usage(accum, "no-such-model-anywhere", usage_response())
    assert (accum.tokens_in, accum.cost, accum.cost_known) == (1200, 0.0, False)
    oa._record_usage(accum, "computer-use-preview", usage_response())
    oa._record_usage(accum, "no-such-model-anywhere", usage_response())
    assert accum.tokens_in == 3600
    assert accum.cost == pytest.approx(price("computer-use-preview", 1200, 80, 1000)) and accum.cost_known


def test_the_result_reports_the_totals_at_the_moment_it_is_built(runs):
    ctx = runs.make_ctx(runs.MemorySandbox(), model="openai/computer-use-preview")
    accum = _anthropic_usage._Accum(tokens_in=10, tokens_out=5, cache_creation=99, cache_read=3, cost=0.0,
                                    cost_known=True)
    result = oa._build_result(ctx, accum, 4, "FAILED", error="it broke")
    accum.tokens_in += 100
    assert (result.task_id, result.status, result.output, result.steps, result.error, result.error_code) == (
        "task-1", "FAILED", None, [], "it broke", None)
    assert list(result.metadata.items()) == [
        ("model", "openai/computer-use-preview"), ("steps", 4), ("tokens_in", 10), ("tokens_out", 5),
        ("tokens_total", 15), ("cached_input_tokens", 3), ("cost_total", 0.0)]
    empty = oa._build_result(ctx, _anthropic_usage._Accum(), 0, "COMPLETED", "out")
    assert (empty.output, empty.metadata["tokens_total"], empty.metadata["cost_total"]) == ("out", 0, None)


# ---- the number of actions in one call ------------------------------------------------------------------


@pytest.mark.parametrize("count, refused", [(100, False), (101, True), (10_000, True)])
def test_a_call_with_more_actions_than_the_bound_fails_before_any_runs(server, wire, runs, settings, sandbox, count,
                                                                      refused):
    click = {"type": "click", "button": "left", "x": 10, "y": 20}
    server.answer(wire.response(wire.computer_call("c1", [click] * count), response_id="resp_1", use=wire.usage()),
                  wire.response(wire.message("done"), response_id="resp_2", use=wire.usage()))

    async def main():
        ctx = runs.make_ctx(sandbox)
        await oa.OpenAIAgent(settings()).run(ctx)
        return runs.drain(ctx.event_queue)

    last = asyncio.run(main())[-1]
    if not refused:
        assert last.event_type == "TASK_COMPLETED"
        assert len(sandbox.actions()) == count
        return
    assert last.event_type == "TASK_FAILED"
    assert isinstance(last.exception, AgentError)
    assert str(last.exception) == f"The model asked for {count} actions in one call, over the bound of 100."
    assert sandbox.calls == []
