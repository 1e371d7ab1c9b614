// Text outside ASCII reaches the local desktop through the clipboard: the keyboard path cannot
// type it. The copy is confirmed before the paste keys go out (the new clipboard owner can be slow
// to take over, and the paste would then insert the old content), and whatever happens once the
// text is on the clipboard (the keys refused by the fail-safe, a failure, a cancelled caller) the
// clipboard gets back what it held before, so typed secrets do not stay there.
//
// On X a clipboard is a process that serves it. The kit starts the clipboard's programs itself, of
// its own choosing: xclip, else xsel, on X; pbcopy and pbpaste on a Mac; the text always on their
// standard input, never on a command line (which every local user reads in /proc/<pid>/cmdline), and
// with no output streams: an X helper forks into the background and keeps serving until another
// program takes the clipboard, holding the streams it inherited, so that a parent reading the
// program's output would wait for it long after the program has ended. The text to paste is served
// by a child in the foreground, which ends with the paste at the latest, and the content put back by
// one in the background, which serves it as the clipboard did before. pyperclip is left to pick
// nothing: where neither xclip nor xsel is installed it would start KDE's qdbus with the text as an
// argument and the whole environment. Only Windows' clipboard, which pyperclip drives in the process
// itself, goes through pyperclip's own copy and paste (and so does a replacement the application
// installed under pyperclip's name). Without a clipboard program the text is typed with xdotool, or
// the paste is refused.
//
// The application fetches the clipboard only when it gets to the paste keys, which a busy one does
// late: putting the earlier content back before then would have it paste that instead. xclip says
// on its error stream each time it has served a request for the content, so with xclip the content
// is put back once the requests after the paste keys have stopped: a short quiet gap after the
// first one, since Chromium and GTK programs ask more than once and insert the answer to a later
// request. With other clipboards it is put back after a fixed pause.
//
// A window that never fetches the text did not take it: a terminal reads ctrl+v as "insert the next
// key literally", other programs ignore it. Text is never reported typed that no window took: when
// nothing has fetched it by the end of the wait, it is typed with xdotool instead, as on the remote
// desktops (each keysym the keyboard map lacks bound to a spare key first, _x_typing.hpp), and
// where xdotool is not installed the paste fails, saying that no window took the text.
//
// Every program the kit starts here gets the environment without the kit's credentials
// (_child_environment.hpp): every program of the paste, the read of what the clipboard held before
// included.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_child_environment.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/sandbox/_local.hpp"
#include "tolva_computer_use/sandbox/_x_typing.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nb = nanobind;
namespace rt = tolva::rt;
using namespace nb::literals;

