"""The GIF fallback: real PNG screenshots of the tests' X desktop (scrot) stitched with Pillow, and
the GIF decoded back with Pillow: its frames, their delays and colours, and its loop count."""
import asyncio
import io
import sys
import weakref
from asyncio import run

import pytest
import structlog
from PIL import Image, ImageDraw

from tolva_computer_use import recording
from tolva_computer_use.recording import ScreenshotStitcher

from support.images import png_bytes as png
from support.recording import CANARY
from support.secrets import assert_masked
from support.waiting import LoopTicks

COLOURS = [(0xCC, 0x33, 0x00), (0x33, 0x66, 0xCC), (0x2A, 0xA0, 0x55)]
POINTS = [(5, 5), (1274, 794), (426, 400)]


@pytest.fixture(scope="module")
def screenshots(x_desktop, tmp_path_factory):
    """PNG screenshots of the real desktop, its root window painted each of COLOURS in turn."""
    folder = tmp_path_factory.mktemp("screenshots")
    shots = []
    for i, colour in enumerate(COLOURS):
        x_desktop.paint(colour)
        path = folder / f"shot{i}.png"
        x_desktop.run("scrot", "--overwrite", str(path))
        shots.append(path.read_bytes())
    return shots


def frames_of(gif):
    """(RGB picture as shown, delay in ms) of every frame, the GIF's loop count and frame count."""
    image = Image.open(io.BytesIO(gif))
    assert image.format == "GIF"
    out = []
    for index in range(image.n_frames):
        image.seek(index)
        out.append((image.convert("RGB"), image.info.get("duration")))
    return out, image.info.get("loop"), image.n_frames


def test_screenshots_become_an_endless_animation_in_their_order(screenshots, kit_log):
    gif, ext = ScreenshotStitcher.stitch(screenshots)
    assert ext == "gif"
    frames, loop, count = frames_of(gif)
    assert (count, loop) == (3, 0)
    for (picture, delay), colour in zip(frames, COLOURS):
        assert picture.size == (1280, 800)
        assert delay == 500  # 50 hundredths of a second
        assert [picture.getpixel(p) for p in POINTS] == [colour] * 3
    (line,) = [r for r in kit_log.records if "stitched" in r.getMessage()]
    assert f"stitched 3 frames into {len(gif)}-byte GIF" in line.getMessage()


@pytest.mark.parametrize(("duration", "delay"), [(120, 120), (0, 0), (1005, 1000)])
def test_each_frame_shows_for_the_duration_given(duration, delay):
    gif, _ = ScreenshotStitcher.stitch([png(colour=(1, 2, 3)), png(colour=(200, 100, 0))], duration)
    frames, _, _ = frames_of(gif)
    assert [d for _, d in frames] == [delay, delay]


def test_a_bad_screenshot_after_the_first_costs_only_its_frame(screenshots, kit_log):
    gif, _ = ScreenshotStitcher.stitch([screenshots[0], b"not an image", screenshots[1]])
    frames, _, count = frames_of(gif)
    assert count == 2
    assert [picture.getpixel(POINTS[2]) for picture, _ in frames] == COLOURS[:2]
    (line,) = kit_log.events("stitch_frame_skipped")
    assert line["level"] == "debug" and "UnidentifiedImageError" in line["exception"]


def test_a_first_screenshot_that_is_not_an_image_gives_nothing(screenshots, kit_log):
    assert ScreenshotStitcher.stitch([b"\x89PNG broken", *screenshots]) is None
    (line,) = kit_log.events("stitch_first_frame_corrupt")
    assert line["level"] == "warning"
    assert kit_log.events("stitch_frame_skipped") == []


def test_a_single_screenshot_is_a_one_frame_gif(screenshots):
    gif, _ = ScreenshotStitcher.stitch(screenshots[:1])
    frames, loop, count = frames_of(gif)
    assert count == 1 and frames[0][0].getpixel(POINTS[0]) == COLOURS[0]


def test_unchanged_screenshots_still_each_take_their_frame():
    gif, _ = ScreenshotStitcher.stitch([png(colour=(9, 9, 9))] * 3 + [png(colour=(90, 9, 9))])
    frames, _, count = frames_of(gif)
    assert count == 4
    assert [d for _, d in frames] == [500] * 4
    assert [p.getpixel((30, 20)) for p, _ in frames] == [(9, 9, 9)] * 3 + [(90, 9, 9)]


def test_only_what_changed_is_redrawn_and_the_picture_stays_whole():
    first = Image.new("RGB", (200, 120), (240, 240, 240))
    second = first.copy()
    ImageDraw.Draw(second).rectangle((50, 30, 90, 60), fill=(200, 0, 0))
    shots = []
    for picture in (first, second):
        buffer = io.BytesIO()
        picture.save(buffer, format="PNG")
        shots.append(buffer.getvalue())
    gif, _ = ScreenshotStitcher.stitch(shots)
    frames, _, _ = frames_of(gif)
    shown = frames[1][0]
    assert shown.getpixel((70, 45)) == (200, 0, 0)
    assert shown.getpixel((10, 10)) == shown.getpixel((150, 100)) == (240, 240, 240)
    # The second frame's own image covers the changed region only.
    raw = Image.open(io.BytesIO(gif))
    raw.seek(1)
    assert raw.tile[0][1] == (50, 30, 91, 61)


