"""Real pictures for the tests: what a sandbox's screenshot or a recording's frame is made of."""
import io


def png_bytes(size=(64, 40), colour=(10, 20, 30), mode="RGB"):
    """A real PNG of one colour."""
    from PIL import Image

    out = io.BytesIO()
    Image.new(mode, size, colour).save(out, format="PNG")
    return out.getvalue()
