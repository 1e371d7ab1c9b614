"""What the model service answers is outside input: the real `openai` client against the loopback model
service answering wrongly, refusing or failing, and the OpenAI agent ending each task as the service's
failure, in the kit's own error, naming what the service did (its status, a short masked excerpt) and
what to check; never as COMPLETED and never as "contact support". Usage that is no count is left out with
a warning while the answer is carried out; a model's actions with malformed arguments never reach the
sandbox; an answer beyond the bound is refused as it arrives."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tolva_computer_use import _sensitive_data as sd
from tolva_computer_use.agent.openai_agent import OpenAIAgent
from tolva_computer_use.errors import AgentError, InternalError

from support.secrets import written_forms

CANARY = 'pa\\ss"wörd-42'  # a backslash, a quote and a letter outside ASCII
CLICK = {"type": "click", "button": "left", "x": 10, "y": 20}
SPEAKS = "Check OPENAI_BASE_URL and TOLVACU_MODEL: the service must speak the OpenAI Responses API"


def run_agent(runs, settings, sandbox, sensitive=None):
    """One task of the agent to its end, with the canary active as the runner makes the run's secrets;
    gives its events."""
    async def main():
        token = sd.activate_sensitive_values(sensitive or {"PASSWORD": CANARY})
        try:
            ctx = runs.make_ctx(sandbox)
            await OpenAIAgent(settings()).run(ctx)
            return runs.drain(ctx.event_queue)
        finally:
            sd.deactivate_sensitive_values(token)
    return asyncio.run(main())


def shown(event):
    """Everything of a failed task a user or a log can read."""
    error = event.exception
    return json.dumps([event.error, event.result.error, str(error), error.debug_info], ensure_ascii=False)


def broken(wire, **changes):
    body = wire.response(wire.computer_call("c1", [CLICK]))
    body.update(changes)
    return body


def answers(wire, case, url):
    """The service's answers for each case, and what the task's error then says."""
    refused = "the service's own text about " + CANARY
    if case == "429 after the retries":
        return [wire.error_answer(429, refused, retry=True)] * 3, (
            f"The model service limits the requests: it answered 429 Too Many Requests for {url} "
            "(\"the service's own text about ***\"), also after the client's retries. Wait a while")
    if case == "400":
        return [wire.error_answer(400, refused)], (
            f"The model service refused the request: it answered 400 Bad Request for {url} "
            "(\"the service's own text about ***\"). Check TOLVACU_MODEL")
    if case == "a storm of 500":
        return [wire.error_answer(500, refused, retry=True)] * 3, (
            f"The model service failed: it answered 500 Internal Server Error for {url} "
            "(\"the service's own text about ***\"), also after the client's retries. Run the task again later")
    if case == "an HTML page":
        page = f"<!DOCTYPE html>\n<html><body>\x1b[31mBad gateway</body></html> {CANARY}".encode()
        return [wire.Answer(raw=page, content_type="text/html")], (
            "The model service answered wrongly: it sent text instead of a Responses API answer (\"<!DOCTYPE html> "
            "<html><body> [31mBad gateway</body></html> ***\"). " + SPEAKS)
    if case == "invalid JSON":
        return [wire.Answer(raw=b"{this is not json")], (
            "The model service answered wrongly: its answer is not valid JSON (\"{this is not json\"). Check "
            "OPENAI_BASE_URL: it must name a service that speaks the OpenAI Responses API.")
    if case == "truncated JSON":
        whole = json.dumps(wire.response(wire.message("done")))
        return [wire.Answer(raw=whole[:40].encode())], (
            f"The model service answered wrongly: its answer is not valid JSON (\"{whole[:40]}\")")
    if case == "an empty body":
        return [wire.Answer(raw=b"")], (
            "The model service answered wrongly: its answer is not valid JSON (an empty body)")
    if case == "output not a list":
        return [broken(wire, output="hello")], (
            "The model service answered wrongly: the output of its answer is not a list of items but a value of "
            "type str. " + SPEAKS)
    if case == "items not objects":
        return [broken(wire, output=["hello", 5])], (
            "The model service answered wrongly: an item of its answer's output is not an object but a value of "
            "type str")
    if case == "no id":
        body = broken(wire)
        del body["id"]
        return [body], "The model service answered wrongly: its answer has no id"
    if case == "a call without a call id":
        call = wire.computer_call("c1", [CLICK])
        del call["call_id"]
        return [wire.response(call)], "The model service answered wrongly: its computer call has no call id"
    if case == "actions not a list":
        call = wire.computer_call("c1")
        call["actions"] = "click"
        return [wire.response(call)], (
            "The model service answered wrongly: the actions of its computer call are not a list but a value of "
            "type str")
    raise AssertionError(case)


@pytest.mark.parametrize("case", [
    "429 after the retries", "400", "a storm of 500", "an HTML page", "invalid JSON", "truncated JSON",
    "an empty body", "output not a list", "items not objects", "no id", "a call without a call id",
    "actions not a list",
])
def test_an_answer_that_is_no_answer_fails_the_task_as_the_model_service_s_failure(server, wire, runs, settings,
                                                                                 sandbox, case):
    scripted, says = answers(wire, case, f"{server.url}/v1/responses")
    server.answer(*scripted)
    events = run_agent(runs, settings, sandbox)
    failed = events[-1]
    assert [e.event_type for e in events if e.event_type != "STEP_COMPLETED"] == ["TASK_STARTED", "TASK_FAILED"]
    assert isinstance(failed.exception, AgentError) and failed.error_code == "TOLVA-DOZ-AZUZE"
    assert failed.error.startswith(says), failed.error
    assert failed.result.status == "FAILED" and failed.result.output is None
    assert sandbox.calls == []  # nothing of a broken answer ran
    assert not {form for form in written_forms(CANARY) if form in shown(failed)}
    assert "contact support" not in failed.error and "\x1b" not in failed.error


def test_a_service_that_stops_answering_within_its_retries_is_named_with_its_status(server, wire, runs, settings,
                                                                                   sandbox):
    """The storm passes: the client's retries reach a sound answer, and the task completes."""
    server.answer(*[wire.error_answer(500, retry=True)] * 2, wire.response(wire.message("done")))
    events = run_agent(runs, settings, sandbox)
    assert events[-1].event_type == "TASK_COMPLETED" and events[-1].result.output == "done"


