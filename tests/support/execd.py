"""The command daemon of an OpenSandbox sandbox ("execd"), as the SDK sees it, for the suite's two
OpenSandbox set-ups: the loopback stand-in of the server (support/opensandbox_service.py) answers
these routes for each of its namespace sandboxes, and the real server's Docker runtime copies this
file into every container it makes (support/opensandbox_docker.py), where it runs as the daemon.

The routes: ping, commands as server-sent events (in the foreground: init, output, then the end as
`execution_complete` or an `error` record with the exit code; in the background: init and
`execution_complete` at once), command status and logs, interrupt, and files (upload, download, info,
delete; directories made and deleted). A "place" runs the commands and holds the files: a namespace
sandbox of the stand-in, or `Here` (the container the daemon runs in). Only the standard library is
imported at the top: in a container the daemon has Debian's python3 and the uvicorn it is shipped with.
"""
import asyncio
import codecs
import contextlib
import email.parser
import email.policy
import grp
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import time
import uuid
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import PosixPath
from urllib.parse import parse_qs, quote

# The home of a sandbox's user: the working directory of a command that names none.
HOME = "/home/user"
# The daemon's port in a sandbox.
EXECD_PORT = 44772

# The daemon's routes, under the path the server hands out for its port: (method, path pattern, route name).
DAEMON_ROUTES = [
    ("GET", r"/ping", "execd.ping"),
    ("POST", r"/command", "execd.command"),
    ("DELETE", r"/command", "execd.interrupt"),
    ("GET", r"/command/status/(?P<cid>[^/]+)", "execd.status"),
    ("GET", r"/command/(?P<cid>[^/]+)/logs", "execd.logs"),
    ("POST", r"/files/upload", "execd.upload"),
    ("GET", r"/files/download", "execd.download"),
    ("GET", r"/files/info", "execd.info"),
    ("DELETE", r"/files", "execd.delete"),
    ("POST", r"/directories", "execd.mkdir"),
    ("DELETE", r"/directories", "execd.rmdir"),
]
# How often a command's event stream says it is alive while the command is silent, as execd does.
PING_SECONDS = 3.0


def timestamp(seconds):
    return datetime.fromtimestamp(seconds, UTC).isoformat().replace("+00:00", "Z")


def error_body(code, message):
    return {"code": code, "message": message}


def millis():
    return int(time.time() * 1000)


@dataclass(frozen=True)
class Command:
    """One command a sandbox's daemon received: `line` the shell text (`argv` when it came as an
    argument vector), `envs` the command's own variables, `cwd` as asked (None when not)."""
    line: str
    argv: tuple | None
    envs: dict
    cwd: str | None
    background: bool
    timeout_ms: int | None



# ---- the daemon's commands --------------------------------------------------------------------------


def read_ready(fd, take):
    """Passes what the non-blocking output pipe `fd` holds to `take(fd, chunk)`; at its end, stops
    watching it."""
    try:
        chunk = os.read(fd, 65536)
    except BlockingIOError:
        return
    if chunk:
        take(fd, chunk)
    else:
        asyncio.get_running_loop().remove_reader(fd)


def drain(loop, fds, take):
    """Once the command has ended: what it wrote is in its pipes already, so each pipe's remaining
    bytes go to `take(fd, chunk)`, and no more (a daemon it started may keep them open for good);
    then the pipe is closed."""
    for fd in fds:
        with contextlib.suppress(OSError):
            loop.remove_reader(fd)
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            take(fd, chunk)
        os.close(fd)


