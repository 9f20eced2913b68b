#pragma once
// The rules of one frame that tests look at on their own.

#include "app/frame_ui.hpp"

#include <chrono>

namespace vl::app {

// Previews freeze while the window is minimised or, live or recording, unfocused.
bool previews_paused(const WindowState& state, bool live_or_recording);

// Slow while the previews are paused; a running pipeline halves the frame rate to leave the
// encoders their share of the machine.
std::chrono::milliseconds repaint_delay(const WindowState& state, bool live_or_recording, bool pipeline_exists);

// At least 1 s or the interval since the last upload (a later last time counts as nothing).
bool preview_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point last,
                 std::chrono::milliseconds interval);

} // namespace vl::app
