// The OpenSandbox sandbox's views of the desktop (environment, screen size, screenshots) and its
// actions: xdotool commands on the container's display through run_desktop, files through the SDK's
// file service. Values go into commands only as decimal integers, fixed names or one quoted shell
// word, each within its bound (_arguments.hpp); typed text goes into none at all, but into the
// typing command's environment.
#include "tolva_computer_use/sandbox/_opensandbox.hpp"
#include "tolva_computer_use/sandbox/_x_buttons.hpp"
#include "tolva_computer_use/sandbox/_x_typing.hpp"

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/retries.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_opensandbox {

namespace {

constexpr const char* kDesktopModule = "tolva_computer_use.sandbox.opensandbox";
constexpr const char* kNoScreenshotTool =
    "No screenshot tool is available in the sandbox. Build the custom desktop image with scrot installed, then "
    "run the task again.";
constexpr const char* kDisplayNotReady =
    "The sandbox display was not ready for a screenshot after 3 attempts. Run the task again; if it keeps "
    "failing, check that the desktop started.";
constexpr const char* kNoScreenSize =
    "The sandbox's screen size could not be read. Run the task again; if it keeps failing, check that the "
    "desktop started.";

// A pixel coordinate as decimal text (_arguments.hpp): a fraction is truncated toward zero, and one
// past what X carries is held within it (_x_buttons.hpp).
std::string decimal(nb::handle v, const char* name, const char* operation) {
    return rt::utf8(nb::str(sandbox_x::x_pixel(v, name, operation)));
}

// ---- the screen ------------------------------------------------------------------------------------

rt::Task<nb::object> get_environment(nb::object) { co_return nb::str("linux"); }

// The size is read from the display and kept; a size that cannot be read is an error, not a guess.
rt::Task<nb::object> get_dimensions(nb::object self) {
    nb::object cached = self.attr("_dimensions");
    if (!cached.is_none()) co_return cached;
    // Refused in its own words from another loop, not as a size that could not be read.
    refuse_if_unusable(self, err::DesktopError);
    auto read = co_await rt::attempt(run_desktop(self, "xdotool getdisplaygeometry"));
    if (read) {
        std::string text = rt::utf8(read.value());
        std::vector<std::string> fields;
        size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
            size_t end = at;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
            if (end > at) fields.push_back(text.substr(at, end - at));
            at = end;
        }
        auto number = [](const std::string& f) {
            return !f.empty() && f.size() < 7 &&
                   std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (fields.size() == 2 && number(fields[0]) && number(fields[1])) {
            nb::tuple size = nb::make_tuple(std::stoi(fields[0]), std::stoi(fields[1]));
            self.attr("_dimensions") = size;
            co_return size;
        }
    }
    cached = self.attr("_dimensions");
    if (!cached.is_none()) co_return cached;
    nb::object error = err::DesktopError(nb::str(kNoScreenSize));
    if (!read) rt::raise_from(error, read.exception());
    error.attr("debug_info") =
        failure_debug_info(err::DesktopError, "opensandbox.desktop_command", "bad_screen_size", read.value());
    rt::raise_instance(error);
}

// Whether a failed capture command says its tool is not installed: the shell's "command not found"
// for that tool, or the exit status 127 as the whole value of the error record. A "127" elsewhere in
// the output (a number, an address) says nothing.
bool tool_missing(const std::string& detail, const std::string& tool) {
    if (detail.find(tool + ": command not found") != std::string::npos ||
        detail.find(tool + ": not found") != std::string::npos) {
        return true;
    }
    std::string first_line = detail.substr(0, detail.find('\n'));
    size_t colon = first_line.find(": ");
    return colon != std::string::npos && trimmed(first_line.substr(colon + 2)) == "127";
}

// One capture with `tool` into a file of this call's own (two screenshots at once never read each
// other's), read back as Base64 and removed; None when the tool is not installed.
rt::Task<nb::object> screenshot_with_tool(nb::object self, std::string tool) {
    std::string base = rt::utf8(self.attr("_screenshot_tmp"));
    if (base.size() > 4 && base.ends_with(".png")) base.resize(base.size() - 4);
    std::string path = base + "." + rt::utf8(rt::cached_import("uuid", "uuid4")().attr("hex")).substr(0, 8) + ".png";
    std::string capture = tool == "import" ? "import -window root " + path : "scrot -o " + path;
    auto taken = co_await rt::attempt([&]() -> rt::Task<nb::object> {
        co_await run_desktop(self, capture);
        co_return co_await run_desktop(self, "base64 -w 0 " + path + "; status=$?; rm -f " + path + "; exit $status");
    });
    if (taken) co_return std::move(taken.value());
    nb::object exc = taken.exception();
    if (rt::is_instance(exc, err::DesktopError)) {
        std::string detail = failure_detail(exc);
        if (tool_missing(detail, tool) || tool_missing(detail, "base64")) co_return nb::none();
    }
    taken.rethrow();
}

rt::Task<nb::object> screenshot(nb::object self, nb::object /*text: an annotation no provider uses*/) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto shot = co_await rt::attempt([&]() -> rt::Task<nb::object> {
            for (const char* tool : {"scrot", "import"}) {
                rt::Local image = co_await screenshot_with_tool(self, tool);
                if (!image.is_none()) co_return std::move(image);
            }
            rt::raise(err::DesktopError, kNoScreenshotTool);
        });
        if (shot) co_return checked_screenshot_text(self, shot.value());
        nb::object exc = shot.exception();
        if (!rt::is_instance(exc, err::DesktopError) ||
            failure_detail(exc).find("Can't open X display") == std::string::npos) {
            shot.rethrow();
        }
        co_await rt::sleep(2.0);
    }
    rt::raise(err::DesktopError, kDisplayNotReady);
}

