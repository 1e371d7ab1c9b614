"""A sandbox for the benchmarks that does nothing but hand out screenshots, so that what a benchmark
measures is the kit around it: `InstantSandbox.shots` holds the Base64 text of the screenshots, made
once by the benchmark; each screenshot is the next of them, in turn."""
from tolva_computer_use.sandbox.base import BaseSandbox


class InstantSandbox(BaseSandbox):
    shots = []
    dimensions = (1280, 800)

    def __init__(self, config):
        self.config = config
        self.taken = 0

    async def provision(self):
        pass

    async def destroy(self):
        pass

    async def screenshot(self, text=None):
        shot = self.shots[self.taken % len(self.shots)]
        self.taken += 1
        return shot

    async def get_dimensions(self):
        return self.dimensions

    async def _nothing(self, *args, **kwargs):
        return None

    get_environment = click = double_click = right_click = scroll = type = keypress = _nothing
    move = drag = wait = left_mouse_down = left_mouse_up = get_current_url = _nothing

    @property
    def stream_url(self):
        return None
