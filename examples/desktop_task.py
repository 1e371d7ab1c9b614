"""Run one task on a desktop with the OpenAI agent, printing its events as they come.

    python examples/desktop_task.py "Open a terminal and print the date"

The sandbox is the host's own desktop (the "local" provider: the display in DISPLAY) unless
TOLVACU_SANDBOX names another: with TOLVACU_SANDBOX=e2b the task runs on an E2B cloud desktop, whose
key E2B_API_KEY (or TOLVACU_E2B_API_KEY) holds, and the example prints the address of its live view.
The artifacts go to the local store (TOLVACU_LOCAL_ARTIFACT_DIR, ./artifacts by default). The model is
reached with the `openai` library: OPENAI_API_KEY (or TOLVACU_OPENAI_API_KEY) holds the key, and
OPENAI_BASE_URL may name any other service that speaks the same API. TOLVACU_MODEL picks the model
(the kit's default model when unset); any other TOLVACU_* setting applies too. Each of these may
also be given in ./.env, which the example loads into its environment first, as the kit's client
does when it builds its own settings (what the environment sets already wins).

On the host's desktop the example says, in a line of its own, that the agent drives it with no
isolation (the kit's warning of it is left out). `scripts/demo` runs this on a virtual desktop of its
own when none is running, and shows where to watch it: the live view's address, which carries the
view's password, is in the file that DEMO_LIVE_VIEW_FILE names (in the demo's private directory), never
in the environment that the programs the kit starts inherit. `desktop_task.py --check` only reads the
settings and builds the client, saying what is wrong with them as a run would; the demo asks so before
it starts anything.

When the agent hands the desktop over (its step budget, TOLVACU_MAX_STEPS, used up; turns without an
action; a message that reads as stuck), the example says why. On a terminal it asks: Enter lets the agent
go on, a line of text goes on with that guidance for it. Without a terminal the agent goes on at once.
A safety check of the model (it flags its next actions, for instance as following instructions found on
the screen) is shown with its code and message, and only the person at the terminal may acknowledge it,
by typing yes; anything else, and a run without a terminal, ends the task before those actions run.

Ctrl-C, SIGTERM or SIGHUP cancels the task: the kit stops the run and releases the desktop, then the
example prints the run's last event, one line, and where the artifacts the run kept are, and exits
with the shell's status for the signal (130, 143, 129); one that comes while the example still loads
the kit ends it at once, with the line "Stopped before the task started.". A failure of the kit ends
it with one line: the error's code, its message and its cause; a setting whose value the kit refuses,
with one line for each such setting, naming it.
"""

import asyncio
import contextlib
import logging
import os
import signal
import sys
from collections.abc import Iterator
from types import FrameType
from typing import Any, NoReturn


def stopped_early(signum: int, frame: FrameType | None) -> NoReturn:
    """Ctrl-C, SIGTERM or SIGHUP while the example still loads the kit and its libraries: nothing has
    started, so it ends at once, with the shell's status for the signal."""
    os.write(sys.stderr.fileno(), b"Stopped before the task started.\n")
    os._exit(128 + signum)


if __name__ == "__main__":
    # Until the run's own handlers take over (Stop, below); a signal ignored from the start stays so.
    for early in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(early) is not signal.SIG_IGN:
            signal.signal(early, stopped_early)

from datetime import datetime  # noqa: E402
from pathlib import Path  # noqa: E402
from urllib.parse import unquote, urlparse  # noqa: E402

from dotenv import load_dotenv  # noqa: E402
from pydantic import ValidationError  # noqa: E402

from tolva_computer_use import (  # noqa: E402
    ConfigError,
    TakeoverContext,
    TakeoverResponse,
    TaskEvent,
    TaskResult,
    TolvaComputerUseClient,
    TolvaComputerUseConfig,
    TolvaComputerUseError,
)
from tolva_computer_use.stream.client import StreamClient  # noqa: E402

NO_KEY = """\
This example needs an OpenAI API key:
    export OPENAI_API_KEY=sk-...        (or TOLVACU_OPENAI_API_KEY, or either in ./.env)
Any service that speaks the OpenAI Responses API works too; give its address as well:
    export OPENAI_BASE_URL=https://your-service.example/v1"""

