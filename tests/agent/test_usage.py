"""The per-run usage accumulator, litellm's prices and the recorders of chat-completion and Anthropic
message responses."""

import asyncio
import contextvars
import dataclasses
import os
import subprocess
import sys
import textwrap
import types

import litellm
import pytest

from tolva_computer_use.agent import _anthropic_usage as au
from tolva_computer_use.agent import _openai_usage as ou


def price(model, ti, to, cc=0, cr=0):
    return sum(litellm.cost_per_token(model=model, prompt_tokens=ti, completion_tokens=to,
                                      cache_creation_input_tokens=cc, cache_read_input_tokens=cr))


def test_an_accumulator_starts_empty_and_is_a_plain_mutable_record():
    assert [(f.name, f.default) for f in dataclasses.fields(au._Accum)] == [
        ("tokens_in", 0), ("tokens_out", 0), ("cache_creation", 0), ("cache_read", 0), ("cost", 0.0),
        ("cost_known", False)]
    a = au._Accum()
    a.tokens_in += 3
    assert a == au._Accum(tokens_in=3) and a != au._Accum()
    assert (au._current.name, au._current.get()) == ("tolvacu_agents_usage", None)
    assert ou._current is au._current and ou._compute_cost is au._compute_cost


# ---- prices -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("model, counts", [
    ("gpt-4o", (1200, 80, 0, 1000)),
    ("claude-sonnet-4-5", (100, 5, 10, 20)),
    ("computer-use-preview", (0, 0, 0, 0)),
])
def test_a_known_model_is_priced_from_litellms_table(model, counts):
    assert au._compute_cost(model, *counts) == pytest.approx(price(model, *counts))


def test_an_unknown_model_or_a_missing_litellm_has_no_price(monkeypatch):
    assert au._compute_cost("no-such-model-anywhere", 1, 1, 0, 0) is None
    monkeypatch.setitem(sys.modules, "litellm", None)
    assert au._compute_cost("gpt-4o", 1, 1, 0, 0) is None


@pytest.mark.parametrize("answer, expected", [
    ((0.5, 0.25), 0.75),
    (["0.5", "0.25"], 0.75),  # numeric texts convert
    ((0, 0), 0.0),
    ((1.0, 2.0, 3.0), None),
    ((1.0,), None),
    (("cheap", 1.0), None),
    (None, None),
])
def test_only_a_pair_of_numbers_is_a_price(monkeypatch, answer, expected):
    monkeypatch.setattr(litellm, "cost_per_token", lambda **kwargs: answer)
    assert au._compute_cost("gpt-4o", 1, 1, 0, 0) == expected


def test_the_price_is_asked_by_keyword_and_interrupts_pass(monkeypatch):
    asked = []

    def cost_per_token(**kwargs):
        asked.append(kwargs)
        raise KeyboardInterrupt

    monkeypatch.setattr(litellm, "cost_per_token", cost_per_token)
    with pytest.raises(KeyboardInterrupt):
        au._compute_cost("m", 1, 2, 3, 4)
    assert asked == [{"model": "m", "prompt_tokens": 1, "completion_tokens": 2, "cache_creation_input_tokens": 3,
                      "cache_read_input_tokens": 4}]


@pytest.mark.parametrize("model", ["my-house-model", "openai/my-house-model", "gpt-4o"])
@pytest.mark.parametrize("application_choice", [False, True])
def test_a_price_look_up_writes_nothing_and_keeps_the_applications_choice(capfd, monkeypatch, model,
                                                                          application_choice):
    monkeypatch.setattr(litellm, "suppress_debug_info", application_choice)
    au._compute_cost(model, 1, 1, 0, 0)
    assert capfd.readouterr() == ("", "")
    assert litellm.suppress_debug_info is application_choice
    # The application's own calls are as it chose.
    with pytest.raises(litellm.exceptions.BadRequestError):
        litellm.get_llm_provider("my-house-model")
    assert ("Provider List" in capfd.readouterr().out) is not application_choice


def run_python(code, **env):
    environment = {k: v for k, v in os.environ.items() if k != "LITELLM_LOCAL_MODEL_COST_MAP"}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, check=True, timeout=300).stdout.split()


def test_litellm_is_loaded_on_the_first_price_only_and_from_its_local_table():
    out = run_python("""
        import os, sys
        import tolva_computer_use
        from tolva_computer_use.agent import _anthropic_usage, _openai_usage, openai_agent
        print('litellm' in sys.modules, os.environ.get('LITELLM_LOCAL_MODEL_COST_MAP'))
        _anthropic_usage._compute_cost('gpt-4o', 1, 1, 0, 0)
        print('litellm' in sys.modules, os.environ.get('LITELLM_LOCAL_MODEL_COST_MAP'))
    """)
    assert out == ["False", "None", "True", "True"]


