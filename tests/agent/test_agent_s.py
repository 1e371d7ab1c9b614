"""The Agent S agent: its framework set-up, registration and run loop against the tests' stand-in
framework (tests/agent/standins/gui_agents), whose agent asks the kit's patched model engines, and so the
real `openai` and `anthropic` clients against the loopback model service, for every prediction."""

import asyncio
import json
import os
import subprocess
import sys
import threading

import litellm
import pytest

from tolva_computer_use import errors
from tolva_computer_use.config import TolvaComputerUseConfig

from support.providers import registry_restored
from support.waiting import wait_for, within

MODEL = "openai/gpt-4o"
TERMINAL = {"TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED"}
SCREEN = (1280, 800)  # the recording sandbox's screen


@pytest.fixture
def framework(gui_agents):
    """The stand-in framework's agent module, freshly imported, with nothing built yet."""
    from gui_agents.s3.agents import agent_s as standin

    standin.AgentS3.built = []
    standin.AgentS3.before_predict = None
    return standin


@pytest.fixture
def agent_s():
    from tolva_computer_use.agent import agent_s as module
    return module


@pytest.fixture
def config(clean_settings_env):
    """Settings of an Agent S run: no pause after actions, unless a test asks for one."""
    def build(**fields):
        fields.setdefault("openai_api_key", "sk-loopback")
        fields.setdefault("agents_step_delay", 0)
        return TolvaComputerUseConfig(**fields)
    return build


def frames(server, wire, framework, *steps, provider="openai"):
    """Scripts the model's replies, one per prediction: (info, code) pairs, code None for none."""
    for info, code in steps:
        text = framework.reply(info, *([] if code is None else [code]))
        if provider == "openai":
            server.answer(wire.chat_completion(text, prompt_tokens=100, completion_tokens=20))
        else:
            server.answer(wire.anthropic_message(wire.text_block(text), input_tokens=100, output_tokens=20))


class Run:
    """One run of the agent with a consumer that reads its events as a caller would and hands every
    take-over back, with `guidance` when given."""

    def __init__(self, runs, config, sandbox, model=MODEL, prompt="Open Firefox", guidance=None, on_event=None):
        self.runs, self.config, self.sandbox = runs, config, sandbox
        self.model, self.prompt, self.guidance, self.on_event = model, prompt, guidance, on_event
        self.events = []

    async def consume(self):
        while True:
            event = await self.ctx.event_queue.get()
            self.events.append(event)
            if self.on_event:
                self.on_event(self.ctx, event)
            if event.event_type == "TAKEOVER_STARTED":
                self.ctx.handoff_message = self.guidance
                self.ctx.resume_event.set()
            if event.event_type in TERMINAL:
                return

    async def start(self):
        from tolva_computer_use.agent.agent_s import AgentSAgent

        self.ctx = self.runs.make_ctx(self.sandbox, prompt=self.prompt, model=self.model)
        self.consumer = asyncio.create_task(self.consume())
        self.task = asyncio.create_task(AgentSAgent(self.config).run(self.ctx))
        return self

    async def finish(self):
        outcome = await asyncio.gather(self.task, return_exceptions=True)
        await within(self.consumer, "the consumer to read a terminal event")
        self.outcome = outcome[0]
        # Nothing comes after the terminal event.
        assert self.ctx.event_queue.empty()
        return self

    def run(self):
        async def main():
            await self.start()
            return await self.finish()
        return asyncio.run(main())

    def types(self):
        return [e.event_type for e in self.events]

    def of(self, kind):
        return [e for e in self.events if e.event_type == kind]

    @property
    def result(self):
        return self.events[-1].result


@pytest.fixture
def run(runs, config, sandbox, framework, server):
    def build(cfg=None, **kwargs):
        return Run(runs, cfg or config(), kwargs.pop("sandbox", sandbox), **kwargs)
    return build


# ---- the framework's set-up ---------------------------------------------------------------------------