# ---- the bound on an answer ------------------------------------------------------------------------------


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "chunked"])
def test_an_answer_beyond_the_bound_is_refused_as_it_arrives(server, wire, runs, settings, sandbox, chunked):
    """A drag of two million points: 36 MB of JSON that the client would build into objects of gigabytes."""
    drag = {"type": "drag", "path": [{"x": 1, "y": 2}] * 2_000_000}
    raw = json.dumps(wire.response(wire.computer_call("c1", [drag]))).encode()
    server.answer(wire.Answer(raw=raw, chunked=chunked))
    events = run_agent(runs, settings, sandbox)
    failed = events[-1]
    assert isinstance(failed.exception, AgentError)
    size = "" if chunked else f" ({len(raw)} bytes)"
    assert failed.error.startswith(
        f"The model service answered wrongly: its answer for {server.url}/v1/responses is larger than 4194304 "
        f"bytes{size}, far more than any Responses API answer, and the kit read no more of it.")
    assert sandbox.calls == []
    assert len(server.requests) == 1  # refused, not retried
    if chunked:
        assert server.bytes_sent < len(raw)  # the client stopped reading


def test_an_answer_within_the_bound_is_read_whole(server, wire, runs, settings, sandbox):
    """Ten type actions of the longest text the sandbox types pass."""
    text = {"type": "type", "text": "é" * 100_000}
    raw = json.dumps(wire.response(wire.computer_call("c1", [text] * 10)), ensure_ascii=False).encode()
    assert 1_000_000 < len(raw) < 4 * 1024 * 1024
    server.answer(wire.Answer(raw=raw, chunked=True), wire.response(wire.message("done")))
    events = run_agent(runs, settings, sandbox)
    assert events[-1].event_type == "TASK_COMPLETED"
    assert len(sandbox.actions()) == 10


