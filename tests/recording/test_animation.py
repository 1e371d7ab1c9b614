"""The GIF fallback built while the task runs (ScreenshotAnimation): realistic desktop screenshots handed
in one by one, the GIF decoded back with Pillow and set against the stitcher's GIF of the same screenshots
and against the screenshots themselves (PSNR)."""
import asyncio
import io
import math
import os
import random
import sys
import tempfile
import time

import pytest
from PIL import Image, ImageDraw

from tolva_computer_use.recording import ScreenshotAnimation, ScreenshotStitcher

from support.images import (
    padded_png,
    png_bytes,
    png_declaring,
    png_variant,
    psnr,
    realistic_desktop,
    realistic_desktop_png,
)
from support.waiting import LoopTicks


def encoded(picture):
    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


def shown(gif):
    """(picture as shown, delay in ms) of every frame, and the loop count."""
    image = Image.open(io.BytesIO(gif))
    frames = []
    for index in range(image.n_frames):
        image.seek(index)
        frames.append((image.convert("RGB"), image.info.get("duration")))
    return frames, image.info.get("loop")


def animated(shots, failures=None, **options):
    """The GIF of the screenshots, each handed in once the one before it is encoded (as a run's steps
    come when the encoder keeps up); why there is none goes to `failures` when given."""
    async def main():
        animation = ScreenshotAnimation(**options)
        for shot in shots:
            animation.add(shot)
            await animation.gif()
        gif = await animation.gif()
        if failures is not None:
            failures.append(animation.failure)
        return gif

    return asyncio.run(main())


@pytest.fixture(scope="module")
def desktop():
    return realistic_desktop()


@pytest.fixture(scope="module")
def session(desktop):
    """A task's screenshots: the desktop, a line typed in a terminal, the same again, a window's
    title bar painted over."""
    typed = desktop.copy()
    ImageDraw.Draw(typed).text((48, 440), "$ make test && echo done", fill=(250, 250, 120))
    painted = typed.copy()
    ImageDraw.Draw(painted).rectangle((520, 220, 1220, 242), fill=(160, 40, 40))
    return [desktop, typed, typed, painted]


@pytest.mark.parametrize("case", ["as-taken", "a-corrupt-one-midway", "one-of-another-size", "frames-of-500-ms"])
def test_the_animation_shows_what_the_stitcher_shows_at_least_as_faithfully(session, case):
    pictures = list(session)
    shots = [encoded(p) for p in pictures]
    options = {"frame_duration_ms": 250}
    if case == "a-corrupt-one-midway":
        shots.insert(2, b"\x89PNG not really")
    if case == "one-of-another-size":
        shots[2] = encoded(pictures[2].resize((640, 400)))
        pictures[2] = pictures[2].resize((640, 400)).resize((1280, 800))
    if case == "frames-of-500-ms":
        options = {}
    gif, ext = animated(shots, **options)
    stitched, _ = ScreenshotStitcher.stitch(shots, **options)
    ours, loop = shown(gif)
    theirs, their_loop = shown(stitched)
    assert ext == "gif" and loop == their_loop == 0
    assert len(ours) == len(theirs) == len(pictures)
    duration = options.get("frame_duration_ms", 500)
    assert [d for _, d in theirs] == [duration] * len(pictures)
    # Every screenshot counts its time: the corrupt one's goes to the frame shown before it.
    assert [d for _, d in ours] == [duration * (2 if case == "a-corrupt-one-midway" and i == 1 else 1)
                                    for i in range(len(pictures))]
    for (mine, _), (stitch_frame, _), picture in zip(ours, theirs, pictures):
        assert mine.size == (1280, 800)
        assert psnr(picture, mine) >= psnr(picture, stitch_frame)
        assert psnr(stitch_frame, mine) > 30


def test_a_frame_is_at_least_as_faithful_as_pillows_adaptive_palette(desktop):
    ((mine, _),), _ = shown(animated([encoded(desktop)])[0])
    pillows = desktop.convert("P", palette=Image.Palette.ADAPTIVE)
    assert psnr(desktop, mine) >= psnr(desktop, pillows)


