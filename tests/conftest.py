"""Fixtures shared by the whole suite. The helpers behind them are the `support` package (tests/support),
which pytest puts on the import path (pyproject.toml: pythonpath)."""
import asyncio
import contextlib
import importlib.util
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import types
import uuid
from pathlib import Path

import hypothesis
import pytest

from support import host_network
from support.agents import Script, ScriptedAgent
from support.kit_log import captured
from support.left_to_lease import LeftToLease, complaint
from support.live_view import LiveView, driver_without_preload, place_debian_browsers
from support.metrics import InMemoryMeters
from support.model_server import WIRE, ModelServer
from support.providers import Names, registry_restored
from support.recording import TAG_VARIABLE, Machine
from support.s3_server import SwiftServer, swift_installed
from support.sandboxes import ProbeSandbox, ShellSandbox
from support.x_desktop import SCREEN, Terminal, XDesktop, XevWindow

TESTS = Path(__file__).resolve().parent

# Generated cases (hypothesis): the suite's runs are seeded and bounded, the same cases on every run and
# machine, with no example database written into the tree. A longer run of the same property sets
# TOLVACU_HYPOTHESIS_PROFILE=long (randomised, 2,000 cases a property).
hypothesis.settings.register_profile(
    "suite", derandomize=True, database=None, deadline=None, max_examples=60,
    suppress_health_check=[hypothesis.HealthCheck.too_slow, hypothesis.HealthCheck.function_scoped_fixture],
    print_blob=True)
hypothesis.settings.register_profile(
    "long", parent=hypothesis.settings.get_profile("suite"), derandomize=False, max_examples=2000)
# scripts/asan's: the sanitizer looks at the C++ paths a property drives, which its first cases reach
# (the suite's properties draw their edge values first); each further case costs several times what it
# does in a plain build and only varies the data.
hypothesis.settings.register_profile("sanitizer", parent=hypothesis.settings.get_profile("suite"), max_examples=5)
hypothesis.settings.load_profile(os.environ.get("TOLVACU_HYPOTHESIS_PROFILE", "suite"))

# The suite's own extension, tolva_testing, is never installed: scripts/build-testing builds it
# into build/testing. scripts/asan puts its sanitizer build on PYTHONPATH instead, which wins.
# Child interpreters that tests start find it, and the support package, the same way.
_paths = [str(TESTS)]
if importlib.util.find_spec("tolva_testing") is None:
    _paths.append(str(TESTS.parent / "build" / "testing"))
    sys.path.append(_paths[-1])
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), *_paths]))
# litellm must read its bundled price table whoever imports it first, the tests included.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")


# ---- running in parallel ---------------------------------------------------------------------------
#
# scripts/test runs the suite on several workers (pytest-xdist, --dist loadgroup). Each worker has
# session fixtures of its own (the sandbox services' stand-ins on free ports), so most tests run
# anywhere. Some keep to one worker, one test after another, as a group:
# - those that use what the host has only once, or a server too heavy to start on every worker:
#   they share its one instance;
# - those of a module that share a fixture of the module (or of a class or package): the module's
#   tests run in their order on the one instance of it, as they were written to.

# The fixtures of such servers and the groups of their tests, the first that a test uses winning.
SHARED = {
    # dockerd: its daemons, its network and the containers' ports belong to the host.
    "opensandbox_docker_server": "dockerd",
    # The X desktop stands for the host's own: its pointer, focus and clipboard carry over from one
    # test to the next, as they do on a person's desktop, so its tests run in their order.
    "x_desktop": "x-desktop",
    # Swift: four servers, each a Python process (under AddressSanitizer, a large one).
    "s3_server": "swift",
}
# The parameter values by which a fixture parametrized over set-ups picks one of those servers.
SHARED_PARAMS = {"docker": "dockerd", "minio": "swift"}


def parallel_group(item):
    """The group `item` runs in, or None when it may run on any worker."""
    callspec = getattr(item, "callspec", None)
    picked = {SHARED_PARAMS.get(value) for value in callspec.params.values()
              if isinstance(value, str)} if callspec else set()
    for fixture, group in SHARED.items():
        if fixture in item.fixturenames or group in picked:
            return group
    for definitions in item._fixtureinfo.name2fixturedefs.values():
        if definitions[-1].scope in ("class", "module", "package"):
            return item.nodeid.split("::", 1)[0]
    return None


