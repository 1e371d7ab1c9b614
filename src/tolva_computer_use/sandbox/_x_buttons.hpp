// The pointer buttons a click on a remote X desktop presses (the E2B and OpenSandbox providers,
// both through xdotool): the kit's one table of buttons (_arguments.hpp). Needs the GIL.
#pragma once

#include "tolva_computer_use/_arguments.hpp"

namespace tolva::cu::sandbox_x {

namespace nb = nanobind;

// The X button number of a click's button, or the refusal every provider makes of another value.
inline int button_number(nb::handle button) { return arguments::button_number(button); }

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
