"""The end of the event loop of a program that holds sandboxes of both remote providers, some under a
client's runs left streaming as `main()` returns: every kill is sent as the end starts, side by side,
whatever another kill does (answers, is slow, fails on every try, hangs); the program ends within
LOOP_END_SECONDS and the 2 seconds the given-up kills get, however many sandboxes there are; one
warning names exactly the sandboxes left running, on standard error where the application's logging
writes the kit's lines nowhere, and nothing else is written there.

A Ctrl-C that lands after main() returned (while asyncio.run cancels the application's tasks, or
while the kills wait), with a client or without, and a loop ended without the kit's end (closed by
hand, a SIGTERM by Python's default action) leave the same: each sandbox killed or named, once.

Each case runs a child process against both stand-ins, with the real SDKs; the generated cases pick the
sandboxes, the streams and what each kill request meets. TOLVACU_HYPOTHESIS_PROFILE=long runs many more
(scripts/loop-end-scenarios)."""
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field

import pytest
from hypothesis import Phase, given, settings
from hypothesis import strategies as st

from support.remote_providers import E2B, OpenSandbox, routes
from support.waiting import from_child, kill_group, rest_of_output, wait_until

ATTEMPT_TAG_KEY = "tolvacu-attempt"

# How the child programs start: the plan from their argument, a scripted agent that waits, and a
# sandbox held or a client's run left streaming, each kept in `kept` as main() leaves it.
PROGRAM_START = textwrap.dedent("""
    import asyncio, json, sys
    from support.e2b_names import reach_from_environment
    reach_from_environment()  # E2B's live views ready as the runs start, as on the internet
    from support.agents import Script, ScriptedAgent
    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig, register_agent
    from tolva_computer_use.sandbox.e2b import E2BSandbox
    from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer

    plan = json.loads(sys.argv[1])
    register_agent("scripted", ScriptedAgent)
    ScriptedAgent.script = Script(("wait", asyncio.Event()))
    makers = {"e2b": E2BSandbox, "opensandbox": OpenSandboxComputer}
    kept = []  # what main() leaves as it returns: held sandboxes, and streams not read to their end

    def settings(provider, **extra):
        return TolvaComputerUseConfig(**plan["fields"][provider], sandbox_timeout=3600, **extra)

    async def streaming(provider):
        client = TolvaComputerUseClient(settings(provider, agent="scripted", openai_api_key="sk-unused",
                                                 local_artifact_dir=plan["artifacts"]))
        stream = await client.run("Wait until the program ends")
        async for event in stream:
            if event.event_type == "TASK_STARTED":
                break
        kept.append((client, stream))

    async def holding(provider):
        sandbox = makers[provider](settings(provider))
        await sandbox.provision()
        kept.append(sandbox)
""")

CHILD = PROGRAM_START + textwrap.dedent("""
    import logging, time
    from tolva_computer_use.sandbox import base

    # An application whose logging drops the kit's warnings: the warning that names what is left
    # reaches standard error all the same.
    if plan["logging"] == "root handler at ERROR":
        handler = logging.StreamHandler()
        handler.setLevel(logging.ERROR)
        logging.getLogger().addHandler(handler)
    elif plan["logging"] == "logging.disable(WARNING)":
        logging.disable(logging.WARNING)

    def slow_down_the_sdk():
        # A busy process: the OpenSandbox SDK takes long before a create's request leaves.
        from opensandbox.adapters.sandboxes_adapter import SandboxesAdapter
        creating_sandbox = SandboxesAdapter.create_sandbox

        async def slow_create_sandbox(*args, **kwargs):
            await asyncio.sleep(plan["slow_sdk"])
            return await creating_sandbox(*args, **kwargs)

        SandboxesAdapter.create_sandbox = slow_create_sandbox

    if plan["loop_end_seconds"] is not None:
        base.LOOP_END_SECONDS = plan["loop_end_seconds"]

    async def slow_to_end():
        # An application's task that takes long to end once cancelled: asyncio.run waits for it
        # after main() returned, before the loop's end.
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            print("cancelling", flush=True)
            await asyncio.sleep(600)

    async def main():
        if plan["phase"] == "cancelling":
            kept.append(asyncio.ensure_future(slow_to_end()))
        await asyncio.gather(*(holding(p) for p in plan["held"]), *(streaming(p) for p in plan["streams"]))
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        if plan["creating"]:
            if plan["slow_sdk"]:
                slow_down_the_sdk()
            # Creates that main() does not wait for: under way as it returns.
            kept.extend(asyncio.create_task(holding(p)) for p in plan["creating"])
            print("creating", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        print("returned", time.monotonic(), flush=True)

    try:
        if plan["loop"] == "uvloop":
            import uvloop
            uvloop.run(main())
        else:
            asyncio.run(main())
    except KeyboardInterrupt:
        # The interrupt cut asyncio.run's wait for the application's own slow task: its collection
        # is the application's news, not the kit's.
        for task in kept:
            if isinstance(task, asyncio.Task):
                task._log_destroy_pending = False
        sys.exit(130)
""")