def host_network_use(item):
    """How `item` holds the host's network (support/host_network.py): for itself when it starts or
    removes dockerd's containers, shared when it opens pages in a real browser, else not at all."""
    if parallel_group(item) == "dockerd":
        return host_network.EXCLUSIVE
    return host_network.SHARED if "playwright_browsers" in item.fixturenames else None


# ---- the AddressSanitizer run -----------------------------------------------------------------------
#
# scripts/asan runs the tests marked `asan` against sanitizer builds: the tests that drive the
# extension's C++, where the sanitizer looks for faults. What a test finds there does not grow with the
# time it spends waiting on something else, so the run leaves out what mostly waits: the X desktop's
# tests (they keep time with a real display), dockerd's (containers), those that open pages in a real
# browser, and the modules and tests below, each with what it waits on and who drives its C++ instead.
# An entry is a module or a test of one (all its cases). A new test is in the run unless it is of a kind
# named here; a test that only starts child programs toward a deadline belongs below, or in
# ASAN_KEEPS_ONE_CASE when its child runs C++ that no test's own process reaches (an interpreter's exit).
ASAN_LEAVES_OUT = {
    "tests/sandbox/test_loop_end.py": "child programs ending their loops, to LOOP_END_SECONDS",
    "tests/sandbox/test_loop_end_creates.py": "the same, with creates answered around the deadline",
    "tests/test_client_signals.py": "child programs stopped by signals at chosen moments",
    "tests/test_demo.py": "the demo's whole program",
    "tests/test_demo_desktop.py": "the demo's whole program, on the desktop",
    "tests/test_demo_remote.py": "the demo's whole program, on the remote sandboxes' stand-ins",
    "tests/test_application_example.py": "the example application, start to end",
    "tests/test_examples_typing.py": "mypy in child processes, reading the examples and the stubs: no kit C++",
    "tests/test_ci.py": "CI's own scripts",
    "tests/test_bootstrap.py": "the installation's scripts",
    "tests/test_stubs.py": "stubtest and mypy in child processes, reading the stubs and the modules' names",
    "tests/test_suite_host_network.py": "the suite's own lock, seen from child processes: no kit C++",
    "tests/sandbox/test_e2b_service.py": "the E2B stand-in driven by the SDKs alone, sandboxes started and "
        "awaited: no kit C++ (the provider's runs in test_e2b.py and test_e2b_desktop.py)",
    "tests/sandbox/test_opensandbox_service.py": "the OpenSandbox stand-in driven by the SDK alone: no kit C++ "
        "(the provider's runs in test_opensandbox.py and test_opensandbox_desktop.py)",
    "tests/sandbox/test_standin_contracts.py": "the stand-ins' answers read with the SDKs' models: no kit C++",
    "tests/test_suite_left_to_lease.py": "the suite's own tear-down check, seen from child runs of pytest",
    "tests/test_suite_asan_selection.py": "this run's own selection, from a child collection of the suite",
    "tests/sandbox/test_local_x_server.py::test_a_display_that_stops_answering_holds_nothing_past_its_bound":
        "a child program waiting on a stopped X server to the desktop's bound; the X connection's C++ runs "
        "in this module's other tests",
    "tests/agent/test_runner.py::test_loading_a_saved_trajectory_needs_about_the_memory_the_standard_reader_needs":
        "child programs' peak memory, which the sanitizer's allocator sets, not the reader; the reader's C++ "
        "runs in this module's other tests",
    "tests/agent/test_usage.py::test_the_agent_never_imports_a_library_on_the_event_loops_thread":
        "a child program's imports on the loop's thread; the agent's C++ runs in test_openai_agent.py",
    "tests/agent/test_usage.py::test_litellm_is_loaded_on_the_first_price_only_and_from_its_local_table":
        "when a child program imports litellm; the pricing's C++ runs in this module's other tests",
    "tests/artifact/test_local.py::test_saves_beside_a_failing_one_land_in_the_directories_it_made":
        "25 rounds of saves in a child under a file size limit; the failing write's C++ runs in "
        "test_a_save_cut_off_by_its_process_s_end_leaves_nothing_the_next_save_keeps",
    "tests/sandbox/test_remote_life.py::test_a_program_stopped_hard_leaves_no_sandbox_that_outlives_a_lease":
        "child programs killed or stopped at once: the lease is the service's, the kit's C++ they ran "
        "(a provisioning, a task) runs in the test's own process elsewhere",
}
ASAN_LEAVES_OUT_FIXTURES = {"playwright_browsers"}
# Tests whose cases differ mostly in what a child program meets and when, each running C++ that only a
# child's exit, signal or preloaded fault reaches: the run keeps the first case of each (of each remote
# provider, whose C++ differs, but in ASAN_PROVIDERS_TAKE_TURNS's modules).
ASAN_KEEPS_ONE_CASE = {
    # Writes in a child with a file system fault preloaded, to the child's exit or a kill.
    "tests/artifact/test_local.py::test_only_a_trajectory_is_synced_before_its_name_and_its_directory_after",
    "tests/artifact/test_local.py::test_a_save_cut_off_by_its_process_s_end_leaves_nothing_the_next_save_keeps",
    "tests/artifact/test_local.py::test_the_roots_check_refuses_a_directory_where_saves_cannot_work",
    "tests/artifact/test_local.py::test_the_roots_check_syncs_nothing_and_what_a_check_cut_off_left_goes_with_the_next",
    "tests/artifact/test_local.py::test_a_save_whose_directory_another_save_s_clean_up_took_starts_over_and_lands",
    # A child interpreter importing the E2B provider under each value of its debug switch.
    "tests/sandbox/test_e2b.py::test_the_debug_trace_is_switched_by_the_environment_at_import",
    # A child program that runs out of file descriptors.
    "tests/agent/test_openai_answers.py::test_out_of_file_descriptors_the_task_says_so_and_what_to_do",
    # Child programs stopped by Ctrl-C, or ending with a stream or a job still running, or forked.
    "tests/sandbox/test_remote_life.py::test_ctrl_c_during_the_reap_of_a_failed_create_still_kills_what_it_made",
    "tests/sandbox/test_remote_life.py::test_a_stream_left_unfinished_has_its_sandbox_destroyed_before_the_loop_is_gone",
    "tests/sandbox/test_remote_fork.py::test_a_child_forked_after_a_task_runs_its_own_task",
    "tests/runtime/test_context_threads.py::test_a_signal_while_the_exit_waits_on_a_running_job",
    "tests/runtime/test_context_threads.py::test_a_forked_child_runs_its_own_blocking_calls",
}

