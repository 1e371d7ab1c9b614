"""Another local user's program that races servers for their ports: it watches every process's command
line, and the moment one of a watched program (websockify, x11vnc) shows a port (a number, alone or
after a host and a colon), it binds 127.0.0.1 at that port and listens, keeping whatever connects and
what it sends. A server handed its port by number, chosen before it binds, loses that race.

Run as the stranger (support/strangers.py) with the system's interpreter, its source on standard
input: prints "watching" once it watches, and on SIGTERM a line of JSON: the ports it took and the
connections it got, each with the first bytes sent.
"""
import json
import os
import re
import select
import signal
import socket
import sys

WATCHED = {b"websockify", b"x11vnc"}
PORT = re.compile(rb"(?:^|:)(\d{1,5})$")

stopping = False


def stop(*_):
    global stopping
    stopping = True


def watched(argv):
    return any(os.path.basename(arg) in WATCHED for arg in argv[:2])


def main():
    signal.signal(signal.SIGTERM, stop)
    done, taken, connections, open_connections = set(), {}, [], {}
    print("watching", flush=True)
    while not stopping:
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or entry in done:
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if not watched(argv):
                continue  # may yet run one: read again next time
            done.add(entry)
            for arg in argv[1:]:
                found = PORT.search(arg)
                port = int(found.group(1)) if found else 0
                if 1024 <= port < 65536 and port not in taken:
                    listener = socket.socket()
                    try:
                        listener.bind(("127.0.0.1", port))
                        listener.listen(16)
                    except OSError:
                        listener.close()
                        continue
                    listener.setblocking(False)
                    taken[port] = listener
        ready, _, _ = select.select([*taken.values(), *open_connections], [], [], 0.002)
        for sock in ready:
            if sock in open_connections:
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                record = open_connections[sock]
                record["data"] += data.decode("latin-1")
                if not data or len(record["data"]) > 8192:
                    del open_connections[sock]
                    sock.close()
                continue
            with_client, _ = sock.accept()
            record = {"port": sock.getsockname()[1], "data": ""}
            connections.append(record)
            open_connections[with_client] = record
    print(json.dumps({"taken": sorted(taken), "connections": connections}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
