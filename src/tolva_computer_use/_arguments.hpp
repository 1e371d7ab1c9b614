// Checks of what a caller hands the kit's public calls: the client's runs and the Layer 2
// accessors. Each refusal is a TypeError (a value of the wrong kind) or a ValueError (a value out
// of range) whose text names the argument and what it takes, raised before the call claims or
// starts anything. Kit-private; all need the GIL.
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

// None, or an int or float (not a bool) above 0, finite and at most kMostSeconds.
void require_seconds_or_none(nb::handle value, const char* name);

// None, or a callable.
void require_callable_or_none(nb::handle value, const char* name);

// None for None; otherwise a new list of the texts of a list or tuple of paths (str, or
// os.PathLike read as its str form). A text alone is refused: it is one path, not a list of its
// characters.
nb::object path_list(nb::handle value, const char* name);

// None for None; otherwise a new list of the items of a list or tuple of File records, each with a
// path (str or os.PathLike) and bytes-like data.
nb::object file_list(nb::handle value, const char* name);

}  // namespace tolva::cu::arguments
