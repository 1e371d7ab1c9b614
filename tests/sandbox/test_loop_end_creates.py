"""The end of the event loop of a program whose creates are still under way as `main()` returns, on both
remote providers: each create is part of the end, its answer awaited within LOOP_END_SECONDS and its
sandbox killed; one that has not answered by then is given up, and the sandbox it makes is named by its
attempt's tag in the one warning (it has no id yet), and one whose answer has come is killed by its id
however late after the answer the end gives it up. The program ends within the bound however late
the service answers (an E2B create blocked in the SDK on a worker thread included).

The scenarios and their invariant are those of tests/sandbox/test_loop_end.py: every sandbox the services
made is killed or named, exactly those named, within the bound."""
import math

import pytest
from hypothesis import Phase, given, settings
from hypothesis import strategies as st
from sandbox.test_loop_end import Plan, check_end, named_in, run_and_check, run_plan
from sandbox.test_loop_end import services as services  # the fixture

from support.remote_providers import routes

END_SECONDS = 4.0


@st.composite
def plans(draw, mix):
    providers = st.sampled_from(mix)
    creating = draw(st.lists(providers, min_size=1, max_size=2))
    held = draw(st.lists(providers, max_size=2))
    # When each service answers, from well before the end's deadline to well past it.
    delays = st.floats(min_value=0.05, max_value=END_SECONDS + 4.0)
    create_delays = {name: draw(st.lists(delays, min_size=creating.count(name), max_size=creating.count(name)))
                     for name in ("e2b", "opensandbox")}
    # How long an OpenSandbox sandbox fails its health check once made: the SDK's readiness wait may
    # still run when the end gives the create up.
    start = draw(st.one_of(st.just(0.0), st.floats(min_value=0.1, max_value=END_SECONDS)))
    # How long each lookup of a new OpenSandbox sandbox's endpoints waits once the service has answered
    # its create: the end may give the create up while the SDK still sets the sandbox up.
    lookup = draw(st.one_of(st.just(0.0), st.floats(min_value=0.1, max_value=END_SECONDS)))
    faults = [("opensandbox", "fail", "endpoint", {"delay": lookup, "times": math.inf})] if lookup else []
    return Plan(held=held, creating=creating, create_delays=create_delays, start_delays={"opensandbox": start},
                loop_end_seconds=END_SECONDS, faults=faults)


