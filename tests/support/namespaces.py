"""Sandboxes made of Linux namespaces, for the loopback stand-ins of the sandbox services (E2B's in
support/e2b_service.py, OpenSandbox's in support/opensandbox_service.py).

Such a sandbox is real: its commands run as real processes in PID, mount, network and IPC namespaces
of its own (support/sandbox_root/init lays them out), with its home directory at /home/user and its
own /tmp, so that an X server's abstract socket, a VNC server's and noVNC's fixed ports, the X server's
shared memory and a `pkill` run inside never meet another sandbox or the host. Killing the
namespace's first process ends every process of the sandbox at once, and its shared memory goes with
it. Its "image" is the host's own programs, with the image's programs (`Image.programs`) first on
PATH and Debian's noVNC under /opt.
"""
import contextlib
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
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


@dataclass(frozen=True)
class Image:
    """What a sandbox sees besides the host's programs: `programs`, a directory bound first on PATH
    (/usr/local/sbin), Debian's noVNC at `novnc` (under /opt) and, optionally, a launcher bound over
    its utils/novnc_proxy."""
    programs: Path
    novnc: str
    novnc_launcher: Path | None = None


def nsenter(pid):
    return ["nsenter", "-t", str(pid), "-p", "-m", "-n", "-i", "--"]


def missing_tools(tools):
    """Which of `tools` the host lacks on the PATH a sandbox's commands have, and noVNC when it is
    not installed (scripts/bootstrap installs all of it)."""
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

    def boot(self, lifeline, seed=None):
        """Lays out the sandbox's directory (its home a copy of `seed` when given) and starts its
        namespaces, which end by themselves once the `lifeline` descriptor's other end is closed;
        returns once they are ready to run commands. Blocking."""
        for name in ("home", "tmp", "hidden"):
            (self.directory / name).mkdir(parents=True)
        if seed is not None:
            shutil.copytree(seed, self.home, symlinks=True, dirs_exist_ok=True)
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

    def signal_all(self, sig):
        """Sends `sig` to every process of the sandbox but its first (a pause, a resume)."""
        subprocess.run([*nsenter(self.init_pid), "kill", f"-{sig.name.removeprefix('SIG')}", "--", "-1"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if sig == signal.SIGCONT:
            # nsenter stops itself when the command it waits for stops, and nothing inside the
            # sandbox can continue it: a resume continues the host's side of each command too.
            self._signal_entered(self.entered(), sig)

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
        """Where the host reaches a path of the sandbox: through its first process's root, so that
        the sandbox's own /home/user and /tmp are the ones seen."""
        return Path(f"/proc/{self.init_pid}/root{self.path(path)}")

    def env(self, **extra):
        return {**BASE_ENV, **self.env_vars, **extra}

    def command(self, cwd, argv):
        """The host's argv that runs `argv` inside the sandbox, in `cwd` (as the sandbox sees it)."""
        return [*nsenter(self.init_pid), "/bin/bash", "-c", RUN, "run", cwd, *argv]

    def run(self, cmd, timeout=SETTLE_SECONDS, **env):
        """Runs a shell command inside the sandbox, in its home; returns (exit code, stdout). Blocking."""
        done = subprocess.run(self.command(HOME, ["/bin/bash", "-c", cmd]), env=self.env(**env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd="/")
        return done.returncode, done.stdout.decode(errors="replace")

    # -- what the sandbox has running, seen from the host

    def process_names(self):
        """The names of the processes running in the sandbox."""
        proc = self.host_path("/proc")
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


async def relay(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        writer.close()
