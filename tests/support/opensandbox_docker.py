"""The real OpenSandbox server (`opensandbox-server` from PyPI) with its Docker runtime, on loopback, for
the OpenSandbox tests: the second set-up beside the stand-in (support/opensandbox_service.py).

`RealOpenSandbox(root).start()` starts, all of it in temporary directories of its own:

- Debian's dockerd (docker.io; /usr/sbin/dockerd, whatever `docker` is first on PATH) with its data and
  exec roots under `root`, its own socket, no iptables rules, and one bridge network of its own for the
  sandboxes, whose ports are published on 127.0.0.1 only. No registry is ever reached: the images the
  server uses are made here before it starts.
- The desktop image, `docker import`ed from a tarball of the host's own programs and what they load
  (Xvfb, openbox, x11vnc, websockify with Debian's python3, noVNC at /opt/novnc, xdotool, scrot, xterm,
  xev, a shell and the tools the provider's commands run), the stand-in's placeholders of `dbus-launch`
  and `startxfce4` (support/opensandbox_image/bin), fonts. Variants without some tools are made from
  it on demand (`add_image`).
- The daemon image the server copies each sandbox's command daemon from (`opensandbox/execd:<tag>`):
  `/execd` holds the suite's daemon (support/execd.py) with the uvicorn it runs on, `/bootstrap.sh`
  starts it before the container's own command.
- The server, installed in a virtual environment of its own (its dependencies are not the kit's) under
  build/, configured with the Docker runtime, an API key and the images, on a free loopback port.

`stop()` removes every container, stops the server and dockerd, and deletes the directories; dockerd
and the server also get SIGTERM when the process that started them ends, however it ends.

What tests read, as on the stand-in: `url`, `api_key`, `sandboxes()` ({id: metadata} of the live
ones), `snapshots()`, `commands(id)` (what the sandbox's daemon received), `run(id, cmd)`,
`screenshot(id)`, and `kill_all(keep)` / `delete_snapshots(keep)` to clean up.
"""
import base64
import contextlib
import importlib.util
import io
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from support import execd
from support.host_network import EXCLUSIVE, HOST_NETWORK
from support.waiting import SETTLE_SECONDS, die_with_parent, wait_until

DOCKER = "/usr/bin/docker"
DOCKERD = "/usr/sbin/dockerd"
SERVER_PACKAGE = "opensandbox-server==1.1.1"
TESTS = Path(__file__).resolve().parent.parent
SERVER_VENV = TESTS.parent / "build" / "opensandbox-server"
SUPPORT = Path(__file__).resolve().parent
PLACEHOLDERS = SUPPORT / "opensandbox_image" / "bin"
# The images: the desktop under the name the tests ask for and the provider's default, the daemon's
# image under the name the server is configured with.
DESKTOP_IMAGES = ("tolva/desktop:test", "opensandbox/desktop:latest")
EXECD_IMAGE = "opensandbox/execd:v1.1.0"
NETWORK = "tolva-opensandbox"
API_KEY_HEADER = "OPEN-SANDBOX-API-KEY"
# A proxy that nothing listens on (the discard port on loopback).
UNREACHABLE = "http://127.0.0.1:9"
SANDBOX_ID_LABEL = "opensandbox.io/id"
# The programs of the desktop image: what the provider's bring-up, capture and actions run, what the
# tests read the desktop with, and the shell tools in between.
PROGRAMS = ("bash", "sh", "env", "nohup", "test", "mkdir", "chmod", "rm", "tail", "sync", "base64", "cat", "ls",
            "grep", "seq", "sleep", "kill", "ps", "pgrep", "pkill", "head", "sed", "tr", "wc", "cut", "stat", "id",
            "mktemp", "ss", "nc", "python3", "Xvfb", "xkbcomp", "xdpyinfo", "xprop", "xev", "xterm", "openbox",
            "x11vnc", "websockify", "xdotool", "xmodmap", "scrot", "xclip")
# Trees of the host laid into the desktop image as they are.
TREES = ("/usr/lib/python3/dist-packages/websockify", "/usr/share/X11", "/usr/share/fonts/X11",
         "/usr/share/fonts/truetype/dejavu", "/etc/fonts", "/etc/xdg/openbox", "/usr/share/themes",
         "/usr/lib/x86_64-linux-gnu/imlib2/loaders/png.so", "/etc/X11/app-defaults",
         # The C.UTF-8 locale, by which xdotool reads the text it types.
         "/usr/lib/locale/C.utf8")
# What of Python's standard library no command of a sandbox needs.
STDLIB_LEFT_OUT = {"test", "idlelib", "tkinter", "ensurepip", "lib2to3", "pydoc_data", "__pycache__", "turtledemo",
                   "dist-packages", "site-packages"}
