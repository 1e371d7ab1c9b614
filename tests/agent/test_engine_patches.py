"""The Agent S engine patches: the tests' stand-in framework builds engines through its `mllm` module,
and the patched engines call the real `openai` and `anthropic` clients against the loopback service."""

import asyncio
import sys

import anthropic  # noqa: F401  (the real client the stand-in engines build, imported up front)
import litellm
import openai
import pytest

from tolva_computer_use.agent import _anthropic_usage as au
from tolva_computer_use.agent import _openai_usage as ou

MESSAGES = [{"role": "system", "content": [{"type": "text", "text": "You drive a desktop."}]},
            {"role": "user", "content": [{"type": "text", "text": "Click OK"}]}]


@pytest.fixture
def patched(gui_agents):
    au.install()
    ou.install()
    return gui_agents


def openai_engine(mllm, **params):
    params = {"engine_type": "openai", "model": "gpt-4o", "api_key": "sk-engine", **params}
    return mllm.LMMAgent(params).engine


def anthropic_engine(mllm, **params):
    params = {"engine_type": "anthropic", "model": "claude-sonnet-4-5", "api_key": "sk-ant", **params}
    return mllm.LMMAgent(params).engine


# ---- installing ---------------------------------------------------------------------------------------


def test_install_binds_tracking_engines_in_mllm_once(gui_agents):
    from gui_agents.s3.core import engine

    au.install()
    ou.install()
    anthropic_cls, openai_cls = gui_agents.LMMEngineAnthropic, gui_agents.LMMEngineOpenAI
    assert (anthropic_cls.__name__, openai_cls.__name__) == ("_TrackingAnthropicEngine", "_TrackingOpenAIEngine")
    assert anthropic_cls.__bases__ == (engine.LMMEngineAnthropic,) and openai_cls.__bases__ == (engine.LMMEngineOpenAI,)
    assert anthropic_cls.__doc__ == "LMMEngineAnthropic subclass that records usage before discarding it."
    assert openai_cls.__doc__ == "LMMEngineOpenAI subclass that records usage before discarding it."
    assert getattr(openai_cls, ou._INSTALLED_MARKER) is True and au._INSTALLED is True
    # The framework's own module keeps its classes; engines built through mllm are the tracking ones.
    assert engine.LMMEngineOpenAI.__name__ == "LMMEngineOpenAI"
    assert type(openai_engine(gui_agents)) is openai_cls
    au.install()
    ou.install()
    assert (gui_agents.LMMEngineAnthropic, gui_agents.LMMEngineOpenAI) == (anthropic_cls, openai_cls)


def test_the_openai_side_patches_again_when_another_class_was_bound(patched):
    from gui_agents.s3.core import engine

    patched.LMMEngineOpenAI = engine.LMMEngineOpenAI
    ou.install()
    assert patched.LMMEngineOpenAI.__bases__ == (engine.LMMEngineOpenAI,)


