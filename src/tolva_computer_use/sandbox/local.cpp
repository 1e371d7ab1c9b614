// tolva_computer_use.sandbox.local: the host's own desktop as a sandbox, driven through
// PyAutoGUI (pointer, keyboard, size, capture) and pyperclip (clipboard).
//
// Selecting it is an explicit opt-in to unsandboxed control of the machine running the kit, so
// the provider is careful about three things:
//
//  - One controller per host. `provision` takes the host desktop claim (_host_claim.cpp), an
//    exclusive lock that the operating system holds for the open lock file (so it ends with the
//    file or the process, crashes included) and that a second claim from the same process
//    conflicts with.
//  - One operation at a time, off the event loop. Every call that touches the display runs on the
//    runtime's worker pool in a copy of the caller's context, under the provider's asyncio lock;
//    a caller cancelled while its call runs leaves the lock held until that call has returned, so
//    the next operation never overlaps input still being sent. Repeated input (wheel notches, path
//    points, typed keys) goes out in steps, and the call of a cancelled caller ends at the next
//    one; destroy gives the host back only once no call is left on the desktop. No call waits for
//    the X display without a bound, and a connection the display dropped (its server ended or was
//    restarted) is never used again: the next provisioning connects afresh (_x_connection.cpp).
//  - Nothing malformed reaches the screen, and nothing is reported done that did not happen:
//    arguments are checked before any input, counts beyond what any task asks for are refused
//    (sandbox/base.hpp has the bounds), key names the library does not know are refused
//    (it would ignore them silently, _keys.cpp), text it cannot type is refused, a Unicode paste
//    waits for the clipboard to hold the text before pasting, and input is never retried, because
//    a failed input call may already have reached the screen and cannot be told apart from one
//    that did not.
//
// Outline: the host; the operation runner; argument checks; LocalDesktopSandbox (life cycle,
// pointer and screen, keyboard and text); the module. The worker side of the input library's
// fail-safe is in _failsafe.cpp, the input library's X connection in _x_connection.cpp, the paste
// through the clipboard in _clipboard.cpp, the host's files (read_file, write_file) in
// _host_files.cpp.
#include "tolva_computer_use/sandbox/_local.hpp"

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_local {

namespace {

constexpr const char* kNotProvisioned = "Local desktop is not provisioned.";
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
    "The local desktop could not be initialized: the local desktop sandbox (sandbox='local') needs PyAutoGUI, "
    "which is not installed. Install it with: pip install 'tolva-computer-use[local]'";
constexpr const char* kNeedsPillow =
    "The local desktop could not be initialized: the local desktop sandbox (sandbox='local') captures the screen "
    "with Pillow, which is not installed. Install it with: pip install 'tolva-computer-use[local]'";
// The fail-safe (a person stops a runaway script by putting the pointer in a screen corner): the
// pointer found there when a run starts, and moved there during one.
constexpr const char* kCornerAtStart =
    "The pointer is in a corner of the screen, where PyAutoGUI's fail-safe refuses all input (a person stops a "
    "script that drives the desktop by moving the pointer there). Move the pointer away from the screen's corners, "
    "then start the run again.";
constexpr const char* kFailSafeStopped =
    "PyAutoGUI's fail-safe stopped the input: the pointer was moved into a corner of the screen, the gesture by "
    "which a person stops the agent. Move the pointer away from the screen's corners, then run the task again.";
// The depth of the screens that the capture (Pillow's X11 grab) reads.
constexpr long kCapturedDepth = 24;

constexpr double kTypeInterval = 0.01;
constexpr double kDragStepSeconds = 0.05;
// How long a drag waits, in all, for the pointer to follow its moves (see pointer_reached).
constexpr std::chrono::seconds kDragFollow{5};
// Between the two clicks of a double click, as a hand leaves it (well inside every desktop's
// double-click time): sent back to back, within a millisecond, the first click's release and the
// second's press now and then never reach the window, which then sees one long click.
constexpr double kDoubleClickInterval = 0.05;
// The steps of repeated input: a cancelled caller's input stops at the next one.
constexpr long long kNotchesPerStep = 10;
constexpr Py_ssize_t kKeysPerStep = 32;

constinit Logger logger{"sandbox.local"};
rt::Pinned host_lock_class;
rt::Pinned capture_png_function;

nb::object to_int(nb::handle v) { return rt::cached_import("builtins", "int")(v); }

}  // namespace

// ---- shared with the claim, the key names and the fail-safe (_local.hpp) ------------------------

std::string host_environment() {
    std::string platform = rt::utf8(rt::import_attr("sys", "platform"));
    if (platform == "win32") return "windows";
    if (platform == "darwin") return "mac";
    return "linux";
}

namespace {

// ---- the host ------------------------------------------------------------------------------------

void require_macos_screen_recording() {
    // Without the permission nothing fails on macOS: the frames simply lack other applications'
    // windows. Where Quartz is missing the check cannot be made and is skipped.
    auto preflight = rt::try_import_attr("Quartz", "CGPreflightScreenCaptureAccess");
    if (!preflight) return;
    if (!rt::truthy((*preflight)())) rt::raise(err::SandboxProvisionError, kMacScreenRecording);
}

// The library's capture on Linux (PyScreeze) takes its X11 path only when XDG_SESSION_TYPE said
// "x11" when it was imported, and fails otherwise unless gnome-screenshot is installed; a desktop
// started outside a login session (Xvfb, a container, ssh with a forwarded display) has no such
// variable. Wayland is refused before any capture, so on Linux the kit grabs the X display named
// by DISPLAY itself, with Pillow's X11 grab: the screen the library's input goes to, in the same
// coordinates, and no file written into the working directory as the scrot path does. A handle
// whose capture is not the library's own (an application's replacement) is called as it is.
nb::object capture_image(nb::object desktop) {
    nb::object library_capture = desktop.attr("screenshot");
    if (host_environment() == "linux") {
        auto own = rt::try_import_attr("pyscreeze", "screenshot");
        nb::object display = rt::import_attr("os", "environ").attr("get")("DISPLAY");
        if (own && library_capture.is(*own) && rt::truthy(display)) {
            return rt::import_attr("PIL.ImageGrab", "grab")("xdisplay"_a = display);
        }
    }
    return library_capture();
}

nb::bytes capture_png(nb::object desktop) {
    answer_check(desktop);
    nb::object image = capture_image(desktop);
    nb::object stream = rt::cached_import("io", "BytesIO")();
    image.attr("save")(stream, "format"_a = "PNG");
    return nb::borrow<nb::bytes>(stream.attr("getvalue")());
}

// ---- the operation runner ----------------------------------------------------------------------
//
// A job on the worker pool and the coroutine awaiting it agree, through flags that each side
// reads and writes with the GIL held, on who releases the operation lock when the caller is
// cancelled: nobody has to if the job never started (it then does nothing), the coroutine does
// if the job has finished, and the job does, through the loop, when it finishes later.
//
// A job repeats its input in steps (wheel notches, path points, typed keys) and calls next_step()
// between them: once its caller has been cancelled, the job ends there, so that nobody drives the
// host on behalf of a caller that has stopped waiting.
struct JobState {
    bool abandoned = false;
    bool started = false;
    bool finished = false;
};

// The job running on this worker thread, for next_step().
thread_local JobState* running_job = nullptr;

struct RunningJob {
    JobState* outer;
    explicit RunningJob(JobState* state) : outer(running_job) { running_job = state; }
    ~RunningJob() { running_job = outer; }
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
};

}  // namespace

void next_step() {
    if (running_job && running_job->abandoned) {
        rt::raise(rt::cached_import("asyncio", "CancelledError"), "the caller of this input was cancelled");
    }
}

namespace {

void release_lock(nb::handle lock) { lock.attr("release")(); }

// On the worker, once an abandoned job has ended: gives the operation lock back through its loop.
void hand_back_lock(nb::handle loop, nb::handle lock) {
    try {
        loop.attr("call_soon_threadsafe")(lock.attr("release"));
        return;
    } catch (nb::python_error&) {
        // The loop has closed: nothing of it runs any more, and the lock is released here, so that
        // a caller on a later loop finds the desktop free.
    }
    try {
        release_lock(lock);
    } catch (nb::python_error&) {
        // Released already, or its waiters belonged to the closed loop.
    }
}

// Every failure of a call on the desktop is a DesktopError of its operation, raised from it, the
// kit's own errors included (a paste without pyperclip is a failed paste). A DesktopError that the
// call raised itself keeps its words (a paste that no window took says so).
struct DesktopFailure {
    std::string operation;
    nb::object operator()(nb::handle exc) const {
        nb::object message = rt::is_instance(exc, err::DesktopError) ? nb::object(exc.attr("message")) : nb::none();
        auto fail_safe = rt::try_import_attr("pyautogui", "FailSafeException");
        if (fail_safe && PyType_Check(fail_safe->ptr()) && rt::is_instance(exc, *fail_safe)) {
            message = nb::str(kFailSafeStopped);
        }
        return translate_error(exc, operation, err::DesktopError, message);
    }
};

// Hands `work` to the worker pool, in a copy of the caller's context; the awaitable of its result.
nb::object submit_job(std::shared_ptr<JobState> state, nb::object work, nb::object lock) {
    nb::object loop = rt::running_loop();
    nb::object job = nb::cpp_function([state, work, lock, loop]() -> nb::object {
        if (state->abandoned) return nb::none();
        state->started = true;
        auto finish = [&] {
            state->finished = true;
            if (state->abandoned) hand_back_lock(loop, lock);
        };
        nb::object result;
        try {
            RunningJob running(state.get());
            result = work();
        } catch (...) {
            finish();
            // Stopped at a step, or failed after its caller left: nobody reads the outcome.
            if (state->abandoned) return nb::none();
            throw;
        }
        finish();
        return result;
    });
    return rt::to_thread_py(job, nb::borrow<nb::args>(nb::tuple()), nb::borrow<nb::kwargs>(nb::dict()));
}

// `desktop` is the input library the operation was prepared for (None for `_run`): an operation
// that got the lock only after a destroy sends nothing.
rt::Task<nb::object> run_operation(nb::object self, std::string operation, nb::object work, nb::object desktop) {
    rt::Local lock = self.attr("_operation_lock");
    co_await lock.attr("acquire")();
    if (!desktop.is_none() && !self.attr("_pyautogui").is(desktop)) {
        release_lock(lock);
        rt::raise(err::DesktopError, kNotProvisioned);
    }
    auto state = std::make_shared<JobState>();
    rt::Local pending;
    try {
        pending = submit_job(state, std::move(work), lock);
    } catch (...) {
        release_lock(lock);
        throw;
    }
    auto done = co_await rt::capture(rt::translating(DesktopFailure{"local." + operation}, std::move(pending)));
    if (done.cancelled()) {
        state->abandoned = true;
        if (!state->started || state->finished) release_lock(lock);
    } else {
        release_lock(lock);
    }
    co_return std::move(done.value());
}

// What a desktop action hands the runner: a C++ function run on the worker with the GIL, for the
// input library `gui`.
template <class F>
rt::Task<nb::object> run_op(nb::object self, nb::object gui, std::string operation, F work) {
    return run_operation(std::move(self), std::move(operation), nb::cpp_function(std::move(work)), std::move(gui));
}

rt::Task<nb::object> run_method(nb::object self, nb::object operation, nb::object function, nb::tuple args,
                                nb::dict kwargs) {
    rt::Local call = rt::cached_import("functools", "partial")(function, *args, **kwargs);
    return run_operation(std::move(self), rt::utf8(operation), std::move(call), nb::none());
}

// ---- argument checks ---------------------------------------------------------------------------

// The checks every provider makes (_arguments.hpp); the host's library gets the values checked.
nb::object check_coordinate(nb::handle v, const char* name, const char* operation) {
    return arguments::pixel(v, name, operation);
}

// A checked coordinate held on the screen (axis 0: x, 1: y): the display keeps the pointer there
// anyway, and X's requests carry no coordinate past 32767, which the input library would fail on.
nb::object held_on_screen(nb::handle self, nb::object v, size_t axis) {
    nb::object screen = self.attr("_screen");
    if (screen.is_none()) return v;
    long long edge = nb::cast<long long>(nb::object(screen[axis])) - 1;
    return nb::cast<long long>(v) > edge ? nb::int_(edge) : v;
}

nb::object screen_coordinate(nb::handle self, nb::handle v, const char* name, const char* operation) {
    return held_on_screen(self, check_coordinate(v, name, operation), name[0] == 'x' ? 0 : 1);
}


// ---- LocalDesktopSandbox: life cycle -------------------------------------------------------------

void init_sandbox(nb::object self, nb::object config) {
    self.attr("_pyautogui") = nb::none();
    self.attr("_operation_lock") = rt::cached_import("asyncio", "Lock")();
    self.attr("_environment") = rt::str_of(host_environment());
    self.attr("_ownership") = host_lock_class.get()();
    // Beyond the fields every provider has: what the fail-safe and destroy need to know.
    self.attr("_screen") = nb::none();
    self.attr("_failsafe_corner") = nb::none();
    self.attr("_button_held") = false;
    // The one setting it reads; without settings, the setting's default.
    self.attr("_read_file_max_bytes") = read_file_bound(config);
    self.attr("_screenshot_max_bytes") = screenshot_bound(config);
    // The settings' credentials stay registered for as long as the sandbox lives, whether or not
    // anything else keeps the settings: no program it starts gets a copy of one.
    register_credentials(self, settings_credentials(config));
}

nb::object desktop_of(nb::object self) {
    nb::object handle = self.attr("_pyautogui");
    if (handle.is_none()) rt::raise(err::DesktopError, kNotProvisioned);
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

// The X client library of the input library connects to the display with the display's entry in
// an X authority file (XAUTHORITY, else ~/.Xauthority). Without the file it refuses to connect at
// all; without an entry the display accepts, the display refuses the connection. Either way the
// user needs to hear which file and display, and that xauth mends it, not the advice for a locked
// session. The advice for `exc`, or empty when it is no such failure.
std::string x_authority_advice(nb::handle exc) {
    if (host_environment() != "linux") return {};
    nb::object environ = rt::import_attr("os", "environ");
    std::string display = rt::utf8(nb::str(environ.attr("get")("DISPLAY", "")));
    nb::object named = environ.attr("get")("XAUTHORITY");
    std::string file = rt::truthy(named) ? rt::utf8(nb::str(named))
                                         : rt::utf8(rt::cached_import("os.path", "expanduser")("~/.Xauthority"));
    std::string where = file + " (XAUTHORITY, else ~/.Xauthority)";
    auto missing_file = rt::try_import_attr("Xlib.error", "XauthError");
    if (missing_file && rt::is_instance(exc, *missing_file)) {
        return "The local desktop could not be initialized: the input library needs an entry for the X display " +
               display + " in an X authority file, and " + where +
               " does not exist. Point XAUTHORITY at the file that holds the display's entry, or add one with xauth "
               "(xauth add " + display + " . $(mcookie) for a display that takes any local client).";
    }
    auto refused = rt::try_import_attr("Xlib.error", "DisplayConnectionError");
    if (refused && rt::is_instance(exc, *refused)) {
        std::string said = rt::utf8(nb::str(rt::attr_or_none(exc, "msg")));
        if (said.find("uthoriz") != std::string::npos || said.find("No protocol specified") != std::string::npos ||
            said.find("MIT-MAGIC-COOKIE") != std::string::npos) {
            return "The local desktop could not be initialized: the X display " + display +
                   " refused the connection, as " + where +
                   " holds no entry for it that the display accepts. Point XAUTHORITY at the X authority file of the "
                   "session that runs the display, or add its entry to yours with xauth (xauth list " + display +
                   " shows what a file holds).";
        }
        // Nothing listens where the display's socket should be: its server is not running (yet).
        if (said.find("Connection refused") != std::string::npos ||
            said.find("No such file or directory") != std::string::npos) {
            return "The local desktop could not be initialized: no X server answers on the display " + display +
                   " that DISPLAY names. Start the display's X server, or set DISPLAY to one that runs, then run "
                   "again.";
        }
    }
    return {};
}

// Out of file descriptors, provisioning fails at whichever step next needs one (the claim's lock
// file, an import, the display's connection, the capture): the limit is the cause to name, not
// the session or the display.
nb::object descriptors_failure(nb::handle exc) {
    return translate_error(exc, "local.provision", err::SandboxProvisionError,
                           rt::str_of(std::string("The local desktop could not be initialized: ") +
                                      kDescriptorsExhausted));
}

// Whatever fails after the claim fails provisioning as one "could not be initialized", raised
// from its own failure, unless provisioning named the cause itself (a missing library, the
// display's screen, the pointer in a fail-safe corner).
nb::object init_failure(nb::handle exc) {
    if (rt::is_instance(exc, err::SandboxProvisionError) || rt::is_instance(exc, err::MissingDependencyError)) {
        return nb::borrow(exc);
    }
    // Before the display's advice, whose own imports would fail the same way.
    if (descriptors_exhausted(exc)) return descriptors_failure(exc);
    std::string advice = x_authority_advice(exc);
    return translate_error(exc, "local.provision", err::SandboxProvisionError,
                           rt::str_of(advice.empty() ? std::string(kInitFailed) : advice));
}

// The capture failed: on a screen of another depth than it reads, that is the cause to name.
[[noreturn]] void capture_failed(nb::handle gui, const rt::Outcome<nb::object>& captured) {
    std::optional<long> depth = screen_depth(gui);
    if (depth && *depth != kCapturedDepth) {
        rt::raise_from(err::SandboxProvisionError(rt::str_of(
                           "The local desktop could not be initialized: the X display " + x_display_of(gui) +
                           " has a " + std::to_string(*depth) + "-bit screen, and the kit captures only " +
                           std::to_string(kCapturedDepth) + "-bit (true colour) screens. Start the X server with a "
                           "depth of 24 (for Xvfb: -screen 0 1280x800x24), then run again.")),
                       captured.exception());
    }
    captured.rethrow();
}

// A library of the [local] extra. One that is missing fails provisioning like any other cause
// (a caller that catches provisioning failures catches it), its message naming the extra.
nb::object require_library(const char* module, const char* message) {
    try {
        return rt::import_module(module);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object cause = nb::borrow(e.value());
        rt::raise_from(translate_error(cause, "local.provision", err::SandboxProvisionError, rt::str_of(message)),
                       cause);
    }
}

// On the worker: the input library's import takes a tenth of a second and more, and connects to
// the display. Returns the library.
nb::object load_libraries() {
    nb::object gui = require_library("pyautogui", kNeedsPyAutoGUI);
    // Without Pillow PyAutoGUI still imports, and fails at the first capture blaming the Python version.
    require_library("PIL.ImageGrab", kNeedsPillow);
    return gui;
}

// Provisioning's steps after the claim.
rt::Task<> initialise(nb::object self, nb::object ownership) {
    rt::Local load = nb::cpp_function(&load_libraries);
    rt::Local gui = co_await rt::in_thread(load);
    gui.attr("FAILSAFE") = true;
    // A connection the display closed, or one to another display, is replaced before anything
    // uses it; a connection takes blocking round trips, so it is made on the worker.
    rt::Local connect = nb::cpp_function([](nb::handle desktop) { connect_display(desktop); });
    co_await rt::in_thread(connect, gui);
    fit_keymap(gui);
    rt::Local size = co_await rt::in_thread(gui.attr("size"));
    rt::Local screen = nb::make_tuple(to_int(size[0]), to_int(size[1]));
    rt::Local capture = rt::in_thread(capture_png_function.get(), gui);
    auto captured = co_await rt::attempt(std::move(capture));
    if (!captured) capture_failed(gui, captured);
    // Where the kit's last move on this host left the pointer, an earlier provider's included.
    rt::Local ours = remembered_corner();
    // A pointer in any other fail-safe corner would have the library refuse the run's first
    // input, after the model has been asked what to do: say so now.
    rt::Local find_corner =
        nb::cpp_function([ours = nb::object(ours)](nb::handle desktop) { return foreign_corner(desktop, ours); });
    rt::Local corner = co_await rt::in_thread(find_corner, gui);
    if (!corner.is_none()) rt::raise(err::SandboxProvisionError, kCornerAtStart);
    // A destroy while the checks ran has given the claim back: this provider holds nothing now.
    if (ownership.attr("_handle").is_none()) {
        rt::raise(PyExc_RuntimeError, "the host desktop claim was released while the desktop was being checked");
    }
    self.attr("_screen") = screen;
    self.attr("_failsafe_corner") = ours;
    self.attr("_button_held") = false;
    self.attr("_pyautogui") = gui;
    logger.warning("local_desktop_provisioned", "environment"_a = self.attr("_environment"), "isolation"_a = "none");
}

rt::Task<> provision(nb::object self) {
    if (!self.attr("_pyautogui").is_none()) co_return;
    require_host_preflight(self);
    rt::Local ownership = self.attr("_ownership");
    try {
        ownership.attr("acquire")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) || !descriptors_exhausted(e.value())) throw;
        nb::object exc = nb::borrow(e.value());
        rt::raise_from(descriptors_failure(exc), exc);
    }
    auto initialised = co_await rt::capture(rt::translating(&init_failure, initialise(self, ownership)));
    if (initialised) co_return;
    // Whatever stopped provisioning, cancellation included, gives the claim back: a provider
    // that is not provisioned must not keep the host's keyboard and pointer from others.
    self.attr("_pyautogui") = nb::none();
    ownership.attr("release")();
    initialised.rethrow();
}

// On the worker: lets go of the left button that left_mouse_down (or a drag) pressed.
nb::object button_up(nb::handle self, nb::handle gui) {
    nb::object r = guarded(self, gui, [&] { return gui.attr("mouseUp")("button"_a = "left"); });
    self.attr("_button_held") = false;
    return r;
}

// Takes the operation lock for destroy; notes whether it did, for a wait that may be cut short.
rt::Task<> take_operation_lock(nb::object lock, std::shared_ptr<bool> taken) {
    co_await lock.attr("acquire")();
    *taken = true;
}

rt::Task<> destroy(nb::object self) {
    rt::Local gui = self.attr("_pyautogui");
    // Held back until destroy has finished: a cancelled release still gives the host back.
    std::exception_ptr cancelled;
    if (!gui.is_none() && rt::truthy(self.attr("_button_held"))) {
        // A button left pressed by left_mouse_down would stay pressed on the host after the
        // provider is gone; release it, without letting a failure stop the rest of destroy.
        auto released = co_await rt::capture(
            run_op(self, gui, "mouse up", [self, gui]() -> nb::object { return button_up(self, gui); }));
        if (released.cancelled()) {
            cancelled = released.error();
        } else if (!released) {
            logger.warning("local_mouse_release_failed", "error_type"_a = rt::type_name_of(released.exception()));
        }
    }
    // The host goes back only once no input is in flight: the operation lock is free when the last
    // call on the desktop has returned, the call of a cancelled caller included (it stops at its
    // next step). Waited for to the end even when destroy is cancelled meanwhile.
    rt::Local lock{nb::object(self.attr("_operation_lock"))};
    auto taken = std::make_shared<bool>(false);
    auto idle = co_await rt::capture(rt::to_completion(rt::wrap(take_operation_lock(lock, taken))));
    if (!idle && !cancelled) cancelled = idle.error();
    self.attr("_pyautogui") = nb::none();
    self.attr("_button_held") = false;
    self.attr("_failsafe_corner") = nb::none();
    self.attr("_ownership").attr("release")();
    if (*taken) release_lock(lock);
    logger.info("local_desktop_released");
    if (cancelled) std::rethrow_exception(cancelled);
}

rt::Task<nb::object> get_environment(nb::object self) { co_return self.attr("_environment"); }

rt::Task<nb::object> get_dimensions(nb::object self) {
    rt::Local gui = desktop_of(self);
    rt::Local size = co_await run_op(self, gui, "size", [gui]() -> nb::object {
        return on_display(gui, [&] { return gui.attr("size")(); });
    });
    co_return nb::make_tuple(to_int(size[0]), to_int(size[1]));
}

// ---- pointer and screen ------------------------------------------------------------------------

rt::Task<nb::object> screenshot(nb::object self, nb::object /*text: an annotation no provider uses*/) {
    rt::Local gui = desktop_of(self);
    // PNG encoding (the library's), the check and Base64 (ours, without the GIL) all stay off the
    // event loop; the check comes before the Base64, so a screenshot it refuses is never copied.
    // The refusal is raised here, as the sandbox's own error: the operation runner would make any
    // failure of the job a DesktopError of its own.
    rt::Local shot = co_await run_op(self, gui, "screenshot", [self, gui]() -> nb::object {
        nb::bytes png = capture_png(gui);
        if (auto refusal = screenshot_refusal(self, png)) return nb::make_tuple(nb::none(), rt::str_of(*refusal));
        return nb::make_tuple(rt::b64encode(png), nb::none());
    });
    if (!shot[1].is_none()) refuse_screenshot(rt::utf8(shot[1]));
    co_return shot[0];
}

rt::Task<> click(nb::object self, nb::object given_x, nb::object given_y, nb::object button) {
    // The button first, then the point, as on every provider; the library gets the plain name.
    int number = arguments::button_number(button);
    rt::Local gui = desktop_of(self);
    rt::Local x = screen_coordinate(self, given_x, "x", "click");
    rt::Local y = screen_coordinate(self, given_y, "y", "click");
    if (number > 3 && !presses_through_x(gui)) {
        arguments::refuse_action(std::string("Invalid argument for click: button \"") + arguments::button_name(number) +
                                 "\" is X's button " + std::to_string(number) +
                                 ", which the input library of this host does not press; use \"left\", \"right\" "
                                 "or \"middle\".");
    }
    co_await run_op(self, gui, "click", [self, gui, x, y, number]() -> nb::object {
        if (number > 3) {
            // The library clicks only the three main buttons: the side ones go to X by number.
            return guarded_at(self, gui, x, y, [&] {
                gui.attr("moveTo")(x, y);
                return click_x_button(gui, number);
            });
        }
        nb::str name = rt::str_of(arguments::button_name(number));
        return guarded_at(self, gui, x, y,
                          [&] { return gui.attr("click")("x"_a = x, "y"_a = y, "button"_a = name); });
    });
}

rt::Task<> double_click(nb::object self, nb::object given_x, nb::object given_y) {
    rt::Local gui = desktop_of(self);
    rt::Local x = screen_coordinate(self, given_x, "x", "double_click");
    rt::Local y = screen_coordinate(self, given_y, "y", "double_click");
    co_await run_op(self, gui, "double click", [self, gui, x, y]() -> nb::object {
        return guarded_at(self, gui, x, y,
                          [&] {
                              return gui.attr("doubleClick")("x"_a = x, "y"_a = y, "button"_a = "left",
                                                             "interval"_a = kDoubleClickInterval);
                          });
    });
}

rt::Task<> right_click(nb::object self, nb::object given_x, nb::object given_y) {
    // Through the instance's own click, so a subclass's override receives it; the point is
    // refused in right_click's own name, as on every provider.
    rt::Local x = screen_coordinate(self, given_x, "x", "right_click");
    rt::Local y = screen_coordinate(self, given_y, "y", "right_click");
    co_await self.attr("click")(x, y, "button"_a = "right");
}

// On the worker: turns one wheel by `notches` (the library's `function`), a few notches a step.
void turn_wheel(nb::handle self, nb::handle gui, const char* function, long long notches) {
    long long left = notches < 0 ? -notches : notches;
    while (left > 0) {
        next_step();
        long long step = std::min(left, kNotchesPerStep);
        left -= step;
        nb::int_ turn(notches < 0 ? -step : step);
        guarded(self, gui, [&] { return gui.attr(function)(turn); });
    }
}

rt::Task<> scroll(nb::object self, nb::object given_x, nb::object given_y, nb::object scroll_x,
                  nb::object scroll_y) {
    rt::Local gui = desktop_of(self);
    rt::Local x = screen_coordinate(self, given_x, "x", "scroll");
    rt::Local y = screen_coordinate(self, given_y, "y", "scroll");
    long long sx = arguments::wheel_notches(scroll_x, "scroll_x");
    long long sy = arguments::wheel_notches(scroll_y, "scroll_y");
    co_await run_op(self, gui, "scroll", [self, gui, x, y, sx, sy]() -> nb::object {
        move_to(self, gui, x, y);
        // Vertical first, as on every provider; positive is up and right, as the library reads it.
        turn_wheel(self, gui, "scroll", sy);
        turn_wheel(self, gui, "hscroll", sx);
        return nb::none();
    });
}

rt::Task<> move(nb::object self, nb::object given_x, nb::object given_y) {
    rt::Local gui = desktop_of(self);
    rt::Local x = screen_coordinate(self, given_x, "x", "move");
    rt::Local y = screen_coordinate(self, given_y, "y", "move");
    co_await run_op(self, gui, "move", [self, gui, x, y]() -> nb::object { return move_to(self, gui, x, y); });
}

// On the worker: waits until the display reports the pointer at (x, y), where a move there just
// sent puts it (the library truncates to whole pixels, the display holds it on the screen), or
// until `deadline`. A window manager that focuses a window on the click into it (nearly every one)
// grabs the button press synchronously, and the display freezes the pointer until the manager has
// let the press through to the window: moves sent meanwhile are queued, and each queued move
// replaces the one before it, so a busy manager folds a drag's middle points into its last. The
// display has delivered a move once it reports the pointer there.
void pointer_reached(nb::handle self, nb::handle gui, nb::handle x, nb::handle y,
                     std::chrono::steady_clock::time_point deadline) {
    nb::object screen = self.attr("_screen");
    auto on_screen = [&](nb::handle v, size_t axis) {
        long long at = nb::cast<long long>(to_int(v));
        return screen.is_none() ? at : std::min(at, nb::cast<long long>(nb::object(screen[axis])) - 1);
    };
    long long want_x = on_screen(x, 0), want_y = on_screen(y, 1);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        nb::object here = on_display(gui, [&] { return gui.attr("position")(); });
        if (nb::cast<long long>(to_int(here[0])) == want_x && nb::cast<long long>(to_int(here[1])) == want_y) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        {
            nb::gil_scoped_release unlocked;
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
        next_step();
    }
}

rt::Task<> drag(nb::object self, nb::object path) {
    nb::list checked = arguments::drag_points(path);
    if (checked.size() == 0) co_return;
    rt::Local gui = desktop_of(self);
    nb::list points;
    for (nb::handle p : checked) {
        points.append(nb::make_tuple(held_on_screen(self, p[0], 0), held_on_screen(self, p[1], 1)));
    }
    co_await run_op(self, gui, "drag", [self, gui, points]() -> nb::object {
        rt::Local first = points[0];
        move_to(self, gui, first[0], first[1]);
        self.attr("_button_held") = true;
        guarded(self, gui, [&] { return gui.attr("mouseDown")("button"_a = "left"); });
        // Every point is visited: a freehand selection or a curved swipe means its shape. The
        // button comes up whether the moves finished or not.
        std::exception_ptr failure;
        // Each point is sent once the display has delivered the one before, so none is folded
        // away and the release comes where the path ends. A pointer that never gets there (held
        // by another program's grab) costs the drag this long at most, all its points together.
        auto deadline = std::chrono::steady_clock::now() + kDragFollow;
        try {
            for (size_t i = 1; i < nb::len(points); ++i) {
                next_step();
                rt::Local p = points[i];
                guarded_at(self, gui, p[0], p[1],
                           [&] { return gui.attr("moveTo")(p[0], p[1], "duration"_a = kDragStepSeconds); });
                pointer_reached(self, gui, p[0], p[1], deadline);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            guarded(self, gui, [&] { return gui.attr("mouseUp")("button"_a = "left"); });
        } else {
            // Released at the path's end by its coordinates, not wherever the library reads the
            // pointer to be: a drag ends where it was sent.
            rt::Local last = points[nb::len(points) - 1];
            guarded_at(self, gui, last[0], last[1],
                       [&] { return gui.attr("mouseUp")(last[0], last[1], "button"_a = "left"); });
        }
        self.attr("_button_held") = false;
        if (failure) std::rethrow_exception(failure);
        return nb::none();
    });
}

rt::Task<> wait(nb::object self, nb::object ms) {
    double seconds = arguments::wait_seconds(ms);
    co_await rt::import_attr("asyncio", "sleep")(seconds);
}

rt::Task<> mouse_button(nb::object self, nb::object given_x, nb::object given_y, bool down) {
    const char* name = down ? "left_mouse_down" : "left_mouse_up";
    rt::Local gui = desktop_of(self);
    rt::Local x = given_x.is_none() ? given_x : screen_coordinate(self, given_x, "x", name);
    rt::Local y = given_y.is_none() ? given_y : screen_coordinate(self, given_y, "y", name);
    co_await run_op(self, gui, down ? "mouse down" : "mouse up", [self, gui, x, y, down]() -> nb::object {
        // Only a full position moves the pointer; one coordinate alone presses where it is.
        if (!x.is_none() && !y.is_none()) move_to(self, gui, x, y);
        if (down) {
            self.attr("_button_held") = true;
            return guarded(self, gui, [&] { return gui.attr("mouseDown")("button"_a = "left"); });
        }
        return button_up(self, gui);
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
    rt::Local gui = desktop_of(self);
    rt::Local at =
        co_await run_op(self, gui, "cursor position", [gui]() -> nb::object {
            return on_display(gui, [&] { return gui.attr("position")(); });
        });
    co_return nb::make_tuple(to_int(at[0]), to_int(at[1]));
}

// ---- keyboard and text ---------------------------------------------------------------------------

rt::Task<> type(nb::object self, nb::object text) {
    rt::Local gui = desktop_of(self);
    arguments::require_typeable_text(text);
    // Never written anywhere: the text may hold secret values.
    rt::Utf8 view = rt::utf8_view(text);
    if (is_ascii(view.view)) {
        // Each line end ("\r\n", "\r" or "\n") one Return, as on every provider: the library
        // presses a key for "\r" and another for "\n".
        if (view.view.find('\r') != std::string_view::npos) {
            text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
            view = rt::utf8_view(text);
        }
        check_typeable(gui, view.view);
        co_await run_op(self, gui, "type", [self, gui, text]() -> nb::object {
            // A few keys a step; the library types each one with the interval after it.
            Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
            if (n <= kKeysPerStep) {
                return guarded(self, gui, [&] { return gui.attr("write")(text, "interval"_a = kTypeInterval); });
            }
            for (Py_ssize_t at = 0; at < n; at += kKeysPerStep) {
                next_step();
                rt::Local keys = nb::steal(PyUnicode_Substring(text.ptr(), at, std::min(n, at + kKeysPerStep)));
                if (!keys.is_valid()) throw nb::python_error();
                guarded(self, gui, [&] { return gui.attr("write")(keys, "interval"_a = kTypeInterval); });
            }
            return nb::none();
        });
        co_return;
    }
    bool mac = environment_of(self) == "mac";
    co_await run_op(self, gui, "Unicode paste",
                    [self, gui, text, mac]() -> nb::object { return paste_through_clipboard(self, gui, text, mac); });
}

rt::Task<> keypress(nb::object self, nb::object keys) {
    rt::Local gui = desktop_of(self);
    if (presses_through_x(gui)) {
        // By keysym, as the kit's vocabulary resolved them, as on the remote desktops.
        auto resolved = std::make_shared<std::vector<arguments::ResolvedKey>>(arguments::resolve_keys(keys));
        co_await run_op(self, gui, "keypress", [self, gui, resolved]() -> nb::object {
            return guarded(self, gui, [&] { return press_keysyms(gui, *resolved); });
        });
        co_return;
    }
    std::vector<nb::object> names = key_names(gui, keys, environment_of(self));
    if (names.size() == 1) {
        rt::Local name = names[0];
        co_await run_op(self, gui, "keypress", [self, gui, name]() -> nb::object {
            return guarded(self, gui, [&] { return gui.attr("press")(name); });
        });
        co_return;
    }
    nb::list combination;
    for (nb::object& name : names) combination.append(name);
    co_await run_op(self, gui, "hotkey", [self, gui, combination]() -> nb::object {
        return guarded(self, gui, [&] { return gui.attr("hotkey")(*combination); });
    });
}

// ---- the module ----------------------------------------------------------------------------------

void init(nb::module_ m) {
    m.attr("__doc__") = "The host's own desktop as a sandbox, through PyAutoGUI and pyperclip.";
    rt::import_submodule("errors");
    nb::handle base = rt::import_submodule("sandbox.base").attr("BaseSandbox");

    rt::def(
        m, "_host_environment", "", [] { return rt::str_of(host_environment()); },
        rt::doc("The host's family: \"windows\", \"mac\" or \"linux\"."));
    rt::def(m, "_require_macos_screen_recording", "", &require_macos_screen_recording);
    rt::def(m, "_capture_png", "desktop", &capture_png, rt::doc("The PNG bytes of one capture of the screen."));
    capture_png_function = m.attr("_capture_png");
    rt::def(m, "_normalise_key", "key, environment", &normalise_key,
            rt::doc("The input library's name for a key name of the sandbox contract."));
    host_lock_class = define_host_claim(m);

    rt::ClassBuilder b("LocalDesktopSandbox", m);
    b.base(base);
    b.doc(
        "The active desktop session of the machine running the kit. No isolation: selecting it hands the "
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

}  // namespace

}  // namespace tolva::cu::sandbox_local

TOLVA_SUBMODULE("sandbox.local", tolva::cu::sandbox_local::init);
