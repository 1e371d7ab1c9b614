"""Cost per loop iteration of the kit's OpenAI agent against the same exchange in plain Python.

A loopback model service in a process of its own answers every Responses API request at once with
a computer call (one click) and usage; the last request of a task gets a closing message. An
instant in-memory sandbox hands back the same real-size screenshot, Base64 text made once: a 1280x800
desktop of about 1 MB as a PNG (bench/_screenshots.py). The service answers with TCP_NODELAY, as a
real one does: without it every answer would wait for the client's delayed acknowledgement (about
40 ms), which would hide any overhead. Both
sides use the real `openai` client and do the same work per iteration: one request, the click, one
screenshot, one step event on the queue, the call's usage priced by litellm, and the next input
with the screenshot's data URL, so the screenshot's Base64 and the request body are built once per
iteration on each side. Prints the median time per iteration of each side with the spread of the
rounds, and their ratio (goal: at most 1.05) with its verdict, from rounds that alternate between the
two in the same run.
"""
import asyncio
import base64
import multiprocessing
import os
import re
import statistics
import time

from _model_server import json_response, serve

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

ITERATIONS = 150
ROUNDS = 7
CLICK = {"type": "click", "button": "left", "x": 640, "y": 400}


# ---- the model service (its own process, so it takes no time from the measured one) -------------------


def answer_body(response_id, done):
    import json

    if done:
        output = [{"type": "message", "id": "m", "role": "assistant", "status": "completed",
                   "content": [{"type": "output_text", "text": "done", "annotations": []}]}]
    else:
        output = [{"type": "computer_call", "id": "cu", "call_id": f"call_{response_id}", "status": "completed",
                   "pending_safety_checks": [], "actions": [CLICK]}]
    body = {"id": response_id, "object": "response", "created_at": 0, "model": "computer-use-preview",
            "status": "completed", "output": output, "parallel_tool_calls": True, "tool_choice": "auto",
            "tools": [], "usage": {"input_tokens": 1500, "output_tokens": 40, "total_tokens": 1540,
                                   "input_tokens_details": {"cached_tokens": 1024},
                                   "output_tokens_details": {"reasoning_tokens": 0}}}
    return json_response(json.dumps(body).encode())


def serve_model(port_out, iterations):
    previous = re.compile(rb'"previous_response_id":\s*(null|"r(\d+)")')
    answers = {n: answer_body(f"r{n}", n == iterations) for n in range(1, iterations + 1)}

    def respond(body):
        # The chain's previous id sits after the screenshot: look for it from the end.
        found = previous.search(body, max(0, len(body) - 400))
        return answers[1 if found is None or found.group(2) is None else int(found.group(2)) + 1]

    serve(port_out, respond)


# ---- the two sides ----------------------------------------------------------------------------------


def screenshot_b64():
    from _screenshots import desktop_png

    return base64.b64encode(desktop_png()).decode()


class InstantSandbox:
    def __init__(self, shot):
        self._shot = shot

    stream_url = None

    async def screenshot(self, text=None):
        return self._shot

    async def click(self, x, y, button="left"):
        pass


async def run_kit(shot, config):
    from tolva_computer_use.agent.openai_agent import OpenAIAgent
    from tolva_computer_use.types import AgentSession, RunContext

    resume = asyncio.Event()
    resume.set()
    ctx = RunContext(session=AgentSession("s", "t", "Open Firefox", "openai/computer-use-preview"),
                     sandbox=InstantSandbox(shot), event_queue=asyncio.Queue(), cancel_event=asyncio.Event(),
                     resume_event=resume, paused_event=asyncio.Event())
    start = time.perf_counter()
    await OpenAIAgent(config).run(ctx)
    elapsed = time.perf_counter() - start
    last = ctx.event_queue._queue[-1]
    assert last.event_type == "TASK_COMPLETED", last
    return elapsed


