"""A program that ran a task on a remote provider, then forked (os.fork, multiprocessing's 'fork'): the
child builds a client of its own and runs its own task to its end, its sandbox destroyed, as the parent's
was (OpenSandbox); or, where the provider's SDK cannot work after a fork (E2B's HTTP client runs on a
runtime whose threads a fork leaves behind), its task fails at once saying so. The child is bounded; on
overrun faulthandler shows where it waits. Both stand-ins, the real SDKs, the loopback model service."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from support.remote_providers import E2B, routes

PROGRAM = textwrap.dedent('''
    import asyncio, faulthandler, json, multiprocessing, os, socket, sys, traceback
    fields, how, resolve = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    if resolve:
        # The E2B stand-in's live view, reached as from the internet (as the e2b_live_view fixture has it).
        sys.path.insert(0, resolve["support"])
        from support.e2b_service import resolving
        socket.getaddrinfo = resolving(resolve["domain"], tuple(resolve["front"]))
    from tolva_computer_use import TolvaComputerUseClient
    from tolva_computer_use.config import TolvaComputerUseConfig
    config = TolvaComputerUseConfig(**fields)

    def task(name):
        try:
            result = asyncio.run(TolvaComputerUseClient(config).run_once("open the editor", timeout=60))
        except Exception as e:
            print(name, type(e).__name__, json.dumps(str(e)), flush=True)
        else:
            print(name, result.status, flush=True)

    def child():
        faulthandler.dump_traceback_later(60, exit=True)
        task("child")

    task("parent")
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                child()
            except BaseException:
                traceback.print_exc()
                code = 1
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(code)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    else:
        process = multiprocessing.get_context("fork").Process(target=child)
        process.start()
        process.join()
        code = process.exitcode
    print("forked", code, flush=True)
''')


@pytest.mark.usefixtures("short_tmp")
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_child_forked_after_a_task_runs_its_own_task(provider, tmp_path, server, wire, how):
    service = provider.service
    server.answer(wire.response(wire.message("Opened."), response_id="resp_1", use=wire.usage()),
                  wire.response(wire.message("Opened again."), response_id="resp_2", use=wire.usage()))
    fields = {**provider.fields, "openai_api_key": "sk-test", "artifact": "local",
              "local_artifact_dir": str(tmp_path / "artifacts")}
    env, resolve = dict(os.environ, TMPDIR=tempfile.gettempdir()), {}
    if provider.kind is E2B:
        resolve = {"support": str(Path(__file__).resolve().parents[1]), "domain": service.domain,
                   "front": list(service.front_address)}
        env["SSL_CERT_FILE"] = str(service.trust_file)
    out = subprocess.run([sys.executable, "-c", PROGRAM, json.dumps(fields), how, json.dumps(resolve)], env=env,
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    lines = out.stdout.split("\n")[:-1]
    assert lines[:1] == ["parent COMPLETED"] and lines[2:] == ["forked 0"], out.stderr[-4000:]
    if provider.kind is E2B:
        name, error, message = lines[1].split(" ", 2)
        assert (name, error) == ("child", "SandboxRejectedError"), out.stderr[-4000:]
        assert json.loads(message).startswith("This process was forked from one that had already used the E2B SDK")
        assert routes(service, "create", "kill") == ["create", "kill"]
    else:
        assert lines[1] == "child COMPLETED", out.stderr[-4000:]
        assert routes(service, "create", "kill") == ["create", "kill"] * 2
    assert service.sandboxes() == {}


HELD_PROGRAM = textwrap.dedent('''
    import asyncio, faulthandler, json, os, socket, sys
    fields, resolve = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    sys.path.insert(0, resolve["support"])
    if "domain" in resolve:
        from support.e2b_service import resolving
        socket.getaddrinfo = resolving(resolve["domain"], tuple(resolve["front"]))
    from tolva_computer_use.config import TolvaComputerUseConfig
    from support.remote_providers import E2B, OpenSandbox
    kind = E2B if fields["sandbox"] == "e2b" else OpenSandbox

    async def main():
        sandbox = kind.make(TolvaComputerUseConfig(**fields, sandbox_timeout=3600))
        await sandbox.provision()
        print("held", sandbox.sandbox_id, flush=True)
        pid = os.fork()
        if pid == 0:
            # The child's own end, with asyncio.run's clean-up of the loop it inherited.
            faulthandler.dump_traceback_later(60, exit=True)
            sys.exit(0)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print("child", code, flush=True)
        if kind is E2B:
            # The child's close of the inherited loop took the parent's wake-up pipe out of the
            # polling both share, which the E2B provider's worker threads need: the parent leaves
            # its sandbox to the test.
            os._exit(0)
        shot = await sandbox.screenshot()
        print("shot", len(shot) > 0, flush=True)
        await sandbox.destroy()
        print("destroyed", flush=True)

    asyncio.run(main())
''')


@pytest.mark.usefixtures("short_tmp")
def test_a_child_forked_while_a_sandbox_is_held_leaves_it_to_the_parent(provider, tmp_path):
    """The child ends with sys.exit inside the parent's coroutine: its copy of asyncio.run's clean-up
    runs nothing of what the parent holds (the kill of the sandbox, on the parent's own clients), and
    it ends at once; the parent's sandbox goes on, used and destroyed by the parent (OpenSandbox)."""
    service = provider.service
    env = dict(os.environ, TMPDIR=tempfile.gettempdir())
    resolve = {"support": str(Path(__file__).resolve().parents[1])}
    if provider.kind is E2B:
        resolve.update(domain=service.domain, front=list(service.front_address))
        env["SSL_CERT_FILE"] = str(service.trust_file)
    out = subprocess.run([sys.executable, "-c", HELD_PROGRAM, json.dumps(provider.fields), json.dumps(resolve)],
                         env=env, capture_output=True, text=True, cwd=tmp_path, timeout=120)
    lines = out.stdout.split("\n")[:-1]
    assert lines[1:2] == ["child 0"], out.stderr[-4000:]
    ident = lines[0].split(" ")[1]
    if provider.kind is E2B:
        assert len(lines) == 2 and routes(service, "create", "kill") == ["create"]
        assert service.state(ident) is not None
        service.kill_all()
    else:
        assert lines[2:] == ["shot True", "destroyed"], out.stderr[-4000:]
        assert routes(service, "create", "kill") == ["create", "kill"]
    assert service.sandboxes() == {}