NO_E2B_KEY = """\
An E2B cloud desktop needs your E2B API key:
    export E2B_API_KEY=e2b_...          (or TOLVACU_E2B_API_KEY, or either in ./.env)"""


def settings() -> TolvaComputerUseConfig:
    fields: dict[str, Any] = {"agent": "openai"}
    if not os.environ.get("TOLVACU_SANDBOX"):
        fields["sandbox"] = "local"
    # Settings read TOLVACU_OPENAI_API_KEY and TOLVACU_E2B_API_KEY themselves; the libraries' own
    # names work as well.
    if not os.environ.get("TOLVACU_OPENAI_API_KEY") and os.environ.get("OPENAI_API_KEY"):
        fields["openai_api_key"] = os.environ["OPENAI_API_KEY"]
    if not os.environ.get("TOLVACU_E2B_API_KEY") and os.environ.get("E2B_API_KEY"):
        fields["e2b_api_key"] = os.environ["E2B_API_KEY"]
    # The events are the output here; the kit's own log lines only when something goes wrong.
    if not os.environ.get("TOLVACU_LOG_LEVEL"):
        fields["log_level"] = "WARNING"
    if not os.environ.get("TOLVACU_LOG_FORMAT"):
        fields["log_format"] = "console"
    return TolvaComputerUseConfig(**fields)


class Stop:
    """The example's handlers for Ctrl-C, SIGTERM and SIGHUP. They are in place before the client's
    first run, so the kit's own handlers for SIGINT and SIGTERM, installed then, call them once they
    have cancelled the run and released the desktop; SIGHUP (a closed terminal) goes the same way as
    SIGTERM, through whatever handles SIGTERM. The first signal is noted: once the kit has stopped the
    run, its stream ends by itself with how the run ended and what it kept; before the run's stream
    exists, or without the kit's handler in between, the signal cancels the main task, as asyncio.run
    does for Ctrl-C. A second one ends the process at once. A signal ignored from the start (a
    shell's background job, nohup) stays ignored."""

    def __init__(self) -> None:
        self.signum: int | None = None
        self.task: asyncio.Task[Any] | None = None
        self.stream: object | None = None
        self.answering = False

    @contextlib.contextmanager
    def asking(self) -> Iterator[None]:
        """While the person at the terminal is asked, in the take-over callback that the run's stream
        awaits in the main task: the kit's stop of the run does not end that wait, a cancel does."""
        self.answering = True
        try:
            yield
        finally:
            self.answering = False

    def install(self) -> None:
        for signum in (signal.SIGINT, signal.SIGTERM):
            if signal.getsignal(signum) is not signal.SIG_IGN:
                signal.signal(signum, self.handle)
        if signal.getsignal(signal.SIGHUP) is not signal.SIG_IGN:
            signal.signal(signal.SIGHUP, self.hang_up)

    def hang_up(self, signum: int, frame: FrameType | None) -> None:
        as_terminate = signal.getsignal(signal.SIGTERM)
        if callable(as_terminate):
            as_terminate(signum, frame)
        else:
            self.stop(signum, run_stopped=False)

    def handle(self, signum: int, frame: FrameType | None) -> None:
        # The kit's handler, in place over this one while the client runs, calls it once it has
        # stopped the run.
        in_place = signal.getsignal(signal.SIGTERM if signum == signal.SIGHUP else signum)
        self.stop(signum, run_stopped=in_place != self.handle)

    def stop(self, signum: int, run_stopped: bool) -> None:
        """`run_stopped`: the kit has stopped the run, whose stream then ends by itself."""
        if self.signum is not None:
            signal.signal(signum, signal.SIG_DFL)
            signal.raise_signal(signum)
            return
        self.signum = signum
        if self.task is None:
            raise KeyboardInterrupt
        if run_stopped and self.stream is not None and not self.answering:
            return
        if not self.task.done():
            self.task.cancel()
            # Wakes the event loop when it is waiting for something else.
            self.task.get_loop().call_soon_threadsafe(lambda: None)

    def report(self) -> int:
        signum = self.signum
        assert signum is not None, "reported only once a signal has come"
        print(f"Task cancelled by {signal.Signals(signum).name}.", flush=True)
        return 128 + signum