@pytest.mark.parametrize("model, keys, expected", [
    ("openai/m1", {"openai_api_key": "sk-o"}, {"engine_type": "openai", "model": "m1", "api_key": "sk-o"}),
    ("openai/m1", {"openai_api_key": None}, {"engine_type": "openai", "model": "m1"}),
    ("openai/m1", {"openai_api_key": ""}, {"engine_type": "openai", "model": "m1"}),
    ("m2", {"anthropic_api_key": "sk-a"}, {"engine_type": "anthropic", "model": "m2", "api_key": "sk-a"}),
    ("anthropic/c/d", {"anthropic_api_key": "sk-a", "openai_api_key": "sk-o"},
     {"engine_type": "anthropic", "model": "c/d", "api_key": "sk-a"}),
    ("p/q/r", {"anthropic_api_key": "sk-a", "openai_api_key": "sk-o"}, {"engine_type": "p", "model": "q/r"}),
    ("/x", {"anthropic_api_key": "sk-a", "openai_api_key": "sk-o"}, {"engine_type": "", "model": "x"}),
])
def test_engine_parameters_carry_the_provider_s_own_key_only(agent_s, clean_settings_env, model, keys, expected):
    params = agent_s._engine_params(model, TolvaComputerUseConfig(**keys))
    assert params == expected and list(params) == list(expected)


@pytest.mark.parametrize("temperature", [None, 0.0, 0.7])
@pytest.mark.parametrize("grounding_model", ["", "openai/m3"])
def test_the_framework_agent_and_its_grounding_are_built_from_the_settings(agent_s, framework, config, temperature,
                                                                           grounding_model):
    settings = config(anthropic_api_key="sk-a", openai_api_key="sk-o", agents_temperature=temperature,
                      agents_grounding_model=grounding_model, agents_platform="macos", agents_enable_reflection=True)
    agent = agent_s._build_agent("claude-x", settings)
    aci = agent.grounding_agent
    main = {"engine_type": "anthropic", "model": "claude-x", "api_key": "sk-a"}
    if temperature is not None:
        main["temperature"] = temperature
    base = {"engine_type": "openai", "model": "m3", "api_key": "sk-o"} if grounding_model else main
    assert agent.engine_params == main and agent.engine_params is aci.engine_params_for_generation
    assert aci.engine_params_for_grounding == {**base, "grounding_width": 1920, "grounding_height": 1080}
    assert (aci.width, aci.height, aci.platform) == (1920, 1080, "macos")
    assert (agent.platform, agent.max_trajectory_length, agent.enable_reflection) == ("macos", 8, True)
    # The grounding's mapping is a copy: changing it leaves the main one alone.
    aci.engine_params_for_grounding["model"] = "changed"
    assert agent.engine_params["model"] == "claude-x"
    # Every call builds anew.
    assert agent_s._build_agent("claude-x", settings) is not agent


@pytest.mark.parametrize("missing", [["gui_agents"], ["gui_agents.s3.agents.agent_s"],
                                     ["gui_agents.s3.agents.grounding"]])
def test_a_missing_framework_is_a_missing_dependency_every_time(agent_s, framework, config, monkeypatch, missing):
    if missing == ["gui_agents"]:  # the whole framework, already loaded modules included
        missing = [n for n in sys.modules if n.startswith("gui_agents")]
    for name in missing:
        monkeypatch.setitem(sys.modules, name, None)
    attempts = [lambda: agent_s._build_agent(MODEL, config())] * 2
    if "gui_agents" in missing:
        attempts += [lambda: agent_s.AgentSAgent(config())] * 2
    for attempt in attempts:
        with pytest.raises(errors.MissingDependencyError) as failed:
            attempt()
        assert str(failed.value) == agent_s._GUI_AGENTS_MISSING_MESSAGE
        assert isinstance(failed.value.__cause__, ImportError)
    assert agent_s._GUI_AGENTS_MISSING_MESSAGE == (
        "gui-agents>=0.3.0 is required for agent='agents'. Agent-S is temporarily disabled; install it manually "
        "with: pip install 'gui-agents>=0.3.0' (Python <=3.12.0 only) and register it with "
        "register_agent('agents', AgentSAgent)")


def test_the_agent_installs_both_usage_engines(agent_s, framework, config):
    import gui_agents.s3.core.mllm as mllm

    agent_s.AgentSAgent(config())
    assert (mllm.LMMEngineOpenAI.__name__, mllm.LMMEngineAnthropic.__name__) == (
        "_TrackingOpenAIEngine", "_TrackingAnthropicEngine")


