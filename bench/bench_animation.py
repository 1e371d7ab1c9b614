"""One real-size frame of the GIF fallback: the kit's ScreenshotAnimation against Pillow's adaptive-palette
GIF save of the same frame, in time and in quality, from rounds alternating in one run.

The frame is a 1280x800 desktop screenshot of about 1 MB as a PNG (a photo-like wallpaper, three
terminals: bench/_screenshots.py). Pillow's side: the PNG decoded (`Image.open` + `convert("RGB")`,
timed apart), then `convert("P", palette=Image.Palette.ADAPTIVE)` and a GIF save to memory. The kit's
side: a new animation, `add` of the PNG and `await gif()`: the PNG read, the frame quantised and
compressed on the worker pool, the GIF read back, the hop to the pool and back included. Goal: the
kit's whole frame in at most a fifth of Pillow's save alone (its decoding left out of Pillow's side
only). Quality: the PSNR of each side's frame against the screenshot; goal: the kit's no lower.
Then a task's worth of screenshots (each with a line more typed in a terminal): the animation built
frame by frame (each screenshot handed in once the one before is encoded, as steps come while the
encoder keeps up) against ScreenshotStitcher.stitch of the same screenshots. Then an unchanged
screenshot (the same bytes again): the CPU it costs, its frame written, against a goal of 1 ms, and
whether the GIF is byte for byte the one of the same picture in other bytes (decoded and found
unchanged). Figures from a shared machine vary with its load. Run:
    .venv/bin/python bench/bench_animation.py
"""
import asyncio
import io
import statistics
import sys
import time

from _screenshots import desktop_png, images, psnr, task_pngs
from PIL import Image

from tolva_computer_use.recording import ScreenshotAnimation, ScreenshotStitcher

ROUNDS = 15
STEPS = 10
TIME_GOAL = 0.2
UNCHANGED = 100
UNCHANGED_GOAL_MS = 1.0


def pillow_frame(png):
    t0 = time.perf_counter()
    picture = Image.open(io.BytesIO(png)).convert("RGB")
    t1 = time.perf_counter()
    out = io.BytesIO()
    picture.convert("P", palette=Image.Palette.ADAPTIVE).save(out, format="GIF")
    t2 = time.perf_counter()
    return out.getvalue(), t1 - t0, t2 - t1


async def kit_frames(pngs):
    animation = ScreenshotAnimation()
    t0 = time.perf_counter()
    for png in pngs[:-1]:
        animation.add(png)
        await animation.gif()
    animation.add(pngs[-1])
    gif, _ = await animation.gif()
    return gif, time.perf_counter() - t0


async def unchanged_frames(png):
    """(CPU per unchanged screenshot, the GIF) of a frame followed by UNCHANGED more of the same bytes."""
    animation = ScreenshotAnimation()
    animation.add(png)
    await animation.gif()
    c0 = time.process_time()
    for _ in range(UNCHANGED):
        animation.add(png)
    gif, _ = await animation.gif()
    return (time.process_time() - c0) / UNCHANGED, gif


async def same_picture_frames(pngs):
    animation = ScreenshotAnimation()
    for png in pngs:
        animation.add(png)
        await animation.gif()
    return (await animation.gif())[0]


def spread(values):
    q1, _, q3 = statistics.quantiles([v * 1000 for v in values], n=4)
    return f"median {statistics.median(values) * 1000:7.2f} ms (middle half {q1:.2f}-{q3:.2f})"


def verdict(ok):
    return "met" if ok else "NOT met"


async def main():
    png = desktop_png()
    source = Image.open(io.BytesIO(png)).convert("RGB")
    decodes, saves, kits = [], [], []
    for _ in range(ROUNDS):
        theirs, decode, save = pillow_frame(png)
        decodes.append(decode)
        saves.append(save)
        ours, elapsed = await kit_frames([png])
        kits.append(elapsed)
    ratio = statistics.median(kits) / statistics.median(saves)
    whole_ratio = statistics.median(kits) / (statistics.median(saves) + statistics.median(decodes))
    ours_db = psnr(source, Image.open(io.BytesIO(ours)))
    theirs_db = psnr(source, Image.open(io.BytesIO(theirs)))
    print(f"one 1280x800 frame ({len(png)} bytes of PNG), {ROUNDS} alternating rounds")
    print(f"  Pillow: decode {spread(decodes)}; adaptive palette + GIF save {spread(saves)}; "
          f"GIF {len(theirs)} bytes, PSNR {theirs_db:.2f} dB")
    print(f"  kit:    the whole frame {spread(kits)}; GIF {len(ours)} bytes, PSNR {ours_db:.2f} dB")
    print(f"  time: the kit's whole frame is {ratio:.3f}x Pillow's save alone (goal <= {TIME_GOAL}): "
          f"{verdict(ratio <= TIME_GOAL)}; {whole_ratio:.3f}x Pillow's decode and save")
    print(f"  quality: {ours_db:.2f} dB against Pillow's {theirs_db:.2f} dB: {verdict(ours_db >= theirs_db)}")

    pngs = task_pngs(STEPS)
    built, stitched = [], []
    for _ in range(5):
        gif, elapsed = await kit_frames(pngs)
        built.append(elapsed)
        t0 = time.perf_counter()
        whole, _ = ScreenshotStitcher.stitch(pngs)
        stitched.append(time.perf_counter() - t0)
    print(f"a task of {STEPS} screenshots: the animation {spread(built)}, GIF {len(gif)} bytes; "
          f"ScreenshotStitcher.stitch {spread(stitched)}, GIF {len(whole)} bytes")

    unchanged = []
    for _ in range(ROUNDS):
        cpu, same_bytes = await unchanged_frames(png)
        unchanged.append(cpu)
    variants = [png] + [images().png_variant(png, i) for i in range(UNCHANGED)]
    same = same_bytes == await same_picture_frames(variants)
    cpu_ms = statistics.median(unchanged) * 1000
    print(f"an unchanged screenshot (the same bytes again, {UNCHANGED} a round): CPU {spread(unchanged)} each, "
          f"its frame written (goal <= {UNCHANGED_GOAL_MS} ms): {verdict(cpu_ms <= UNCHANGED_GOAL_MS)}; the GIF the "
          f"same as the one of the same picture in other bytes: {verdict(same)}")
    ok = ratio <= TIME_GOAL and ours_db >= theirs_db and cpu_ms <= UNCHANGED_GOAL_MS and same
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
