// The desktop actions of E2BSandbox, its text entry, files, commands and cursor query. Each maps its
// arguments onto calls of the SDK handle, run on the instance's pool (run_action); a failure of the
// service is a DesktopError, as for every desktop; nothing is retried here.
//
// The SDK writes the values it is given into shell command lines inside the sandbox (xdotool with
// the coordinates, the key names, the wheel notches) without quoting them, so only decimal
// integers and key names made of characters a shell leaves alone reach it; anything else is
// refused before any call. Typed text never appears on a command line at all: a process of the
// sandbox can read every command line, and the text may hold a secret. It travels in the
// environment of the command that types it (readable only by its own user), as Base64.
#include "tolva_computer_use/sandbox/_e2b.hpp"
#include "tolva_computer_use/sandbox/_x_buttons.hpp"
#include "tolva_computer_use/sandbox/_x_typing.hpp"

#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_e2b {

namespace {

constexpr const char* kTypingFailed =
    "Typing into the E2B desktop failed. Check that the template has xclip and xdotool on PATH, then run the "
    "task again.";

// The exit status by which a typing script says that it typed nothing (a tool it needs is missing,
// or the clipboard never took the text): only then may the other path type the text.
constexpr long kTypedNothing = 69;
// The exit status by which the clipboard script says that no window fetched the text after ctrl+v:
// nothing was pasted, and the keyboard path types the text.
constexpr long kNotTaken = 70;

constexpr const char* kNoWindowTook =
    "No window took the text to paste: none fetched it from the clipboard within 5 seconds of ctrl+v, and the "
    "keyboard path typed nothing either. Check that the template has xdotool on PATH, then run the task again.";
// The variable that carries the text to type, Base64 of its UTF-8 bytes.
constexpr const char* kTextVariable = "TOLVACU_TYPED_TEXT";

// Types the text's runs with xdotool, each read from its standard input, with Return or Tab between
// them for its line ends and tabs (_arguments.hpp), once the keysyms of the text that the keyboard
// map lacks are bound (_x_typing.hpp).
const std::string kKeyboardScript =
    std::string("export DISPLAY=:0; "
                "{ command -v xdotool && command -v base64; } >/dev/null 2>&1 || exit 69; ") +
    sandbox_x::kBindKeysymsScript + arguments::typed_runs_script("--delay 10 ");

// Puts the text on the clipboard, waits until the clipboard holds it (the new owner can be slow to
// take over, and a paste before that inserts the old content), pastes it with ctrl+v and takes it
// off the clipboard again once the application has fetched it, so that a secret does not stay
// there: what the clipboard held before is put back on it (by an xclip of its own, in the
// background, as the host does), and a clipboard that nobody served is left so. xclip writes the
// number of the request it waits for next each time it has served one; the
// read that found the text was served by it too, and is waited for first. After the keys, the
// script waits up to five seconds for a window to fetch the text, then, once one has, until half
// a second passes without another request (Chromium and GTK programs ask more than once and insert
// the answer to a later request), at most two seconds. When no window has fetched the text by
// then, none took it (a terminal reads ctrl+v as "insert the next key literally"): the text comes
// off the clipboard and the script says so by its exit status, so that the keyboard path types it.
constexpr const char* kClipboardScript =
    "export DISPLAY=:0; "
    "{ command -v xclip && command -v xdotool && command -v base64; } >/dev/null 2>&1 || exit 69; "
    "served=$(mktemp) || exit 69; "
    "previous=$(xclip -selection clipboard -o 2>/dev/null | base64 -w 0); "
    "printf %s \"$TOLVACU_TYPED_TEXT\" | base64 -d | "
    "xclip -selection clipboard -in -verbose >/dev/null 2>\"$served\" & "
    "serving=$!; tries=0; "
    "done_serving() { "
    "if [ -n \"$previous\" ]; then "
    "printf %s \"$previous\" | base64 -d | xclip -selection clipboard -in >/dev/null 2>&1; tries=0; "
    "until [ \"$(xclip -selection clipboard -o 2>/dev/null | base64 -w 0)\" = \"$previous\" ] || "
    "[ \"$tries\" -ge 200 ]; do tries=$((tries + 1)); sleep 0.01; done; fi; "
    "kill \"$serving\" 2>/dev/null; rm -f \"$served\"; }; "
    "until [ \"$(xclip -selection clipboard -o 2>/dev/null | base64 -w 0)\" = \"$TOLVACU_TYPED_TEXT\" ]; do "
    "tries=$((tries + 1)); "
    "if [ \"$tries\" -ge 500 ] || ! kill -0 \"$serving\" 2>/dev/null; then done_serving; exit 69; fi; "
    "sleep 0.01; done; "
    "requests() { grep -c \"request number\" \"$served\"; }; "
    "tries=0; while [ \"$(requests)\" -lt 2 ] && [ \"$tries\" -lt 100 ]; do tries=$((tries + 1)); sleep 0.01; done; "
    "before=$(requests); "
    "xdotool key --clearmodifiers ctrl+v || { pasted=$?; done_serving; exit $pasted; }; "
    "tries=0; while [ \"$(requests)\" -le \"$before\" ] && [ \"$tries\" -lt 50 ] && kill -0 \"$serving\" 2>/dev/null; "
    "do tries=$((tries + 1)); sleep 0.1; done; "
    "if [ \"$(requests)\" -le \"$before\" ]; then done_serving; exit 70; fi; "
    "tries=0; seen=; while [ \"$(requests)\" != \"$seen\" ] && [ \"$tries\" -lt 4 ]; do "
    "seen=$(requests); tries=$((tries + 1)); sleep 0.5; done; "
    "done_serving; exit 0";

// How long a typing command may run: the keyboard path types a character every 10 ms.
double typing_time_limit(size_t characters) { return 60.0 + static_cast<double>(characters) * 0.05; }

// ---- arguments ---------------------------------------------------------------------------------------

// A pixel coordinate as the decimal integer the command takes (_arguments.hpp), held within what X
// carries (_x_buttons.hpp).
nb::object pixel(nb::handle v, const char* name, const char* operation) { return sandbox_x::x_pixel(v, name, operation); }

// ---- actions -----------------------------------------------------------------------------------------

// An SDK call of a desktop action, a file or a command: a failure of it (the service answering
// 500, a cut answer, a command's error) is the kit's DesktopError for `operation`, from the original.
rt::Task<nb::object> run_action(nb::object self, nb::object call, std::string operation) {
    ExtraSecretValues masked(own_secrets(self));
    co_return co_await raising_as(err::DesktopError, std::move(operation), run_on_pool(self, call));
}

rt::Task<nb::object> get_environment(nb::object) { co_return nb::str("linux"); }

rt::Task<nb::object> get_current_url(nb::object) { co_return nb::str(""); }

rt::Task<nb::object> get_dimensions(nb::object self) {
    rt::Local handle = live_handle(self);
    rt::Local size = co_await run_action(self, handle.attr("get_screen_size"), "e2b.get_dimensions");
    trace("get_screen_size", {{"result", size}});
    co_return std::move(size);
}

rt::Task<nb::object> screenshot(nb::object self, nb::object /*text: an annotation no provider uses*/) {
    rt::Local handle = live_handle(self);
    trace("screenshot");
    rt::Local png = co_await run_action(self, handle.attr("screenshot"), "e2b.screenshot");
    co_return checked_screenshot(self, png);
}

// Puts the pointer at a point with xdotool's plain move. The SDK's own move waits for the pointer to
// move (--sync), and when the pointer already stands at the point no motion ever comes: the action
// hangs until xdotool gives up, a quarter of a minute later. Its clicks also skip their move when a
// coordinate is 0. The move is done when the command ends: xdotool leaves the display only once
// the server has handled its requests.
rt::Task<> move_pointer(nb::object self, nb::object x, nb::object y) {
    rt::Local handle = live_handle(self);
    std::string command = "DISPLAY=:0 xdotool mousemove " + rt::utf8(nb::str(x)) + " " + rt::utf8(nb::str(y));
    rt::Local call = bound(handle.attr("commands").attr("run"), command);
    co_await run_action(self, call, "e2b.move");
}

// One SDK button call at a point: the move, then the call where the pointer is.
rt::Task<> at_point(nb::object self, const char* method, nb::object x, nb::object y) {
    co_await move_pointer(self, x, y);
    rt::Local handle = live_handle(self);
    co_await run_action(self, handle.attr(method), std::string("e2b.") + method);
}

rt::Task<> click(nb::object self, nb::object x, nb::object y, nb::object button) {
    int number = arguments::button_number(button);
    rt::Local px = pixel(x, "x", "click");
    rt::Local py = pixel(y, "y", "click");
    rt::Local handle = live_handle(self);
    trace("click", {{"x", px}, {"y", py}, {"button", rt::str_of(arguments::button_name(number))}});
    if (number == 8 || number == 9) {
        // The SDK clicks only the three main buttons; the side ones are X buttons 8 and 9.
        co_await move_pointer(self, px, py);
        rt::Local call =
            bound(handle.attr("commands").attr("run"), "DISPLAY=:0 xdotool click " + std::to_string(number));
        co_await run_action(self, call, "e2b.click");
        co_return;
    }
    co_await at_point(self, number == 3 ? "right_click" : number == 2 ? "middle_click" : "left_click", px, py);
}

rt::Task<> double_click(nb::object self, nb::object x, nb::object y) {
    rt::Local px = pixel(x, "x", "double_click");
    rt::Local py = pixel(y, "y", "double_click");
    live_handle(self);
    trace("double_click", {{"x", px}, {"y", py}});
    co_await at_point(self, "double_click", px, py);
}

rt::Task<> right_click(nb::object self, nb::object x, nb::object y) {
    rt::Local px = pixel(x, "x", "right_click");
    rt::Local py = pixel(y, "y", "right_click");
    live_handle(self);
    trace("right_click", {{"x", px}, {"y", py}});
    co_await at_point(self, "right_click", px, py);
}

rt::Task<> move(nb::object self, nb::object x, nb::object y) {
    rt::Local px = pixel(x, "x", "move");
    rt::Local py = pixel(y, "y", "move");
    live_handle(self);
    trace("move", {{"x", px}, {"y", py}});
    co_await move_pointer(self, px, py);
}

rt::Task<> scroll(nb::object self, nb::object x, nb::object y, nb::object scroll_x, nb::object scroll_y) {
    rt::Local px = pixel(x, "x", "scroll");
    rt::Local py = pixel(y, "y", "scroll");
    long long horizontal_notches = arguments::wheel_notches(scroll_x, "scroll_x");
    long long vertical_notches = arguments::wheel_notches(scroll_y, "scroll_y");
    rt::Local handle = live_handle(self);
    trace("scroll", {{"x", px}, {"y", py}, {"scroll_x", scroll_x}, {"scroll_y", scroll_y}});
    co_await move_pointer(self, px, py);
    // Not the SDK's scroll: it cannot space the clicks (_x_buttons.hpp), vertical ones first.
    for (bool horizontal : {false, true}) {
        long long notches = horizontal ? horizontal_notches : vertical_notches;
        if (notches == 0) continue;
        trace("scroll→e2b", {{"axis", nb::str(horizontal ? "horizontal" : "vertical")}, {"notches", nb::int_(notches)}});
        rt::Local call = bound(handle.attr("commands").attr("run"),
                               "DISPLAY=:0 xdotool " + sandbox_x::wheel_clicks(notches, horizontal));
        co_await run_action(self, call, "e2b.scroll");
    }
}

rt::Task<> keypress(nb::object self, nb::object keys) {
    // The kit's vocabulary decides what each name presses, never the SDK's own key map: its names
    // differ from the host's and from OpenSandbox's.
    std::vector<arguments::ResolvedKey> resolved = arguments::resolve_keys(keys);
    nb::list pressed;
    for (const arguments::ResolvedKey& key : resolved) pressed.append(rt::str_of(key.keysym_name));
    rt::Local handle = live_handle(self);
    trace("keypress", {{"keys", pressed}});
    // Keysym names only (letters, digits and "_") reach the command line. A desktop whose X knows
    // fewer is still not taken at its word: xdotool skips a name it does not know and ends as if
    // it had pressed it.
    nb::dict environment;
    environment[sandbox_x::kKeysymsVariable] = rt::str_of(arguments::keysym_words(resolved));
    rt::Local call = bound(handle.attr("commands").attr("run"),
                           std::string("export DISPLAY=:0; ") +
                               sandbox_x::press_keys_script(arguments::xdotool_chord(resolved)),
                           "envs"_a = environment);
    rt::Local result = co_await run_action(self, call, "e2b.keypress");
    std::string said = rt::utf8(nb::str(nb::getattr(result, "stderr", nb::str(""))));
    if (said.find("No such key name") != std::string::npos) arguments::refuse_unknown_key(keys);
}

// Every point is checked (_arguments.hpp) and visited (_x_buttons.hpp). A path of one point presses
// and releases the button there, as on every provider.
rt::Task<> drag(nb::object self, nb::object path) {
    nb::list points = arguments::drag_points(path);
    if (nb::len(points) == 0) co_return;
    std::string words;
    for (nb::handle p : points) {
        words += (words.empty() ? "" : " ") + rt::utf8(nb::str(pixel(p[0], "x", "drag"))) + " " +
                 rt::utf8(nb::str(pixel(p[1], "y", "drag")));
    }
    rt::Local handle = live_handle(self);
    trace("drag", {{"points", nb::int_(nb::len(points))}});
    rt::Local call = bound(handle.attr("commands").attr("run"),
                           "DISPLAY=:0 " + sandbox_x::drag_command(words, nb::len(points)),
                           "timeout"_a = 60 + sandbox_x::kDragFollowSeconds + nb::len(points) / 100);
    co_await run_action(self, call, "e2b.drag");
}

rt::Task<> wait(nb::object, nb::object ms) {
    double seconds = arguments::wait_seconds(ms);
    trace("wait", {{"ms", ms}});
    if (seconds > 0) co_await rt::sleep(seconds);
}

rt::Task<> mouse_button(nb::object self, const char* operation, const char* method, nb::object x, nb::object y) {
    bool at_point_given = !x.is_none() && !y.is_none();
    rt::Local px = x.is_none() ? x : pixel(x, "x", operation);
    rt::Local py = y.is_none() ? y : pixel(y, "y", operation);
    rt::Local handle = live_handle(self);
    trace(operation, {{"x", px}, {"y", py}});
    if (at_point_given) co_await move_pointer(self, px, py);
    rt::Local call = bound(handle.attr(method), "left");
    co_await run_action(self, call, std::string("e2b.") + operation);
}

rt::Task<> left_mouse_down(nb::object self, nb::object x, nb::object y) {
    co_await mouse_button(self, "left_mouse_down", "mouse_press", x, y);
}

rt::Task<> left_mouse_up(nb::object self, nb::object x, nb::object y) {
    co_await mouse_button(self, "left_mouse_up", "mouse_release", x, y);
}

// ---- text entry --------------------------------------------------------------------------------------

bool is_ascii(std::string_view utf8) {
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Runs one typing script with the text in its environment.
rt::Task<> run_typing_script(nb::object self, nb::object handle, const char* script, nb::object encoded,
                             nb::object keysyms, nb::object runs, size_t characters) {
    nb::dict environment;
    environment[kTextVariable] = encoded;
    environment[sandbox_x::kKeysymsVariable] = keysyms;
    environment[arguments::kTypedRunsVariable] = runs;
    rt::Local call = bound(handle.attr("commands").attr("run"), script, "envs"_a = environment,
                           "timeout"_a = typing_time_limit(characters));
    co_await run_on_pool(self, call);
}

// Whether a failed typing script ended with `code`, its word for what it did.
bool exited_with(nb::handle exc, long code) {
    auto exit_code = rt::try_import_attr("e2b", "CommandExitException");
    if (!exit_code || !rt::is_instance(exc, *exit_code)) return false;
    nb::object status = nb::getattr(exc, "exit_code", nb::none());
    return PyLong_Check(status.ptr()) && rt::compare(status, nb::int_(code), Py_EQ);
}

// Whether a failed typing script typed nothing for sure: it said so by its exit status.
bool typed_nothing(nb::handle exc) { return exited_with(exc, kTypedNothing) || exited_with(exc, kNotTaken); }

// ASCII goes to the keyboard first and the clipboard second; anything else the other way round,
// since the keyboard path cannot be relied on for characters outside the keymap. The second path
// runs only when the first typed nothing: a failure after the first began may already have typed
// some of the text, and typing it again would leave it twice in the field.
rt::Task<> type_with_fallback(nb::object self, nb::object text) {
    rt::Local handle = live_handle(self);
    rt::Utf8 utf8 = rt::utf8_view(text);
    bool ascii = is_ascii(utf8.view);
    size_t characters = static_cast<size_t>(PyUnicode_GetLength(text.ptr()));
    nb::bytes raw(utf8.view.data(), utf8.view.size());
    rt::Local encoded = rt::b64encode(raw);
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    nb::object keysyms = nb::str(sandbox_x::keysyms_of(text, 0, length).c_str());
    rt::Local runs = rt::str_of(arguments::typed_runs_variable(text, 0, length));
    const char* first = ascii ? kKeyboardScript.c_str() : kClipboardScript;
    const char* second = ascii ? kClipboardScript : kKeyboardScript.c_str();
    auto typed = co_await rt::attempt(run_typing_script(self, handle, first, encoded, keysyms, runs, characters));
    if (typed) co_return;
    nb::object exc = typed.exception();
    if (!typed_nothing(exc)) typed.rethrow();
    trace("type_fallback",
          {{"characters", nb::int_(characters)}, {"error_type", nb::str(rt::type_name_of(exc).c_str())}});
    bool not_taken = exited_with(exc, kNotTaken);
    auto retyped = co_await rt::attempt(run_typing_script(self, handle, second, encoded, keysyms, runs, characters));
    if (retyped) co_return;
    nb::object again = retyped.exception();
    // The text went nowhere: the clipboard's, because no window fetched it, and the other path's
    // because it typed nothing.
    if (exited_with(again, kNotTaken) || (not_taken && exited_with(again, kTypedNothing))) {
        nb::object error = translate_error(again, "e2b.type", err::DesktopError, nb::str(kNoWindowTook));
        rt::raise_instance(error);
    }
    retyped.rethrow();
}

rt::Task<> type(nb::object self, nb::object text) {
    ExtraSecretValues masked(own_secrets(self));
    arguments::require_typeable_text(text);
    nb::int_ characters(PyUnicode_GetLength(text.ptr()));
    // Refused at once, in its own words, from another loop: typing translates what fails below.
    refuse_if_unusable(self, err::DesktopError);
    bool ascii = is_ascii(rt::utf8_view(text).view);
    trace("type", {{"characters", characters}, {"ascii", nb::bool_(ascii)}});
    auto typed = co_await rt::attempt(type_with_fallback(self, text));
    if (typed) co_return;
    nb::object exc = typed.exception();
    // Raised without the cause: the failure quotes the command and its output, which the error's
    // debug information already carries, masked. The refusal of a text that no window took keeps
    // its words.
    bool own = rt::is_instance(exc, err::DesktopError) && rt::equals(exc.attr("message"), kNoWindowTook);
    nb::object error = own ? exc : translate_error(exc, "e2b.type", err::DesktopError, nb::str(kTypingFailed));
    PyException_SetContext(error.ptr(), nullptr);
    PyException_SetCause(error.ptr(), nullptr);
    rt::raise_instance(error);
}

// ---- files, commands and the cursor ------------------------------------------------------------------

// On a worker: the file's bytes, up to the bound (base.hpp). The size the service gives is asked
// first; the read is cut once it has passed the bound, since a file may grow meanwhile. A streamed
// read has no deadline of its own unless given one: `timeout` is the connection's request timeout,
// which bounds every other request of the sandbox.
nb::object read_bounded(nb::handle files, nb::handle path, long long bound, nb::handle timeout) {
    BoundedRead content(bound);
    content.stated(rt::attr_or_none(files.attr("get_info")(path), "size"));
    nb::object stream = files.attr("read")(path, "format"_a = "stream", "request_timeout"_a = timeout);
    std::exception_ptr failure;
    try {
        for (nb::handle chunk : stream) content.add(chunk);
    } catch (...) {
        failure = std::current_exception();
    }
    // The rest of a cut read is never fetched: the connection goes. A close that fails after the
    // read did leaves the read's failure the one raised.
    if (!failure) {
        stream.attr("close")();
    } else {
        try {
            stream.attr("close")();
        } catch (nb::python_error&) {
        }
        std::rethrow_exception(failure);
    }
    return content.take();
}

rt::Task<nb::object> read_file(nb::object self, nb::object given) {
    rt::Local path = arguments::file_path(given, "read_file", arguments::FileSystem::Sandbox);
    rt::Local handle = live_handle(self);
    trace("read_file", {{"path", path}});
    {
        // Regular files only, as on every provider (_arguments.hpp): the service's own file
        // information tells a directory from a file, and nothing more (a device reads as a file).
        nb::dict envs;
        envs[arguments::kFileKindVariable] = path;
        rt::Local asking = bound(handle.attr("commands").attr("run"), arguments::kFileKindScript, "envs"_a = envs);
        rt::Local said = co_await run_action(self, asking, "e2b.read_file");
        if (const char* kind = arguments::file_kind_of_stat(rt::utf8(nb::str(rt::attr_or_none(said, "stdout"))))) {
            arguments::refuse_file_kind(kind);
        }
    }
    long long bound = read_file_limit(self);
    rt::Local files = handle.attr("files");
    rt::Local timeout = rt::attr_or_none(rt::attr_or_none(handle, "connection_config"), "request_timeout");
    rt::Local call = nb::cpp_function([files = nb::object(files), path = nb::object(path), bound,
                                       timeout = nb::object(timeout)]() {
        return read_bounded(files, path, bound, timeout);
    });
    co_return co_await run_action(self, call, "e2b.read_file");
}

// The service makes a missing parent directory, as every provider does.
rt::Task<> write_file(nb::object self, nb::object given, nb::object data) {
    rt::Local path = arguments::file_path(given, "write_file", arguments::FileSystem::Sandbox);
    rt::Local bytes = arguments::file_data(data);
    rt::Local handle = live_handle(self);
    trace("write_file", {{"path", path}, {"size", nb::int_(PyBytes_GET_SIZE(bytes.ptr()))}});
    rt::Local call = bound(handle.attr("files").attr("write"), path, bytes);
    co_await run_action(self, call, "e2b.write_file");
}

rt::Task<nb::object> run_command(nb::object self, nb::object cmd) {
    ExtraSecretValues masked(own_secrets(self));
    rt::Local handle = live_handle(self);
    trace("run_command", {{"cmd", cmd}});
    rt::Local call = bound(handle.attr("commands").attr("run"), cmd);
    rt::Local result = co_await run_action(self, call, "e2b.run_command");
    if (result.is_none()) co_return nb::str("");
    co_return nb::str(result);
}

rt::Task<nb::object> get_cursor_position(nb::object self) {
    rt::Local handle = live_handle(self);
    trace("get_cursor_position");
    rt::Local where = co_await run_action(self, handle.attr("get_cursor_position"), "e2b.get_cursor_position");
    if ((PyList_Check(where.ptr()) || PyTuple_Check(where.ptr())) && nb::len(where) >= 2) {
        nb::handle as_int = rt::cached_import("builtins", "int");
        co_return nb::make_tuple(as_int(where[0]), as_int(where[1]));
    }
    co_return nb::make_tuple(0, 0);
}

}  // namespace

void define_actions(rt::ClassBuilder& b) {
    b.def("get_environment", "self", &get_environment);
    b.def("get_dimensions", "self", &get_dimensions);
    b.def("screenshot", "self, text=None", &screenshot);
    b.def("click", "self, x, y, button='left'", &click);
    b.def("double_click", "self, x, y", &double_click);
    b.def("right_click", "self, x, y", &right_click);
    b.def("move", "self, x, y", &move);
    b.def("scroll", "self, x, y, scroll_x, scroll_y", &scroll);
    b.def("keypress", "self, keys", &keypress);
    b.def("drag", "self, path", &drag);
    b.def("wait", "self, ms=1000", &wait);
    b.def("left_mouse_down", "self, x=None, y=None", &left_mouse_down);
    b.def("left_mouse_up", "self, x=None, y=None", &left_mouse_up);
    b.def("get_current_url", "self", &get_current_url);
    b.def("type", "self, text", &type);
    b.def("_type_with_fallback", "self, text", &type_with_fallback);
    b.def("read_file", "self, path", &read_file);
    b.def("write_file", "self, path, data", &write_file);
    b.def("run_command", "self, cmd", &run_command);
    b.def("get_cursor_position", "self", &get_cursor_position);
}

}  // namespace tolva::cu::sandbox_e2b