# The pure-Python packages the daemon runs on, copied from the suite's own environment.
DAEMON_PACKAGES = ("uvicorn", "h11", "click")
BOOTSTRAP = """#!/bin/sh
# Starts the command daemon, then becomes the container's own command.
PYTHONPATH=/opt/opensandbox/execd nohup /usr/bin/python3 /opt/opensandbox/execd/execd.py >/dev/shm/execd.log 2>&1 &
[ $# -gt 0 ] || set -- tail -f /dev/null
exec "$@"
"""
IMAGE_CHANGES = ("ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "ENV LANG=C.UTF-8",
                 "ENV HOME=/home/user", "WORKDIR /home/user")




def plain_env(**extra):
    """The environment of the set-up's programs: the test run's, less what makes its own interpreter
    special (a sanitizer run preloads its runtime and puts its builds on PYTHONPATH)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC", "ASAN_OPTIONS", "DOCKER_CONFIG")}
    return {**env, **extra}


class DockerUnavailable(RuntimeError):
    """dockerd cannot run here; the message is its own error."""


def missing():
    """What the set-up needs and the host lacks (scripts/bootstrap installs all of it)."""
    needed = [DOCKER, DOCKERD, "/usr/sbin/docker-proxy", "/usr/bin/containerd", "/usr/sbin/runc"]
    lacking = [path for path in needed if not os.path.exists(path)]
    lacking += [p for p in PROGRAMS if shutil.which(p, path="/usr/sbin:/usr/bin:/sbin:/bin") is None]
    if not Path("/usr/share/novnc/vnc.html").is_file():
        lacking.append("novnc (/usr/share/novnc)")
    return lacking


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def install_server(venv=SERVER_VENV):
    """The server's virtual environment (made once, kept in build/): its `opensandbox-server`."""
    program = venv / "bin" / "opensandbox-server"
    if not program.exists():
        if venv.exists():
            shutil.rmtree(venv)
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, env=plain_env())
        done = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q",
                               "--disable-pip-version-check", SERVER_PACKAGE], capture_output=True, text=True,
                              env=plain_env())
        if done.returncode != 0:
            shutil.rmtree(venv, ignore_errors=True)
            raise RuntimeError(f"pip could not install {SERVER_PACKAGE}: {done.stderr[-2000:]}")
    return program


# ---- the images --------------------------------------------------------------------------------------


class Layout:
    """A root file system gathered from the host into a tar archive: each path as the host has it, with
    every symbolic link on the way (Debian's /bin, /lib, /lib64 are links into /usr)."""

    def __init__(self):
        self.buffer = io.BytesIO()
        self.tar = tarfile.open(fileobj=self.buffer, mode="w")
        self.done = set()

    def path(self, path, name=None):
        """Lays `path` of the host at `name` (the same by default); a directory with all below it."""
        path = os.path.abspath(path)
        if name is None:
            name = self._through_links(path)
            if name is None:
                return
            path = name
        if name in self.done:
            return
        self._parents(name)
        self.done.add(name)
        self.tar.add(path, arcname=name.lstrip("/"), recursive=False)
        if os.path.islink(path):
            # What the link names comes too (a file: a tree's links into the rest of the system).
            if os.path.isfile(target := os.path.realpath(path)):
                self.path(target)
        elif os.path.isdir(path):
            for entry in sorted(os.listdir(path)):
                self.path(os.path.join(path, entry), os.path.join(name, entry))

    def _through_links(self, path):
        """Records the links on the way to `path` and returns where it really is (None: nowhere)."""
        parts = path.strip("/").split("/")
        current = ""
        for i, part in enumerate(parts):
            current = f"{current}/{part}"
            if os.path.islink(current):
                target = os.readlink(current)
                if current not in self.done:
                    self._parents(current)
                    self.done.add(current)
                    self.tar.add(current, arcname=current.lstrip("/"), recursive=False)
                resolved = os.path.normpath(os.path.join(os.path.dirname(current), target))
                return self._through_links(os.path.join(resolved, *parts[i + 1:]))
            if not os.path.lexists(current):
                return None
        return current

    def _parents(self, name):
        parent = os.path.dirname(name)
        if parent in ("/", "") or parent in self.done:
            return
        self._parents(parent)
        real = self._through_links(parent)
        if real != parent:
            return
        self.done.add(parent)
        self.tar.add(parent, arcname=parent.lstrip("/"), recursive=False)

    def program(self, program):
        """A program and every shared library it loads (and theirs)."""
        path = shutil.which(program, path="/usr/sbin:/usr/bin:/sbin:/bin") or program
        self.path(path)
        self.libraries(os.path.realpath(path))

    def libraries(self, binary):
        done = subprocess.run(["ldd", binary], capture_output=True, text=True, env=plain_env())
        for line in done.stdout.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m and m.group(1) not in self.done:
                self.path(m.group(1))

    def directory(self, name, mode=0o755):
        info = tarfile.TarInfo(name.lstrip("/"))
        info.type, info.mode, info.mtime = tarfile.DIRTYPE, mode, int(time.time())
        self.done.add(name)
        self.tar.addfile(info)

    def file(self, name, data, mode=0o644):
        self._parents(name)
        info = tarfile.TarInfo(name.lstrip("/"))
        info.size, info.mode, info.mtime = len(data), mode, int(time.time())
        self.done.add(name)
        self.tar.addfile(info, io.BytesIO(data))

    def close(self):
        self.tar.close()
        return self.buffer.getvalue()


