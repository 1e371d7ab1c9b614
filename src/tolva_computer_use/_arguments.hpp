// Checks of what a caller hands the kit's public calls: the client's runs and the Layer 2
// accessors. Each refusal is a TypeError (a value of the wrong kind) or a ValueError (a value out
// of range) whose text names the argument and what it takes, raised before the call claims or
// starts anything; the sandboxes' own actions refuse theirs as the sandbox contract does (below).
// Kit-private; all need the GIL.
#pragma once

#include "runtime/python.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu::arguments {

namespace nb = nanobind;

// The longest time-out, in seconds, that a call or a setting takes: 30 days, far beyond any task,
// and within what every timer the kit starts can hold.
inline constexpr long kMostSeconds = 30L * 24 * 60 * 60;
inline constexpr const char* kMostSecondsText = "2592000 seconds (30 days)";

// A str.
void require_text(nb::handle value, const char* name);

// A task's prompt: a str with more in it than white space. A blank one would run a whole task, on
// a sandbox provisioned for it, with nothing to do.
void require_prompt(nb::handle value, const char* name);

// None, or an int or float (not a bool) above 0, finite and at most kMostSeconds.
void require_seconds_or_none(nb::handle value, const char* name);

// None, or a callable.
void require_callable_or_none(nb::handle value, const char* name);

// None for None; otherwise a new list of the texts of a list or tuple of paths (str, or
// os.PathLike read as its str form). A text alone is refused: it is one path, not a list of its
// characters.
nb::object path_list(nb::handle value, const char* name);

// None for None; otherwise a new list of the items of a list or tuple of File records, each with a
// path (str or os.PathLike) and bytes-like data. A path is absolute inside the sandbox: by Windows
// rules when `windows_paths` (the host's own desktop on Windows), else by POSIX rules. Refused
// before the run provisions anything, rather than by the sandbox once it has been provisioned.
nb::object file_list(nb::handle value, const char* name, bool windows_paths);

// ---- the sandboxes' own actions -----------------------------------------------------------------
// Callers reach a sandbox's actions directly (the Layer 2 accessors, an application's own agent),
// not only through an agent's checks, and the remote desktops write the values into xdotool's
// command line. So every provider (the host desktop, E2B, OpenSandbox) refuses, with the checks
// below and before anything is sent, values that no screen or keyboard has, and counts past the
// bounds of sandbox/base.hpp. A refusal is the sandbox's DesktopError "Invalid argument for
// <operation>: ...", naming the argument, and the bound it passed where it passed one. The same
// values are refused by every provider, with the same words.

// The farthest a coordinate lies from the screen's origin either way, in pixels: beyond any screen.
inline constexpr long long kMaxCoordinate = 100000;
// The longest key name, in code points: beyond any key's (X's longest key names have under 30).
inline constexpr long long kMaxKeyNameLength = 64;

// Raises the sandbox's DesktopError with `message`, masked (a refused value may hold a secret).
[[noreturn]] void refuse_action(const std::string& message);

// A value as a refusal names it: a number as written, None, else "a value of type <name>" (a
// value's own text may be anything, a secret included).
std::string describe(nb::handle v);

// Whether the integer `count` lies beyond `bound` either way (|count| > bound); any size of int.
bool beyond_bound(nb::handle count, long long bound);

// Refuses a count over its bound: DesktopError "Invalid argument for <operation>: <argument> is
// <count> <unit>, over the bound of <bound>."
[[noreturn]] void refuse_over_bound(const char* operation, const char* argument, nb::handle count, const char* unit,
                                    long long bound);

// Refuses a coordinate `name` of `operation` that is an int (not a bool) or a finite float beyond
// kMaxCoordinate either way. Any other value (of another kind, or no finite number) is left to the
// caller's own check of what it takes (pixel).
void require_coordinate_bound(nb::handle value, const char* name, const char* operation);

// A pixel coordinate: an int (not a bool) or a finite float, not negative, within kMaxCoordinate;
// refuses anything else. Gives it as a plain whole int (a fraction truncated), the value checked:
// what a provider sends is this, never the value's own __int__ or __index__, which may say
// anything.
nb::object pixel(nb::handle value, const char* name, const char* operation);

