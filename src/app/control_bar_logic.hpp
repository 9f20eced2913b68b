#pragma once
// The control bar's requests without the toolkit: the bar draws and reports what was clicked;
// they are carried out here, after the whole bar is drawn, so every button keeps this frame's
// caption.

#include <cstddef>
#include <optional>

namespace vl::app {

struct StudioApp;

struct ControlBarRequests {
    std::optional<size_t> scene; // a scene button
    bool live = false;           // "Transmitir" / "Cortar vivo"
    bool record = false;         // "Grabar" / "Parar REC"
    bool camera = false;         // the "Cam" chip
    bool text_bar = false;       // the "Pleca" chip
    bool portrait = false;       // the "9:16" chip
};

// In the order the bar has always acted: live, record, then the scene and the chips. A scene
// chosen clears the layer selection; the scene and the portrait canvas are saved.
void apply_control_bar_requests(StudioApp& app, const ControlBarRequests& requests);

} // namespace vl::app
