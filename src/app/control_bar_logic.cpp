/*
 * Carries out one frame's control bar clicks, passing toggles to the live, recording and source
 * helpers and changing scene and portrait canvas in the settings directly.
 */
#include "app/control_bar_logic.hpp"

#include "app/live_controls.hpp"
#include "app/preview_logic.hpp"
#include "app/studio_app.hpp"

namespace vl::app {

void apply_control_bar_requests(StudioApp& app, const ControlBarRequests& requests)
{
    if (requests.live)
        toggle_live(app);
    if (requests.record)
        toggle_recording(app);
    // Tests whether a scene was chosen, not its value, so index 0 counts.
    if (requests.scene) {
        app.config.active_scene_index = *requests.scene;
        app.selected_source.reset();
        save_settings(app);
    }
    if (requests.camera)
        toggle_source_kind(app, core::SourceKind::Camera);
    if (requests.text_bar)
        toggle_source_kind(app, core::SourceKind::TextOverlay);
    if (requests.portrait) {
        app.config.output.enable_vertical_canvas = !app.config.output.enable_vertical_canvas;
        save_settings(app);
    }
}

} // namespace vl::app
