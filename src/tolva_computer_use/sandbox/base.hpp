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

namespace tolva::cu {

namespace nb = nanobind;
namespace rt = tolva::rt;

// tolva_computer_use.sandbox.base.BaseSandbox.
nb::handle base_sandbox();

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
