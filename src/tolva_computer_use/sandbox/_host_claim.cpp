// The host desktop claim: one controller per host.
//
// `_HostDesktopLock.acquire` takes an exclusive lock that the operating system holds for the open
// lock file (the open file description's lock on Linux, flock on BSD and macOS, msvcrt's byte lock
// on Windows), so it ends with the file or the process, crashes included, and a second claim from
// the same process conflicts too. The holder writes its process id into the file, which a refused
// claim quotes.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/_local.hpp"

#include <cerrno>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_local {

namespace {

constexpr const char* kLockFileName = "tolva-computer-use-local-desktop.lock";
constexpr const char* kNeedsMsvcrt = "Locking the local desktop on Windows needs the msvcrt module of Python.";
// The longest owner text put in a refusal: a process id is far shorter.
constexpr size_t kOwnerTextLimit = 64;

nb::object lock_path() {
    nb::object dir = rt::import_attr("tempfile", "gettempdir")();
    return rt::cached_import("pathlib", "Path")(dir).attr("joinpath")(kLockFileName);
}

[[noreturn]] void raise_errno(nb::handle filename = nb::handle()) {
    if (filename.is_valid())
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

// The exclusive, non-blocking lock of the lock file's first byte, owned by the open file (not
// the process), so that a second claim from this very process conflicts too.
void lock_exclusive(long descriptor) {
    if (host_environment() == "windows") {
        nb::object msvcrt = require_module("msvcrt", kNeedsMsvcrt);
        msvcrt.attr("locking")(descriptor, msvcrt.attr("LK_NBLCK"), 1);
        return;
    }
#ifndef _WIN32
    int fd = static_cast<int>(descriptor);
#ifdef F_OFD_SETLK
    struct flock region{};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &region) != 0) raise_errno();
#else
    // BSD and macOS: flock locks belong to the open file description as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) raise_errno();
#endif
#else
    rt::raise(PyExc_OSError, "no file lock for this platform");
#endif
}

