"""What the artifact stores' URLs serve, read back as a caller reads them."""
import urllib.request
from pathlib import Path

from tolva_computer_use.artifact.local import LocalArtifact


def path_of(url):
    """The file that a local store's URL names."""
    return Path(LocalArtifact._path_from_uri(url))


def download(url):
    """(body, content type) of what a store's URL serves: a local store's file (no type), or the
    answer of an object store's presigned URL."""
    if url.startswith("file://"):
        return path_of(url).read_bytes(), None
    with urllib.request.urlopen(url, timeout=30) as answer:
        return answer.read(), answer.headers["Content-Type"]


def fetch(url):
    """The bytes that a store's URL serves."""
    return download(url)[0]
