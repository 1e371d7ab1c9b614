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

Requests are validated as the server's models validate them (a lifetime of at least 60 s, one
source, an entrypoint with an image, ...) and refused the way its framework refuses them: 422 with a
`detail` list. A sandbox's daemon is reached through the server's own proxy route when the endpoint is
asked with `use_server_proxy`, directly otherwise.

Every sandbox ends when its lifetime runs out (the create's `timeout`, moved by renew-expiration, as
the SDK's `renew` asks it: any later end, however short; the floor of 60 s holds for a create only).
Tests move the sandboxes' clock on with `advance(seconds)`, and read each one's `lifetime(id)`.

Tests steer failures per route (`fail`, `hold`), the ids its answers give (`misname`), snapshots'
outcome (`end_snapshots`), images
(`add_image`: tools left out, a daemon that never gets ready) and a sandbox slow to come up
(`start_delay`, seconds), and read what happened: `requests`, `daemon_requests`, `sandboxes()`,
`snapshots()`, `commands(id)`.
"""
import asyncio
import contextlib
import json
import math
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid
from collections import defaultdict, deque
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from urllib.parse import parse_qs, parse_qsl

import pydantic

from support import execd, namespaces
from support.execd import (
    DAEMON_ROUTES,
    EXECD_PORT,
    error_body,
    read_body,
    respond,
    timestamp,
)
from support.misnamed import MisnamedAnswers
from support.namespaces import HOME, Image, NamespaceSandbox, relay_inside
from support.waiting import SETTLE_SECONDS, Gate, wait_until

API_KEY_HEADER = "open-sandbox-api-key"
# The desktop image: the host's programs, placeholders of the session's launchers first on PATH,
# Debian's noVNC at /opt/novnc.
IMAGE = Image(Path(__file__).resolve().parent / "opensandbox_image" / "bin", "/opt/novnc")
# The host programs a sandbox needs: the namespaces, and what the provider runs inside.
TOOLS = ("unshare", "nsenter", "ip", "python3", "sh", "bash", "nohup", "env", "test", "mkdir", "chmod", "rm",
         "tail", "sync", "base64", "pgrep", "nc", "Xvfb", "xdpyinfo", "openbox", "xprop", "x11vnc", "websockify",
         "xdotool", "xmodmap", "scrot")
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
ERROR_CODES = {400: "SANDBOX::INVALID_PARAMETER", 401: "INVALID_API_KEY", 403: "SANDBOX::FORBIDDEN",
               404: "SANDBOX::NOT_FOUND", 409: "SANDBOX::CONFLICT", 429: "SANDBOX::RATE_LIMITED",
               500: "SANDBOX::INTERNAL_ERROR", 502: "SANDBOX::BAD_GATEWAY", 503: "SANDBOX::UNAVAILABLE",
               504: "SANDBOX::GATEWAY_TIMEOUT"}
# The shortest lifetime the server takes for a sandbox, in seconds.
LEAST_TIMEOUT = 60


class _ImageSpec(pydantic.BaseModel):
    uri: str
    auth: dict | None = None


class _CreateRequest(pydantic.BaseModel):
    """The part of the server's create request that it validates before anything runs: the same
    types, bounds and cross-field rules, so that a body it refuses is refused here with the same
    answer."""
    model_config = pydantic.ConfigDict(populate_by_name=True)
    image: _ImageSpec | None = None
    snapshot_id: str | None = pydantic.Field(None, alias="snapshotId")
    timeout: int | None = pydantic.Field(None, ge=LEAST_TIMEOUT)
    resource_limits: dict[str, str] | None = pydantic.Field(None, alias="resourceLimits")
    env: dict[str, str | None] | None = None
    metadata: dict[str, str] | None = None
    entrypoint: list[str] | None = pydantic.Field(None, min_length=1)

    @pydantic.model_validator(mode="after")
    def _source_and_entrypoint(self):
        has_image = self.image is not None and bool(self.image.uri.strip())
        has_snapshot = bool((self.snapshot_id or "").strip())
        if has_image == has_snapshot:
            raise ValueError("Exactly one of image or snapshotId must be provided.")
        if has_image and not self.entrypoint:
            raise ValueError("Entrypoint is required when image is provided.")
        if self.resource_limits is None:
            raise ValueError("resourceLimits is required when poolRef is not provided.")
        return self


class _RenewRequest(pydantic.BaseModel):
    expires_at: datetime = pydantic.Field(alias="expiresAt")


class _SnapshotRequest(pydantic.BaseModel):
    name: str | None = pydantic.Field(None, min_length=1)


class _Paging(pydantic.BaseModel):
    page: int = pydantic.Field(1, ge=1)
    pageSize: int = pydantic.Field(20, ge=1, le=200)


# Bodies the server validates as its request models, and queries it validates, by route.
REQUEST_MODELS = {"create": _CreateRequest, "renew": _RenewRequest, "snapshot": _SnapshotRequest}
QUERY_MODELS = {"list": _Paging, "list_snapshots": _Paging}


def validation_answer(model, raw=None, query=None):
    """None when the raw body (or the parsed query) is one `model` takes, else the server
    framework's answer to it: 422 with a `detail` list, each entry's `loc` starting at "body" (or
    "query")."""
    try:
        if query is None:
            try:
                # Parsed first, then validated as Python data, as the server's framework does.
                data = json.loads(raw) if raw else None
            except ValueError as e:
                return 422, {"detail": [{"type": "json_invalid", "loc": ["body", getattr(e, "pos", 0)],
                                         "msg": "JSON decode error", "input": {},
                                         "ctx": {"error": getattr(e, "msg", str(e))}}]}
            model.model_validate(data)
        else:
            model.model_validate({k: v[0] for k, v in query.items() if k in model.model_fields})
    except pydantic.ValidationError as e:
        detail = []
        for error in e.errors(include_url=False):
            entry = {"type": error["type"], "loc": ["body" if query is None else "query", *error["loc"]],
                     "msg": error["msg"],
                     "input": error.get("input")}
            if "ctx" in error:
                # An exception in the context (a validator's ValueError) is encoded as an empty object.
                entry["ctx"] = {k: (v if isinstance(v, (str, int, float, bool, type(None))) else {})
                                for k, v in error["ctx"].items()}
            detail.append(entry)
        return 422, {"detail": detail}
    return None


def missing_tools():
    """What a sandbox needs from the host and the host lacks (scripts/bootstrap installs all of it)."""
    return namespaces.missing_tools(TOOLS)


def known(route):
    if route in {name for _, _, name in ROUTES} or route in {name for _, _, name in DAEMON_ROUTES}:
        return
    raise ValueError(f"{route!r} is no route of the OpenSandbox stand-in")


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
class DaemonRequest:
    """One request to a sandbox's daemon: its path below the daemon, whether it came through the
    server's proxy route and whether it carried the API key."""
    sandbox_id: str
    path: str
    proxied: bool
    with_key: bool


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
    sandbox: str | None = None  # only requests for this sandbox meet it; None: any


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
    # Each connection relayed into it, as far as it went.
    relayed: list = field(default_factory=list)
    timer: asyncio.TimerHandle | None = None
    image: Image = IMAGE

    def transition(self, state):
        self.state = state
        self.changed_at = time.time()


# ---- the service -------------------------------------------------------------------------------------


class OpenSandboxService(MisnamedAnswers):
    """The stand-in (see the module's description). `start()` it, `close()` it at the end."""

    def __init__(self, root):
        self.root = Path(root)
        self.api_key = f"osb-{secrets.token_hex(20)}"
        self.requests = []
        # Seconds a new sandbox's desktop takes to come up (tests set it; `reset` puts it back to 0).
        self.start_delay = 0.0
        self.daemon_requests = []
        # Downloads go out `paced_reads` bytes at a time when set (execd.respond_paced); each paced
        # one adds its (size, bytes served) to `file_reads`.
        self.paced_reads = None
        self.file_reads = []
        self._sandboxes = {}
        self._snapshots = {}
        self._commands = {}
        self._images = {}
        self._faults = defaultdict(deque)
        self._gates = []
        self._misnamed = {}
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
        # An idle connection stays open longer than the SDK's pool keeps it (30 s), as the containers'
        # execd keeps it: with uvicorn's 5 s, a call the SDK sends on a pooled connection just as the
        # stand-in closes it fails to read its answer, a failure no test asks for.
        config = uvicorn.Config(self._app, interface="asgi3", lifespan="off", http="h11", ws="none",
                                log_level="warning", access_log=False, proxy_headers=False,
                                timeout_keep_alive=600, timeout_graceful_shutdown=2)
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
             message=None, headers=None, sandbox=None):
        """Answers the next `times` requests of `route` with `status` and the server's JSON error body
        (`code` and `message` in it, `headers` added), or, with `cut`, closes the connection without
        an answer. `delay` seconds pass first (alone, the request then goes on as usual: a delay
        beyond the client's request time-out). With `after_effect` the request takes effect first
        (a create makes its sandbox) and the answer fails after. Lifecycle routes: create, list,
        get, kill, pause, resume, renew, endpoint, snapshot, list_snapshots, get_snapshot,
        delete_snapshot; the daemon's: execd.ping, execd.command, execd.interrupt, execd.status,
        execd.logs, execd.upload, execd.download, execd.info, execd.delete, execd.mkdir, execd.rmdir.
        With `sandbox`, only the lifecycle requests for that sandbox id meet it."""
        if status is None and not cut and not delay:
            raise ValueError("fail() takes a status, cut=True or a delay")
        if status is not None and cut:
            raise ValueError("fail() takes either a status or cut=True")
        known(route)
        with self._lock:
            self._faults[route].append(Fault(status, times, cut, float(delay), after_effect, code, message,
                                             tuple((headers or {}).items()), sandbox=sandbox))

    def hold(self, route, after_effect=False, *, times=1, sandbox=None):
        """Holds the next `times` requests of `route` (math.inf: every one), those for the sandbox id
        `sandbox` only when given, until the returned gate is released; they then go on as usual (a
        held create makes its sandbox even if its caller gave up). With `after_effect` the request
        takes effect at once (a kill ends its sandbox) and only its answer is held."""
        known(route)
        gate = Gate()
        with self._lock:
            self._faults[route].append(Fault(times=times, gate=gate, after_effect=after_effect, sandbox=sandbox))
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

    @staticmethod
    def _renamed(route, payload, name):
        if route in ("create", "snapshot"):
            return {**payload, "id": name(payload["id"])}
        return {**payload, "items": [{**listed, "id": name(listed["id"])} for listed in payload["items"]]}

    def reset(self):
        """Drops the failures not yet used and the misnamed answers, lets every held request go on,
        starts a new request log and a new log of paced reads (sending files whole again), and puts
        back how snapshots end and the plain images."""
        self.start_delay = 0.0
        self.paced_reads = None
        self.file_reads = []
        with self._lock:
            self.requests = []
            self.daemon_requests = []
            for gate in self._gates:
                gate.release()
            self._gates.clear()
            self._faults.clear()
            self._misnamed.clear()
            self._images.clear()
            self._snapshot_end = ("Ready", 1)

    def kill_all(self, keep=()):
        """Kills every sandbox but those in `keep`."""
        self._call(self._kill_all(set(keep)))

    def advance(self, seconds):
        """Moves the sandboxes' clock on by `seconds`, as if that much time had passed with no request:
        a sandbox whose lifetime runs out meanwhile is ended before this returns; the others have that
        much less left."""
        self._call(self._advance(seconds))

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

    def lifetime(self, sandbox_id):
        """(created, expires) of a sandbox alive, in time.time() seconds (an advance moves both back;
        expires is None for a sandbox without an end), or None once it is gone."""
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
            return (sandbox.created_at, sandbox.expires_at) if sandbox else None

    def state(self, sandbox_id):
        """"Running", "Paused", or None once the sandbox is gone."""
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
            return sandbox.state if sandbox else None

    def idle(self):
        """Whether no lifecycle request is being answered (a held or slow create, its caller gone or
        not, has made its sandbox or failed)."""
        return self._answering == 0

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

    def relayed(self, sandbox_id):
        """The connections relayed into the sandbox so far, each as far as it went (for a failing
        test to show), with the service loop's waiting and running work in its threads."""
        sandbox = self._live(sandbox_id)
        executor = self._loop._default_executor
        pool = "no threads" if executor is None else (
            f"{len(executor._threads)} threads, {executor._work_queue.qsize()} calls waiting")
        return f"{pool}; " + "\n".join(map(repr, list(sandbox.relayed)))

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
        if m := re.fullmatch(rf"(?:/v1)?/sandboxes/(?P<id>[^/]+)/proxy/{EXECD_PORT}(?P<rest>/.*)?", scope["path"]):
            # The server's own proxy into the sandbox's daemon (the route is open: no key asked).
            await self._daemon(scope, receive, send, headers, m.group("id"), m.group("rest"), proxied=True)
        elif m := re.fullmatch(r"/execd/(?P<id>[^/]+)(?P<rest>/.*)?", scope["path"]):
            await self._daemon(scope, receive, send, headers, m.group("id"), m.group("rest"), proxied=False)
        else:
            self._answering += 1
            try:
                await self._lifecycle(scope, receive, send, headers)
            finally:
                self._answering -= 1

    def _take_fault(self, route, sandbox=None):
        with self._lock:
            faults = self._faults.get(route, ())
            at = next((i for i, f in enumerate(faults) if f.sandbox in (None, sandbox)), None)
            if at is None:
                return None
            fault = faults[at]
            fault.times -= 1
            if fault.times <= 0:
                del faults[at]
            return fault

    async def _before(self, fault):
        """What a fault does before the request is answered; False when nothing is left of it."""
        if fault.gate is not None:
            if fault.after_effect:
                return True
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
        fault = self._take_fault(route, params.get("id")) if route else None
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
        if route in REQUEST_MODELS and (invalid := validation_answer(REQUEST_MODELS[route], raw)) is not None:
            return await respond(send, *invalid)
        if route in QUERY_MODELS and (invalid := validation_answer(QUERY_MODELS[route], query=query)) is not None:
            return await respond(send, *invalid)
        if body is not None and not isinstance(body, dict):
            return await respond(send, 400, error_body("SANDBOX::INVALID_PARAMETER", "the body is a JSON object"))
        status, payload, extra = await handler(body or {}, query, **params)
        if fault is not None and fault.gate is not None:
            await fault.gate.passed()
        elif fault is not None:
            return await self._answer_fault(fault, receive, send)
        await respond(send, status, self._as_answered(route, status, payload), extra)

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

    def _arm(self, sandbox):
        if sandbox.timer is not None:
            sandbox.timer.cancel()
            sandbox.timer = None
        if sandbox.expires_at is not None:
            delay = max(sandbox.expires_at - time.time(), 0)
            sandbox.timer = self._loop.call_later(delay, lambda: asyncio.ensure_future(self._end(sandbox.sandbox_id)))

    async def _advance(self, seconds):
        with self._lock:
            alive = list(self._sandboxes.values())
        due = []
        for sandbox in alive:
            # Each sandbox is that much older, and has that much less left.
            sandbox.created_at -= seconds
            if sandbox.expires_at is None:
                continue
            sandbox.expires_at -= seconds
            if sandbox.expires_at > time.time():
                self._arm(sandbox)
            else:
                due.append(sandbox.sandbox_id)
        await asyncio.gather(*(self._end(i) for i in due))

    async def _create(self, body, query):
        # The body passed the request model's checks (types, bounds, one source) on the way in.
        image = body.get("image")
        snapshot_id = (body.get("snapshotId") or "").strip() or None
        metadata, env = body.get("metadata") or {}, body.get("env") or {}
        timeout = body.get("timeout")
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
            await asyncio.to_thread(sandbox.boot, self._lifeline, seed, self.start_delay)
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
        page, size = int(query.get("page", ["1"])[0]), int(query.get("pageSize", ["20"])[0])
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
        expires_at = _RenewRequest.model_validate(body).expires_at.timestamp()
        if expires_at <= time.time():
            return 400, error_body("DOCKER::INVALID_EXPIRATION", "New expiration time must be in the future."), ()
        if sandbox.expires_at is None:
            # Created for manual clean-up (no timeout): the server gives it no end later either.
            return 409, error_body("DOCKER::INVALID_EXPIRATION",
                                   f"Sandbox {id} does not have automatic expiration enabled."), ()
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
            # Asked for the server's proxy, the daemon is reached through the server's own route (as
            # the server answers); else directly, where the sandbox's daemon port is published.
            if query.get("use_server_proxy", ["false"])[0].lower() == "true":
                return 200, {"endpoint": f"127.0.0.1:{self.port}/v1/sandboxes/{id}/proxy/{port}"}, ()
            return 200, {"endpoint": f"127.0.0.1:{self.port}/execd/{id}"}, ()
        return 200, {"endpoint": f"127.0.0.1:{await self._relay(sandbox, port)}"}, ()

    async def _relay(self, sandbox, port):
        """The loopback port relayed, connection by connection, to `port` inside the sandbox (made on
        the first ask)."""
        if port not in sandbox.relays:
            async def serve(reader, writer):
                if not await relay_inside(sandbox, port, reader, writer):
                    writer.close()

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
        page, size = int(query.get("page", ["1"])[0]), int(query.get("pageSize", ["20"])[0])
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

    async def _daemon(self, scope, receive, send, headers, sandbox_id, rest, proxied):
        rest = (rest or "/").rstrip("/") or "/"
        with self._lock:
            self.daemon_requests.append(DaemonRequest(sandbox_id, rest, proxied, API_KEY_HEADER in headers))
        method = scope["method"]
        route, params = execd.route_of(method, rest)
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
        await execd.answer(sandbox, route, params, scope, rest, headers, receive, send, paced=self.paced_reads,
                           served=self.file_reads)


def pagination(page, size, total):
    pages = math.ceil(total / size) if total else 0
    return {"page": page, "pageSize": size, "totalItems": total, "totalPages": pages, "hasNextPage": page < pages}