class Execution:
    """One command of the daemon, started through its place's `command` (in a stand-in's sandbox:
    `nsenter` into its namespaces) in a process group of its own. Its output (both streams, in order)
    is kept for the logs route; a foreground command's also goes to its event stream. The end comes
    when the command ends, whether or not a daemon it left keeps its output open."""

    def __init__(self, sandbox, command):
        self.sandbox = sandbox
        self.command = command
        self.id = uuid.uuid4().hex
        self.started_at = time.time()
        self.finished_at = None
        self.exit_code = None
        self.error = ""
        self.output = bytearray()
        self.events = asyncio.Queue()
        self.popen = None
        self.outputs = {}
        self.decoders = {}
        self.timer = None

    @property
    def running(self):
        return self.finished_at is None

    def start(self, cwd, env):
        loop = asyncio.get_running_loop()
        argv = list(self.command.argv) if self.command.argv else ["/bin/bash", "-c", self.command.line]
        pipes = {stream: os.pipe() for stream in ("stdout", "stderr")}
        try:
            self.popen = subprocess.Popen(
                self.sandbox.command(cwd, argv), stdin=subprocess.DEVNULL, stdout=pipes["stdout"][1],
                stderr=pipes["stderr"][1], env=env, cwd="/", start_new_session=True)
        except BaseException:
            for r, _ in pipes.values():
                os.close(r)
            raise
        finally:
            for _, w in pipes.values():
                os.close(w)
        for stream, (r, _) in pipes.items():
            self.outputs[r] = stream
            self.decoders[stream] = codecs.getincrementaldecoder("utf-8")(errors="replace")
            os.set_blocking(r, False)
            loop.add_reader(r, read_ready, r, self.take)
        exited = os.pidfd_open(self.popen.pid)
        loop.add_reader(exited, self.on_exit, loop, exited)
        if self.command.timeout_ms:
            self.timer = loop.call_later(self.command.timeout_ms / 1000, self.signal, signal.SIGKILL)

    def take(self, fd, chunk):
        stream = self.outputs[fd]
        self.output.extend(chunk)
        if text := self.decoders[stream].decode(chunk):
            self.events.put_nowait((stream, text))

    def on_exit(self, loop, exited):
        loop.remove_reader(exited)
        os.close(exited)
        status = self.popen.wait()
        drain(loop, self.outputs, self.take)
        for stream in self.outputs.values():
            if text := self.decoders[stream].decode(b"", final=True):
                self.events.put_nowait((stream, text))
        if self.timer is not None:
            self.timer.cancel()
        self.finished_at = time.time()
        # Go's exit code: -1 for a process ended by a signal.
        self.exit_code = status if status >= 0 else -1
        if status > 0:
            self.error = f"exit status {status}"
        elif status < 0:
            self.error = f"signal: {signal.Signals(-status).name.removeprefix('SIG').lower()}"
        self.events.put_nowait(("end", None))

    def signal(self, sig):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.popen.pid, sig)

    def status_json(self):
        return {"id": self.id, "content": self.command.line, "running": self.running, "exit_code": self.exit_code,
                "error": self.error, "started_at": timestamp(self.started_at),
                "finished_at": timestamp(self.finished_at) if self.finished_at else None}


def event(kind, **fields):
    return {"type": kind, "timestamp": millis(), **fields}


def end_event(execution):
    if execution.exit_code == 0:
        return event("execution_complete", execution_time=int((execution.finished_at - execution.started_at) * 1000),
                     exit_code=0)
    return event("error", error={"ename": "CommandExecError", "evalue": str(execution.exit_code),
                                 "traceback": [execution.error], "exit_code": execution.exit_code})


# ---- files -------------------------------------------------------------------------------------------


def octal_digits(mode):
    """A mode as the daemon writes it: its octal digits read as a decimal number (0o755 -> 755)."""
    return int(f"{stat.S_IMODE(mode):o}")


def file_info(sandbox, path):
    host = sandbox.host_path(path)
    st = host.stat()
    owner, group = host.names()
    kind = "directory" if stat.S_ISDIR(st.st_mode) else "file"
    return {"path": sandbox.path(path), "size": st.st_size, "modified_at": timestamp(st.st_mtime),
            "created_at": timestamp(st.st_ctime), "owner": owner, "group": group,
            "mode": octal_digits(st.st_mode), "type": kind}


