"""The sandboxes of the E2B stand-in (support/e2b_service.py) and the daemon inside them ("envd").

A `Sandbox` is real: its commands run as real processes in PID, mount, network and IPC namespaces of
its own (support/namespaces.py), with its home directory at /home/user and its own /tmp, so that
Xvfb's abstract socket, x11vnc's and noVNC's fixed ports, the X server's shared memory and the `pkill`
the desktop SDK runs never meet another sandbox or the host.

The daemon's Connect services are the generated server classes the `e2b` package ships, implemented
here (`ProcessRPC`, `FilesystemRPC`); `/files` and `/health` are plain HTTP (`files_get`,
`files_post`). Every daemon request names its sandbox in the E2b-Sandbox-Id header.
"""
import asyncio
import contextlib
import email.parser
import email.policy
import errno
import functools
import gzip
import json
import os
import re
import shlex
import signal
import stat
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from connectrpc.code import Code
from connectrpc.errors import ConnectError
from e2b.envd.filesystem import filesystem_connect, filesystem_pb
from e2b.envd.process import process_connect, process_pb
from protobuf import Oneof
from protobuf.wkt.google.protobuf.timestamp_pb import Timestamp

from support.execd import attachment, drain, read_ready
from support.namespaces import ENTER, HOME, SETTLE_SECONDS, Image, NamespaceSandbox

SCRIPTS = Path(__file__).resolve().parent / "e2b_sandbox"

# The desktop template: XFCE's programs as placeholders, noVNC where the template has it.
IMAGE = Image(SCRIPTS / "bin", "/opt/noVNC", SCRIPTS / "novnc_proxy")


@dataclass(frozen=True)
class Command:
    """One command a sandbox received through process Start: `line` is the shell command line
    (the last argument of `bash -l -c LINE`), `argv` the whole of it."""
    line: str
    argv: tuple
    envs: dict
    cwd: str | None


def command_line(argv):
    if "-c" in argv[1:-1]:
        return argv[-1]
    return shlex.join(argv)


# ---- a sandbox -------------------------------------------------------------------------------------


