"""A loopback stand-in of an OpenSandbox server, for the tests of the OpenSandbox sandbox provider.

The real, unmodified SDK (`opensandbox`) talks to it as it talks to an OpenSandbox server: point
OPEN_SANDBOX_DOMAIN at `service.url`, set OPEN_SANDBOX_API_KEY to `service.api_key` and
OPENSANDBOX_DISABLE_METRICS=1 (the `opensandbox_service` fixture does). One server on 127.0.0.1
answers both:

- the lifecycle API under /v1, JSON with the key in the OPEN-SANDBOX-API-KEY header (401 without it):
  sandboxes (create from an image or a snapshot, get, list by state and metadata in pages, delete,
  pause, resume, renew-expiration, endpoints) and snapshots (create, get, list, delete);
- the command daemon of each sandbox ("execd") under /execd/<sandbox id>, which is the endpoint the
  lifecycle API hands out for the daemon's port 44772: ping, commands as server-sent events (in the
  foreground: init, output, then the end as `execution_complete` or an `error` record with the exit
  code; in the background: init and `execution_complete` at once), command status and logs,
  interrupt, and files (upload, download, info, delete; directories made and deleted).

Any other port's endpoint is `127.0.0.1:<port>`, a loopback relay that connects, connection by
connection, to that port inside the sandbox (as a server in host network mode answers): the live
view's noVNC on 6080 opens in a browser and with urllib.

Sandboxes are real (support/namespaces.py): commands run in namespaces of their own, on the host's
programs with noVNC at /opt/novnc and placeholders of `dbus-launch` and `startxfce4` first on PATH
(support/opensandbox_image), so that Xvfb, x11vnc, websockify and xdotool really run, and tests read
their effect with `run` and `screenshot`. A snapshot is a copy of the sandbox's home; a sandbox made
from it starts with that home.

Tests steer failures per route (`fail`, `hold`), snapshots' outcome (`end_snapshots`) and images
(`add_image`: tools left out, a daemon that never gets ready), and read what happened: `requests`,
`sandboxes()`, `snapshots()`, `commands(id)`.
"""
import asyncio
import codecs
import contextlib
import email.parser
import email.policy
import grp
import json
import math
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import uuid
from collections import defaultdict, deque
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path
from urllib.parse import parse_qs, parse_qsl

from support import namespaces
from support.namespaces import HOME, Image, NamespaceSandbox, connect_inside, relay
from support.waiting import SETTLE_SECONDS, Gate, wait_until

EXECD_PORT = 44772
API_KEY_HEADER = "open-sandbox-api-key"
# The desktop image: the host's programs, placeholders of the session's launchers first on PATH,
# Debian's noVNC at /opt/novnc.
IMAGE = Image(Path(__file__).resolve().parent / "opensandbox_image" / "bin", "/opt/novnc")
# The host programs a sandbox needs: the namespaces, and what the provider runs inside.
TOOLS = ("unshare", "nsenter", "ip", "python3", "sh", "bash", "nohup", "env", "test", "mkdir", "chmod", "rm",
         "tail", "sync", "base64", "pgrep", "nc", "Xvfb", "xdpyinfo", "openbox", "xprop", "x11vnc", "websockify",
         "xdotool", "scrot")
# Lifecycle routes: (method, path pattern, route name).
ROUTES = [
    ("POST", r"/v1/sandboxes", "create"),
    ("GET", r"/v1/sandboxes", "list"),
    ("GET", r"/v1/sandboxes/(?P<id>[^/]+)", "get"),
    ("DELETE", r"/v1/sandboxes/(?P<id>[^/]+)", "kill"),
    ("POST", r"/v1/sandboxes/(?P<id>[^/]+)/pause", "pause"),
    ("POST", r"/v1/sandboxes/(?P<id>[^/]+)/resume", "resume"),
    ("POST", r"/v1/sandboxes/(?P<id>[^/]+)/renew-expiration", "renew"),
    ("GET", r"/v1/sandboxes/(?P<id>[^/]+)/endpoints/(?P<port>[^/]+)", "endpoint"),
    ("POST", r"/v1/sandboxes/(?P<id>[^/]+)/snapshots", "snapshot"),
    ("GET", r"/v1/snapshots", "list_snapshots"),
    ("GET", r"/v1/snapshots/(?P<id>[^/]+)", "get_snapshot"),
    ("DELETE", r"/v1/snapshots/(?P<id>[^/]+)", "delete_snapshot"),
]
# The daemon's routes, under /execd/<sandbox id>: (method, path pattern, route name).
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
ERROR_CODES = {400: "SANDBOX::INVALID_PARAMETER", 401: "INVALID_API_KEY", 403: "SANDBOX::FORBIDDEN",
               404: "SANDBOX::NOT_FOUND", 409: "SANDBOX::CONFLICT", 429: "SANDBOX::RATE_LIMITED",
               500: "SANDBOX::INTERNAL_ERROR", 502: "SANDBOX::BAD_GATEWAY", 503: "SANDBOX::UNAVAILABLE",
               504: "SANDBOX::GATEWAY_TIMEOUT"}