// ---- pointer, wheel and keys --------------------------------------------------------------------

// "xdotool mousemove <x> <y>" for a point of `operation`.
std::string move_to(nb::handle x, nb::handle y, const char* operation) {
    return "xdotool mousemove " + decimal(x, "x", operation) + " " + decimal(y, "y", operation);
}

// The button and the point were checked before the retries (see click_checked_first).
rt::Task<> click(nb::object self, nb::object x, nb::object y, nb::object button) {
    int number = arguments::button_number(button);
    co_await run_desktop(self, move_to(x, y, "click") + " click " + std::to_string(number));
}

rt::Task<> double_click(nb::object self, nb::object x, nb::object y) {
    co_await run_desktop(self, move_to(x, y, "double_click") + " click --repeat 2 --delay 100 1");
}

rt::Task<> right_click(nb::object self, nb::object x, nb::object y) {
    co_await run_desktop(self, move_to(x, y, "right_click") + " click 3");
}

rt::Task<> move(nb::object self, nb::object x, nb::object y) { co_await run_desktop(self, move_to(x, y, "move")); }

// The wheel's notches go as one repeated click per axis, vertical ones first, spaced as on E2B
// (_x_buttons.hpp).
rt::Task<> scroll(nb::object self, nb::object x, nb::object y, nb::object scroll_x, nb::object scroll_y) {
    std::string px = decimal(x, "x", "scroll"), py = decimal(y, "y", "scroll");
    // Checked in the order of the arguments, as on every provider.
    long long horizontal = arguments::wheel_notches(scroll_x, "scroll_x");
    long long vertical = arguments::wheel_notches(scroll_y, "scroll_y");
    co_await run_desktop(self, "xdotool mousemove " + px + " " + py);
    if (vertical != 0) co_await run_desktop(self, "xdotool " + sandbox_x::wheel_clicks(vertical, false));
    if (horizontal != 0) co_await run_desktop(self, "xdotool " + sandbox_x::wheel_clicks(horizontal, true));
}

// The keys as `xdotool key` takes them, resolved by the kit's vocabulary (_arguments.hpp): keysym
// names joined by "+". Refuses keys that are no list of key names, past the bound in number, or
// holding a name the vocabulary does not hold.
std::string xdotool_key(nb::handle keys) { return arguments::xdotool_chord(arguments::resolve_keys(keys)); }

// What xdotool says, on its error stream, of a key name it cannot press: an unknown name it skips
// (and ends with status 0, having pressed the rest), a name it cannot read it refuses.
constexpr std::string_view kKeyRejected[] = {"No such key name", "Invalid key sequence"};