# What one sandbox's kill meets on the stand-in: answered at once, answered after a while (well within
# the deadline), a 500 on every try, or no answer to any try until the test ends. Each is steered to
# its sandbox: a try the kit sends again (after a 500, or once the end's deadline cut it) meets the
# same, never what the service meant for another sandbox's kill.
KILLS = ("ok", "slow", "fails", "hangs")
LOGGING = ("as the kit leaves it", "root handler at ERROR", "logging.disable(WARNING)")
SLOW_SECONDS = 1.5
# Room for a loaded machine on top of the bound the README states (LOOP_END_SECONDS + 2 s).
SLACK_SECONDS = 4.0


@dataclass
class Plan:
    held: list = field(default_factory=list)  # provider of each held sandbox
    streams: list = field(default_factory=list)  # provider of each run left streaming
    kills: dict = field(default_factory=dict)  # provider -> what each of its sandboxes' kills meets
    loop_end_seconds: float | None = None  # None: the kit's own
    slow_seconds: float = SLOW_SECONDS
    creating: list = field(default_factory=list)  # provider of each create under way as main() returns
    create_delays: dict = field(default_factory=dict)  # provider -> seconds its creates wait, in order
    # provider -> seconds a sandbox its creates make fails its health check once answered
    start_delays: dict = field(default_factory=dict)
    # More of what the services meet once main() is ready: (provider, "fail" or "hold", route, keywords);
    # a held request goes on once the child has ended.
    faults: list = field(default_factory=list)
    # Where a Ctrl-C lands after main() returned: "returned" (none comes), "cancelling" (while
    # asyncio.run waits for an application's task slow to end once cancelled), "ending" (while the
    # loop's end waits on kills the services hold).
    phase: str = "returned"
    loop: str = "asyncio"  # or "uvloop"
    # A second Ctrl-C, once every sandbox's kill was asked for (after a first one, in a phase that
    # has one).
    second: bool = False
    # What the application's logging does with warnings: "as the kit leaves it" (no logging of its
    # own), "root handler at ERROR", "logging.disable(WARNING)".
    logging: str = "as the kit leaves it"
    # Seconds the OpenSandbox SDK takes before a create's request leaves, once main() is ready (0:
    # none); a create the loop's end gives up before it leaves never reaches the service.
    slow_sdk: float = 0.0
    # A signal at Python's default action sent while main() waits ("SIGTERM", "SIGHUP"; None: none),
    # after which the process ends by it.
    signal: str | None = None

    def __post_init__(self):
        if self.phase == "ending":
            # Every kill held: the Ctrl-C lands while all of them wait.
            self.kills = {name: ["hangs"] * (self.held + self.streams).count(name)
                          for name in ("e2b", "opensandbox")}


def steer(service, kills, idents, slow_seconds):
    """Sets what the kill of each sandbox `idents` lists meets on `service`, one of `kills` each in
    order; the kills of the sandboxes past them are answered."""
    for kill, ident in zip(kills, idents):
        if kill == "slow":
            service.fail("kill", delay=slow_seconds, sandbox=ident)
        elif kill == "fails":
            service.fail("kill", 500, times=math.inf, sandbox=ident)
        elif kill == "hangs":
            service.hold("kill", times=math.inf, sandbox=ident)
        else:
            service.fail("kill", delay=0.01, sandbox=ident)


