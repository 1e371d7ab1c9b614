"""The E2B stand-in (support/e2b_service.py) driven by the real, unmodified SDKs, as the E2B sandbox
provider drives them: what it answers is what the SDK expects of E2B (its exceptions, its paging), and
what the desktop SDK does really happens on the sandbox's own screen."""
import asyncio
import base64
import io
import re
import ssl
import subprocess
import threading
import time
from urllib.parse import urlsplit

import e2b
import httpx
import pytest
from e2b_desktop import Sandbox as Desktop
from PIL import Image

from support.waiting import joined, wait_until, within

XEV_LOG = "/tmp/xev.log"


def sh(service, sandbox_id, cmd):
    """Runs `cmd` in the sandbox and returns its output; it must succeed."""
    code, out = service.run(sandbox_id, cmd)
    assert code == 0, f"{cmd!r} exited with {code}: {out}"
    return out


def window(service, sandbox_id, title):
    """Waits for the window titled `title` to have the keyboard focus (not only to be the window
    manager's active one: XDesktop.focused says why); returns its id."""
    try:
        return wait_until(
            lambda: (found := service.run(sandbox_id, f"xdotool search --name '^{title}$'")[1].split())
            and service.run(sandbox_id, "xdotool getwindowfocus")[1].strip() == found[0] and found[0],
            f"the window {title!r} to have the keyboard focus")
    except AssertionError as e:
        seen = service.run(sandbox_id, f"xdotool search --name '^{title}$'; xdotool getwindowfocus; "
                                       "xprop -root _NET_SUPPORTING_WM_CHECK _NET_ACTIVE_WINDOW; ps -eo pid,args")
        raise AssertionError(f"{e}; the sandbox shows: {seen}") from None


def buttons(service, sandbox_id):
    """(kind, button, root x, root y) of every button event the sandbox's xev window printed."""
    return [(kind, int(button), int(x), int(y)) for kind, x, y, button in re.findall(
        r"(ButtonPress|ButtonRelease) event.*?root:\((\d+),(\d+)\).*?button (\d+)",
        sh(service, sandbox_id, f"cat {XEV_LOG}"), re.DOTALL)]


def pointer(service, sandbox_id):
    out = sh(service, sandbox_id, "xdotool getmouselocation")
    return tuple(map(int, re.match(r"x:(\d+) y:(\d+)", out).groups()))


@pytest.fixture
def desktop(e2b_service):
    """A desktop sandbox made with the desktop SDK."""
    return Desktop.create()


@pytest.fixture
def clicks(e2b_service, desktop):
    """The desktop with an xev window over most of its screen, reporting the button events it gets."""
    sh(e2b_service, desktop.sandbox_id,
       f"setsid stdbuf -oL xev -name clicks -geometry 900x650+50+50 -event button >{XEV_LOG} 2>&1 </dev/null &")
    window(e2b_service, desktop.sandbox_id, "clicks")
    return desktop


def click(button, x, y):
    return [("ButtonPress", button, x, y), ("ButtonRelease", button, x, y)]


@pytest.mark.parametrize("act, at, expected", [
    (lambda d: d.move_mouse(120, 340), (120, 340), []),
    (lambda d: d.left_click(200, 150), (200, 150), click(1, 200, 150)),
    (lambda d: d.double_click(300, 200), (300, 200), click(1, 300, 200) * 2),
    (lambda d: d.right_click(400, 250), (400, 250), click(3, 400, 250)),
    (lambda d: d.middle_click(500, 300), (500, 300), click(2, 500, 300)),
    (lambda d: d.drag((150, 200), (600, 450)), (600, 450),
     [("ButtonPress", 1, 150, 200), ("ButtonRelease", 1, 600, 450)]),
    (lambda d: (d.move_mouse(250, 260), d.scroll("down", 2)), (250, 260), click(5, 250, 260) * 2),
], ids=["move", "left-click", "double-click", "right-click", "middle-click", "drag", "scroll"])
def test_pointer_actions_reach_the_sandbox_screen(e2b_service, clicks, act, at, expected):
    act(clicks)

    assert wait_until(lambda: pointer(e2b_service, clicks.sandbox_id) == at, "the pointer")
    assert wait_until(lambda: buttons(e2b_service, clicks.sandbox_id) == expected or None,
                      f"the button events {expected}")
    assert clicks.get_cursor_position() == at


