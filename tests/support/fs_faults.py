"""File systems that lack what a save needs, for a process of the test's own: a small C library
compiled with the system's cc and preloaded (LD_PRELOAD) into a fresh interpreter, whose
TOLVA_TEST_FS_FAULTS (comma-separated) says which calls fail, as such a file system fails them:

- `nolocks`: flock and fcntl's record locks fail ENOLCK, as on NFSv3 without its lock daemon;
- `notmpfile`: opening with O_TMPFILE fails EOPNOTSUPP, as on a file system without unnamed files;
- `vanish`: renameat first removes the file it is to rename, as another process of the same user
  cleaning up would (the rename then finds nothing);
- `rmdirbeforename`: the process's first linkat or renameat first removes the directory it names
  the file into, when that is empty, as another save's clean-up that made it would just then;
- `killedatrename`: renameat kills the process (SIGKILL) before it renames, as a `kill -9` or a
  power cut at that moment would;
- `groupdirs`: a directory made by mkdir or mkdirat comes out 0775 whatever mode was asked, as on
  vfat mounted with umask=002 or CIFS with dir_mode=0775;
- `squashdirs`: a directory made by mkdir or mkdirat belongs to `nobody` (65534), as on NFS
  exporting with all_squash (the process must be allowed to chown: root).

Such a directory appears in its place with its mode and owner already given. One that cannot be
given them (`squashdirs` run by a user who may not chown) aborts the process with a message on its
standard error, so that the run fails instead of passing on a file system without the fault.

With TOLVA_TEST_FS_TRACE naming a file, each fsync ("fsync-dir <directory>", or "fsync-file <the
file's directory>") and each naming of a file by linkat or renameat ("name <new name>") is appended
to it as a line, in the order they happen.
"""
import os
import subprocess
import sys
import textwrap

SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int fault(const char *name) {
    const char *faults = getenv("TOLVA_TEST_FS_FAULTS");
    if (!faults) return 0;
    size_t n = strlen(name);
    for (const char *p = faults; (p = strstr(p, name)) != NULL; p += n) {
        if ((p == faults || p[-1] == ',') && (p[n] == ',' || p[n] == '\0')) return 1;
    }
    return 0;
}

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

int flock(int fd, int op) {
    if (fault("nolocks")) { errno = ENOLCK; return -1; }
    return ((int (*)(int, int))real("flock"))(fd, op);
}

static int record_lock(int cmd) {
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
           cmd == F_OFD_GETLK;
}