def apply_metadata(host, meta):
    if meta.get("mode") is not None:
        host.chmod(int(str(meta["mode"]), 8))
    if meta.get("owner") or meta.get("group"):
        host.chown(meta.get("owner") or "", meta.get("group") or "")


def upload(sandbox, content_type, body):
    """POST /files/upload: a multipart form of (metadata, file) pairs. (status, payload)."""
    if not content_type.startswith("multipart/form-data"):
        return 400, error_body("INVALID_REQUEST", "the upload is a multipart form")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        f"Content-Type: {content_type}\r\n\r\n".encode() + body)
    meta = None
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        if name == "metadata":
            meta = json.loads(data)
        elif name == "file":
            if not meta or not meta.get("path"):
                return 400, error_body("INVALID_REQUEST", "a file part comes after its metadata")
            host = sandbox.host_path(meta["path"])
            if host.is_dir():
                return 500, error_body("RUNTIME_ERROR", f"path {sandbox.path(meta['path'])} is a directory")
            host.write_bytes(data, parents=True)
            apply_metadata(host, meta)
            meta = None
    return 200, None


def attachment(name):
    """The Content-Disposition of a download of the file `name`, as the daemons' Go servers write it: the
    name quoted when it is printable ASCII, else in RFC 2231's UTF-8 form (a header carries no other
    character, and a line break in it would end the header)."""
    if all(" " <= c <= "~" for c in name) and '"' not in name and "\\" not in name:
        return f'attachment; filename="{name}"'
    return "attachment; filename*=UTF-8''" + quote(name, safe="")


def files(sandbox, route, query, headers, body):
    """The daemon's file routes: (status, JSON payload or bytes, extra headers). Blocking."""
    paths = query.get("path", [])
    try:
        if route == "execd.upload":
            status, payload = upload(sandbox, headers.get("content-type", ""), body)
            return status, payload, ()
        if route == "execd.download":
            if not paths:
                return 400, error_body("MISSING_QUERY", "missing query parameter 'path'"), ()
            host = sandbox.host_path(paths[0])
            if not host.is_file():
                return 404, error_body("FILE_NOT_FOUND", f"file not found: {sandbox.path(paths[0])}"), ()
            name = os.path.basename(sandbox.path(paths[0]))
            return 200, host.read_bytes(), (("content-type", "application/octet-stream"),
                                            ("content-disposition", attachment(name)))
        if route == "execd.info":
            infos = {}
            for path in paths:
                if not sandbox.host_path(path).exists():
                    return 404, error_body("FILE_NOT_FOUND", f"file not found: {sandbox.path(path)}"), ()
                infos[path] = file_info(sandbox, path)
            return 200, infos, ()
        if route == "execd.delete":
            for path in paths:
                host = sandbox.host_path(path)
                if host.is_dir() and not host.is_symlink():
                    return 500, error_body("RUNTIME_ERROR", f"{sandbox.path(path)} is a directory"), ()
                host.unlink(missing_ok=True)
            return 200, None, ()
        if route == "execd.mkdir":
            request = json.loads(body or b"{}")
            for path, meta in request.items():
                host = sandbox.host_path(path)
                host.mkdir(parents=True, exist_ok=True)
                apply_metadata(host, meta or {})
            return 200, None, ()
        if route == "execd.rmdir":
            for path in paths:
                sandbox.host_path(path).rmtree(ignore_errors=True)
            return 200, None, ()
    except (OSError, ValueError, KeyError) as e:
        return 500, error_body("RUNTIME_ERROR", str(e)), ()
    raise AssertionError(f"no file route {route}")

