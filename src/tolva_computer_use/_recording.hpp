// tolva_computer_use.recording, kit-private: what recording.cpp and _recording_animation.cpp
// share. All of it needs the GIL.
#pragma once

#include "runtime/runtime.hpp"
#include "tolva_computer_use/observability/logging.hpp"

#include <cstdint>

namespace tolva::cu::recording {

namespace nb = nanobind;

// The component "recording".
extern constinit Logger logger;

inline constexpr const char* kPillowMissing =
    "ScreenshotStitcher: Pillow not installed \xe2\x80\x94 cannot stitch screenshots";

// A screenshot's picture, decoded by Pillow and converted to RGB.
nb::object decode_rgb(nb::handle image_module, nb::handle screenshot);
// A frame's delay in the format's hundredths of a second; ValueError (masked) for a duration
// that is not a whole number of milliseconds the format can hold.
std::uint16_t delay_of(nb::handle frame_duration_ms);

// Adds ScreenshotAnimation to the module.
void init_animation(nb::module_ m);

}  // namespace tolva::cu::recording
