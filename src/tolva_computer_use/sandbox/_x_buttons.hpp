// The pointer buttons a click on a remote X desktop presses (the E2B and OpenSandbox providers,
// both through xdotool): the kit's one table of buttons (_arguments.hpp). Needs the GIL.
#pragma once

#include "tolva_computer_use/_arguments.hpp"

namespace tolva::cu::sandbox_x {

namespace nb = nanobind;

// The X button number of a click's button, or the refusal every provider makes of another value.
inline int button_number(nb::handle button) { return arguments::button_number(button); }

}  // namespace tolva::cu::sandbox_x