// Whether the lock was taken; a lock held elsewhere (any OSError) is a no.
bool take_os_lock(nb::object handle) {
    handle.attr("seek")(0);
    try {
        lock_exclusive(nb::cast<long>(handle.attr("fileno")()));
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

#ifndef _WIN32
// Refuses a lock file that the claim leaves alone. One of this user's own can be removed. Another
// user's cannot, from a shared temporary directory such as /tmp (sticky: only the owner of an entry
// or root removes it), and any user may make it there before this one: the way on is a temporary
// directory of this user's own, where the lock then lives.
[[noreturn]] void refuse_lock_file(const std::string& name, bool another_users) {
    std::string message = "The local desktop lock file " + name +
                          " is not a regular file of this user, so it was left untouched. ";
    if (another_users) {
        message +=
            "It belongs to another user, and in a shared temporary directory such as /tmp only that user or root "
            "can remove it. Set TMPDIR to a directory of your own (the lock lives in the temporary directory), the "
            "same for every run that uses this desktop, and try again; or have its owner remove it.";
    } else {
        message += "Remove it and try again.";
    }
    rt::raise_instance(err::SandboxProvisionError(mask_text(rt::str_of(message))));
}

// Whether an entry of another user stands at `raw` (not followed, if it is a link).
bool another_users_entry(const char* raw) {
    struct stat st{};
    return ::lstat(raw, &st) == 0 && st.st_uid != ::geteuid();
}
#endif

// Opens (creating, mode 0600) the lock file as a descriptor. A symbolic link planted at the path
// is never followed, and a file that is not a regular file of this user with a single name is
// left alone: the claim truncates and writes the file it locks, and must never do that to a file
// someone else placed there (a hard link to one of our files included).
long open_lock_file(nb::handle path) {
    if (host_environment() == "windows") {
        nb::object os = rt::import_module("os");
        long flags = nb::cast<long>(os.attr("O_RDWR")) | nb::cast<long>(os.attr("O_CREAT")) |
                     nb::cast<long>(nb::getattr(os, "O_BINARY", nb::int_(0)));
        return nb::cast<long>(os.attr("open")(path, flags, 0600));
    }
#ifndef _WIN32
    std::string name = rt::utf8(rt::import_attr("os", "fsdecode")(path));
    nb::object encoded = rt::import_attr("os", "fsencode")(path);
    const char* raw = PyBytes_AsString(encoded.ptr());
    if (!raw) throw nb::python_error();
    int fd = ::open(raw, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        // Another user's file (its permissions, or the kernel's protection of files in sticky
        // directories, refuse the open) or link: the same refusal as one opened and found theirs.
        int saved = errno;
        if (another_users_entry(raw)) refuse_lock_file(name, true);
        errno = saved;
        raise_errno(path);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        raise_errno(path);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        refuse_lock_file(name, st.st_uid != ::geteuid());
    }
    // A file of ours from an older run may carry wider permissions.
    if ((st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
    return fd;
#else
    rt::raise(PyExc_OSError, "no file lock for this platform");
#endif
}

// The lock file as a text file that owns the descriptor.
nb::object open_handle(long fd) {
    try {
        return rt::cached_import("io", "open")(fd, "r+", "encoding"_a = "utf-8", "errors"_a = "replace",
                                               "closefd"_a = true);
    } catch (...) {
        rt::import_attr("os", "close")(fd);
        throw;
    }
}

void stamp_owner(nb::object self, nb::object handle) {
    handle.attr("seek")(0);
    handle.attr("truncate")();
    handle.attr("write")(nb::str(rt::import_attr("os", "getpid")()));
    handle.attr("flush")();
    self.attr("_handle") = handle;
}

std::string read_owner(nb::handle handle) {
    try {
        handle.attr("seek")(0);
        nb::object text = handle.attr("read")(kOwnerTextLimit).attr("strip")();
        std::string owner = rt::utf8(text);
        return owner.empty() ? std::string("unknown") : owner;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return "unknown";
    }
}

// ---- _HostDesktopLock --------------------------------------------------------------------------

void lock_init(nb::object self) { self.attr("_handle") = nb::none(); }

void acquire(nb::object self) {
    nb::object handle = open_handle(open_lock_file(lock_path()));
    try {
        if (take_os_lock(handle)) {
            stamp_owner(self, handle);
            return;
        }
    } catch (...) {
        // Closing the file frees any lock taken on it.
        try {
            handle.attr("close")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    std::string owner;
    try {
        owner = read_owner(handle);
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();
    nb::object owner_text = mask_text(rt::str_of(owner));
    std::string message = "Another local desktop session (PID " + rt::utf8(owner_text) +
                          ") is already active on this host and controls its keyboard and pointer. Finish or stop "
                          "that run first.";
    rt::raise(err::SandboxProvisionError, message);
}

void release(nb::object self) {
    nb::object handle = self.attr("_handle");
    if (handle.is_none()) return;
    self.attr("_handle") = nb::none();
    handle.attr("close")();
}

}  // namespace

nb::object define_host_claim(nb::module_ m) {
    rt::def(m, "_lock_path", "", &lock_path, rt::doc("The host desktop lock file in the temporary directory."));
    rt::def(m, "_take_os_lock", "handle", &take_os_lock);
    rt::def(m, "_lock_exclusive", "descriptor", &lock_exclusive);

    rt::ClassBuilder lock("_HostDesktopLock", m);
    lock.doc("The host desktop claim: an exclusive lock of the lock file, held while the file is open.");
    lock.def("__init__", "self", &lock_init);
    lock.def("acquire", "self", &acquire);
    lock.def("release", "self", &release);
    lock.def("_stamp_owner", "self, handle", &stamp_owner);
    return lock.build();
}

}  // namespace tolva::cu::sandbox_local
