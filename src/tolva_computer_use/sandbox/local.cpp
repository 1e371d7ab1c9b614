// tolva_computer_use.sandbox.local: the host's own desktop as a sandbox, driven through
// PyAutoGUI (pointer, keyboard, size, capture) and pyperclip (clipboard).
//
// Selecting it is an explicit opt-in to unsandboxed control of the machine running the kit, so
// the provider is careful about three things:
//
//  - One controller per host. `provision` takes the host desktop claim, an exclusive lock that the
//    operating system holds for the open lock file (so it ends with the file or the process,
//    crashes included) and that a second claim from the same process conflicts with.
//  - One operation at a time, off the event loop. Every call that touches the display runs on the
//    runtime's worker pool in a copy of the caller's context, under the provider's asyncio lock;
//    a caller cancelled while its call runs leaves the lock held until that call has returned, so
//    the next operation never overlaps input still being sent.
//  - Nothing malformed reaches the screen, and nothing is reported done that did not happen:
//    arguments are checked before any input, key names the library does not know are refused
//    (it would ignore them silently), text it cannot type is refused, a Unicode paste waits for
//    the clipboard to hold the text before pasting, and input is never retried, because a failed
//    input call may already have reached the screen and cannot be told apart from one that did not.
//
// Outline: host and lock-file functions; _HostDesktopLock; the operation runner and the worker
// side of the input library's fail-safe; argument checks and key names; LocalDesktopSandbox.
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

constexpr const char* kLockFileName = "tolva-computer-use-local-desktop.lock";
constexpr const char* kNotProvisioned = "Local desktop is not provisioned.";
constexpr const char* kPathsMustBeAbsolute = "Local file paths must be absolute.";
constexpr const char* kInitFailed =
    "The local desktop could not be initialized. Verify an unlocked graphical session and "
    "screen-recording/accessibility permissions.";
constexpr const char* kWayland =
    "Local PyAutoGUI desktop control requires an X11 session on Linux; Wayland screenshots and Xwayland input "
    "use different coordinate/input paths.";
constexpr const char* kMacScreenRecording =
    "macOS Screen Recording permission is not granted, so every screenshot would be blank. Grant it to the "
    "application running Python under System Settings > Privacy & Security > Screen Recording, then restart that "
    "application.";
constexpr const char* kNeedsPyAutoGUI =
    "The local desktop sandbox needs PyAutoGUI. Install tolva-computer-use[local] and try again.";
constexpr const char* kNeedsPyperclip =
    "Typing text outside ASCII on the local desktop needs pyperclip. Install tolva-computer-use[local] and try "
    "again.";
constexpr const char* kNeedsMsvcrt = "Locking the local desktop on Windows needs the msvcrt module of Python.";

// The longest owner text put in a refusal: a process id is far shorter.
constexpr size_t kOwnerTextLimit = 64;
// How long a Unicode paste waits for the clipboard to hold its text before giving up without
// pasting, and how long it leaves the pasted text there before putting back what it replaced:
// the application fetches the clipboard after it has read the paste keys, and nothing reports
// when it has.
constexpr double kClipboardWaitSeconds = 5.0;
constexpr double kPasteSettleSeconds = 0.5;
constexpr double kTypeInterval = 0.01;
constexpr double kDragStepSeconds = 0.05;

rt::Pinned logger;
rt::Pinned host_lock_class;
rt::Pinned capture_png_function;

// ---- small helpers -------------------------------------------------------------------------

nb::handle desktop_error() { return err::DesktopError; }

// A refusal of malformed input: DesktopError with `message` only, masked, since it may quote what
// the caller gave (a key name can be a secret typed by mistake).
[[noreturn]] void refuse_input(const std::string& message) {
    rt::raise_instance(desktop_error()(mask_text(rt::str_of(message))));
}

// What a refusal may say about a value: numbers as written, anything else by its type only.
std::string describe(nb::handle v) {
    if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr())) return rt::safe_repr(v);
    if (v.is_none()) return "None";
    return "a value of type " + rt::type_name_of(v);
}

nb::object to_int(nb::handle v) { return rt::cached_import("builtins", "int")(v); }

// ---- host ----------------------------------------------------------------------------------

// Read at each call, not cached: the host does not change, but tests stand in for other hosts.
std::string host_environment() {
    std::string platform = rt::utf8(rt::import_attr("sys", "platform"));
    if (platform == "win32") return "windows";
    if (platform == "darwin") return "mac";
    return "linux";
}

void require_macos_screen_recording() {
    // Without the permission nothing fails on macOS: the frames simply lack other applications'
    // windows. Where Quartz is missing the check cannot be made and is skipped.
    auto preflight = rt::try_import_attr("Quartz", "CGPreflightScreenCaptureAccess");
    if (!preflight) return;
    if (!rt::truthy((*preflight)())) rt::raise(err::SandboxProvisionError, kMacScreenRecording);
}