@pytest.mark.parametrize("missing", ["gui_agents", "backoff", "anthropic", "openai"])
def test_a_missing_package_fails_the_install_and_leaves_it_undone(gui_agents, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    if missing == "gui_agents":
        for name in [n for n in sys.modules if n.startswith("gui_agents.")]:
            monkeypatch.setitem(sys.modules, name, None)
    installers = {"anthropic": [au.install], "openai": [ou.install]}.get(missing, [au.install, ou.install])
    for install in installers:
        with pytest.raises(ImportError):
            install()
    assert au._INSTALLED is False
    assert gui_agents.LMMEngineOpenAI.__name__ == "LMMEngineOpenAI"
    assert gui_agents.LMMEngineAnthropic.__name__ == "LMMEngineAnthropic"


# ---- the OpenAI engine --------------------------------------------------------------------------------


def test_an_openai_engine_answers_and_records_its_usage(patched, server, wire, accum):
    server.answer(wire.chat_completion("OK clicked", prompt_tokens=100, completion_tokens=20, cached=40))
    engine = openai_engine(patched)
    assert engine.generate(MESSAGES, max_new_tokens=50, top_p=0.5) == "OK clicked"
    [request] = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.json == {"model": "gpt-4o", "messages": MESSAGES, "temperature": 0.0, "top_p": 0.5}
    assert request.headers["authorization"] == "Bearer sk-engine"
    assert (accum.tokens_in, accum.tokens_out, accum.cache_read) == (100, 20, 0)
    assert accum.cost == pytest.approx(sum(litellm.cost_per_token(
        model="gpt-4o", prompt_tokens=100, completion_tokens=20, cache_creation_input_tokens=0,
        cache_read_input_tokens=40)))


def test_an_engine_used_outside_any_run_answers_and_records_nothing(patched, server, wire):
    server.answer(wire.chat_completion("fine"), wire.anthropic_message(wire.text_block("fine too")))
    assert openai_engine(patched).generate(MESSAGES) == "fine"
    assert anthropic_engine(patched).generate(MESSAGES) == "fine too"
    assert au._current.get() is None


@pytest.mark.parametrize("engine_temperature, argument, sent", [(0.7, 0.0, 0.7), (None, 0.3, 0.3)])
def test_the_openai_engine_prefers_its_own_temperature(patched, server, wire, engine_temperature, argument, sent):
    server.answer(wire.chat_completion("ok"))
    openai_engine(patched, temperature=engine_temperature).generate(MESSAGES, temperature=argument)
    assert server.requests[0].json["temperature"] == sent


def test_the_openai_engine_takes_its_base_url_key_and_organisation(patched, server, wire, monkeypatch):
    monkeypatch.delenv("OPENAI_BASE_URL")
    server.answer(wire.chat_completion("via base url"), wire.chat_completion("via env"))
    assert openai_engine(patched, base_url=f"{server.url}/v1", organization="org-own").generate(MESSAGES) == (
        "via base url")
    assert server.requests[0].headers["openai-organization"] == "org-own"
    monkeypatch.setenv("OPENAI_BASE_URL", f"{server.url}/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    engine = openai_engine(patched, api_key="", organization="")
    assert engine.generate(MESSAGES) == "via env"
    assert server.requests[1].headers["authorization"] == "Bearer sk-env"
    assert "openai-organization" not in server.requests[1].headers
    assert engine.llm_client.organization is None


def test_the_openai_engine_rebuilds_its_client_when_the_key_or_organisation_changes(patched, server, wire,
                                                                                   monkeypatch):
    server.answer(*[wire.chat_completion(str(i)) for i in range(4)])
    engine = openai_engine(patched)
    engine.generate(MESSAGES)
    first = engine.llm_client
    engine.generate(MESSAGES)
    assert engine.llm_client is first
    engine.api_key = "sk-rotated"
    engine.generate(MESSAGES)
    monkeypatch.setenv("OPENAI_ORG_ID", "org-new")
    engine.generate(MESSAGES)
    assert [r.headers["authorization"] for r in server.requests] == [
        "Bearer sk-engine", "Bearer sk-engine", "Bearer sk-rotated", "Bearer sk-rotated"]
    assert [r.headers.get("openai-organization") for r in server.requests] == [None, None, None, "org-new"]


def test_the_openai_engine_without_a_key_refuses_before_any_request(patched, server):
    with pytest.raises(ValueError) as info:
        openai_engine(patched, api_key=None).generate(MESSAGES)
    assert str(info.value) == ("An API Key needs to be provided in either the api_key parameter or as an environment "
                               "variable named OPENAI_API_KEY")
    assert server.requests == []


def test_an_extra_argument_repeating_one_the_engine_sets_is_refused_before_any_request(patched, server):
    with pytest.raises(TypeError, match="model"):
        openai_engine(patched).generate(MESSAGES, model="other")
    with pytest.raises(TypeError, match="system"):
        anthropic_engine(patched).generate(MESSAGES, system="other")
    assert server.requests == []


def test_a_rate_limited_call_is_retried_and_its_usage_recorded_once(patched, server, wire, accum):
    # The client library retries twice by itself; the third refusal reaches the engine's retry.
    server.answer(*[wire.error_answer(429, retry=True)] * 3, wire.chat_completion("finally", prompt_tokens=7))
    assert openai_engine(patched).generate(MESSAGES) == "finally"
    assert len(server.requests) == 4
    assert accum.tokens_in == 7


@pytest.mark.parametrize("status, error", [(400, openai.BadRequestError), (401, openai.AuthenticationError),
                                           (404, openai.NotFoundError)])
def test_a_definitive_refusal_is_not_retried(patched, server, wire, accum, status, error):
    server.answer(wire.error_answer(status))
    with pytest.raises(error):
        openai_engine(patched).generate(MESSAGES)
    assert len(server.requests) == 1
    assert accum == au._Accum()


def test_an_answer_without_choices_fails_after_its_usage_is_recorded(patched, server, wire, accum):
    body = wire.chat_completion("x", prompt_tokens=9)
    body["choices"] = []
    server.answer(body)
    with pytest.raises(IndexError):
        openai_engine(patched).generate(MESSAGES)
    assert accum.tokens_in == 9


def test_engines_in_a_worker_record_into_the_run_of_the_context_they_were_given(patched, server, wire):
    """As the Agent S agent runs a prediction: in the executor, inside a copy of the run task's context."""
    server.answer(wire.chat_completion("a", prompt_tokens=10), wire.chat_completion("b", prompt_tokens=20))
    engine = openai_engine(patched)

    async def run():
        mine = au._Accum()
        au._current.set(mine)
        await asyncio.to_thread(engine.generate, MESSAGES)
        return mine

    async def main():
        first = await asyncio.create_task(run())
        second = await asyncio.create_task(run())
        return first.tokens_in, second.tokens_in

    assert asyncio.run(main()) == (10, 20)


# ---- the Anthropic engine -----------------------------------------------------------------------------


@pytest.mark.parametrize("engine_temperature, argument, max_new_tokens, sent_temperature, sent_max", [
    (0.7, 0.0, None, 0.0, 4096),
    (0.7, None, 0, 0.7, 4096),
    (None, 0.2, 1000, 0.2, 1000),
])
def test_a_plain_anthropic_call(patched, server, wire, accum, engine_temperature, argument, max_new_tokens,
                                sent_temperature, sent_max):
    server.answer(wire.anthropic_message(wire.text_block("Clicked OK"), input_tokens=100, output_tokens=5,
                                         cache_creation=10, cache_read=20))
    engine = anthropic_engine(patched, temperature=engine_temperature)
    assert engine.generate(MESSAGES, temperature=argument, max_new_tokens=max_new_tokens) == "Clicked OK"
    [request] = server.requests
    assert request.path == "/v1/messages" and request.headers["x-api-key"] == "sk-ant"
    assert request.json == {"system": "You drive a desktop.", "model": "claude-sonnet-4-5",
                            "messages": MESSAGES[1:], "max_tokens": sent_max, "temperature": sent_temperature}
    assert (accum.tokens_in, accum.tokens_out, accum.cache_creation, accum.cache_read) == (100, 5, 10, 20)
    assert accum.cost == pytest.approx(sum(litellm.cost_per_token(
        model="claude-sonnet-4-5", prompt_tokens=100, completion_tokens=5, cache_creation_input_tokens=10,
        cache_read_input_tokens=20)))


THINKING = {"type": "enabled", "budget_tokens": 4096}


@pytest.mark.parametrize("blocks, generate, with_thinking", [
    (["thinking", "text"], "the answer", "<thoughts>\nlet me see\n</thoughts>\n\n<answer>\nthe answer\n</answer>\n"),
    (["text"], "the answer", "<thoughts>\n\n</thoughts>\n\n<answer>\nthe answer\n</answer>\n"),
])
def test_thinking_calls(patched, server, wire, blocks, generate, with_thinking):
    content = [wire.thinking_block("let me see") if b == "thinking" else wire.text_block("the answer") for b in blocks]
    server.answer(wire.anthropic_message(*content), wire.anthropic_message(*content))
    engine = anthropic_engine(patched, thinking=True, temperature=0.5)
    assert engine.generate(MESSAGES, temperature=0.9, max_new_tokens=10) == generate
    assert anthropic_engine(patched).generate_with_thinking(MESSAGES, temperature=0.9) == with_thinking
    for request in server.requests:
        assert request.json == {"system": "You drive a desktop.", "model": "claude-sonnet-4-5",
                                "messages": MESSAGES[1:], "max_tokens": 8192, "thinking": THINKING}


def test_the_anthropic_engine_reuses_its_client_until_the_key_changes(patched, server, wire, monkeypatch):
    server.answer(*[wire.anthropic_message(wire.text_block(str(i))) for i in range(3)])
    engine = anthropic_engine(patched)
    engine.generate(MESSAGES)
    first = engine.llm_client
    engine.generate(MESSAGES)
    assert engine.llm_client is first and engine._cached_api_key == "sk-ant"
    engine.api_key = "sk-ant-rotated"
    engine.generate(MESSAGES)
    assert engine.llm_client is not first
    assert [r.headers["x-api-key"] for r in server.requests] == ["sk-ant", "sk-ant", "sk-ant-rotated"]


def test_the_anthropic_engine_without_a_key_refuses_before_any_request(patched, server, wire, monkeypatch):
    with pytest.raises(ValueError) as info:
        anthropic_engine(patched, api_key="").generate(MESSAGES)
    assert str(info.value) == ("ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment "
                               "variable.")
    assert server.requests == []
    # A set variable passes the engine's own test, even empty; the key then goes to the service.
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-ant-env")
    server.answer(wire.anthropic_message(wire.text_block("ok")))
    assert anthropic_engine(patched, api_key="").generate(MESSAGES) == "ok"
    assert server.requests[0].headers["x-api-key"] == "sk-ant-env"