def setting_lines(error: ValidationError) -> list[str]:
    """One line for each setting whose value has the wrong type: the setting's name, its variable and
    what is wrong with the value (never the value itself, which may be a key)."""
    lines = []
    for problem in error.errors(include_url=False, include_input=False, include_context=False):
        field, *inside = problem["loc"] or ("settings",)
        where = "".join(f"[{part!r}]" for part in inside)
        lines.append(f"error: {field}{where} (TOLVACU_{str(field).upper()}): {problem['msg']}")
    return lines


def failure_line(error: BaseException) -> str:
    """One line for a failure: the kit error's code and message, and the cause its debug
    information gives."""
    if not isinstance(error, TolvaComputerUseError):
        return f"error: {type(error).__name__}: {error}"
    line = f"error {error.code}: {error.message}"
    cause = (error.debug_info or {}).get("original_message")
    if cause and cause not in line:
        line += f" (cause: {cause})"
    return " ".join(line.split())


def printable(text: object) -> str:
    """What the model or a service wrote, as the terminal may show it: control characters (a terminal's
    escape sequences among them) and runs of white space become one blank."""
    return " ".join("".join(c if c.isprintable() else " " for c in str(text)).split())


class NoTerminal(Exception):
    """Nobody can be asked: standard input is no terminal, or the example cannot read it."""


@contextlib.contextmanager
def terminal_held(fd: int) -> Iterator[None]:
    """The terminal's foreground for this process's group while the person answers. scripts/demo runs
    the example as a job of its own, in the background, where a read from the terminal would stop it;
    the terminal goes back to its owner afterwards, however the answer ends."""
    try:
        owner = os.tcgetpgrp(fd)
    except OSError as error:
        raise NoTerminal from error
    mine = os.getpgrp()
    if owner == mine:
        yield
        return
    # Taking the terminal from the background would stop the process (SIGTTOU) without this.
    before = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        try:
            os.tcsetpgrp(fd, mine)
        except OSError as error:
            raise NoTerminal from error
        try:
            yield
        finally:
            os.tcsetpgrp(fd, owner)
    finally:
        signal.signal(signal.SIGTTOU, before)


async def ask(question: str) -> str | None:
    """One line from the person at the terminal, without its line end; None at the end of the input.
    The event loop runs meanwhile: the run's other work and a Ctrl-C are not held up."""
    if not sys.stdin.isatty():
        raise NoTerminal
    fd = sys.stdin.fileno()
    loop = asyncio.get_running_loop()
    with terminal_held(fd):
        print(question, end="", flush=True)
        ready = loop.create_future()
        loop.add_reader(fd, lambda: None if ready.done() else ready.set_result(None))
        try:
            await ready
        finally:
            loop.remove_reader(fd)
        data = os.read(fd, 65536)
    if not data:
        print(flush=True)  # the end of the input (Ctrl-D) leaves the question's line open
        return None
    return data.decode(errors="replace").rstrip("\r\n")


def why_it_stopped(context: TakeoverContext, config: TolvaComputerUseConfig) -> list[str]:
    """Why the agent handed the desktop over, in lines."""
    if context.safety_checks:
        lines = ["The model flagged its next actions with a safety check; they run only once a person has "
                 "acknowledged it:"]
        lines += [f"  [{printable(check.get('code'))}] {printable(check.get('message'))}"
                  for check in context.safety_checks]
        return lines
    if context.reason == "POLICY_TRIGGERED":
        return [f"The agent handed over: it used its step budget ({config.max_steps} model turns, "
                "TOLVACU_MAX_STEPS), or its last turns did nothing "
                f"({config.repeated_noop_threshold} in a row, TOLVACU_REPEATED_NOOP_THRESHOLD)."]
    if context.reason == "AGENT_REQUESTED":
        said = printable(context.last_message)
        return ["The agent asked for help: its last message reads as stuck" + (f": {said}" if said else ".")]
    return [f"The agent handed over ({printable(context.reason)})."]


