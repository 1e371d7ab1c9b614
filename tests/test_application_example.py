"""The program for applications (examples/application.py), as written: docs/application.md, which the
README links, shows its code, and it runs as an application runs it, with its settings from the
environment, on the default sandbox (the E2B stand-in, real desktops) with the OpenAI agent against the
loopback model service, leaving neither a sandbox nor a snapshot behind. That it type-checks:
test_examples_typing.py."""
import asyncio
import itertools
import runpy
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "application.py"


def test_the_application_page_shows_the_example_s_code():
    code = EXAMPLE.read_text()
    assert code[code.index("import asyncio"):] in (ROOT / "docs" / "application.md").read_text()


def test_the_example_runs_on_the_default_sandbox_and_leaves_nothing_behind(e2b_live_view, server, wire,
                                                                            clean_settings_env, monkeypatch,
                                                                            capsys, tmp_path):
    service = e2b_live_view
    answers = itertools.count(1)
    server.answer(lambda request: wire.response(wire.message("Done."), response_id=f"resp_{next(answers)}",
                                                use=wire.usage()))
    for name, value in (("TOLVACU_OPENAI_API_KEY", "sk-loopback"), ("TOLVACU_E2B_API_KEY", service.api_key),
                        ("TOLVACU_LOCAL_ARTIFACT_DIR", str(tmp_path / "artifacts"))):
        monkeypatch.setenv(name, value)
    example = runpy.run_path(str(EXAMPLE))
    asyncio.run(example["main"]())
    assert capsys.readouterr().out.splitlines() == [
        "SANDBOX_READY ", "TASK_STARTED ", "STEP_COMPLETED ", "TASK_COMPLETED ", *["COMPLETED: Done."] * 4]
    # The third task was restored from the second one's snapshot; every snapshot was released.
    made_from = [r.body["templateID"] for r in service.requests if r.route == "create"]
    assert len(made_from) == 4 and [made_from[i] for i in (0, 1, 3)] == ["desktop"] * 3
    assert made_from[2] != "desktop"
    assert service.sandboxes() == {} and service.snapshots() == {}