def desktop_tarball():
    """The desktop image's root file system as a tar archive (bytes)."""
    layout = Layout()
    for top in ("/bin", "/sbin", "/lib", "/lib64"):
        if os.path.islink(top):
            layout.path(top, top)
    for name in ("/tmp", "/var/tmp"):
        layout.directory(name, 0o1777)
    for name in ("/root", "/home/user", "/run", "/proc", "/sys", "/dev", "/etc", "/opt"):
        layout.directory(name)
    for program in PROGRAMS:
        layout.program(program)
    stdlib = Path(os.path.realpath("/usr/bin/python3")).parent.parent / "lib" / Path(
        os.path.realpath("/usr/bin/python3")).name
    for entry in sorted(stdlib.iterdir()):
        if entry.name not in STDLIB_LEFT_OUT and not entry.name.startswith("config-"):
            layout.path(str(entry))
    for module in sorted((stdlib / "lib-dynload").glob("*.so")):
        layout.libraries(str(module))
    for tree in TREES:
        if os.path.exists(tree):
            layout.path(tree)
    # websockify's launcher finds its entry point through the package's metadata.
    for metadata in sorted(Path("/usr/lib/python3/dist-packages").glob("websockify-*-info")):
        layout.path(str(metadata))
    # scrot writes PNG: the one loader of imlib2 it needs, which imlib2 loads by itself.
    layout.libraries("/usr/lib/x86_64-linux-gnu/imlib2/loaders/png.so")
    layout.path("/usr/share/novnc", "/opt/novnc")
    for placeholder in sorted(PLACEHOLDERS.iterdir()):
        layout.file(f"/usr/bin/{placeholder.name}", placeholder.read_bytes(), 0o755)
    layout.file("/etc/passwd", b"root:x:0:0:root:/root:/bin/bash\nuser:x:1000:1000:user:/home/user:/bin/bash\n")
    layout.file("/etc/group", b"root:x:0:\nuser:x:1000:\n")
    layout.file("/etc/hosts", b"127.0.0.1 localhost\n")
    return layout.close()


def execd_tarball():
    """The daemon image: `tail` (the server keeps a container of it running while it copies from it),
    /execd (the daemon and the packages it runs on) and /bootstrap.sh."""
    layout = Layout()
    for top in ("/bin", "/lib", "/lib64"):
        if os.path.islink(top):
            layout.path(top, top)
    layout.directory("/tmp", 0o1777)
    layout.directory("/execd")
    layout.program("tail")
    layout.path(execd.__file__, "/execd/execd.py")
    for package in DAEMON_PACKAGES:
        origin = Path(importlib.util.find_spec(package).origin).parent
        layout.path(str(origin), f"/execd/{package}")
    layout.file("/bootstrap.sh", BOOTSTRAP.encode(), 0o755)
    return layout.close()


# ---- the set-up --------------------------------------------------------------------------------------


