// The sandbox contract for the kit's C++ modules.
//
// Providers written in C++ (the local desktop, the remote providers) derive their classes from
// `base_sandbox()` with rt::ClassBuilder::base, exactly as a Python provider subclasses
// BaseSandbox. Callers (the runner, the agents, the Layer 2 accessors) drive a sandbox through
// its Python methods, `co_await sandbox.attr("screenshot")()`, never through a C++ interface:
// an application's own provider may be a Python class, and its overrides must be what runs.
//
// The provisioning attempt aids are the very functions that `sandbox.base` exposes to Python.
// Everything here needs the GIL, and the module `sandbox.base` to have been imported.
#pragma once

#include "runtime/coro.hpp"

#include <string>
#include <string_view>

namespace tolva::cu {

namespace nb = nanobind;
namespace rt = tolva::rt;

// tolva_computer_use.sandbox.base.BaseSandbox.
nb::handle base_sandbox();

// Bounds of one input request, far beyond what any real task asks for: a request over one is
// refused before anything moves, so that a runaway count cannot drive the host for hours.
inline constexpr long long kMaxScrollNotches = 1000;      // per direction, in one scroll
inline constexpr long long kMaxDragPoints = 1000;         // in one drag's path
inline constexpr long long kMaxTypedCharacters = 100000;  // code points, in one type
inline constexpr long long kMaxKeysPerPress = 16;         // pressed together, in one keypress
inline constexpr long long kMaxClickCount = 100;          // clicks of one click request

// Whether the integer `count` lies beyond `bound` either way (|count| > bound); any size of int.
bool beyond_bound(nb::handle count, long long bound);

// Refuses a count over its bound: DesktopError "Invalid argument for <operation>: <argument> is
// <count> <unit>, over the bound of <bound>."
[[noreturn]] void refuse_over_bound(const char* operation, const char* argument, nb::handle count, const char* unit,
                                    long long bound);

// An argument as refusals name it: a number as written, None, else "a value of type <name>".
std::string describe(nb::handle v);
// `text` without the ASCII white space around it, and with its ASCII letters in lower case.
std::string trimmed(std::string_view text);
std::string ascii_lowered(std::string text);

// Raises NotImplementedError "<class of self> does not support <operation>()", the refusal of
// an optional operation that a provider does not offer.
[[noreturn]] void refuse_unsupported(nb::handle self, const char* operation);

// {"tolvacu-attempt": 32 lower-case hexadecimal digits of a new random UUID}, a new one per
// create attempt.
nb::dict new_attempt_tag();
// Whether a failed create request may still have produced a sandbox: everything but a
// definitive rejection (a 4xx status other than 408), cancellation included.
bool create_may_have_left_sandbox(nb::handle exc);
// Awaits `find_and_kill()` up to three times, a second apart, until it returns a non-empty list;
// returns that list, or the last empty one. Its failures pass through unchanged.
rt::Task<nb::object> poll_for_orphans(nb::object find_and_kill);

}  // namespace tolva::cu
