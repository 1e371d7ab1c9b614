"""The framework's grounding component, shaped as the kit builds it: keyword arguments only, checked
as the real constructor would fail on them. It keeps what it was given for the tests to read."""

PLATFORMS = ("ubuntu", "macos", "windows")


def _check_params(name, params):
    if not isinstance(params, dict) or not isinstance(params.get("engine_type"), str) or "model" not in params:
        raise TypeError(f"{name} must be a mapping with engine_type and model, got {params!r}")


class OSWorldACI:
    def __init__(self, *, env, platform, engine_params_for_generation, engine_params_for_grounding, width, height):
        if env is not None:
            raise TypeError(f"the kit's grounding has no environment, got {env!r}")
        if platform not in PLATFORMS:
            raise ValueError(f"unknown platform {platform!r}")
        _check_params("engine_params_for_generation", engine_params_for_generation)
        _check_params("engine_params_for_grounding", engine_params_for_grounding)
        size = (engine_params_for_grounding.get("grounding_width"), engine_params_for_grounding.get("grounding_height"))
        if size != (width, height):
            raise ValueError(f"grounding size {size} differs from the component's {(width, height)}")
        self.platform = platform
        self.engine_params_for_generation = engine_params_for_generation
        self.engine_params_for_grounding = engine_params_for_grounding
        self.width = width
        self.height = height