def test_every_colour_of_a_rich_picture_goes_to_the_palette_entry_nearest_to_it():
    """More colours than a GIF holds: the pixels are counted by colour cells, and each cell's pixels all
    take the palette entry nearest to the cell's mean colour (an entry as near only on a tie)."""
    rng = random.Random(5)
    picture = Image.new("RGB", (96, 64))
    picture.putdata([((x * 8 + rng.randrange(40)) % 256, (y * 11 + rng.randrange(40)) % 256,
                      (x * y + rng.randrange(90)) % 256) for y in range(64) for x in range(96)])
    pixels = picture.get_flattened_data()
    assert len(set(pixels)) > 2000
    gif, _ = animated([encoded(picture)])
    frame = Image.open(io.BytesIO(gif))
    assert frame.mode == "P"
    flat = frame.getpalette()
    cells = {}
    indices = frame.get_flattened_data()
    for colour, index in zip(pixels, indices):
        cell = cells.setdefault(tuple(c >> 3 for c in colour), [[0, 0, 0], 0, set()])
        for a in range(3):
            cell[0][a] += colour[a]
        cell[1] += 1
        cell[2].add(index)
    used = max(indices) + 1
    palette = [flat[3 * i:3 * i + 3] for i in range(used)]
    assert used > 200
    for sums, count, taken in cells.values():
        (index,) = taken
        mean = [s / count for s in sums]
        distances = [sum((p[a] - mean[a]) ** 2 for a in range(3)) for p in palette]
        assert distances[index] <= min(distances) + 1e-3


@pytest.mark.parametrize("colours", [[(0xCC, 0x33, 0x00)], [(i, 255 - i, 7) for i in range(0, 256, 1)]])
def test_a_picture_of_few_colours_keeps_them_exactly(colours):
    picture = Image.new("RGB", (len(colours) * 3, 20))
    draw = ImageDraw.Draw(picture)
    for i, colour in enumerate(colours):
        draw.rectangle((i * 3, 0, i * 3 + 2, 19), fill=colour)
    ((mine, _),), _ = shown(animated([encoded(picture)])[0])
    assert psnr(picture, mine) == math.inf


def test_only_what_changed_is_redrawn_and_an_unchanged_frame_still_takes_its_place():
    first = Image.new("RGB", (200, 120), (240, 240, 240))
    second = first.copy()
    ImageDraw.Draw(second).rectangle((50, 30, 90, 60), fill=(200, 0, 0))
    gif, _ = animated([encoded(first), encoded(second), encoded(second)])
    frames, _ = shown(gif)
    assert [p.getpixel((70, 45)) for p, _ in frames] == [(240, 240, 240), (200, 0, 0), (200, 0, 0)]
    assert frames[2][0].getpixel((10, 10)) == (240, 240, 240)
    raw = Image.open(io.BytesIO(gif))
    raw.seek(1)
    assert raw.tile[0][1] == (50, 30, 91, 61)
    raw.seek(2)
    assert raw.tile[0][1] == (0, 0, 1, 1)


def test_a_first_screenshot_that_is_not_an_image_gives_no_gif(session, kit_log):
    assert animated([b"\x89PNG broken", encoded(session[0])]) is None
    (line,) = kit_log.events("stitch_first_frame_corrupt")
    assert line["level"] == "warning"
    assert kit_log.events("stitch_frame_skipped") == []


def test_nothing_handed_in_is_no_gif():
    assert animated([]) is None


@pytest.mark.parametrize("refused", ["PIL.Image", "PIL"])
def test_without_pillow_there_is_no_gif(kit_log, monkeypatch, refused):
    # Pillow's image module refused, or the whole package (its image module not loaded yet).
    shot = png_bytes()
    monkeypatch.delitem(sys.modules, "PIL.Image")
    monkeypatch.setitem(sys.modules, refused, None)
    failures = []
    assert animated([shot], failures) is None
    assert failures == ["Pillow is not installed (pip install 'tolva-computer-use[recording]')"]
    (line,) = kit_log.lines()
    assert line["level"] == "warning" and "Pillow not installed" in line["event"]


