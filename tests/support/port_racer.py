"""Another local user's program that races servers for their ports: it watches the command lines of the
processes under the ones it is told of, and the moment one of a watched program (websockify, x11vnc)
shows a port (a number, alone or after a host and a colon), it binds 127.0.0.1 at that port and
listens, keeping whatever connects and what it sends. A server handed its port by number, chosen
before it binds, loses that race.

Run as the stranger (support/strangers.py) with the system's interpreter, its source given with -c;
it reads the PIDs whose processes it races, one a line, on its standard input (only those: the
machine's other servers, another test's among them, are not its to take). It prints "watching" once
it watches, and on SIGTERM a line of JSON: the ports it took and the connections it got, each with
the first bytes sent.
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


def under(pid, roots):
    for _ in range(64):
        if pid in roots:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
        if pid <= 1:
            return False
    return False


def main():
    signal.signal(signal.SIGTERM, stop)
    done, taken, connections, open_connections, roots = set(), {}, [], {}, set()
    told = b""
    os.set_blocking(sys.stdin.fileno(), False)
    print("watching", flush=True)
    while not stopping:
        try:
            told += os.read(sys.stdin.fileno(), 4096)
        except BlockingIOError:
            pass
        *lines, told = told.split(b"\n")
        roots.update(int(line) for line in lines if line.strip())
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
            if not under(int(entry), roots):
                continue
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