@dataclass
class Sandbox(NamespaceSandbox):
    """One sandbox: its namespaces (support/namespaces.py), its processes and what the control
    plane knows of it."""
    sandbox_id: str
    template: str
    directory: Path
    metadata: dict
    env_vars: dict
    access_token: str
    hidden_tools: tuple = ()
    auto_pause: bool = False
    started_at: float = field(default_factory=time.time)
    end_at: float = 0.0
    state: str = "running"
    init: subprocess.Popen | None = None
    init_pid: int = 0
    processes: dict = field(default_factory=dict)
    commands: list = field(default_factory=list)
    timer: asyncio.TimerHandle | None = None
    forwarders: list = field(default_factory=list)
    # Each connection relayed into it, as far as it went.
    relayed: list = field(default_factory=list)
    image: Image = IMAGE

    def ready_check(self, line):
        """What to wait for before a command counts as started, for the programs the desktop SDK
        polls for afterwards (with half-second sleeps): the X display up, the session's processes
        there, noVNC listening. None for every other command."""
        if m := re.search(r"(?:^|[\s;&|/])Xvfb\s+:(\d+)", line):
            number = int(m.group(1))
            return lambda: self.has_display(number)
        if re.search(r"(?:^|[\s;&|/])startxfce4\b", line):
            return lambda: {"xfce4-session", "xfwm4", "xfdesktop"} <= self.process_names()
        if "novnc_proxy" in line:
            m = re.search(r"--listen\s+(\d+)", line)
            port = int(m.group(1)) if m else 6080
            return lambda: self.listens(port)
        return None

    def desktop_programs(self):
        """The commands that started the desktop programs still running (the display, the session,
        the VNC server, noVNC), in the order they came: what a full snapshot brings back running."""
        alive = []
        for command in self.commands:
            line = command.line
            if m := re.search(r"(?:^|[\s;&|/])Xvfb\s+:(\d+)", line):
                running = self.has_display(int(m.group(1)))
            elif re.search(r"(?:^|[\s;&|/])startxfce4\b", line):
                running = {"xfce4-session", "xfwm4", "xfdesktop"} <= self.process_names()
            elif re.search(r"(?:^|[\s;&|/])x11vnc\s+-bg\b", line):
                running = "x11vnc" in self.process_names()
            elif "novnc_proxy" in line:
                m = re.search(r"--listen\s+(\d+)", line)
                running = self.listens(int(m.group(1)) if m else 6080)
            else:
                continue
            if running and line not in [c.line for c in alive]:
                alive.append(command)
        return alive

    async def revive(self, programs):
        """Starts `programs` (from `desktop_programs` of a snapshot's source) again, each as it was
        asked, each once it is up: the sandbox comes back with its desktop running."""
        for command in programs:
            config = process_pb.ProcessConfig(cmd=command.argv[0], args=list(command.argv[1:]),
                                              envs=command.envs)
            if command.cwd is not None:
                config.cwd = command.cwd
            await self.spawn(config, False, None, record=False)
            if "x11vnc" in command.line:
                # It forks its server away and ends: the server is up once it listens.
                deadline = time.monotonic() + SETTLE_SECONDS
                while "x11vnc" not in self.process_names() and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)

    async def spawn(self, config, stdin, tag, record=True):
        """Starts a command as process Start asks; returns it once it runs (for the programs of
        `ready_check`, once they are ready). `record`: whether it counts among `commands`."""
        argv = (config.cmd, *config.args)
        cwd = config.cwd if config.has_field("cwd") and config.cwd else HOME
        asked = config.cwd if config.has_field("cwd") else None
        if record:
            self.commands.append(Command(command_line(argv), argv, dict(config.envs), asked))
        if not self.host_path(cwd).is_dir():
            raise ConnectError(Code.INVALID_ARGUMENT, f"invalid working directory {cwd!r}: no such directory")
        process = Process(self, config, tag)
        await process.start(self.path(cwd), self.env(**dict(config.envs)), stdin)
        if process.returncode is None:
            self.processes[process.pid] = process
        # A desktop slow to come up (a start delay) is not waited for: the SDK's own polls find it.
        check = self.ready_check(command_line(argv)) if not self.ready_at else None
        if check is not None:
            deadline = time.monotonic() + SETTLE_SECONDS
            while process.returncode is None and self.state == "running" and time.monotonic() < deadline:
                with contextlib.suppress(OSError):
                    if check():
                        break
                await asyncio.sleep(0.01)
        return process

    def find(self, selector):
        match selector:
            case Oneof(field="pid", value=pid):
                found = self.processes.get(pid)
            case Oneof(field="tag", value=tag):
                found = next((p for p in self.processes.values() if p.tag == tag), None)
            case _:
                raise ConnectError(Code.INVALID_ARGUMENT, "a process selector names a pid or a tag")
        if found is None or found.returncode is not None:
            raise ConnectError(Code.NOT_FOUND, f"process with {selector.field} {selector.value} not found")
        return found

    def lose_streams(self):
        for process in list(self.processes.values()):
            process.broadcast(GONE)


# ---- a command's process ---------------------------------------------------------------------------

GONE = object()


