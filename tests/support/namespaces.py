"""Sandboxes made of Linux namespaces, for the loopback stand-ins of the sandbox services (E2B's in
support/e2b_service.py, OpenSandbox's in support/opensandbox_service.py).

Such a sandbox is real: its commands run as real processes in PID, mount, network and IPC namespaces
of its own (support/sandbox_root/init lays them out), with its home directory at /home/user and its
own /tmp, so that an X server's abstract socket, a VNC server's and noVNC's fixed ports, the X server's
shared memory and a `pkill` run inside never meet another sandbox or the host. Killing the
namespace's first process ends every process of the sandbox at once, and its shared memory goes with
it. Its "image" is the host's own programs, with the image's programs (`Image.programs`) first on
PATH and Debian's noVNC under /opt.

As in the services' images, commands run as the unprivileged user `user` (a user id the host does
not use, named in the sandbox's own /etc/passwd), and everything but the sandbox's home, /tmp and
/dev/shm is mounted read-only inside: nothing done in a sandbox reaches the host's files. The
daemons' file operations go through the same door: a small agent inside, running as the user
(sandbox_root/files.py), so that paths and symbolic links resolve in the sandbox, never on the host,
and a path outside the user's reach is refused as the kernel refuses it.
"""
import asyncio
import base64
import contextlib
import grp
import json
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

ROOT_SCRIPTS = Path(__file__).resolve().parent / "sandbox_root"
HOME = "/home/user"
# What every command of a sandbox starts with; the sandbox's own variables and the command's come on top.
BASE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": HOME,
    "USER": "user",
    "LOGNAME": "user",
    "SHELL": "/bin/bash",
    "LANG": "C.UTF-8",
}
# Runs inside the namespaces: enters the working directory, tells its PID (as the sandbox sees it)
# on the descriptor named by $2, and becomes the command.
ENTER = 'cd -- "$1" || exit 1; fd=$2; shift 2; echo $$ >&$fd; exec {fd}>&-; exec "$@"'
RUN = 'cd -- "$1" || exit 1; shift; exec "$@"'
# Upper bound for what a service waits for before it answers (a sandbox's start, a display coming
# up); a test never passes or fails by how fast it is.
SETTLE_SECONDS = 30.0
NOVNC = Path("/usr/share/novnc")


def _free_id():
    """A number no user and no group of the host has: the sandbox user's ids."""
    for number in range(1000, 60000):
        try:
            pwd.getpwuid(number)
        except KeyError:
            try:
                grp.getgrgid(number)
            except KeyError:
                return number
    raise RuntimeError("the host has no free user id for the sandboxes' user")


USER_ID = _free_id()
# Runs the rest of a command line as the sandbox's user, with no way back to privileges.
AS_USER = ["setpriv", f"--reuid={USER_ID}", f"--regid={USER_ID}", "--clear-groups", "--no-new-privs", "--"]


@dataclass(frozen=True)
class Image:
    """What a sandbox sees besides the host's programs: `programs`, a directory bound first on PATH
    (over /usr/local/bin), Debian's noVNC at `novnc` (under /opt) and, optionally, a launcher bound over
    its utils/novnc_proxy."""
    programs: Path
    novnc: str
    novnc_launcher: Path | None = None


def nsenter(pid):
    return ["nsenter", "-t", str(pid), "-p", "-m", "-n", "-i", "--"]


def missing_tools(tools):
    """Which of `tools` the host lacks on the PATH a sandbox's commands have, and noVNC when it is
    not installed (scripts/bootstrap installs all of it)."""
    # What every sandbox's own layout needs: its user, its read-only view, its slow-start shims.
    tools = (*tools, "setpriv", "findmnt", "awk")
    missing = [tool for tool in tools if shutil.which(tool, path=BASE_ENV["PATH"]) is None]
    if not (NOVNC / "vnc.html").is_file():
        missing.append(f"novnc ({NOVNC})")
    return missing