// Wheel notches of scroll: an int (not a bool) within kMaxScrollNotches either way, read as the int
// it is (not through its __int__); None is 0.
long long wheel_notches(nb::handle value, const char* name);

// keypress's `keys` before their names are read: a str, or a list or tuple of str that is not
// empty and holds at most kMaxKeysPerPress of them (counted before they are read), none of which
// holds a lone surrogate (no character, which no command line or key table can take).
void require_keys(nb::handle keys);
void require_key_count(size_t count);

// The key names of `keys`, checked with require_keys, as every provider reads them: the items of a
// list or tuple as given, or the names of a key string joined by "+" or "-", each without the white
// space around it. A "+" or "-" standing where a name is expected is the key itself ("ctrl+-",
// "ctrl++", "-"); a key string that is blank, or whose last name is missing ("ctrl+"), is refused,
// as is one past kMaxKeysPerPress names. Each name still goes through require_key_name.
std::vector<nb::object> key_names(nb::handle keys);

// Refuses a key name of keypress (a str) longer than kMaxKeyNameLength, empty once the blanks around
// it are gone, or holding a control character anywhere, at its ends too (a NUL or a line break is
// no part of any key's name, and would cut or split a command line; it is refused, never trimmed).
void require_key_name(nb::handle name);

// ---- the kit's vocabulary of keys, buttons and line ends (_key_vocabulary.cpp) ----------------------
// What a key name, a button name and a line end mean on an X desktop, decided here once: every
// provider carries out what these give, and none maps a name of its own.

// One key of keypress, resolved: X's keysym name (what xdotool takes) and its keysym.
struct ResolvedKey {
    std::string keysym_name;
    unsigned long keysym;
    bool command;  // named "cmd" or "command": Control on X, the Command key on a mac host
};

// The keys of keypress's `keys`, in order, checked (key_names, require_key_name): a single letter
// in any case is that letter's key (its lower-case keysym; Shift only when Shift is named), a
// single ASCII character is its own key, one of the kit's aliases (any case: "ctrl", "cmd",
// "meta", "space", "enter", "pageup", "f13", ...) its keysym, and any other name an X keysym name
// as X writes it ("Page_Down", "KP_Enter", "Meta_L"). Anything else, a name outside ASCII among
// them, is refused with refuse_unknown_key before anything is sent.
std::vector<ResolvedKey> resolve_keys(nb::handle keys);
// The keys joined by "+" as `xdotool key` takes them: keysym names only, no shell word.
std::string xdotool_chord(const std::vector<ResolvedKey>& keys);
// Their keysyms as the words of sandbox_x::kKeysymsVariable ("0xffca 0x0063"): a remote desktop binds
// those its keyboard map lacks before xdotool presses them, and leaves them bound. xdotool's own
// binding is undone right after the key, before a busy application has read the key, which then
// reads it with no keysym at all.
std::string keysym_words(const std::vector<ResolvedKey>& keys);
// The refusal of `keys` for a name the vocabulary does not hold (or a desktop's X did not press).
[[noreturn]] void refuse_unknown_key(nb::handle keys);

// The X button number of a click's button: "left" 1, "middle" (or the model's "wheel") 2, "right"
// 3, "back" 8 and "forward" 9. A str is read by its value (a subclass's __eq__ is not asked); any
// other value is refused before anything, the button checked before the coordinates everywhere.
int button_number(nb::handle button);
// The name of an X button number of button_number's ("left" for 1, "middle" for 2, ...).
const char* button_name(int number);

// type's text between `begin` and `end` as it is typed: runs of characters, and between them the
// keys of its line ends ("\n", "\r\n" and "\r" each one Return) and tabs (Tab). xdotool's type
// would send a Linefeed keysym for "\n", which many applications take as no new line.
struct TypedRun {
    nb::object text;  // a run of characters, or invalid for a key
    const char* key;  // "Return" or "Tab", or nullptr for a run
};
std::vector<TypedRun> typed_runs(nb::handle text, Py_ssize_t begin, Py_ssize_t end);
// The same runs as one shell word list for a typing script: a key as its keysym name, a run as "_"
// and the Base64 of its UTF-8 (kTypedRunsScript reads them).
std::string typed_runs_variable(nb::handle text, Py_ssize_t begin, Py_ssize_t end);
inline constexpr const char* kTypedRunsVariable = "TOLVACU_TYPED_RUNS";
// Shell text (sh, no single quote) that types kTypedRunsVariable's runs on $DISPLAY with xdotool,
// each key pressed between them; `type_options` are xdotool type's ("--delay 10 "). Ends with the
// status of the first xdotool that failed.
inline std::string typed_runs_script(const std::string& type_options) {
    return "for tolvacu_run in $TOLVACU_TYPED_RUNS; do case $tolvacu_run in "
           "_*) printf %s \"${tolvacu_run#_}\" | base64 -d | xdotool type " + type_options +
           "--clearmodifiers --file - || exit $?;; "
           "*) xdotool key --clearmodifiers \"$tolvacu_run\" || exit $?;; esac; done";
}

