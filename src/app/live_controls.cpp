#include "app/live_controls.hpp"

#include "app/frame_ui.hpp"
#include "app/studio_app.hpp"

namespace vl::app {

void toggle_live(StudioApp&) {}

void toggle_recording(StudioApp&) {}

std::optional<media::RecordingResult> shutdown_pipeline(StudioApp& app)
{
    std::optional<media::RecordingResult> result;
    if (app.pipeline) {
        media::PipelineHandle handle = std::move(*app.pipeline);
        app.pipeline.reset();
        media::stop_pipeline(handle);
        result = media::take_recording_result(handle);
    }
    if (app.capture)
        app.capture->set_full_quality(false);
    app.pipeline_status = media::PipelineStatus {};
    app.recording_started_at.reset();
    return result;
}

void handle_shortcuts(StudioApp&, const FrameUi&) {}

} // namespace vl::app
