"""The framework's model agent: it builds its engine through the names bound in this module."""

from gui_agents.s3.core.engine import LMMEngineAnthropic, LMMEngineOpenAI


class LMMAgent:
    def __init__(self, engine_params):
        params = dict(engine_params)
        engine_type = params.pop("engine_type")
        if engine_type == "openai":
            self.engine = LMMEngineOpenAI(**params)
        elif engine_type == "anthropic":
            self.engine = LMMEngineAnthropic(**params)
        else:
            raise ValueError(engine_type)

    def get_response(self, messages, temperature=0.0, max_new_tokens=None, **kwargs):
        return self.engine.generate(messages, temperature=temperature, max_new_tokens=max_new_tokens, **kwargs)
