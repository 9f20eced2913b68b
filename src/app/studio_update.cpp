// The studio's one per-frame callback: folds the workers' results into the state, keeps the
// capture, camera and capture exclusion in step with the user's choices, refreshes the previews,
// polls the pipeline, writes the mixer values and lays the window out.
//
// Index: frame rules (repaint delay, preview pacing) · StudioApp::update, step by step.

#include "app/studio_update.hpp"

#include "app/cms_connect.hpp"
#include "app/destinations.hpp"
#include "app/live_controls.hpp"
#include "app/preview_logic.hpp"
#include "app/self_update.hpp"
#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vl::app {

using namespace std::chrono_literals;

// ---- Frame rules -----------------------------------------------------------------------------

namespace {
// A toolkit that cannot tell counts as shown and focused.
bool window_minimised(const WindowState& state) { return state.minimised.value_or(false); }
bool window_focused(const WindowState& state) { return state.focused.value_or(true); }
} // namespace

bool previews_paused(const WindowState& state, bool live_or_recording)
{
    return window_minimised(state) || (!window_focused(state) && live_or_recording);
}

std::chrono::milliseconds repaint_delay(const WindowState& state, bool live_or_recording, bool pipeline_exists)
{
    // The pause test comes first, so a minimised window with a pipeline waits 250 ms rather than
    // 33.
    if (previews_paused(state, live_or_recording))
        return 250ms;
    return pipeline_exists ? 33ms : 16ms;
}

bool preview_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point last,
                 std::chrono::milliseconds interval)
{
    // A last time later than now counts as nothing passed.
    const auto passed = now > last ? now - last : std::chrono::steady_clock::duration::zero();
    // The fixed second caps long intervals: with an interval of 5 s an upload is due after 1 s.
    // With 33 ms, a gap of 20 ms is too short and one of 40 ms is enough.
    return passed >= 1s || passed >= interval;
}

// ---- The frame -------------------------------------------------------------------------------

namespace {

// A malformed frame uploads nothing: the texture keeps its last image.
void upload_preview(FrameUi& ui, std::optional<TextureHandle>& texture, const char* name, const PreviewImage& image)
{
    if (!image.pixels)
        return;
    if (!texture)
        texture = ui.create_texture(name, image);
    else
        ui.update_texture(*texture, image);
}

void refresh_screen_preview(StudioApp& app, FrameUi& ui, std::chrono::steady_clock::time_point now,
                            std::chrono::milliseconds interval)
{
    if (!preview_due(now, app.last_screen_preview_at, interval))
        return;
    auto frame = platform::capture_latest_frame(*app.capture, app.last_screen_frame);
    if (!frame)
        return;
    app.last_screen_frame = frame->frame_counter;
    app.last_screen_preview_at = now;
    app.screen_frame_size = {frame->source_width, frame->source_height};
    upload_preview(ui, app.screen_preview_texture, screen_preview_texture_name,
                   preview_image_from_frame(frame->frame, frame->width, frame->height));
}

void refresh_camera_preview(StudioApp& app, FrameUi& ui, std::chrono::steady_clock::time_point now,
                            std::chrono::milliseconds interval)
{
    if (!preview_due(now, app.last_camera_preview_at, interval))
        return;
    auto frame = platform::camera_latest_frame(*app.camera, app.last_camera_frame);
    if (!frame)
        return;
    app.last_camera_frame = frame->frame_counter;
    app.last_camera_preview_at = now;
    upload_preview(ui, app.camera_preview_texture, camera_preview_texture_name,
                   preview_image_from_frame(frame->frame, frame->width, frame->height));
}

void apply_capture_exclusion(StudioApp& app)
{
    const bool wanted = app.exclude_from_capture;
    if (app.capture_exclusion_applied == wanted)
        return;
    if (app.services.set_capture_exclusion(studio_window_title, wanted))
        app.capture_exclusion_applied = wanted;
}

void follow_capture_target(StudioApp& app)
{
    if (app.capture_target == app.capture->target())
        return;
    // The new worker starts before the old one is stopped.
    auto next = platform::start_capture(app.capture_target, app.services.capture_opener, *app.services.clock);
    app.capture = std::move(next);
    app.capture->set_full_quality(app.pipeline.has_value());
    app.last_screen_frame = 0;
}

void follow_camera(StudioApp& app, FrameUi& ui, bool needed)
{
    // Read before sync_camera, which is given the wanted index and may change what the handle
    // reports; read afterwards, a switch could go unnoticed.
    const size_t asked_before = app.camera->index();
    const auto wanted_index = static_cast<size_t>(app.config.output.selected_camera_index);
    platform::sync_camera(*app.camera, needed, wanted_index);
    // A switch to another camera drops the texture too, so the old camera's last image does not
    // linger. While no camera is needed this branch runs on every frame, but the reset makes sure
    // the texture is freed once.
    if (!needed || asked_before != wanted_index) {
        app.last_camera_frame = 0;
        if (app.camera_preview_texture) {
            ui.free_texture(*app.camera_preview_texture);
            app.camera_preview_texture.reset();
        }
    }
}

void request_overlays(StudioApp& app, FrameUi& ui)
{
    const core::Scene* scene = active_scene(app.config);
    if (!scene)
        return;
    // The paths are copied first because ensure_overlay_texture receives the whole application, so
    // the second loop does not depend on the scene staying unchanged.
    std::vector<std::string> paths;
    // Visibility is not tested, so a hidden image has its texture requested as well; only blank
    // paths are left out.
    for (const core::SourceItem& source : scene->sources)
        if (source.kind == core::SourceKind::Image && !trim_unicode_whitespace(source.image_path).empty())
            paths.push_back(source.image_path);
    for (const std::string& path : paths)
        ensure_overlay_texture(app, ui, path);
}

void poll_pipeline(StudioApp& app)
{
    if (!app.pipeline)
        return;
    if (const core::Scene* scene = active_scene(app.config))
        media::set_pipeline_scene(*app.pipeline, scene->clone());
    std::optional<media::RecordingResult> result = media::take_recording_result(*app.pipeline);
    app.pipeline_status = media::pipeline_status(*app.pipeline);
    if (result) {
        app.recording_started_at.reset();
        report_saved_recording(app, *result);
    }
    const media::PipelineState state = app.pipeline_status.state;
    if (state.kind == media::PipelineState::Kind::Failed) {
        shutdown_pipeline(app);
        end_live(app);
        show_notice(app, NoticeKind::Error, "Error RTMP: " + state.error);
    } else if (state.kind == media::PipelineState::Kind::Stopped && !app.live() && !app.recording()) {
        shutdown_pipeline(app);
    }
    apply_pipeline_failures(app);
}

void write_mixer_values(StudioApp& app)
{
    const float mic_level = app.audio.level(platform::AudioInput::Microphone);
    const float system_level = app.audio.level(platform::AudioInput::System);
    const platform::AudioStatus status = platform::audio_status(app.audio);
    auto& channels = app.config.audio_channels;

    if (app.audio.bus()) {
        using platform::AudioInput;
        platform::AudioBus& bus = *app.audio.bus();
        const float mic_percent = channels.empty() ? platform::default_mic_gain_percent : channels[0].gain_percent;
        const float system_percent = channels.size() < 2 ? platform::default_system_gain_percent : channels[1].gain_percent;
        bus.set_gain(AudioInput::Microphone, std::clamp(mic_percent / 100.0f, 0.0f, microphone_gain_limits.mixer_max / 100.0f));
        bus.set_muted(AudioInput::Microphone, !channels.empty() && channels[0].muted);
        bus.set_gain(AudioInput::System, std::clamp(system_percent / 100.0f, 0.0f, system_gain_limits.mixer_max / 100.0f));
        bus.set_muted(AudioInput::System, channels.size() >= 2 && channels[1].muted);
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        core::AudioChannel& channel = channels[i];
        if (i == 0 && status.mic_active)
            channel.name = truncate_chars(status.mic_device, 26);
        if (i == 1 && status.system_active)
            channel.name = "Audio del sistema";
        const float level = i == 0 ? mic_level : system_level;
        channel.level = channel.muted ? 0.0f : std::clamp(level * channel.gain_percent / 100.0f, 0.0f, 1.0f);
    }
}

} // namespace

