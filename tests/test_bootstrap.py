"""scripts/bootstrap's choice of compiler, against package tools that record what they are asked: the
package lists are refreshed once, before the newest clang is picked from them."""
import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Each tool writes its arguments to the log; apt-cache offers clang-97 before the lists are
# refreshed and clang-99 after, as a distribution that has moved on since the last update.
TOOLS = {
    "apt-get": """echo "apt-get $*" >> "$LOG"
case "$1" in
  update) touch "$STATE/updated" ;;
  install) exit 3 ;;  # stops the script here: nothing past the system packages runs
esac""",
    "apt-cache": """echo "apt-cache $*" >> "$LOG"
newest=97; [ -e "$STATE/updated" ] && newest=99
case "$1" in
  pkgnames) printf 'clang-format\\nclang-16\\nclang-%s\\nclang-tools\\n' "$newest" ;;
  policy) echo "  Candidate: 1:$newest.0-1" ;;
esac""",
    "dpkg-query": "exit 1",  # nothing is installed
    "sudo": 'exec "$@"',
}


def test_the_package_lists_are_refreshed_once_before_the_newest_clang_is_picked(tmp_path):
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts/bootstrap", checkout / "scripts/bootstrap")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in TOOLS.items():
        tool = bin_dir / name
        tool.write_text("#!/bin/sh\n" + body + "\n")
        tool.chmod(0o755)
    log, state = tmp_path / "calls.log", tmp_path / "state"
    state.mkdir()
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin", LOG=str(log), STATE=str(state))
    done = subprocess.run(["bash", str(checkout / "scripts/bootstrap")], env=env, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 3, done.stderr
    calls = log.read_text().splitlines()
    assert calls[0] == "apt-get update -qq"
    assert calls.count("apt-get update -qq") == 1
    assert [c for c in calls if c.startswith("apt-cache policy")][0] == "apt-cache policy clang-99"
    (install,) = [c for c in calls if c.startswith("apt-get install")]
    assert "clang-99" in install.split()
    assert not (checkout / ".venv").exists()