def named_in(err):
    """The sandboxes the warnings on standard error name (the kit's log line where the client's
    settings configured logging, its own line where nothing writes the kit's lines), and the
    warnings' count."""
    names, count = set(), 0
    for line in err.splitlines():
        if line.startswith("tolva_computer_use: sandboxes_left_to_lease: "):
            listed = line.split(":", 3)[-1].split(". Each ends")[0]
            names.update(re.findall(r"(?:e2b|opensandbox) [\w=-]+", listed))
            count += 1
        elif line.startswith("{") and '"sandboxes_left_to_lease"' in line:
            record = json.loads(line)
            if record.get("event") == "sandboxes_left_to_lease":
                names.update(record["sandboxes"])
                count += 1
    return names, count


def kill_asked(service, ident):
    return any(r.route == "kill" and ident in r.path for r in service.requests)


def run_plan(tmp_path, services, plan, timeout=240):
    """Runs `plan` in a child; gives the seconds from main()'s return (from the Ctrl-C, when the
    plan's phase has one) to the child's end, its stderr, and the ids of the sandboxes it made, per
    provider (those of creates under way as main() returned once the services have answered them)."""
    before = {name: set(service.sandboxes()) for name, service in services.items()}
    script = tmp_path / "loop_end_child.py"
    script.write_text(CHILD)
    child_plan = {"held": plan.held, "streams": plan.streams, "creating": plan.creating,
                  "loop_end_seconds": plan.loop_end_seconds, "phase": plan.phase, "loop": plan.loop,
                  "logging": plan.logging, "slow_sdk": plan.slow_sdk,
                  "artifacts": str(tmp_path / "artifacts"),
                  "fields": {kind.name: kind.fields(services[kind.name]) for kind in (E2B, OpenSandbox)}}
    errors = tmp_path / "loop_end_child.err"
    gates = []
    with open(errors, "w") as err_file:
        # The runs record no live view, whichever browsers another test of this worker placed: a
        # recorder cut at the loop's end is the recorder's tests' to check, not what this measures.
        env = {**os.environ, "PLAYWRIGHT_BROWSERS_PATH": str(tmp_path / "no-browsers"),
               **services["e2b"].child_environment()}
        # Every signal a case sends at its default action, whatever the suite was started with.
        child = subprocess.Popen(["env", "--default-signal=INT,QUIT,HUP,TERM", sys.executable, str(script),
                                  json.dumps(child_plan)],
                                 stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=err_file, text=True, cwd=tmp_path, env=env)
        try:
            assert child.stdout.readline().split() == ["ready"], errors.read_text()[-3000:]
            made = {name: sorted(set(service.sandboxes()) - before[name]) for name, service in services.items()}
            for name, service in services.items():
                steer(service, plan.kills.get(name, ()), made[name], plan.slow_seconds)
                for delay in plan.create_delays.get(name, ()):
                    service.fail("create", delay=delay)
                service.start_delay = plan.start_delays.get(name, 0.0)
            gates = [getattr(services[name], how)(route, **keywords) for name, how, route, keywords in plan.faults]
            creates = {name: len(routes(service, "create")) for name, service in services.items()}
            if plan.signal:
                # A service manager's SIGTERM, a closed terminal's SIGHUP, while main() still runs.
                began = time.monotonic()
                child.send_signal(getattr(signal, plan.signal))
            else:
                child.stdin.write("go\n")
                child.stdin.flush()
                if plan.creating:
                    assert child.stdout.readline().split() == ["creating"], errors.read_text()[-3000:]
                    # main() returns once each of its creates has reached its service (one the SDK is
                    # slow to send, at once).
                    wait_until(lambda: plan.slow_sdk or all(
                        len(routes(service, "create")) - creates[name] >= plan.creating.count(name)
                        for name, service in services.items()), "the creates reaching the services", timeout=60)
                    child.stdin.write("return\n")
                    child.stdin.flush()
                said = child.stdout.readline().split()
                assert said[:1] == ["returned"], errors.read_text()[-3000:]
                began = float(said[1])
                if plan.phase == "cancelling":
                    assert child.stdout.readline().split() == ["cancelling"], errors.read_text()[-3000:]
                elif plan.phase == "ending":
                    wait_until(lambda: all(kill_asked(services[name], ident) for name, idents in made.items()
                                           for ident in idents), "a kill request for every sandbox", timeout=60)
                if plan.phase != "returned":
                    began = time.monotonic()
                    child.send_signal(signal.SIGINT)
                if plan.second:
                    wait_until(lambda: all(kill_asked(services[name], ident) for name, idents in made.items()
                                           for ident in idents), "a kill request for every sandbox", timeout=60)
                    began = time.monotonic()
                    child.send_signal(signal.SIGINT)
            child.wait(timeout)
            ended = time.monotonic()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            for gate in gates:
                if gate is not None:
                    gate.release()
    # A Ctrl-C ends the program by KeyboardInterrupt (the child's 130), or at once by SIGINT where it
    # lands on the client's release or the loop's end.
    expected = (0,) if plan.phase == "returned" else (130, -signal.SIGINT)
    if plan.signal:
        expected = (-getattr(signal, plan.signal),)
    assert child.returncode in expected, (child.returncode, errors.read_text()[-3000:])
    if plan.creating:
        # A create the child gave up on still makes its sandbox on the service.
        for name, service in services.items():
            wait_until(service.idle, f"the {name} service answering every create", timeout=120)
            made[name] = sorted(set(service.sandboxes()) - before[name])
    return ended - began, errors.read_text(), made


