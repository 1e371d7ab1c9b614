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

from tolva_computer_use.agent.base import BaseAgent
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.sandbox.base import BaseSandbox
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


# ---- the runner's surroundings: a sandbox, an agent and a recording module of the tests' own ---------

RUNNER_MODEL = "openai/computer-use-preview"


def png_bytes(color=(30, 120, 200), size=(64, 40)):
    """A real PNG of one colour."""
    import io

    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", size, color).save(out, format="PNG")
    return out.getvalue()


class FakeSandbox(BaseSandbox):
    """A sandbox that records what it is asked, fails or holds an operation on demand, and snapshots into a
    dict shared by the test's sandboxes.

    `fail` maps an operation's name to the exception it raises; `hold` maps a name to an asyncio event the
    operation waits for first (never set: the operation hangs until cancelled).
    """

    snapshots = {}  # snapshot id -> what the sandbox held, shared by every instance of a test

    def __init__(self, config, stream_url=None, ready=True, dimensions=(1280, 800), files=None):
        self.config = config
        self.calls = []
        self.fail = {}
        self.hold = {}
        self._stream_url = stream_url
        self.ready = ready
        self.dimensions = dimensions
        self.files = dict(files or {})
        self.state = None

    @property
    def stream_url(self):
        self.calls.append(("stream_url",))
        return self._stream_url

    async def _do(self, name, *args):
        self.calls.append((name, *args))
        if name in self.hold:
            await self.hold[name].wait()
        if name in self.fail:
            raise self.fail[name]

    def names(self):
        return [c[0] for c in self.calls]

    async def provision(self):
        await self._do("provision")
        self.state = "fresh"

    async def resume_from(self, ref, kind="snapshot"):
        await self._do("resume_from", ref, kind)
        self.state = FakeSandbox.snapshots[ref]

    async def snapshot(self):
        await self._do("snapshot")
        ref = f"snap-{len(FakeSandbox.snapshots) + 1}"
        FakeSandbox.snapshots[ref] = self.state
        return ref

    async def delete_snapshot(self, ref):
        await self._do("delete_snapshot", ref)
        FakeSandbox.snapshots.pop(ref, None)

    async def destroy(self):
        await self._do("destroy")

    async def wait_for_stream_ready(self, poll_timeout=15.0):
        await self._do("wait_for_stream_ready", poll_timeout)
        return self.ready

    async def get_dimensions(self):
        await self._do("get_dimensions")
        if isinstance(self.dimensions, BaseException):
            raise self.dimensions
        return self.dimensions

    async def read_file(self, path):
        await self._do("read_file", path)
        if path not in self.files:
            raise FileNotFoundError(2, "No such file", path)
        return self.files[path]

    async def screenshot(self, text=None):
        await self._do("screenshot")
        shade = 40 * self.names().count("screenshot") % 250
        return base64.b64encode(png_bytes((shade, 120, 200))).decode()

    async def get_environment(self):
        return "linux"

    async def get_current_url(self):
        return ""

    async def _noop(self, *args, **kwargs):
        pass

    click = double_click = right_click = scroll = type = keypress = move = drag = wait = _noop
    left_mouse_down = left_mouse_up = _noop


class ScriptedAgent(BaseAgent):
    """An agent that plays a script: `steps` screenshots as step
    events, then the terminal event. It writes `history` as its captured trajectory and notes the secret
    values active while it runs."""

    supports_trajectory_persistence = True

    def __init__(self, config):
        self.config = config
        self.steps = 1
        self.terminal = "TASK_COMPLETED"
        self.history = [{"response_id": "resp_1"}]
        self.hold = None
        self.fail = None
        self.seen = []

    async def run(self, ctx):
        from tolva_computer_use import _sensitive_data as sd
        from tolva_computer_use.types import TaskEvent, TaskResult

        self.seen.append((ctx, sd.active_sensitive_values()))
        now = __import__("datetime").datetime.now(__import__("datetime").timezone.utc)
        task_id = ctx.session.task_id
        await ctx.event_queue.put(TaskEvent("TASK_STARTED", task_id, now, prompt=ctx.session.prompt))
        for i in range(self.steps):
            shot = await ctx.sandbox.screenshot()
            await ctx.event_queue.put(TaskEvent("STEP_COMPLETED", task_id, now, step_index=i, screenshot_b64=shot))
        if self.hold is not None:
            await self.hold.wait()
        if self.fail is not None:
            raise self.fail
        if self.history is not None:
            ctx._captured_history = list(self.history)
        status = {"TASK_COMPLETED": "COMPLETED", "TASK_FAILED": "FAILED", "TASK_CANCELLED": "CANCELLED"}[self.terminal]
        result = TaskResult(task_id=task_id, status=status, output="done", steps=[], error=None)
        await ctx.event_queue.put(TaskEvent(self.terminal, task_id, now, result=result))


class FakeRecorder:
    """The live-view recorder's interface: start, stop and stop_best_effort, as the test's script says."""

    def __init__(self, module):
        self.module = module
        module.recorders.append(self)
        self.started_with = None
        self.stops = 0
        self.given = False

    async def start(self, novnc_url, width=1280, height=800):
        self.started_with = (novnc_url, width, height)
        if self.module.start == "fail":
            raise RuntimeError(f"net::ERR_CONNECTION_REFUSED at {novnc_url}")
        if self.module.start == "hang":
            await asyncio.Event().wait()

    async def stop(self):
        self.stops += 1
        if self.module.stop == "hang":
            await asyncio.Event().wait()
        if self.given or self.module.video is None:
            return None
        self.given = True
        return (self.module.video, "webm")

    async def stop_best_effort(self):
        return await self.stop()


