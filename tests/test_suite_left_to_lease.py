"""The suite's check on sandboxes left to a test process's exit (support/left_to_lease.py), as a run of
pytest sees it: a test that closes a loop by hand under its sandbox fails at its tear-down, naming that
sandbox; one that keeps such a loop open is answered for after the process's last test, named as the
maker; a test that ends what it made is blamed for nothing."""
import re
import subprocess
import sys
from xml.etree import ElementTree

from support.waiting import SETTLE_SECONDS

TESTS = '''
import asyncio

from support.remote_providers import OpenSandbox
from tolva_computer_use.config import TolvaComputerUseConfig

kept = []


def make(service):
    return OpenSandbox.make(TolvaComputerUseConfig(**OpenSandbox.fields(service), sandbox_timeout=3600))


def provision_on(loop, service):
    sandbox = make(service)
    loop.run_until_complete(sandbox.provision())
    print(f"made-sandbox={sandbox.sandbox_id}")
    return sandbox


def test_closes_its_loop_by_hand(opensandbox_service):
    loop = asyncio.new_event_loop()
    provision_on(loop, opensandbox_service)
    loop.close()


def test_keeps_its_loop_open(opensandbox_service):
    loop = asyncio.new_event_loop()
    kept.append((loop, provision_on(loop, opensandbox_service)))


def test_ends_what_it_made(opensandbox_service):
    async def main():
        sandbox = make(opensandbox_service)
        await sandbox.provision()
        await sandbox.destroy()
    asyncio.run(main())
'''


def test_a_test_leaving_a_sandbox_to_the_exit_fails_naming_it_and_no_other_test_is_blamed(tmp_path):
    (tmp_path / "test_leaving.py").write_text(TESTS)
    # The suite's conftest as a plugin of a run of the file alone, in this directory.
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider",
                           "-p", "no:randomly", "-q", "-s", "--basetemp", "base", "--junitxml", "report.xml",
                           "test_leaving.py"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=SETTLE_SECONDS * 6)
    made = re.findall(r"made-sandbox=([\w-]+)", done.stdout)
    assert done.returncode == 1 and len(made) == 2, done.stdout[-4000:] + done.stderr[-3000:]
    closed, open_ = (f"opensandbox {ident}" for ident in made)
    outcomes = {case.get("name"): [(part.tag, part.get("message")) for part in case]
                for case in ElementTree.parse(tmp_path / "report.xml").iter("testcase")}

    def left(test, names):
        return [("error", f"failed on teardown with \"Failed: test_leaving.py::{test} left sandboxes that no event "
                          f"loop's end killed or named: {names}. The process's exit would name them "
                          f"(sandboxes_left_to_lease). End what the test made (destroy it, or let asyncio.run's end "
                          f"kill it), or leave it in a child process of the test's own that expects the warning.\"")]

    assert outcomes == {
        "test_closes_its_loop_by_hand": left("test_closes_its_loop_by_hand", closed),
        "test_keeps_its_loop_open": [],
        "test_ends_what_it_made": left("test_ends_what_it_made",
                                       f"{open_} (made by test_leaving.py::test_keeps_its_loop_open)")}
    # The process's exit still names both, as the kit does in any program.
    (said,) = [line for line in done.stderr.splitlines() if "sandboxes_left_to_lease" in line]
    assert sorted(re.findall(r"opensandbox [\w-]+", said)) == sorted([closed, open_])