@pytest.mark.parametrize("picture_format, pillow_loaded", [("PNG", False), ("JPEG", True)])
def test_pillow_is_loaded_only_for_a_screenshot_the_kit_does_not_read(tmp_path, picture_format, pillow_loaded):
    """In a process of its own: a task's PNG screenshots make their GIF without loading Pillow (megabytes,
    and a pause on the task's first step); a JPEG is Pillow's to decode."""
    import subprocess

    shot = tmp_path / "shot"
    picture = io.BytesIO()
    Image.new("RGB", (64, 40), (10, 20, 30)).save(picture, format=picture_format)
    shot.write_bytes(picture.getvalue())
    script = f"""
import asyncio, sys
from tolva_computer_use.recording import ScreenshotAnimation

async def main(shot):
    animation = ScreenshotAnimation()
    animation.add(shot)
    animation.add(shot)
    return await animation.gif()

gif = asyncio.run(main(open({str(shot)!r}, "rb").read()))
print(gif is not None and gif[1] == "gif", "PIL.Image" in sys.modules)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, check=True)
    assert out.stdout.split() == ["True", str(pillow_loaded)]


@pytest.mark.parametrize(("call", "error", "named"), [
    (lambda: ScreenshotAnimation(frame_duration_ms=-1), ValueError, "frame_duration_ms"),
    (lambda: ScreenshotAnimation(frame_duration_ms=2.5), ValueError, "frame_duration_ms"),
    (lambda: ScreenshotAnimation().add("not bytes"), TypeError, "screenshot"),
])
def test_bad_input_is_refused_naming_the_argument(call, error, named):
    with pytest.raises(error, match=named):
        call()


def test_frames_are_encoded_off_the_loop_and_more_may_follow_a_gif(session):
    async def main():
        async with LoopTicks() as ticks:
            animation = ScreenshotAnimation()
            animation.add(encoded(session[0]))
            first = await animation.gif()
            for picture in session[1:]:
                animation.add(encoded(picture))
            whole = await animation.gif()
        return animation, first, whole, ticks.count

    animation, (first, _), (whole, _), ticks = asyncio.run(main())
    assert ticks > 1  # the loop went on while the frames were encoded
    assert len(shown(first)[0]) == 1
    assert len(shown(whole)[0]) == animation.frames == animation.offered == len(session)
    assert whole[:len(first) - 1] == first[:-1]  # the same frames, with more after them
    assert animation.size == len(whole) - 1


def test_a_gif_cancelled_while_frames_are_encoded_leaves_them_whole_and_nothing_on_disk(session, monkeypatch,
                                                                                       tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    shots = [encoded(p) for p in session]

    async def main():
        animation = ScreenshotAnimation()
        for shot in shots:
            animation.add(shot)
        asking = asyncio.ensure_future(animation.gif())
        await asyncio.sleep(0)
        asking.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asking
        # The frames handed in are still encoded, to a well-formed GIF (a bounded wait: a job
        # cancelled with its caller would leave it waiting for ever).
        return await asyncio.wait_for(animation.gif(), 60)

    gif, _ = asyncio.run(main())
    frames, loop = shown(gif)
    # Every screenshot's time is there (those waiting when the GIF was asked for, with the newest).
    assert sum(delay for _, delay in frames) == 500 * len(shots) and loop == 0
    # The animation's file is unlinked from the start.
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(("mode", "options"), [
    ("RGB", {}), ("RGBA", {}), ("L", {}), ("LA", {}), ("P", {}), ("P", {"transparency": 3}), ("RGB", {"interlace": 1}),
    ("I;16", {}), ("1", {}),
])
def test_every_kind_of_png_shows_as_pillow_reads_it(mode, options):
    """Each PNG filter, colour type and depth, the kinds the kit reads itself and those it leaves to Pillow."""
    base = Image.new("RGB", (37, 23))
    draw = ImageDraw.Draw(base)
    for i in range(12):
        draw.rectangle((i * 3, i, i * 3 + 5, 22 - i), fill=((i * 53) % 256, (i * 101) % 256, (200 - i * 17) % 256))
    picture = base.convert(mode) if mode != "P" else base.quantize(64)
    if mode in ("RGBA", "LA"):
        picture.putalpha(Image.linear_gradient("L").resize((37, 23)))
    out = io.BytesIO()
    picture.save(out, format="PNG", optimize=False, **options)
    second = picture.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    out2 = io.BytesIO()
    second.save(out2, format="PNG", **options)
    frames, _ = shown(animated([out.getvalue(), out2.getvalue()])[0])
    expected = [Image.open(io.BytesIO(data)).convert("RGB") for data in (out.getvalue(), out2.getvalue())]
    assert [psnr(e, f) for e, (f, _) in zip(expected, frames)] == [math.inf, math.inf]


@pytest.mark.parametrize("mode", ["1", "I;16"])
def test_a_screenshot_added_while_pillow_is_still_to_decode_the_one_before_waits_its_turn(mode):
    """The kit's own reader passes a screenshot on to Pillow; the next one, added before the loop
    has heard of that, is encoded after it, never beside it."""
    first = Image.new(mode, (40, 30))
    ImageDraw.Draw(first).rectangle((5, 5, 20, 25), fill=1 if mode == "1" else 40000)
    second = first.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    shots = []
    for picture in (first, second):
        out = io.BytesIO()
        picture.save(out, format="PNG")
        shots.append(out.getvalue())

    async def main():
        animation = ScreenshotAnimation()
        animation.add(shots[0])
        # The loop is held while the worker's read of the first screenshot ends: its outcome waits
        # for the loop when the second one comes.
        time.sleep(0.3)
        animation.add(shots[1])
        return await asyncio.wait_for(animation.gif(), 60)

    frames, _ = shown(asyncio.run(main())[0])
    expected = [Image.open(io.BytesIO(shot)).convert("RGB") for shot in shots]
    assert [psnr(e, f) for e, (f, _) in zip(expected, frames)] == [math.inf, math.inf]
    assert len(frames) == 2


def test_frames_a_closed_loop_left_in_flight_still_reach_the_gif_asked_on_another_loop(session):
    shots = [encoded(p) for p in session]
    # More animations than the worker pool has workers, each left with its frames in flight or
    # waiting when its loop closes (a runner driven by one asyncio.run after another).
    animations = [ScreenshotAnimation() for _ in range(6)]
    for animation in animations:
        async def hand_in(animation=animation):
            for shot in shots:
                animation.add(shot)

        asyncio.run(hand_in())

    async def ask_all():
        return [await asyncio.wait_for(animation.gif(), 60) for animation in animations]

    for gif, _ in asyncio.run(ask_all()):
        # Handed in as a burst: screenshots between the first and the newest may have gone, their
        # time with the frames kept.
        frames, _ = shown(gif)
        assert sum(delay for _, delay in frames) == 500 * len(shots)
        assert psnr(session[-1], frames[-1][0]) > 30


# ---- what a sandbox may send -------------------------------------------------------------------------


def few_colours(size=(48, 32), seed=0):
    """A picture of a few dozen colours (the GIF keeps them exactly), unlike any other of another seed."""
    picture = Image.new("RGB", size, (20, 20, 30))
    draw = ImageDraw.Draw(picture)
    for i in range(12):
        x, y = (i * 7 + seed * 5) % size[0], (i * 5 + seed * 3) % size[1]
        draw.rectangle((x, y, x + 9, y + 6), fill=((i * 40 + seed * 17) % 256, (i * 90) % 256, (seed * 60 + 30) % 256))
    return picture


def with_fixed_crcs(png):
    """`png` with every chunk's CRC made right again: damage left for the image data's own checks."""
    import struct
    import zlib

    out, at = bytearray(png[:8]), 8
    while at + 12 <= len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        body = png[at + 4:at + 8 + length]
        out += png[at:at + 8 + length] + struct.pack(">I", zlib.crc32(body))
        at += 12 + length
    return bytes(out)


def idat_at(png):
    return png.index(b"IDAT") + 4


def flipped(png, bit):
    out = bytearray(png)
    out[bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


GOOD, SECOND = encoded(few_colours(seed=1)), encoded(few_colours(seed=2))
DAMAGED = {
    # A chunk's CRC wrong: the pixels may be right, but the file is not what the sandbox made.
    "a chunk's CRC": lambda png: png[:-5] + bytes([png[-5] ^ 1]) + png[-4:],
    "the image data's CRC": lambda png: flipped(png, 8 * (idat_at(png) + 20)),
    # Checks inside the compressed stream, the chunks' CRCs made right.
    "the zlib method": lambda png: with_fixed_crcs(png[:idat_at(png)] + bytes([png[idat_at(png)] & 0xF0 | 7])
                                                   + png[idat_at(png) + 1:]),
    "a preset dictionary": lambda png: with_fixed_crcs(png[:idat_at(png) + 1] + bytes([png[idat_at(png) + 1] | 0x20])
                                                       + png[idat_at(png) + 2:]),
    "the Adler-32": lambda png: with_fixed_crcs(flipped(png, 8 * (png.index(b"IEND") - 9))),
    "the compressed rows": lambda png: with_fixed_crcs(flipped(png, 8 * (idat_at(png) + 6) + 3)),
    "cut short": lambda png: png[:len(png) // 2],
}


@pytest.mark.parametrize("damage", list(DAMAGED))
def test_a_damaged_png_is_skipped_with_a_warning_and_never_shown(damage, kit_log):
    frames, _ = shown(animated([GOOD, DAMAGED[damage](SECOND), SECOND])[0])
    assert [psnr(expected, frame) for (frame, _), expected in zip(frames, (few_colours(seed=1), few_colours(seed=2)))] \
        == [math.inf, math.inf]
    assert len(frames) == 2
    (line,) = kit_log.events("animation_frame_skipped")
    assert line["level"] == "warning" and line["reason"] == "damaged"


def test_a_damaged_first_png_gives_no_gif(kit_log):
    assert animated([DAMAGED["the compressed rows"](GOOD), SECOND]) is None
    (line,) = kit_log.events("stitch_first_frame_corrupt")
    assert line["level"] == "warning" and line["reason"] == "damaged"


@pytest.mark.parametrize("seed", range(3))
def test_no_single_bit_flip_shows_as_wrong_pixels(seed):
    """Flips all over the file (chunk lengths, types, header, compressed rows, checksums): a frame is
    the right picture or none."""
    rng = random.Random(seed)
    expected = few_colours(seed=2)
    for bit in rng.sample(range(8 * len(SECOND)), 100):
        frames, _ = shown(animated([GOOD, flipped(SECOND, bit)])[0])
        assert len(frames) == 1 or psnr(expected, frames[1][0]) == math.inf, bit


def test_a_screenshot_one_byte_off_the_one_before_is_never_taken_for_it(kit_log):
    """Unchanged screenshots are known by a hash of their bytes: one byte changed anywhere (every word of
    a block the hash reads at once, and each of the last bytes it reads one by one) makes it another
    screenshot, read and found damaged, never a repeat of the one before shown in its place."""
    assert len(GOOD) % 64 not in (0, 8)
    offsets = list(range(160)) + list(range(len(GOOD) - 24, len(GOOD)))
    shots = []
    for offset in offsets:
        shots += [flipped(GOOD, 8 * offset), GOOD]
    frames, _ = shown(animated([GOOD] + shots)[0])
    assert all(psnr(few_colours(seed=1), frame) == math.inf for frame, _ in frames)
    assert len(kit_log.events("animation_frame_skipped")) + len(kit_log.events("stitch_failed")) == len(offsets)


UNUSABLE = {
    # What a run may hand in that can become no frame: (the screenshot, the reason logged).
    "random bytes": (random.Random(7).randbytes(5000), "not_an_image"),
    "nothing": (b"", "empty"),
    "more than all animations may hold waiting": (padded_png(16 << 20, SECOND), "oversized"),
    "a damaged PNG": (DAMAGED["cut short"](SECOND), "damaged"),
    "a PNG declaring too many pixels": (png_declaring(20000, 20000), "too_large"),
}


@pytest.mark.parametrize("case", list(UNUSABLE))
def test_an_unusable_screenshot_is_skipped_with_its_reason_and_its_time_shown_before_it(case, kit_log):
    shot, reason = UNUSABLE[case]
    frames, _ = shown(animated([GOOD, shot, SECOND])[0])
    assert [(psnr(expected, frame), delay) for (frame, delay), expected in
            zip(frames, (few_colours(seed=1), few_colours(seed=2)))] == [(math.inf, 1000), (math.inf, 500)]
    (line,) = kit_log.events("animation_frame_skipped")
    assert line["level"] == "warning" and line["reason"] == reason
    # As the first screenshot: no GIF at all, saying why; a GIF that could be made says nothing.
    failures = []
    assert animated([shot, GOOD], failures) is None
    (line,) = kit_log.events("stitch_first_frame_corrupt")
    assert line["level"] == "warning" and line["reason"] == reason
    assert animated([GOOD, shot], failures) is not None
    assert failures == [{"not_an_image": "the first step screenshot is no image Pillow reads"}.get(
        reason, f"the first step screenshot could not be read ({reason})"), None]


def test_a_frame_longer_than_the_format_holds_goes_on_in_a_repeat():
    """400 s a screenshot: the first shows for its own time and a skipped one's, beyond the 655.35 s a
    GIF frame can hold."""
    frames, _ = shown(animated([GOOD, b"", SECOND], frame_duration_ms=400_000)[0])
    assert [(psnr(expected, frame), delay) for (frame, delay), expected in
            zip(frames, (few_colours(seed=1), few_colours(seed=1), few_colours(seed=2)))] \
        == [(math.inf, 655_350), (math.inf, 144_650), (math.inf, 400_000)]


@pytest.mark.parametrize(("bounds", "kept"), [
    # Every screenshot up to the bound, then every second one for half the bound more, every fourth...
    ({"_MAX_FRAMES": 4}, [0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 39]),
    # Past its bytes the GIF keeps no frame but the newest.
    ({"_MAX_BYTES": 1}, [0, 39]),
])
def test_a_long_task_s_frames_thin_out_yet_its_gif_ends_on_the_newest_and_lasts_every_screenshot(monkeypatch, bounds,
                                                                                                 kept):
    for name, value in bounds.items():
        monkeypatch.setattr(ScreenshotAnimation, name, value)
    pictures = [few_colours(seed=i) for i in range(40)]
    frames, _ = shown(animated([encoded(p) for p in pictures])[0])
    seen = [next(i for i, p in enumerate(pictures) if psnr(p, frame) == math.inf) for frame, _ in frames]
    assert seen == kept
    # Each frame shows from its screenshot until the next one kept.
    assert [delay for _, delay in frames] == [500 * (after - at) for at, after in zip(kept, kept[1:] + [40])]


BOMBS = [(20000, 20000), (65535, 65535), (89478486, 1)]


@pytest.mark.parametrize("size", BOMBS)
def test_a_png_declaring_more_pixels_than_pillow_opens_is_skipped_unread(size, kit_log):
    frames, _ = shown(animated([GOOD, png_declaring(*size), SECOND])[0])
    assert len(frames) == 2
    (line,) = kit_log.events("animation_frame_skipped")
    assert line["reason"] == "too_large"
    assert animated([png_declaring(*size), GOOD]) is None


BOUNDED_MEMORY = """
import asyncio, resource, sys, zlib
sys.path.insert(0, {tests!r})
from support.images import png_bytes, png_declaring
from tolva_computer_use.recording import ScreenshotAnimation

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

