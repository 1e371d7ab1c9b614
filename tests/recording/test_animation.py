"""The GIF fallback built while the task runs (ScreenshotAnimation): realistic desktop screenshots handed
in one by one, the GIF decoded back with Pillow and set against the stitcher's GIF of the same screenshots
and against the screenshots themselves (PSNR)."""
import asyncio
import io
import math
import os
import sys
import tempfile
import time

import pytest
from PIL import Image, ImageDraw

from tolva_computer_use.recording import ScreenshotAnimation, ScreenshotStitcher

from support.images import png_bytes, psnr, realistic_desktop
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


def animated(shots, **options):
    """The GIF of the screenshots, each handed in once the one before it is encoded (as a run's steps
    come when the encoder keeps up)."""
    async def main():
        animation = ScreenshotAnimation(**options)
        for shot in shots:
            animation.add(shot)
            await animation.gif()
        return await animation.gif()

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
    assert [d for _, d in ours] == [d for _, d in theirs] == [options.get("frame_duration_ms", 500)] * len(pictures)
    for (mine, _), (stitch_frame, _), picture in zip(ours, theirs, pictures):
        assert mine.size == (1280, 800)
        assert psnr(picture, mine) >= psnr(picture, stitch_frame)
        assert psnr(stitch_frame, mine) > 30


def test_a_frame_is_at_least_as_faithful_as_pillows_adaptive_palette(desktop):
    ((mine, _),), _ = shown(animated([encoded(desktop)])[0])
    pillows = desktop.convert("P", palette=Image.Palette.ADAPTIVE)
    assert psnr(desktop, mine) >= psnr(desktop, pillows)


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


def test_without_pillow_there_is_no_gif(kit_log, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    assert animated([png_bytes()]) is None
    (line,) = kit_log.lines()
    assert line["level"] == "warning" and "Pillow not installed" in line["event"]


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
    assert len(frames) == len(shots) and loop == 0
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