def one_run_in_a_fresh_process(answer, report, watch=""):
    """One run of the OpenAI agent in a fresh process, against a loopback model service giving `answer`
    (a function of the request, or a response) to every request; `watch` is code run before it; what
    `report` (an expression that may read `cost`, the run's cost total) makes is printed."""
    return run_python(textwrap.dedent("""
        import asyncio, os, sys, threading
        from support.model_server import ModelServer, message, response, usage
        from support.runs import drain, make_ctx
        from support.sandboxes import RecordingSandbox
        from tolva_computer_use.agent.openai_agent import OpenAIAgent
        from tolva_computer_use.config import TolvaComputerUseConfig

        {watch}
        server = ModelServer()
        os.environ['OPENAI_BASE_URL'] = server.url + '/v1'
        server.answer({answer})

        async def main():
            ctx = make_ctx(RecordingSandbox())
            await OpenAIAgent(TolvaComputerUseConfig(openai_api_key='sk')).run(ctx)
            return drain(ctx.event_queue)[-1].result.metadata['cost_total']

        cost = asyncio.run(main())
        server.close()
        print({report})
    """).format(watch=textwrap.dedent(watch), answer=answer, report=report))


@pytest.mark.parametrize("library", ["litellm", "openai"])
def test_the_agent_never_imports_a_library_on_the_event_loops_thread(library):
    """A fresh process: the run needs the model client library and, for its first price, litellm; each
    is loaded on a worker, never on the thread that runs the event loop (here the main one)."""
    # Where the library's modules are loaded (not merely looked for), those it loads on first use included.
    watch = f"""
        on_main_thread = []
        def watch(event, args):
            if event == 'import' and args[0].partition('.')[0] == {library!r}:
                on_main_thread.append(threading.current_thread() is threading.main_thread())
        sys.addaudithook(watch)
    """
    out = one_run_in_a_fresh_process("response(message('done'), use=usage(1200, 80, 1000))",
                                      "bool(on_main_thread), any(on_main_thread), cost is not None", watch)
    assert out == ["True", "False", "True"]


@pytest.mark.parametrize("use, priced", [("usage(1200, 80, 1000)", True), ("None", False)])
def test_the_first_request_goes_out_before_litellm_loads(use, priced):
    """A fresh process: litellm's import takes seconds and most of the run's memory, and no request needs
    it. The first request goes out without it; it is loaded once an answer with usage is in, for its
    price, and never for an answer without usage."""
    watch = f"""
        loaded_at_request = []
        def answer(request):
            loaded_at_request.append('litellm' in sys.modules)
            return response(message('done'), use={use})
    """
    out = one_run_in_a_fresh_process("answer", "loaded_at_request == [False], 'litellm' in sys.modules, "
                                               "cost is not None", watch)
    assert out == ["True", str(priced), str(priced)]


# ---- the recorders ------------------------------------------------------------------------------------


def anthropic_response(**counts):
    return types.SimpleNamespace(usage=types.SimpleNamespace(**counts))


def chat_response(prompt_tokens=100, completion_tokens=20, details="cached", cached=40):
    use = types.SimpleNamespace(prompt_tokens=prompt_tokens, completion_tokens=completion_tokens)
    if details == "cached":
        use.prompt_tokens_details = types.SimpleNamespace(cached_tokens=cached)
    elif details is None:
        use.prompt_tokens_details = None
    return types.SimpleNamespace(usage=use)


@pytest.mark.parametrize("record", [au._record, ou._record])
def test_without_a_current_run_the_response_is_not_looked_at(record):
    record("gpt-4o", object())  # an object without any attribute
    assert au._current.get() is None


@pytest.mark.parametrize("record", [au._record, ou._record])
def test_a_response_without_usage_changes_nothing(accum, record):
    record("gpt-4o", types.SimpleNamespace(usage=None))
    record("gpt-4o", object())
    assert accum == au._Accum()


@pytest.mark.parametrize("counts, expected", [
    (dict(input_tokens=100, output_tokens=5, cache_creation_input_tokens=10, cache_read_input_tokens=20),
     (100, 5, 10, 20)),
    (dict(input_tokens=None, output_tokens=5), (0, 5, 0, 0)),
])
def test_an_anthropic_response_adds_its_four_counts_and_its_price(accum, counts, expected):
    au._record("claude-sonnet-4-5", anthropic_response(**counts))
    assert (accum.tokens_in, accum.tokens_out, accum.cache_creation, accum.cache_read) == expected
    assert accum.cost == pytest.approx(price("claude-sonnet-4-5", *expected)) and accum.cost_known