async def run_command(sandbox, raw, receive, send):
    try:
        request = json.loads(raw or b"{}")
    except ValueError:
        request = None
    if not isinstance(request, dict):
        return await respond(send, 400, error_body("INVALID_REQUEST", "error parsing request"))
    line, argv = request.get("command"), request.get("argv")
    if not (isinstance(line, str) and line.strip()) and not (isinstance(argv, list) and argv):
        return await respond(send, 400, error_body("INVALID_REQUEST", "command or argv is required"))
    envs = request.get("envs") or {}
    cwd = request.get("cwd")
    command = Command(line if isinstance(line, str) else subprocess.list2cmdline(argv),
                      tuple(argv) if isinstance(argv, list) and argv else None, dict(envs), cwd,
                      bool(request.get("background")), request.get("timeout"))
    sandbox.commands.append(command)
    workdir = sandbox.path(cwd) if cwd else HOME
    if not sandbox.host_path(workdir).is_dir():
        return await respond(send, 400, error_body("INVALID_REQUEST",
                                                   f"invalid working directory {workdir}: no such directory"))
    execution = Execution(sandbox, command)
    execution.start(workdir, sandbox.env(**envs))
    sandbox.executions[execution.id] = execution
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/event-stream"), (b"cache-control", b"no-cache"),
                            (b"x-accel-buffering", b"no")]})

    async def emit(payload):
        await send({"type": "http.response.body", "body": json.dumps(payload).encode() + b"\n\n",
                    "more_body": True})

    gone = asyncio.Event()

    async def watch():
        while (await receive())["type"] != "http.disconnect":
            pass
        gone.set()

    watcher = asyncio.ensure_future(watch())
    try:
        await emit(event("init", text=execution.id))
        if command.background:
            await emit(event("execution_complete", execution_time=int((time.time() - execution.started_at) * 1000)))
            return
        while True:
            try:
                async with asyncio.timeout(PING_SECONDS):
                    stream, text = await execution.events.get()
            except TimeoutError:
                if gone.is_set():
                    # The caller went away: the command goes with its stream, as under execd.
                    execution.signal(signal.SIGKILL)
                    return
                await emit(event("ping", text="pong"))
                continue
            if stream == "end":
                await emit(end_event(execution))
                return
            await emit(event(stream, text=text))
    finally:
        watcher.cancel()
        await send({"type": "http.response.body", "body": b"", "more_body": False})


def route_of(method, rest):
    """(route name, path parameters) of a request to the daemon, `rest` its path below the daemon's
    prefix; (None, {}) for a path that is no route."""
    for verb, pattern, name in DAEMON_ROUTES:
        if verb == method and (found := re.fullmatch(pattern, rest)):
            return name, found.groupdict()
    return None, {}


async def answer(sandbox, route, params, scope, rest, headers, receive, send, paced=None, served=None):
    """Answers one request of the daemon of `sandbox` (the place): `rest` is its path below the
    daemon's prefix, `route` and `params` what `route_of` found for it. With `paced` (bytes), a
    download goes out as `respond_paced` sends it and `served` (a list) gets its (size, bytes
    served)."""
    method = scope["method"]
    query = parse_qs(scope["query_string"].decode("latin-1"), keep_blank_values=True)
    if route is None:
        return await respond(send, 404, error_body("NOT_FOUND", f"{method} {rest} is not a route of execd"))
    if route == "execd.ping":
        if sandbox.never_ready or time.time() < sandbox.ready_at:
            return await respond(send, 503, error_body("NOT_READY", "execd is not ready"))
        return await respond_raw(send, 200, b"", [])
    if route == "execd.command":
        return await run_command(sandbox, await read_body(receive), receive, send)
    if route in ("execd.status", "execd.logs", "execd.interrupt"):
        execution_id = params.get("cid") or query.get("id", [""])[0]
        execution = sandbox.executions.get(execution_id)
        if execution is None:
            status = 404 if route == "execd.status" else 400
            return await respond(send, status, error_body("INVALID_REQUEST",
                                                          f"command {execution_id} not found"))
        if route == "execd.status":
            return await respond(send, 200, execution.status_json())
        if route == "execd.interrupt":
            execution.signal(signal.SIGTERM)
            return await respond_raw(send, 200, b"", [])
        try:
            cursor = max(int(query.get("cursor", ["0"])[0]), 0)
        except ValueError:
            cursor = 0
        chunk = bytes(execution.output[cursor:])
        return await respond_raw(send, 200, chunk, [("content-type", "text/plain; charset=utf-8"),
                                                    ("EXECD-COMMANDS-TAIL-CURSOR", str(len(execution.output)))])
    body = await read_body(receive)
    status, reply, extra = await asyncio.to_thread(files, sandbox, route, query, headers, body)
    if isinstance(reply, bytes):
        if paced and route == "execd.download" and status == 200:
            served.append((len(reply), await respond_paced(receive, send, status, reply, extra, paced)))
            return
        return await respond_raw(send, status, reply, extra)
    await respond(send, status, reply, extra)