@pytest.mark.parametrize("mix", [["e2b"], ["opensandbox"], ["e2b", "opensandbox"]], ids="+".join)
# Each case is a child process that waits up to the deadline: few in the suite's profile, many in the
# long one (scripts/loop-end-scenarios), reported as drawn rather than shrunk.
@settings(max_examples=max(3, settings.default.max_examples // 20),
          phases=[Phase.explicit, Phase.reuse, Phase.generate])
@given(data=st.data())
def test_every_create_under_way_is_killed_or_named_by_its_tag(tmp_path, services, mix, data):
    plan = data.draw(plans(mix))
    run_and_check(tmp_path, services, plan)


@pytest.mark.parametrize("plan", [
    # The service answers 3 s after main() returned: the end waits for it and kills the sandbox.
    Plan(creating=["opensandbox"], create_delays={"opensandbox": [3.0]}),
    Plan(creating=["e2b"], create_delays={"e2b": [3.0]}),
    # Answered well past the deadline (after the bound on the end, the deadline's 2 s included): the end
    # gives the create up in time, and names its tag. The test waits for the answer, to see the sandbox.
    Plan(creating=["opensandbox"], create_delays={"opensandbox": [END_SECONDS + 4.0]}, loop_end_seconds=END_SECONDS),
    Plan(creating=["e2b"], create_delays={"e2b": [END_SECONDS + 4.0]}, loop_end_seconds=END_SECONDS),
    # Answered in time, its health check still failing as the end gives the create up: the kit knows
    # the sandbox, kills it by its id and names nothing.
    Plan(creating=["opensandbox"], create_delays={"opensandbox": [0.5]}, start_delays={"opensandbox": 30.0},
         loop_end_seconds=END_SECONDS),
    # Made at once, its answer held past the deadline: the lookup finds the sandbox, which has ended
    # by the time its kill arrives (the service answers 404), and names nothing.
    Plan(creating=["opensandbox"], loop_end_seconds=END_SECONDS,
         faults=[("opensandbox", "hold", "create", {"after_effect": True}),
                 ("opensandbox", "fail", "kill", {"status": 404, "after_effect": True})]),
], ids=["opensandbox answered late", "e2b answered late", "opensandbox past the deadline",
        "e2b past the deadline", "opensandbox answered, not ready by the deadline",
        "opensandbox found gone by its kill"])
def test_a_create_under_way_is_part_of_the_loop_s_end(tmp_path, services, plan):
    took, err, made = run_plan(tmp_path, services, plan)
    check_end(services, plan, took, err, made)
    # Answered within the deadline, or found by the lookup: killed (once), and nothing named.
    if max((d for delays in plan.create_delays.values() for d in delays), default=0.0) < END_SECONDS:
        name, = plan.creating
        assert len(routes(services[name], "kill")) == 1, err[-3000:]
        assert named_in(err) == (set(), 0), err[-3000:]


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_create_given_up_before_its_request_left_is_not_named(tmp_path, services, loop):
    """The SDK is slow to send the create (a busy process) and the loop's end gives it up first: the
    service never heard of it, so nothing is made, nothing looked up and nothing named."""
    plan = Plan(creating=["opensandbox"], loop_end_seconds=2.0, slow_sdk=30.0, loop=loop)
    took, err, made = run_plan(tmp_path, services, plan)
    check_end(services, plan, took, err, made)
    service = services["opensandbox"]
    assert (routes(service, "create"), routes(service, "list")) == ([], []), err[-3000:]
    assert named_in(err) == (set(), 0), err[-3000:]


HELD_LOOKUPS = ("opensandbox", "hold", "endpoint", {"times": math.inf})


@pytest.mark.parametrize("plan", [
    # Its endpoint lookups held until the child has ended: the end cancels the create there.
    Plan(creating=["opensandbox"], loop_end_seconds=END_SECONDS, faults=[HELD_LOOKUPS]),
    Plan(creating=["opensandbox"], loop_end_seconds=END_SECONDS, faults=[HELD_LOOKUPS], loop="uvloop"),
    # Answered once the end waits for it, its endpoint lookups then failing: the create fails there.
    Plan(creating=["opensandbox"], loop_end_seconds=END_SECONDS, create_delays={"opensandbox": [1.0]},
         faults=[("opensandbox", "fail", "endpoint", {"status": 500, "times": math.inf})]),
], ids=["lookups held", "lookups held, uvloop", "lookups failing"])
def test_a_create_that_ends_after_its_answer_has_its_sandbox_killed_by_its_id(tmp_path, services, plan):
    """The service has answered the create, and the SDK is still looking the new sandbox's endpoints up
    when the loop's end gives the create up, or when the lookups fail: the SDK kills the sandbox
    itself, and the kit, which knows it by the answer's id, kills it by that id too (finding it gone),
    never looks its tag up, and names nothing."""
    took, err, made = run_plan(tmp_path, services, plan)
    check_end(services, plan, took, err, made)
    service = services["opensandbox"]
    # The sandbox the service made, as the SDK's lookups of its endpoints name it.
    ident, = {r.path.split("/")[3] for r in service.requests if r.route == "endpoint"}
    assert made["opensandbox"] == [] and ident not in service.sandboxes(), err[-3000:]
    kills = [r.path for r in service.requests if r.route == "kill"]
    assert kills == [f"/v1/sandboxes/{ident}"] * 2, (kills, err[-3000:])
    assert routes(service, "list") == [], err[-3000:]
    assert named_in(err) == (set(), 0), err[-3000:]
