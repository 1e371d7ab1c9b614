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
//    the next operation never overlaps input still being sent.
//  - Nothing malformed reaches the screen, and nothing is reported done that did not happen:
//    arguments are checked before any input, key names the library does not know are refused
//    (it would ignore them silently, _keys.cpp), text it cannot type is refused, a Unicode paste
//    waits for the clipboard to hold the text before pasting, and input is never retried, because
//    a failed input call may already have reached the screen and cannot be told apart from one
//    that did not.
//
// Outline: the host; the operation runner; argument checks; LocalDesktopSandbox (life cycle,
// pointer and screen, keyboard and text, host files); the module. The worker side of the input
// library's fail-safe is in _failsafe.cpp.
#include "tolva_computer_use/sandbox/_local.hpp"

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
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

// How long a Unicode paste waits for the clipboard to hold its text before giving up without
// pasting, and how long it leaves the pasted text there before putting back what it replaced:
// the application fetches the clipboard after it has read the paste keys, and nothing reports
// when it has.
constexpr double kClipboardWaitSeconds = 5.0;
constexpr double kPasteSettleSeconds = 0.5;
constexpr double kTypeInterval = 0.01;
constexpr double kDragStepSeconds = 0.05;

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

[[noreturn]] void refuse_input(const std::string& message) {
    rt::raise_instance(err::DesktopError(mask_text(rt::str_of(message))));
}

std::string describe(nb::handle v) {
    if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr())) return rt::safe_repr(v);
    if (v.is_none()) return "None";
    return "a value of type " + rt::type_name_of(v);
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

nb::bytes capture_png(nb::object desktop) {
    nb::object image = desktop.attr("screenshot")();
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
struct JobState {
    bool abandoned = false;
    bool started = false;
    bool finished = false;
};

void release_lock(nb::handle lock) { lock.attr("release")(); }

// Every failure of a call on the desktop is a DesktopError of its operation, raised from it, the
// kit's own errors included (a paste without pyperclip is a failed paste).
struct DesktopFailure {
    std::string operation;
    nb::object operator()(nb::handle exc) const { return translate_error(exc, operation, err::DesktopError); }
};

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
    auto done = co_await rt::capture(rt::translating(DesktopFailure{"local." + operation}, std::move(pending)));
    if (done.cancelled()) {
        state->abandoned = true;
        if (!state->started || state->finished) release_lock(lock);
    } else {
        release_lock(lock);
    }
    co_return std::move(done.value());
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

// The drag's path as (x, y) pairs. Every point is read and checked before the button goes down,
// so a malformed path never leaves a half-made gesture on the screen.
nb::list drag_points(nb::handle path) {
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
    return points;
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

// Whatever fails after the claim fails provisioning as one "could not be initialized", raised
// from its own failure.
nb::object init_failure(nb::handle exc) {
    return translate_error(exc, "local.provision", err::SandboxProvisionError, rt::str_of(kInitFailed));
}

// Provisioning's steps after the claim.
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
    logger.warning("local_desktop_provisioned", "environment"_a = self.attr("_environment"), "isolation"_a = "none");
}

rt::Task<> provision(nb::object self) {
    if (!self.attr("_pyautogui").is_none()) co_return;
    require_host_preflight(self);
    nb::object ownership = self.attr("_ownership");
    ownership.attr("acquire")();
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

rt::Task<> destroy(nb::object self) {
    nb::object gui = self.attr("_pyautogui");
    // Held back until destroy has finished: a cancelled release still gives the host back.
    std::exception_ptr cancelled;
    if (!gui.is_none() && rt::truthy(self.attr("_button_held"))) {
        // A button left pressed by left_mouse_down would stay pressed on the host after the
        // provider is gone; release it, without letting a failure stop the rest of destroy.
        auto released = co_await rt::capture(
            run_op(self, "mouse up", [self, gui]() -> nb::object { return button_up(self, gui); }));
        if (released.cancelled()) {
            cancelled = released.error();
        } else if (!released) {
            logger.warning("local_mouse_release_failed", "error_type"_a = rt::type_name_of(released.exception()));
        }
    }
    self.attr("_pyautogui") = nb::none();
    self.attr("_button_held") = false;
    self.attr("_failsafe_corner") = nb::none();
    self.attr("_ownership").attr("release")();
    logger.info("local_desktop_released");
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
    nb::list points = drag_points(path);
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
            logger.warning("local_clipboard_restore_failed", "error_type"_a = "TimeoutError");
        }
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        // The text is on the screen: reporting the paste as failed would have it typed again.
        logger.warning("local_clipboard_restore_failed", "error_type"_a = rt::type_name_of(e.value()));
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
        co_await run_op(self, "keypress", [self, gui, name]() -> nb::object {
            return guarded(self, gui, [&] { return gui.attr("press")(name); });
        });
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
        rt::raise(err::DesktopError, kPathsMustBeAbsolute);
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

// ---- the module ----------------------------------------------------------------------------------

void init(nb::module_ m) {
    m.attr("__doc__") = "The host's own desktop as a sandbox, through PyAutoGUI and pyperclip.";
    rt::import_submodule("errors");
    nb::handle base = rt::import_submodule("sandbox.base").attr("BaseSandbox");

    rt::def(m, "_host_environment", "", [] { return rt::str_of(host_environment()); },
            rt::doc("The host's family: \"windows\", \"mac\" or \"linux\"."));
    rt::def(m, "_require_macos_screen_recording", "", &require_macos_screen_recording);
    rt::def(m, "_capture_png", "desktop", &capture_png, rt::doc("The PNG bytes of one capture of the screen."));
    capture_png_function = m.attr("_capture_png");
    rt::def(m, "_normalise_key", "key, environment", &normalise_key,
            rt::doc("The input library's name for a key name of the sandbox contract."));
    host_lock_class = define_host_claim(m);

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

}  // namespace

}  // namespace tolva::cu::sandbox_local

TOLVA_SUBMODULE("sandbox.local", tolva::cu::sandbox_local::init);
