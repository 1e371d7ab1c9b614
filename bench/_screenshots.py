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