namespace tolva::cu::sandbox_local {

namespace {

constexpr const char* kNeedsPyperclip =
    "Typing text outside ASCII on the local desktop needs pyperclip. Install tolva-computer-use[local] and try "
    "again.";

// How long a Unicode paste waits for the clipboard to hold its text before giving up without
// pasting; how long it waits for the application to fetch the pasted text from a helper that
// reports its requests, and how long it leaves the text on a clipboard that does not.
constexpr double kClipboardWaitSeconds = 5.0;
constexpr double kPasteFetchSeconds = 5.0;
constexpr double kPasteSettleSeconds = 0.5;
// Once a window has fetched the text: the quiet gap without another request that ends the wait,
// and the most the wait goes on for further requests.
constexpr double kQuietGapSeconds = 0.5;
constexpr double kMostFetchingSeconds = 2.0;
// How long a helper may take to end once it has been told to.
constexpr double kHelperEndSeconds = 5.0;
// Characters that one xdotool command types: a cancelled caller's typing stops between two.
constexpr Py_ssize_t kCharactersPerCommand = 32;
constexpr double kCommandSeconds = 30.0;

constexpr const char* kNoClipboardProgram =
    "Typing text outside ASCII on the local desktop needs xclip or xsel, which paste it, or xdotool, which types it, "
    "and none is installed. Install xclip and try again.";

constexpr const char* kNoWindowTook =
    "No window took the text to paste: none fetched it from the clipboard within 5 seconds of the paste keys, and "
    "xdotool, which would type it instead, is not installed. Install xdotool, or give the focus to a window that "
    "pastes with Ctrl+V.";

constinit Logger clipboard_logger{"sandbox.local"};

// A clipboard program: its name on PATH, and its command lines. One that `reports` requests
// writes, in the foreground, a line naming the number of the next request it waits for each time it
// has served one. pbcopy serves nothing: it hands the text to the pasteboard and ends.
struct Helper {
    const char* program;
    std::initializer_list<const char*> read;
    std::initializer_list<const char*> serve_foreground;
    std::initializer_list<const char*> serve_background;
    bool reports;
};

const Helper kHelpers[] = {
    {"xclip",
     {"xclip", "-selection", "clipboard", "-o"},
     {"xclip", "-selection", "clipboard", "-verbose"},
     {"xclip", "-selection", "clipboard"},
     true},
    {"xsel",
     {"xsel", "--clipboard", "--output"},
     {"xsel", "--clipboard", "--input", "--nodetach"},
     {"xsel", "--clipboard", "--input"},
     false},
};

const Helper kMacHelper = {"pbcopy", {"pbpaste"}, {"pbcopy"}, {"pbcopy"}, false};


// The clipboard the paste goes through: pyperclip's own only on Windows (or when the application
// put a replacement in its place, which names no choice of pyperclip's), else a program of the
// kit's choosing. `none` when there is no such program.
struct Clipboard {
    const Helper* helper = nullptr;
    bool none = false;
};

Clipboard clipboard_for(nb::handle clipboard, bool mac) {
    if (rt::attr_or_none(clipboard, "determine_clipboard").is_none()) return {};
    if (mac) return {&kMacHelper};
    nb::handle platform = rt::cached_import("sys", "platform");
    if (rt::equals(platform, "win32") || rt::equals(platform, "cygwin")) return {};
    nb::handle which = rt::cached_import("shutil", "which");
    for (const Helper& h : kHelpers) {
        if (!which(h.program).is_none()) return {&h};
    }
    return {nullptr, true};
}

nb::list command(std::initializer_list<const char*> args) {
    nb::list out;
    for (const char* a : args) out.append(nb::str(a));
    return out;
}

nb::object read_clipboard(nb::handle clipboard, const Helper* helper) {
    if (!helper) return clipboard.attr("paste")();
    nb::object done = rt::cached_import("subprocess", "run")(
        command(helper->read), "stdin"_a = rt::cached_import("subprocess", "DEVNULL"),
        "stdout"_a = rt::cached_import("subprocess", "PIPE"), "stderr"_a = rt::cached_import("subprocess", "DEVNULL"),
        "env"_a = child_environment(), "timeout"_a = kClipboardWaitSeconds);
    // An empty clipboard is a failure to xclip, and nothing to us.
    return done.attr("stdout").attr("decode")("utf-8", "replace");
}

// A helper that serves `text`, started with no output streams but, when it `reports`, its error
// stream to the kit; `background` ones fork and live on.
nb::object start_helper(std::initializer_list<const char*> args, nb::handle text, bool background,
                        bool reports = false) {
    nb::handle popen = rt::cached_import("subprocess", "Popen");
    nb::object data = nb::str(text).attr("encode")("utf-8");
    nb::object process = popen(command(args), "stdin"_a = rt::cached_import("subprocess", "PIPE"),
                               "stdout"_a = rt::cached_import("subprocess", "DEVNULL"),
                               "stderr"_a = rt::cached_import("subprocess", reports ? "PIPE" : "DEVNULL"),
                               "close_fds"_a = true, "start_new_session"_a = background,
                               "env"_a = child_environment());
    try {
        if (background) {
            // It reads the text, forks the server and ends.
            process.attr("communicate")(data, "timeout"_a = kHelperEndSeconds);
        } else {
            nb::object in = process.attr("stdin");
            in.attr("write")(data);
            in.attr("close")();
        }
    } catch (...) {
        try {
            process.attr("kill")();
            process.attr("wait")();
        } catch (nb::python_error&) {
        }
        throw;
    }
    return process;
}

// The requests that a reporting helper has served, read from its error stream as it writes them.
class ServedRequests {
public:
    explicit ServedRequests(nb::handle process) : fd_(nb::cast<int>(process.attr("stderr").attr("fileno")())) {}

