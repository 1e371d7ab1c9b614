"""What the agent tests share: a loopback model service, an in-memory sandbox and run contexts.

The model service is a small HTTP server of our own on 127.0.0.1, in a thread with its own event
loop, speaking the wire format that the real `openai` and `anthropic` client libraries expect
(Responses API, chat completions, Anthropic messages). The libraries are pointed at it with their
base-URL settings. It answers from a script, records the JSON of every request it gets, can hold
an answer until the test releases it, and counts its open connections.
"""

import asyncio
import base64
import collections
import dataclasses
import json
import os
import sys
import threading
import types
from pathlib import Path

import pytest

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.types import AgentSession, RunContext

# litellm must read its bundled price table whoever imports it first, the tests included.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

STANDINS = Path(__file__).with_name("standins")

# A real PNG (1x1, opaque white): what a sandbox hands back, as bare Base64 text.
PNG_B64 = (
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4//8/AAX+Av4N70a4AAAAAElFTkSuQmCC"
)

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 408: "Request Timeout",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}


# ---- the wire format ----------------------------------------------------------------------------


def computer_call(call_id, actions=(), safety_checks=(), item_id=None):
    return {"type": "computer_call", "id": item_id or f"cu_{call_id}", "call_id": call_id, "status": "completed",
            "pending_safety_checks": list(safety_checks), "actions": list(actions)}


