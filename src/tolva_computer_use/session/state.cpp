// tolva_computer_use.session.state: which session state may follow which, and the one guard
// through which the kit moves a session forward. The guard only answers; each caller stores the
// state it returns in the session itself.
#include "tolva_computer_use/session/state.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/types.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::session_state {

namespace {

rt::Pinned valid_transitions;  // a read-only mapping of frozensets, built once

// A state's name as the messages show it: the text a SessionState member (a str) holds.
std::string name_of(nb::handle state) {
    if (PyUnicode_Check(state.ptr())) return rt::utf8(state);
    return rt::safe_repr(state);
}

nb::object build_table() {
    nb::dict table;
    auto allow = [&](const char* from, std::initializer_list<const char*> next) {
        nb::list states;
        for (const char* n : next) states.append(state(n));
        table[state(from)] = nb::frozenset(states);
    };
    allow("PENDING", {"STARTING"});
    allow("STARTING", {"RUNNING", "FAILED"});
    allow("RUNNING", {"COMPLETED", "FAILED", "CANCELLED", "PAUSED"});
    allow("PAUSED", {"RUNNING", "CANCELLED"});
    // COMPLETED, FAILED and CANCELLED have no entry: nothing follows a terminal state.
    return rt::cached_import("types", "MappingProxyType")(table);
}

void init(nb::module_ m) {
    m.attr("__doc__") = "Session states: the allowed transitions and the guard that checks them.";
    rt::import_submodule("types");
    valid_transitions = build_table();
    m.attr("VALID_TRANSITIONS") = valid_transitions.get();
    rt::def(
        m, "transition", "current, next_state",
        [](nb::object current, nb::object next_state) { return transition(current, next_state); },
        rt::doc("Return `next_state` when it may follow `current`; raise InvalidStateTransitionError "
                "otherwise. Changes nothing."));
}

}  // namespace

nb::object state(const char* name) { return types_class("SessionState").attr(name); }

nb::object transition(nb::handle current, nb::handle next_state) {
    nb::object allowed = valid_transitions.get().attr("get")(current);
    if (!allowed.is_none() && PySet_Contains(allowed.ptr(), next_state.ptr()) == 1) return nb::borrow(next_state);
    if (PyErr_Occurred()) throw nb::python_error();
    std::string listed = "[";
    if (!allowed.is_none()) {
        bool first = true;
        for (nb::handle s : allowed) {
            listed += first ? "'" : ", '";
            listed += name_of(s) + "'";
            first = false;
        }
    }
    listed += "]";
    std::string current_name = "'" + name_of(current) + "'";
    std::string message = "Invalid session state transition: " + current_name + " \u2192 '" + name_of(next_state) +
                          "'. Allowed from " + current_name + ": " + listed;
    rt::raise(err::InvalidStateTransitionError, mask_output(rt::str_of(message)));
}

}  // namespace tolva::cu::session_state

TOLVA_SUBMODULE("session.state", tolva::cu::session_state::init);