    // Waits until the helper has served `count` requests, at most `seconds`; whether it has. A
    // helper that ends serves no more.
    bool reach(long count, double seconds) {
        using clock = std::chrono::steady_clock;
        auto deadline = clock::now() + std::chrono::duration<double>(seconds);
        nb::gil_scoped_release unlocked;
        while (served_ < count && open_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) break;
            pollfd ready{fd_, POLLIN, 0};
            int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (n <= 0) continue;
            char chunk[512];
            ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                open_ = false;
                break;
            }
            take(std::string_view(chunk, static_cast<size_t>(got)));
        }
        return served_ >= count;
    }

    // Waits, at most `first` seconds, until the helper has served `count` requests; once it has,
    // until `quiet` seconds pass without another, at most `most` seconds on. Whether it served
    // `count`.
    bool settle(long count, double first, double quiet, double most) {
        if (!reach(count, first)) return false;
        using clock = std::chrono::steady_clock;
        auto end = clock::now() + std::chrono::duration<double>(most);
        while (open_) {
            double left = std::chrono::duration<double>(end - clock::now()).count();
            if (left <= 0) break;
            long before = served_;
            if (!reach(before + 1, std::min(quiet, left))) break;
        }
        return true;
    }

    long served() const { return served_; }

private:
    // "Waiting for selection request number N": N - 1 requests have been served.
    void take(std::string_view chunk) {
        pending_.append(chunk);
        constexpr std::string_view kMarker = "request number ";
        size_t at;
        while ((at = pending_.find('\n')) != std::string::npos) {
            std::string_view line(pending_.data(), at);
            if (size_t m = line.find(kMarker); m != std::string_view::npos) {
                long next = 0;
                auto digits = line.substr(m + kMarker.size());
                std::from_chars(digits.data(), digits.data() + digits.size(), next);
                served_ = std::max(served_, next - 1);
            }
            pending_.erase(0, at + 1);
        }
        // A line that never ends is not let grow without bound.
        if (pending_.size() > 4096) pending_.clear();
    }

    int fd_;
    bool open_ = true;
    long served_ = 0;
    std::string pending_;
};

// Ends the foreground helper, if the content put back has not already taken the clipboard from it.
void end_helper(nb::handle process) {
    if (process.is_none()) return;
    // Its error stream, if the kit read it, is done with.
    nb::object stream = nb::getattr(process, "stderr", nb::none());
    if (!stream.is_none()) stream.attr("close")();
    if (!process.attr("poll")().is_none()) return;
    process.attr("terminate")();
    try {
        process.attr("wait")("timeout"_a = kHelperEndSeconds);
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(rt::cached_import("subprocess", "TimeoutExpired"))) throw;
    }
    process.attr("kill")();
    process.attr("wait")();
}

// Puts `text` on the clipboard; gives the foreground helper that serves it, or None.
nb::object put_on_clipboard(nb::handle clipboard, const Helper* helper, nb::handle text) {
    if (!helper) {
        clipboard.attr("copy")(text);
        return nb::none();
    }
    return start_helper(helper->serve_foreground, text, false, helper->reports);
}

