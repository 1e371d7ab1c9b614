"""Saving one 1280x800 PNG screenshot, given as Base64 as a task event carries it, through the
local artifact store, against the floor: the same Base64 decoded and the same bytes written to one
file in plain Python.

The kit's side is what the runner does for each step screenshot: decode in C++ without the GIL,
then `LocalArtifact.save_screenshot` (aiofiles: owner-only open, one write, close, each in the
loop's default executor), awaited on a running event loop. Both sides write below the same
temporary directory and the written files are compared before anything is timed. Goal: at most
1.2x the floor. Run:
    .venv/bin/python bench/bench_artifact_local.py
"""

import asyncio
import base64
import io
import random
import statistics
import tempfile
import time
from pathlib import Path

from _testing_extension import find_testing_extension
from PIL import Image, ImageDraw

from tolva_computer_use.artifact.local import LocalArtifact
from tolva_computer_use.config import TolvaComputerUseConfig

# The runtime's decoder, which the runner calls from C++, reached here through the test suite's
# extension: build it first with `bash scripts/build-testing`.
find_testing_extension()
from tolva_testing import runtime as rtt  # noqa: E402

ROUNDS = 15
SAVES_PER_ROUND = 200
GOAL = 1.2


def desktop_png(seed=7):
    """A screenshot-like 1280x800 PNG: a textured wallpaper, a panel, windows with text lines."""
    rng = random.Random(seed)
    image = Image.new("RGB", (1280, 800))
    pixels = image.load()
    for y in range(800):
        for x in range(0, 1280):
            n = rng.randint(-6, 6)
            pixels[x, y] = (40 + y // 8 + n, 70 + x // 20 + n, 120 + (x + y) // 30 + n)
    draw = ImageDraw.Draw(image)
    draw.rectangle((0, 770, 1280, 800), fill=(30, 30, 34))
    for _ in range(4):
        x0, y0 = rng.randint(20, 600), rng.randint(20, 350)
        x1, y1 = x0 + rng.randint(300, 600), y0 + rng.randint(200, 380)
        draw.rectangle((x0, y0, x1, y1), fill=(245, 245, 245), outline=(90, 90, 90))
        draw.rectangle((x0, y0, x1, y0 + 24), fill=(60, 90, 160))
        for line in range(y0 + 34, y1 - 12, 16):
            words = " ".join(rng.choice(["open", "file", "edit", "firefox", "terminal", "settings", "42", "ok"])
                             for _ in range(rng.randint(3, 12)))
            draw.text((x0 + 8, line), words, fill=(20, 20, 20))
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def floor_save(text, path):
    data = base64.b64decode(text)
    with open(path, "wb") as f:
        f.write(data)


async def kit_round(store, text, start):
    t0 = time.perf_counter()
    for i in range(SAVES_PER_ROUND):
        await store.save_screenshot("bench", start + i, rtt.b64decode(text))
    return (time.perf_counter() - t0) / SAVES_PER_ROUND


def floor_round(directory, text, start):
    t0 = time.perf_counter()
    for i in range(SAVES_PER_ROUND):
        floor_save(text, directory / f"screenshot_{start + i:04d}.png")
    return (time.perf_counter() - t0) / SAVES_PER_ROUND


async def main():
    png = desktop_png()
    text = base64.b64encode(png).decode()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        store = LocalArtifact(TolvaComputerUseConfig(local_artifact_dir=str(root / "kit")))
        floor_dir = root / "floor"
        floor_dir.mkdir()

        uri = await store.save_screenshot("bench", 0, rtt.b64decode(text))
        floor_save(text, floor_dir / "check.png")
        assert Path(LocalArtifact._path_from_uri(uri)).read_bytes() == (floor_dir / "check.png").read_bytes() == png

        kit, floor = [], []
        for _ in range(ROUNDS):
            # Same names each round: both sides replace files, as a session saving again would.
            floor.append(floor_round(floor_dir, text, 0))
            kit.append(await kit_round(store, text, 0))

    kit_us, floor_us = statistics.median(kit) * 1e6, statistics.median(floor) * 1e6
    ratio = kit_us / floor_us
    print(f"PNG {len(png)} bytes ({len(text)} characters of Base64), {ROUNDS} rounds of {SAVES_PER_ROUND} saves")
    print(f"floor: base64.b64decode + open/write/close   {floor_us:8.1f} us/save")
    print(f"kit:   runtime decode + LocalArtifact.save_screenshot   {kit_us:8.1f} us/save")
    print(f"ratio: {ratio:.2f}x the floor (goal: at most {GOAL}x) -> {'met' if ratio <= GOAL else 'NOT met'}")


if __name__ == "__main__":
    asyncio.run(main())