# Tests whose cases cross two or more tables of values, each value taking the kit down a path of its
# own and each pairing of them the same paths again: the run keeps the cases that bring a value not yet
# run (of each remote provider, but in ASAN_PROVIDERS_TAKE_TURNS's modules, where the provider is one more
# value), so that every value of each table runs once, each with what it costs.
ASAN_KEEPS_EACH_VALUE_ONCE = {
    "tests/observability/test_credentials_in_records.py::test_a_credential_is_masked_from_the_moment_any_settings_object_holds_it":
        "each field's masking and each way a settings object is made, each case printed by a child program",
    "tests/sandbox/test_remote_loops.py::test_a_shutdown_that_drains_every_task_ends_and_the_sandbox_is_still_killed":
        "each way the application waits on its drain and each way the sandbox is held, a sandbox each",
    "tests/sandbox/test_remote_life.py::test_a_destroyed_instance_provisioned_again_gets_a_new_sandbox_and_hold":
        "each way of provisioning again and each state the destroy meets, two sandboxes each",
}


# Modules of the remote sandboxes' life on the stand-ins (provisioning, holds, loops' ends, forks, reads),
# whose C++ is the remote life's own (sandbox/_remote_life.cpp, _remote_hold.cpp) over either provider's
# calls, and whose time is the stand-ins' timers (leases, kills retried, deadlines): here the provider
# counts as one more value. A test whose cases cross tables runs each value once, each provider among
# them; a test kept to one case, or whose cases differ only in the provider, runs one, the providers
# taking turns from one such test to the next, so that each runs about half of them.
# Each provider's own calls run whole in test_e2b.py, test_opensandbox.py and their desktops' modules.
ASAN_PROVIDERS_TAKE_TURNS = {
    "tests/sandbox/test_remote_loops.py", "tests/sandbox/test_remote_life.py", "tests/sandbox/test_remote_hold.py",
    "tests/sandbox/test_remote_fork.py", "tests/sandbox/test_remote_files.py",
    "tests/agent/test_runner_retrieval_remote.py",
}