def test_importing_the_kit_leaves_the_agent_and_the_framework_unloaded(gui_agents):
    probe = ("import sys, tolva_computer_use, tolva_computer_use.agent; "
             "from tolva_computer_use import registry; "
             "print(sorted(n for n in sys.modules if n.endswith('agent_s') or n.startswith('gui_agents')))")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.strip() == "[]"


def test_agents_resolves_only_once_registered(agent_s, framework, config):
    from tolva_computer_use import register_agent

    settings = config(agent="agents")
    with registry_restored() as reg:
        with pytest.raises(errors.ConfigError) as refused:
            reg.resolve_agent("agents", settings)
        assert "register_agent('agents', AgentSAgent)" in str(refused.value)
        register_agent("agents", agent_s.AgentSAgent)
        built = reg.resolve_agent("agents", settings)
        assert type(built) is agent_s.AgentSAgent and built._config is settings
        assert reg.resolve_agent("agents", settings) is not built
        assert built.supports_trajectory_persistence is False


# ---- the loop -----------------------------------------------------------------------------------------


def test_done_on_the_first_frame_completes_with_the_real_usage(run, server, wire, framework, sandbox):
    frames(server, wire, framework, ("Firefox is open", "  DONE\n"))
    r = run().run()
    assert r.outcome is None and r.types() == ["TASK_STARTED", "STEP_COMPLETED", "TASK_COMPLETED"]
    started, done, completed = r.events
    assert started.prompt == "Open Firefox"
    assert (done.step_index, done.message, done.action, done.screenshot_b64) == (
        1, "Firefox is open", None, sandbox._screenshot)
    assert (done.tokens_in, done.tokens_out) == (100, 20)
    price = sum(litellm.cost_per_token(model="gpt-4o", prompt_tokens=100, completion_tokens=20))
    assert done.cost == pytest.approx(price)
    result = completed.result
    assert (result.status, result.output, result.error) == ("COMPLETED", "Firefox is open", None)
    assert result.metadata == {"model": MODEL, "steps": 1, "tokens_in": 100, "tokens_out": 20, "tokens_total": 120,
                               "cost_total": pytest.approx(price)}
    assert [(s.step_index, s.message, s.screenshot_b64) for s in result.steps] == [(1, "Firefox is open", None)]
    assert sandbox.names() == ["screenshot"]
    [agent] = framework.AgentS3.built
    [(instruction, shot, thread)] = agent.calls
    assert instruction == "Open Firefox" and shot.startswith(b"\x89PNG")
    # Off the event loop, and off the kit's own worker pool.
    assert thread != threading.main_thread().name and not thread.startswith("tolva-worker")


def test_an_anthropic_model_predicts_through_the_anthropic_engine(run, server, wire, framework, config):
    frames(server, wire, framework, ("done", "DONE"), provider="anthropic")
    r = run(config(anthropic_api_key="sk-ant"), model="claude-sonnet-4-5").run()
    assert r.result.metadata["tokens_total"] == 120
    [request] = server.requests
    assert request.path == "/v1/messages" and request.headers["x-api-key"] == "sk-ant"


def test_frames_without_an_action_report_their_frame_and_reasoning(run, server, wire, framework, sandbox):
    frames(server, wire, framework, ("looking", None), ("", "pyautogui.sleep(1)"), ("still looking", "done"),
           ("clicking", "pyautogui.click(960, 540)"), ("finished", "DONE"))
    r = run().run()
    assert r.types() == ["TASK_STARTED", "SCREENSHOT", "STEP_COMPLETED", "SCREENSHOT", "SCREENSHOT", "STEP_COMPLETED",
                         "STEP_COMPLETED", "STEP_COMPLETED", "TASK_COMPLETED"]
    shots = r.of("SCREENSHOT")
    assert [s.step_index for s in shots] == [0, 1, 2]
    steps = r.of("STEP_COMPLETED")
    assert [(s.step_index, s.reasoning, s.screenshot_b64 is None) for s in steps[:2]] == [
        (1, "looking", True), (1, "still looking", True)]
    assert (steps[2].step_index, steps[2].action.type, steps[2].reasoning) == (1, "click", "clicking")
    assert steps[3].step_index == 2 and steps[3].message == "finished"
    assert r.ctx._last_message == "still looking" and r.ctx.noop_count == 0
    assert r.result.metadata["steps"] == 2
    assert sandbox.actions() == [("click", 640, 400, "left")]