#define FCNTL(name)                                                        \
    int name(int fd, int cmd, ...) {                                       \
        va_list ap;                                                        \
        va_start(ap, cmd);                                                 \
        void *arg = va_arg(ap, void *);                                    \
        va_end(ap);                                                        \
        if (fault("nolocks") && record_lock(cmd)) { errno = ENOLCK; return -1; } \
        return ((int (*)(int, int, void *))real(#name))(fd, cmd, arg);     \
    }
FCNTL(fcntl)
FCNTL(fcntl64)

static int tmpfile_refused(int flags) {
    if (fault("notmpfile") && (flags & O_TMPFILE) == O_TMPFILE) { errno = EOPNOTSUPP; return 1; }
    return 0;
}

#define OPEN(name)                                                          \
    int name(const char *path, int flags, ...) {                            \
        va_list ap;                                                         \
        va_start(ap, flags);                                                \
        mode_t mode = va_arg(ap, mode_t);                                   \
        va_end(ap);                                                         \
        if (tmpfile_refused(flags)) return -1;                              \
        return ((int (*)(const char *, int, mode_t))real(#name))(path, flags, mode); \
    }
#define OPENAT(name)                                                        \
    int name(int dir, const char *path, int flags, ...) {                   \
        va_list ap;                                                         \
        va_start(ap, flags);                                                \
        mode_t mode = va_arg(ap, mode_t);                                   \
        va_end(ap);                                                         \
        if (tmpfile_refused(flags)) return -1;                              \
        return ((int (*)(int, const char *, int, mode_t))real(#name))(dir, path, flags, mode); \
    }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

static void trace(const char *what, const char *detail) {
    const char *log = getenv("TOLVA_TEST_FS_TRACE");
    if (!log) return;
    int fd = ((int (*)(const char *, int, mode_t))real("open"))(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    dprintf(fd, "%s %s\n", what, detail);
    close(fd);
}

int fsync(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    struct stat st;
    int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    trace(dir ? "fsync-dir" : "fsync-file", dir ? path : dirname(path));
    return ((int (*)(int))real("fsync"))(fd);
}

static void rmdir_first_target(int dir) {
    static int done;
    if (done || !fault("rmdirbeforename")) return;
    done = 1;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    rmdir(path);
}

int linkat(int olddir, const char *old, int newdir, const char *new, int flags) {
    trace("name", new);
    rmdir_first_target(newdir);
    return ((int (*)(int, const char *, int, const char *, int))real("linkat"))(olddir, old, newdir, new, flags);
}

// A directory of `groupdirs` or `squashdirs` is made under a name of its own beside `path`, given
// its mode or owner, then renamed into place unless something stands there (EEXIST, as mkdir): no
// other thread sees it with the mode or owner asked for, as none would on such a file system. One
// that cannot be given them would turn the fault into none: the process stops at once, saying why,
// rather than run on a plain file system.
static void applied(int result, int dir, const char *staged, const char *fault_name, const char *call) {
    if (result == 0) return;
    fprintf(stderr, "fs_faults: %s: %s(%s) failed: %s\n", fault_name, call, staged, strerror(errno));
    unlinkat(dir, staged, AT_REMOVEDIR);
    abort();
}

static int make_dir(int dir, const char *path, mode_t mode) {
    int (*real_mkdirat)(int, const char *, mode_t) = real("mkdirat");
    int group = fault("groupdirs"), squash = fault("squashdirs");
    if (!group && !squash) return real_mkdirat(dir, path, mode);
    static unsigned long counter;
    int parent = (int)strlen(path);  // the length of the parent's part, its slash included
    while (parent > 1 && path[parent - 1] == '/') --parent;
    while (parent > 0 && path[parent - 1] != '/') --parent;
    char staged[4096];
    if (snprintf(staged, sizeof staged, "%.*s.fs-faults-%d-%lu", parent, path, (int)getpid(),
                 __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED)) >= (int)sizeof staged) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (real_mkdirat(dir, staged, mode) != 0) return -1;
    if (group) applied(fchmodat(dir, staged, 0775, 0), dir, staged, "groupdirs", "fchmodat");
    if (squash) {
        applied(fchownat(dir, staged, 65534, 65534, AT_SYMLINK_NOFOLLOW), dir, staged, "squashdirs", "fchownat");
    }
    if (renameat2(dir, staged, dir, path, RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    unlinkat(dir, staged, AT_REMOVEDIR);
    errno = error;
    return -1;
}

int mkdir(const char *path, mode_t mode) { return make_dir(AT_FDCWD, path, mode); }

int mkdirat(int dir, const char *path, mode_t mode) { return make_dir(dir, path, mode); }

int renameat(int olddir, const char *old, int newdir, const char *new) {
    trace("name", new);
    if (fault("killedatrename")) raise(SIGKILL);
    rmdir_first_target(newdir);
    if (fault("vanish")) unlinkat(olddir, old, 0);
    return ((int (*)(int, const char *, int, const char *))real("renameat"))(olddir, old, newdir, new);
}
"""


def build_shim(directory):
    """The preloadable library, compiled in `directory`."""
    source = directory / "fs_faults.c"
    source.write_text(SOURCE)
    library = directory / "libfs_faults.so"
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise RuntimeError(f"the file-system fault library did not compile (cc exited {built.returncode}):\n"
                           f"{built.stderr}")
    return library


def run_with_faults(library, faults, script, timeout=120):
    """Runs the Python `script` (dedented) in a fresh interpreter with `faults` injected; the finished
    process, output captured as text."""
    env = dict(os.environ, TOLVA_TEST_FS_FAULTS=",".join(faults))
    # After what is preloaded already: AddressSanitizer's runtime must stay the first library.
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout, env=env)