class Process:
    """One command of a sandbox, started through `nsenter` into its namespaces. Its output goes to
    every stream following it (the Start that made it, any Connect); the end comes when the command
    ends, whether or not a daemon it left keeps its output open."""

    def __init__(self, sandbox, config, tag):
        self.sandbox = sandbox
        self.config = config
        self.tag = tag
        self.pid = 0
        self.returncode = None
        self.popen = None
        self.stdin = None
        self.followers = set()
        self.first = self.follow()

    def follow(self):
        queue = asyncio.Queue()
        self.followers.add(queue)
        return queue

    def broadcast(self, item):
        for queue in self.followers:
            queue.put_nowait(item)

    async def start(self, cwd, env, stdin):
        loop = asyncio.get_running_loop()
        told_r, told_w = os.pipe()
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        in_r, in_w = os.pipe() if stdin else (subprocess.DEVNULL, None)
        try:
            self.popen = subprocess.Popen(
                [*self.sandbox.enter(), "/bin/bash", "-c", ENTER, "enter", cwd, str(told_w),
                 self.config.cmd, *self.config.args],
                stdin=in_r, stdout=out_w, stderr=err_w, pass_fds=(told_w,), env=env, cwd="/",
                start_new_session=True)
        except BaseException:
            for fd in (told_r, out_r, err_r, in_w):
                if fd is not None:
                    os.close(fd)
            raise
        finally:
            for fd in (told_w, out_w, err_w, in_r):
                if isinstance(fd, int) and fd >= 0:
                    os.close(fd)
        self.stdin = in_w
        self.outputs = {out_r: "stdout", err_r: "stderr"}
        exited = os.pidfd_open(self.popen.pid)
        told = loop.create_future()
        said = bytearray()

        def on_told():
            try:
                chunk = os.read(told_r, 64)
            except BlockingIOError:
                return
            said.extend(chunk)
            if (not chunk or b"\n" in said) and not told.done():
                told.set_result(bytes(said))

        os.set_blocking(told_r, False)
        loop.add_reader(told_r, on_told)
        for fd in self.outputs:
            os.set_blocking(fd, False)
            loop.add_reader(fd, read_ready, fd, self.take)
        loop.add_reader(exited, self.on_exit, loop, exited)
        try:
            async with asyncio.timeout(SETTLE_SECONDS):
                pid = (await told).strip()
        finally:
            loop.remove_reader(told_r)
            os.close(told_r)
        if not pid:
            # The command never ran (its sandbox went away first): its end tells how.
            await asyncio.sleep(0)
            raise ConnectError(Code.UNAVAILABLE, f"the command could not start in sandbox {self.sandbox.sandbox_id}")
        self.pid = int(pid)

    def take(self, fd, chunk):
        self.broadcast(data_event(self.outputs[fd], chunk))

    def on_exit(self, loop, exited):
        loop.remove_reader(exited)
        os.close(exited)
        status = self.popen.wait()
        drain(loop, self.outputs, self.take)
        self.close_stdin()
        self.returncode = status
        self.sandbox.processes.pop(self.pid, None)
        self.broadcast(end_event(status))

    def close_stdin(self):
        if self.stdin is not None:
            os.close(self.stdin)
            self.stdin = None

    def send_signal(self, sig):
        # The command's whole process group: a shell's children go with it, as they do under envd.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.popen.pid, sig)

    async def write(self, data):
        if self.stdin is None:
            raise ConnectError(Code.FAILED_PRECONDITION, f"process {self.pid} has no open stdin")
        fd = self.stdin
        await asyncio.to_thread(os.write, fd, data)

    async def events(self, queue, keepalive):
        """The process events a stream sends: start, the output, the end (a keepalive after
        `keepalive` seconds without any)."""
        try:
            yield start_event(self.pid)
            while True:
                try:
                    async with asyncio.timeout(keepalive):
                        item = await queue.get()
                except TimeoutError:
                    yield process_pb.ProcessEvent(event=Oneof("keepalive", process_pb.ProcessEvent.KeepAlive()))
                    continue
                if item is GONE:
                    raise ConnectError(Code.UNAVAILABLE, f"the connection to sandbox {self.sandbox.sandbox_id} "
                                                         "ended before the stream completed")
                yield item
                if item.event.field == "end":
                    return
        finally:
            self.followers.discard(queue)

    def info(self):
        config = process_pb.ProcessConfig(cmd=self.config.cmd, args=list(self.config.args),
                                          envs=dict(self.config.envs))
        if self.config.has_field("cwd"):
            config.cwd = self.config.cwd
        info = process_pb.ProcessInfo(config=config, pid=self.pid)
        if self.tag is not None:
            info.tag = self.tag
        return info


def start_event(pid):
    return process_pb.ProcessEvent(event=Oneof("start", process_pb.ProcessEvent.StartEvent(pid=pid)))


def data_event(stream, chunk):
    return process_pb.ProcessEvent(event=Oneof("data", process_pb.ProcessEvent.DataEvent(output=Oneof(stream, chunk))))


def end_event(status):
    """The end as envd reports it from Go's process state: a signal gives exit code -1."""
    if status < 0:
        name = {signal.SIGKILL: "killed", signal.SIGTERM: "terminated", signal.SIGINT: "interrupt"}.get(
            -status, signal.Signals(-status).name.lower())
        end = process_pb.ProcessEvent.EndEvent(exit_code=-1, exited=False, status=f"signal: {name}")
    else:
        end = process_pb.ProcessEvent.EndEvent(exit_code=status, exited=True, status=f"exit status {status}")
    if status != 0:
        end.error = end.status
    return process_pb.ProcessEvent(event=Oneof("end", end))


# ---- the daemon's Connect services -----------------------------------------------------------------


def keepalive_seconds(ctx):
    value = ctx.request_headers.get("keepalive-ping-interval")
    return float(value) if value else None


