"""Real-size screenshots for the benchmarks: the test suite's realistic 1280x800 desktop (a photo-like
wallpaper and three terminals, tests/support/images.py), about 1 MB as a PNG like a real one, and a
task's worth of them, each with one more line typed in a terminal than the one before. Seeded: every run
of every benchmark sees the same pictures."""
import io
import sys
from pathlib import Path


def images():
    """The test suite's picture helpers (tests/support/images.py)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from support import images

    return images


def desktop_png():
    """The realistic desktop as a PNG."""
    return images().realistic_desktop_png()


def desktop():
    """The realistic desktop as a Pillow picture (RGB)."""
    return images().realistic_desktop()


def task_pngs(steps):
    """`steps` PNGs of the desktop as a task goes on: step i shows i lines typed in the first terminal."""
    from PIL import ImageDraw

    picture = desktop()
    out = []
    for i in range(steps):
        if i:
            ImageDraw.Draw(picture).text((48, 330 + 14 * (i % 3)), f"$ step {i}: make -j8 && ./run --check {i}",
                                         fill=(250, 250, 120))
        buffer = io.BytesIO()
        picture.save(buffer, format="PNG")
        out.append(buffer.getvalue())
    return out


def psnr(a, b):
    """The PSNR of picture `b` against picture `a`, in dB (the test suite's measure)."""
    return images().psnr(a, b)


# ---- a real task's screens ----------------------------------------------------------------------------
#
# What a computer-use task's screenshots look like from step to step: windows raised over each other, a
# page scrolled, commands run in a terminal that scrolls, a dialog opened and closed, a window maximised.
# Between two steps 10-100% of the screen changes, as on a real desktop, not a line or two.

WORDS = ("the", "agent", "opens", "a", "terminal", "and", "runs", "make", "test", "install", "package", "sandbox",
         "desktop", "screenshot", "click", "window", "browser", "page", "scroll", "settings", "error:", "ok",
         "warning:", "build", "/home/user/src", "python3", "git", "status", "commit", "docs")


def _photo(size, rng):
    """A photo-like picture: smooth colour clouds with sensor-like noise."""
    from PIL import Image, ImageFilter

    cells = (max(2, size[0] // 40), max(2, size[1] // 40))
    clouds = Image.frombytes("RGB", cells, rng.randbytes(cells[0] * cells[1] * 3))
    clouds = clouds.resize(size, Image.Resampling.BICUBIC)
    clouds = clouds.filter(ImageFilter.GaussianBlur(6))
    return Image.blend(clouds, Image.frombytes("RGB", size, rng.randbytes(size[0] * size[1] * 3)), 0.06)


def _web_page(width, rng):
    """A web page three screens tall: a header, headings, paragraphs and photos."""
    from PIL import Image, ImageDraw

    height = 2400
    page = Image.new("RGB", (width, height), (252, 252, 250))
    draw = ImageDraw.Draw(page)
    draw.rectangle((0, 0, width, 54), fill=(30, 88, 160))
    draw.text((24, 20), "Docs - running computer-use agents", fill=(255, 255, 255))
    y = 80
    while y < height - 60:
        kind = rng.random()
        if kind < 0.15:
            draw.text((32, y), " ".join(rng.choice(WORDS) for _ in range(4)).title(), fill=(20, 20, 20))
            y += 36
        elif kind < 0.35:
            w, h = rng.randint(width // 3, width - 64), rng.randint(120, 260)
            page.paste(_photo((w, h), rng), (32, y))
            y += h + 24
        else:
            for _ in range(rng.randint(3, 8)):
                draw.text((32, y), " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, width // 45))),
                          fill=(40, 40, 48))
                y += 18
            y += 14
    return page


class _Screen:
    """The desktop's windows, drawn back to front over the wallpaper."""

    def __init__(self, rng):
        from PIL import Image, ImageDraw

        self.rng = rng
        self.wallpaper = desktop()
        self.page = _web_page(1240, rng)
        self.scroll = 0
        self.lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 12))) for _ in range(40)]
        self.windows = {"browser": (60, 30, 1120, 700), "terminal": (300, 280, 860, 480), "dialog": None}
        self.order = ["terminal", "browser"]
        self.image, self.draw = Image, ImageDraw

    def frame(self, box, title, focused):
        x, y, w, h = box
        draw = self.draw.Draw(self.canvas)
        draw.rectangle((x - 1, y - 1, x + w, y + h), outline=(70, 70, 76))
        draw.rectangle((x, y, x + w - 1, y + 26), fill=(64, 110, 190) if focused else (96, 98, 104))
        draw.text((x + 10, y + 7), title, fill=(255, 255, 255))
        return x, y + 27, w, h - 27

    def render(self):
        self.canvas = self.wallpaper.copy()
        for name in self.order:
            box = self.windows[name]
            if box is None:
                continue
            x, y, w, h = self.frame(box, {"browser": "Browser - Docs", "terminal": "user@sandbox: ~/src",
                                          "dialog": "Save changes?"}[name], name == self.order[-1])
            if name == "browser":
                self.canvas.paste(self.page.crop((0, self.scroll, w, self.scroll + h)), (x, y))
            elif name == "terminal":
                self.canvas.paste((24, 26, 30), (x, y, x + w, y + h))
                draw = self.draw.Draw(self.canvas)
                rows = h // 15
                for i, line in enumerate(self.lines[-rows:]):
                    draw.text((x + 8, y + 4 + 15 * i), line, fill=(200, 230, 200))
            else:
                self.canvas.paste((236, 236, 232), (x, y, x + w, y + h))
                draw = self.draw.Draw(self.canvas)
                draw.text((x + 24, y + 40), "Save the changes to settings.json before closing?", fill=(20, 20, 20))
                for i, label in enumerate(("Cancel", "Don't save", "Save")):
                    draw.rectangle((x + w - 330 + 110 * i, y + h - 50, x + w - 230 + 110 * i, y + h - 20),
                                   fill=(210, 210, 206), outline=(120, 120, 120))
                    draw.text((x + w - 316 + 110 * i, y + h - 42), label, fill=(20, 20, 20))
        return self.canvas

    def raise_(self, name):
        self.order = [n for n in self.order if n != name] + [name]

    def step(self, i):
        """The screen after the task's i-th action."""
        rng = self.rng
        action = ("raise browser", "scroll", "scroll", "raise terminal", "run a command", "run a command",
                  "raise browser", "open a dialog", "close it", "maximise", "scroll", "restore")[i % 12]
        if action == "raise browser":
            self.raise_("browser")
            self.scroll = (self.scroll + 120) % 1500
        elif action == "raise terminal":
            self.raise_("terminal")
        elif action == "scroll":
            self.scroll = (self.scroll + rng.randint(250, 450)) % 1500
        elif action == "run a command":
            self.lines.append(f"$ make -j8 test && ./run --check {i}")
            self.lines += [" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 14)))
                           for _ in range(rng.randint(6, 20))]
        elif action == "open a dialog":
            self.windows["dialog"] = (340, 200, 600, 380)
            self.order.append("dialog")
        elif action == "close it":
            self.windows["dialog"] = None
            self.order.remove("dialog")
        elif action == "maximise":
            self.windows["browser"] = (1, 0, 1278, 771)
            self.raise_("browser")
        elif action == "restore":
            self.windows["browser"] = (60, 30, 1120, 700)
        return self.render()


def real_task_pngs(steps, seed=37):
    """`steps` real-size PNGs (1280x800) of a task's screens as it goes: windows raised, a page scrolled,
    commands run, a dialog, a window maximised. Seeded: the same pictures at every run."""
    import random

    screen = _Screen(random.Random(seed))
    out = []
    for i in range(steps):
        buffer = io.BytesIO()
        (screen.render() if i == 0 else screen.step(i)).save(buffer, format="PNG")
        out.append(buffer.getvalue())
    return out


def changed_shares(pngs):
    """The share of the screen that changed from each screenshot to the next."""
    from PIL import Image, ImageChops

    pictures = [Image.open(io.BytesIO(p)).convert("RGB") for p in pngs]
    shares = []
    for before, after in zip(pictures, pictures[1:]):
        changed = ImageChops.difference(before, after).convert("L").point(lambda v: 255 if v else 0).histogram()[255]
        shares.append(changed / (after.size[0] * after.size[1]))
    return shares
