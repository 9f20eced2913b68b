#pragma once
// The sidebar's edits without the toolkit: scenes, layers, settings and the mixer.

#include <cstdint>

namespace vl::app {

struct StudioApp;

// The values of `StudioApp::sidebar_tab`.
inline constexpr uint8_t sidebar_tab_stream = 0;   // "Transmitir"
inline constexpr uint8_t sidebar_tab_layers = 1;   // "Capas"
inline constexpr uint8_t sidebar_tab_settings = 2; // "Ajustes"

} // namespace vl::app