def message(*texts, item_id="msg_1"):
    return {"type": "message", "id": item_id, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": t, "annotations": []} for t in texts]}


def reasoning(*summaries, item_id="rs_1"):
    return {"type": "reasoning", "id": item_id, "summary": [{"type": "summary_text", "text": s} for s in summaries]}


def usage(input_tokens=100, output_tokens=20, cached=0):
    return {"input_tokens": input_tokens, "output_tokens": output_tokens, "total_tokens": input_tokens + output_tokens,
            "input_tokens_details": {"cached_tokens": cached}, "output_tokens_details": {"reasoning_tokens": 0}}


def response(*output, response_id="resp_1", status="completed", use=None, error=None, incomplete=None):
    body = {"id": response_id, "object": "response", "created_at": 1_700_000_000, "model": "computer-use-preview",
            "status": status, "output": list(output), "parallel_tool_calls": True, "tool_choice": "auto",
            "tools": [], "error": error, "incomplete_details": incomplete}
    if use is not None:
        body["usage"] = use
    return body


def chat_completion(content, prompt_tokens=100, completion_tokens=20, cached=None, model="gpt-4o"):
    use = {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
           "total_tokens": prompt_tokens + completion_tokens}
    if cached is not None:
        use["prompt_tokens_details"] = {"cached_tokens": cached}
    return {"id": "chatcmpl-1", "object": "chat.completion", "created": 1_700_000_000, "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
            "usage": use}


def anthropic_message(*blocks, input_tokens=100, output_tokens=20, cache_creation=None, cache_read=None,
                      model="claude-sonnet-4-5"):
    use = {"input_tokens": input_tokens, "output_tokens": output_tokens}
    if cache_creation is not None:
        use["cache_creation_input_tokens"] = cache_creation
    if cache_read is not None:
        use["cache_read_input_tokens"] = cache_read
    return {"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": list(blocks),
            "stop_reason": "end_turn", "stop_sequence": None, "usage": use}


def text_block(text):
    return {"type": "text", "text": text}


def thinking_block(thinking):
    return {"type": "thinking", "thinking": thinking, "signature": "sig"}


@dataclasses.dataclass
class Answer:
    body: dict
    status: int = 200
    headers: dict = dataclasses.field(default_factory=dict)
    hold: "Hold | None" = None


def error_answer(status, text="refused", retry=False, **headers):
    """An error answer; the client libraries do not retry it unless `retry` (then at once)."""
    extra = {"retry-after-ms": "1"} if retry else {"x-should-retry": "false"}
    extra.update(headers)
    return Answer({"error": {"message": text, "type": "invalid_request_error", "code": None}}, status, extra)


WIRE = types.SimpleNamespace(
    computer_call=computer_call, message=message, reasoning=reasoning, usage=usage, response=response,
    chat_completion=chat_completion, anthropic_message=anthropic_message, text_block=text_block,
    thinking_block=thinking_block, Answer=Answer, error_answer=error_answer, PNG_B64=PNG_B64,
)


@pytest.fixture
def wire():
    """Builders of what the loopback service answers."""
    return WIRE


# ---- the loopback service -------------------------------------------------------------------------


class Hold:
    """Keeps an answer back until the test releases it (from any thread)."""

    def __init__(self, server):
        self._server = server
        self._event = None

    async def _wait(self):
        if self._event is None:
            self._event = asyncio.Event()
        await self._event.wait()

    def release(self):
        def set_event():
            if self._event is None:
                self._event = asyncio.Event()
            self._event.set()
        self._server._loop.call_soon_threadsafe(set_event)


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: dict
    json: object


class ModelServer:
    def __init__(self):
        self.requests = []
        self.open_connections = 0
        self.connections_seen = 0
        self._script = collections.deque()
        self._holds = []
        self._handlers = set()
        self._changed = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="model-server", daemon=True)
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._serve, "127.0.0.1", 0), self._loop).result()
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    # -- script
    def answer(self, *answers):
        """Queues answers, in order: response bodies (status 200), Answer records or callables."""
        for a in answers:
            self._script.append(a if isinstance(a, Answer) or callable(a) else Answer(a))

    def hold(self):
        h = Hold(self)
        self._holds.append(h)
        return h

    def bodies(self, path_end="/responses"):
        return [r.json for r in self.requests if r.path.endswith(path_end)]

    # -- waiting, for async tests (the wait is a thread of its own; the timeout only guards the test)
    def _wait_until(self, predicate, timeout=30):
        with self._changed:
            if not self._changed.wait_for(predicate, timeout):
                raise AssertionError("the model service did not see what the test waits for")

    async def wait_for_requests(self, n):
        await asyncio.to_thread(self._wait_until, lambda: len(self.requests) >= n)

    async def wait_for_no_connection(self):
        await asyncio.to_thread(self._wait_until, lambda: self.open_connections == 0)

    def _next_answer(self, request):
        if not self._script:
            return Answer({"error": {"message": "no answer scripted"}}, 500, {"x-should-retry": "false"})
        a = self._script[0]
        if callable(a) and not isinstance(a, Answer):
            result = a(request)
            return result if isinstance(result, Answer) else Answer(result)
        self._script.popleft()
        return a

    def _notify(self, change):
        with self._changed:
            change()
            self._changed.notify_all()

    async def _serve(self, reader, writer):
        self._handlers.add(asyncio.current_task())
        self._notify(lambda: setattr(self, "open_connections", self.open_connections + 1))
        self.connections_seen += 1
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                method, target, _ = line.decode("latin-1").split(" ", 2)
                headers = {}
                while True:
                    h = await reader.readline()
                    if h in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = h.decode("latin-1").partition(":")
                    headers[name.strip().lower()] = value.strip()
                size = int(headers.get("content-length", "0"))
                raw = await reader.readexactly(size) if size else b""
                request = Request(method, target, headers, json.loads(raw) if raw else None)
                self._notify(lambda: self.requests.append(request))
                answer = self._next_answer(request)
                if answer.hold is not None:
                    await answer.hold._wait()
                payload = json.dumps(answer.body).encode()
                head = [f"HTTP/1.1 {answer.status} {REASONS.get(answer.status, 'Status')}",
                        "content-type: application/json", f"content-length: {len(payload)}"]
                head += [f"{k}: {v}" for k, v in answer.headers.items()]
                writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + payload)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
            self._handlers.discard(asyncio.current_task())
            self._notify(lambda: setattr(self, "open_connections", self.open_connections - 1))

    def close(self):
        for h in self._holds:
            h.release()

        async def stop():
            self._server.close()
            for handler in list(self._handlers):
                handler.cancel()
            await asyncio.gather(*self._handlers, return_exceptions=True)
            await self._server.wait_closed()
        try:
            asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