// The keys were checked before the retries (see keypress_checked_first). Gives None once the keys
// are pressed, or xdotool's words when it rejected a key name: the refusal is made by the check
// around the retries, which would otherwise send the same keys again.
rt::Task<nb::object> keypress(nb::object self, nb::object keys) {
    std::vector<arguments::ResolvedKey> resolved = arguments::resolve_keys(keys);
    nb::dict envs;
    envs[sandbox_x::kKeysymsVariable] = rt::str_of(arguments::keysym_words(resolved));
    // Keysym names only (letters, digits, "_" and "+") stand in the command.
    std::string command = std::string("sh -c '") + sandbox_x::press_keys_script(arguments::xdotool_chord(resolved)) +
                          " 2>&1; echo \"exit=$?\"'";
    rt::Local said = co_await run_desktop(self, command, false, envs);
    std::string out = rt::utf8(said);
    for (std::string_view words : kKeyRejected) {
        if (out.find(words) != std::string::npos) co_return std::move(said);
    }
    size_t status = out.rfind("exit=");
    if (status == std::string::npos || out.substr(status) != "exit=0") rt::raise_instance(command_failure(said));
    co_return nb::none();
}

// Every point is checked (_arguments.hpp) and visited (_x_buttons.hpp). A path of one point presses
// and releases the button there, as on every provider.
rt::Task<> drag(nb::object self, nb::object path) {
    nb::list points = arguments::drag_points(path);
    if (nb::len(points) == 0) co_return;
    std::string words;
    for (nb::handle p : points) {
        words += (words.empty() ? "" : " ") + decimal(p[0], "x", "drag") + " " + decimal(p[1], "y", "drag");
    }
    co_await run_desktop(self, sandbox_x::drag_command(words, nb::len(points)));
}

rt::Task<> wait(nb::object, nb::object ms) {
    double seconds = arguments::wait_seconds(ms);
    if (seconds > 0) co_await rt::sleep(seconds);
}

rt::Task<> mouse_button(nb::object self, nb::object x, nb::object y, const char* operation, const char* command) {
    if (!x.is_none()) decimal(x, "x", operation);
    if (!y.is_none()) decimal(y, "y", operation);
    if (!x.is_none() && !y.is_none()) co_await run_desktop(self, move_to(x, y, operation));
    co_await run_desktop(self, command);
}

rt::Task<> left_mouse_down(nb::object self, nb::object x, nb::object y) {
    co_await mouse_button(self, x, y, "left_mouse_down", "xdotool mousedown 1");
}

rt::Task<> left_mouse_up(nb::object self, nb::object x, nb::object y) {
    co_await mouse_button(self, x, y, "left_mouse_up", "xdotool mouseup 1");
}

rt::Task<nb::object> get_current_url(nb::object) { co_return nb::str(""); }

// ---- text -----------------------------------------------------------------------------------------

// Characters typed by one command: xdotool takes 50 ms a keystroke, and a command must end well within
// the per-request time-out (half of it), so a long text goes in several commands. A command also
// ends before it would need more new key bindings than sandbox_x::kKeysymsPerCommand.
Py_ssize_t chunk_characters(nb::handle self) {
    double timeout = nb::cast<double>(nb::float_(self.attr("_request_timeout")));
    return std::max<Py_ssize_t>(20, static_cast<Py_ssize_t>(timeout * 0.5 / 0.05));
}

// The text never stands on a command line (any process of the container can read those) but travels,
// Base64, in the command's environment, with the keysyms that the command binds before xdotool types
// (_x_typing.hpp). A failed command ends the call: what it typed before it
// failed cannot be told from what it did not, and typing the text again would leave it twice.
rt::Task<> type(nb::object self, nb::object text) {
    arguments::require_typeable_text(text);
    // Refused in its own words from another loop: a failed command below is restated.
    refuse_if_unusable(self, err::DesktopError);
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    Py_ssize_t step = chunk_characters(self);
    auto typed = co_await rt::attempt([&]() -> rt::Task<void> {
        Py_ssize_t at = 0;
        do {
            Py_ssize_t end = sandbox_x::command_end(text, at, step);
            // A "\r\n" stays in one command: split, it would be two line ends.
            if (end < length && PyUnicode_READ_CHAR(text.ptr(), end - 1) == '\r' &&
                PyUnicode_READ_CHAR(text.ptr(), end) == '\n') {
                ++end;
            }
            nb::dict envs;
            nb::object chunk = nb::steal(PyUnicode_Substring(text.ptr(), at, end));
            if (!chunk.is_valid()) throw nb::python_error();
            rt::Utf8 utf8 = rt::utf8_view(chunk);
            envs[kTextVariable] = rt::b64encode(nb::bytes(utf8.view.data(), utf8.view.size()));
            envs[arguments::kTypedRunsVariable] = rt::str_of(arguments::typed_runs_variable(text, at, end));
            envs[sandbox_x::kKeysymsVariable] = nb::str(sandbox_x::keysyms_of(text, at, end).c_str());
            std::string command = std::string("sh -c '") + sandbox_x::kBindKeysymsScript +
                                  arguments::typed_runs_script("--delay 50 ") + "'";
            co_await run_desktop(self, command, false, envs);
            at = end;
        } while (at < length);
    });
    if (typed) co_return;
    nb::object exc = typed.exception();
    if (!rt::is_instance(exc, err::DesktopError)) typed.rethrow();
    // Raised alone: the failure's own text is in the debug information, masked.
    nb::object error = err::DesktopError(nb::none());
    error.attr("debug_info") = exc.attr("debug_info");
    rt::raise_instance(error);
}