def test_an_alpha_channel_is_dropped():
    transparent_red = png(colour=(255, 0, 0, 0), mode="RGBA")
    gif, _ = ScreenshotStitcher.stitch([transparent_red, png(colour=(0, 0, 255, 128), mode="RGBA")])
    image = Image.open(io.BytesIO(gif))
    assert "transparency" not in image.info
    frames, _, _ = frames_of(gif)
    assert [p.getpixel((1, 1)) for p, _ in frames] == [(255, 0, 0), (0, 0, 255)]


def test_a_screenshot_of_another_size_is_fitted_to_the_animation():
    gif, _ = ScreenshotStitcher.stitch([png((64, 40), (1, 1, 1)), png((128, 80), (250, 250, 0))])
    frames, _, count = frames_of(gif)
    assert count == 2 and frames[1][0].size == (64, 40) and frames[1][0].getpixel((3, 3)) == (250, 250, 0)


def test_nothing_to_stitch_is_none_without_a_word(kit_log, monkeypatch):
    assert ScreenshotStitcher.stitch([]) is None
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    assert ScreenshotStitcher.stitch([]) is None
    assert run(ScreenshotStitcher.stitch_async([])) is None
    assert kit_log.records == []


def test_without_pillow_there_is_no_gif(kit_log, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    assert recording.is_pillow_available() is False
    assert ScreenshotStitcher.stitch([png()]) is None
    (line,) = kit_log.lines()
    assert (line["event"], line["level"]) == (
        "ScreenshotStitcher: Pillow not installed \u2014 cannot stitch screenshots", "warning")
    monkeypatch.undo()
    assert recording.is_pillow_available() is True


@pytest.mark.parametrize("duration", [-10, 655360, 2.5, None])
def test_a_frame_duration_the_format_cannot_hold_gives_nothing(kit_log, duration):
    assert ScreenshotStitcher.stitch([png()], duration) is None
    (line,) = kit_log.events("stitch_failed")
    assert "frame_duration_ms" in line["exception"]


def test_what_the_stitcher_reports_is_masked(kit_log, canary):
    assert ScreenshotStitcher.stitch([png()], frame_duration_ms=f"{CANARY}ms") is None
    assert kit_log.events("stitch_failed")
    assert_masked(kit_log.text(), CANARY)


def test_an_encoding_failure_gives_nothing(kit_log, monkeypatch):
    def refuse(self, *args, **kwargs):
        raise OSError("encoder gone")

    shots = [png(), png(colour=(1, 1, 1))]
    monkeypatch.setattr(Image.Image, "save", refuse)
    assert ScreenshotStitcher.stitch(shots) is None
    (line,) = kit_log.events("stitch_failed")
    assert "encoder gone" in line["exception"]


def test_no_more_than_two_decoded_frames_are_held_however_many_screenshots(monkeypatch):
    shots = [png((320, 200), (i, 255 - i, 7)) for i in range(0, 240, 6)]
    decoded = []
    most = [0]
    convert = Image.Image.convert

    def counting_convert(self, *args, **kwargs):
        out = convert(self, *args, **kwargs)
        if args[:1] == ("RGB",):
            decoded.append(weakref.ref(out))
            most[0] = max(most[0], sum(ref() is not None for ref in decoded))
        return out

    monkeypatch.setattr(Image.Image, "convert", counting_convert)
    gif, _ = ScreenshotStitcher.stitch(shots)
    monkeypatch.undo()
    assert most[0] <= 2
    assert frames_of(gif)[2] == len(shots) == 40


def test_stitching_off_the_event_loop_gives_the_same_gif(screenshots, kit_log, canary):
    structlog.contextvars.bind_contextvars(session_id="s-41")
    try:
        async def main():
            shots = list(screenshots)
            async with LoopTicks() as ticks:
                pending = asyncio.ensure_future(ScreenshotStitcher.stitch_async(shots, 250))
                await asyncio.sleep(0)
                # The caller's list may grow meanwhile; the GIF holds the screenshots given.
                shots.append(png())
                result = await pending
            return result, ticks.count

        (gif, ext), ticks = run(main())
    finally:
        structlog.contextvars.unbind_contextvars("session_id")
    assert ticks > 1  # the loop went on while the GIF was made
    assert (gif, ext) == ScreenshotStitcher.stitch(screenshots, 250)
    frames, _, count = frames_of(gif)
    assert count == 3 and {d for _, d in frames} == {250}
    # Logged from the worker, in the caller's context.
    lines = [line for line in kit_log.lines() if "stitched 3 frames" in line["event"]]
    assert lines[0]["session_id"] == "s-41"
