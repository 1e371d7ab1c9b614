"""A loopback stand-in of E2B's cloud service, for the tests of the E2B sandbox provider.

The real, unmodified SDKs (`e2b`, `e2b_desktop`) talk to it as they talk to E2B: point E2B_API_URL and
E2B_SANDBOX_URL at `service.url` and set E2B_API_KEY to `service.api_key` (the `e2b_service` fixture
does). One server on 127.0.0.1 answers both:

- the control plane, REST with JSON and the key in X-API-KEY: create (from a template or a snapshot),
  list (metadata filter, paged with x-next-token, `page_size` at most per page), connect, get, kill,
  pause, timeout, snapshots (create, list, delete);
- the daemon inside each sandbox ("envd"): /health, /files, and the process and file system Connect
  services, for whichever sandbox the E2b-Sandbox-Id header names (support/e2b_envd.py).

Sandboxes are real (support/e2b_envd.py): commands run in namespaces of their own, so the desktop SDK's
Xvfb, xdotool, scrot, x11vnc and noVNC really run and tests read their effect with `run` and
`screenshot`. The live view is reached as E2B's edge serves it: one TLS front on loopback takes
`https://<port>-<sandbox id>.<domain>` (a certificate of the test CA in `ca_file`) into that sandbox's
port, and answers 502 while nothing listens there; `resolving` points those names at it.

Snapshots are full, as E2B's are: the source is paused while one is taken, and a sandbox made from it
comes back with the desktop programs that ran in the source running (the display, the session, the
VNC server, noVNC) and the source's home as it was.

Every sandbox ends when its lifetime runs out (the create's `timeout`, changed by the timeout route,
as the SDK's `set_timeout` calls it), paused instead when it was created to pause. Tests move the
sandboxes' clock on with `advance(seconds)`, and read each one's `lifetime(id)`.

Tests steer failures per control-plane route (`fail`, `hold`), the ids its answers give (`misname`),
a desktop slow to come up (`start_delay`, seconds) and read what happened: `requests`, `sandboxes()`, `snapshots()`,
`daemon_requests`, `commands(id)`, `front_connections`, `unmet_failures()`.
"""
import asyncio
import base64
import contextlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import string
import subprocess
import threading
import time
from collections import defaultdict, deque
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from urllib.parse import parse_qs, parse_qsl, unquote

from connectrpc.code import Code
from connectrpc.errors import ConnectError
from e2b.envd.filesystem.filesystem_connect import FilesystemASGIApplication
from e2b.envd.process.process_connect import ProcessASGIApplication

from support import e2b_envd, namespaces
from support.e2b_envd import FilesystemRPC, ProcessRPC, Sandbox
from support.e2b_names import FRONT_VARIABLE, resolving  # noqa: F401  (resolving: the tests import it from here)
from support.execd import read_body, respond, respond_paced, respond_raw
from support.misnamed import MisnamedAnswers
from support.namespaces import relay_inside
from support.waiting import SETTLE_SECONDS, Gate, wait_until

DOMAIN = "e2b.test"
ENVD_VERSION = "0.5.8"
CLIENT_ID = "6532622b"
# Seconds a sandbox lives when its create or connect names no timeout, as at E2B.
DEFAULT_TIMEOUT = 300
TEMPLATES = ("desktop", "base")
# The host programs a sandbox needs: the namespaces, the desktop the SDK drives, its live view.
TOOLS = ("unshare", "nsenter", "ip", "python3", "Xvfb", "xdpyinfo", "xprop", "openbox", "xdotool", "scrot",
         "xrandr", "xclip", "xmodmap", "x11vnc", "websockify", "netstat", "pgrep", "pkill")
ID_ALPHABET = string.ascii_lowercase + string.digits
# Control-plane routes: (method, path pattern, route name).
ROUTES = [
    ("POST", r"/v2/sandboxes", "create"),
    ("GET", r"/v2/sandboxes", "list"),
    ("POST", r"/v2/sandboxes/(?P<id>[^/]+)/connect", "connect"),
    ("GET", r"/sandboxes/(?P<id>[^/]+)", "get"),
    ("DELETE", r"/sandboxes/(?P<id>[^/]+)", "kill"),
    ("POST", r"/sandboxes/(?P<id>[^/]+)/pause", "pause"),
    ("POST", r"/sandboxes/(?P<id>[^/]+)/timeout", "timeout"),
    ("POST", r"/sandboxes/(?P<id>[^/]+)/snapshots", "snapshot"),
    ("GET", r"/snapshots", "list_snapshots"),
    ("DELETE", r"/templates/(?P<id>[^/]+)", "delete_snapshot"),
]
MESSAGES = {400: "Bad request", 401: "Invalid API key", 403: "Forbidden", 404: "Not found", 409: "Conflict",
            429: "Rate limit exceeded", 500: "Internal server error", 502: "Bad gateway",
            503: "Service is temporarily unavailable", 504: "Gateway timeout"}


