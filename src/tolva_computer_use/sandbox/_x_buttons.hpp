// The pointer buttons a click on a remote X desktop presses (the E2B and OpenSandbox providers,
// both through xdotool). Needs the GIL.
#pragma once

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_arguments.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/sandbox/base.hpp"

#include <string>

namespace tolva::cu::sandbox_x {

namespace nb = nanobind;

// The X button number of a click's button: "left" 1, "middle" (or the tool's "wheel") 2, "right"
// 3, "back" 8 and "forward" 9, the side buttons of a pointer that has them. Any other value is
// refused with DesktopError before anything moves, as the host desktop refuses it: a name the
// caller passed on would otherwise reach the desktop as some click nobody asked for.
inline int button_number(nb::handle button) {
    struct Named {
        const char* name;
        int number;
    };
    static constexpr Named kButtons[] = {{"left", 1}, {"middle", 2}, {"wheel", 2}, {"right", 3}, {"back", 8},
                                         {"forward", 9}};
    if (PyUnicode_Check(button.ptr())) {
        for (const Named& b : kButtons) {
            if (PyUnicode_CompareWithASCIIString(button.ptr(), b.name) == 0) return b.number;
        }
    }
    std::string got = PyUnicode_Check(button.ptr()) ? std::string("another name") : arguments::describe(button);
    rt::raise_instance(err::DesktopError(rt::str_of(
        "Invalid argument for click: button must be \"left\", \"right\", \"middle\" (or \"wheel\"), \"back\" or "
        "\"forward\", got " + got + ".")));
}

// The xdotool arguments that turn the wheel `notches` times on one axis (vertical: up is positive,
// button 4; horizontal: right is positive, button 7), or "" for none. xdotool spaces repeated
// clicks 100 ms apart unless told otherwise, which would take the bound of kMaxScrollNotches past
// any request's time; a short spacing of the kit's own lets a whole scroll end within seconds,
// while a program reading the wheel still sees each notch as an event of its own.
inline constexpr int kWheelClickSpacingMs = 2;
inline std::string wheel_clicks(long long notches, bool horizontal) {
    if (notches == 0) return "";
    const char* button = horizontal ? (notches > 0 ? "7" : "6") : (notches > 0 ? "4" : "5");
    return "click --repeat " + std::to_string(notches > 0 ? notches : -notches) + " --delay " +
           std::to_string(kWheelClickSpacingMs) + " " + button;
}

}  // namespace tolva::cu::sandbox_x