@pytest.mark.parametrize("ending, expected", [
    (("gave up", "FAIL"), ("TASK_FAILED", "TOLVA-DOZ-AZUZE")),
    (("raises", RuntimeError("framework broke")), ("TASK_FAILED", "TOLVA-CUA-INTERNAL")),
    (("not a pair", ("only one",)), ("TASK_FAILED", "TOLVA-CUA-INTERNAL")),
    (("ends", "DONE"), ("TASK_COMPLETED", None)),
])
def test_every_exit_counts_the_same_steps(run, server, wire, framework, ending, expected):
    info, last = ending
    frames(server, wire, framework, ("first", "pyautogui.click(10, 10)"), ("second", "pyautogui.press('enter')"))
    if isinstance(last, str):
        frames(server, wire, framework, (info, last))
    else:
        predictions = iter([None, None])

        def before(instruction, observation):
            prediction = next(predictions, last)
            if isinstance(prediction, Exception):
                raise prediction
            return prediction
        framework.AgentS3.before_predict = before
    r = run().run()
    terminal = r.events[-1]
    assert (terminal.event_type, terminal.error_code) == expected
    assert r.types().count(terminal.event_type) == 1 and r.outcome is None
    numbered = [e for e in r.of("STEP_COMPLETED") if e.action is not None or e.message is not None]
    assert r.result.metadata["steps"] == len(r.result.steps) == len(numbered)
    assert [s.step_index for s in r.result.steps] == [e.step_index for e in numbered]
    if expected[1] == "TOLVA-DOZ-AZUZE":
        assert terminal.error == ("The agent reported that it could not complete the task. Rephrase the prompt or "
                                  "take over the desktop, then run the task again.")
        assert terminal.exception.debug_info["original_message"] == "step 3: gave up"
        assert terminal.exception.debug_info["operation"] == "agent_s.step"


def test_the_step_budget_fails_the_task_after_ten_times_its_steps(run, server, wire, framework, config):
    framework.AgentS3.before_predict = lambda instruction, observation: ("nothing to do", [])
    r = run(config(agents_max_steps=2, repeated_noop_threshold=0)).run()
    assert r.types().count("SCREENSHOT") == 20 and r.types()[-1] == "TASK_FAILED"
    error = r.events[-1].exception
    assert isinstance(error, errors.AgentStepLimitError)
    assert error.debug_info["original_message"] == "exceeded 20 steps without completing"
    assert r.result.metadata["steps"] == 0 and r.result.steps == []


# ---- the grounding's coordinates on the real screen ------------------------------------------------------


@pytest.mark.parametrize("code, calls", [
    ("pyautogui.click(1919, 1079)", [("click", 1279, 799, "left")]),
    ("pyautogui.click(0, 0)", [("click", 0, 0, "left")]),
    ("pyautogui.doubleClick(960, 540)", [("double_click", 640, 400)]),
    ("pyautogui.rightClick(3, 2)", [("right_click", 2, 1)]),
    ("pyautogui.moveTo(1919, 0)", [("move", 1279, 0)]),
    ("pyautogui.scroll(-3, x=1500, y=1000)", [("scroll", 1000, 740, 0, -3)]),
    ("pyautogui.moveTo(30, 45); pyautogui.dragTo(1890, 1035)",
     [("drag", [{"x": 20, "y": 33}, {"x": 1260, "y": 766}])]),
    ("pyautogui.click(1919, 1079); pyautogui.write('hi')", [("click", 1279, 799, "left"), ("type", "hi")]),
    ("pyautogui.hotkey('ctrl', 'c')", [("keypress", ["ctrl", "c"])]),
])
def test_points_of_the_grounding_space_land_on_the_sandbox_s_screen(run, server, wire, framework, sandbox, code,
                                                                    calls):
    frames(server, wire, framework, ("acting", code), ("done", "DONE"))
    r = run().run()
    assert sandbox.actions() == calls
    assert r.of("STEP_COMPLETED")[0].action is not None


# ---- cancellation -------------------------------------------------------------------------------------


def test_a_cancel_request_before_the_first_frame_ends_the_run_at_once(runs, config, sandbox, framework):
    from tolva_computer_use.agent.agent_s import AgentSAgent

    async def main():
        ctx = runs.make_ctx(sandbox, model=MODEL)
        ctx.cancel_event.set()
        await AgentSAgent(config()).run(ctx)
        return runs.drain(ctx.event_queue)

    events = asyncio.run(main())
    assert [e.event_type for e in events] == ["TASK_STARTED", "TASK_CANCELLED"]
    assert events[-1].result is None and sandbox.calls == []