def missing_tools():
    """What a sandbox needs from the host, on the PATH its commands have, and the host lacks
    (scripts/bootstrap installs all of it)."""
    return namespaces.missing_tools(TOOLS)


@dataclass(frozen=True)
class Request:
    """One control-plane request as it arrived: `route` is its name ("create", "list", ...; None for
    a path the service does not know), `query` the parsed query, `body` the parsed JSON body."""
    method: str
    path: str
    query: dict
    route: str | None
    body: object
    idempotency_key: str | None = None


@dataclass(frozen=True)
class Snapshot:
    """A snapshot: its names, the sandbox it was taken of and that sandbox's template, and the
    commands of the desktop programs that ran in it (a full snapshot brings them back running)."""
    snapshot_id: str
    names: tuple
    sandbox_id: str
    template: str
    programs: tuple = ()


@dataclass(frozen=True)
class Template:
    name: str
    hidden_tools: tuple = ()


@dataclass
class Fault:
    status: int | None = None
    times: int = 1
    cut: bool = False
    after_effect: bool = False
    message: str | None = None
    headers: tuple = ()
    gate: Gate | None = None
    delay: float = 0.0
    sandbox: str | None = None  # only requests for this sandbox meet it; None: any


def known(route):
    if route in {name for _, _, name in ROUTES} or route in ("health", "files.read", "files.write") \
            or re.fullmatch(r"(process|filesystem)\.[A-Z]\w+", route):
        return
    raise ValueError(f"{route!r} is no route of the E2B stand-in")


def new_id():
    return "i" + "".join(secrets.choice(ID_ALPHABET) for _ in range(19))


def timestamp(seconds):
    return datetime.fromtimestamp(seconds, UTC).isoformat().replace("+00:00", "Z")


def error_body(status, message=None):
    return {"code": status, "message": message or MESSAGES.get(status, "Error")}


def page_token(key):
    return base64.urlsafe_b64encode(json.dumps(key).encode()).decode()


def paged(items, key, query, page_size):
    """One page of `items` (sorted by `key`) after the query's nextToken: (page, next token or None)."""
    items = sorted(items, key=key)
    if query.get("order", [""])[0] == "desc":
        items.reverse()
    if token := query.get("nextToken", [""])[0]:
        after = tuple(json.loads(base64.urlsafe_b64decode(token.encode())))
        descending = query.get("order", [""])[0] == "desc"
        items = [i for i in items if (key(i) < after if descending else key(i) > after)]
    limit = min(int(query.get("limit", [page_size])[0]), page_size)
    page = items[:limit]
    return page, (page_token(key(page[-1])) if len(items) > limit else None)


# ---- the TLS material of the live view's front -----------------------------------------------------


def make_certificates(directory, domain):
    """A test CA and a certificate of it for `*.<domain>`: (CA file, certificate file, key file)."""
    directory.mkdir(parents=True, exist_ok=True)
    ca, cert, key = directory / "ca.pem", directory / "server.pem", directory / "server.key"
    try:
        from cryptography import x509  # noqa: F401
    except ImportError:
        _openssl_certificates(directory, domain, ca, cert, key)
    else:
        _cryptography_certificates(domain, ca, cert, key)
    return ca, cert, key


def _cryptography_certificates(domain, ca_file, cert_file, key_file):
    from datetime import timedelta

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.now(UTC)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "E2B stand-in test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - timedelta(hours=1))
          .not_valid_after(now + timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"*.{domain}")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - timedelta(hours=1)).not_valid_after(now + timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(f"*.{domain}"), x509.DNSName(domain)]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))


def _openssl_certificates(directory, domain, ca_file, cert_file, key_file):
    ca_key, request, extensions = directory / "ca.key", directory / "server.csr", directory / "server.ext"
    extensions.write_text(f"subjectAltName=DNS:*.{domain},DNS:{domain}\nbasicConstraints=critical,CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for args in (
        ["req", "-x509", *ec, "-keyout", ca_key, "-out", ca_file, "-days", "2", "-subj", "/CN=E2B stand-in test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", *ec, "-keyout", key_file, "-out", request, "-subj", f"/CN=*.{domain}"],
        ["x509", "-req", "-in", request, "-CA", ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out", cert_file,
         "-days", "2", "-extfile", extensions],
    ):
        subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


