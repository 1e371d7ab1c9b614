"""Two shutdown signals sent to a child process whose client is provisioning a sandbox on one of the
remote stand-ins (support/e2b_service.py, support/opensandbox_service.py): the first while the
create is under way, the second at a moment of the caller's choosing (during the create, the first
signal's release, the loop's end, the interpreter's exit). Shared by the suite's property
(tests/test_client_signals.py) and the longer loop of many runs on a loaded machine
(bench/bench_second_signal.py).

The child prints "started" just before its client's run; the moments count from there. The second
signal waits, past its moment if need be, for the child to tell that it took the first."""
import dataclasses
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

from support.waiting import default_signals, from_child, kill_group

CHILD = textwrap.dedent("""
    from support import signal_witness  # noqa: F401  (tells each signal taken)
    import asyncio, json, os, socket, sys
    from support.agents import Script, ScriptedAgent
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig, register_agent

    settings = json.loads(sys.argv[1])
    if settings["sandbox"] == "e2b":
        # The sandboxes' own addresses are names under the stand-in's domain, on its TLS front.
        from support.e2b_service import resolving
        socket.getaddrinfo = resolving(os.environ["E2B_DOMAIN"], tuple(json.loads(sys.argv[2])))
    register_agent("scripted", ScriptedAgent)

    async def main():
        ScriptedAgent.script = Script(("wait", asyncio.Event()))
        client = TolvaComputerUseClient(TolvaComputerUseConfig(**settings))
        print("started", flush=True)
        async for event in await client.run("Wait for the signals"):
            pass

    asyncio.run(main())
""")

# How long each create takes on the stand-in: the second signal may come while it is under way.
CREATE_SECONDS = 6.0

# What a crash or an exception nobody could raise leaves on standard error.
CRASH_MARKS = ("Exception ignored", "Fatal Python error", "AddressSanitizer", "Segmentation fault", "terminate called")


@dataclasses.dataclass
class Outcome:
    returncode: int
    stderr: str
    second_sent: bool  # False: the child had ended before the second signal was due
    after_second: float  # seconds from the second signal to the child's end (from the first's when not sent)

    def crashed(self):
        return [mark for mark in CRASH_MARKS if mark in self.stderr]


def child_environment(provider, service):
    """What the child needs to reach `service` ("e2b" or "opensandbox"), as the suite's fixtures set it."""
    env = dict(os.environ, TMPDIR=tempfile.gettempdir())
    if provider == "e2b":
        env.update(E2B_API_URL=service.url, E2B_SANDBOX_URL=service.url, E2B_API_KEY=service.api_key,
                   E2B_DOMAIN=service.domain, SSL_CERT_FILE=str(service.trust_file))
        for name in ("E2B_DEBUG", "E2B_ACCESS_TOKEN"):
            env.pop(name, None)
    else:
        env.update(OPEN_SANDBOX_DOMAIN=service.url, OPEN_SANDBOX_API_KEY=service.api_key,
                   OPENSANDBOX_DISABLE_METRICS="1")
    return env


def settings(provider, service, artifacts):
    fields = {"sandbox": "e2b", "e2b_api_key": service.api_key} if provider == "e2b" else {
        "sandbox": "opensandbox", "opensandbox_url": service.url, "opensandbox_api_key": service.api_key,
        "sandbox_image": "tolva/desktop"}
    return {**fields, "agent": "scripted", "sandbox_timeout": 3600, "openai_api_key": "sk-unused",
            "local_artifact_dir": str(artifacts)}


def run_twice_signalled(provider, service, workdir, first, second, first_at, second_at, create_seconds=CREATE_SECONDS,
                        end_timeout=120):
    """Runs the child against `service` (its creates slowed to `create_seconds`), sends `first` at
    `first_at` seconds after it started its run and `second` at `second_at`, and waits for its end."""
    service.start_delay = create_seconds
    script = os.path.join(workdir, "second_signal_child.py")
    with open(script, "w") as out:
        out.write(CHILD)
    front = list(service.front_address) if provider == "e2b" else []
    args = [*default_signals, sys.executable, script, json.dumps(settings(provider, service, os.path.join(
        workdir, "artifacts"))), json.dumps(front)]
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd=workdir, start_new_session=True, env=child_environment(provider, service))
    try:
        line = from_child(child, child.stdout.readline, "the child's start", timeout=120)
        if line.strip() != "started":
            child.wait(30)
            raise AssertionError(f"the child did not start: {line!r} {child.stderr.read()}")
        started = time.monotonic()
        time.sleep(max(0.0, started + first_at - time.monotonic()))
        child.send_signal(first)
        # The second goes no earlier than its moment, and once the child has taken the first: two alike
        # sent close together may reach it as one. A first signal that ended the child tells nothing.
        taken = from_child(child, child.stdout.readline, "the child taking the first signal", timeout=60)
        if not taken:
            child.wait(30)
        elif not taken.startswith("signal taken "):
            raise AssertionError(f"the child wrote {taken!r} for its first signal")
        time.sleep(max(0.0, started + second_at - time.monotonic()))
        sent = child.poll() is None
        if sent:
            child.send_signal(second)
        signalled = time.monotonic()
        _, err = from_child(child, child.communicate, "the child's end", timeout=end_timeout)
        ended = time.monotonic()
        return Outcome(child.returncode, err, sent, ended - signalled)
    finally:
        if child.poll() is None:
            kill_group(child)
            child.wait()