// ---- files and commands --------------------------------------------------------------------------

// The file's bytes, up to the bound (base.hpp): the size the service gives is asked first; the read
// streams, and is cut once it has passed the bound (a file may grow meanwhile).
rt::Task<nb::object> read_bounded(nb::object self, nb::object path, long long bound) {
    {
        // Regular files only, as on every provider (_arguments.hpp), asked of the sandbox first.
        nb::dict envs;
        envs[arguments::kFileKindVariable] = path;
        rt::Local said = co_await run_raw(self, arguments::kFileKindScript, false, envs);
        if (const char* kind = arguments::file_kind_of_stat(rt::utf8(said))) arguments::refuse_file_kind(kind);
    }
    rt::Local files = self.attr("_sandbox").attr("files");
    nb::list paths;
    paths.append(path);
    rt::Local asking = files.attr("get_file_info")(paths);
    rt::Local infos = co_await asking;
    // Its bytes hold no object: a plain local across the awaits.
    BoundedRead content(bound);
    {
        nb::object info = PyDict_Check(infos.ptr()) ? rt::item_or_invalid(infos, path) : nb::object();
        content.stated(info.is_valid() ? rt::attr_or_none(info, "size") : nb::none());
    }
    rt::Local opening = files.attr("read_bytes_stream")(path);
    rt::Local chunks = co_await opening;
    // Captured, cancellation too: a cancelled read still closes its response.
    auto stream_loop = [&]() -> rt::Task<void> {
        for (;;) {
            rt::Local next = chunks.attr("__anext__")();
            auto chunk = co_await rt::attempt(std::move(next));
            if (!chunk) {
                if (rt::is_instance(chunk.exception(), PyExc_StopAsyncIteration)) co_return;
                chunk.rethrow();
            }
            content.add(chunk.value());
        }
    };
    auto streamed = co_await rt::capture(stream_loop());
    // The rest of a cut read is never fetched: the response goes.
    rt::Local closing = chunks.attr("aclose")();
    if (streamed) {
        co_await closing;
    } else {
        // The read's own failure is the one raised; a close cancelled meanwhile still cancels.
        auto closed = co_await rt::capture(nb::object(closing));
        if (!closed && closed.cancelled() && !streamed.cancelled()) closed.rethrow();
        streamed.rethrow();
    }
    co_return content.take();
}

// Whether the server answers that it knows the instance's sandbox no more (404), asked once and
// bounded as every request of the handle; a failure of the question says nothing.
rt::Task<bool> sandbox_unknown(nb::object self) {
    rt::Local handle = self.attr("_sandbox");
    auto asked = co_await rt::attempt(bounded_by_handle(handle, handle.attr("get_info")()));
    if (asked) co_return false;
    auto status = provider_status(asked.exception());
    co_return status && *status == 404;
}

rt::Task<nb::object> read_file(nb::object self, nb::object given) {
    ExtraSecretValues masked(own_secrets(self));
    rt::Local path = arguments::file_path(given, "read_file", arguments::FileSystem::Sandbox);
    refuse_if_unusable(self, err::DesktopError);
    auto read = co_await rt::attempt(read_bounded(self, path, read_file_limit(self)));
    if (read) co_return std::move(read.value());
    nb::object exc = read.exception();
    if (rt::is_instance(exc, err::DesktopError)) read.rethrow();
    rt::Local error = translate_error(exc, "opensandbox.read_file", err::DesktopError);
    // The daemon of a sandbox that has ended answers nothing at all: the server says whether it
    // still knows the sandbox.
    if (operational_failure(exc) && co_await sandbox_unknown(self)) mark_sandbox_ended(error);
    rt::raise_from(error, exc);
}