def sanitized(item):
    """Whether scripts/asan runs `item` (ASAN_KEEPS_ONE_CASE aside: pytest_collection_modifyitems)."""
    if parallel_group(item) in ("x-desktop", "dockerd"):
        return False
    if ASAN_LEAVES_OUT_FIXTURES & set(item.fixturenames):
        return False
    path, _, name = item.nodeid.partition("::")
    return path not in ASAN_LEAVES_OUT and f"{path}::{name.split('[', 1)[0]}" not in ASAN_LEAVES_OUT


def pytest_configure(config):
    config.addinivalue_line("markers", "x_desktop: a test of the shared X desktop (scripts/run-suite runs "
                                       "them on their own, after the others)")
    config.addinivalue_line("markers", "asan: a test that scripts/asan runs against AddressSanitizer builds")
    if hasattr(config, "workerinput"):
        # A worker's temporary directory lies in the run's, which every worker of the run shares.
        host_network.HOST_NETWORK.configure(Path(config.option.basetemp).parent / "host-network.lock")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # Set-up and tear-down included: a module's or the session's fixtures start and remove
    # containers there.
    mode = host_network_use(item)
    with host_network.HOST_NETWORK.held(mode) if mode else contextlib.nullcontext():
        return (yield)


def provider_of(item):
    """The name of the remote provider a case of `item` runs on, or None."""
    callspec = getattr(item, "callspec", None)
    provider = callspec.params.get("provider") if callspec else None
    return getattr(provider, "name", provider)


def one_case_of(item, kept, turns=None):
    """False for every case but the first (of each provider) of a test in ASAN_KEEPS_ONE_CASE, and for
    a case of a test in ASAN_KEEPS_EACH_VALUE_ONCE whose every value an earlier case ran. In a module of
    ASAN_PROVIDERS_TAKE_TURNS the provider is one more value, and a test kept to one case, or whose cases
    differ only in their provider, keeps the first of the provider whose turn it is (`turns`: each
    test's providers in their order, from pytest_collection_modifyitems)."""
    test = item.nodeid.split("[", 1)[0]
    taking_turns = item.nodeid.split("::", 1)[0] in ASAN_PROVIDERS_TAKE_TURNS
    callspec = getattr(item, "callspec", None)
    params = dict(callspec.params) if callspec else {}
    provider = provider_of(item)
    params.pop("provider", None)
    if taking_turns and provider is not None:
        if test in ASAN_KEEPS_ONE_CASE or not params:
            # One case, of the provider whose turn it is, counting this module's such tests.
            providers = (turns or {}).get(test, [provider])
            module = item.nodeid.split("::", 1)[0]
            if ("turn", test) not in kept:
                kept["turn", test] = kept.get(("turns", module), 0)
                kept["turns", module] = kept["turn", test] + 1
            if provider != providers[kept["turn", test] % len(providers)]:
                return False
        params["provider"] = provider
        provider = None
    elif test not in ASAN_KEEPS_ONE_CASE and test not in ASAN_KEEPS_EACH_VALUE_ONCE:
        return True
    if test in ASAN_KEEPS_ONE_CASE or (taking_turns and not params.keys() - {"provider"}):
        return kept.setdefault((test, provider), item.nodeid) == item.nodeid
    # A case's values by their representations (values need not be hashable).
    values = {(test, provider, name, repr(value)) for name, value in params.items()}
    new = values - kept.keys()
    kept.update(dict.fromkeys(new))
    return bool(new) or not values


# ---- sandboxes left to the process's exit ----------------------------------------------------------
#
# A test that leaves a sandbox to its lease (a loop closed by hand, an end cut short) fails at its
# tear-down, naming the sandboxes (support/left_to_lease.py), instead of the process warning about
# them at its exit with no test named.
LEFT_TO_LEASE = LeftToLease()


@pytest.hookimpl(wrapper=True)
def pytest_runtest_teardown(item, nextitem):
    try:
        return (yield)
    finally:
        if left := LEFT_TO_LEASE.after(item.nodeid, last=nextitem is None):
            pytest.fail(complaint(item.nodeid, left), pytrace=False)


