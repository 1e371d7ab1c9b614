"""The framework's engine classes, shaped as the real ones: attributes set by the constructor, a
client built on first use. Their own `generate` must never run once the kit's patches are in."""


class LMMEngineOpenAI:
    def __init__(self, base_url=None, api_key=None, organization=None, model=None, rate_limit=-1,
                 temperature=None, **kwargs):
        self.base_url = base_url
        self.api_key = api_key
        self.organization = organization
        self.model = model
        self.rate_limit = rate_limit
        self.temperature = temperature
        self.llm_client = None

    def generate(self, messages, temperature=0.0, max_new_tokens=None, **kwargs):
        raise AssertionError("the framework's own OpenAI engine ran")


class LMMEngineAnthropic:
    def __init__(self, base_url=None, api_key=None, model=None, thinking=False, temperature=None, **kwargs):
        self.base_url = base_url
        self.api_key = api_key
        self.model = model
        self.thinking = thinking
        self.temperature = temperature
        self.llm_client = None

    def generate(self, messages, temperature=0.0, max_new_tokens=None, **kwargs):
        raise AssertionError("the framework's own Anthropic engine ran")

    def generate_with_thinking(self, messages, temperature=0.0, max_new_tokens=None, **kwargs):
        raise AssertionError("the framework's own Anthropic engine ran")
