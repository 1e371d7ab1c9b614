// Checks of what a caller hands the kit's public calls: the client's runs and the Layer 2
// accessors. Each refusal is a TypeError (a value of the wrong kind) or a ValueError (a value out
// of range) whose text names the argument and what it takes, raised before the call claims or
// starts anything; the sandboxes' own actions refuse theirs as the sandbox contract does (below).
// Kit-private; all need the GIL.
#pragma once

#include "runtime/python.hpp"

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

// Refuses a coordinate `name` of `operation` that is an int (not a bool) or a finite float beyond
// kMaxCoordinate either way. Any other value (of another kind, or no finite number) is left to the
// caller's own check of what it takes (pixel).
void require_coordinate_bound(nb::handle value, const char* name, const char* operation);

// A pixel coordinate: an int (not a bool) or a finite float, not negative, within kMaxCoordinate;
// refuses anything else. Gives it as a whole int (a fraction truncated), as a command line takes it.
nb::object pixel(nb::handle value, const char* name, const char* operation);

// Wheel notches of scroll: an int (not a bool) within kMaxScrollNotches either way; None is 0.
long long wheel_notches(nb::handle value, const char* name);

// keypress's `keys` before their names are read: a str, or a list or tuple of str that is not
// empty and holds at most kMaxKeysPerPress of them (counted before they are read). How a str splits
// into names is each provider's own; require_key_count bounds what it gave.
void require_keys(nb::handle keys);
void require_key_count(size_t count);

// Refuses a key name of keypress (a str) longer than kMaxKeyNameLength, empty once the white space
// around it is gone, or holding a control character (a NUL or a line break is no part of any key's
// name, and would cut or split a command line). With `xdotool` (a desktop that hands the name to
// xdotool's command line), also one that starts with "-": xdotool reads it as an option, and
// `xdotool key --help` prints its usage and presses nothing.
void require_key_name(nb::handle name, bool xdotool);

// A drag's path: a list or tuple of at most kMaxDragPoints points, each a mapping with "x" and "y"
// pixels (pixel), every one read and checked before anything moves. Gives the points as
// (x, y) pairs of the values as given.
nb::list drag_points(nb::handle path);

// wait's `ms`: an int (not a bool) or a finite float, at most kMaxWaitMilliseconds; the seconds to
// sleep. A negative wait is no wait (0 seconds), as for asyncio.sleep.
double wait_seconds(nb::handle ms);

}  // namespace tolva::cu::arguments