def pytest_collection_modifyitems(config, items):
    kept_cases, turns = {}, {}
    for item in items:
        if (provider := provider_of(item)) is not None:
            providers = turns.setdefault(item.nodeid.split("[", 1)[0], [])
            if provider not in providers:
                providers.append(provider)
    for item in items:
        group = parallel_group(item)
        if group and item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(group))
        if group == "x-desktop":
            item.add_marker(pytest.mark.x_desktop)
        if sanitized(item) and one_case_of(item, kept_cases, turns):
            item.add_marker(pytest.mark.asan)


@pytest.fixture
def run():
    """Runs a coroutine on a fresh event loop and returns its result."""
    def runner(coro, **kwargs):
        return asyncio.run(coro, **kwargs)
    return runner


@pytest.fixture
def clean_settings_env(monkeypatch, tmp_path):
    """No TOLVACU_* variable from the outside, and a working directory without a .env file."""
    for name in list(os.environ):
        if name.upper().startswith("TOLVACU_"):
            monkeypatch.delenv(name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="session")
def s3_server(tmp_path_factory):
    """OpenStack Swift with its S3 API on loopback, checking SigV4 signatures (see support/s3_server.py).

    Started once per test session and stopped, every process of it, at the end.
    """
    if not swift_installed():
        pytest.fail("OpenStack Swift is not installed: run scripts/bootstrap (it installs swift-proxy, "
                    "swift-account, swift-container and swift-object)")
    server = SwiftServer(tmp_path_factory.mktemp("swift")).start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def e2b_service_server(tmp_path_factory):
    """The loopback stand-in of E2B's cloud service (support/e2b_service.py), for the whole run;
    every sandbox it made is killed at the end. Skips when the host lacks what its sandboxes run."""
    from support import e2b_service as e2b

    if missing := e2b.missing_tools():
        pytest.skip(f"the E2B stand-in's sandboxes need {', '.join(missing)} (installed by scripts/bootstrap)")
    service = e2b.E2BService(tmp_path_factory.mktemp("e2b")).start()
    yield service
    service.close()