def test_a_run_cancelled_during_a_prediction_ends_at_once_and_its_prediction_s_end_is_logged(
        run, framework, sandbox, logs):
    gate, entered = threading.Event(), threading.Event()

    def blocked(instruction, observation):
        entered.set()
        gate.wait(30)
        return "clicking", ["pyautogui.click(10, 10)"]
    framework.AgentS3.before_predict = blocked
    r = run()

    async def main():
        await r.start()
        await asyncio.to_thread(entered.wait, 30)
        r.task.cancel()
        await r.finish()
        ended_before_release = logs.events("prediction_abandoned")
        gate.set()
        await wait_for(lambda: logs.events("prediction_abandoned"), "the abandoned prediction's end")
        return ended_before_release

    ended_before_release = asyncio.run(main())
    assert isinstance(r.outcome, asyncio.CancelledError)
    assert r.types() == ["TASK_STARTED", "TASK_CANCELLED"] and r.events[-1].result is None
    assert ended_before_release == []
    [line] = logs.events("prediction_abandoned")
    assert (line["task_id"], line["outcome"]) == ("task-1", "returned")
    # The prediction's action never ran, and nothing came after the terminal event.
    assert sandbox.actions() == [] and r.ctx.event_queue.empty()


def test_a_run_cancelled_during_an_action_reports_one_cancellation(run, server, wire, framework, sandbox):
    frames(server, wire, framework, ("clicking", "pyautogui.click(10, 10)"))
    sandbox.hold["click"] = asyncio.Event()
    r = run()

    async def main():
        await r.start()
        await wait_for(lambda: sandbox.actions(), "the click")
        r.task.cancel()
        await r.finish()

    asyncio.run(main())
    assert isinstance(r.outcome, asyncio.CancelledError)
    assert r.types() == ["TASK_STARTED", "TASK_CANCELLED"]


# ---- take-over ----------------------------------------------------------------------------------------


def reasons(r):
    return [e.reason for e in r.of("TAKEOVER_STARTED")]


@pytest.mark.parametrize("fields, steps, expected", [
    # The step budget: every second action.
    ({"agents_max_steps": 2}, [("a", "pyautogui.click(1, 1)")] * 4, ["POLICY_TRIGGERED"] * 2),
    ({"max_steps": 2}, [("a", "pyautogui.click(1, 1)")] * 3, ["POLICY_TRIGGERED"]),
    # Frames without an action: the count stays after a take-over, an action resets it.
    ({"repeated_noop_threshold": 2}, [("a", None)] * 3 + [("b", "pyautogui.click(1, 1)"), ("c", None)],
     ["POLICY_TRIGGERED"] * 2),
    ({"repeated_noop_threshold": 0}, [("a", None)] * 8, []),
    # Stuck phrases, in the info or the first code.
    ({}, [("I am stuck here", "pyautogui.click(1, 1)")], ["AGENT_REQUESTED"]),
    ({}, [("thinking", "# Please help"), ("thinking", None)], ["AGENT_REQUESTED"]),
    # The budget comes before the stuck phrase.
    ({"agents_max_steps": 1}, [("cannot proceed", "pyautogui.click(1, 1)")], ["POLICY_TRIGGERED"]),
    # The frame that ends the task hands over nothing (unless it reads stuck: below).
    ({"agents_max_steps": 1}, [], []),
])
def test_take_over_triggers(run, server, wire, framework, config, fields, steps, expected):
    frames(server, wire, framework, *steps, ("all done", "DONE"))
    r = run(config(**fields)).run()
    # Should it differ: every event, and what the model was asked (a retried request takes a reply).
    shown = (r.types(), [(q.method, q.path) for q in server.requests])
    assert reasons(r) == expected and r.types()[-1] == "TASK_COMPLETED", shown
    assert r.types().count("TAKEOVER_RESUMED") == len(expected)


STUCK = "I am stuck and need help from a human to continue."