class RealOpenSandbox:
    """dockerd, the images and the real server (see the module's description)."""

    def __init__(self, root, tarball_cache=None):
        self.root = Path(root)
        # Short: the daemons' sockets live below it, and a socket's path is at most 107 bytes.
        self.home = Path(tempfile.mkdtemp(prefix="osd-", dir="/tmp"))
        self.socket = self.home / "docker.sock"
        self.env = plain_env(DOCKER_HOST=f"unix://{self.socket}")
        self.api_key = f"osr-{secrets.token_hex(20)}"
        self.dockerd = None
        self.server = None
        self.tarball_cache = Path(tarball_cache) if tarball_cache else self.root / "desktop.tar"
        self._images = {}

    # -- running

    def docker(self, *args, check=True, input=None, timeout=120):
        done = subprocess.run([DOCKER, *args], env=self.env, capture_output=True, input=input, timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"docker {' '.join(args[:3])} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode(errors="replace")

    def start(self):
        # Its network and the first container change the host's interfaces (support/host_network.py).
        with HOST_NETWORK.held(EXCLUSIVE):
            return self._start()

    def _start(self):
        try:
            self._start_dockerd()
            self._build_images()
            self._start_server()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_dockerd(self):
        log = open(self.root / "dockerd.log", "wb")
        with log:
            self.dockerd = subprocess.Popen(
                [DOCKERD, "--data-root", str(self.home / "data"), "--exec-root", str(self.home / "exec"),
                 "-H", f"unix://{self.socket}", "--pidfile", str(self.home / "docker.pid"), "--bridge", "none",
                 "--iptables=false", "--ip-forward=false", "--ip-masq=false", "--ip6tables=false",
                 "--userland-proxy=true"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent,
                # A pull, should anything ask for an image that is not here, goes to a closed port on
                # loopback and fails at once: no registry name is ever looked up.
                env={**self.env, "HTTP_PROXY": UNREACHABLE, "HTTPS_PROXY": UNREACHABLE, "NO_PROXY": ""})

        def answering():
            if self.dockerd.poll() is not None:
                return True
            return subprocess.run([DOCKER, "version"], env=self.env, capture_output=True).returncode == 0

        wait_until(answering, "dockerd to answer", SETTLE_SECONDS * 2)
        if self.dockerd.poll() is not None:
            lines = (self.root / "dockerd.log").read_text(errors="replace").splitlines()
            errors = [line for line in lines if "level=fatal" in line or "level=error" in line] or lines[-3:]
            raise DockerUnavailable(f"dockerd exited {self.dockerd.returncode}: {' | '.join(errors[-3:])}")
        try:
            self.docker("network", "create", "--driver", "bridge", NETWORK)
        except RuntimeError as e:
            raise DockerUnavailable(str(e)) from e

    def _build_images(self):
        if not self.tarball_cache.exists():
            data = desktop_tarball()
            partial = self.tarball_cache.with_suffix(".partial")
            partial.write_bytes(data)
            partial.replace(self.tarball_cache)
        changes = [arg for change in IMAGE_CHANGES for arg in ("--change", change)]
        with open(self.tarball_cache, "rb") as tarball:
            self.docker("import", *changes, "-", DESKTOP_IMAGES[0], input=tarball.read(), timeout=300)
        for name in DESKTOP_IMAGES[1:]:
            self.docker("tag", DESKTOP_IMAGES[0], name)
        self.docker("import", "--change", "CMD [\"tail\", \"-f\", \"/dev/null\"]", "-", EXECD_IMAGE,
                    input=execd_tarball())
        # dockerd may start where a container still cannot run (no cgroups, no overlay mounts).
        try:
            self.docker("run", "--rm", f"--network={NETWORK}", DESKTOP_IMAGES[0], "bash", "-c", "exit 0")
        except RuntimeError as e:
            raise DockerUnavailable(str(e)) from e

    def _start_server(self):
        program = install_server()
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        config = self.root / "server.toml"
        config.write_text(f"""
[server]
host = "127.0.0.1"
port = {self.port}
api_key = "{self.api_key}"

[log]
level = "WARNING"

[runtime]
type = "docker"
execd_image = "{EXECD_IMAGE}"

[store]
type = "sqlite"
path = "{self.root / 'opensandbox.db'}"

[docker]
network_mode = "{NETWORK}"
publish_host = "127.0.0.1"
port_range_min = 30000
port_range_max = 60000

[ingress]
mode = "direct"
""")
        log = open(self.root / "server.log", "wb")
        with log:
            self.server = subprocess.Popen([str(program), "--config", str(config)], env=self.env, cwd=self.root,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                           preexec_fn=die_with_parent)

        def answering():
            if self.server.poll() is not None:
                return True
            try:
                self._request("GET", "/v1/sandboxes?pageSize=1")
                return True
            except (OSError, urllib.error.URLError):
                return False

        wait_until(answering, "the OpenSandbox server to answer", SETTLE_SECONDS * 2)
        if self.server.poll() is not None:
            tail = (self.root / "server.log").read_text(errors="replace")[-2000:]
            raise RuntimeError(f"the OpenSandbox server exited {self.server.returncode}: {tail}")

    def _request(self, method, path):
        request = urllib.request.Request(f"{self.url}{path}", method=method, headers={API_KEY_HEADER: self.api_key})
        with urllib.request.urlopen(request, timeout=SETTLE_SECONDS) as answer:
            body = answer.read()
        return json.loads(body) if body else None

    def stop(self):
        """Removes every container, stops the server and dockerd, deletes what they left."""
        with HOST_NETWORK.held(EXCLUSIVE):
            self._stop()

    def _stop(self):
        if self.dockerd is not None and self.dockerd.poll() is None:
            with contextlib.suppress(Exception):
                ids = self.docker("ps", "-aq").split()
                if ids:
                    self.docker("rm", "-f", *ids)
        for process in (self.server, self.dockerd):
            if process is not None and process.poll() is None:
                if process is self.dockerd:
                    with contextlib.suppress(Exception):
                        self.docker("network", "rm", NETWORK)
                process.terminate()
                try:
                    process.wait(SETTLE_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.server = self.dockerd = None
        # Mounts dockerd may have left (a daemon killed before its clean-up).
        mounts = [line.split()[1] for line in Path("/proc/self/mounts").read_text().splitlines()
                  if line.split()[1].startswith(str(self.home))]
        for mount in sorted(mounts, key=len, reverse=True):
            subprocess.run(["umount", "-l", mount], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)

    # -- what tests read and clean up

    def sandboxes(self):
        """The sandboxes alive (running or paused): {id: metadata}, as the server lists them."""
        found, page = {}, 1
        while True:
            answer = self._request("GET", f"/v1/sandboxes?page={page}&pageSize=100")
            for item in answer["items"]:
                if item["status"]["state"] in ("Running", "Paused", "Pending"):
                    found[item["id"]] = dict(item.get("metadata") or {})
            if not answer["pagination"].get("hasNextPage"):
                return found
            page += 1

    def containers(self):
        """The ids of the sandbox containers that exist, whatever their state."""
        return self.docker("ps", "-aq", f"--filter=label={SANDBOX_ID_LABEL}").split()

    def snapshots(self):
        """{snapshot id: its record}."""
        found, page = {}, 1
        while True:
            answer = self._request("GET", f"/v1/snapshots?page={page}&pageSize=100")
            for item in answer["items"]:
                found[item["id"]] = item
            if not answer["pagination"].get("hasNextPage"):
                return found
            page += 1

    def kill_all(self, keep=()):
        for sandbox_id in set(self.sandboxes()) - set(keep):
            with contextlib.suppress(urllib.error.HTTPError):
                self._request("DELETE", f"/v1/sandboxes/{sandbox_id}")

    def delete_snapshots(self, keep=()):
        for snapshot_id in set(self.snapshots()) - set(keep):
            with contextlib.suppress(urllib.error.HTTPError):
                self._request("DELETE", f"/v1/snapshots/{snapshot_id}")

    def reset(self):
        """Nothing is steered on the real server: there is nothing to put back."""

    def add_image(self, uri, hidden_tools=()):
        """An image `uri`: the desktop image without `hidden_tools` (names in /usr/bin), made once by
        removing them in a container of it and committing that."""
        if uri in self._images:
            if self._images[uri] != tuple(hidden_tools):
                raise ValueError(f"the image {uri} was made without {self._images[uri]}")
            return
        made = self.docker("create", DESKTOP_IMAGES[0], "rm", "-f",
                           *(f"/usr/bin/{tool}" for tool in hidden_tools)).strip()
        try:
            self.docker("start", "-a", made)
            self.docker("commit", made, uri)
        finally:
            self.docker("rm", "-f", made)
        self._images[uri] = tuple(hidden_tools)

    def _container(self, sandbox_id):
        return f"sandbox-{sandbox_id}"

    def run(self, sandbox_id, cmd, timeout=SETTLE_SECONDS):
        """Runs a shell command inside the sandbox (in its home, DISPLAY=:0): (exit code, stdout)."""
        done = subprocess.run([DOCKER, "exec", "-w", execd.HOME, "-e", "DISPLAY=:0", self._container(sandbox_id),
                               "/bin/bash", "-c", cmd], env=self.env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode(errors="replace")

    def screenshot(self, sandbox_id):
        """The sandbox's screen (display :0) as PNG bytes."""
        name = f"/tmp/screen-{secrets.token_hex(4)}.png"
        code, out = self.run(sandbox_id, f"scrot --overwrite {name} && base64 -w 0 {name}; rm -f {name}")
        if code != 0:
            raise AssertionError(f"scrot failed in sandbox {sandbox_id}")
        return base64.b64decode(out)

    def commands(self, sandbox_id):
        """Every command the sandbox's daemon received, in order."""
        code, out = self.run(sandbox_id, f"cat {execd.COMMAND_LOG} 2>/dev/null || true")
        return execd.read_command_log(out)