def check_end(services, plan, took, err, made):
    """The invariants of a loop's end: bounded, every sandbox killed or named, exactly those named,
    nothing else written."""
    bound = (plan.loop_end_seconds if plan.loop_end_seconds is not None else 20) + 2
    assert took < bound + SLACK_SECONDS, (took, err[-3000:])
    running = {name: {ident: meta for ident, meta in services[name].sandboxes().items() if ident in idents}
               for name, idents in made.items()}
    named, warnings = named_in(err)
    # A sandbox whose create had not answered is named by its attempt's tag; any other by its id.
    left = {f"{name} {ident}" if f"{name} {ident}" in named else f"{name} {ATTEMPT_TAG_KEY}={meta.get(ATTEMPT_TAG_KEY)}"
            for name, sandboxes in running.items() for ident, meta in sandboxes.items()}
    if plan.phase == "returned":
        assert named == left, err[-3000:]
    else:
        # A Ctrl-C that stops the end at once leaves a kill whose answer had not come counted as not
        # done: its sandbox is named though the service may have ended it. Nothing else is named.
        asked = {f"{name} {ident}" for name, idents in made.items() for ident in idents
                 if kill_asked(services[name], ident)}
        assert left <= named <= left | asked, (left, named, err[-3000:])
    assert warnings == (1 if left else 0), err[-3000:]
    # The kit's JSON log lines (a client's settings configure them) may carry a failed kill's
    # exception: what Python itself writes is what must hold none of these.
    plain = "\n".join(line for line in err.splitlines() if not line.startswith("{"))
    # Nothing of Python's (a traceback, a task destroyed pending, a coroutine never awaited), and no
    # SDK's own warning of each failed try of a kill: a sandbox left is the kit's to name, once.
    for sign in ("Exception ignored", "Traceback", "Task was destroyed", "never awaited", "Fatal Python error",
                 "must be a non-empty sequence", "Failed to terminate sandbox"):
        assert sign not in plain, err[-3000:]


def run_and_check(tmp_path, services, plan):
    """One generated plan run and held to the loop end's invariants; the services then forget it and
    end what it left, for the next case."""
    check_end(services, plan, *run_plan(tmp_path, services, plan))
    for service in services.values():
        service.reset()
        service.kill_all()


@pytest.fixture
def services(e2b_service, opensandbox_service, clean_settings_env):
    both = {"e2b": e2b_service, "opensandbox": opensandbox_service}
    yield both
    for service in both.values():
        service.reset()
        service.kill_all()


@st.composite
def plans(draw, mix):
    providers = st.sampled_from(mix)
    held = draw(st.lists(providers, max_size=4))
    streams = draw(st.lists(providers, min_size=0 if held else 1, max_size=2))
    count = {name: held.count(name) + streams.count(name) for name in ("e2b", "opensandbox")}
    kills = {name: draw(st.lists(st.sampled_from(KILLS), max_size=count[name])) for name in count}
    # Long enough for a slow kill, and the three tries of a failing one, to be answered before the
    # deadline on a loaded machine.
    sent = draw(st.sampled_from((None, None, "SIGTERM", "SIGHUP")))
    if sent and streams:
        # A run's kill that hangs under a signal is the explicit cases' (the release gives it up at the
        # loop's end's deadline); drawn here, it would only draw out each case.
        kills = {name: ["fails" if kill == "hangs" else kill for kill in drawn] for name, drawn in kills.items()}
    return Plan(held=held, streams=streams, kills=kills, loop_end_seconds=10.0,
                phase="returned" if sent else draw(st.sampled_from(("returned", "cancelling", "ending"))),
                loop=draw(st.sampled_from(("asyncio", "uvloop"))), logging=draw(st.sampled_from(LOGGING)),
                signal=sent)