@pytest.mark.parametrize("resolution", [None, (800, 600)])
def test_screenshot_is_a_png_of_the_sandbox_screen(e2b_service, resolution):
    sandbox = Desktop.create(resolution=resolution)
    size = resolution or (1024, 768)
    sh(e2b_service, sandbox.sandbox_id, "xsetroot -solid '#ff0000'")

    shot = Image.open(io.BytesIO(sandbox.screenshot()))

    assert shot.format == "PNG"
    assert shot.size == size
    assert shot.convert("RGB").getpixel((size[0] - 5, size[1] - 5)) == (255, 0, 0)
    assert sandbox.get_screen_size() == size
    assert Image.open(io.BytesIO(e2b_service.screenshot(sandbox.sandbox_id))).size == size


@pytest.mark.parametrize("text", ["hello world", "it's $HOME & \"quoted\" {x}"])
def test_write_types_into_an_x_client(e2b_service, desktop, text):
    sh(e2b_service, desktop.sandbox_id,
       "setsid xterm -T typing -e sh -c 'exec cat > /tmp/typed' >/dev/null 2>&1 </dev/null &")
    window(e2b_service, desktop.sandbox_id, "typing")

    desktop.write(text)
    desktop.press("enter")

    assert wait_until(lambda: sh(e2b_service, desktop.sandbox_id, "cat /tmp/typed") == text + "\n" or None,
                      "the typed line")


@pytest.mark.parametrize("path, data, seen_at", [
    ("notes.txt", "plain text\n", "/home/user/notes.txt"),
    ("/home/user/deep/dir/data.bin", bytes(range(256)), "/home/user/deep/dir/data.bin"),
    ("/tmp/élan.txt", "ünïcode ✓", "/tmp/élan.txt"),
])
def test_files_and_commands_see_the_same_files(e2b_service, path, data, seen_at):
    sandbox = e2b.Sandbox.create()
    raw = data.encode() if isinstance(data, str) else data

    sandbox.files.write(path, data)

    assert bytes(sandbox.files.read(path, format="bytes")) == raw
    assert base64.b64decode(sh(e2b_service, sandbox.sandbox_id, f"base64 -w0 '{seen_at}'")) == raw
    assert base64.b64decode(sandbox.commands.run(f"base64 -w0 '{seen_at}'").stdout) == raw
    sh(e2b_service, sandbox.sandbox_id, f"printf changed > '{seen_at}'")
    assert sandbox.files.read(path) == "changed"
    assert sandbox.files.exists(path)
    sandbox.files.remove(path)
    assert not sandbox.files.exists(path)
    with pytest.raises(e2b.FileNotFoundException):
        sandbox.files.read(path)


@pytest.mark.parametrize("cmd, exit_code, stdout", [
    ("echo out; echo err >&2", 0, "out\n"),
    ("echo partial; exit 3", 3, "partial\n"),
    ("false", 1, ""),
    ("kill -KILL $$", -1, ""),
])
def test_command_exit_codes(e2b_service, cmd, exit_code, stdout):
    sandbox = e2b.Sandbox.create()

    if exit_code == 0:
        result = sandbox.commands.run(cmd)
        assert (result.exit_code, result.stdout, result.stderr) == (0, stdout, "err\n")
    else:
        with pytest.raises(e2b.CommandExitException) as raised:
            sandbox.commands.run(cmd)
        assert (raised.value.exit_code, raised.value.stdout) == (exit_code, stdout)


def test_background_command_runs_until_killed(e2b_service):
    sandbox = e2b.Sandbox.create()

    handle = sandbox.commands.run("sleep 300", background=True)

    assert [p.pid for p in sandbox.commands.list()] == [handle.pid]
    assert sh(e2b_service, sandbox.sandbox_id, "pgrep -x sleep").split() == [str(handle.pid)]
    assert handle.kill()
    with pytest.raises(e2b.CommandExitException) as raised:
        handle.wait()
    assert (raised.value.exit_code, raised.value.error) == (-1, "signal: killed")
    assert wait_until(lambda: e2b_service.run(sandbox.sandbox_id, "pgrep -x sleep")[0] == 1, "the sleep to end")
    assert not sandbox.commands.kill(handle.pid)