class Stitcher:
    """The GIF fallback, made for real with Pillow; notes the thread each call runs on."""

    calls = []

    @staticmethod
    def stitch(screenshots, frame_duration_ms=500):
        import io

        from PIL import Image

        Stitcher.calls.append((threading.current_thread().name, len(screenshots)))
        if Stitcher.result == "none" or not screenshots:
            return None
        frames = [Image.open(io.BytesIO(s)).convert("RGB") for s in screenshots]
        out = io.BytesIO()
        frames[0].save(out, format="GIF", save_all=True, append_images=frames[1:], duration=frame_duration_ms,
                       loop=0, optimize=False)
        return out.getvalue(), "gif"


class RecordingModule(types.ModuleType):
    """A stand-in of `tolva_computer_use.recording` with the names the runner uses."""

    def __init__(self):
        super().__init__("tolva_computer_use.recording")
        self.available = True
        self.start = "ok"  # or "fail", "hang"
        self.stop = "ok"  # or "hang"
        self.video = b"\x1aE\xdf\xa3webm-video"
        self.recorders = []
        module = self
        self.PlaywrightRecorder = lambda: FakeRecorder(module)
        Stitcher.calls = []
        Stitcher.result = "gif"
        self.ScreenshotStitcher = Stitcher

    def is_playwright_available(self):
        return self.available


@pytest.fixture
def recording(monkeypatch):
    """The stand-in recording module, where the runner looks it up."""
    module = RecordingModule()
    monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", module)
    return module


@pytest.fixture
def no_recording_module(monkeypatch):
    """No recording module at all, as before the recorder is installed."""
    monkeypatch.setitem(sys.modules, "tolva_computer_use.recording", None)


@pytest.fixture
def providers(monkeypatch):
    """The tests' sandbox "fake" and agent "scripted" on the process-wide registry (put back afterwards);
    every instance built is kept, in order, with the order of the resolutions. `sandbox_options` are the
    next sandboxes' constructor keywords; `configure(sandbox, index)` and `agent_setup(agent)` adjust each
    new one; `snapshots` holds the sandboxes' snapshots by id."""
    from tolva_computer_use import registry

    reg = registry.get_registry()
    saved = {family: dict(getattr(reg, family)) for family in ("_agents", "_sandboxes", "_artifacts")}
    FakeSandbox.snapshots = {}
    built = types.SimpleNamespace(sandboxes=[], agents=[], order=[], sandbox_options={}, configure=None,
                                  agent_setup=None, snapshots=FakeSandbox.snapshots)

    def make_sandbox(config):
        built.order.append("sandbox")
        sandbox = FakeSandbox(config, **built.sandbox_options)
        if built.configure:
            built.configure(sandbox, len(built.sandboxes))
        built.sandboxes.append(sandbox)
        return sandbox

    def make_agent(config):
        built.order.append("agent")
        agent = ScriptedAgent(config)
        if built.agent_setup:
            built.agent_setup(agent)
        built.agents.append(agent)
        return agent

    reg.register_sandbox("fake", make_sandbox)
    reg.register_agent("scripted", make_agent)
    yield built
    for family, entries in saved.items():
        getattr(reg, family).clear()
        getattr(reg, family).update(entries)


@pytest.fixture
def runner_config(clean_settings_env, tmp_path):
    """Settings for a runner over the test providers and a local store in the test's directory."""
    def build(**fields):
        values = {"sandbox": "fake", "agent": "scripted", "artifact": "local", "model": RUNNER_MODEL,
                  "local_artifact_dir": str(tmp_path / "artifacts"), "openai_api_key": "sk-loopback"}
        values.update(fields)
        return TolvaComputerUseConfig(**values)
    return build


@pytest.fixture
def meters(monkeypatch):
    """Metrics on, into an in-memory reader; `points()` gives {instrument: [(attributes, value)]}."""
    import opentelemetry.metrics
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader

    from tolva_computer_use.observability import metrics

    reader = InMemoryMetricReader()
    provider = MeterProvider(metric_readers=[reader])
    monkeypatch.setattr(opentelemetry.metrics, "get_meter", lambda *a, **k: provider.get_meter(*a, **k))
    metrics.init_metrics(TolvaComputerUseConfig(otel_enabled=True))

    def points():
        out = {}
        for rm in reader.get_metrics_data().resource_metrics if reader.get_metrics_data() else []:
            for sm in rm.scope_metrics:
                for metric in sm.metrics:
                    out[metric.name] = [(dict(p.attributes), getattr(p, "value", None) if hasattr(p, "value")
                                         else (p.sum, p.count)) for p in metric.data.data_points]
        return out

    yield types.SimpleNamespace(points=points)
    provider.shutdown()


TERMINAL = ("TASK_COMPLETED", "TASK_FAILED", "TASK_CANCELLED")


async def drive_task(runner, prompt="Open Firefox", retrieve_files=None, store_steps=True):
    """One task as the Layer 1 stream runs it: start it, store each step's screenshot, hand the terminal
    event to the task end. Returns the events (the terminal one patched) and the run context."""
    session = runner.create_agent_session(runner.new_task_id(), prompt)
    ctx = runner.create_run_context(session, asyncio.Queue(64), retrieve_files)
    task = runner.start_agent_task(ctx)
    events = []
    while True:
        event = await ctx.event_queue.get()
        if event.event_type in ("STEP_COMPLETED", "SCREENSHOT") and store_steps:
            await runner._save_screenshot(event)
        if event.event_type in TERMINAL:
            events.append(await runner.on_task_ending(event, retrieve_files))
            break
        events.append(event)
    await task
    return events, ctx


@pytest.fixture
def drive():
    return drive_task