nb::bytes capture_png(nb::object desktop) {
    nb::object image = desktop.attr("screenshot")();
    nb::object stream = rt::cached_import("io", "BytesIO")();
    image.attr("save")(stream, "format"_a = "PNG");
    return nb::borrow<nb::bytes>(stream.attr("getvalue")());
}

// ---- the host desktop claim --------------------------------------------------------------------

nb::object lock_path() {
    nb::object dir = rt::import_attr("tempfile", "gettempdir")();
    return rt::cached_import("pathlib", "Path")(dir).attr("joinpath")(kLockFileName);
}

[[noreturn]] void raise_errno(nb::handle filename = nb::handle()) {
    if (filename.is_valid()) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else PyErr_SetFromErrno(PyExc_OSError);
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
    struct flock region {};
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
    if (fd < 0) raise_errno(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        raise_errno(path);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        std::string message = "The local desktop lock file " + name +
                              " is not a regular file of this user, so it was left untouched. Remove it and try again.";
        rt::raise_instance(err::SandboxProvisionError(mask_text(rt::str_of(message))));
    }
    // A file of ours from an older run may carry wider permissions.
    if ((st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
    return fd;
#else
    rt::raise(PyExc_OSError, "no file lock for this platform");
#endif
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

void lock_init(nb::object self) { self.attr("_handle") = nb::none(); }

void acquire(nb::object self) {
    nb::object path = lock_path();
    long fd = open_lock_file(path);
    nb::object handle;
    try {
        handle = rt::cached_import("io", "open")(fd, "r+", "encoding"_a = "utf-8", "errors"_a = "replace",
                                                 "closefd"_a = true);
    } catch (...) {
        rt::import_attr("os", "close")(fd);
        throw;
    }
    bool taken;
    try {
        taken = take_os_lock(handle);
        if (taken) {
            stamp_owner(self, handle);
            return;
        }
    } catch (...) {
        // Dropping the handle closes it, which frees any lock taken on it.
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

// ---- the operation runner ----------------------------------------------------------------------
//
// A job on the worker pool and the coroutine awaiting it agree, through flags that each side
// reads and writes with the GIL held, on who releases the operation lock when the caller is
// cancelled: nobody has to if the job never started (it then does nothing), the coroutine does
// if the job has finished, and the job does, through the loop, when it finishes later.
struct JobState {
    bool abandoned = false;
    bool started = false;
    bool finished = false;
};

void release_lock(nb::handle lock) { lock.attr("release")(); }

// Hands `work` to the worker pool, in a copy of the caller's context; the awaitable of its result.
nb::object submit_job(std::shared_ptr<JobState> state, nb::object work, nb::object lock) {
    nb::object loop = rt::running_loop();
    nb::object job = nb::cpp_function([state, work, lock, loop]() -> nb::object {
        if (state->abandoned) return nb::none();
        state->started = true;
        auto finish = [&] {
            state->finished = true;
            if (!state->abandoned) return;
            try {
                loop.attr("call_soon_threadsafe")(lock.attr("release"));
            } catch (nb::python_error&) {
                // The loop has closed; its lock goes with it.
            }
        };
        nb::object result;
        try {
            result = work();
        } catch (...) {
            finish();
            throw;
        }
        finish();
        return result;
    });
    return rt::to_thread_py(job, nb::borrow<nb::args>(nb::tuple()), nb::borrow<nb::kwargs>(nb::dict()));
}

rt::Task<nb::object> run_operation(nb::object self, std::string operation, nb::object work) {
    nb::object lock = self.attr("_operation_lock");
    co_await lock.attr("acquire")();
    auto state = std::make_shared<JobState>();
    nb::object pending;
    try {
        pending = submit_job(state, std::move(work), lock);
    } catch (...) {
        release_lock(lock);
        throw;
    }
    auto out = co_await rt::capture(std::move(pending));
    if (out) {
        release_lock(lock);
        co_return std::move(out.value());
    }
    if (out.cancelled()) {
        state->abandoned = true;
        if (!state->started || state->finished) release_lock(lock);
        out.rethrow();
    }
    release_lock(lock);
    nb::object exc = out.exception();
    rt::raise_from(translate_error(exc, "local." + operation, desktop_error()), exc);
}

// What a desktop action hands the runner: a C++ function run on the worker with the GIL.
template <class F>
rt::Task<nb::object> run_op(nb::object self, std::string operation, F work) {
    return run_operation(std::move(self), std::move(operation), nb::cpp_function(std::move(work)));
}

rt::Task<nb::object> run_method(nb::object self, nb::object operation, nb::object function, nb::tuple args,
                                nb::dict kwargs) {
    nb::object call = rt::cached_import("functools", "partial")(function, *args, **kwargs);
    return run_operation(std::move(self), rt::utf8(operation), std::move(call));
}

// ---- the input library's fail-safe, on the worker ------------------------------------------------
//
// PyAutoGUI refuses every call while the pointer sits in a screen corner, the gesture by which a
// person stops a runaway script; it also checks after its own move, so a click aimed at a corner
// fails half done, and a move of ours into a corner makes the next, legitimate call fail. So a
// call that aims at a corner, or finds the pointer exactly in the corner where our own last move
// left it, runs with the fail-safe suspended. A pointer found in any other corner (or moved away
// and back) is the person's gesture: the call then runs as it is, and the library refuses it
// before it acts.

struct FailsafeSuspended {
    nb::handle desktop;
    ~FailsafeSuspended() {
        if (PyObject_SetAttrString(desktop.ptr(), "FAILSAFE", Py_True) != 0) PyErr_WriteUnraisable(desktop.ptr());
    }
};

bool contains(nb::handle sequence, nb::handle item) {
    int found = PySequence_Contains(sequence.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

long long pixel(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return static_cast<long long>(std::llround(PyFloat_AS_DOUBLE(v.ptr())));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow > 0 ? LLONG_MAX : value;
}

// The fail-safe corner a move to (x, y) ends in, or None. The display holds the pointer on the
// screen, so a target beyond its edge lands on the edge.
nb::object corner_at(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y) {
    nb::object points = rt::attr_or_none(desktop, "FAILSAFE_POINTS");
    if (points.is_none()) return nb::none();
    long long px = pixel(x), py = pixel(y);
    nb::object screen = self.attr("_screen");
    if (!screen.is_none()) {
        px = std::min(px, nb::cast<long long>(nb::object(screen[0])) - 1);
        py = std::min(py, nb::cast<long long>(nb::object(screen[1])) - 1);
    }
    nb::object here = nb::make_tuple(px, py);
    return contains(points, here) ? here : nb::none();
}

// Runs one library call; `target` is the corner the call itself moves the pointer to, or None.
template <class F>
nb::object guarded(nb::handle self, nb::handle desktop, F&& call, nb::handle target = nb::none()) {
    nb::object ours = self.attr("_failsafe_corner");
    if ((ours.is_none() && target.is_none()) || !rt::truthy(desktop.attr("FAILSAFE"))) return call();
    nb::object here = desktop.attr("position")();
    if (ours.is_none() || !rt::equals(here, ours)) {
        self.attr("_failsafe_corner") = nb::none();
        nb::object points = rt::attr_or_none(desktop, "FAILSAFE_POINTS");
        if (target.is_none() || points.is_none() || contains(points, here)) return call();
    }
    desktop.attr("FAILSAFE") = false;
    FailsafeSuspended restore{desktop};
    return call();
}

// A library call that moves the pointer to (x, y) on its way.
template <class F>
nb::object guarded_at(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y, F&& call) {
    nb::object target = corner_at(self, desktop, x, y);
    nb::object r = guarded(self, desktop, std::forward<F>(call), target);
    self.attr("_failsafe_corner") = target;
    return r;
}

nb::object move_to(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y) {
    return guarded_at(self, desktop, x, y, [&] { return desktop.attr("moveTo")(x, y); });
}

// ---- argument checks ---------------------------------------------------------------------------

bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

void check_coordinate(nb::handle v, const char* name, const char* operation) {
    bool ok = false;
    if (is_int(v)) {
        ok = rt::compare(v, nb::int_(0), Py_GE);
    } else if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        ok = std::isfinite(d) && d >= 0;
    }
    if (!ok) {
        refuse_input(std::string("Invalid argument for ") + operation + ": " + name +
                     " must be a non-negative, finite number of screen pixels, got " + describe(v) + ".");
    }
}

void check_point(nb::handle x, nb::handle y, const char* operation) {
    check_coordinate(x, "x", operation);
    check_coordinate(y, "y", operation);
}

void check_notches(nb::handle v, const char* name) {
    if (!v.is_none() && !is_int(v)) {
        refuse_input(std::string("Invalid argument for scroll: ") + name +
                     " must be a whole number of wheel notches, got " + describe(v) + ".");
    }
}

// Text is checked before it reaches the library: PyAutoGUI skips, without a word, every
// character it has no key for.
bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

void check_typeable(nb::handle desktop, std::string_view text) {
    std::array<bool, 128> checked{};
    nb::object valid = desktop.attr("isValidKey");
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (checked[c]) continue;
        checked[c] = true;
        if (!rt::truthy(valid(rt::str_of(std::string_view(&text[i], 1))))) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            refuse_input("Invalid argument for type: the text holds a character that the keyboard cannot type (" +
                         std::string(code) + " at index " + std::to_string(i) + ").");
        }
    }
}

// ---- key names ---------------------------------------------------------------------------------

std::string lower_stripped(nb::handle key) { return rt::utf8(key.attr("strip")().attr("lower")()); }

std::string normalise_key_name(std::string name, std::string_view environment) {
    static const std::array<std::pair<std::string_view, std::string_view>, 8> aliases = {{
        {"control", "ctrl"},
        {"return", "enter"},
        {"escape", "esc"},
        {"option", "alt"},
        {"pgup", "pageup"},
        {"pgdn", "pagedown"},
        // The two separators of a key string, named.
        {"plus", "+"},
        {"minus", "-"},
    }};
    for (auto& [from, to] : aliases) {
        if (name == from) {
            name = to;
            break;
        }
    }
    bool mac = environment == "mac";
    if (name == "command" || name == "cmd") return mac ? "command" : "ctrl";
    if (name == "meta" || name == "win" || name == "super" || name == "windows") return mac ? "command" : "win";
    return name;
}

nb::str normalise_key(nb::object key, nb::object environment) {
    return rt::str_of(normalise_key_name(lower_stripped(key), rt::utf8(environment)));
}

// A key string names keys joined by "+" or "-". A "+" or "-" standing where a name is expected
// is the key itself, so "ctrl+-", "ctrl++" and "-" name the minus and plus keys; a separator
// with nothing after it leaves a name missing, and is refused.
std::vector<std::string> split_key_string(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto separator = [](char c) { return c == '+' || c == '-'; };
    std::vector<std::string> names;
    size_t i = 0, n = s.size();
    for (;;) {
        while (i < n && space(s[i])) ++i;
        if (i == n) {
            refuse_input(names.empty() ? std::string("Invalid argument for keypress: the key string is empty.")
                                       : std::string("Invalid argument for keypress: the key string ends with a "
                                                     "separator; name the minus and plus keys \"minus\" and \"plus\"."));
        }
        size_t start = i;
        if (separator(s[i])) {
            ++i;
        } else {
            while (i < n && !separator(s[i])) ++i;
        }
        size_t end = i;
        while (end > start && space(s[end - 1])) --end;
        names.emplace_back(s.substr(start, end - start));
        while (i < n && space(s[i])) ++i;
        if (i == n) return names;
        if (!separator(s[i])) {
            // Only after a key named by a separator itself ("ctrl++c"): which "+" joins is unclear.
            refuse_input("Invalid argument for keypress: a \"+\" or \"-\" key must be followed by a separator "
                         "or the end of the key string; name the minus and plus keys \"minus\" and \"plus\".");
        }
        ++i;  // the separator that joins the next name
    }
}

// The library's key names for `keys`, checked: every name must be one the library can press.
// A refusal quotes the name as the caller wrote it, so that masking finds a secret typed there.
std::vector<nb::object> key_names(nb::handle desktop, nb::handle keys, std::string_view environment) {
    std::vector<nb::object> given;
    if (PyUnicode_Check(keys.ptr())) {
        for (std::string& piece : split_key_string(rt::utf8_view(keys).view)) given.push_back(rt::str_of(piece));
    } else if (PyList_Check(keys.ptr()) || PyTuple_Check(keys.ptr())) {
        for (nb::handle item : keys) {
            if (!PyUnicode_Check(item.ptr())) {
                refuse_input("Invalid argument for keypress: every key must be a key name, got " + describe(item) +
                             ".");
            }
            given.push_back(item.attr("strip")());
        }
        if (given.empty()) refuse_input("Invalid argument for keypress: the list of keys is empty.");
    } else {
        refuse_input("Invalid argument for keypress: keys must be a key name or a list of key names, got " +
                     describe(keys) + ".");
    }
    nb::object valid = desktop.attr("isValidKey");
    std::vector<nb::object> out;
    for (nb::object& name : given) {
        std::string lowered = rt::utf8(name.attr("lower")());
        if (lowered.empty()) refuse_input("Invalid argument for keypress: a key name is empty.");
        nb::str normalised = rt::str_of(normalise_key_name(lowered, environment));
        if (!rt::truthy(valid(normalised))) {
            refuse_input("Unknown key name " + rt::safe_repr(mask_text(name)) +
                         " for keypress; use the input library's names, such as \"enter\", \"ctrl\", \"f5\" or "
                         "\"minus\".");
        }
        out.push_back(std::move(normalised));
    }
    return out;
}

// ---- LocalDesktopSandbox: life cycle -------------------------------------------------------------

void init_sandbox(nb::object self, nb::object /*config: no setting affects this provider*/) {
    self.attr("_pyautogui") = nb::none();
    self.attr("_operation_lock") = rt::cached_import("asyncio", "Lock")();
    self.attr("_environment") = rt::str_of(host_environment());
    self.attr("_ownership") = host_lock_class.get()();
    // Beyond the fields every provider has: what the fail-safe and destroy need to know.
    self.attr("_screen") = nb::none();
    self.attr("_failsafe_corner") = nb::none();
    self.attr("_button_held") = false;
}

nb::object desktop_of(nb::object self) {
    nb::object handle = self.attr("_pyautogui");
    if (handle.is_none()) rt::raise(desktop_error(), kNotProvisioned);
    return handle;
}

std::string environment_of(nb::handle self) { return rt::utf8(self.attr("_environment")); }

void require_host_preflight(nb::object self) {
    std::string environment = environment_of(self);
    if (environment == "linux") {
        nb::object session = rt::import_attr("os", "environ").attr("get")("XDG_SESSION_TYPE", "");
        if (rt::equals(session.attr("lower")(), "wayland")) {
            rt::raise(err::SandboxProvisionError, kWayland);
        }
    } else if (environment == "mac") {
        require_macos_screen_recording();
    }
}

// Provisioning's steps after the claim: everything here fails as one "could not be initialized".
rt::Task<> initialise(nb::object self, nb::object ownership) {
    nb::object gui = require_module("pyautogui", kNeedsPyAutoGUI);
    gui.attr("FAILSAFE") = true;
    nb::object size = co_await rt::in_thread(gui.attr("size"));
    nb::object screen = nb::make_tuple(to_int(size[0]), to_int(size[1]));
    co_await rt::in_thread(capture_png_function.get(), gui);
    // A destroy while the checks ran has given the claim back: this provider holds nothing now.
    if (ownership.attr("_handle").is_none()) {
        rt::raise(PyExc_RuntimeError, "the host desktop claim was released while the desktop was being checked");
    }
    self.attr("_screen") = screen;
    self.attr("_failsafe_corner") = nb::none();
    self.attr("_button_held") = false;
    self.attr("_pyautogui") = gui;
    logger.get().attr("warning")("local_desktop_provisioned", "environment"_a = self.attr("_environment"),
                                 "isolation"_a = "none");
}

rt::Task<> provision(nb::object self) {
    if (!self.attr("_pyautogui").is_none()) co_return;
    self.attr("_require_host_preflight")();
    nb::object ownership = self.attr("_ownership");
    ownership.attr("acquire")();
    auto out = co_await rt::capture(initialise(self, ownership));
    if (out) co_return;
    // Whatever stopped provisioning, cancellation included, gives the claim back: a provider
    // that is not provisioned must not keep the host's keyboard and pointer from others.
    self.attr("_pyautogui") = nb::none();
    ownership.attr("release")();
    if (out.cancelled()) out.rethrow();
    nb::object exc = out.exception();
    rt::raise_from(translate_error(exc, "local.provision", err::SandboxProvisionError, rt::str_of(kInitFailed)),
                   exc);
}

rt::Task<> destroy(nb::object self) {
    std::exception_ptr cancelled;
    nb::object gui = self.attr("_pyautogui");
    if (!gui.is_none() && rt::truthy(self.attr("_button_held"))) {
        // A button left pressed by left_mouse_down would stay pressed on the host after the
        // provider is gone; release it, without letting a failure stop the rest of destroy.
        auto out = co_await rt::capture(run_op(self, "mouse up", [self, gui]() -> nb::object {
            nb::object r = guarded(self, gui, [&] { return gui.attr("mouseUp")("button"_a = "left"); });
            self.attr("_button_held") = false;
            return r;
        }));
        if (out.cancelled()) {
            cancelled = out.error();
        } else if (!out) {
            logger.get().attr("warning")("local_mouse_release_failed",
                                         "error_type"_a = rt::type_name_of(out.exception()));
        }
    }
    self.attr("_pyautogui") = nb::none();
    self.attr("_button_held") = false;
    self.attr("_failsafe_corner") = nb::none();
    self.attr("_ownership").attr("release")();
    logger.get().attr("info")("local_desktop_released");
    if (cancelled) std::rethrow_exception(cancelled);
}

rt::Task<nb::object> get_environment(nb::object self) { co_return self.attr("_environment"); }

rt::Task<nb::object> get_dimensions(nb::object self) {
    nb::object gui = desktop_of(self);
    nb::object size = co_await run_op(self, "size", [gui]() -> nb::object { return gui.attr("size")(); });
    co_return nb::make_tuple(to_int(size[0]), to_int(size[1]));
}

// ---- pointer and screen ------------------------------------------------------------------------

rt::Task<nb::object> screenshot(nb::object self, nb::object /*text: an annotation no provider uses*/) {
    nb::object gui = desktop_of(self);
    // PNG encoding (the library's, on the worker) and Base64 (ours, without the GIL) both stay off
    // the event loop.
    co_return co_await run_op(self, "screenshot", [gui]() -> nb::object { return rt::b64encode(capture_png(gui)); });
}

rt::Task<> click(nb::object self, nb::object x, nb::object y, nb::object button) {
    nb::object gui = desktop_of(self);
    check_point(x, y, "click");
    if (!rt::equals(button, "left") && !rt::equals(button, "right") && !rt::equals(button, "middle")) {
        refuse_input("Invalid argument for click: button must be \"left\", \"right\" or \"middle\", got " +
                     (PyUnicode_Check(button.ptr()) ? std::string("another name") : describe(button)) + ".");
    }
    co_await run_op(self, "click", [self, gui, x, y, button]() -> nb::object {
        return guarded_at(self, gui, x, y,
                          [&] { return gui.attr("click")("x"_a = x, "y"_a = y, "button"_a = button); });
    });
}

rt::Task<> double_click(nb::object self, nb::object x, nb::object y) {
    nb::object gui = desktop_of(self);
    check_point(x, y, "double_click");
    co_await run_op(self, "double click", [self, gui, x, y]() -> nb::object {
        return guarded_at(self, gui, x, y,
                          [&] { return gui.attr("doubleClick")("x"_a = x, "y"_a = y, "button"_a = "left"); });
    });
}

rt::Task<> right_click(nb::object self, nb::object x, nb::object y) {
    // Through the instance's own click, so a subclass's override receives it.
    co_await self.attr("click")(x, y, "button"_a = "right");
}

rt::Task<> scroll(nb::object self, nb::object x, nb::object y, nb::object scroll_x, nb::object scroll_y) {
    nb::object gui = desktop_of(self);
    check_point(x, y, "scroll");
    check_notches(scroll_x, "scroll_x");
    check_notches(scroll_y, "scroll_y");
    co_await run_op(self, "scroll", [self, gui, x, y, scroll_x, scroll_y]() -> nb::object {
        move_to(self, gui, x, y);
        // Horizontal first; positive is right and up, as the library reads it.
        if (rt::truthy(scroll_x)) guarded(self, gui, [&] { return gui.attr("hscroll")(scroll_x); });
        if (rt::truthy(scroll_y)) guarded(self, gui, [&] { return gui.attr("scroll")(scroll_y); });
        return nb::none();
    });
}

rt::Task<> move(nb::object self, nb::object x, nb::object y) {
    nb::object gui = desktop_of(self);
    check_point(x, y, "move");
    co_await run_op(self, "move", [self, gui, x, y]() -> nb::object { return move_to(self, gui, x, y); });
}

rt::Task<> drag(nb::object self, nb::object path) {
    if (!PyList_Check(path.ptr()) && !PyTuple_Check(path.ptr())) {
        refuse_input("Invalid argument for drag: path must be a list of points with \"x\" and \"y\", got " +
                     describe(path) + ".");
    }
    if (nb::len(path) == 0) co_return;
    nb::object gui = desktop_of(self);
    // Every point is read and checked before the button goes down, so a malformed path never
    // leaves a half-made gesture on the screen.
    nb::list points;
    nb::handle mapping = rt::cached_import("collections.abc", "Mapping");
    size_t index = 0;
    for (nb::handle p : path) {
        ++index;
        if (!rt::is_instance(p, mapping)) {
            refuse_input("Invalid argument for drag: point " + std::to_string(index) +
                         " must be a mapping with \"x\" and \"y\", got " + describe(p) + ".");
        }
        nb::object x = rt::item_or_invalid(p, "x"), y = rt::item_or_invalid(p, "y");
        if (!x.is_valid() || !y.is_valid()) {
            refuse_input("Invalid argument for drag: point " + std::to_string(index) + " has no \"" +
                         (x.is_valid() ? "y" : "x") + "\".");
        }
        check_point(x, y, "drag");
        points.append(nb::make_tuple(x, y));
    }
    co_await run_op(self, "drag", [self, gui, points]() -> nb::object {
        nb::object first = points[0];
        move_to(self, gui, first[0], first[1]);
        self.attr("_button_held") = true;
        guarded(self, gui, [&] { return gui.attr("mouseDown")("button"_a = "left"); });
        // Every point is visited: a freehand selection or a curved swipe means its shape. The
        // button comes up whether the moves finished or not.
        std::exception_ptr failure;
        try {
            for (size_t i = 1; i < nb::len(points); ++i) {
                nb::object p = points[i];
                guarded_at(self, gui, p[0], p[1],
                           [&] { return gui.attr("moveTo")(p[0], p[1], "duration"_a = kDragStepSeconds); });
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            guarded(self, gui, [&] { return gui.attr("mouseUp")("button"_a = "left"); });
        } else {
            // Released at the path's end by its coordinates, not wherever the library reads the
            // pointer to be: a drag ends where it was sent.
            nb::object last = points[nb::len(points) - 1];
            guarded_at(self, gui, last[0], last[1],
                       [&] { return gui.attr("mouseUp")(last[0], last[1], "button"_a = "left"); });
        }
        self.attr("_button_held") = false;
        if (failure) std::rethrow_exception(failure);
        return nb::none();
    });
}

rt::Task<> wait(nb::object self, nb::object ms) {
    bool ok = is_int(ms) ? rt::compare(ms, nb::int_(0), Py_GE)
                         : PyFloat_Check(ms.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(ms.ptr())) &&
                               PyFloat_AS_DOUBLE(ms.ptr()) >= 0;
    if (!ok) {
        refuse_input("Invalid argument for wait: ms must be a non-negative, finite number of milliseconds, got " +
                     describe(ms) + ".");
    }
    double seconds = nb::cast<double>(ms) / 1000.0;
    co_await rt::import_attr("asyncio", "sleep")(seconds);
}

rt::Task<> mouse_button(nb::object self, nb::object x, nb::object y, bool down) {
    const char* name = down ? "left_mouse_down" : "left_mouse_up";
    nb::object gui = desktop_of(self);
    if (!x.is_none()) check_coordinate(x, "x", name);
    if (!y.is_none()) check_coordinate(y, "y", name);
    co_await run_op(self, down ? "mouse down" : "mouse up", [self, gui, x, y, down]() -> nb::object {
        // Only a full position moves the pointer; one coordinate alone presses where it is.
        if (!x.is_none() && !y.is_none()) move_to(self, gui, x, y);
        if (down) {
            self.attr("_button_held") = true;
            return guarded(self, gui, [&] { return gui.attr("mouseDown")("button"_a = "left"); });
        }
        nb::object r = guarded(self, gui, [&] { return gui.attr("mouseUp")("button"_a = "left"); });
        self.attr("_button_held") = false;
        return r;
    });
}

rt::Task<> left_mouse_down(nb::object self, nb::object x, nb::object y) {
    co_await mouse_button(std::move(self), std::move(x), std::move(y), true);
}
rt::Task<> left_mouse_up(nb::object self, nb::object x, nb::object y) {
    co_await mouse_button(std::move(self), std::move(x), std::move(y), false);
}

rt::Task<nb::object> get_current_url(nb::object) { co_return nb::str(""); }

rt::Task<nb::object> get_cursor_position(nb::object self) {
    nb::object gui = desktop_of(self);
    nb::object at = co_await run_op(self, "cursor position", [gui]() -> nb::object { return gui.attr("position")(); });
    co_return nb::make_tuple(to_int(at[0]), to_int(at[1]));
}

// ---- keyboard and text ---------------------------------------------------------------------------

bool wait_for_clipboard(nb::handle clipboard, nb::handle text) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration<double>(kClipboardWaitSeconds);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (rt::equals(clipboard.attr("paste")(), text)) return true;
        if (clock::now() >= deadline) return false;
        {
            nb::gil_scoped_release unlocked;
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Text outside ASCII goes through the clipboard: the keyboard path cannot type it. The copy is
// confirmed before the paste keys go out (the new clipboard owner can be slow to take over, and
// the paste would then insert the old content), and what the clipboard held before is put back
// afterwards, so typed secrets do not stay on the host's clipboard.
nb::object paste_unicode(nb::handle self, nb::handle gui, nb::handle text, bool mac) {
    nb::object clipboard = require_module("pyperclip", kNeedsPyperclip);
    nb::object previous = clipboard.attr("paste")();
    clipboard.attr("copy")(text);
    if (!wait_for_clipboard(clipboard, text)) {
        clipboard.attr("copy")(previous);
        rt::raise(PyExc_TimeoutError, "the clipboard did not take the text to paste");
    }
    guarded(self, gui, [&] { return gui.attr("hotkey")(mac ? "command" : "ctrl", "v"); });
    {
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::duration<double>(kPasteSettleSeconds));
    }
    try {
        clipboard.attr("copy")(previous);
        if (!wait_for_clipboard(clipboard, previous)) {
            logger.get().attr("warning")("local_clipboard_restore_failed", "error_type"_a = "TimeoutError");
        }
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        // The text is on the screen: reporting the paste as failed would have it typed again.
        logger.get().attr("warning")("local_clipboard_restore_failed", "error_type"_a = rt::type_name_of(e.value()));
    }
    return nb::none();
}

rt::Task<> type(nb::object self, nb::object text) {
    nb::object gui = desktop_of(self);
    if (!PyUnicode_Check(text.ptr())) {
        refuse_input("Invalid argument for type: text must be a str, got " + describe(text) + ".");
    }
    // Never written anywhere: the text may hold secret values.
    rt::Utf8 view = rt::utf8_view(text);
    if (is_ascii(view.view)) {
        check_typeable(gui, view.view);
        co_await run_op(self, "type", [self, gui, text]() -> nb::object {
            return guarded(self, gui, [&] { return gui.attr("write")(text, "interval"_a = kTypeInterval); });
        });
        co_return;
    }
    bool mac = environment_of(self) == "mac";
    co_await run_op(self, "Unicode paste",
                    [self, gui, text, mac]() -> nb::object { return paste_unicode(self, gui, text, mac); });
}

rt::Task<> keypress(nb::object self, nb::object keys) {
    nb::object gui = desktop_of(self);
    std::vector<nb::object> names = key_names(gui, keys, environment_of(self));
    if (names.size() == 1) {
        nb::object name = names[0];
        co_await run_op(self, "keypress",
                        [self, gui, name]() -> nb::object { return guarded(self, gui, [&] { return gui.attr("press")(name); }); });
        co_return;
    }
    nb::list combination;
    for (nb::object& name : names) combination.append(name);
    co_await run_op(self, "hotkey", [self, gui, combination]() -> nb::object {
        return guarded(self, gui, [&] { return gui.attr("hotkey")(*combination); });
    });
}

// ---- host files ----------------------------------------------------------------------------------

nb::object host_path(nb::handle self, nb::handle path, const char* operation) {
    nb::object text;
    if (PyUnicode_Check(path.ptr())) {
        text = nb::borrow(path);
    } else if (rt::is_instance(path, rt::cached_import("os", "PathLike"))) {
        text = rt::cached_import("os", "fspath")(path);
    }
    if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
        refuse_input(std::string("Invalid argument for ") + operation + ": path must be a str, got " + describe(path) +
                     ".");
    }
    const char* rules = environment_of(self) == "windows" ? "PureWindowsPath" : "PurePosixPath";
    if (!rt::truthy(rt::cached_import("pathlib", rules)(text).attr("is_absolute")())) {
        rt::raise(desktop_error(), kPathsMustBeAbsolute);
    }
    return rt::cached_import("pathlib", "Path")(text);
}

rt::Task<nb::object> read_file(nb::object self, nb::object path) {
    nb::object file = host_path(self, path, "read_file");
    // Host file errors are the caller's to read: they pass as the operating system raised them.
    co_return co_await rt::in_thread(file.attr("read_bytes"));
}

rt::Task<> write_file(nb::object self, nb::object path, nb::object data) {
    nb::object file = host_path(self, path, "write_file");
    if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr()) && !PyMemoryView_Check(data.ptr())) {
        refuse_input("Invalid argument for write_file: data must be bytes, got " + describe(data) + ".");
    }
    co_await rt::in_thread(file.attr("write_bytes"), data);
}

// ---- module ----------------------------------------------------------------------------------------

void init(nb::module_ m) {
    m.attr("__doc__") = "The host's own desktop as a sandbox, through PyAutoGUI and pyperclip.";
    rt::import_submodule("errors");
    nb::handle base = rt::import_submodule("sandbox.base").attr("BaseSandbox");
    logger = get_logger("sandbox.local");

    rt::def(m, "_host_environment", "", [] { return rt::str_of(host_environment()); },
            rt::doc("The host's family: \"windows\", \"mac\" or \"linux\"."));
    rt::def(m, "_require_macos_screen_recording", "", &require_macos_screen_recording);
    rt::def(m, "_capture_png", "desktop", &capture_png, rt::doc("The PNG bytes of one capture of the screen."));
    capture_png_function = m.attr("_capture_png");
    rt::def(m, "_normalise_key", "key, environment", &normalise_key,
            rt::doc("The input library's name for a key name of the sandbox contract."));
    rt::def(m, "_lock_path", "", &lock_path, rt::doc("The host desktop lock file in the temporary directory."));
    rt::def(m, "_take_os_lock", "handle", &take_os_lock);
    rt::def(m, "_lock_exclusive", "descriptor", &lock_exclusive);

    rt::ClassBuilder lock("_HostDesktopLock", m);
    lock.doc("The host desktop claim: an exclusive lock of the lock file, held while the file is open.");
    lock.def("__init__", "self", &lock_init);
    lock.def("acquire", "self", &acquire);
    lock.def("release", "self", &release);
    lock.def("_stamp_owner", "self, handle", &stamp_owner);
    host_lock_class = lock.build();

    rt::ClassBuilder b("LocalDesktopSandbox", m);
    b.base(base);
    b.doc("The active desktop session of the machine running the kit. No isolation: selecting it hands the "
          "host's keyboard and pointer to the agent.");
    b.def("__init__", "self, config", &init_sandbox);
    b.def("_desktop", "self", &desktop_of);
    b.def("_run", "self, operation, function, /, *args, **kwargs", &run_method);
    b.def("_require_host_preflight", "self", &require_host_preflight);
    b.def("provision", "self", &provision);
    b.def("destroy", "self", &destroy);
    b.def("get_environment", "self", &get_environment);
    b.def("get_dimensions", "self", &get_dimensions);
    b.def("screenshot", "self, text=None", &screenshot);
    b.def("click", "self, x, y, button='left'", &click);
    b.def("double_click", "self, x, y", &double_click);
    b.def("right_click", "self, x, y", &right_click);
    b.def("scroll", "self, x, y, scroll_x, scroll_y", &scroll);
    b.def("type", "self, text", &type);
    b.def("keypress", "self, keys", &keypress);
    b.def("move", "self, x, y", &move);
    b.def("drag", "self, path", &drag);
    b.def("wait", "self, ms=1000", &wait);
    b.def("left_mouse_down", "self, x=None, y=None", &left_mouse_down);
    b.def("left_mouse_up", "self, x=None, y=None", &left_mouse_up);
    b.def("get_current_url", "self", &get_current_url);
    b.def_property("stream_url", [](nb::object) { return nb::none(); });
    b.def("read_file", "self, path", &read_file);
    b.def("write_file", "self, path, data", &write_file);
    b.def("get_cursor_position", "self", &get_cursor_position);
    b.build();
}

}  // namespace tolva::cu::sandbox_local

TOLVA_SUBMODULE("sandbox.local", tolva::cu::sandbox_local::init);
