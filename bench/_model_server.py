"""The benchmarks' loopback model service: a minimal HTTP/1.1 server with keep-alive, run in a process
of its own so it takes no time from the measured one. Each request's body goes to `respond`, whose
bytes are the JSON answer's payload. Sockets set TCP_NODELAY: without it every answer can wait for a
delayed acknowledgement (~40 ms), which would hide the kit's own cost."""
import asyncio
import socket


def json_response(payload):
    """An HTTP 200 answer carrying the JSON `payload` (bytes)."""
    return b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % len(payload) + payload


def serve(port_out, respond):
    """Serves on a loopback port sent through `port_out` until the process ends; `respond(body)` gives
    each answer's whole bytes (`json_response`)."""

    async def handle(reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                line = await reader.readline()
                if not line:
                    return
                size = 0
                while (h := await reader.readline()) not in (b"\r\n", b""):
                    if h[:15].lower() == b"content-length:":
                        size = int(h[15:])
                writer.write(respond(await reader.readexactly(size)))
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        port_out.send(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())