@pytest.mark.parametrize("response, expected_in, expected_out, cached", [
    (chat_response(), 100, 20, 40),
    (chat_response(details=None), 100, 20, 0),
    (chat_response(details="absent"), 100, 20, 0),
    (chat_response(prompt_tokens=None, cached=None), 0, 20, 0),
])
def test_a_chat_completion_adds_its_counts_and_prices_cached_tokens_as_reads(accum, response, expected_in,
                                                                            expected_out, cached):
    ou._record("gpt-4o", response)
    assert (accum.tokens_in, accum.tokens_out, accum.cache_creation, accum.cache_read) == (
        expected_in, expected_out, 0, 0)
    assert accum.cost == pytest.approx(price("gpt-4o", expected_in, expected_out, 0, cached))


@pytest.mark.parametrize("record, response, expected", [
    # A fraction is added truncated and a numeric text converted, as int() does.
    (au._record, anthropic_response(input_tokens=7.9, output_tokens="12", cache_read_input_tokens=" 3 "),
     (7, 12, 0, 3)),
    (au._record, anthropic_response(input_tokens=True, output_tokens=False, cache_creation_input_tokens=""),
     (1, 0, 0, 0)),
    (ou._record, chat_response(prompt_tokens="100", completion_tokens=20.99, cached=40.5), (100, 20, 0, 0)),
])
def test_counts_go_through_the_integer_conversion(accum, kit_log, record, response, expected):
    record("gpt-4o", response)
    assert (accum.tokens_in, accum.tokens_out, accum.cache_creation, accum.cache_read) == expected
    assert not [line for line in kit_log.lines() if line["event"] == "model_usage_unknown"]


@pytest.mark.parametrize("record, bad, provider, field", [
    (au._record, anthropic_response(input_tokens=10, output_tokens="lots"), "anthropic", "output_tokens"),
    (au._record, anthropic_response(input_tokens="12.9", output_tokens=3), "anthropic", "input_tokens"),
    (au._record, anthropic_response(input_tokens=float("inf"), output_tokens=3), "anthropic", "input_tokens"),
    (au._record, anthropic_response(input_tokens=1, cache_read_input_tokens=-5), "anthropic",
     "cache_read_input_tokens"),
    (ou._record, chat_response(cached="lots"), "openai", "cached_tokens"),
    (ou._record, chat_response(completion_tokens=float("nan")), "openai", "completion_tokens"),
    (ou._record, chat_response(prompt_tokens=10, cached=40), "openai", "cached_tokens"),
])
def test_a_count_that_is_no_count_leaves_the_call_out_with_a_warning(accum, kit_log, record, bad, provider, field):
    record("gpt-4o", bad)  # the engine's answer goes on to its caller
    assert accum == au._Accum()
    [line] = [line for line in kit_log.lines() if line["event"] == "model_usage_unknown"]
    assert (line["level"], line["provider"], line["field"]) == ("warning", provider, field)


def test_prices_add_up_over_calls_with_and_without_one(accum, monkeypatch):
    au._record("no-such-model-anywhere", anthropic_response(input_tokens=1, output_tokens=1))
    assert (accum.tokens_in, accum.cost, accum.cost_known) == (1, 0.0, False)
    monkeypatch.setattr(litellm, "cost_per_token", lambda **kwargs: (0.0, 0.0))
    au._record("free-model", anthropic_response(input_tokens=1, output_tokens=1))
    assert (accum.cost, accum.cost_known) == (0.0, True)  # a price of nothing is a known price
    monkeypatch.undo()
    au._record("gpt-4o", anthropic_response(input_tokens=10, output_tokens=10))
    au._record("no-such-model-anywhere", anthropic_response(input_tokens=1, output_tokens=1))
    assert accum.cost == pytest.approx(price("gpt-4o", 10, 10)) and accum.cost_known
    assert accum.tokens_in == 13


def test_two_runs_in_two_tasks_count_only_their_own_calls():
    async def run(tokens, started, go):
        mine = au._Accum()
        token = au._current.set(mine)
        started.set()
        await go.wait()  # both runs are current at once
        for n in tokens:
            await asyncio.to_thread(au._record, "gpt-4o", anthropic_response(input_tokens=n, output_tokens=1))
        au._current.reset(token)
        return mine.tokens_in

    async def main():
        go = asyncio.Event()
        events = [asyncio.Event(), asyncio.Event()]
        tasks = [asyncio.create_task(run(t, e, go)) for t, e in (([1, 2], events[0]), ([10, 20, 30], events[1]))]
        for e in events:
            await e.wait()
        go.set()
        return await asyncio.gather(*tasks), au._current.get()

    assert asyncio.run(main()) == ([3, 60], None)


def test_a_worker_thread_records_into_the_run_whose_context_it_was_given(accum):
    ctx = contextvars.copy_context()
    with __import__("concurrent.futures").futures.ThreadPoolExecutor(1) as pool:
        pool.submit(ctx.run, ou._record, "gpt-4o", chat_response()).result()
        pool.submit(ou._record, "gpt-4o", chat_response()).result()  # no context: dropped
    assert accum.tokens_in == 100