async def read_body(receive):
    chunks = []
    while True:
        message = await receive()
        if message["type"] != "http.request":
            break
        chunks.append(message.get("body", b""))
        if not message.get("more_body"):
            break
    return b"".join(chunks)


async def respond(send, status, payload=None, headers=()):
    body = b"" if payload is None else json.dumps(payload).encode()
    extra = [("content-type", "application/json")] if payload is not None else []
    await respond_raw(send, status, body, [*extra, *headers])


async def respond_raw(send, status, body, headers):
    await send({"type": "http.response.start", "status": status,
                "headers": [(k.encode("latin-1"), str(v).encode("latin-1")) for k, v in headers]})
    await send({"type": "http.response.body", "body": body})


# How long a paced download waits, after each of its chunks, for its client to go away.
PACE_SECONDS = 10.0


async def respond_paced(receive, send, status, body, headers, chunk):
    """`body` sent `chunk` bytes at a time, each after the one before once the client has had up to
    PACE_SECONDS to go away: a client that stops reading within a chunk and closes its response is
    seen gone before the next. Gives the count of bytes handed out."""
    async def gone():
        while (await receive())["type"] != "http.disconnect":
            pass

    watch = asyncio.ensure_future(gone())
    served = 0
    try:
        await send({"type": "http.response.start", "status": status,
                    "headers": [(k.encode("latin-1"), str(v).encode("latin-1")) for k, v in headers]})
        for at in range(0, len(body), chunk):
            if at:
                await asyncio.wait([watch], timeout=PACE_SECONDS)
            if watch.done():
                return served
            await send({"type": "http.response.body", "body": body[at:at + chunk], "more_body": True})
            served += len(body[at:at + chunk])
        await send({"type": "http.response.body", "body": b""})
        return served
    finally:
        watch.cancel()


# ---- the daemon in a container ------------------------------------------------------------------------

# Runs in the working directory named by $1 and becomes the command that follows.
RUN = 'cd -- "$1" || exit 1; shift; exec "$@"'
# Where the daemon in a container writes down each command it receives, one JSON line each, for the
# tests to read: a tmpfs of the container's own, which no snapshot (a commit of the container) keeps.
COMMAND_LOG = "/dev/shm/execd-commands.jsonl"


class CommandLog(list):
    """The commands received, also written to COMMAND_LOG."""

    def append(self, command):
        super().append(command)
        with open(COMMAND_LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"line": command.line, "argv": command.argv, "envs": command.envs,
                                  "cwd": command.cwd, "background": command.background,
                                  "timeout_ms": command.timeout_ms}) + "\n")


def read_command_log(text):
    """The commands of a COMMAND_LOG's text."""
    commands = []
    for line in text.splitlines():
        record = json.loads(line)
        commands.append(Command(record["line"], tuple(record["argv"]) if record["argv"] else None, record["envs"],
                                record["cwd"], record["background"], record["timeout_ms"]))
    return commands


def _name(lookup, number):
    try:
        return lookup(number)[0]
    except KeyError:
        return str(number)