// A drag's path: a list or tuple of at most kMaxDragPoints points, each a mapping with "x" and "y"
// pixels (pixel), every one read and checked before anything moves. Gives the points as
// (x, y) pairs of the pixels checked.
nb::list drag_points(nb::handle path);

// type's `text`: a str of at most kMaxTypedCharacters code points, each a character that a keyboard
// types: no lone surrogate (no character at all, which cannot be encoded to reach any desktop) and
// no control character but tab, line feed and carriage return (a NUL, an escape or a bell is on no
// key, and would reach a terminal as a control sequence). The first one refused is named with its
// index in the text, never the text itself (it may hold a secret).
void require_typeable_text(nb::handle text);

// ---- files: read_file and write_file, one contract on every provider ----------------------------

// Whose file system a path names: the host's, by the host's own rules, or a remote sandbox's
// (POSIX). The host keeps its own words for a relative path (kHostPathsMustBeAbsolute); the remote
// desktops share theirs.
enum class FileSystem { HostPosix, HostWindows, Sandbox };
inline constexpr const char* kHostPathsMustBeAbsolute = "Local file paths must be absolute.";

// The path of read_file or write_file (`operation`) as the str every provider hands on: a str, or
// an os.PathLike whose file-system form is a str, converted once here, so that whatever the path's
// type, the same checks (its kind for a read) and the same call follow. Refuses any other value,
// a path holding a NUL (which no file's path has, and which would cut it short on its way), and a
// relative one (the remote desktops would resolve it against a home directory the caller never
// named; "~" is no home directory either).
nb::object file_path(nb::handle path, const char* operation, FileSystem where);

// write_file's data: bytes-like (bytes, bytearray, memoryview), given as bytes (a copy of a mutable
// buffer, which the caller could change while it is written). A str is refused everywhere: which
// encoding its bytes should have is the caller's to say.
nb::object file_data(nb::handle data);

// read_file takes regular files only, on every provider: a directory, a device, a FIFO or a socket
// is refused, named by its kind ("a directory", "a character device", ...), before it is read (a
// device or a FIFO may never end), and so is a symbolic link that leads to no file (dangling, or
// a loop). The host reads the kind from its own file system (the mode bits, file_kind_of_mode, and
// kBrokenLinkKind); a remote desktop asks its sandbox with kFileKindScript, the path in the
// variable kFileKindVariable (never on the command line), and reads the answer with
// file_kind_of_stat. A kind that is not named (a regular file, a path that is not there) is
// nullptr: the read goes on, and says what it finds.
inline constexpr const char* kFileKindVariable = "TOLVACU_FILE_PATH";
inline constexpr const char* kFileKindScript =
    "if [ -L \"$TOLVACU_FILE_PATH\" ] && [ ! -e \"$TOLVACU_FILE_PATH\" ]; then echo 'broken symbolic link'; "
    "else stat -L -c %F -- \"$TOLVACU_FILE_PATH\" 2>/dev/null || true; fi";
inline constexpr const char* kBrokenLinkKind = "a symbolic link that leads to no file";
const char* file_kind_of_mode(long mode);
const char* file_kind_of_stat(std::string_view said);
[[noreturn]] void refuse_file_kind(const char* kind);

// wait's `ms`: an int (not a bool) or a finite float, at most kMaxWaitMilliseconds; the seconds to
// sleep. A negative wait is no wait (0 seconds), as for asyncio.sleep.
double wait_seconds(nb::handle ms);

}  // namespace tolva::cu::arguments
