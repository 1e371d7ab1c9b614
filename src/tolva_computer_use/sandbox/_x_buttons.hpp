// The pointer buttons a click on a remote X desktop presses (the E2B and OpenSandbox providers,
// both through xdotool): the kit's one table of buttons (_arguments.hpp). Needs the GIL.
#pragma once

#include "tolva_computer_use/_arguments.hpp"

#include <string>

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

// X's requests carry a coordinate as a 16-bit signed number: one past 32767 would wrap to another
// point of the screen. A coordinate past it goes as 32767, which every display holds on its screen's
// edge, as the host holds a point past the screen there.
inline constexpr long long kLargestXCoordinate = 32767;

// A checked pixel coordinate (arguments::pixel) as a remote desktop's command takes it.
inline nb::object x_pixel(nb::handle value, const char* name, const char* operation) {
    nb::object pixel = arguments::pixel(value, name, operation);
    return nb::cast<long long>(pixel) > kLargestXCoordinate ? nb::int_(kLargestXCoordinate) : pixel;
}

// How long a drag's moves may wait, in all, for the pointer to follow them (a pointer frozen by
// another program's grab never does), beside a hundredth of a second a point for the moves
// themselves; the button comes up afterwards all the same.
inline constexpr int kDragFollowSeconds = 5;

// The shell command (for sh, with no single quote of its own) that drags the left button along the
// points given as its arguments after "drag" (x and y, decimal pixels from x_pixel): it presses at
// the first point, visits every other in turn and releases at the last, as the host does (a
// freehand selection or a curved swipe means its shape). Each point is held on the screen first
// and a point where the pointer already stands is skipped: xdotool's --sync move waits for the
// pointer to leave where it stands, which it never does then. --sync lets each move through only
// once the display has delivered the one before: a window manager that grabs the press freezes the
// pointer meanwhile, and each queued move would replace the one before it.
inline std::string drag_command(const std::string& points, size_t count) {
    return std::string(R"(sh -c ')"
                       R"(size=$(xdotool getdisplaygeometry) || exit $?; width=${size% *}; height=${size#* }; )"
                       R"(at() { x=$(( $1 < width ? $1 : width - 1 )); y=$(( $2 < height ? $2 : height - 1 )); }; )"
                       R"(at "$1" "$2"; shift 2; first="$x $y"; last=$first; moves=; )"
                       R"(while [ $# -ge 2 ]; do at "$1" "$2"; shift 2; )"
                       R"(if [ "$x $y" != "$last" ]; then moves="$moves mousemove --sync $x $y"; last="$x $y"; fi; )"
                       R"(done; xdotool mousemove $first mousedown 1 || exit $?; )"
                       R"(if [ -n "$moves" ]; then if command -v timeout >/dev/null 2>&1; then timeout )") +
           std::to_string(kDragFollowSeconds + count / 100) +
           R"( xdotool $moves; else xdotool $moves; fi; fi; xdotool mouseup 1' drag )" + points;
}

}  // namespace tolva::cu::sandbox_x