class LocalPath(PosixPath):
    """A path of the container the daemon runs in, with the operations the file routes use beyond
    `pathlib`'s (as a stand-in sandbox's paths have them, support/namespaces.py)."""

    def write_bytes(self, data, parents=False):
        if parents:
            self.parent.mkdir(parents=True, exist_ok=True)
        return super().write_bytes(data)

    def chown(self, owner, group):
        os.chown(self, pwd.getpwnam(owner).pw_uid if owner else -1, grp.getgrnam(group).gr_gid if group else -1)

    def rmtree(self, ignore_errors=False):
        shutil.rmtree(self, ignore_errors=ignore_errors)

    def names(self):
        """The names of the file's owner and group."""
        st = self.stat()
        return _name(pwd.getpwuid, st.st_uid), _name(grp.getgrgid, st.st_gid)


class Here:
    """The container the daemon runs in, as the place of its commands and files."""

    never_ready = False
    ready_at = 0.0

    def __init__(self):
        self.commands = CommandLog()
        self.executions = {}

    def path(self, path):
        return os.path.normpath(path if path.startswith("/") else f"{HOME}/{path}")

    def host_path(self, path):
        return LocalPath(self.path(path))

    def env(self, **extra):
        return {**os.environ, "HOME": HOME, **extra}

    def command(self, cwd, argv):
        return ["/bin/bash", "-c", RUN, "run", cwd, *argv]


async def pipe(reader, writer):
    try:
        while chunk := await reader.read(65536):
            writer.write(chunk)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        with contextlib.suppress(Exception):
            writer.close()


async def front(reader, writer, inner_port):
    """One connection to the daemon's port. The server hands out `<host>:<port>/proxy/<n>` for port n
    of the container: a request under /proxy/<n> for another port than the daemon's goes, path
    rewritten and the connection relayed as it is (a WebSocket upgrade too), to that port on the
    container's loopback; anything else to the daemon's routes."""
    try:
        head = await reader.readuntil(b"\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    port = inner_port
    parts = head.split(b" ")
    if len(parts) == 3 and (m := re.fullmatch(rb"/proxy/(\d+)(/.*)?", parts[1])) and int(m.group(1)) != EXECD_PORT:
        port = int(m.group(1))
        head = b" ".join((parts[0], m.group(2) or b"/", parts[2]))
    try:
        inner_reader, inner_writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
        with contextlib.suppress(ConnectionError):
            await writer.drain()
        writer.close()
        return
    inner_writer.write(head)
    await asyncio.gather(pipe(reader, inner_writer), pipe(inner_reader, writer))


def container_app(place):
    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        rest = scope["path"]
        if m := re.fullmatch(rf"/proxy/{EXECD_PORT}(/.*)?", rest):
            rest = m.group(1) or "/"
        rest = rest.rstrip("/") or "/"
        route, params = route_of(scope["method"], rest)
        await answer(place, route, params, scope, rest, headers, receive, send)
    return app


async def serve_container(port):
    import socket

    import uvicorn

    inner = socket.socket()
    inner.bind(("127.0.0.1", 0))
    inner.listen(128)
    inner_port = inner.getsockname()[1]
    # The container's execd keeps an idle connection open longer than the SDK's pool keeps it (30 s): with
    # uvicorn's 5 s, a command the SDK sends on a pooled connection just as the stand-in closes it fails
    # to read its answer, a failure the container itself does not bring about.
    config = uvicorn.Config(container_app(Here()), interface="asgi3", lifespan="off", http="h11", ws="none",
                            log_level="warning", access_log=False, proxy_headers=False, timeout_keep_alive=600)
    server = uvicorn.Server(config)
    outer = await asyncio.start_server(lambda r, w: front(r, w, inner_port), "0.0.0.0", port)
    async with outer:
        await server.serve(sockets=[inner])


if __name__ == "__main__":
    asyncio.run(serve_container(EXECD_PORT))