@pytest.mark.parametrize("guidance, steps, reasons, ending", [
    # A human's guidance joins the prompt and the next prediction goes on with it.
    ("use the menu", [(STUCK, "DONE"), ("finished", "DONE")], ["AGENT_REQUESTED"], ("COMPLETED", "finished")),
    # Handed back without guidance, the model is asked once more; stuck again, the task fails.
    (None, [(STUCK, "DONE"), (STUCK, "DONE")], ["AGENT_REQUESTED"], ("FAILED", None)),
    # An action in between: the next stuck ending hands over again.
    (None, [(STUCK, "DONE"), ("clicking", "pyautogui.click(1, 1)"), (STUCK, "DONE"), ("finished", "DONE")],
     ["AGENT_REQUESTED"] * 2, ("COMPLETED", "finished")),
])
def test_a_done_that_reads_stuck_hands_over_and_fails_when_nobody_helps(run, server, wire, framework, guidance,
                                                                        steps, reasons, ending):
    frames(server, wire, framework, *steps)
    r = run(guidance=guidance).run()
    assert [e.reason for e in r.of("TAKEOVER_STARTED")] == reasons
    assert {e.message for e in r.of("TAKEOVER_STARTED")} == {STUCK}
    assert (r.result.status, r.result.output) == ending
    assert len(server.requests) == len(steps)
    if ending[0] == "FAILED":
        assert r.result.error_code == r.events[-1].error_code == "TOLVA-CUA-TAKEOVER-REQUIRED"
        assert "said it was stuck and asked for a human" in r.events[-1].error
        assert r.events[-1].exception.debug_info["operation"] == "agent_s.run"
    instructions = [call[0] for call in framework.AgentS3.built[0].calls]
    assert instructions[-1] == "Open Firefox" + (f"\n\n[HUMAN GUIDANCE]: {guidance}" if guidance else "")
    # The stuck ending is no step of the task.
    assert [s.message for s in r.result.steps if s.message] == (["finished"] if ending[1] else [])


def test_a_caller_s_pause_hands_over_and_the_guidance_reaches_the_next_prediction(run, server, wire, framework):
    frames(server, wire, framework, ("a", "pyautogui.click(1, 1)"), ("b", "pyautogui.click(2, 2)"), ("c", "DONE"))

    def pause_once(ctx, event):
        if event.event_type == "TASK_STARTED":
            ctx.resume_event.clear()
    r = run(guidance="use the menu", on_event=pause_once).run()
    assert reasons(r) == ["CALLER_INITIATED"]
    instructions = [call[0] for call in framework.AgentS3.built[0].calls]
    assert instructions == ["Open Firefox", "Open Firefox\n\n[HUMAN GUIDANCE]: use the menu",
                            "Open Firefox\n\n[HUMAN GUIDANCE]: use the menu"]
    assert r.ctx.handoff_message is None
    sent = [json.dumps(body) for body in server.bodies("/chat/completions")]
    assert "use the menu" in sent[1] and "use the menu" not in sent[0]


def test_a_sensitive_data_addendum_reaches_the_framework(run, server, wire, framework, config):
    frames(server, wire, framework, ("done", "DONE"))
    r = run(config(sensitive_data={"PASSWORD": "hunter2"})).run()
    prompt = r.events[0].prompt
    assert prompt.startswith("Open Firefox\n\nThe following placeholder name(s)") and "hunter2" not in prompt
    assert framework.AgentS3.built[0].calls[0][0] == prompt


def test_a_run_s_spans_and_log_lines(run, server, wire, framework, spans, logs):
    frames(server, wire, framework, ("clicking", "pyautogui.click(10, 10)"), ("done", "DONE"))
    run().run()
    finished = {span.name: span for span in spans.get_finished_spans()}
    assert [span.name for span in spans.get_finished_spans()] == [
        "tolvacu.agent.step", "tolvacu.sandbox.action", "tolvacu.agent.step", "tolvacu.task"]
    assert finished["tolvacu.task"].attributes["task_id"] == "task-1"
    assert finished["tolvacu.sandbox.action"].attributes["action"] == "click"
    assert [line["event"] for line in logs.lines()] == [
        "step_tokens", "step_completed", "step_tokens", "task_completed", "task_tokens_summary"]
    summary = logs.events("task_tokens_summary")[0]
    assert (summary["tokens_in"], summary["tokens_out"], summary["tokens_total"]) == (200, 40, 240)
    assert logs.events("step_completed")[0]["action_kind"] == "click"
