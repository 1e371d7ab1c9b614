// The retry presets of tolva_computer_use.observability.retries for the kit's C++ modules, which
// apply them to coroutine methods while building their classes, as a decorator would:
//
//   rt::ClassBuilder b("OpenSandboxComputer", m);
//   b.def("click", "self, x, y, button='left'", &click, rt::decorate(cu::retry_desktop()));
//
// Each call builds a new decorator, exactly as the Python-level factories do (they are the same
// functions). Need the GIL; the retries module must have been imported.
#pragma once

#include "runtime/python.hpp"

namespace tolva::cu {

namespace nb = nanobind;

// A preset's schedule: at most `attempts` in all; after the n-th failure a pause of the smaller of
// `initial` x 2^(n-1) plus a random 0 to `jitter` seconds, and `max_wait`.
struct RetrySchedule {
    long attempts;
    double initial, max_wait, jitter;
    // The pause after the `failed`-th failure, jitter drawn.
    double pause(long failed) const;
};
inline constexpr RetrySchedule kProvisionRetry{3, 2.0, 60.0, 1.0};

// Creating or restoring a remote sandbox: SandboxProvisionError, 3 attempts.
nb::object retry_provision();
// A transfer to or from the object store: ArtifactStoreError, 4 attempts.
nb::object retry_artifact();
// A desktop action sent to a remote sandbox: DesktopError, 2 attempts.
nb::object retry_desktop();

}  // namespace tolva::cu
