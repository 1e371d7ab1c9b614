"""The framework's agent, shaped as the kit builds and drives it.

`AgentS3(worker_engine_params, grounding_agent, *, platform, max_trajectory_length, enable_reflection)`
checks its arguments as the real constructor would fail on them and builds its model engine through
the framework's `mllm` module, so that the kit's usage-recording engines are the ones that answer.

`predict(instruction, observation)` blocks, as the real one does: it asks the engine (the real
`openai` or `anthropic` client, against the tests' loopback model service) and reads the reply as the
step's reasoning and generated code, a JSON object {"info": ..., "actions": [...]} (see `reply`). A
test that needs another shape of prediction, or a prediction that blocks or fails, sets
`AgentS3.before_predict`: it is called with the instruction and the observation first, and what it
returns, when not None, is the prediction, without any model call.
"""
import json
import threading

from gui_agents.s3.agents.grounding import OSWorldACI
from gui_agents.s3.core.mllm import LMMAgent

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def reply(info, *actions):
    """The model's reply text that `predict` reads as (info, [actions...])."""
    return json.dumps({"info": info, "actions": list(actions)})


class AgentS3:
    before_predict = None
    built = []  # every agent built, in order

    def __init__(self, worker_engine_params, grounding_agent, *, platform, max_trajectory_length,
                 enable_reflection):
        if not isinstance(grounding_agent, OSWorldACI):
            raise TypeError(f"grounding_agent must be an OSWorldACI, got {type(grounding_agent).__name__}")
        if platform != grounding_agent.platform:
            raise ValueError("the agent and its grounding run on different platforms")
        if not isinstance(max_trajectory_length, int) or not isinstance(enable_reflection, bool):
            raise TypeError("max_trajectory_length is an int and enable_reflection a bool")
        self.engine_params = worker_engine_params
        self.grounding_agent = grounding_agent
        self.platform = platform
        self.max_trajectory_length = max_trajectory_length
        self.enable_reflection = enable_reflection
        self.generator = LMMAgent(worker_engine_params)
        self.calls = []  # (instruction, screenshot bytes, thread name) of every prediction
        AgentS3.built.append(self)

    def predict(self, instruction, observation):
        if not isinstance(instruction, str):
            raise TypeError(f"instruction must be a str, got {type(instruction).__name__}")
        screenshot = observation["screenshot"]
        if not isinstance(screenshot, bytes) or not screenshot.startswith(PNG_SIGNATURE):
            raise ValueError("the observation's screenshot is no PNG image")
        self.calls.append((instruction, screenshot, threading.current_thread().name))
        if AgentS3.before_predict is not None:
            prediction = AgentS3.before_predict(instruction, observation)
            if prediction is not None:
                return prediction
        messages = [
            {"role": "system", "content": [{"type": "text", "text": "You drive a desktop with pyautogui."}]},
            {"role": "user", "content": [{"type": "text", "text": instruction},
                                         {"type": "text", "text": f"(a screenshot of {len(screenshot)} bytes)"}]},
        ]
        answer = json.loads(self.generator.get_response(messages))
        return answer["info"], answer["actions"]
