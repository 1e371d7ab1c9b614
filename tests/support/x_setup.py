"""What a local X server answers a client that opens a connection to it, read as any X client reads
it: the connection setup (the X protocol's first request, with or without an MIT-MAGIC-COOKIE-1)
sent on the display's Unix socket in the file system (/tmp/.X11-unix/X<n>) or on its abstract socket
of the same name, which a client reaches whatever the file's permissions.

`answers` gives, for each socket, what the server said: "accepted", "refused: <its reason>", or
"authenticate" (it asks for more).
"""
import socket
import struct

SECONDS = 10
COOKIE_PROTOCOL = b"MIT-MAGIC-COOKIE-1"
SOCKETS = {"file": "/tmp/.X11-unix/X{}", "abstract": "\0/tmp/.X11-unix/X{}"}


def _padded(data):
    return data + b"\0" * (-len(data) % 4)


def _read(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the X server closed the connection before answering")
        data += chunk
    return data


def answer(address, cookie=None):
    """The server's answer on the Unix socket at `address` to a connection setup with `cookie`
    (bytes), or with no authorization at all."""
    name, data = (COOKIE_PROTOCOL, cookie) if cookie is not None else (b"", b"")
    setup = struct.pack("<cxHHHHxx", b"l", 11, 0, len(name), len(data)) + _padded(name) + _padded(data)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(SECONDS)
        conn.connect(address)
        conn.sendall(setup)
        status, reason_length = _read(conn, 2)
        if status == 1:
            return "accepted"
        if status == 2:
            return "authenticate"
        _, _, length = struct.unpack("<HHH", _read(conn, 6))
        reason = _read(conn, length * 4)[:reason_length]
        return "refused: " + reason.decode(errors="replace").strip()


def answers(display_number, cookie=None):
    """What the server of the display :`display_number` answers on each of its local sockets."""
    return {kind: answer(path.format(display_number), cookie) for kind, path in SOCKETS.items()}


if __name__ == "__main__":
    # As another user's program (support/strangers.py): the answers, as a line of JSON; the cookie,
    # when there is one, in hexadecimal in X_COOKIE_HEX.
    import json
    import os
    import sys

    held = os.environ.get("X_COOKIE_HEX")
    print(json.dumps(answers(int(sys.argv[1]), bytes.fromhex(held) if held else None)))