@pytest.fixture
def server(monkeypatch):
    """The loopback model service, with both client libraries pointed at it."""
    s = ModelServer()
    monkeypatch.setenv("OPENAI_BASE_URL", f"{s.url}/v1")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", s.url)
    for name in ("OPENAI_API_KEY", "OPENAI_ORG_ID", "ANTHROPIC_API_KEY", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)
    yield s
    s.close()


# ---- the sandbox ----------------------------------------------------------------------------------


class MemorySandbox:
    """A sandbox with the contract's operations that only records what it is asked to do.

    `fail` maps an operation's name to the exception it raises.
    """

    def __init__(self, screenshot=PNG_B64, stream_url=None, fail=None):
        self.calls = []
        self._screenshot = screenshot
        self._stream_url = stream_url
        self._fail = fail or {}

    @property
    def stream_url(self):
        return self._stream_url

    @property
    def sandbox_id(self):
        return "memory"

    def actions(self):
        return [c for c in self.calls if c[0] != "screenshot"]

    async def _do(self, name, *args):
        self.calls.append((name, *args))
        if name in self._fail:
            raise self._fail[name]

    async def provision(self):
        await self._do("provision")

    async def destroy(self):
        await self._do("destroy")

    async def get_environment(self):
        return "linux"

    async def get_dimensions(self):
        return (1280, 800)

    async def screenshot(self, text=None):
        await self._do("screenshot")
        return self._screenshot

    async def click(self, x, y, button="left"):
        await self._do("click", x, y, button)

    async def double_click(self, x, y):
        await self._do("double_click", x, y)

    async def right_click(self, x, y):
        await self._do("right_click", x, y)

    async def scroll(self, x, y, scroll_x, scroll_y):
        await self._do("scroll", x, y, scroll_x, scroll_y)

    async def type(self, text):
        await self._do("type", text)

    async def keypress(self, keys):
        await self._do("keypress", keys)

    async def move(self, x, y):
        await self._do("move", x, y)

    async def drag(self, path):
        await self._do("drag", path)

    async def wait(self, ms=1000):
        await self._do("wait", ms)

    async def left_mouse_down(self, x=None, y=None):
        await self._do("left_mouse_down", x, y)

    async def left_mouse_up(self, x=None, y=None):
        await self._do("left_mouse_up", x, y)

    async def get_current_url(self):
        return ""


@pytest.fixture
def sandbox():
    return MemorySandbox()


# ---- runs -----------------------------------------------------------------------------------------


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
    out = []
    while not queue.empty():
        out.append(queue.get_nowait())
    return out


@pytest.fixture
def settings(clean_settings_env):
    """Settings for the OpenAI agent, built from keywords."""
    def build(**fields):
        fields.setdefault("openai_api_key", "sk-loopback")
        return TolvaComputerUseConfig(**fields)
    return build


@pytest.fixture
def runs():
    return types.SimpleNamespace(make_ctx=make_ctx, drain=drain, MemorySandbox=MemorySandbox)


@pytest.fixture
def gui_agents(monkeypatch):
    """The tests' stand-in of the Agent S framework, importable as `gui_agents`, freshly imported, with
    both engine patches not yet installed."""
    from tolva_computer_use.agent import _anthropic_usage

    monkeypatch.syspath_prepend(str(STANDINS))
    for name in [n for n in sys.modules if n == "gui_agents" or n.startswith("gui_agents.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(_anthropic_usage, "_INSTALLED", False)
    import gui_agents.s3.core.mllm as mllm
    yield mllm
    for name in [n for n in sys.modules if n == "gui_agents" or n.startswith("gui_agents.")]:
        sys.modules.pop(name, None)


# ---- what leaves the kit: log lines and spans -------------------------------------------------------


@pytest.fixture
def spans(monkeypatch):
    """Tracing on, into an in-memory exporter of the test's own."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from tolva_computer_use.observability import tracing

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()
