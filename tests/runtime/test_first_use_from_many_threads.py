"""The kit's first use from many threads at once.

Values the kit makes once for the process by running Python (compiled patterns, context variables)
are made while other threads may take the GIL: a thread that waited for another's making while
holding the GIL would never let that making finish. Each run is a fresh interpreter, so that every
such value is still unmade when the threads start.
"""

import os
import subprocess
import sys
import textwrap

import pytest

THREADS = 16

CHILD = textwrap.dedent(
    """
    import faulthandler
    import logging
    import sys
    import threading

    # Past the bound, every thread's stack goes to standard error and the process ends: a watchdog
    # of faulthandler's own, which needs no GIL (a deadlocked thread may hold it for good).
    faulthandler.dump_traceback_later({bound}, exit=True)
    # The GIL changes hands as often as it can, so that a making under way is interrupted.
    sys.setswitchinterval(1e-6)

    from tolva_computer_use import _sensitive_data as sd
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer
    from tolva_observability.logs.regex_pii_logger_handler import RegexLoggerHandler

    # Built here, as an application builds its provider: this puts the kit's filter on the SDK's
    # logger, whose first record the threads below log at once.
    OpenSandboxComputer(TolvaComputerUseConfig(opensandbox_url="http://127.0.0.1:9", opensandbox_api_key="k"))
    sdk_logger = logging.getLogger("opensandbox.adapters.sandboxes_adapter")
    sdk_logger.propagate = False
    sdk_logger.addHandler(logging.NullHandler())

    def pii(_):
        handler = RegexLoggerHandler(pii_regex_process_enabled=True)
        return handler.process_message_using_regex("write to ann@example.com from 10.1.2.3")

    def secrets(i):
        token = sd.activate_sensitive_values({{"key": f"hunter-{{i:02}}-pass"}})
        try:
            return sd.mask_sensitive_values(f"sent hunter-{{i:02}}-pass")
        finally:
            sd.deactivate_sensitive_values(token)

    def sdk_line(i):
        sdk_logger.warning("Failed to terminate sandbox %s", i)
        return "logged"

    EXPECTED = {{
        "pii": "write to [EMAIL] from [IP_ADDRESS]",
        "secrets": "sent ***",
        "sdk_line": "logged",
    }}
    path = globals()[sys.argv[1]]
    barrier = threading.Barrier({threads})
    results, failures = [], []

    def run(i):
        barrier.wait()
        try:
            results.append(path(i))
        except BaseException as e:
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range({threads})]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    faulthandler.cancel_dump_traceback_later()
    assert not failures, failures
    assert results == [EXPECTED[sys.argv[1]]] * {threads}, results
    print("done")
    """
)


@pytest.mark.parametrize("path", ["pii", "secrets", "sdk_line"])
def test_threads_first_using_a_path_at_once_all_finish(tmp_path, path):
    # A bounded wait, not a timing: a run that deadlocks prints every thread's stack at the bound.
    bound = 60
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)}
    child = subprocess.run(
        [sys.executable, "-c", CHILD.format(bound=bound, threads=THREADS), path],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=bound + 30,
    )
    assert child.returncode == 0 and child.stdout.strip() == "done", child.stderr[-20000:]