# Each mix is a test of its own, so that the cases spread over the workers.
@pytest.mark.parametrize("mix", [["e2b"], ["opensandbox"], ["e2b", "opensandbox"]], ids="+".join)
# Each case starts a process and waits up to a deadline: a twentieth of the profile's cases (3 in the
# suite's, 100 in the long one), and a failing case is reported as drawn, not shrunk (each try of a
# smaller one would take as long again).
@settings(max_examples=max(3, settings.default.max_examples // 20),
          phases=[Phase.explicit, Phase.reuse, Phase.generate])
@given(data=st.data())
def test_every_kill_is_sent_at_once_and_every_sandbox_left_is_named(tmp_path, services, mix, data):
    """Generated mixes of held sandboxes and streams, each kill answered, slow, failing on every try
    or hanging, on asyncio's loop or uvloop's, with a Ctrl-C landing after main() returned or none."""
    plan = data.draw(plans(mix))
    run_and_check(tmp_path, services, plan)


@pytest.mark.parametrize("plan", [
    # A stream whose kill hangs does not keep the held sandboxes' kills from being sent.
    Plan(held=["opensandbox"] * 5, streams=["e2b"], kills={"e2b": ["hangs"]}, loop_end_seconds=4.0),
    # A SIGTERM or a SIGHUP at Python's default action while main() runs: the loop's end kills, or
    # names, every sandbox before the process ends by the signal.
    Plan(held=["e2b", "opensandbox"], streams=["opensandbox"], kills={"e2b": ["fails"]}, loop_end_seconds=10.0,
         signal="SIGTERM"),
    Plan(held=["opensandbox", "e2b"], kills={"opensandbox": ["hangs"]}, loop_end_seconds=4.0, signal="SIGHUP",
         loop="uvloop"),
    # A SIGTERM with a client whose run's kill hangs: its release waits no longer than the loop's end
    # would, and the sandbox is named in the one warning.
    Plan(streams=["e2b"], kills={"e2b": ["hangs"]}, loop_end_seconds=4.0, signal="SIGTERM"),
    Plan(held=["e2b"], streams=["opensandbox"], kills={"opensandbox": ["hangs"]}, loop_end_seconds=4.0,
         signal="SIGTERM", loop="uvloop"),
    # Kills that fail on every try end before the deadline: the sandboxes are named all the same.
    Plan(held=["e2b", "opensandbox"] * 3, kills={"e2b": ["fails"] * 3, "opensandbox": ["fails"] * 3}),
    # A kill that fails on every try, of a client run's sandbox and of a held one: three tries in all
    # per sandbox, the run's session's destroy and the loop's end together.
    Plan(held=["e2b"], streams=["opensandbox"], kills={"e2b": ["fails"], "opensandbox": ["fails"]}),
    Plan(held=["opensandbox"], streams=["e2b"], kills={"e2b": ["fails"], "opensandbox": ["fails"]}, loop="uvloop"),
    # The application's logging drops warnings: the one warning reaches standard error all the same.
    Plan(held=["opensandbox"], kills={"opensandbox": ["fails"]}, logging="root handler at ERROR"),
    Plan(held=["e2b"], streams=["opensandbox"], kills={"e2b": ["fails"]}, logging="logging.disable(WARNING)"),
], ids=["a hanging stream's kill beside held sandboxes", "SIGTERM with a client", "SIGHUP, uvloop",
        "SIGTERM, a run's kill hangs", "SIGTERM, a run's kill hangs, uvloop", "every kill fails", "a run's kill fails",
        "a run's kill fails, uvloop", "root handler at ERROR", "logging.disable(WARNING)"])
def test_the_loop_s_end_accounts_for_each_sandbox(tmp_path, services, plan):
    took, err, made = run_plan(tmp_path, services, plan)
    check_end(services, plan, took, err, made)
    if plan.streams and "opensandbox" not in plan.kills:
        assert all(services["opensandbox"].state(ident) is None for ident in made["opensandbox"]), err[-3000:]
    # Whoever sends it (a session's destroy, the loop's end), a kill is tried three times at most.
    tries = {f"{name} {ident}": sum(r.route == "kill" and ident in r.path for r in services[name].requests)
             for name, idents in made.items() for ident in idents}
    assert max(tries.values(), default=0) <= 3, (tries, err[-3000:])
    failing = {f"{name} {ident}" for name, idents in made.items()
               for ident, kill in zip(idents, plan.kills.get(name, ())) if kill == "fails"}
    assert {tries[name] for name in failing} <= {3}, (tries, err[-3000:])


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("phase", ["cancelling", "ending"])
# With a client (its run left streaming), whose handler passes a Ctrl-C on; without one (sandboxes
# the application holds itself), where Python's own handling cuts the end short.
@pytest.mark.parametrize("streams", [["e2b"], []], ids=["client", "no client"])
def test_a_ctrl_c_after_main_returned_leaves_every_sandbox_killed_or_named(tmp_path, services, loop, phase,
                                                                          streams):
    plan = Plan(held=["e2b", "opensandbox"], streams=streams, loop_end_seconds=4.0, phase=phase, loop=loop)
    took, err, made = run_plan(tmp_path, services, plan)
    check_end(services, plan, took, err, made)
    if streams and phase == "cancelling" and loop == "asyncio":
        # The Ctrl-C started the loop's end, whose kills are answered: nothing is left to name.
        assert all(services[name].state(ident) is None for name, idents in made.items() for ident in idents), err


def test_a_second_ctrl_c_while_the_kills_a_first_one_started_wait_stops_at_once(tmp_path, services):
    """The first Ctrl-C, while asyncio.run cancels the application's tasks, starts the kills; they
    hang, and a second one ends the program by SIGINT at once, naming every sandbox."""
    plan = Plan(held=["e2b", "opensandbox"], streams=["opensandbox"], kills={"e2b": ["hangs"],
                "opensandbox": ["hangs"] * 2}, loop_end_seconds=60.0, phase="cancelling", second=True)
    took, err, made = run_plan(tmp_path, services, plan)
    assert took < SLACK_SECONDS, (took, err[-3000:])
    check_end(services, plan, took, err, made)
    assert len(named_in(err)[0]) == 3, err[-3000:]


ENDED_OTHERWISE = PROGRAM_START + textwrap.dedent("""
    import os

    async def holding_both():
        for provider in ("e2b", "opensandbox"):
            await holding(provider)

    async def wait_for_the_signal():
        await asyncio.gather(holding_both(), *([streaming("opensandbox")] if plan["client"] else []))
        print("ready", flush=True)
        await asyncio.Event().wait()

    if plan["how"] == "closed by hand":
        loop = asyncio.new_event_loop()
        loop.run_until_complete(holding_both())
        loop.close()
        # A later loop ends as asyncio.run ends it, with nothing of its own to kill.
        asyncio.run(asyncio.sleep(0))
        if os.fork() == 0:
            sys.exit(0)  # a forked child's exit: its parent's sandboxes are not its to name
        os.wait()
        print("ready", flush=True)
    elif plan["loop"] == "uvloop":
        import uvloop
        uvloop.run(wait_for_the_signal())
    else:
        asyncio.run(wait_for_the_signal())
""")


@pytest.mark.parametrize("how, client, loop, kill", [
    ("closed by hand", False, "asyncio", "ok"),
    ("SIGTERM", True, "asyncio", "ok"),
    ("SIGTERM", False, "asyncio", "ok"),
    ("SIGTERM", False, "uvloop", "fails"),
    ("SIGHUP", True, "uvloop", "ok"),
    ("SIGHUP", False, "asyncio", "fails"),
])
def test_a_loop_ended_without_asyncio_run_s_end_kills_or_names_what_it_held(tmp_path, services, how, client, loop,
                                                                             kill):
    """A loop closed without asyncio.run's end (a later asyncio.run, a forked child's exit meanwhile)
    names what it held as the process exits. A SIGTERM or a SIGHUP at Python's default action, with a
    client (whose release goes on to that action) or without one, ends the loop first: every sandbox
    is killed within the deadline, or named (its kill failing on every try), and the process ends by
    the signal."""
    before = {name: set(service.sandboxes()) for name, service in services.items()}
    script = tmp_path / "ended_otherwise.py"
    script.write_text(ENDED_OTHERWISE)
    child_plan = {"how": how, "client": client, "loop": loop, "artifacts": str(tmp_path / "artifacts"),
                  "fields": {kind.name: kind.fields(services[kind.name]) for kind in (E2B, OpenSandbox)}}
    env = {**os.environ, "PLAYWRIGHT_BROWSERS_PATH": str(tmp_path / "no-browsers"),
           **services["e2b"].child_environment()}
    # SIGHUP and SIGTERM at their default action too, whatever the suite was started with (nohup).
    child = subprocess.Popen(["env", "--default-signal=INT,QUIT,HUP,TERM", sys.executable, str(script),
                              json.dumps(child_plan)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=env,
                             start_new_session=True)
    try:
        assert from_child(child, child.stdout.readline, "the child's sandboxes", timeout=120).split() == ["ready"]
        made = {name: set(service.sandboxes()) - before[name] for name, service in services.items()}
        if kill == "fails":
            for name, idents in made.items():
                for ident in idents:
                    services[name].fail("kill", 500, times=math.inf, sandbox=ident)
        began = time.monotonic()
        if how != "closed by hand":
            child.send_signal(getattr(signal, how))
        out, err = rest_of_output(child, timeout=60)
        took = time.monotonic() - began
    finally:
        kill_group(child)
    assert child.returncode == (0 if how == "closed by hand" else -getattr(signal, how)), err[-3000:]
    left = {f"{name} {ident}" for name, idents in made.items() for ident in idents
            if services[name].state(ident) is not None}
    if how == "closed by hand":
        assert len(left) == 2, (made, err[-3000:])
    elif kill == "ok":
        assert left == set(), err[-3000:]
    else:
        assert len(left) == sum(map(len, made.values())), (made, err[-3000:])
        assert took < 20 + 2 + SLACK_SECONDS, (took, err[-3000:])
    assert named_in(err) == (left, 1 if left else 0), err[-3000:]
    plain = "\n".join(line for line in err.splitlines() if not line.startswith("{"))
    for sign in ("Exception ignored", "Traceback", "Task was destroyed", "never awaited", "Fatal Python error"):
        assert sign not in plain, err[-3000:]


# 200 sandboxes' process trees on the stand-ins load the machine for minutes, more than a run of the
# suite beside other tests can give: the longer run (scripts/loop-end-scenarios) has this case.
@pytest.mark.skipif(os.environ.get("TOLVACU_HYPOTHESIS_PROFILE") != "long",
                    reason="200 sandboxes: scripts/loop-end-scenarios runs it")
def test_two_hundred_sandboxes_end_within_the_bound(tmp_path, services):
    """100 E2B sandboxes whose kills hang on every try and 100 OpenSandbox ones whose kills fail on
    every try, at the kit's own deadline: every kill goes out as the end starts, the program ends
    within the bound however many there are, and the warning names all 200. (Kills that the stand-ins
    answer end real process trees one after the other, a cost of theirs that grows with the count:
    not what this measures. So a kill sent again once its first try timed out hangs too, instead of
    ending its sandbox after the warning named it.)"""
    plan = Plan(held=["e2b"] * 100 + ["opensandbox"] * 100,
                kills={"e2b": ["hangs"] * 100, "opensandbox": ["fails"] * 100})
    made = {}
    try:
        took, err, made = run_plan(tmp_path, services, plan, timeout=900)
        check_end(services, plan, took, err, made)
        assert len(routes(services["e2b"], "kill")) >= 100, err[-3000:]
        assert len(routes(services["opensandbox"], "kill")) >= 100, err[-3000:]
    finally:
        # A few at a time: the stand-ins end each sandbox's processes, which takes a while at 200.
        for name, service in services.items():
            service.reset()
            idents = made.get(name, [])
            for start in range(0, len(idents), 20):
                service.kill_all(keep=set(idents[start + 20:]))