class ProcessRPC(process_connect.Process):
    """envd's process service. `sandbox_of(ctx)` gives the sandbox the request names."""

    def __init__(self, sandbox_of):
        self.sandbox_of = sandbox_of

    async def start(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        if request.has_field("pty"):
            raise ConnectError(Code.UNIMPLEMENTED, "the stand-in runs no pseudo-terminals")
        process = await sandbox.spawn(request.process, bool(request.stdin) if request.has_field("stdin") else True,
                                      request.tag if request.has_field("tag") else None)
        async with contextlib.aclosing(process.events(process.first, keepalive_seconds(ctx))) as events:
            async for event in events:
                yield process_pb.StartResponse(event=event)

    async def connect(self, request, ctx):
        process = self.sandbox_of(ctx).find(request.process.selector)
        async with contextlib.aclosing(process.events(process.follow(), keepalive_seconds(ctx))) as events:
            async for event in events:
                yield process_pb.ConnectResponse(event=event)

    async def list(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        return process_pb.ListResponse(processes=[p.info() for p in sandbox.processes.values()])

    async def send_signal(self, request, ctx):
        process = self.sandbox_of(ctx).find(request.process.selector)
        sig = {process_pb.Signal.SIGKILL: signal.SIGKILL, process_pb.Signal.SIGTERM: signal.SIGTERM}.get(request.signal)
        if sig is None:
            raise ConnectError(Code.INVALID_ARGUMENT, f"unsupported signal {request.signal}")
        process.send_signal(sig)
        return process_pb.SendSignalResponse()

    async def send_input(self, request, ctx):
        process = self.sandbox_of(ctx).find(request.process.selector)
        match request.input.input:
            case Oneof(field="stdin", value=data):
                await process.write(data)
            case _:
                raise ConnectError(Code.UNIMPLEMENTED, "the stand-in runs no pseudo-terminals")
        return process_pb.SendInputResponse()

    async def stream_input(self, request, ctx):
        process = None
        async for message in request:
            match message.event:
                case Oneof(field="start", value=start):
                    process = self.sandbox_of(ctx).find(start.process.selector)
                case Oneof(field="data", value=data) if process is not None:
                    await process.write(data.input.input.value)
        return process_pb.StreamInputResponse()

    async def close_stdin(self, request, ctx):
        self.sandbox_of(ctx).find(request.process.selector).close_stdin()
        return process_pb.CloseStdinResponse()


def entry_info(sandbox, path):
    """envd's EntryInfo of a sandbox path (which must exist)."""
    host = sandbox.host_path(path)
    st = host.lstat()
    link = stat.S_ISLNK(st.st_mode)
    if link:
        with contextlib.suppress(OSError):
            st = host.stat()
    kind = filesystem_pb.FileType.DIRECTORY if stat.S_ISDIR(st.st_mode) else filesystem_pb.FileType.FILE
    info = filesystem_pb.EntryInfo(
        name=os.path.basename(sandbox.path(path)), type=kind, path=sandbox.path(path), size=st.st_size,
        mode=stat.S_IMODE(st.st_mode), permissions=stat.filemode(st.st_mode), owner=st.owner,
        group=st.group, modified_time=Timestamp(seconds=int(st.st_mtime), nanos=st.st_mtime_ns % 10**9),
        is_symlink=link)
    if link:
        info.symlink_target = host.readlink()
    return info


def connect_error(e):
    """envd's answer to a file system error of the user's: permission denied, or internal."""
    if e.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return ConnectError(Code.PERMISSION_DENIED, f"permission denied: {e.strerror}")
    if e.errno == errno.ENOENT:
        return ConnectError(Code.NOT_FOUND, f"no such file or directory: {e.filename}")
    return ConnectError(Code.INTERNAL, f"error: {e.strerror}")


def as_connect_errors(method):
    @functools.wraps(method)
    async def answer(self, request, ctx):
        try:
            return await method(self, request, ctx)
        except OSError as e:
            raise connect_error(e) from e
    return answer


def existing(sandbox, path):
    host = sandbox.host_path(path)
    if not host.exists() and not host.is_symlink():
        raise ConnectError(Code.NOT_FOUND, f"path {sandbox.path(path)!r} does not exist")
    return host


class FilesystemRPC(filesystem_connect.Filesystem):
    """envd's file system service (no watchers)."""

    def __init__(self, sandbox_of):
        self.sandbox_of = sandbox_of

    @as_connect_errors
    async def stat(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        existing(sandbox, request.path)
        return filesystem_pb.StatResponse(entry=entry_info(sandbox, request.path))

    @as_connect_errors
    async def list_dir(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        top = existing(sandbox, request.path)
        if not top.is_dir():
            raise ConnectError(Code.INVALID_ARGUMENT, f"path {sandbox.path(request.path)!r} is not a directory")
        depth = max(request.depth, 1)
        entries = []

        def walk(path, level):
            for name in sandbox.host_path(path).listdir():
                child = f"{path}/{name}"
                entries.append(entry_info(sandbox, child))
                if level < depth and sandbox.host_path(child).is_dir() and not sandbox.host_path(child).is_symlink():
                    walk(child, level + 1)

        walk(sandbox.path(request.path), 1)
        return filesystem_pb.ListDirResponse(entries=entries)

    @as_connect_errors
    async def make_dir(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        host = sandbox.host_path(request.path)
        if host.exists():
            raise ConnectError(Code.ALREADY_EXISTS, f"path {sandbox.path(request.path)!r} already exists")
        host.mkdir(parents=True)
        return filesystem_pb.MakeDirResponse(entry=entry_info(sandbox, request.path))

    @as_connect_errors
    async def move(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        source = existing(sandbox, request.source)
        source.rename(sandbox.path(request.destination), parents=True)
        return filesystem_pb.MoveResponse(entry=entry_info(sandbox, request.destination))

    @as_connect_errors
    async def remove(self, request, ctx):
        sandbox = self.sandbox_of(ctx)
        host = existing(sandbox, request.path)
        if host.is_dir() and not host.is_symlink():
            host.rmtree()
        else:
            host.unlink()
        return filesystem_pb.RemoveResponse()


# ---- the daemon's plain HTTP routes ----------------------------------------------------------------


def files_get(sandbox, query, headers):
    """GET /files: (status, headers, body)."""
    try:
        return _files_get(sandbox, query, headers)
    except OSError as e:
        # As envd answers a file system error: 500 with what the kernel said.
        return error(500, f"error reading file: {e.strerror}")


def _files_get(sandbox, query, headers):
    path = query.get("path", [""])[0]
    if not path:
        return error(400, "the path is missing")
    host = sandbox.host_path(path)
    if not host.exists():
        return error(404, f"path '{sandbox.path(path)}' does not exist")
    if host.is_dir():
        return error(400, f"path '{sandbox.path(path)}' is a directory")
    body = host.read_bytes()
    reply = [("content-type", "application/octet-stream"),
             ("content-disposition", attachment(os.path.basename(sandbox.path(path))))]
    if "gzip" in headers.get("accept-encoding", ""):
        body = gzip.compress(body)
        reply.append(("content-encoding", "gzip"))
    return 200, reply, body


def files_post(sandbox, query, headers, body):
    """POST /files, a multipart form of files (their names the paths) or one octet stream."""
    try:
        return _files_post(sandbox, query, headers, body)
    except OSError as e:
        return error(500, f"error creating file: {e.strerror}")


def _files_post(sandbox, query, headers, body):
    content_type = headers.get("content-type", "")
    if headers.get("content-encoding", "") == "gzip":
        body = gzip.decompress(body)
    if content_type.startswith("multipart/form-data"):
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            f"Content-Type: {content_type}\r\n\r\n".encode() + body)
        parts = [(part, part.get_payload(decode=True) or b"") for part in message.iter_parts()]
        if "path" in query and len(parts) == 1:
            parts = [(query["path"][0], parts[0][1])]
        else:
            parts = [(form_filename(part), data) for part, data in parts]
    else:
        if "path" not in query:
            return error(400, "the path is missing")
        parts = [(query["path"][0], body)]
    written = []
    for path, data in parts:
        host = sandbox.host_path(path)
        if host.is_dir():
            return error(400, f"path '{sandbox.path(path)}' is a directory")
        host.write_bytes(data, parents=True)
        written.append({"name": os.path.basename(sandbox.path(path)), "type": "file", "path": sandbox.path(path)})
    return 200, [("content-type", "application/json")], json.dumps(written).encode()


def form_filename(part):
    """The file name of a part of a multipart form: its bytes are UTF-8, as the SDK's HTTP client writes
    them (the parser reads a header's bytes as ASCII, keeping the others as surrogates)."""
    name = part.get_filename() or ""
    return name.encode("ascii", "surrogateescape").decode("utf-8", "surrogateescape")


def error(status, message):
    return status, [("content-type", "application/json")], json.dumps({"code": status, "message": message}).encode()