def test_command_log_and_create_request_record_what_the_sdk_sent(e2b_service, desktop):
    created = [r for r in e2b_service.requests if r.route == "create"][-1]
    lines = [c.line for c in e2b_service.commands(desktop.sandbox_id)]

    assert created.body["templateID"] == "desktop"
    assert created.body["envVars"] == {"DISPLAY": ":0"}
    assert lines[0].startswith("Xvfb :0 ")
    assert "startxfce4" in lines


def test_list_filters_by_metadata_across_pages(e2b_service):
    # Every character the two rounds of encoding could mangle.
    tag = "suite a&b=c%20d+e/ü"
    e2b_service.page_size = 2
    made = {e2b.Sandbox.create(metadata={"suite": tag, "n": str(n)}).sandbox_id for n in range(3)}
    e2b.Sandbox.create(metadata={"suite": "other"})

    paginator = e2b.Sandbox.list(query=e2b.SandboxQuery(metadata={"suite": tag}))
    pages = []
    while paginator.has_next:
        pages.append({s.sandbox_id for s in paginator.next_items()})

    assert set().union(*pages) == made
    assert [len(p) for p in pages] == [2, 1]
    listed = [r for r in e2b_service.requests if r.route == "list"]
    assert "nextToken" not in listed[-2].query and "nextToken" in listed[-1].query


def test_kill_ends_every_process_of_the_sandbox(e2b_service):
    sandbox = e2b.Sandbox.create()
    sh(e2b_service, sandbox.sandbox_id, "setsid sleep 7654321 >/dev/null 2>&1 </dev/null &")
    on_host = ["pgrep", "-f", "sleep 7654321"]
    assert subprocess.run(on_host, capture_output=True).returncode == 0

    sandbox.kill()

    assert sandbox.sandbox_id not in e2b_service.sandboxes()
    assert wait_until(lambda: subprocess.run(on_host, capture_output=True).returncode == 1,
                      "the sandbox's processes to end")
    assert not e2b.Sandbox.kill(sandbox.sandbox_id)
    with pytest.raises(e2b.SandboxNotFoundException):
        e2b.Sandbox.get_info(sandbox.sandbox_id)
    with pytest.raises(e2b.SandboxNotRunningException):
        sandbox.commands.run("true")


@pytest.mark.parametrize("lifecycle, after", [(None, None), ({"on_timeout": "pause"}, "paused")])
def test_timeout_ends_the_sandbox_or_pauses_it(e2b_service, lifecycle, after):
    sandbox = e2b.Sandbox.create(timeout=1, lifecycle=lifecycle)

    assert wait_until(lambda: e2b_service.state(sandbox.sandbox_id) != "running", "the sandbox's timeout")
    assert e2b_service.state(sandbox.sandbox_id) == after


def test_set_timeout_moves_the_end_and_advancing_the_clock_ends_what_ran_out(e2b_service):
    kept = e2b.Sandbox.create(timeout=300)
    ended = e2b.Sandbox.create(timeout=900)
    started = e2b_service.lifetime(kept.sandbox_id)[0]

    kept.set_timeout(1200)
    e2b_service.advance(1000)

    assert e2b_service.state(ended.sandbox_id) is None
    start, end = e2b_service.lifetime(kept.sandbox_id)
    # 1000 s older, 200 s left of the lifetime set last.
    assert abs((started - start) - 1000) < 1 and 190 < end - time.time() <= 200
    kept.set_timeout(1)
    assert wait_until(lambda: e2b_service.state(kept.sandbox_id) is None, "the shortened lifetime to end")


def test_pause_stops_the_sandbox_until_connect(e2b_service):
    sandbox = e2b.Sandbox.create()

    assert sandbox.pause()
    assert e2b_service.state(sandbox.sandbox_id) == "paused"
    assert [s.sandbox_id for s in e2b.Sandbox.list(query=e2b.SandboxQuery(state=[e2b.SandboxState.PAUSED]))
            .next_items()] == [sandbox.sandbox_id]
    with pytest.raises(e2b.SandboxException):
        sandbox.commands.run("true")

    resumed = e2b.Sandbox.connect(sandbox.sandbox_id)

    assert e2b_service.state(sandbox.sandbox_id) == "running"
    assert resumed.commands.run("echo back").stdout == "back\n"