@pytest.fixture
def e2b_service(e2b_service_server, monkeypatch):
    """The E2B stand-in with the SDK pointed at it (E2B_API_URL, E2B_SANDBOX_URL, E2B_API_KEY,
    E2B_DOMAIN), no failure left from another test and a request log of the test's own. At the end
    the sandboxes and snapshots the test made and left are deleted, without a word: tests that care
    about leaks assert them themselves."""
    service = e2b_service_server
    service.reset()
    for name, value in (("E2B_API_URL", service.url), ("E2B_SANDBOX_URL", service.url),
                        ("E2B_API_KEY", service.api_key), ("E2B_DOMAIN", service.domain)):
        monkeypatch.setenv(name, value)
    for name in ("E2B_DEBUG", "E2B_ACCESS_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    sandboxes, snapshots = set(service.sandboxes()), set(service.snapshots())
    yield service
    service.reset()
    service.kill_all(keep=sandboxes)
    service.delete_snapshots(keep=snapshots)


@pytest.fixture
def e2b_live_view(e2b_service, monkeypatch):
    """The sandboxes' live view reachable as from the internet: every name under the stand-in's domain
    resolves (socket.getaddrinfo) to its TLS front on loopback, and the default trust store
    (SSL_CERT_FILE) holds its test CA."""
    from support import e2b_service as e2b

    monkeypatch.setattr(socket, "getaddrinfo", e2b.resolving(e2b_service.domain, e2b_service.front_address))
    monkeypatch.setenv("SSL_CERT_FILE", str(e2b_service.trust_file))
    return e2b_service


@pytest.fixture(scope="session")
def opensandbox_service_server(tmp_path_factory):
    """The loopback stand-in of an OpenSandbox server (support/opensandbox_service.py), for the whole
    run; every sandbox it made is killed at the end. Skips when the host lacks what its sandboxes run."""
    from support import opensandbox_service as osb

    if missing := osb.missing_tools():
        pytest.skip(f"the OpenSandbox stand-in's sandboxes need {', '.join(missing)} (installed by scripts/bootstrap)")
    service = osb.OpenSandboxService(tmp_path_factory.mktemp("opensandbox")).start()
    yield service
    service.close()


@pytest.fixture
def opensandbox_service(opensandbox_service_server, monkeypatch):
    """The OpenSandbox stand-in with the SDK pointed at it (OPEN_SANDBOX_DOMAIN, OPEN_SANDBOX_API_KEY,
    OPENSANDBOX_DISABLE_METRICS), no failure, image option or snapshot ending left from another test
    and a request log of the test's own. At the end the sandboxes and snapshots the test made and
    left are deleted, without a word: tests that care about leaks assert them themselves."""
    service = opensandbox_service_server
    service.reset()
    for name, value in (("OPEN_SANDBOX_DOMAIN", service.url), ("OPEN_SANDBOX_API_KEY", service.api_key),
                        ("OPENSANDBOX_DISABLE_METRICS", "1")):
        monkeypatch.setenv(name, value)
    sandboxes, snapshots = set(service.sandboxes()), set(service.snapshots())
    yield service
    service.reset()
    service.kill_all(keep=sandboxes)
    service.delete_snapshots(keep=snapshots)


@pytest.fixture(scope="session")
def opensandbox_docker_server(tmp_path_factory):
    """The real OpenSandbox server with its Docker runtime on a dockerd of its own
    (support/opensandbox_docker.py), for the whole run; every container is removed and every
    process stopped at the end. Skips, with dockerd's own error, where dockerd cannot run."""
    from support import opensandbox_docker as osd

    if missing := osd.missing():
        pytest.skip(f"the real OpenSandbox server's set-up needs {', '.join(missing)} (installed by scripts/bootstrap)")
    real = osd.RealOpenSandbox(tmp_path_factory.mktemp("opensandbox-docker"))
    try:
        real.start()
    except osd.DockerUnavailable as e:
        pytest.skip(f"dockerd cannot run here: {e}")
    yield real
    real.stop()


@pytest.fixture
def opensandbox_docker(opensandbox_docker_server, monkeypatch):
    """The real OpenSandbox server with the SDK pointed at it, as `opensandbox_service` is at the
    stand-in; the sandboxes and snapshots the test left are deleted at the end."""
    server = opensandbox_docker_server
    for name, value in (("OPEN_SANDBOX_DOMAIN", server.url), ("OPEN_SANDBOX_API_KEY", server.api_key),
                        ("OPENSANDBOX_DISABLE_METRICS", "1")):
        monkeypatch.setenv(name, value)
    sandboxes, snapshots = set(server.sandboxes()), set(server.snapshots())
    yield server
    server.kill_all(keep=sandboxes)
    server.delete_snapshots(keep=snapshots)


@pytest.fixture(params=["stand-in", "docker"])
def opensandbox_setup(request):
    """Each OpenSandbox server set-up in turn, for the tests that steer no failure: the loopback
    stand-in (`opensandbox_service`) and the real server on Docker (`opensandbox_docker`). Both read
    `url`, `api_key`, `sandboxes()`, `snapshots()`, `commands(id)`, `run(id, cmd)`, `screenshot(id)`."""
    return request.getfixturevalue("opensandbox_service" if request.param == "stand-in" else "opensandbox_docker")


@pytest.fixture(scope="session")
def x_desktop(tmp_path_factory):
    """The X desktop, with DISPLAY and the session type set for the whole run: the input library
    connects to the display named when it is first imported."""
    desktop = XDesktop(tmp_path_factory.mktemp("xdesktop"))
    try:
        with pytest.MonkeyPatch.context() as patch:
            for name in ("DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE"):
                patch.setenv(name, desktop.env[name])
            import pyautogui
            # The library pauses a tenth of a second after every call by default; the tests read the
            # screen back instead of relying on pauses.
            pyautogui.PAUSE = 0
            yield desktop
    finally:
        desktop.close()


@pytest.fixture(scope="session")
def playwright_browsers(tmp_path_factory):
    """PLAYWRIGHT_BROWSERS_PATH for the whole run, naming a folder where Debian's chromium and ffmpeg
    stand where Playwright's installer would have put its own builds (support/live_view.py)."""
    folder = place_debian_browsers(tmp_path_factory.mktemp("playwright-browsers"))
    settings = {"PLAYWRIGHT_BROWSERS_PATH": str(folder)}
    if "LD_PRELOAD" in os.environ:
        settings["PLAYWRIGHT_NODEJS_PATH"] = str(driver_without_preload(folder))
    with pytest.MonkeyPatch.context() as patch:
        for name, value in settings.items():
            patch.setenv(name, value)
        yield folder


@pytest.fixture(scope="session")
def live_view(x_desktop, tmp_path_factory):
    """The X desktop's noVNC live view (x11vnc + websockify on free loopback ports), as a sandbox
    serves it; every process it starts is stopped at the end."""
    view = LiveView(x_desktop, tmp_path_factory.mktemp("live-view"))
    yield view
    view.close()


@pytest.fixture
def desktop(x_desktop):
    """The X desktop with the pointer in the middle of the screen, away from every corner, and its
    keyboard map put back as it was after the test: typing text outside the map binds the map's few
    free keys for good (each test's temporary directory holds no list of them to reuse), and a test
    after that one would find none."""
    x_desktop.move_pointer(SCREEN[0] // 2, SCREEN[1] // 2)
    saved = x_desktop.keyboard_map()
    yield x_desktop
    x_desktop.restore_keyboard_map(saved)


@pytest.fixture
def xev(desktop):
    """A window that reports the X events it receives."""
    window = XevWindow(desktop, f"xev-{os.getpid()}-{time.monotonic_ns()}")
    yield window
    window.close()


@pytest.fixture
def terminal(desktop):
    """A shell in an xterm on the X desktop."""
    window = Terminal(desktop, f"term-{time.monotonic_ns()}")
    yield window
    window.close()


@pytest.fixture(params=["local", "minio"])
def store_settings(request, tmp_path):
    """Settings of each artifact store: the local one, and the S3-compatible one on the test server
    with a bucket of the test's own."""
    if request.param == "local":
        return {"artifact": "local", "local_artifact_dir": str(tmp_path / "artifacts")}
    s3 = request.getfixturevalue("s3_server")
    return {"artifact": "minio", "object_store_endpoint": s3.endpoint, "object_store_access_key": s3.access_key,
            "object_store_secret_key": s3.secret_key, "object_store_region": s3.region,
            "object_store_bucket": f"tolva-{uuid.uuid4().hex[:12]}"}


@pytest.fixture
def kit_log():
    """The kit's logging at debug level, rendered as JSON, captured; the logging state is put back."""
    with captured() as handler:
        yield handler


@pytest.fixture
def logs(kit_log):
    """The captured kit log, under the name the agent and session tests use."""
    return kit_log


@pytest.fixture
def spans(monkeypatch):
    """Tracing on, with a tracer of the test's own provider; yields the exporter to read spans from."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from tolva_computer_use.observability import tracing

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(tracing, "_tracer", provider.get_tracer("tests"))
    monkeypatch.setattr(tracing, "_enabled", True)
    yield exporter
    provider.shutdown()


@pytest.fixture
def meters(monkeypatch):
    """Metrics on, into an in-memory reader (support/metrics.py)."""
    from tolva_computer_use.config import TolvaComputerUseConfig
    from tolva_computer_use.observability import metrics

    routed = InMemoryMeters(monkeypatch)
    metrics.init_metrics(TolvaComputerUseConfig(otel_enabled=True))
    yield routed
    routed.provider.shutdown()


@pytest.fixture
def short_tmp(monkeypatch, tmp_path_factory):
    """A temporary area of the test's own at a short path in the system's temporary directory, made
    tempfile's: Chromium puts a socket below its temporary directory, and a socket's path holds at
    most 107 bytes, so a recording's directory below pytest's own would not do for Playwright's driver,
    which would then leave its directories in the system's. The environment's TMPDIR stays: a server
    that a test starts for the whole session must not inherit a directory gone after the test.
    Removed after the test. pytest's own temporary directory is settled first: made later, while this
    area is tempfile's, it would lie in here and go with it."""
    tmp_path_factory.getbasetemp()
    area = Path(tempfile.mkdtemp(prefix="rec-"))
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    yield area
    shutil.rmtree(area, ignore_errors=True)


@pytest.fixture
def machine(short_tmp, monkeypatch):
    """Recordings of the test make their directories below its own short temporary area, which is
    also the temporary directory of every process they start, and every such process carries the
    test's own tag (support/recording.py)."""
    monkeypatch.setenv("TMPDIR", str(short_tmp))
    m = Machine(short_tmp)
    monkeypatch.setenv(TAG_VARIABLE, m.tag)
    yield m
    # Whatever a failed test left running is ended here, not left behind.
    for pid in m.processes():
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


@pytest.fixture
def lock_dir(short_tmp):
    """A lock-file directory of the test's own, where the local desktop claims the host: its short
    temporary area, where a recording of a live view also goes."""
    return short_tmp


# ---- the loopback model service --------------------------------------------------------------------


@pytest.fixture
def wire():
    """Builders of what the loopback service answers."""
    return WIRE


@pytest.fixture
def server(monkeypatch):
    """The loopback model service (support/model_server.py), with both client libraries pointed at it."""
    s = ModelServer()
    monkeypatch.setenv("OPENAI_BASE_URL", f"{s.url}/v1")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", s.url)
    for name in ("OPENAI_API_KEY", "OPENAI_ORG_ID", "ANTHROPIC_API_KEY", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)
    yield s
    s.close()


@pytest.fixture
def gui_agents(monkeypatch):
    """The tests' stand-in of the Agent S framework, importable as `gui_agents`, freshly imported, with
    both engine patches not yet installed."""
    monkeypatch.syspath_prepend(str(TESTS / "agent" / "standins"))
    for name in [n for n in sys.modules if n == "gui_agents" or n.startswith("gui_agents.")]:
        monkeypatch.delitem(sys.modules, name)
    from tolva_computer_use.agent import _anthropic_usage as au

    monkeypatch.setattr(au, "_INSTALLED", False)
    import gui_agents.s3.core.mllm as mllm
    yield mllm
    for name in [n for n in sys.modules if n == "gui_agents" or n.startswith("gui_agents.")]:
        sys.modules.pop(name, None)


# ---- the session and client tests' providers -----------------------------------------------------------


@pytest.fixture
def kit(tmp_path, clean_settings_env, lock_dir):
    """The test providers on the process-wide registry (put back afterwards: "probe", "shell" and
    "scripted" beside the kit's own "local" and "openai") and the settings. The session tests have it
    for every test; a client test module asks for it with `pytestmark`.

    `kit.registry.sandboxes[name] = factory` registers a sandbox of the test's own; `kit.script(*steps)`
    scripts the agent (support/agents.py); `kit.sandboxes` are the probe sandboxes built, in order."""
    from tolva_computer_use.config import TolvaComputerUseConfig

    with registry_restored() as reg:
        reg.register_sandbox("probe", ProbeSandbox)
        reg.register_sandbox("shell", ShellSandbox)
        reg.register_agent("scripted", ScriptedAgent)
        ProbeSandbox.created = []
        ScriptedAgent.script = Script()

        def settings(**fields):
            fields.setdefault("sandbox", "probe")
            fields.setdefault("agent", "scripted")
            fields.setdefault("local_artifact_dir", str(tmp_path / "artifacts"))
            fields.setdefault("openai_api_key", "sk-loopback")
            return TolvaComputerUseConfig(**fields)

        def script(*steps):
            ScriptedAgent.script = Script(*steps)
            return ScriptedAgent.script

        yield types.SimpleNamespace(settings=settings, script=script, sandboxes=ProbeSandbox.created, tmp=tmp_path,
                                    registry=types.SimpleNamespace(sandboxes=Names(reg.register_sandbox),
                                                                   agents=Names(reg.register_agent)),
                                    ProbeSandbox=ProbeSandbox, ShellSandbox=ShellSandbox)


@pytest.fixture
def client(kit):
    """A client on the test providers: `client(**settings)`. Building a client configures logging from
    its settings; these log every level as JSON lines, as the `kit_log` fixture reads them."""
    from tolva_computer_use.client import TolvaComputerUseClient

    def build(**fields):
        fields.setdefault("log_level", "DEBUG")
        fields.setdefault("log_format", "json")
        return TolvaComputerUseClient(kit.settings(**fields))
    return build


@pytest.fixture(autouse=True)
def signals_restored():
    """A client installs its SIGTERM and SIGINT handlers on its first run: the handlers the test started
    with are put back, so that no test leaves a client's handler behind."""
    saved = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGINT)}
    yield
    for sig, handler in saved.items():
        signal.signal(sig, handler)
