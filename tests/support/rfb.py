"""What a VNC server (RFB, RFC 6143) asks of a viewer before it shows the desktop, read as any viewer
reads it: over a plain TCP connection, or through the WebSocket of a noVNC live view.

`security_types` is the list of security types the server offers after the version handshake: 1 is
None (the desktop at once), 2 is VNC authentication (a password); an empty list means the server
refused the connection outright.
"""
import asyncio
import socket
from urllib.parse import parse_qsl, urlsplit

NONE = 1
VNC_AUTHENTICATION = 2
SECONDS = 10


def _types(read, write):
    version = read(12)
    assert version.startswith(b"RFB "), version
    write(b"RFB 003.008\n")
    (count,) = read(1)
    return list(read(count))


def security_types(host, port):
    """The security types the VNC server at host:port offers."""
    with socket.create_connection((host, port), timeout=SECONDS) as conn:
        def read(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise ConnectionError(f"the server closed after {data!r}")
                data += chunk
            return data
        return _types(read, conn.sendall)


def security_types_through_live_view(url, address=None):
    """The security types the VNC server behind a noVNC live view offers, asked through the WebSocket
    that the view's page opens (at its `path` parameter, "websockify" by default), without any
    password the address may carry. `address`: a loopback (host, port) that relays to the view's
    server, asked instead of the address's own host."""
    import aiohttp

    parts = urlsplit(url)
    path = dict(parse_qsl(parts.query)).get("path", "websockify")
    if address is None:
        socket_url = f"{'wss' if parts.scheme == 'https' else 'ws'}://{parts.netloc}/{path}"
    else:
        socket_url = f"ws://{address[0]}:{address[1]}/{path}"

    async def ask():
        async with aiohttp.ClientSession() as session, session.ws_connect(
                socket_url, protocols=("binary",), timeout=aiohttp.ClientWSTimeout(ws_receive=SECONDS)) as ws:
            buffered = bytearray()

            async def read(n):
                while len(buffered) < n:
                    buffered.extend(await ws.receive_bytes())
                data = bytes(buffered[:n])
                del buffered[:n]
                return data

            version = await read(12)
            assert version.startswith(b"RFB "), version
            await ws.send_bytes(b"RFB 003.008\n")
            (count,) = await read(1)
            return list(await read(count))

    return asyncio.run(asyncio.wait_for(ask(), SECONDS * 2))


if __name__ == "__main__":
    # As another user's program (support/strangers.py): the offered types, as a line of JSON.
    import json
    import sys

    print(json.dumps(security_types(sys.argv[1], int(sys.argv[2]))))