@pytest.mark.parametrize("call", [
    lambda key: e2b.Sandbox.create(api_key=key),
    lambda key: e2b.Sandbox.list(api_key=key).next_items(),
    lambda key: e2b.Sandbox.kill("i0000000000000000000", api_key=key),
], ids=["create", "list", "kill"])
def test_a_wrong_key_is_refused(e2b_service, call):
    with pytest.raises(e2b.AuthenticationException, match="^401: "):
        call("e2b_" + "0" * 40)

    assert e2b_service.sandboxes() == {}


@pytest.fixture
def made(e2b_service):
    """A sandbox made before the failure under test."""
    return e2b.Sandbox.create().sandbox_id


@pytest.mark.parametrize("route, fault, call, raised, text", [
    # The SDK retries 429 and 503 three times: the fourth answer is the one it raises.
    ("create", dict(status=503, times=4), lambda sid: e2b.Sandbox.create(), e2b.ServiceBusyException, "503: "),
    ("create", dict(status=429, times=4), lambda sid: e2b.Sandbox.create(), e2b.RateLimitException, "429: "),
    ("create", dict(status=500, message="boom"), lambda sid: e2b.Sandbox.create(), e2b.SandboxException,
     "500: boom"),
    ("create", dict(status=403), lambda sid: e2b.Sandbox.create(), e2b.SandboxException, "403: "),
    ("list", dict(status=503, times=4), lambda sid: e2b.Sandbox.list().next_items(), e2b.ServiceBusyException,
     "503: "),
    ("kill", dict(status=500), lambda sid: e2b.Sandbox.kill(sid), e2b.SandboxException, "500: "),
    ("connect", dict(status=409), lambda sid: e2b.Sandbox.connect(sid), e2b.SandboxException, "409: "),
    ("snapshot", dict(status=500), lambda sid: e2b.Sandbox.create_snapshot(sid), e2b.SandboxException, "500: "),
    ("delete_snapshot", dict(status=500), lambda sid: e2b.Sandbox.delete_snapshot("s"), e2b.TemplateException,
     "500: "),
    ("files.read", dict(status=500, message="disk"), lambda sid: e2b.Sandbox.connect(sid).files.read("a"),
     e2b.SandboxException, "500: disk"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_injected_failures_raise_as_the_sdk_raises_them(e2b_service, made, route, fault, call, raised, text):
    e2b_service.fail(route, **fault)

    with pytest.raises(raised) as caught:
        call(made)

    assert str(caught.value).startswith(text)
    assert set(e2b_service.sandboxes()) == {made}


@pytest.mark.parametrize("fault, raised, left", [
    (dict(cut=True), httpx.TransportError, False),
    (dict(cut=True, after_effect=True), httpx.TransportError, True),
    (dict(status=500, after_effect=True), e2b.SandboxException, True),
    (dict(status=504, after_effect=True, headers={"Should-Retry": "false"}), e2b.SandboxException, True),
])
def test_a_failed_create_may_leave_its_sandbox(e2b_service, fault, raised, left):
    e2b_service.fail("create", **fault)

    with pytest.raises(raised):
        e2b.Sandbox.create(metadata={"attempt": "a1"})

    assert list(e2b_service.sandboxes().values()) == ([{"attempt": "a1"}] if left else [])


@pytest.mark.parametrize("steer", [lambda s: s.fail("created", 500), lambda s: s.hold("process.start")])
def test_a_route_the_service_lacks_is_refused(e2b_service, steer):
    with pytest.raises(ValueError, match="no route of the E2B stand-in"):
        steer(e2b_service)


def test_a_held_create_goes_on_once_released(e2b_service):
    gate = e2b_service.hold("create")
    made = []
    caller = threading.Thread(target=lambda: made.append(e2b.Sandbox.create(metadata={"held": "yes"})))
    caller.start()

    assert gate.arrived.wait(30)
    assert e2b_service.sandboxes() == {}
    gate.release()
    joined(caller, "the held create")

    assert e2b_service.sandboxes() == {made[0].sandbox_id: {"held": "yes"}}


def test_kill_all_takes_a_create_let_go_by_reset(e2b_service):
    gate = e2b_service.hold("create")
    caller = threading.Thread(target=lambda: e2b.Sandbox.create(metadata={"late": "yes"}))
    caller.start()
    assert gate.arrived.wait(30)

    e2b_service.reset()
    e2b_service.kill_all()
    joined(caller, "the create let go")

    assert e2b_service.sandboxes() == {}


def test_a_snapshot_carries_the_files_to_a_new_sandbox(e2b_service):
    source = e2b.Sandbox.create()
    source.files.write("work/result.txt", "kept")
    snapshot = source.create_snapshot(name="after-work")
    source.kill()

    copy = e2b.Sandbox.create(template=snapshot.snapshot_id)

    assert copy.sandbox_id != source.sandbox_id
    assert copy.files.read("work/result.txt") == "kept"
    assert e2b_service.snapshots()[snapshot.snapshot_id].sandbox_id == source.sandbox_id
    assert [s.snapshot_id for s in e2b.Sandbox.list_snapshots().next_items()] == [snapshot.snapshot_id]
    assert e2b.Sandbox.delete_snapshot(snapshot.snapshot_id)
    assert not e2b.Sandbox.delete_snapshot(snapshot.snapshot_id)
    with pytest.raises(e2b.SandboxException, match="^404: "):
        e2b.Sandbox.create(template=snapshot.snapshot_id)


@pytest.mark.parametrize("tool", ["xclip", "xdotool"])
def test_a_template_can_leave_tools_out(e2b_service, tool):
    e2b_service.add_template(f"desktop-without-{tool}", hidden_tools=(tool,))
    sandbox = e2b.Sandbox.create(template=f"desktop-without-{tool}")

    with pytest.raises(e2b.CommandExitException):
        sandbox.commands.run(f"command -v {tool}")
    assert sandbox.commands.run("command -v xrandr").stdout == "/usr/bin/xrandr\n"


async def https_get(url):
    """(status, body) of a GET of `url`, resolved and verified as any client of the live view does."""
    parts = urlsplit(url)
    reader, writer = await asyncio.open_connection(parts.hostname, 443, ssl=ssl.create_default_context())
    writer.write(f"GET {parts.path}?{parts.query} HTTP/1.1\r\nHost: {parts.hostname}\r\n"
                 "Connection: close\r\n\r\n".encode())
    answer = await within(reader.read(), "the live view's answer")
    writer.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_the_live_view_answers_through_the_tls_front(e2b_live_view):
    sandbox = Desktop.create()
    url = sandbox.stream.get_url()
    assert urlsplit(url).hostname == f"6080-{sandbox.sandbox_id}.{e2b_live_view.domain}"

    status, body = asyncio.run(https_get(url))
    assert (status, b"port is not open" in body) == (502, True)

    sandbox.stream.start()

    status, body = asyncio.run(https_get(url))
    assert status == 200
    assert b"noVNC" in body
    host, port = e2b_live_view.live_view_address(sandbox.sandbox_id)
    assert httpx.get(f"http://{host}:{port}/vnc.html").status_code == 200

    sandbox.stream.stop()
    sandbox.kill()

    status, body = asyncio.run(https_get(url))
    assert (status, b"was not found" in body) == (502, True)


def test_two_sandboxes_have_displays_and_processes_of_their_own(e2b_service):
    first, second = Desktop.create(), Desktop.create()

    first.move_mouse(111, 222)
    second.move_mouse(333, 444)
    sh(e2b_service, first.sandbox_id, "xsetroot -solid '#00ff00'")

    assert pointer(e2b_service, first.sandbox_id) == (111, 222)
    assert pointer(e2b_service, second.sandbox_id) == (333, 444)
    assert Image.open(io.BytesIO(first.screenshot())).convert("RGB").getpixel((5, 5)) == (0, 255, 0)
    assert Image.open(io.BytesIO(second.screenshot())).convert("RGB").getpixel((5, 5)) != (0, 255, 0)
    for sandbox in (first, second):
        assert sandbox.commands.run("pgrep -x Xvfb | wc -l").stdout == "1\n"
