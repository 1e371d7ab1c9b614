"""A loopback model service: a small HTTP server of our own on 127.0.0.1, in a thread with its own event
loop, speaking the wire format that the real `openai` and `anthropic` client libraries expect
(Responses API, chat completions, Anthropic messages). The libraries are pointed at it with their
base-URL settings (the `server` fixture). It answers from a script, records the JSON of every request
it gets, can hold an answer until the test releases it, and counts its open connections.
"""
import asyncio
import collections
import dataclasses
import json
import threading
import types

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
    """One answer: `body` as JSON, or `raw` bytes as they are (with `content_type`); `chunked` sends the
    body in chunks of 64 KiB without declaring its length."""
    body: dict | None = None
    status: int = 200
    headers: dict = dataclasses.field(default_factory=dict)
    hold: "Hold | None" = None
    raw: bytes | None = None
    content_type: str = "application/json"
    chunked: bool = False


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
        self.bytes_sent = 0  # of answer bodies, as far as the client took them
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
                payload = answer.raw if answer.raw is not None else json.dumps(answer.body).encode()
                head = [f"HTTP/1.1 {answer.status} {REASONS.get(answer.status, 'Status')}",
                        f"content-type: {answer.content_type}"]
                head.append("transfer-encoding: chunked" if answer.chunked else f"content-length: {len(payload)}")
                head += [f"{k}: {v}" for k, v in answer.headers.items()]
                writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
                if answer.chunked:
                    for at in range(0, len(payload), 65536):
                        piece = payload[at:at + 65536]
                        writer.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
                        await writer.drain()
                        self.bytes_sent += len(piece)
                    writer.write(b"0\r\n\r\n")
                else:
                    writer.write(payload)
                    self.bytes_sent += len(payload)
                await writer.drain()
                if answer.headers.get("connection") == "close":
                    break
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
            self._handlers.discard(asyncio.current_task())
            self._notify(lambda: setattr(self, "open_connections", self.open_connections - 1))

    def close(self):
        if self._loop.is_closed():
            return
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
        if not self._thread.is_alive():
            # Its self-pipe and selector go now, not with the collector's "unclosed event loop".
            self._loop.close()