// The service makes a missing parent directory, as every provider does.
rt::Task<> write_file(nb::object self, nb::object given, nb::object data) {
    ExtraSecretValues masked(own_secrets(self));
    rt::Local path = arguments::file_path(given, "write_file", arguments::FileSystem::Sandbox);
    rt::Local bytes = arguments::file_data(data);
    refuse_if_unusable(self, err::DesktopError);
    auto written = co_await rt::attempt([&]() -> rt::Task<void> {
        rt::Local writing = self.attr("_sandbox").attr("files").attr("write_file")(path, bytes);
        co_await writing;
    });
    if (written) co_return;
    nb::object exc = written.exception();
    rt::raise_from(translate_error(exc, "opensandbox.write_file", err::DesktopError), exc);
}

rt::Task<nb::object> run_command(nb::object self, nb::object cmd) {
    co_return co_await run_desktop(self, rt::utf8(cmd));
}

// ---- input checked before the retries -----------------------------------------------------------
// click and keypress run under the retry policy of desktop actions, which tries an action again
// after any DesktopError: a refusal of the caller's input would be tried again too, and come a
// second late. A wrapper around the policy refuses such input before the first attempt, so the
// policy sees only what the desktop did. Its name, signature and the policy's attributes (`retry`)
// are the method's.

rt::Task<nb::object> click_checked(nb::object method, nb::object self, nb::object x, nb::object y,
                                   nb::object button) {
    (void)arguments::button_number(button);
    (void)move_to(x, y, "click");
    rt::Local clicking = method(self, x, y, button);
    co_return co_await clicking;
}

rt::Task<nb::object> keypress_checked(nb::object method, nb::object self, nb::object keys) {
    (void)xdotool_key(keys);
    rt::Local pressing = method(self, keys);
    rt::Local rejected = co_await pressing;
    // The names were checked first; a desktop whose X knows fewer is still not taken at its word.
    if (!rejected.is_none()) arguments::refuse_unknown_key(keys);
    co_return nb::none();
}

nb::object wrapping(nb::object wrapper, nb::object method) {
    rt::cached_import("functools", "update_wrapper")(wrapper, method);
    return wrapper;
}

nb::object click_checked_first() {
    return nb::cpp_function([](nb::object method) {
        return wrapping(rt::function([method](nb::object self, nb::object x, nb::object y,
                                              nb::object button) { return click_checked(method, self, x, y, button); },
                                     {"click", "click", kDesktopModule}, rt::Sig("self, x, y, button='left'")),
                        method);
    });
}

nb::object keypress_checked_first() {
    return nb::cpp_function([](nb::object method) {
        return wrapping(rt::function([method](nb::object self,
                                              nb::object keys) { return keypress_checked(method, self, keys); },
                                     {"keypress", "keypress", kDesktopModule}, rt::Sig("self, keys")),
                        method);
    });
}

}  // namespace

void define_desktop(rt::ClassBuilder& b) {
    b.def("get_environment", "self", &get_environment);
    b.def("get_dimensions", "self", &get_dimensions);
    b.def("screenshot", "self, text=None", &screenshot);
    b.def("click", "self, x, y, button='left'", &click, rt::decorate(retry_desktop()),
          rt::decorate(click_checked_first()));
    b.def("double_click", "self, x, y", &double_click);
    b.def("right_click", "self, x, y", &right_click);
    b.def("move", "self, x, y", &move);
    b.def("scroll", "self, x, y, scroll_x, scroll_y", &scroll);
    b.def("keypress", "self, keys", &keypress, rt::decorate(retry_desktop()),
          rt::decorate(keypress_checked_first()));
    b.def("type", "self, text", &type);
    b.def("drag", "self, path", &drag);
    b.def("wait", "self, ms=1000", &wait);
    b.def("left_mouse_down", "self, x=None, y=None", &left_mouse_down);
    b.def("left_mouse_up", "self, x=None, y=None", &left_mouse_up);
    b.def("get_current_url", "self", &get_current_url);
    b.def("read_file", "self, path", &read_file);
    b.def("write_file", "self, path, data", &write_file);
    b.def("run_command", "self, cmd", &run_command);
}

}  // namespace tolva::cu::sandbox_opensandbox
