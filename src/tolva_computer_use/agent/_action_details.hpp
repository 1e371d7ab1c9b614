// What both agents' step details share (_openai_actions.cpp, _agent_s_code.cpp). Needs the GIL.
#pragma once

#include "runtime/python.hpp"

namespace tolva::cu::agent_details {

namespace nb = nanobind;

// How an ActionDetail shows a scroll of whole wheel notches, signed as the sandbox contract signs
// them (vertical positive up, horizontal positive right): by its vertical part when it has one
// ("up" or "down"), else by its horizontal part ("right", or "left", which a scroll of nothing
// reads too); the amount is the part's size.
struct ScrollDescription {
    const char* direction;
    nb::object amount;
};

inline ScrollDescription describe_scroll(nb::handle notches_x, nb::handle notches_y) {
    nb::object zero = nb::int_(0);
    auto size = [](nb::handle n) {
        nb::object out = nb::steal(PyNumber_Absolute(n.ptr()));
        if (!out.is_valid()) throw nb::python_error();
        return out;
    };
    if (rt::compare(notches_y, zero, Py_GT)) return {"up", nb::borrow(notches_y)};
    if (rt::compare(notches_y, zero, Py_LT)) return {"down", size(notches_y)};
    if (rt::compare(notches_x, zero, Py_GT)) return {"right", nb::borrow(notches_x)};
    return {"left", size(notches_x)};
}

}  // namespace tolva::cu::agent_details
