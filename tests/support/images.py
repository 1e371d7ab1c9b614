"""Real pictures for the tests: what a sandbox's screenshot or a recording's frame is made of."""
import io


def png_bytes(size=(64, 40), colour=(10, 20, 30), mode="RGB"):
    """A real PNG of one colour."""
    from PIL import Image

    out = io.BytesIO()
    Image.new(mode, size, colour).save(out, format="PNG")
    return out.getvalue()


def realistic_desktop(seed=1280):
    """A 1280x800 RGB picture like a real desktop screenshot (a real one's PNG is about 1 MB): a
    photo-like wallpaper (smooth colour clouds over gradients, with sensor-like noise) and three
    terminal-like windows full of text. Seeded, so every call gives the same picture."""
    import random

    from PIL import Image, ImageDraw, ImageFilter

    rng = random.Random(seed)
    size = (1280, 800)
    # Clouds: a small random picture, blurred and scaled up, over two crossing gradients.
    clouds = Image.frombytes("RGB", (40, 25), rng.randbytes(40 * 25 * 3)).resize(size, Image.Resampling.BICUBIC)
    clouds = clouds.filter(ImageFilter.GaussianBlur(24))
    across = Image.linear_gradient("L").rotate(90).resize(size)
    down = Image.linear_gradient("L").resize(size)
    wallpaper = Image.blend(clouds, Image.merge("RGB", (across, down, across.transpose(0))), 0.45)
    noise = Image.frombytes("RGB", size, rng.randbytes(size[0] * size[1] * 3))
    wallpaper = Image.blend(wallpaper, noise, 0.08)
    draw = ImageDraw.Draw(wallpaper)
    draw.rectangle((0, 772, 1280, 800), fill=(32, 33, 38))
    words = ["ls", "-la", "cd", "src", "make", "git", "status", "python3", "error:", "ok", "build", "/home/user",
             "42", "tolva", "$", "grep", "-rn", "done", "Compiling", "warning"]
    for x0, y0, w, h, fg in ((40, 40, 540, 340, (200, 230, 200)), (600, 250, 580, 380, (235, 235, 235)),
                             (120, 470, 440, 250, (120, 210, 250))):
        draw.rectangle((x0, y0, x0 + w, y0 + h), fill=(24, 26, 30), outline=(90, 90, 96))
        draw.rectangle((x0, y0, x0 + w, y0 + 22), fill=(58, 60, 68))
        draw.text((x0 + 10, y0 + 5), "user@sandbox: ~", fill=(220, 220, 220))
        for line in range(y0 + 30, y0 + h - 12, 14):
            text = " ".join(rng.choice(words) for _ in range(rng.randint(2, w // 40)))
            draw.text((x0 + 8, line), text, fill=fg)
    return wallpaper


def realistic_desktop_png(seed=1280):
    """realistic_desktop() as the PNG a sandbox's screenshot would be."""
    out = io.BytesIO()
    realistic_desktop(seed).save(out, format="PNG")
    return out.getvalue()


def psnr(a, b):
    """The peak signal-to-noise ratio of picture `b` against picture `a` (Pillow pictures of one size), in dB."""
    import math

    from PIL import ImageChops, ImageStat

    stat = ImageStat.Stat(ImageChops.difference(a.convert("RGB"), b.convert("RGB")))
    mse = sum(stat.sum2) / (a.size[0] * a.size[1] * 3)
    return math.inf if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def png_chunk(kind, data):
    """One PNG chunk, its CRC-32 right."""
    import struct
    import zlib

    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_declaring(width, height, data=b"\x00" * 64):
    """A well-formed PNG file whose header declares `width` x `height` RGB pixels, with `data`
    (however little) as its compressed rows: a decompression bomb when the size is large."""
    import struct
    import zlib

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(data))
            + png_chunk(b"IEND", b""))


def png_variant(png, tag):
    """The same picture as `png` in other bytes: a text chunk carrying `tag` before IEND."""
    return png[:-12] + png_chunk(b"tEXt", b"Comment\x00" + str(tag).encode()) + png[-12:]


def damaged_pngs(png):
    """What may become of a PNG on its way, by name: cut in half, a bit of its image data flipped (its
    chunk's CRC then wrong), more bytes after its end."""
    data = png.index(b"IDAT") + 4
    flipped = bytearray(png)
    flipped[data + 1] ^= 0x10
    return {"cut in half": png[:len(png) // 2], "image data changed": bytes(flipped),
            "bytes after its end": png + b"\x00" * 8}


def padded_png(size, png=None):
    """A real PNG of at least `size` bytes: a text chunk of that many carried before its end."""
    png = png or png_bytes()
    return png[:-12] + png_chunk(b"tEXt", b"Comment\x00" + b"a" * size) + png[-12:]