class Handover:
    """The example's answer to a take-over: it says why the agent stopped, then lets the person at the
    terminal answer, or goes on by itself where nobody can be asked. A safety check is never
    acknowledged by the example itself."""

    def __init__(self, config: TolvaComputerUseConfig, stop: Stop) -> None:
        self.config = config
        self.stop = stop

    async def answer(self, context: TakeoverContext) -> TakeoverResponse:
        print(f"[{datetime.now():%H:%M:%S}] takeover: " + "\n".join(why_it_stopped(context, self.config)),
              flush=True)
        if context.safety_checks:
            return await self.safety_check()
        try:
            with self.stop.asking():
                line = await ask("Press Enter to let the agent go on, or type guidance for it: ")
        except NoTerminal:
            print("Nobody at a terminal to answer: the agent goes on.", flush=True)
            return TakeoverResponse(resume=True)
        guidance = (line or "").strip()
        return TakeoverResponse(resume=True, message=guidance or None)

    async def safety_check(self) -> TakeoverResponse:
        try:
            with self.stop.asking():
                line = await ask("Type yes to acknowledge it and let the agent go on; anything else ends the task: ")
        except NoTerminal:
            print("Nobody at a terminal to acknowledge it: the task ends before those actions run.", flush=True)
            return TakeoverResponse(resume=False)
        if (line or "").strip().lower() == "yes":
            return TakeoverResponse(resume=True)
        print("Not acknowledged: the task ends before those actions run.", flush=True)
        return TakeoverResponse(resume=False)


def describe(event: TaskEvent) -> str:
    kind = event.event_type
    if kind == "SANDBOX_READY":
        return "sandbox ready"
    if kind == "TASK_STARTED":
        return f"task started: {event.prompt}"
    if kind == "STEP_COMPLETED":
        if event.action is not None:
            detail = printable(event.action.text or event.action.key or event.action.direction or "")
            where = f" at {event.action.coordinate}" if event.action.coordinate else ""
            return f"step {event.step_index}: {event.action.type}{where} {detail}".rstrip()
        return f"step {event.step_index}: {printable(event.message or event.reasoning or '')}".rstrip()
    if kind == "TAKEOVER_RESUMED":
        return "takeover resumed" + (f" with guidance: {printable(event.message)}" if event.message else "")
    if kind == "TASK_FAILED":
        return "task failed"  # the line after the events says why
    if kind in ("TASK_COMPLETED", "TASK_CANCELLED"):
        return kind.lower().replace("_", " ") + (f": {event.error}" if event.error else "")
    return kind.lower()


def show(event: TaskEvent) -> None:
    # A take-over was shown as the example answered it (Handover), before its event arrives.
    if event.event_type != "TAKEOVER_STARTED":
        print(f"[{event.timestamp:%H:%M:%S}] {describe(event)}", flush=True)


def failed_task_line(event: TaskEvent) -> str:
    if event.exception is not None:
        return failure_line(event.exception)
    result = event.result
    code = event.error_code or (result.error_code if result is not None else None) or "unknown"
    message = event.error or (result.error if result is not None else None) or "the task failed"
    return " ".join(f"error {code}: {message}".split())


def artifacts_of(result: TaskResult, config: TolvaComputerUseConfig) -> str | None:
    """The run's own directory in the local store, when the run kept artifacts there and it exists."""
    root = Path(config.local_artifact_dir).expanduser().resolve()
    for url in [*result.screenshot_urls, result.recording_url, *result.file_urls.values()]:
        if not url or not url.startswith("file://"):
            continue
        path = Path(unquote(urlparse(url).path))
        if path.is_relative_to(root) and path != root and path.exists():
            return str(root / path.relative_to(root).parts[0])
    return None


def configured() -> tuple[TolvaComputerUseConfig, TolvaComputerUseClient] | int:
    """The settings and the client built from them, or the exit status once what is wrong with them
    has been said."""
    try:
        config = settings()
        return config, TolvaComputerUseClient(config)
    except ValidationError as error:
        for line in setting_lines(error):
            print(line, file=sys.stderr)
        return 2
    except ConfigError as error:
        # One line for each setting the kit refused.
        for line in str(error).splitlines():
            print(f"error: {line}", file=sys.stderr)
        if str(error).startswith("openai_api_key is required"):
            print(NO_KEY, file=sys.stderr)
        if str(error).startswith("e2b_api_key is required"):
            print(NO_E2B_KEY, file=sys.stderr)
        return 2


