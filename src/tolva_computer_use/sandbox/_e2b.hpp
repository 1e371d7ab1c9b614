// What the files of the E2B sandbox share: the instance's fields, the bridge to its worker pool and
// the debug trace. The module and the life cycle are in e2b.cpp, the desktop actions, text entry,
// files and commands in _e2b_actions.cpp.
#pragma once

#include "runtime/runtime.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tolva::cu::sandbox_e2b {

namespace nb = nanobind;
namespace rt = tolva::rt;

// A field of a trace line: its name and value, written as name=repr(value).
using TraceField = std::pair<const char*, nb::object>;

// One line "[E2BSandbox] action(name=value, ...)" on the standard error stream, masked and flushed,
// when TOLVACU_E2B_DEBUG switched the trace on at load; nothing otherwise.
void trace(const char* action, std::initializer_list<TraceField> fields = {});
bool trace_enabled() noexcept;

// Runs `call()` (a Python callable with its arguments bound) on the instance's own worker pool and
// hands back its result or its exception unchanged. A cancelled caller stops waiting; a call that
// a worker has begun runs to its end.
rt::Task<nb::object> run_on_pool(nb::object self, nb::object call);

// functools.partial(fn, args...), for an SDK call with its keywords bound.
template <class... A>
nb::object bound(nb::handle fn, A&&... args) {
    return rt::cached_import("functools", "partial")(fn, std::forward<A>(args)...);
}

// The live SDK handle; DesktopError "The E2B sandbox is not provisioned." when there is none.
nb::object live_handle(nb::handle self);

// The instance's own credential (the API key), as the secret values its outputs are masked with:
//   ExtraSecretValues masked(own_secrets(self));
// Also registered as credentials of the process for the instance's life (register_credentials).
std::vector<nb::object> own_secrets(nb::handle self);

// Defines the desktop actions, text entry, files, commands and the cursor query on the class.
void define_actions(rt::ClassBuilder& b);

}  // namespace tolva::cu::sandbox_e2b