async def run_plain(shot, api_key):
    """The same exchange, as an application would write it with the openai library."""
    import datetime

    import litellm
    import openai

    from tolva_computer_use.types import ActionDetail, TaskEvent

    queue = asyncio.Queue()
    sandbox = InstantSandbox(shot)
    start = time.perf_counter()
    client = openai.AsyncOpenAI(api_key=api_key)
    tools = [{"type": "computer"}]
    next_input, previous, step, tokens, cost = "Open Firefox", None, 1, [0, 0, 0], 0.0
    try:
        for iteration in range(1, ITERATIONS + 1):
            response = await client.responses.create(model="computer-use-preview", tools=tools, input=next_input,
                                                     previous_response_id=previous,
                                                     reasoning={"summary": "auto"})
            usage = response.usage
            ti, to, cr = usage.input_tokens, usage.output_tokens, usage.input_tokens_details.cached_tokens
            tokens = [tokens[0] + ti, tokens[1] + to, tokens[2] + cr]
            cost += sum(litellm.cost_per_token(model="computer-use-preview", prompt_tokens=ti, completion_tokens=to,
                                               cache_creation_input_tokens=0, cache_read_input_tokens=cr))
            previous = response.id
            calls = [item for item in response.output if item.type == "computer_call"]
            if not calls:
                await queue.put(TaskEvent("TASK_COMPLETED", "t", datetime.datetime.now(datetime.UTC)))
                break
            call = calls[0]
            actions = [a.model_dump() for a in call.actions]
            for action in actions:
                await sandbox.click(action["x"], action["y"], action["button"])
            screenshot = await sandbox.screenshot()
            for action in actions:
                detail = ActionDetail("click", (action["x"], action["y"]), raw=action)
                await queue.put(TaskEvent("STEP_COMPLETED", "t", datetime.datetime.now(datetime.UTC), step_index=step,
                                          iteration_index=iteration, action=detail, screenshot_b64=screenshot))
                step += 1
            next_input = [{"type": "computer_call_output", "call_id": call.call_id,
                           "output": {"type": "computer_screenshot", "image_url": "data:image/png;base64," + screenshot,
                                      "detail": "original"}}]
    finally:
        await client.close()
    return time.perf_counter() - start


def main():
    receive, send = multiprocessing.Pipe(duplex=False)
    server = multiprocessing.Process(target=serve_model, args=(send, ITERATIONS), daemon=True)
    server.start()
    try:
        port = receive.recv()
        os.environ["OPENAI_BASE_URL"] = f"http://127.0.0.1:{port}/v1"
        from tolva_computer_use.config import TolvaComputerUseConfig

        config = TolvaComputerUseConfig(openai_api_key="sk-bench", max_steps=10_000)
        shot = screenshot_b64()
        print(f"screenshot: 1280x800 PNG, {len(shot):,} Base64 characters; {ITERATIONS} iterations a task")

        async def rounds():
            await run_plain(shot, "sk-bench")  # warm-up: imports, litellm's table, connections
            await run_kit(shot, config)
            kit, plain = [], []
            for _ in range(ROUNDS):
                plain.append(await run_plain(shot, "sk-bench") / ITERATIONS)
                kit.append(await run_kit(shot, config) / ITERATIONS)
            return kit, plain

        kit, plain = asyncio.run(rounds())
        k, p = statistics.median(kit), statistics.median(plain)
        ratios = sorted(a / b for a, b in zip(kit, plain))
        print(f"plain Python + openai: {p * 1e6:9.1f} us per iteration (median of {ROUNDS} rounds, "
              f"{min(plain) * 1e6:.1f}-{max(plain) * 1e6:.1f})")
        print(f"kit OpenAIAgent:       {k * 1e6:9.1f} us per iteration ({min(kit) * 1e6:.1f}-{max(kit) * 1e6:.1f})")
        print(f"ratio kit / plain:     {k / p:9.3f}  (rounds' ratios {ratios[0]:.3f}-{ratios[-1]:.3f}; goal: at most "
              f"1.05): {'met' if k / p <= 1.05 else 'NOT met'}")
    finally:
        server.terminate()
        server.join(10)


if __name__ == "__main__":
    main()
