// The input library's fail-safe, on the worker side of the local desktop.
//
// PyAutoGUI refuses every call while the pointer sits in a screen corner, the gesture by which a
// person stops a runaway script; it also checks after its own move, so a click aimed at a corner
// fails half done, and a move of ours into a corner makes the next, legitimate call fail. So a
// call that aims at a corner, or finds the pointer exactly in the corner where our own last move
// left it, runs with the fail-safe suspended. A pointer found in any other corner (or moved away
// and back) is the person's gesture: the call then runs as it is, and the library refuses it
// before it acts.
//
// The provider keeps `_failsafe_corner` (where our last move left the pointer, when that is a
// corner) and `_screen` (the display's size, read at provisioning). The corner is remembered for
// the host as well, across providers: a run that ends with the pointer in a corner (a click at
// (0, 0) is a legitimate one) must not leave the next run on this host refused at every call. Only
// one provider at a time holds the host, so the last move of the kit is the last provider's.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/sandbox/_local.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::sandbox_local {

namespace {

// The corner where the kit's last move on this host left the pointer; read and written with the GIL.
std::optional<std::pair<long long, long long>> host_corner;

// Where our move left the pointer: `corner` (a corner, or None), for the provider and the host.
void note_corner(nb::handle self, nb::handle corner) {
    self.attr("_failsafe_corner") = corner;
    if (corner.is_none()) {
        host_corner.reset();
    } else {
        host_corner.emplace(nb::cast<long long>(corner[0]), nb::cast<long long>(corner[1]));
    }
}

// Puts the fail-safe back on, whatever the call did.
struct FailsafeSuspended {
    nb::handle desktop;
    explicit FailsafeSuspended(nb::handle d) : desktop(d) { desktop.attr("FAILSAFE") = false; }
    ~FailsafeSuspended() {
        if (PyObject_SetAttrString(desktop.ptr(), "FAILSAFE", Py_True) != 0) PyErr_WriteUnraisable(desktop.ptr());
    }
    FailsafeSuspended(const FailsafeSuspended&) = delete;
    FailsafeSuspended& operator=(const FailsafeSuspended&) = delete;
};

bool contains(nb::handle sequence, nb::handle item) {
    int found = PySequence_Contains(sequence.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

long long pixel(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return static_cast<long long>(std::llround(PyFloat_AS_DOUBLE(v.ptr())));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow > 0 ? LLONG_MAX : value;
}

// The fail-safe corner a move to (x, y) ends in, or None. The display holds the pointer on the
// screen, so a target beyond its edge lands on the edge.
nb::object corner_at(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y) {
    nb::object points = rt::attr_or_none(desktop, "FAILSAFE_POINTS");
    if (points.is_none()) return nb::none();
    long long px = pixel(x), py = pixel(y);
    nb::object screen = self.attr("_screen");
    if (!screen.is_none()) {
        px = std::min(px, nb::cast<long long>(nb::object(screen[0])) - 1);
        py = std::min(py, nb::cast<long long>(nb::object(screen[1])) - 1);
    }
    nb::object here = nb::make_tuple(px, py);
    return contains(points, here) ? here : nb::none();
}

}  // namespace

nb::object guarded(nb::handle self, nb::handle desktop, const LibraryCall& call, nb::handle target) {
    return on_display(desktop, [&]() -> nb::object {
        nb::object ours = self.attr("_failsafe_corner");
        if ((ours.is_none() && target.is_none()) || !rt::truthy(desktop.attr("FAILSAFE"))) return call();
        nb::object here = desktop.attr("position")();
        if (ours.is_none() || !rt::equals(here, ours)) {
            note_corner(self, nb::none());
            nb::object points = rt::attr_or_none(desktop, "FAILSAFE_POINTS");
            if (target.is_none() || points.is_none() || contains(points, here)) return call();
        }
        FailsafeSuspended suspended{desktop};
        return call();
    });
}

nb::object foreign_corner(nb::handle desktop, nb::handle ours) {
    nb::object points = rt::attr_or_none(desktop, "FAILSAFE_POINTS");
    if (points.is_none() || !rt::truthy(desktop.attr("FAILSAFE"))) return nb::none();
    nb::object at = on_display(desktop, [&] { return desktop.attr("position")(); });
    nb::object here = nb::make_tuple(pixel(at[0]), pixel(at[1]));
    if (!contains(points, here) || (!ours.is_none() && rt::equals(here, ours))) return nb::none();
    return here;
}

nb::object guarded_at(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y, const LibraryCall& call) {
    nb::object target = corner_at(self, desktop, x, y);
    nb::object r = guarded(self, desktop, call, target);
    note_corner(self, target);
    return r;
}

nb::object remembered_corner() {
    if (!host_corner) return nb::none();
    return nb::make_tuple(host_corner->first, host_corner->second);
}

nb::object move_to(nb::handle self, nb::handle desktop, nb::handle x, nb::handle y) {
    return guarded_at(self, desktop, x, y, [&] { return desktop.attr("moveTo")(x, y); });
}

}  // namespace tolva::cu::sandbox_local
