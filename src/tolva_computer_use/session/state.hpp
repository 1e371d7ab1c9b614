// The session state machine for the kit's C++ modules: the very guard that
// `tolva_computer_use.session.state.transition` is. Needs the GIL and the module `session.state`
// to have been imported.
#pragma once

#include "runtime/python.hpp"

namespace tolva::cu::session_state {

namespace nb = nanobind;

// `next_state` when VALID_TRANSITIONS allows it from `current`; InvalidStateTransitionError
// otherwise. Reads and writes nothing else.
nb::object transition(nb::handle current, nb::handle next_state);

// SessionState.<name> ("RUNNING", ...).
nb::object state(const char* name);

}  // namespace tolva::cu::session_state