bool wait_for_clipboard(nb::handle clipboard, const Helper* helper, nb::handle text, bool stoppable) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration<double>(kClipboardWaitSeconds);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (stoppable) next_step();
        if (rt::equals(read_clipboard(clipboard, helper), text)) return true;
        if (clock::now() >= deadline) return false;
        {
            nb::gil_scoped_release unlocked;
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Gives the clipboard back what it held before and ends the helper that served the pasted text.
// Never fails: the text may be on the screen, and reporting the paste as failed would have it
// typed again; what went wrong is logged.
void put_back(nb::handle clipboard, const Helper* helper, nb::handle previous, nb::handle serving) {
    auto warn = [](nb::handle exc) {
        clipboard_logger.warning("local_clipboard_restore_failed", "error_type"_a = rt::type_name_of(exc));
    };
    try {
        // An empty clipboard on X is one that nobody serves: ending the helper leaves it so.
        bool empty = PyUnicode_Check(previous.ptr()) && PyUnicode_GET_LENGTH(previous.ptr()) == 0;
        if (!helper) {
            clipboard.attr("copy")(previous);
        } else if (!empty) {
            start_helper(helper->serve_background, previous, true);
        }
        if ((!helper || !empty) && !wait_for_clipboard(clipboard, helper, previous, false)) {
            clipboard_logger.warning("local_clipboard_restore_failed", "error_type"_a = "TimeoutError");
        }
    } catch (nb::python_error& e) {
        warn(e.value());
    }
    try {
        end_helper(serving);
    } catch (nb::python_error& e) {
        warn(e.value());
    }
}

// Types `text` with xdotool, a few characters a command, each once the keysyms of its characters
// that the keyboard map lacks are bound; the text goes on the command's input, never its command
// line. False, having typed nothing, when xdotool is not installed.
bool type_with_xdotool(nb::handle self, nb::handle gui, nb::handle text) {
    nb::object xdotool = rt::cached_import("shutil", "which")("xdotool");
    if (xdotool.is_none()) return false;
    nb::dict environment = child_environment();
    nb::list args;
    args.append("sh");
    args.append("-c");
    args.append(std::string(sandbox_x::kBindKeysymsScript) + "exec \"$0\" type --delay 10 --clearmodifiers --file -");
    args.append(xdotool);
    nb::object failsafe_check = rt::attr_or_none(gui, "failSafeCheck");
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t at = 0; at < length;) {
        next_step();
        Py_ssize_t end = sandbox_x::command_end(text, at, kCharactersPerCommand);
        environment[sandbox_x::kKeysymsVariable] = rt::str_of(sandbox_x::keysyms_of(text, at, end));
        nb::object piece = nb::steal(PyUnicode_Substring(text.ptr(), at, end));
        if (!piece.is_valid()) throw nb::python_error();
        nb::object input = piece.attr("encode")("utf-8");
        // The person's gesture (the pointer put in a corner) stops this typing as any other input.
        guarded(self, gui, [&] {
            if (!failsafe_check.is_none()) failsafe_check();
            return rt::cached_import("subprocess", "run")(
                args, "input"_a = input, "env"_a = environment, "stdout"_a = rt::cached_import("subprocess", "DEVNULL"),
                "stderr"_a = rt::cached_import("subprocess", "DEVNULL"), "check"_a = true,
                "timeout"_a = kCommandSeconds);
        });
        at = end;
    }
    return true;
}

}  // namespace

nb::object paste_through_clipboard(nb::handle self, nb::handle gui, nb::handle text, bool mac) {
    nb::object clipboard = require_module("pyperclip", kNeedsPyperclip);
    Clipboard chosen = clipboard_for(clipboard, mac);
    if (chosen.none) {
        if (!type_with_xdotool(self, gui, text)) rt::raise(err::DesktopError, kNoClipboardProgram);
        return nb::none();
    }
    const Helper* helper = chosen.helper;
    nb::object previous = read_clipboard(clipboard, helper);
    nb::object serving = put_on_clipboard(clipboard, helper, text);
    std::exception_ptr failure;
    bool fetched = true;
    try {
        if (!wait_for_clipboard(clipboard, helper, text, true)) {
            rt::raise(PyExc_TimeoutError, "the clipboard did not take the text to paste");
        }
        // The read that found the text was served by the helper, unless the clipboard held the
        // text before; requests after the paste keys are counted from what it has served by then.
        std::optional<ServedRequests> requests;
        if (helper && helper->reports && !rt::equals(previous, text)) {
            requests.emplace(serving);
            requests->reach(1, kClipboardWaitSeconds);
        }
        next_step();
        guarded(self, gui, [&] { return gui.attr("hotkey")(mac ? "command" : "ctrl", "v"); });
        if (requests) {
            fetched = requests->settle(requests->served() + 1, kPasteFetchSeconds, kQuietGapSeconds,
                                       kMostFetchingSeconds);
        } else {
            nb::gil_scoped_release unlocked;
            std::this_thread::sleep_for(std::chrono::duration<double>(kPasteSettleSeconds));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    put_back(clipboard, helper, previous, serving);
    if (failure) std::rethrow_exception(failure);
    // Typed only now, with the text off the clipboard: a window that fetches it late gets the
    // earlier content, never the text a second time.
    if (!fetched && !type_with_xdotool(self, gui, text)) rt::raise(err::DesktopError, kNoWindowTook);
    return nb::none();
}

}  // namespace tolva::cu::sandbox_local