async def main(shots):
    animation = ScreenshotAnimation()
    for shot in shots:
        animation.add(shot)
        await animation.gif()
    return await animation.gif()

large = png_declaring(9000, 9000, bytes(9000 * 27001))
bombs = [png_declaring(w, h, bytes(4 << 20)) for w, h in {bombs!r}]
asyncio.run(main([png_bytes()]))
before_peak, before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, resident()
gif, _ = asyncio.run(main([png_bytes(), *bombs, png_bytes(colour=(1, 2, 3))]))
bomb_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
asyncio.run(main([large, large]))
print(bomb_peak - before_peak, resident() - before)
"""


def test_bombs_cost_no_memory_and_an_outsized_frame_s_buffers_go_back(tmp_path):
    """In a process of its own, so that its peak is its own: PNGs declaring gigabytes of pixels raise
    no peak, and after an allowed but outsized frame what the readers kept goes back."""
    import subprocess

    script = BOUNDED_MEMORY.format(tests=os.path.dirname(os.path.dirname(__file__)), bombs=BOMBS)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, check=True)
    bomb_growth, kept = map(int, out.stdout.split())
    assert bomb_growth < 64 << 20
    assert kept < 64 << 20


def crafted_column_change(height, rows, step=0xD6E8FEB86659FD93):
    """Changes (in 24-bit pixel values) of three pixels of one column, at `rows`, that leave the sum
    Σ pixel·step^(height-1-row) modulo 2^64 as it was: found by lattice reduction."""
    from fractions import Fraction

    weights = [pow(step, height - 1 - row, 1 << 64) for row in rows]
    scale = 1 << 40
    basis = [[int(i == j) for j in range(3)] + [scale * w] for i, w in enumerate(weights)]
    basis.append([0, 0, 0, scale << 64])

    def dot(u, v):
        return sum(a * b for a, b in zip(u, v))

    def orthogonal(b):
        star, mu = [], [[Fraction(0)] * len(b) for _ in b]
        for i, v in enumerate(b):
            w = [Fraction(x) for x in v]
            for j in range(i):
                mu[i][j] = Fraction(dot(v, star[j])) / dot(star[j], star[j])
                w = [a - mu[i][j] * c for a, c in zip(w, star[j])]
            star.append(w)
        return star, mu

    k = 1
    while k < len(basis):
        star, mu = orthogonal(basis)
        for j in range(k - 1, -1, -1):
            q = round(mu[k][j])
            if q:
                basis[k] = [a - q * c for a, c in zip(basis[k], basis[j])]
                star, mu = orthogonal(basis)
        if dot(star[k], star[k]) >= (Fraction(3, 4) - mu[k][k - 1] ** 2) * dot(star[k - 1], star[k - 1]):
            k += 1
        else:
            basis[k], basis[k - 1] = basis[k - 1], basis[k]
            k = max(k - 1, 1)
    for vector in basis:
        changes = vector[:3]
        if vector[3] == 0 and any(changes) and all(abs(c) < 1 << 23 for c in changes):
            assert sum(c * w for c, w in zip(changes, weights)) % (1 << 64) == 0
            return changes
    raise AssertionError("no short vector")


def test_a_few_pixels_changed_in_one_column_are_never_missed():
    """Three pixels of one column changed so that a column fingerprint made of weighted sums would not
    change: the frame shows them all the same."""
    size, column, rows = (16, 64), 5, (10, 30, 50)
    before = Image.new("RGB", size, (128, 128, 128))
    after = before.copy()
    for row, change in zip(rows, crafted_column_change(size[1], rows)):
        value = 0x808080 + change
        after.putpixel((column, row), (value >> 16 & 255, value >> 8 & 255, value & 255))
    frames, _ = shown(animated([encoded(before), encoded(after)])[0])
    assert psnr(after, frames[1][0]) == math.inf


# ---- unchanged screenshots and bursts -----------------------------------------------------------------


def test_an_unchanged_screenshot_is_known_by_its_bytes_and_gives_the_same_gif(session, monkeypatch):
    """The same bytes again are never decoded: the GIF is byte for byte the one of a screenshot of the
    same picture in other bytes, which is decoded and found unchanged."""
    shots = [encoded(p) for p in session]
    same_bytes = [shots[0], shots[1], shots[1], shots[1], shots[3]]
    same_picture = [shots[0], shots[1], png_variant(shots[1], 1), png_variant(shots[1], 2), shots[3]]
    assert animated(same_bytes) == animated(same_picture)

    # A format only Pillow reads: it opens the screenshot once.
    opened = []
    real_open = Image.open
    monkeypatch.setattr(Image, "open", lambda *a, **k: opened.append(1) or real_open(*a, **k))
    jpeg = io.BytesIO()
    session[0].save(jpeg, format="JPEG")
    frames, _ = shown(animated([jpeg.getvalue()] * 3)[0])
    assert len(opened) == 1 + 1  # the animation's own, then shown()'s
    assert [delay for _, delay in frames] == [500, 500, 500]


def references(shots):
    """How many references each screenshot has (those of the animations among them)."""
    return [sys.getrefcount(shots[i]) for i in range(len(shots))]


def test_a_burst_holds_a_few_screenshots_and_keeps_the_newest_with_all_the_time(session):
    """A hundred screenshots handed in at once: the animation holds the one being encoded, the next
    in line and the newest; the ones between go, and their time with the frames kept."""
    base = encoded(session[1])
    shots = [png_variant(base, i) for i in range(99)] + [encoded(session[3])]
    baseline = references(shots)

    async def main():
        animation = ScreenshotAnimation(frame_duration_ms=100)
        for shot in shots:
            animation.add(shot)
        del shot
        held = sum(now > before for now, before in zip(references(shots), baseline))
        return held, await animation.gif()

    held, (gif, _) = asyncio.run(main())
    assert held <= 3
    frames, _ = shown(gif)
    assert 2 <= len(frames) <= 3
    assert sum(delay for _, delay in frames) == 100 * len(shots)
    assert psnr(session[3], frames[-1][0]) > 30


def test_the_screenshots_waiting_in_all_animations_are_held_to_16_mib(session, monkeypatch, tmp_path):
    """Forty runs hand in three screenshots each at once, then a last one each as the encoder keeps
    up: while they wait at most 16 MiB of them are held, the newest beyond that parked in files; every
    GIF ends on its run's newest screenshot, both times, and shows for the time of all of them; no file
    is left."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    bases = [realistic_desktop_png(), encoded(session[1]), encoded(session[3])]
    last = encoded(session[0])
    animations = 40
    shots = [[png_variant(base, a) for base in bases] for a in range(animations)]
    flat = [s for per in shots for s in per]
    baseline = references(flat)

    async def main():
        made = [ScreenshotAnimation() for _ in range(animations)]
        for i in range(3):
            for animation, per in zip(made, shots):
                animation.add(per[i])
        held = sum(len(s) for s, now, before in zip(flat, references(flat), baseline) if now > before)
        burst = [await asyncio.wait_for(animation.gif(), 120) for animation in made]
        gifs = []
        for animation in made:
            animation.add(last)
            gifs.append(await asyncio.wait_for(animation.gif(), 120))
        return held, burst, gifs

    held, burst, gifs = asyncio.run(main())
    # What waits, and what the pool's workers are encoding.
    assert held <= (16 << 20) + (os.cpu_count() or 1) * len(bases[0])
    for (gif, _), newest, count in [*((g, session[3], 3) for g in burst), *((g, session[0], 4) for g in gifs)]:
        frames, _ = shown(gif)
        assert sum(delay for _, delay in frames) == count * 500
        assert psnr(newest, frames[-1][0]) > 30
    assert os.listdir(tmp_path) == []


def test_a_gif_asked_while_screenshots_wait_encodes_only_the_newest_of_them(session):
    """The end of a task waits for a frame or two: the screenshots still waiting then give way to the
    newest, their time going to the frame shown before them; the newest keeps its own."""
    shots = [encoded(p) for p in session]  # the desktop, a line typed, the same again, a bar painted

    async def main():
        animation = ScreenshotAnimation(frame_duration_ms=100)
        # The first is being encoded as the others come; the repeat of the second waits behind it.
        for shot in (shots[0], shots[1], shots[2], shots[3]):
            animation.add(shot)
        return await animation.gif()

    frames, _ = shown(asyncio.run(main())[0])
    assert [delay for _, delay in frames] == [300, 100]
    assert psnr(session[3], frames[1][0]) > psnr(session[1], frames[1][0])
