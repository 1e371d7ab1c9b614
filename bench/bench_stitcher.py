"""The GIF fallback on a task's worth of 1280x800 screenshots: the kit's ScreenshotStitcher against
plain Pillow doing the same in Python (every screenshot decoded to RGB, then the first frame's
save with save_all, append_images, duration 500, loop 0, optimize False).

Printed per side: the time to stitch, the growth of the process's peak memory (each side runs in a
fresh interpreter, so the peaks do not mix), and the GIF's size; then the longest the event loop
went without running while `stitch_async` worked, against calling `stitch` on the loop. The
screenshots look like an agent's steps: a textured desktop with windows, one region changing per
step. Run:
    .venv/bin/python bench/bench_stitcher.py [frames]
"""

import asyncio
import io
import json
import random
import resource
import subprocess
import sys
import time

from PIL import Image, ImageDraw

FRAMES = int(sys.argv[-1]) if len(sys.argv) > 1 and sys.argv[-1].isdigit() else 60


def desktop(rng):
    image = Image.new("RGB", (1280, 800))
    draw = ImageDraw.Draw(image)
    for y in range(0, 800, 4):
        draw.rectangle((0, y, 1280, y + 4), fill=(40 + y // 8, 70 + rng.randint(-4, 4), 120 + y // 12))
    for _ in range(3):
        x0, y0 = rng.randint(20, 600), rng.randint(20, 350)
        draw.rectangle((x0, y0, x0 + 500, y0 + 320), fill=(245, 245, 245), outline=(90, 90, 90))
        draw.rectangle((x0, y0, x0 + 500, y0 + 24), fill=(60, 90, 160))
    return image


def screenshots(count, seed=11):
    """PNGs of one desktop whose text area changes a little at every step."""
    rng = random.Random(seed)
    base = desktop(rng)
    out = []
    for step in range(count):
        image = base.copy()
        draw = ImageDraw.Draw(image)
        for line in range(min(step, 30)):
            draw.text((700, 420 + line * 12), f"step {line}: open firefox and search", fill=(20, 20, 20))
        x, y = rng.randint(0, 1100), rng.randint(0, 600)
        draw.rectangle((x, y, x + rng.randint(20, 180), y + rng.randint(20, 180)), outline=(rng.randint(0, 255), 0, 0))
        buffer = io.BytesIO()
        image.save(buffer, format="PNG")
        out.append(buffer.getvalue())
    return out


def pillow_alone(shots):
    frames = [Image.open(io.BytesIO(s)).convert("RGB") for s in shots]
    buffer = io.BytesIO()
    frames[0].save(buffer, format="GIF", save_all=True, append_images=frames[1:], duration=500, loop=0,
                   optimize=False)
    return buffer.getvalue()


def kit(shots):
    from tolva_computer_use.recording import ScreenshotStitcher
    return ScreenshotStitcher.stitch(shots)[0]


def measure(side):
    """Runs in a fresh interpreter: (seconds, peak memory growth in MiB, GIF bytes)."""
    shots = screenshots(FRAMES)
    if side == "kit":
        import tolva_computer_use.recording  # noqa: F401  (loaded before the baseline)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    gif = kit(shots) if side == "kit" else pillow_alone(shots)
    seconds = time.perf_counter() - t0
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    frames = Image.open(io.BytesIO(gif)).n_frames
    return {"seconds": seconds, "peak_mib": grown, "bytes": len(gif), "frames": frames}


async def longest_stall(work):
    """The longest gap between two turns of a ticker on the loop while `work` runs."""
    longest, last, done = 0.0, time.perf_counter(), False

    async def ticker():
        nonlocal longest, last
        while True:
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now
            if done:
                return
            await asyncio.sleep(0.001)

    task = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    await work()
    done = True
    await task
    return longest


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--side":  # --side NAME FRAMES
        print(json.dumps(measure(sys.argv[2])))
        return
    print(f"{FRAMES} screenshots of 1280x800, each frame 500 ms")
    results = {}
    for side in ("pillow", "kit"):
        out = subprocess.run([sys.executable, __file__, "--side", side, str(FRAMES)], capture_output=True, text=True,
                             check=True)
        results[side] = json.loads(out.stdout.strip().splitlines()[-1])
        r = results[side]
        print(f"  {side:7s} {r['seconds']:6.2f} s   peak memory +{r['peak_mib']:7.1f} MiB   "
              f"GIF {r['bytes'] / 1e6:6.2f} MB, {r['frames']} frames")
    print(f"  kit / pillow time: {results['kit']['seconds'] / results['pillow']['seconds']:.2f}x, "
          f"peak memory: {results['kit']['peak_mib'] / max(results['pillow']['peak_mib'], 0.1):.2f}x")

    from tolva_computer_use.recording import ScreenshotStitcher
    shots = screenshots(min(FRAMES, 20))

    async def on_loop():
        ScreenshotStitcher.stitch(shots)

    async def off_loop():
        await ScreenshotStitcher.stitch_async(shots)

    blocked = asyncio.run(longest_stall(on_loop))
    free = asyncio.run(longest_stall(off_loop))
    print(f"  longest event-loop stall stitching {len(shots)} frames: stitch on the loop {blocked * 1000:.0f} ms, "
          f"stitch_async {free * 1000:.1f} ms")


if __name__ == "__main__":
    main()