# How often a command's event stream says it is alive while the command is silent, as execd does.
PING_SECONDS = 3.0


def missing_tools():
    """What a sandbox needs from the host and the host lacks (scripts/bootstrap installs all of it)."""
    return namespaces.missing_tools(TOOLS)


def known(route):
    if route in {name for _, _, name in ROUTES} or route in {name for _, _, name in DAEMON_ROUTES}:
        return
    raise ValueError(f"{route!r} is no route of the OpenSandbox stand-in")


def timestamp(seconds):
    return datetime.fromtimestamp(seconds, UTC).isoformat().replace("+00:00", "Z")


def parse_time(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def error_body(code, message):
    return {"code": code, "message": message}


def millis():
    return int(time.time() * 1000)


@dataclass(frozen=True)
class Request:
    """One lifecycle request as it arrived: `route` is its name ("create", "list", ...; None for a
    path the server does not know), `query` the parsed query, `body` the parsed JSON body."""
    method: str
    path: str
    query: dict
    route: str | None
    body: object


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


@dataclass(frozen=True)
class ImageOptions:
    """How sandboxes of an image differ from the plain desktop image: `hidden_tools` (names in
    /usr/bin) are not on their PATH; with `never_ready` their daemon never answers its ping."""
    hidden_tools: tuple = ()
    never_ready: bool = False


@dataclass
class Snapshot:
    """A snapshot: its id, the sandbox it was taken of and that sandbox's image, its state
    ("Creating", "Ready", "Failed") and how many more gets report "Creating"."""
    snapshot_id: str
    sandbox_id: str
    image: str
    name: str | None
    created_at: float
    state: str = "Creating"
    reason: str = "snapshot_accepted"
    message: str = "Snapshot creation accepted."
    changed_at: float = 0.0
    polls_left: int = 0
    outcome: str | None = "Ready"
    copied: bool = False


@dataclass
class Fault:
    status: int | None = None
    times: int = 1
    cut: bool = False
    delay: float = 0.0
    after_effect: bool = False
    code: str | None = None
    message: str | None = None
    headers: tuple = ()
    gate: Gate | None = None


@dataclass
class Sandbox(NamespaceSandbox):
    """One sandbox: its namespaces (support/namespaces.py), its daemon's commands and what the
    lifecycle API knows of it; `source_image` is the image it runs (its snapshot's, when made
    from one)."""
    sandbox_id: str
    image_uri: str | None
    snapshot_id: str | None
    directory: Path
    metadata: dict
    env_vars: dict
    entrypoint: list
    source_image: str = ""
    hidden_tools: tuple = ()
    never_ready: bool = False
    created_at: float = field(default_factory=time.time)
    expires_at: float | None = None
    state: str = "Running"
    changed_at: float = field(default_factory=time.time)
    init: subprocess.Popen | None = None
    init_pid: int = 0
    commands: list = field(default_factory=list)
    executions: dict = field(default_factory=dict)
    relays: dict = field(default_factory=dict)
    timer: asyncio.TimerHandle | None = None
    image: Image = IMAGE

    def transition(self, state):
        self.state = state
        self.changed_at = time.time()


# ---- the daemon's commands --------------------------------------------------------------------------


class Execution:
    """One command of the daemon, started through `nsenter` into the sandbox's namespaces in a process
    group of its own. Its output (both streams, in order) is kept for the logs route; a foreground
    command's also goes to its event stream. The end comes when the command ends, whether or not a
    daemon it left keeps its output open."""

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
            loop.add_reader(r, self.on_output, r)
        exited = os.pidfd_open(self.popen.pid)
        loop.add_reader(exited, self.on_exit, loop, exited)
        if self.command.timeout_ms:
            self.timer = loop.call_later(self.command.timeout_ms / 1000, self.signal, signal.SIGKILL)

    def take(self, fd, chunk):
        stream = self.outputs[fd]
        self.output.extend(chunk)
        if text := self.decoders[stream].decode(chunk):
            self.events.put_nowait((stream, text))

    def on_output(self, fd):
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return
        if chunk:
            self.take(fd, chunk)
        else:
            asyncio.get_running_loop().remove_reader(fd)

    def on_exit(self, loop, exited):
        loop.remove_reader(exited)
        os.close(exited)
        status = self.popen.wait()
        # What the command wrote before it ended is in the pipes already: take it, and no more (a
        # daemon it started may keep them open for good).
        for fd, stream in self.outputs.items():
            with contextlib.suppress(OSError):
                loop.remove_reader(fd)
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                self.take(fd, chunk)
            if text := self.decoders[stream].decode(b"", final=True):
                self.events.put_nowait((stream, text))
            os.close(fd)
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


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def octal_digits(mode):
    """A mode as the daemon writes it: its octal digits read as a decimal number (0o755 -> 755)."""
    return int(f"{stat.S_IMODE(mode):o}")


def file_info(sandbox, path):
    st = sandbox.host_path(path).stat()
    kind = "directory" if stat.S_ISDIR(st.st_mode) else "file"
    return {"path": sandbox.path(path), "size": st.st_size, "modified_at": timestamp(st.st_mtime),
            "created_at": timestamp(st.st_ctime), "owner": user_name(st.st_uid), "group": group_name(st.st_gid),
            "mode": octal_digits(st.st_mode), "type": kind}


def apply_metadata(host, meta):
    if meta.get("mode") is not None:
        os.chmod(host, int(str(meta["mode"]), 8))
    if meta.get("owner") or meta.get("group"):
        uid = pwd.getpwnam(meta["owner"]).pw_uid if meta.get("owner") else -1
        gid = grp.getgrnam(meta["group"]).gr_gid if meta.get("group") else -1
        os.chown(host, uid, gid)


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
            host.parent.mkdir(parents=True, exist_ok=True)
            host.write_bytes(data)
            apply_metadata(host, meta)
            meta = None
    return 200, None


# ---- the service -------------------------------------------------------------------------------------


class OpenSandboxService:
    """The stand-in (see the module's description). `start()` it, `close()` it at the end."""

    def __init__(self, root):
        self.root = Path(root)
        self.api_key = f"osb-{secrets.token_hex(20)}"
        self.requests = []
        self._sandboxes = {}
        self._snapshots = {}
        self._commands = {}
        self._images = {}
        self._faults = defaultdict(deque)
        self._gates = []
        self._snapshot_end = ("Ready", 1)
        # Lifecycle requests being answered: a kill of all waits for them (a create let go by
        # `reset` may still be making its sandbox).
        self._answering = 0
        self._lock = threading.RLock()
        self._loop = None
        self._server = None
        self._thread = None
        # Every sandbox holds the read end: when this process ends, however it ends, so do they.
        self._lifeline, self._lifeline_end = os.pipe()

    # -- running

    def start(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        self.port = listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        (self.root / "sandboxes").mkdir(parents=True, exist_ok=True)
        (self.root / "snapshots").mkdir(parents=True, exist_ok=True)
        self._thread = threading.Thread(target=asyncio.run, args=(self._serve(listener),), name="opensandbox-service",
                                        daemon=True)
        self._thread.start()
        wait_until(lambda: (self._server is not None and self._server.started) or not self._thread.is_alive(),
                   "the OpenSandbox stand-in to listen")
        if not self._thread.is_alive():
            raise RuntimeError("the OpenSandbox stand-in did not start")
        return self

    async def _serve(self, listener):
        import uvicorn

        self._loop = asyncio.get_running_loop()
        config = uvicorn.Config(self._app, interface="asgi3", lifespan="off", http="h11", ws="none",
                                log_level="warning", access_log=False, proxy_headers=False,
                                timeout_graceful_shutdown=2)
        self._server = uvicorn.Server(config)
        await self._server.serve(sockets=[listener])

    def _call(self, coroutine, timeout=SETTLE_SECONDS * 2):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def close(self):
        """Kills every sandbox and stops the server."""
        if self._thread is not None and self._thread.is_alive() and self._server is not None:
            self.reset()
            self._call(self._kill_all(()))
            self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(SETTLE_SECONDS)
            self._thread = None
            for fd in (self._lifeline, self._lifeline_end):
                os.close(fd)

    # -- what tests steer

    def add_image(self, uri, hidden_tools=(), never_ready=False):
        """Sandboxes made from image `uri` lack `hidden_tools` (names in /usr/bin, e.g. "xdotool"),
        and with `never_ready` their daemon answers its ping 503 for good. Any other image is the
        plain desktop image."""
        with self._lock:
            self._images[uri] = ImageOptions(tuple(hidden_tools), never_ready)

    def fail(self, route, status=None, *, times=1, cut=False, delay=0.0, after_effect=False, code=None,
             message=None, headers=None):
        """Answers the next `times` requests of `route` with `status` and the server's JSON error body
        (`code` and `message` in it, `headers` added), or, with `cut`, closes the connection without
        an answer. `delay` seconds pass first (alone, the request then goes on as usual: a delay
        beyond the client's request time-out). With `after_effect` the request takes effect first
        (a create makes its sandbox) and the answer fails after. Lifecycle routes: create, list,
        get, kill, pause, resume, renew, endpoint, snapshot, list_snapshots, get_snapshot,
        delete_snapshot; the daemon's: execd.ping, execd.command, execd.interrupt, execd.status,
        execd.logs, execd.upload, execd.download, execd.info, execd.delete, execd.mkdir, execd.rmdir."""
        if status is None and not cut and not delay:
            raise ValueError("fail() takes a status, cut=True or a delay")
        if status is not None and cut:
            raise ValueError("fail() takes either a status or cut=True")
        known(route)
        with self._lock:
            self._faults[route].append(Fault(status, times, cut, float(delay), after_effect, code, message,
                                             tuple((headers or {}).items())))

    def hold(self, route):
        """Holds the next request of `route` until the returned gate is released; it then goes on as
        usual (a held create makes its sandbox even if its caller gave up)."""
        known(route)
        gate = Gate()
        with self._lock:
            self._faults[route].append(Fault(gate=gate))
            self._gates.append(gate)
        return gate

    def end_snapshots(self, state="Ready", polls=1):
        """How the snapshots created from now on end: the first `polls` gets of each report
        "Creating", the next ones `state` ("Ready" or "Failed"); with state None they never end.
        `reset` puts back "Ready" after one poll."""
        if state not in ("Ready", "Failed", None):
            raise ValueError(f"a snapshot ends Ready or Failed (or never), not {state!r}")
        with self._lock:
            self._snapshot_end = (state, int(polls))

    def reset(self):
        """Drops the failures not yet used, lets every held request go on, starts a new request log,
        and puts back how snapshots end and the plain images."""
        with self._lock:
            self.requests = []
            for gate in self._gates:
                gate.release()
            self._gates.clear()
            self._faults.clear()
            self._images.clear()
            self._snapshot_end = ("Ready", 1)

    def kill_all(self, keep=()):
        """Kills every sandbox but those in `keep`."""
        self._call(self._kill_all(set(keep)))

    def delete_snapshots(self, keep=()):
        """Deletes every snapshot but those in `keep`."""
        with self._lock:
            doomed = [i for i in self._snapshots if i not in keep]
            for snapshot_id in doomed:
                del self._snapshots[snapshot_id]
        for snapshot_id in doomed:
            shutil.rmtree(self.root / "snapshots" / snapshot_id, ignore_errors=True)

    # -- what tests read

    def sandboxes(self):
        """The sandboxes alive (running or paused): {id: metadata}."""
        with self._lock:
            return {i: dict(s.metadata) for i, s in self._sandboxes.items()}

    def state(self, sandbox_id):
        """"Running", "Paused", or None once the sandbox is gone."""
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
            return sandbox.state if sandbox else None

    def snapshots(self):
        """{snapshot id: Snapshot}."""
        with self._lock:
            return dict(self._snapshots)

    def commands(self, sandbox_id):
        """Every command the sandbox's daemon received, in order (also once the sandbox is gone)."""
        with self._lock:
            return list(self._commands.get(sandbox_id, ()))

    def run(self, sandbox_id, cmd, timeout=SETTLE_SECONDS):
        """Runs a shell command inside the sandbox (in its home, DISPLAY=:0): (exit code, stdout).
        A background process it leaves must not keep the output open (redirect it)."""
        return self._live(sandbox_id).run(cmd, timeout, DISPLAY=":0")

    def screenshot(self, sandbox_id):
        """The sandbox's screen (display :0) as PNG bytes."""
        sandbox = self._live(sandbox_id)
        name = f"screen-{secrets.token_hex(4)}.png"
        code, _ = sandbox.run(f"scrot --overwrite /tmp/{name}", DISPLAY=":0")
        shot = sandbox.directory / "tmp" / name
        try:
            if code != 0:
                raise AssertionError(f"scrot failed in sandbox {sandbox_id}")
            return shot.read_bytes()
        finally:
            shot.unlink(missing_ok=True)

    def _live(self, sandbox_id):
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
        if sandbox is None:
            raise KeyError(f"no sandbox {sandbox_id} is alive")
        return sandbox

    # -- the HTTP server

    async def _app(self, scope, receive, send):
        if scope["type"] != "http":
            return
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        if scope["path"].startswith("/execd/"):
            await self._daemon(scope, receive, send, headers)
        else:
            self._answering += 1
            try:
                await self._lifecycle(scope, receive, send, headers)
            finally:
                self._answering -= 1

    def _take_fault(self, route):
        with self._lock:
            faults = self._faults.get(route)
            if not faults:
                return None
            fault = faults[0]
            fault.times -= 1
            if fault.times <= 0:
                faults.popleft()
            return fault

    async def _before(self, fault):
        """What a fault does before the request is answered; False when nothing is left of it."""
        if fault.gate is not None:
            await fault.gate.passed()
            return False
        if fault.delay:
            await asyncio.sleep(fault.delay)
        return fault.status is not None or fault.cut

    async def _answer_fault(self, fault, receive, send):
        if fault.cut:
            # No answer at all: the connection closes under the request.
            send.__self__.transport.close()
            while (await receive())["type"] != "http.disconnect":
                pass
            return
        code = fault.code or ERROR_CODES.get(fault.status, "SANDBOX::UNKNOWN_ERROR")
        await respond(send, fault.status, error_body(code, fault.message or f"injected failure {fault.status}"),
                      fault.headers)

    async def _lifecycle(self, scope, receive, send, headers):
        method, path = scope["method"], scope["path"].rstrip("/") or "/"
        route, params, handler = None, {}, None
        for verb, pattern, name in ROUTES:
            if verb == method and (m := re.fullmatch(pattern, path)):
                route, params, handler = name, m.groupdict(), getattr(self, f"_{name}")
                break
        query = parse_qs(scope["query_string"].decode("latin-1"), keep_blank_values=True)
        raw = await read_body(receive)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        with self._lock:
            self.requests.append(Request(method, path, query, route, body))
        fault = self._take_fault(route) if route else None
        if fault is not None and not await self._before(fault):
            fault = None
        if fault is not None and not fault.after_effect:
            return await self._answer_fault(fault, receive, send)
        key = headers.get(API_KEY_HEADER)
        if not key:
            return await respond(send, 401, error_body(
                "MISSING_API_KEY", "Authentication credentials are missing. Provide API key via "
                                   "OPEN-SANDBOX-API-KEY header."))
        if key != self.api_key:
            return await respond(send, 401, error_body(
                "INVALID_API_KEY", "Authentication credentials are invalid. Check your API key and try again."))
        if handler is None:
            return await respond(send, 404, error_body("NOT_FOUND", f"{method} {path} is not a route of the server"))
        if body is not None and not isinstance(body, dict):
            return await respond(send, 400, error_body("SANDBOX::INVALID_PARAMETER", "the body is a JSON object"))
        status, payload, extra = await handler(body or {}, query, **params)
        if fault is not None:
            return await self._answer_fault(fault, receive, send)
        await respond(send, status, payload, extra)

    # -- the lifecycle routes: (status, JSON payload, extra headers)

    def _sandbox_json(self, sandbox):
        payload = {"id": sandbox.sandbox_id,
                   "status": {"state": sandbox.state, "reason": f"SANDBOX_{sandbox.state.upper()}",
                              "message": f"Sandbox is {sandbox.state.lower()}.",
                              "lastTransitionAt": timestamp(sandbox.changed_at)},
                   "metadata": sandbox.metadata, "entrypoint": sandbox.entrypoint,
                   "createdAt": timestamp(sandbox.created_at)}
        if sandbox.snapshot_id:
            payload["snapshotId"] = sandbox.snapshot_id
        else:
            payload["image"] = {"uri": sandbox.image_uri}
        if sandbox.expires_at is not None:
            payload["expiresAt"] = timestamp(sandbox.expires_at)
        return payload

    def _snapshot_json(self, snapshot):
        payload = {"id": snapshot.snapshot_id, "sandboxId": snapshot.sandbox_id,
                   "status": {"state": snapshot.state, "reason": snapshot.reason, "message": snapshot.message,
                              "lastTransitionAt": timestamp(snapshot.changed_at or snapshot.created_at)},
                   "createdAt": timestamp(snapshot.created_at)}
        if snapshot.name:
            payload["name"] = snapshot.name
        return payload

    def _find(self, sandbox_id):
        with self._lock:
            return self._sandboxes.get(sandbox_id)

    @staticmethod
    def _not_found(sandbox_id):
        return 404, error_body("DOCKER::SANDBOX_NOT_FOUND", f"Sandbox {sandbox_id} not found"), ()

    @staticmethod
    def _invalid(message):
        return 400, error_body("SANDBOX::INVALID_PARAMETER", message), ()

    def _arm(self, sandbox):
        if sandbox.timer is not None:
            sandbox.timer.cancel()
            sandbox.timer = None
        if sandbox.expires_at is not None:
            delay = max(sandbox.expires_at - time.time(), 0)
            sandbox.timer = self._loop.call_later(delay, lambda: asyncio.ensure_future(self._end(sandbox.sandbox_id)))

    async def _create(self, body, query):
        image = body.get("image")
        snapshot_id = body.get("snapshotId")
        if (image is None) == (snapshot_id is None):
            return self._invalid("exactly one of image and snapshotId is given")
        if image is not None and not (isinstance(image, dict) and isinstance(image.get("uri"), str) and image["uri"]):
            return self._invalid("image.uri is a non-empty string")
        metadata, env = body.get("metadata") or {}, body.get("env") or {}
        if not all(isinstance(v, str) for v in (*metadata.values(), *env.values())):
            return 400, error_body("SANDBOX::INVALID_METADATA_LABEL", "metadata and env take string values"), ()
        timeout = body.get("timeout")
        if timeout is not None and (not isinstance(timeout, int) or timeout < 1):
            return self._invalid(f"timeout is a positive number of seconds, not {timeout!r}")
        seed = None
        if snapshot_id is not None:
            with self._lock:
                snapshot = self._snapshots.get(snapshot_id)
            if snapshot is None:
                return 404, error_body("SNAPSHOT::NOT_FOUND", f"Snapshot {snapshot_id} not found"), ()
            if snapshot.state != "Ready":
                return 409, error_body("SNAPSHOT::INVALID_STATE",
                                       f"Snapshot {snapshot_id} is {snapshot.state}, not Ready"), ()
            uri, seed = snapshot.image, self.root / "snapshots" / snapshot_id
        else:
            uri = image["uri"]
        with self._lock:
            options = self._images.get(uri, ImageOptions())
        sandbox_id = str(uuid.uuid4())
        sandbox = Sandbox(sandbox_id, uri if snapshot_id is None else None, snapshot_id,
                          self.root / "sandboxes" / sandbox_id, dict(metadata), dict(env),
                          list(body.get("entrypoint") or []), uri, options.hidden_tools, options.never_ready,
                          expires_at=time.time() + timeout if timeout else None)
        with self._lock:
            self._commands[sandbox_id] = sandbox.commands
        try:
            await asyncio.to_thread(sandbox.boot, self._lifeline, seed)
        except Exception as e:
            await asyncio.to_thread(sandbox.kill)
            return 500, error_body("DOCKER::SANDBOX_START_FAILED", f"the sandbox did not start: {e}"), ()
        with self._lock:
            self._sandboxes[sandbox_id] = sandbox
        if sandbox.entrypoint:
            # The container's main process, as the image's entrypoint: its output goes nowhere.
            with contextlib.suppress(OSError):
                subprocess.Popen(sandbox.command(HOME, sandbox.entrypoint), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=sandbox.env(),
                                 cwd="/", start_new_session=True)
        self._arm(sandbox)
        created = self._sandbox_json(sandbox)
        created.pop("image", None)
        created.pop("snapshotId", None)
        return 202, created, ()

    async def _list(self, body, query):
        wanted = {}
        if raw := query.get("metadata", [""])[0]:
            try:
                wanted = dict(parse_qsl(raw, keep_blank_values=True, strict_parsing=True))
            except ValueError as e:
                return 400, error_body("INVALID_METADATA_FORMAT", f"Invalid metadata format: {e}"), ()
        states = {s.lower() for s in query.get("state", [])}
        try:
            page, size = int(query.get("page", ["1"])[0]), int(query.get("pageSize", ["20"])[0])
        except ValueError:
            return self._invalid("page and pageSize are numbers")
        if page < 1 or not 1 <= size <= 200:
            return self._invalid("page is at least 1 and pageSize between 1 and 200")
        with self._lock:
            found = [s for s in self._sandboxes.values()
                     if (not states or s.state.lower() in states)
                     and all(s.metadata.get(k) == v for k, v in wanted.items())]
        found.sort(key=lambda s: (s.created_at, s.sandbox_id))
        return 200, {"items": [self._sandbox_json(s) for s in found[(page - 1) * size:page * size]],
                     "pagination": pagination(page, size, len(found))}, ()

    async def _get(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        return 200, self._sandbox_json(sandbox), ()

    async def _kill(self, body, query, id):
        if not await self._end(id):
            return self._not_found(id)
        return 204, None, ()

    async def _pause(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        if sandbox.state != "Running":
            return 409, error_body("DOCKER::SANDBOX_NOT_RUNNING", f"Sandbox {id} is {sandbox.state}"), ()
        await asyncio.to_thread(sandbox.signal_all, signal.SIGSTOP)
        sandbox.transition("Paused")
        return 202, None, ()

    async def _resume(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        if sandbox.state != "Paused":
            return 409, error_body("DOCKER::SANDBOX_NOT_PAUSED", f"Sandbox {id} is {sandbox.state}"), ()
        await asyncio.to_thread(sandbox.signal_all, signal.SIGCONT)
        sandbox.transition("Running")
        return 202, None, ()

    async def _renew(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        try:
            expires_at = parse_time(body["expiresAt"])
        except (KeyError, TypeError, ValueError):
            return 400, error_body("DOCKER::INVALID_EXPIRATION", "expiresAt is an RFC 3339 time"), ()
        if expires_at <= time.time():
            return 400, error_body("DOCKER::INVALID_EXPIRATION", "expiresAt is in the future"), ()
        sandbox.expires_at = expires_at
        self._arm(sandbox)
        return 200, {"expiresAt": timestamp(expires_at)}, ()

    async def _endpoint(self, body, query, id, port):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        if not port.isdigit() or not 1 <= int(port) <= 65535:
            return 400, error_body("DOCKER::INVALID_PORT", f"port {port} is not between 1 and 65535"), ()
        if "expires" in query:
            return 400, error_body("SANDBOX::API_NOT_SUPPORTED", "signed routes are not supported"), ()
        port = int(port)
        if port == EXECD_PORT:
            return 200, {"endpoint": f"127.0.0.1:{self.port}/execd/{id}"}, ()
        return 200, {"endpoint": f"127.0.0.1:{await self._relay(sandbox, port)}"}, ()

    async def _relay(self, sandbox, port):
        """The loopback port relayed, connection by connection, to `port` inside the sandbox (made on
        the first ask)."""
        if port not in sandbox.relays:
            async def serve(reader, writer):
                try:
                    inner = await asyncio.to_thread(connect_inside, sandbox, port)
                except OSError:
                    writer.close()
                    return
                inner_reader, inner_writer = await asyncio.open_connection(sock=inner)
                await asyncio.gather(relay(reader, inner_writer), relay(inner_reader, writer))

            sandbox.relays[port] = await asyncio.start_server(serve, "127.0.0.1", 0)
        return sandbox.relays[port].sockets[0].getsockname()[1]

    async def _snapshot(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        if sandbox.state != "Running":
            return 409, error_body("SNAPSHOT::INVALID_SOURCE_STATE", f"Sandbox {id} is {sandbox.state}"), ()
        with self._lock:
            outcome, polls = self._snapshot_end
            snapshot = Snapshot(str(uuid.uuid4()), id, sandbox.source_image, body.get("name"), time.time(),
                                polls_left=polls, outcome=outcome)
            self._snapshots[snapshot.snapshot_id] = snapshot
        target = self.root / "snapshots" / snapshot.snapshot_id

        async def copy():
            try:
                await asyncio.to_thread(shutil.copytree, sandbox.home, target, symlinks=True)
            except (OSError, shutil.Error) as e:
                with self._lock:
                    snapshot.outcome = "Failed"
                    snapshot.message = f"Snapshot capture failed: {e}"
            snapshot.copied = True

        asyncio.ensure_future(copy())
        return 202, self._snapshot_json(snapshot), (("location", f"/v1/snapshots/{snapshot.snapshot_id}"),)

    async def _get_snapshot(self, body, query, id):
        with self._lock:
            snapshot = self._snapshots.get(id)
            if snapshot is None:
                return 404, error_body("SNAPSHOT::NOT_FOUND", f"Snapshot {id} not found"), ()
            if snapshot.state == "Creating":
                if snapshot.polls_left > 0:
                    snapshot.polls_left -= 1
                elif snapshot.copied and snapshot.outcome == "Ready":
                    snapshot.state, snapshot.reason = "Ready", "snapshot_ready"
                    snapshot.message, snapshot.changed_at = "Snapshot is ready.", time.time()
                elif snapshot.copied and snapshot.outcome == "Failed":
                    snapshot.state, snapshot.reason = "Failed", "snapshot_runtime_failed"
                    if snapshot.message == "Snapshot creation accepted.":
                        snapshot.message = "Snapshot capture failed."
                    snapshot.changed_at = time.time()
            return 200, self._snapshot_json(snapshot), ()

    async def _list_snapshots(self, body, query):
        sandbox_id, name = query.get("sandboxId", [""])[0], query.get("name", [""])[0]
        states = {s.lower() for s in query.get("state", [])}
        try:
            page, size = int(query.get("page", ["1"])[0]), int(query.get("pageSize", ["20"])[0])
        except ValueError:
            return self._invalid("page and pageSize are numbers")
        with self._lock:
            found = [s for s in self._snapshots.values()
                     if (not sandbox_id or s.sandbox_id == sandbox_id) and (not name or s.name == name)
                     and (not states or s.state.lower() in states)]
        found.sort(key=lambda s: (s.created_at, s.snapshot_id))
        return 200, {"items": [self._snapshot_json(s) for s in found[(page - 1) * size:page * size]],
                     "pagination": pagination(page, size, len(found))}, ()

    async def _delete_snapshot(self, body, query, id):
        with self._lock:
            snapshot = self._snapshots.get(id)
            if snapshot is None:
                return 404, error_body("SNAPSHOT::NOT_FOUND", f"Snapshot {id} not found"), ()
            if snapshot.state == "Creating":
                return 409, error_body("SNAPSHOT::INVALID_STATE",
                                       f"Snapshot {id} is still being created and cannot be deleted"), ()
            del self._snapshots[id]
        await asyncio.to_thread(shutil.rmtree, self.root / "snapshots" / id, True)
        return 204, None, ()

    async def _end(self, sandbox_id):
        with self._lock:
            sandbox = self._sandboxes.pop(sandbox_id, None)
        if sandbox is None:
            return False
        sandbox.transition("Terminated")
        if sandbox.timer is not None:
            sandbox.timer.cancel()
        for server in sandbox.relays.values():
            server.close()
        await asyncio.to_thread(sandbox.kill)
        await asyncio.to_thread(shutil.rmtree, sandbox.directory, True)
        return True

    async def _kill_all(self, keep):
        deadline = time.monotonic() + SETTLE_SECONDS
        while self._answering and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        with self._lock:
            doomed = [i for i in self._sandboxes if i not in keep]
        await asyncio.gather(*(self._end(i) for i in doomed))

    # -- the command daemon

    async def _daemon(self, scope, receive, send, headers):
        m = re.fullmatch(r"/execd/(?P<id>[^/]+)(?P<rest>/.*)?", scope["path"])
        sandbox_id, rest = m.group("id"), (m.group("rest") or "/").rstrip("/") or "/"
        method = scope["method"]
        route, params = None, {}
        for verb, pattern, name in DAEMON_ROUTES:
            if verb == method and (found := re.fullmatch(pattern, rest)):
                route, params = name, found.groupdict()
                break
        fault = self._take_fault(route) if route else None
        if fault is not None and await self._before(fault):
            return await self._answer_fault(fault, receive, send)
        sandbox = self._find(sandbox_id)
        if sandbox is None:
            # Nothing listens for a sandbox that is gone: the connection is refused.
            send.__self__.transport.close()
            return
        if sandbox.state == "Paused":
            # A paused sandbox's daemon is frozen: the request waits until it resumes or ends.
            while sandbox.state == "Paused":
                await asyncio.sleep(0.01)
            if sandbox.state != "Running":
                send.__self__.transport.close()
                return
        if route is None:
            return await respond(send, 404, error_body("NOT_FOUND", f"{method} {rest} is not a route of execd"))
        query = parse_qs(scope["query_string"].decode("latin-1"), keep_blank_values=True)
        if route == "execd.ping":
            if sandbox.never_ready:
                return await respond(send, 503, error_body("NOT_READY", "execd is not ready"))
            return await respond_raw(send, 200, b"", [])
        if route == "execd.command":
            return await self._run_command(sandbox, await read_body(receive), receive, send)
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
        status, reply, extra = await asyncio.to_thread(self._files, sandbox, route, query, headers, body)
        if isinstance(reply, bytes):
            return await respond_raw(send, status, reply, extra)
        await respond(send, status, reply, extra)

    def _files(self, sandbox, route, query, headers, body):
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
                                                ("content-disposition", f'attachment; filename="{name}"'))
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
                    shutil.rmtree(sandbox.host_path(path), ignore_errors=True)
                return 200, None, ()
        except (OSError, ValueError, KeyError) as e:
            return 500, error_body("RUNTIME_ERROR", str(e)), ()
        raise AssertionError(f"no file route {route}")

    async def _run_command(self, sandbox, raw, receive, send):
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


def pagination(page, size, total):
    pages = math.ceil(total / size) if total else 0
    return {"page": page, "pageSize": size, "totalItems": total, "totalPages": pages, "hasNextPage": page < pages}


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