class NamespaceSandbox:
    """The namespaces of one sandbox. A subclass (a dataclass of the service's own) provides
    `sandbox_id`, `directory`, `env_vars`, `hidden_tools` (names in /usr/bin the image leaves out),
    `image` (an `Image`), and the attributes `init` and `init_pid`, None and 0 until `boot`."""

    @property
    def home(self):
        return self.directory / "home"

    _agent = None
    # When the sandbox's desktop programs (Xvfb, websockify) may start, as time.time(); 0: at once.
    ready_at = 0.0

    def boot(self, lifeline, seed=None, start_delay=0.0):
        """Lays out the sandbox's directory (its home a copy of `seed` when given) and starts its
        namespaces, which end by themselves once the `lifeline` descriptor's other end is closed;
        returns once they are ready to run commands. With a `start_delay` (seconds), its desktop
        programs wait until that long after the boot before they start. Blocking."""
        for name in ("home", "tmp", "hidden", "etc"):
            (self.directory / name).mkdir(parents=True)
        if start_delay > 0:
            self.ready_at = time.time() + start_delay
            (self.directory / "tmp" / ".standin-ready-at").write_text(f"{self.ready_at:.3f}\n")
        if seed is not None:
            shutil.copytree(seed, self.home, symlinks=True, dirs_exist_ok=True)
        self._lay_out_user()
        for tool in self.hidden_tools:
            os.mknod(self.directory / "hidden" / tool, stat.S_IFCHR, os.makedev(0, 0))
        image = self.image
        layout = [str(image.programs), image.novnc]
        if image.novnc_launcher is not None:
            layout.append(str(image.novnc_launcher))
        log = self.directory / "init.log"
        with open(log, "wb") as errors:
            self.init = subprocess.Popen(
                ["unshare", "--pid", "--fork", "--mount", "--mount-proc", "--net", "--ipc", "--kill-child", "--",
                 "bash", str(ROOT_SCRIPTS / "init"), str(self.directory), str(lifeline), *layout],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors, start_new_session=True,
                pass_fds=(lifeline,), cwd="/",
                env={"PATH": BASE_ENV["PATH"], "LANG": BASE_ENV["LANG"]})
        with self.init.stdout:
            said = self.init.stdout.readline()
        if said != b"ready\n":
            self.init.wait()
            raise RuntimeError(f"sandbox {self.sandbox_id} did not start: {log.read_text(errors='replace')}")
        children = Path(f"/proc/{self.init.pid}/task/{self.init.pid}/children").read_text().split()
        self.init_pid = int(children[0])
        self._agent = subprocess.Popen(
            [*self.enter(), "python3", "-I", "-S", "/opt/.standin/files.py"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd="/", start_new_session=True,
            env={"PATH": BASE_ENV["PATH"], "LANG": BASE_ENV["LANG"]})
        self._agent_lock = threading.Lock()

    def _lay_out_user(self):
        """The user's home (owned by the user; its links themselves, never what they point to), a
        /tmp for all, and the account files that name the user."""
        for top, directories, files in os.walk(self.home):
            for name in (*directories, *files):
                os.chown(os.path.join(top, name), USER_ID, USER_ID, follow_symlinks=False)
        os.chown(self.home, USER_ID, USER_ID)
        os.chmod(self.home, 0o750)
        os.chmod(self.directory / "tmp", 0o1777)
        (self.directory / "tmp" / ".X11-unix").mkdir(mode=0o1777, exist_ok=True)
        os.chmod(self.directory / "tmp" / ".X11-unix", 0o1777)
        passwd = [line for line in Path("/etc/passwd").read_text().splitlines()
                  if line.split(":")[0] != "user" and line.split(":")[2:3] != [str(USER_ID)]]
        group = [line for line in Path("/etc/group").read_text().splitlines()
                 if line.split(":")[0] != "user" and line.split(":")[2:3] != [str(USER_ID)]]
        (self.directory / "etc" / "passwd").write_text(
            "\n".join([*passwd, f"user:x:{USER_ID}:{USER_ID}::{HOME}:/bin/bash"]) + "\n")
        (self.directory / "etc" / "group").write_text("\n".join([*group, f"user:x:{USER_ID}:"]) + "\n")

    def enter(self):
        """The host's argv that enters the sandbox's namespaces as its user (the command follows)."""
        return [*nsenter(self.init_pid), *AS_USER]

    def files(self, op, path, **arguments):
        """One file operation of the agent inside (sandbox_root/files.py) on a sandbox `path`: its
        result, or the OSError the kernel gave the user. Blocking."""
        line = json.dumps({"op": op, "path": self.path(path), **arguments}) + "\n"
        with self._agent_lock:
            try:
                self._agent.stdin.write(line.encode())
                self._agent.stdin.flush()
                answer = self._agent.stdout.readline()
            except (BrokenPipeError, ValueError):
                answer = b""
        if not answer:
            raise OSError(5, f"the sandbox {self.sandbox_id} is gone", path)
        answer = json.loads(answer)
        if "error" in answer:
            number, message, where = answer["error"]
            if not number:
                raise ValueError(message)
            raise OSError(number, message, where)
        return answer["ok"]

    def kill(self):
        """Ends every process of the sandbox: the namespace goes with its first process. Blocking."""
        if self.init is None:
            return
        entered = self.entered() if self.init_pid else []
        if self.init_pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.init_pid, signal.SIGKILL)
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.init.pid, signal.SIGKILL)
        # The namespace's first process ends only once each of its processes is reaped, and a command's
        # nsenter that a pause stopped would never reap its own: it goes too (its command is killed
        # with the namespace anyway).
        self._signal_entered(entered, signal.SIGKILL)
        self.init.wait()
        if self.init_pid:
            self._wake_entries()
        if self._agent is not None:
            # Its nsenter outside stops when the agent inside stops (a pause) and nothing outside
            # wakes it: it is ended rather than waited for.
            with contextlib.suppress(ProcessLookupError):
                os.kill(self._agent.pid, signal.SIGKILL)
            self._agent.wait()
            for stream in (self._agent.stdin, self._agent.stdout):
                with contextlib.suppress(OSError):
                    stream.close()

    def signal_all(self, sig):
        """Sends `sig` to every process of the sandbox but its first (a pause, a resume)."""
        subprocess.run([*nsenter(self.init_pid), "kill", f"-{sig.name.removeprefix('SIG')}", "--", "-1"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if sig == signal.SIGCONT:
            self._wake_entries()

    def _wake_entries(self):
        """Wakes the host's nsenter processes that run this sandbox's commands: nsenter stops itself
        when what it runs inside stops (a pause), and nothing inside the sandbox can wake it, so that
        a command would never be seen to end after a resume (or a kill while paused)."""
        self._signal_entered(self.entered(), signal.SIGCONT)

    def entered(self):
        """The host's nsenter processes that run a command in the sandbox."""
        found = []
        for entry in os.scandir("/proc"):
            if entry.name.isdigit() and self._entered_by(int(entry.name)):
                found.append(int(entry.name))
        return found

    def _entered_by(self, pid):
        prefix = "\0".join(nsenter(self.init_pid)).encode() + b"\0"
        try:
            return Path(f"/proc/{pid}/cmdline").read_bytes().startswith(prefix)
        except OSError:
            return False

    def _signal_entered(self, pids, sig):
        for pid in pids:
            if self._entered_by(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, sig)

    # -- paths, as the sandbox sees them and as the host reaches them

    def path(self, path):
        """The absolute, normalized form of a path given to the daemon (relative to the home)."""
        return os.path.normpath(path if path.startswith("/") else f"{HOME}/{path}")

    def host_path(self, path):
        """A path of the sandbox, as the daemon inside reaches it (see `SandboxPath`)."""
        return SandboxPath(self, self.path(path))

    def env(self, **extra):
        return {**BASE_ENV, **self.env_vars, **extra}

    def command(self, cwd, argv):
        """The host's argv that runs `argv` inside the sandbox, in `cwd` (as the sandbox sees it)."""
        return [*self.enter(), "/bin/bash", "-c", RUN, "run", cwd, *argv]

    def run(self, cmd, timeout=SETTLE_SECONDS, **env):
        """Runs a shell command inside the sandbox, in its home; returns (exit code, stdout). Blocking."""
        done = subprocess.run(self.command(HOME, ["/bin/bash", "-c", cmd]), env=self.env(**env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd="/")
        return done.returncode, done.stdout.decode(errors="replace")

    # -- what the sandbox has running, seen from the host

    def process_names(self):
        """The names of the processes running in the sandbox."""
        proc = Path(f"/proc/{self.init_pid}/root/proc")
        names = set()
        for entry in os.scandir(proc):
            if entry.name.isdigit():
                with contextlib.suppress(OSError):
                    names.add((proc / entry.name / "comm").read_text().strip())
        return names

    def listens(self, port):
        for table in ("tcp", "tcp6"):
            with contextlib.suppress(OSError):
                for row in Path(f"/proc/{self.init_pid}/net/{table}").read_text().splitlines()[1:]:
                    local, state = row.split()[1], row.split()[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        return False

    def has_display(self, number):
        sockets = Path(f"/proc/{self.init_pid}/net/unix").read_text()
        return re.search(rf"/tmp/\.X11-unix/X{number}$", sockets, re.MULTILINE) is not None


class SandboxPath:
    """A path of a sandbox with the few `pathlib.Path` operations its daemons use, each done by the
    sandbox's file agent as the sandbox's user (`NamespaceSandbox.files`)."""

    def __init__(self, sandbox, path):
        self.sandbox = sandbox
        self.path = path

    def __str__(self):
        return self.path

    def _do(self, op, **arguments):
        return self.sandbox.files(op, self.path, **arguments)

    @property
    def parent(self):
        return SandboxPath(self.sandbox, os.path.dirname(self.path))

    def stat(self):
        return StatResult(**self._do("stat"))

    def lstat(self):
        return StatResult(**self._do("lstat"))

    def _mode(self, follow=True):
        try:
            return (self.stat() if follow else self.lstat()).st_mode
        except OSError:
            return None

    def exists(self):
        return self._mode() is not None

    def is_dir(self):
        mode = self._mode()
        return mode is not None and stat.S_ISDIR(mode)

    def is_file(self):
        mode = self._mode()
        return mode is not None and stat.S_ISREG(mode)

    def is_symlink(self):
        mode = self._mode(follow=False)
        return mode is not None and stat.S_ISLNK(mode)

    def names(self):
        """The names of the file's owner and group, as the sandbox knows them."""
        st = self.stat()
        return st.owner, st.group

    def listdir(self):
        return self._do("listdir")

    def readlink(self):
        return self._do("readlink")

    def read_bytes(self):
        return base64.b64decode(self._do("read"))

    def write_bytes(self, data, parents=False):
        self._do("write", data=base64.b64encode(data).decode(), parents=parents)

    def mkdir(self, parents=False, exist_ok=False):
        self._do("mkdir", parents=parents, exist_ok=exist_ok)

    def rename(self, target, parents=False):
        self._do("rename", target=str(target), parents=parents)

    def rmtree(self, ignore_errors=False):
        self._do("rmtree", ignore_errors=ignore_errors)

    def unlink(self, missing_ok=False):
        self._do("unlink", missing_ok=missing_ok)

    def chmod(self, mode):
        self._do("chmod", mode=mode)

    def chown(self, owner, group):
        """Gives the file to the named owner and group (either may be empty: kept)."""
        self._do("chown", owner=owner, group=group)


@dataclass(frozen=True)
class StatResult:
    """What the agent tells of a file: `os.stat_result`'s fields the daemons read, and the owner's and
    group's names as the sandbox knows them."""
    mode: int
    size: int
    uid: int
    gid: int
    mtime: float
    mtime_ns: int
    ctime: float
    owner: str
    group: str

    def __getattr__(self, name):
        if name.startswith("st_"):
            return getattr(self, name[3:])
        raise AttributeError(name)


def connect_inside(sandbox, port):
    """A TCP connection to 127.0.0.1:`port` in the sandbox's network namespace. Blocking: a thread
    of its own enters the namespace, so that no other thread ever changes namespace."""
    made = {}

    def enter():
        try:
            with open(f"/proc/{sandbox.init_pid}/ns/net") as namespace:
                os.setns(namespace.fileno(), os.CLONE_NEWNET)
            connection = socket.socket()
            try:
                connection.settimeout(10)
                connection.connect(("127.0.0.1", port))
            except BaseException:
                connection.close()
                raise
            made["connection"] = connection
        except OSError as e:
            made["error"] = e

    thread = threading.Thread(target=enter, name=f"netns-{sandbox.sandbox_id}")
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    made["connection"].setblocking(False)
    return made["connection"]


async def relay(reader, writer, seen=None):
    """Copies `reader` to `writer` until the end of its data, then closes `writer`; `seen` gets each
    piece copied."""
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
            if seen is not None:
                seen(data)
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        writer.close()


MASKED_PASSWORD = re.compile(rb"(password=)[^&]*")


class Relayed:
    """How far one connection relayed into a sandbox went, for a failing test to show: its steps, in
    seconds from the sandbox's first relayed connection, the bytes that went each way, the HTTP
    requests seen going in (a password in their address masked) and the answers' status lines and
    lengths coming out. Only HTTP is read: once an answer switches protocols (a live view's
    WebSocket) the rest is counted, not scanned, and at most `KEPT` requests and answers are kept."""

    KEPT = 200

    def __init__(self, port, since):
        self.port, self.since = port, since
        self.steps, self.sent, self.received, self.http = [], 0, 0, []
        self.switched = False
        self.note("accepted")

    def note(self, step):
        self.steps.append(f"{step}@{time.monotonic() - self.since:.3f}")

    def _keep(self, found):
        self.http += found[:max(0, self.KEPT - len(self.http))]

    def went_in(self, data):
        self.sent += len(data)
        if not self.switched:
            # The live view's address carries its password: not in what a failing test prints.
            self._keep([f"{m.decode(errors='replace')} {MASKED_PASSWORD.sub(rb'\1***', p).decode(errors='replace')}"
                        for m, p in re.findall(rb"(GET|HEAD|POST) (\S+) HTTP/1", data)])

    def came_out(self, data):
        self.received += len(data)
        if self.switched:
            return
        statuses = re.findall(rb"HTTP/1\.\d (\d{3}[^\r]*)\r\n", data)
        self._keep([f"-> {m.decode(errors='replace')}" for m in statuses])
        self._keep([f"length {m.decode()}" for m in re.findall(rb"(?i)\r\ncontent-length: *(\d+)", data)])
        self.switched = any(m.startswith(b"101") for m in statuses)

    def __repr__(self):
        return (f"<port {self.port}: {' '.join(self.steps)}; {self.sent} bytes in, {self.received} out; "
                f"{', '.join(self.http)}{' (switched protocols)' if self.switched else ''}>")


async def relay_inside(sandbox, port, reader, writer):
    """Relays a connection accepted by a stand-in to `port` inside the sandbox, both ways until both
    ends closed, noting it in `sandbox.relayed`. False, having relayed nothing, when the connection
    inside could not be made."""
    record = Relayed(port, sandbox.relayed[0].since if sandbox.relayed else time.monotonic())
    sandbox.relayed.append(record)
    try:
        inner = await asyncio.to_thread(connect_inside, sandbox, port)
    except OSError as e:
        record.note(f"refused({e.errno})")
        return False
    record.note("connected")
    inner_reader, inner_writer = await asyncio.open_connection(sock=inner)

    async def one_way(source, target, seen, end):
        await relay(source, target, seen)
        record.note(end)

    await asyncio.gather(one_way(reader, inner_writer, record.went_in, "client-done"),
                         one_way(inner_reader, writer, record.came_out, "inside-done"))
    return True