class SaidByTheExample(logging.Filter):
    """Leaves out a log line of the kit's that the example says itself, in its own words: the warning on
    every local run that the agent drives this machine's desktop with no isolation (`desktop_line`), and
    the one of a run that could not start (`failure_line`)."""

    def __init__(self, event: str) -> None:
        super().__init__()
        self.event = event

    def filter(self, record: logging.LogRecord) -> bool:
        return self.event not in record.getMessage()


def desktop_line() -> str:
    display = os.environ.get("DISPLAY")
    where = f"the desktop on DISPLAY={display}" if display else "this machine's desktop"
    return f"The agent drives {where} with no isolation: it acts on this machine with your user's rights."


def say_where_kept(result: TaskResult | None, config: TolvaComputerUseConfig) -> None:
    kept = artifacts_of(result, config) if result is not None else None
    if kept is not None:
        print(f"Artifacts: {kept}", flush=True)


def live_view_of_the_demo() -> str | None:
    """The address of the live view that scripts/demo started, read from the file DEMO_LIVE_VIEW_FILE
    names; the variable leaves this process's environment before the kit starts anything."""
    named = os.environ.pop("DEMO_LIVE_VIEW_FILE", None)
    if not named:
        return None
    try:
        return Path(named).read_text().strip() or None
    except OSError:
        return None


async def main(task: str, stop: Stop) -> int:
    stop.task = asyncio.current_task()
    where = live_view_of_the_demo()
    built = configured()
    if isinstance(built, int):
        return built
    config, client = built
    for component, said in (("sandbox.local", "local_desktop_provisioned"), ("client", "run_start_failed")):
        logging.getLogger(f"tolva_computer_use.{component}").addFilter(SaidByTheExample(said))

    stream: StreamClient | None = None
    last: TaskEvent | None = None
    try:
        stream = stop.stream = await client.run(task, on_takeover_needed=Handover(config, stop).answer)
        async for event in stream:
            if event.event_type == "SANDBOX_READY":
                if config.sandbox == "local":
                    print(desktop_line(), flush=True)
                view = event.stream_url or where
                if view:
                    print(f"Live view: {view}", flush=True)
            show(event)
            last = event
    except asyncio.CancelledError:
        if stop.signum is None:
            raise
        # The stream keeps the run's terminal event when the signal came before it was read.
        ended = stream.last_terminal_event if stream is not None else None
        if ended is not None and ended is not last:
            show(ended)
        status = stop.report()
        # What the run kept until then stays: where, as a run that ended by itself says it.
        say_where_kept(ended.result if ended is not None else None, config)
        return status
    except TolvaComputerUseError as error:
        print(failure_line(error), file=sys.stderr)
        return 1

    result = last.result if last is not None else None
    if stop.signum is not None:
        # Stopped by the kit on the signal: the stream ended with the run's last event.
        status = stop.report()
        say_where_kept(result, config)
        return status
    if last is None or result is None:
        print("The task ended without a result.", file=sys.stderr)
        return 1
    if result.status == "FAILED":
        print(failed_task_line(last), file=sys.stderr)
    else:
        print(f"Result: {result.status}" + (f": {printable(result.output)}" if result.output else "")
              + (f" ({printable(result.error)})" if result.error else ""))
    say_where_kept(result, config)
    return 0 if result.status == "COMPLETED" else 1


if __name__ == "__main__":
    load_dotenv(Path(".env"))
    if sys.argv[1:] == ["--check"]:
        # The settings alone, as the run would read them: scripts/demo asks before it starts anything.
        built = configured()
        sys.exit(built if isinstance(built, int) else 0)
    prompt = " ".join(sys.argv[1:]) or "Open a terminal and print today's date"
    if not prompt.strip():
        sys.exit("error: the task is blank: say what the agent should do")
    stop = Stop()
    stop.install()
    try:
        status = asyncio.run(main(prompt, stop))
    except (KeyboardInterrupt, asyncio.CancelledError):
        if stop.signum is None:
            raise
        status = stop.report()
    sys.exit(status)