# ---- the service ------------------------------------------------------------------------------------


class E2BService(MisnamedAnswers):
    """The stand-in (see the module's description). `start()` it, `close()` it at the end."""

    def __init__(self, root, domain=DOMAIN):
        self.root = Path(root)
        self.domain = domain
        self.api_key = f"e2b_{secrets.token_hex(20)}"
        self.page_size = 100
        # Whether creates honour their Idempotency-Key, as E2B's service does.
        self.idempotency = True
        self._idempotent = {}
        self.requests = []
        # Every request to a sandbox's daemon (envd), answered or not: (sandbox id, route).
        self.daemon_requests = []
        # Reads of a file go out `paced_reads` bytes at a time when set (execd.respond_paced); each
        # paced one adds its (size, bytes served) to `file_reads`.
        self.paced_reads = None
        self.file_reads = []
        # TLS connections the live view's front took (a client's checks of a view, counted).
        self.front_connections = 0
        # Seconds a new sandbox's desktop takes to come up (tests set it; `reset` puts it back to 0).
        self.start_delay = 0.0
        self._sandboxes = {}
        self._snapshots = {}
        self._commands = {}
        self._templates = {name: Template(name) for name in TEMPLATES}
        self._faults = defaultdict(deque)
        self._gates = []
        self._misnamed = {}
        # Control-plane requests being answered: a kill of all waits for them (a create let go by
        # `reset` may still be making its sandbox).
        self._answering = 0
        self._lock = threading.RLock()
        self._loop = None
        self._server = None
        self._thread = None
        # Every sandbox holds the read end: when this process ends, however it ends, so do they.
        self._lifeline, self._lifeline_end = os.pipe()
        envd = {"sandbox_of": self._rpc_sandbox}
        self._rpc = {"/process.Process/": ProcessASGIApplication(ProcessRPC(**envd)),
                     "/filesystem.Filesystem/": FilesystemASGIApplication(FilesystemRPC(**envd))}

    # -- running

    def start(self):
        self.ca_file, cert, key = make_certificates(self.root / "tls", self.domain)
        # Trusted by the tests' clients: the system's authorities and the test CA.
        self.trust_file = self.root / "tls" / "trust.pem"
        system = Path(ssl.get_default_verify_paths().cafile or "/etc/ssl/certs/ca-certificates.crt")
        self.trust_file.write_text((system.read_text() if system.is_file() else "") + self.ca_file.read_text())
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(cert, key)
        self._tls.sni_callback = self._note_server_name
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        self.port = listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        (self.root / "sandboxes").mkdir(parents=True, exist_ok=True)
        (self.root / "snapshots").mkdir(parents=True, exist_ok=True)
        self._thread = threading.Thread(target=asyncio.run, args=(self._serve(listener),), name="e2b-service",
                                        daemon=True)
        self._thread.start()
        wait_until(lambda: (self._server is not None and self._server.started) or not self._thread.is_alive(),
                   "the E2B stand-in to listen")
        if not self._thread.is_alive():
            raise RuntimeError("the E2B stand-in did not start")
        return self

    async def _serve(self, listener):
        import uvicorn

        self._loop = asyncio.get_running_loop()
        front = await self._front_server()
        self.front_address = front.sockets[0].getsockname()[:2]
        self.live_view_port = self.front_address[1]
        # E2B's edge keeps an idle connection open longer than the SDK's pool keeps it (300 s): with
        # uvicorn's 5 s, a request the SDK sends on a pooled connection just as the stand-in closes it
        # is reset, a failure the service itself does not bring about.
        config = uvicorn.Config(self._app, interface="asgi3", lifespan="off", http="h11", ws="none",
                                log_level="warning", access_log=False, proxy_headers=False,
                                timeout_keep_alive=600, timeout_graceful_shutdown=2)
        self._server = uvicorn.Server(config)
        try:
            await self._server.serve(sockets=[listener])
        finally:
            front.close()

    async def _front_server(self):
        """The live view's front, where E2B's edge is: port 443, on an address of the loopback
        network of its own (a client connects to the port of the URL, whatever a resolver says); on
        a random port of 127.0.0.1 where this process may not take port 443."""
        for _ in range(16):
            address = f"127.{secrets.randbelow(254) + 1}.{secrets.randbelow(256)}.{secrets.randbelow(254) + 1}"
            try:
                return await asyncio.start_server(self._front, address, 443, ssl=self._tls)
            except PermissionError:
                break
            except OSError:
                continue
        return await asyncio.start_server(self._front, "127.0.0.1", 0, ssl=self._tls)

    def _call(self, coroutine, timeout=SETTLE_SECONDS * 2):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def child_environment(self):
        """What a child program's environment adds so that support.e2b_names.reach_from_environment()
        there makes the sandboxes' live views reachable, their TLS trusted."""
        return {"SSL_CERT_FILE": str(self.trust_file),
                FRONT_VARIABLE: json.dumps([self.domain, *self.front_address])}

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

    def add_template(self, name, hidden_tools=()):
        """A template to create sandboxes from: `hidden_tools` (names in /usr/bin, e.g. "xclip") are
        not on its PATH."""
        self._templates[name] = Template(name, tuple(hidden_tools))

    def fail(self, route, status=None, *, times=1, cut=False, after_effect=False, message=None, headers=None,
             delay=0.0, sandbox=None):
        """Answers the next `times` requests of `route` with `status` and E2B's JSON error body
        (`message` in it, `headers` added), or, with `cut`, closes the connection without an answer.
        With `after_effect` the request takes effect first (a create makes its sandbox) and the answer
        fails after. `delay` seconds pass first (alone, the request then goes on as usual: a slow
        service). Control-plane routes: create, list, connect, get, kill, pause, timeout, snapshot,
        list_snapshots, delete_snapshot; the daemon's: health, files.read, files.write,
        process.<Method>, filesystem.<Method> (no after_effect nor delay there). With `sandbox`, only
        the control-plane requests for that sandbox id meet it."""
        if status is not None and cut:
            raise ValueError("fail() takes either a status or cut=True")
        if status is None and not cut and not delay:
            raise ValueError("fail() takes a status, cut=True or a delay")
        known(route)
        with self._lock:
            self._faults[route].append(Fault(status, times, cut, after_effect, message, tuple((headers or {}).items()),
                                             delay=float(delay), sandbox=sandbox))

    def hold(self, route, *, times=1, sandbox=None):
        """Holds the next `times` requests of `route` (math.inf: every one), those for the sandbox id
        `sandbox` only when given, until the returned gate is released; they then go on as usual (a
        held create makes its sandbox even if its caller gave up)."""
        known(route)
        gate = Gate()
        with self._lock:
            self._faults[route].append(Fault(times=times, gate=gate, sandbox=sandbox))
            self._gates.append(gate)
        return gate

    @staticmethod
    def _renamed(route, payload, name):
        if route == "create":
            return {**payload, "sandboxID": name(payload["sandboxID"])}
        if route == "snapshot":
            return {**payload, "snapshotID": name(payload["snapshotID"])}
        return [{**listed, "sandboxID": name(listed["sandboxID"])} for listed in payload]

    def reset(self):
        """Drops the failures not yet used and the misnamed answers, lets every held request go on,
        starts a new request log and a new log of paced reads (sending files whole again) and puts
        `page_size` back."""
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
            self.page_size = 100
            self.idempotency = True

    def kill_all(self, keep=()):
        """Kills every sandbox but those in `keep`."""
        self._call(self._kill_all(set(keep)))

    def advance(self, seconds):
        """Moves the sandboxes' clock on by `seconds`, as if that much time had passed with no request:
        a running sandbox whose lifetime runs out meanwhile ends (or pauses, as it was created to) before
        this returns; the others have that much less left."""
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
        """(started, ends) of a sandbox alive, in time.time() seconds (an advance moves both back), or
        None once it is gone."""
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
            return (sandbox.started_at, sandbox.end_at) if sandbox else None

    def state(self, sandbox_id):
        """"running", "paused", or None once the sandbox is gone."""
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
            return sandbox.state if sandbox else None

    def idle(self):
        """Whether no control-plane request is being answered (a held or slow create, its caller gone or
        not, has made its sandbox or failed)."""
        return self._answering == 0

    def unmet_failures(self):
        """{route: answers left} of the failures `fail` set that no request has met yet."""
        with self._lock:
            return {route: sum(f.times for f in faults if f.gate is None)
                    for route, faults in self._faults.items() if any(f.gate is None for f in faults)}

    def snapshots(self):
        """{snapshot id: Snapshot}."""
        with self._lock:
            return dict(self._snapshots)

    def commands(self, sandbox_id):
        """Every command the sandbox received through process Start, in order (also once it is gone)."""
        with self._lock:
            return list(self._commands.get(sandbox_id, ()))

    def run(self, sandbox_id, cmd, timeout=SETTLE_SECONDS):
        """Runs a shell command inside the sandbox (in its home, DISPLAY=:0): (exit code, stdout).
        A background process it leaves must not keep the output open (redirect it)."""
        return self._live(sandbox_id).run(cmd, timeout, DISPLAY=":0")

    def screenshot(self, sandbox_id):
        """The sandbox's screen as PNG bytes."""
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

    def live_view_address(self, sandbox_id, port=6080):
        """A loopback (host, port) relayed, connection by connection, to `port` inside the sandbox."""
        sandbox = self._live(sandbox_id)

        async def forward():
            async def serve(reader, writer):
                if not await relay_inside(sandbox, port, reader, writer):
                    writer.close()

            server = await asyncio.start_server(serve, "127.0.0.1", 0)
            sandbox.forwarders.append(server)
            return server.sockets[0].getsockname()[:2]

        return self._call(forward())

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
        path = scope["path"]
        if path in ("/health", "/files") or path.startswith(tuple(self._rpc)):
            await self._envd(scope, receive, send, headers)
        else:
            await self._control(scope, receive, send, headers)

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

    async def _answer_fault(self, fault, receive, send):
        if fault.cut:
            # No answer at all: the connection closes under the request.
            send.__self__.transport.close()
            while (await receive())["type"] != "http.disconnect":
                pass
            return
        await respond(send, fault.status, error_body(fault.status, fault.message), fault.headers)

    async def _control(self, scope, receive, send, headers):
        self._answering += 1
        try:
            await self._answer(scope, receive, send, headers)
        finally:
            self._answering -= 1

    async def _answer(self, scope, receive, send, headers):
        # Routed on the path as it was sent, as the service does: an id is one segment, its
        # separators escaped ("%2F", "%3A"), and a dot segment is no route.
        method, path = scope["method"], (scope.get("raw_path") or scope["path"].encode()).decode("latin-1")
        route, params, handler = None, {}, None
        for verb, pattern, name in ROUTES:
            if verb == method and (m := re.fullmatch(pattern, path)):
                route, params, handler = name, {k: unquote(v) for k, v in m.groupdict().items()}, \
                    getattr(self, f"_{name}")
                break
        query = parse_qs(scope["query_string"].decode("latin-1"), keep_blank_values=True)
        raw = await read_body(receive)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        idempotency_key = headers.get("idempotency-key")
        claim = None
        with self._lock:
            self.requests.append(Request(method, path, query, route, body, idempotency_key))
            # The key is the service's as soon as the request arrives: a resend meanwhile waits for
            # the first request's outcome.
            if route == "create" and idempotency_key is not None and self.idempotency:
                first = self._idempotent.get(idempotency_key)
                claim = (first, False) if first is not None else (self._loop.create_future(), True)
                if claim[1]:
                    self._idempotent[idempotency_key] = claim[0]
        try:
            fault = self._take_fault(route, params.get("id")) if route else None
            if fault is not None and fault.gate is not None:
                await fault.gate.passed()
                fault = None
            if fault is not None and fault.delay:
                await asyncio.sleep(fault.delay)
                if fault.status is None and not fault.cut:
                    fault = None
            if fault is not None and not fault.after_effect:
                return await self._answer_fault(fault, receive, send)
            if headers.get("x-api-key") != self.api_key:
                return await respond(send, 401, error_body(401, "Invalid API key, please visit https://e2b.dev/docs"))
            if handler is None:
                return await respond(send, 404, error_body(404, f"{method} {path} is not a route of the service"))
            if route == "create":
                params["claim"] = claim
            status, payload, extra = await handler(body if isinstance(body, dict) else {}, query, **params)
            if fault is not None:
                return await self._answer_fault(fault, receive, send)
            await respond(send, status, self._as_answered(route, status, payload), extra)
        finally:
            # A first request refused before it took effect leaves its key unused.
            if claim is not None and claim[1] and not claim[0].done():
                with self._lock:
                    self._idempotent.pop(idempotency_key, None)
                claim[0].set_result((500, error_body(500, "the first request with this key did not complete"), ()))

    async def _envd(self, scope, receive, send, headers):
        path = scope["path"]
        if path == "/health":
            route = "health"
        elif path == "/files":
            route = "files.read" if scope["method"] == "GET" else "files.write"
        else:
            service, name = path.strip("/").split("/", 1)
            route = f"{service.split('.')[0]}.{name}"
        with self._lock:
            self.daemon_requests.append((headers.get("e2b-sandbox-id", ""), route))
        if (fault := self._take_fault(route)) is not None:
            if fault.gate is not None:
                await fault.gate.passed()
            else:
                return await self._answer_fault(fault, receive, send)
        sandbox_id = headers.get("e2b-sandbox-id", "")
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
        # Answered as E2B's edge proxy answers for a sandbox it cannot reach.
        if sandbox is None:
            return await respond(send, 502, {"code": 502, "message": f"The sandbox {sandbox_id} was not found",
                                             "sandboxId": sandbox_id})
        if sandbox.state != "running":
            return await respond(send, 502, {"code": 502, "message": f"The sandbox {sandbox_id} is {sandbox.state}",
                                             "sandboxId": sandbox_id})
        if route == "health":
            return await respond(send, 204)
        if headers.get("x-access-token") != sandbox.access_token:
            return await respond(send, 401, error_body(401, "unauthorized access, the access token is not valid"))
        query = parse_qs(scope["query_string"].decode("latin-1"), keep_blank_values=True)
        if route == "files.read":
            status, extra, body = await asyncio.to_thread(e2b_envd.files_get, sandbox, query, headers)
            if self.paced_reads and status == 200:
                self.file_reads.append((len(body), await respond_paced(receive, send, status, body, extra,
                                                                       self.paced_reads)))
                return
            return await respond_raw(send, status, body, extra)
        if route == "files.write":
            raw = await read_body(receive)
            status, extra, body = await asyncio.to_thread(e2b_envd.files_post, sandbox, query, headers, raw)
            return await respond_raw(send, status, body, extra)
        for prefix, app in self._rpc.items():
            if path.startswith(prefix):
                return await app(scope, receive, send)

    def _rpc_sandbox(self, ctx):
        sandbox_id = ctx.request_headers.get("e2b-sandbox-id", "")
        with self._lock:
            sandbox = self._sandboxes.get(sandbox_id)
        if sandbox is None or sandbox.state != "running":
            raise ConnectError(Code.UNAVAILABLE, f"The sandbox {sandbox_id} was not found")
        return sandbox

    # -- the control plane's routes: (status, JSON payload, extra headers)

    def _sandbox_json(self, sandbox, detail=False):
        listed = {"templateID": sandbox.template, "alias": sandbox.template, "sandboxID": sandbox.sandbox_id,
                  "clientID": CLIENT_ID, "startedAt": timestamp(sandbox.started_at),
                  "endAt": timestamp(sandbox.end_at), "cpuCount": 2, "memoryMB": 1024, "diskSizeMB": 10240,
                  "metadata": sandbox.metadata, "state": sandbox.state, "envdVersion": ENVD_VERSION,
                  # No paused-retention policy is set on the stand-in's sandboxes.
                  "pausedRetentionSeconds": None, "expiresAt": None}
        if detail:
            listed.update(envdAccessToken=sandbox.access_token, domain=self.domain)
        return listed

    def _created_json(self, sandbox):
        return {"templateID": sandbox.template, "alias": sandbox.template, "sandboxID": sandbox.sandbox_id,
                "clientID": CLIENT_ID, "envdVersion": ENVD_VERSION, "envdAccessToken": sandbox.access_token,
                "trafficAccessToken": None, "domain": self.domain}

    def _find(self, sandbox_id):
        with self._lock:
            return self._sandboxes.get(sandbox_id)

    def _not_found(self, sandbox_id):
        return 404, error_body(404, f"sandbox \"{sandbox_id}\" doesn't exist or you don't have access to it"), ()

    def _arm(self, sandbox, timeout):
        if sandbox.timer is not None:
            sandbox.timer.cancel()
        sandbox.end_at = time.time() + timeout
        sandbox.timer = self._loop.call_later(timeout, lambda: asyncio.ensure_future(self._expire(sandbox)))

    async def _advance(self, seconds):
        with self._lock:
            alive = [s for s in self._sandboxes.values() if s.state == "running"]
        due = []
        for sandbox in alive:
            # Each sandbox is that much older, and has that much less left.
            sandbox.started_at -= seconds
            left = sandbox.end_at - time.time() - seconds
            if left > 0:
                self._arm(sandbox, left)
                continue
            if sandbox.timer is not None:
                sandbox.timer.cancel()
            sandbox.end_at = time.time()
            due.append(sandbox)
        await asyncio.gather(*(self._expire(s) for s in due))

    async def _expire(self, sandbox):
        """The sandbox's time is up: it is paused when it was created to pause, else killed."""
        if sandbox.auto_pause and sandbox.state == "running":
            await self._suspend(sandbox)
        elif sandbox.state != "paused":
            await self._end(sandbox.sandbox_id)

    async def _suspend(self, sandbox):
        sandbox.state = "paused"
        sandbox.lose_streams()
        await asyncio.to_thread(sandbox.signal_all, signal.SIGSTOP)

    async def _create(self, body, query, claim=None):
        # As at E2B: a create whose Idempotency-Key was seen before answers with the sandbox that key
        # made (once that create has ended), instead of making another.
        if claim is None:
            return await self._make(body)
        outcome, first = claim
        if not first:
            answer = await asyncio.shield(outcome)
            sandbox = self._find(answer[1]["sandboxID"]) if answer[0] == 201 else None
            return (201, self._created_json(sandbox), ()) if sandbox else answer
        try:
            answer = await self._make(body)
        except BaseException as e:
            outcome.set_exception(e)
            raise
        outcome.set_result(answer)
        return answer

    async def _make(self, body):
        template_id = str(body.get("templateID") or "")
        with self._lock:
            snapshot = next((s for s in self._snapshots.values()
                             if template_id == s.snapshot_id or template_id in s.names), None)
            template = self._templates.get(snapshot.template if snapshot else template_id)
        if template is None:
            return 404, error_body(404, f"template '{template_id}' not found"), ()
        metadata, env_vars = body.get("metadata") or {}, body.get("envVars") or {}
        if not all(isinstance(v, str) for v in (*metadata.values(), *env_vars.values())):
            return 400, error_body(400, "metadata and envVars take string values"), ()
        sandbox_id = new_id()
        sandbox = Sandbox(sandbox_id, template_id if snapshot else template.name,
                          self.root / "sandboxes" / sandbox_id, dict(metadata), dict(env_vars),
                          secrets.token_hex(16), template.hidden_tools, auto_pause=bool(body.get("autoPause")))
        seed = self.root / "snapshots" / snapshot.snapshot_id if snapshot else None
        with self._lock:
            self._commands[sandbox_id] = sandbox.commands
        try:
            await asyncio.to_thread(sandbox.boot, self._lifeline, seed, self.start_delay)
        except Exception as e:
            await asyncio.to_thread(sandbox.kill)
            return 500, error_body(500, f"the sandbox did not start: {e}"), ()
        if snapshot is not None:
            try:
                await sandbox.revive(snapshot.programs)
            except Exception as e:
                await asyncio.to_thread(sandbox.kill)
                return 500, error_body(500, f"the sandbox did not resume: {e}"), ()
        with self._lock:
            self._sandboxes[sandbox_id] = sandbox
        self._arm(sandbox, int(body.get("timeout", DEFAULT_TIMEOUT)))
        return 201, self._created_json(sandbox), ()

    async def _list(self, body, query):
        wanted = {}
        if raw := query.get("metadata", [""])[0]:
            # The SDK quotes each key and value, then form-encodes the pairs, then the whole string
            # goes as one query value: two decodings on top of the query's own.
            wanted = {unquote(k): unquote(v) for k, v in parse_qsl(raw, keep_blank_values=True)}
        states = query.get("state", ["running,paused"])[0].split(",")
        with self._lock:
            found = [s for s in self._sandboxes.values()
                     if s.state in states and all(s.metadata.get(k) == v for k, v in wanted.items())]
        try:
            page, token = paged(found, lambda s: (s.started_at, s.sandbox_id), query, self.page_size)
        except (ValueError, TypeError):
            return 400, error_body(400, "invalid nextToken"), ()
        return 200, [self._sandbox_json(s) for s in page], ((("x-next-token", token),) if token else ())

    async def _connect(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        timeout = int(body.get("timeout", DEFAULT_TIMEOUT))
        if sandbox.state == "paused":
            await asyncio.to_thread(sandbox.signal_all, signal.SIGCONT)
            sandbox.state = "running"
            self._arm(sandbox, timeout)
            return 201, self._created_json(sandbox), ()
        if sandbox.end_at < time.time() + timeout:
            self._arm(sandbox, timeout)
        return 200, self._created_json(sandbox), ()

    async def _get(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        return 200, self._sandbox_json(sandbox, detail=True), ()

    async def _kill(self, body, query, id):
        if not await self._end(id):
            return self._not_found(id)
        return 204, None, ()

    async def _pause(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        if sandbox.state == "paused":
            return 409, error_body(409, f"sandbox {id} is already paused"), ()
        await self._suspend(sandbox)
        return 204, None, ()

    async def _timeout(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        self._arm(sandbox, int(body.get("timeout", 0)))
        return 204, None, ()

    async def _snapshot(self, body, query, id):
        sandbox = self._find(id)
        if sandbox is None:
            return self._not_found(id)
        # Unnamed, a snapshot is known by its template id with the tag ("abc123:default"), as at E2B.
        snapshot_id = f"{new_id()}:default"
        names = (body["name"],) if body.get("name") else ()
        # Snapshots are full (memory and processes): the source is paused while one is taken, so that
        # its files and its programs are caught at one moment, and goes on afterwards.
        programs = tuple(await asyncio.to_thread(sandbox.desktop_programs))
        await asyncio.to_thread(sandbox.signal_all, signal.SIGSTOP)
        try:
            await asyncio.to_thread(shutil.copytree, sandbox.home, self.root / "snapshots" / snapshot_id,
                                    symlinks=True)
        finally:
            await asyncio.to_thread(sandbox.signal_all, signal.SIGCONT)
        with self._lock:
            self._snapshots[snapshot_id] = Snapshot(snapshot_id, names, id, sandbox.template, programs)
        return 201, {"snapshotID": snapshot_id, "names": list(names)}, ()

    async def _list_snapshots(self, body, query):
        sandbox_id, name = query.get("sandboxID", [""])[0], query.get("name", [""])[0]
        with self._lock:
            found = [s for s in self._snapshots.values()
                     if (not sandbox_id or s.sandbox_id == sandbox_id)
                     and (not name or name == s.snapshot_id or name in s.names)]
        try:
            page, token = paged(found, lambda s: (s.snapshot_id,), query, self.page_size)
        except (ValueError, TypeError):
            return 400, error_body(400, "invalid nextToken"), ()
        return (200, [{"snapshotID": s.snapshot_id, "names": list(s.names)} for s in page],
                ((("x-next-token", token),) if token else ()))

    async def _delete_snapshot(self, body, query, id):
        with self._lock:
            snapshot = next((s for s in self._snapshots.values() if id == s.snapshot_id or id in s.names), None)
            if snapshot is not None:
                del self._snapshots[snapshot.snapshot_id]
        if snapshot is None:
            return 404, error_body(404, f"template or snapshot '{id}' not found"), ()
        await asyncio.to_thread(shutil.rmtree, self.root / "snapshots" / snapshot.snapshot_id, True)
        return 204, None, ()

    async def _end(self, sandbox_id):
        with self._lock:
            sandbox = self._sandboxes.pop(sandbox_id, None)
        if sandbox is None:
            return False
        sandbox.state = "killed"
        if sandbox.timer is not None:
            sandbox.timer.cancel()
        sandbox.lose_streams()
        for server in sandbox.forwarders:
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

    # -- the live view's front

    @staticmethod
    def _note_server_name(ssl_object, server_name, context):
        ssl_object.server_name_seen = (server_name or "").lower()

    async def _front(self, reader, writer):
        """One TLS connection to `<port>-<sandbox id>.<domain>`: relayed into that port of the sandbox,
        or, as E2B's edge does, answered 502 when the sandbox is gone or nothing listens there."""
        self.front_connections += 1
        try:
            name = getattr(writer.get_extra_info("ssl_object"), "server_name_seen", "")
            m = re.fullmatch(rf"(\d+)-([a-z0-9]+)\.{re.escape(self.domain)}", name)
            sandbox = self._find(m.group(2)) if m else None
            if sandbox is None or sandbox.state != "running":
                sandbox_id = m.group(2) if m else name
                return await refuse(reader, writer, {"code": 502, "message": f"The sandbox {sandbox_id} was not found",
                                                     "sandboxId": sandbox_id})
            port = int(m.group(1))
            if not await relay_inside(sandbox, port, reader, writer):
                return await refuse(reader, writer, {"code": 502, "sandboxId": sandbox.sandbox_id, "port": port,
                                                     "message": "The sandbox is running but port is not open"})
        except (ConnectionError, OSError, ssl.SSLError):
            writer.close()


async def refuse(reader, writer, payload):
    """Reads the request's head, answers 502 with `payload`, closes."""
    with contextlib.suppress(TimeoutError, ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError,
                             asyncio.LimitOverrunError):
        async with asyncio.timeout(SETTLE_SECONDS):
            await reader.readuntil(b"\r\n\r\n")
        body = json.dumps(payload).encode()
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\n"
                     + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        await writer.drain()
    writer.close()
