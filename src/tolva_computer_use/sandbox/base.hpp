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

// ---- screenshots ---------------------------------------------------------------------------------
// A screenshot is whatever the sandbox sends: each provider hands it on through one of the two
// checks below, which take nothing for a PNG that it does not show to be one. The bytes are bound
// by the setting screenshot_max_bytes (kept by the provider as `_screenshot_max_bytes`, else its
// default), the pixels its header declares by Pillow's bound, and its first chunk must be whole;
// anything else is the sandbox's DesktopError. Nothing is decoded.

inline constexpr long long kScreenshotMaxBytes = 64LL * 1024 * 1024;
// The settings' screenshot_max_bytes, for a provider's `_screenshot_max_bytes` (the default
// without settings).
nb::object screenshot_bound(nb::handle config);
// Raises the sandbox's DesktopError for PNG bytes (any bytes-like object) it does not pass.
void check_screenshot(nb::handle self, nb::handle png);
// PNG bytes checked, as the Base64 text a provider's screenshot returns.
nb::object checked_screenshot(nb::handle self, nb::handle png);
// Base64 text of a PNG as read back from a sandbox, checked: returned as it is.
nb::object checked_screenshot_text(nb::handle self, nb::handle text);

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
