"""A real S3-compatible server on loopback for the tests: OpenStack Swift with its s3api middleware.

Swift checks Signature Version 4 signatures, so a client with a wrong key is refused as it would
be by a real object store. Everything runs from Debian's packages (swift-proxy, swift-account,
swift-container, swift-object; scripts/bootstrap installs them): the rings are built in one
process of Debian's own python3, then the four servers start on free loopback ports, each in one
process (workers=0) with its output in a log file, and are stopped by their process ids.
"""

import os
import shutil
import signal
import subprocess
import textwrap
import time
import urllib.request
from pathlib import Path

from support.ports import free_port
from support.waiting import die_with_parent

DEBIAN_PYTHON = "/usr/bin/python3"
ACCOUNT = "test"
USER = "tester"
# Distinctive, so that a leak check can find it anywhere; the access key holds a colon.
ACCESS_KEY = f"{ACCOUNT}:{USER}"
SECRET_KEY = "swift-s3-Pw\\'q\"-7f3k"
REGION = "us-east-1"

RING_SCRIPT = """
import sys
from swift.common.ring import RingBuilder

root, ports = sys.argv[1], dict(zip(("object", "container", "account"), map(int, sys.argv[2:5])))
for kind, port in ports.items():
    builder = RingBuilder(8, 1, 1)
    builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": port, "device": "d1", "weight": 100})
    builder.rebalance()
    builder.get_ring().save(f"{root}/etc/{kind}.ring.gz")
"""


def storage_conf(root, kind, port):
    return textwrap.dedent(f"""
        [DEFAULT]
        bind_ip = 127.0.0.1
        bind_port = {port}
        workers = 0
        user = {os.environ.get("USER") or "root"}
        swift_dir = {root}/etc
        devices = {root}/srv
        mount_check = false
        disable_fallocate = true
        log_facility = LOG_LOCAL0
        log_level = WARNING

        [pipeline:main]
        pipeline = healthcheck recon {kind}-server

        [app:{kind}-server]
        use = egg:swift#{kind}

        [filter:healthcheck]
        use = egg:swift#healthcheck

        [filter:recon]
        use = egg:swift#recon
        recon_cache_path = {root}/run
    """)


PIPELINE = ("catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk s3api tempauth copy slo dlo "
            "versioned_writes symlink proxy-logging proxy-server")


def proxy_conf(root, port, secret_key):
    # A percent sign would start an interpolation in the paste.deploy configuration.
    password = secret_key.replace("%", "%%")
    return textwrap.dedent(f"""
        [DEFAULT]
        bind_ip = 127.0.0.1
        bind_port = {port}
        workers = 0
        user = {os.environ.get("USER") or "root"}
        swift_dir = {root}/etc
        log_level = WARNING

        [pipeline:main]
        pipeline = {PIPELINE}

        [app:proxy-server]
        use = egg:swift#proxy
        account_autocreate = true

        [filter:s3api]
        use = egg:swift#s3api
        location = {REGION}

        [filter:tempauth]
        use = egg:swift#tempauth
        user_{ACCOUNT}_{USER} = {password} .admin

        [filter:catch_errors]
        use = egg:swift#catch_errors
        [filter:gatekeeper]
        use = egg:swift#gatekeeper
        [filter:healthcheck]
        use = egg:swift#healthcheck
        [filter:proxy-logging]
        use = egg:swift#proxy_logging
        [filter:cache]
        use = egg:swift#memcache
        [filter:listing_formats]
        use = egg:swift#listing_formats
        [filter:bulk]
        use = egg:swift#bulk
        [filter:copy]
        use = egg:swift#copy
        [filter:slo]
        use = egg:swift#slo
        [filter:dlo]
        use = egg:swift#dlo
        [filter:versioned_writes]
        use = egg:swift#versioned_writes
        [filter:symlink]
        use = egg:swift#symlink
    """)


class SwiftServer:
    """Swift with s3api below `root`; `endpoint` is the S3 endpoint once started."""

    def __init__(self, root):
        self.root = Path(root)
        self.processes = []
        self.ports = {kind: free_port() for kind in ("object", "container", "account", "proxy")}
        self.endpoint = f"http://127.0.0.1:{self.ports['proxy']}"
        self.access_key = ACCESS_KEY
        self.secret_key = SECRET_KEY
        self.region = REGION

    def start(self, timeout=60.0):
        # A port found free may be taken before a server binds it; if another process's server then
        # answers there (another worker's Swift), this one would talk to it: started again on new ports.
        for attempt in range(3):
            try:
                return self._start(timeout)
            except PortTaken:
                self.stop()
                if attempt == 2:
                    raise
                self.ports = {kind: free_port() for kind in self.ports}
                self.endpoint = f"http://127.0.0.1:{self.ports['proxy']}"

    def _start(self, timeout):
        for sub in ("etc", "srv/d1", "run", "log"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        (self.root / "etc/swift.conf").write_text(
            "[swift-hash]\nswift_hash_path_prefix = tolvacu\nswift_hash_path_suffix = tests\n\n"
            "[storage-policy:0]\nname = gold\ndefault = yes\n"
        )
        subprocess.run(
            [DEBIAN_PYTHON, "-c", RING_SCRIPT, str(self.root),
             *(str(self.ports[k]) for k in ("object", "container", "account"))],
            check=True, capture_output=True, timeout=120,
        )
        env = {**os.environ, "SWIFT_DIR": str(self.root / "etc")}
        env.pop("PYTHONPATH", None)
        for kind in ("object", "container", "account", "proxy"):
            conf = self.root / "etc" / f"{kind}-server.conf"
            text = (proxy_conf(self.root, self.ports[kind], self.secret_key) if kind == "proxy"
                    else storage_conf(self.root, kind, self.ports[kind]))
            conf.write_text(text)
            with open(self.root / "log" / f"{kind}.log", "ab") as log:
                self.processes.append(subprocess.Popen(
                    [f"/usr/bin/swift-{kind}-server", str(conf)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                    preexec_fn=die_with_parent,
                ))
        try:
            self._wait_healthy(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_healthy(self, timeout):
        deadline = time.monotonic() + timeout
        pending = dict(self.ports)
        servers = dict(zip(("object", "container", "account", "proxy"), self.processes))
        while pending:
            for kind, port in list(pending.items()):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthcheck", timeout=2) as r:
                        if r.status == 200:
                            if port not in listening_ports(servers[kind].pid):
                                raise PortTaken(f"another process answers on the {kind} server's port {port}")
                            del pending[kind]
                except OSError:
                    pass
            for p in self.processes:
                if p.poll() is not None:
                    raise RuntimeError(f"a Swift server exited with {p.returncode}:\n{self.logs()}")
            if pending and time.monotonic() > deadline:
                raise RuntimeError(f"Swift did not become healthy: {sorted(pending)}\n{self.logs()}")
            if pending:
                time.sleep(0.1)

    def logs(self):
        return "\n".join(p.read_text(errors="replace")[-2000:] for p in sorted((self.root / "log").glob("*.log")))

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        self.processes.clear()


class PortTaken(RuntimeError):
    """A port chosen for one of the servers is another process's."""


def listening_ports(pid):
    """The loopback TCP ports on which process `pid` listens."""
    sockets = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    ports = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in sockets:  # LISTEN
            ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def swift_installed():
    return all(shutil.which(f"swift-{k}-server") for k in ("object", "container", "account", "proxy"))