std::optional<std::chrono::milliseconds> StudioApp::update(FrameUi& ui)
{
    const bool busy_studio = live() || recording();

    // The updater first: a finished install must close the window before anything else runs.
    update_download_progress(updater);
    handle_update_result(*this, busy_studio);
    run_update_schedule(*this, busy_studio);

    // The new version has been started: this one goes without drawing again.
    if (updater.close_requested) {
        shutdown_pipeline(*this);
        ui.request_close();
        return std::nullopt;
    }

    // What the user pressed and what the workers answered, before the devices follow them.
    handle_shortcuts(*this, ui);
    if (cms_connect.result_receiver)
        handle_cms_connect_result(*this);
    handle_picker_answer(*this); // a dialog's answer, in the frame that receives it

    // The capture, the camera and the capture exclusion follow this frame's settings.
    apply_capture_exclusion(*this);
    follow_capture_target(*this);
    const bool need_camera = camera_needed(config);
    follow_camera(*this, ui, need_camera);

    // Previews, paused while minimised or, when live or recording, unfocused. A shortcut may have
    // just started or stopped either, hence the fresh look.
    const WindowState window = ui.window_state();
    const bool live_or_recording = live() || recording();
    if (!previews_paused(window, live_or_recording)) {
        const auto now = services.clock->now();
        const auto interval = pipeline ? 66ms : 33ms;
        refresh_screen_preview(*this, ui, now, interval);
        if (need_camera)
            refresh_camera_preview(*this, ui, now, interval);
    }

    // Everything the panels show, brought up to date before they draw.
    request_overlays(*this, ui);
    poll_pipeline(*this);
    write_mixer_values(*this);

    // The bars and the sidebar take their room first; the central panel gets what is left.
    ui.top_panel(*this);
    ui.bottom_panel(*this);
    ui.side_panel(*this);
    ui.central_panel(*this);

    // The windows float over the panels; one the user closed drops its form.
    if (destination_form.open && !ui.destination_editor(*this))
        close_destination_editor(destination_form);
    if (cms_connect.open && !ui.cms_connect(*this))
        close_cms_connect(cms_connect);

    // The window may have been minimised or left while the panels drew.
    return repaint_delay(ui.window_state(), live() || recording(), pipeline.has_value());
}

} // namespace vl::app