# ---- usage ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("use", [
    {"input_tokens": float("nan"), "output_tokens": 20},
    {"input_tokens": "many", "output_tokens": 20},
    {"input_tokens": -900, "output_tokens": 20},
    {"input_tokens": 10**30, "output_tokens": 20},
    {"input_tokens": 100, "output_tokens": 20, "input_tokens_details": {"cached_tokens": 5000}},
], ids=["NaN", "text", "negative", "absurd", "cached above input"])
def test_usage_that_is_no_count_is_left_out_and_the_answer_carried_out(server, wire, runs, settings, sandbox, logs,
                                                                       use):
    bad = dict(use)
    server.answer(wire.response(wire.computer_call("c1", [CLICK]), response_id="resp_1", use=bad),
                  wire.response(wire.message("Done."), response_id="resp_2", use=wire.usage(7, 3)))
    events = run_agent(runs, settings, sandbox)
    completed = events[-1]
    assert completed.event_type == "TASK_COMPLETED" and completed.result.output == "Done."
    assert sandbox.actions() == [("click", 10, 20, "left")]
    metadata = completed.result.metadata
    assert (metadata["tokens_in"], metadata["tokens_out"], metadata["cached_input_tokens"]) == (7, 3, 0)
    assert metadata["cost_total"] is None or metadata["cost_total"] >= 0
    assert [line["level"] for line in logs.lines() if line["event"] == "model_usage_unknown"] == ["warning"]


# ---- out of file descriptors ------------------------------------------------------------------------------

FD_SCENARIO = r"""
import asyncio, os, resource, sys
from support.model_server import ModelServer, WIRE as wire
from support.runs import make_ctx, drain
from support.sandboxes import RecordingSandbox
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.agent.openai_agent import OpenAIAgent

server = ModelServer()
# Each answer ends its connection: the next request needs a new socket.
close = {"connection": "close"}
server.answer(wire.Answer(wire.response(wire.computer_call("c1", [{"type": "wait"}])), headers=close),
              wire.Answer(wire.response(wire.message("done")), headers=close))
os.environ["OPENAI_BASE_URL"] = server.url + "/v1"
held = []


class Exhausting(RecordingSandbox):
    async def wait(self, ms=1000):
        # Every descriptor the process may still open is taken, as many runs at once would.
        if sys.argv[1] == "later":
            try:
                while True:
                    held.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass


async def main():
    ctx = make_ctx(Exhausting())
    agent = OpenAIAgent(TolvaComputerUseConfig(openai_api_key="sk-x"))
    if sys.argv[1] == "at once":
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
    await agent.run(ctx)
    for fd in held:
        os.close(fd)
    last = drain(ctx.event_queue)[-1]
    print(last.error_code)
    print(last.error)


resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
asyncio.run(main())
server.close()
"""


@pytest.mark.parametrize("when, says", [
    ("at once", "TOLVA-CUA-INTERNAL\nThe process ran out of file descriptors (too many open files). Raise the limit"),
    ("later", "TOLVA-DOZ-AZUZE\nThe model service could not be asked: The process ran out of file descriptors "
              "(too many open files). Raise the limit"),
])
def test_out_of_file_descriptors_the_task_says_so_and_what_to_do(tmp_path, when, says):
    """In a process of its own, whose descriptors run out before the agent builds its client, or while the
    task runs, before its next request."""
    tests = Path(__file__).resolve().parent.parent
    env = {**os.environ, "PYTHONPATH": str(tests)}
    env.pop("OPENAI_API_KEY", None)
    done = subprocess.run([sys.executable, "-c", FD_SCENARIO, when], capture_output=True, text=True, timeout=120,
                          env=env, cwd=tmp_path)
    assert done.stdout.startswith(says), done.stdout + done.stderr
    assert "contact support" not in done.stdout and "could not be reached" not in done.stdout


def test_a_failure_of_the_agent_s_own_is_still_internal():
    """Only a failure caused by the descriptors running out changes the message."""
    from tolva_computer_use._error_translation import as_sdk_error
    plain = as_sdk_error(OSError(2, "No such file or directory"), operation="x")
    assert isinstance(plain, InternalError) and plain.message == InternalError.default_message
    exhausted = OSError(24, "Too many open files")
    wrapped = RuntimeError("connect failed")
    wrapped.__cause__ = exhausted
    error = as_sdk_error(wrapped, operation="x")
    assert isinstance(error, InternalError) and "too many open files" in error.message
