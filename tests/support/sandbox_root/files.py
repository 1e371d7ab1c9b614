# The file operations a sandbox's daemon performs for its callers, run inside the sandbox as its
# user (support/namespaces.py starts one per sandbox): paths resolve in the sandbox's own file system,
# symbolic links included, and what the user may not touch is refused as the kernel refuses it.
#
# One request per line on standard input, {"op": NAME, ...arguments}; one answer per line on standard
# output, {"ok": RESULT} or {"error": [errno, message, path]}. File contents travel in base64.
import base64
import grp
import json
import os
import pwd
import shutil
import sys


def name_of(lookup, number):
    try:
        return lookup(number)[0]
    except KeyError:
        return str(number)


def status(path, follow):
    st = os.stat(path, follow_symlinks=follow)
    return {"mode": st.st_mode, "size": st.st_size, "uid": st.st_uid, "gid": st.st_gid, "mtime": st.st_mtime,
            "mtime_ns": st.st_mtime_ns, "ctime": st.st_ctime, "owner": name_of(pwd.getpwuid, st.st_uid),
            "group": name_of(grp.getgrgid, st.st_gid)}


def write(path, data, parents):
    if parents:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(base64.b64decode(data))


def chown(path, owner, group):
    uid = pwd.getpwnam(owner).pw_uid if owner else -1
    gid = grp.getgrnam(group).gr_gid if group else -1
    os.chown(path, uid, gid)


def mkdir(path, parents, exist_ok):
    if parents:
        os.makedirs(path, exist_ok=exist_ok)
    elif not (exist_ok and os.path.isdir(path)):
        os.mkdir(path)


def rename(source, target, parents):
    if parents:
        os.makedirs(os.path.dirname(target), exist_ok=True)
    os.rename(source, target)


def rmtree(path, ignore_errors):
    shutil.rmtree(path, ignore_errors=ignore_errors)


def unlink(path, missing_ok):
    try:
        os.unlink(path)
    except FileNotFoundError:
        if not missing_ok:
            raise


OPS = {
    "stat": lambda a: status(a["path"], True),
    "lstat": lambda a: status(a["path"], False),
    "listdir": lambda a: sorted(os.listdir(a["path"])),
    "readlink": lambda a: os.readlink(a["path"]),
    "read": lambda a: base64.b64encode(open(a["path"], "rb").read()).decode(),
    "write": lambda a: write(a["path"], a["data"], a["parents"]),
    "mkdir": lambda a: mkdir(a["path"], a["parents"], a["exist_ok"]),
    "rename": lambda a: rename(a["path"], a["target"], a["parents"]),
    "rmtree": lambda a: rmtree(a["path"], a["ignore_errors"]),
    "unlink": lambda a: unlink(a["path"], a["missing_ok"]),
    "chmod": lambda a: os.chmod(a["path"], a["mode"]),
    "chown": lambda a: chown(a["path"], a["owner"], a["group"]),
}

for line in sys.stdin:
    request = json.loads(line)
    try:
        answer = {"ok": OPS[request["op"]](request)}
    except OSError as e:
        answer = {"error": [e.errno or 0, e.strerror or str(e), e.filename]}
    except (KeyError, ValueError) as e:
        answer = {"error": [0, f"{type(e).__name__}: {e}", request.get("path")]}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
