// Going live and recording: one pipeline shared by the live stream and the MP4 recording,
// started by whichever comes first and shut down when the last of the two stops.
//
// Index: the real driver · profiles and output lists · toggle_live · toggle_recording ·
// shutdown_pipeline · engine failures · shortcuts · texts.

#include "app/live_controls.hpp"

#include "app/destinations.hpp"
#include "app/frame_ui.hpp"
#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "base/text.hpp"
#include "core/mp4_recorder.hpp"
#include "core/rtmp_target.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vl::app {

namespace {

// ---- The real driver -------------------------------------------------------------------------

class RealPipelineDriver final : public PipelineDriver {
public:
    // Both the capture and the camera must exist by now, since their slots are read without a null
    // check. The scene and the settings are handed over by move.
    media::PipelineHandle start(StudioApp& app, media::PipelineSettings settings, core::Scene scene) override
    {
        // With no engine factory in the services, a null engine is passed on to start_pipeline.
        auto engine = app.services.pipeline_engine ? app.services.pipeline_engine(app.inventory) : nullptr;
        return media::start_pipeline(std::move(settings), app.capture->slot(), app.camera->slot(), app.audio.bus(),
                                     std::move(scene), std::move(engine), *app.services.clock);
    }
    void send(media::PipelineHandle& handle, media::PipelineCommand command) override { handle.send(std::move(command)); }
    std::optional<media::RecordingResult> stop(media::PipelineHandle& handle) override
    {
        // The pipeline is stopped first and the result taken from the same handle afterwards, so
        // the caller must keep the handle until this returns.
        media::stop_pipeline(handle);
        return media::take_recording_result(handle);
    }
};

// Start, send and stop all go through here, so a driver set in the services replaces the real one
// for the pipeline's whole life. The real one holds no state, which is why a single static
// instance can serve every call.
PipelineDriver& driver(StudioApp& app)
{
    static RealPipelineDriver real;
    return app.services.pipeline_driver ? *app.services.pipeline_driver : real;
}

// Start times are taken from the services' steady clock, so changing the system time does not
// disturb the running times, and a substituted clock controls them.
std::chrono::steady_clock::time_point now(const StudioApp& app) { return app.services.clock->now(); }

void set_full_quality(StudioApp& app, bool on)
{
    if (app.capture)
        app.capture->set_full_quality(on);
}

// live_time adds the time since started_at to accumulated, so both are set afresh here; otherwise
// a new stream would go on counting from the last one.
void go_live(StudioApp& app)
{
    app.live_clock.state = LiveState::Live;
    app.live_clock.started_at = now(app);
    app.live_clock.accumulated = {};
    app.live_clock.elapsed = {};
}

void start_pipeline(StudioApp& app, media::PipelineSettings settings)
{
    // Read before settings is moved into the driver call below.
    const core::ResolutionSize canvas {settings.primary_profile.width, settings.primary_profile.height};
    // A handle already held is released (and its pipeline stopped) first.
    app.pipeline.reset();
    app.pipeline = driver(app).start(app, std::move(settings), pipeline_scene(app.config));
    // The size the pipeline really started with; status_bar_text shows it even if the resolution
    // setting changes later.
    app.live_controls.pipeline_canvas = canvas;
    // Pending entries belong to starts sent to an already running pipeline. Their failure counts
    // mean nothing for a new one.
    app.live_controls.pending_recording.reset();
    app.live_controls.pending_streaming.reset();
}

} // namespace

// elapsed is left as it is: with started_at empty, live_time returns it. The pipeline is not
// touched here; callers stop it or send it a command.
void end_live(StudioApp& app)
{
    app.live_clock.state = LiveState::NotLive;
    app.live_clock.started_at.reset();
    app.live_clock.accumulated = {};
}

void report_saved_recording(StudioApp& app, const media::RecordingResult& result)
{
    app.notice.saved_recording_path = result.path;
    // A file with lost fragments is still reported as saved, but as a warning.
    show_notice(app, result.lost_fragments > 0 ? NoticeKind::Warning : NoticeKind::Success, saved_recording_text(result));
}

// ---- Profiles and output lists ---------------------------------------------------------------

core::EncodeProfile main_profile(const core::OutputProfile& output)
{
    const core::ResolutionSize size = core::resolution_size(output.resolution);
    // The values are matched to the fields by position, so their order has to follow the
    // declaration of EncodeProfile.
    return {size.width, size.height, output.fps, output.video_bitrate_kbps, output.audio_bitrate_kbps, 48000, 2};
}

// The main profile turned on its side: 1920x1080 becomes 1080x1920. The video bitrate is capped,
// so 9000 becomes 6000 while 4500 stays.
core::EncodeProfile portrait_profile(const core::OutputProfile& output)
{
    core::EncodeProfile profile = main_profile(output);
    std::swap(profile.width, profile.height);
    profile.video_kbps = std::min<uint32_t>(output.video_bitrate_kbps, 6000);
    return profile;
}

core::EncodeProfile recording_profile(const core::OutputProfile& output)
{
    core::EncodeProfile profile = main_profile(output);
    // The floor grows with the resolution's enumerator value: 0 gives 8000, 1 gives 14000, 2 gives
    // 20000. At value 1 a setting of 12000 is raised to 14000 and 16000 is kept. Reordering the
    // enumerators would shift these floors.
    const uint32_t floor = 8000 + 6000 * static_cast<uint32_t>(output.resolution);
    profile.video_kbps = std::max(output.video_bitrate_kbps, floor);
    return profile;
}

uint8_t preferred_vendor(const core::OutputProfile& output, const platform::GpuInventory& inventory)
{
    // Covers an empty inventory as well as a stored index that points past the GPUs present now.
    if (output.selected_gpu_index >= inventory.gpus.size())
        return platform::no_vendor_preference;
    return static_cast<uint8_t>(inventory.gpus[output.selected_gpu_index].vendor);
}

// The pipeline gets its own clone, so it holds no reference into the config, whose scenes can
// change while it runs. Without an active scene the first default scene stands in.
core::Scene pipeline_scene(const core::StudioConfig& config)
{
    if (const core::Scene* scene = active_scene(config))
        return scene->clone();
    return core::default_scenes().front().clone();
}

// Each enabled destination lands in exactly one list: primary, secondary or not_ready. Disabled
// ones appear in none.
OutputLists build_output_lists(const core::StudioConfig& config)
{
    OutputLists lists;
    const core::EncodeProfile main = main_profile(config.output);
    const core::EncodeProfile portrait = portrait_profile(config.output);
    for (size_t i = 0; i < config.destinations.size(); ++i) {
        const core::StreamDestination& destination = config.destinations[i];
        if (!destination.enabled)
            continue;
        std::optional<core::RtmpTarget> target;
        // The key is tested after trimming, so one made only of spaces counts as missing before
        // the address is parsed.
        if (core::is_rtmp_url(destination) && !trim_unicode_whitespace(destination.stream_key).empty()) {
            // The parse error's text is not shown: the destination is simply not ready.
            if (auto parsed = core::parse_rtmp_target(destination.ingest_url, destination.stream_key))
                target = std::move(*parsed);
        }
        if (!target) {
            // The index refers to config.destinations, not to these lists; toggle_live uses it to
            // open the editor on that entry.
            lists.not_ready.emplace_back(i, destination.label);
            continue;
        }
        // The canvas decides both the list and the profile, so every secondary output carries the
        // portrait profile and every primary one the main profile.
        if (destination.canvas == core::CanvasOrientation::Vertical9x16)
            lists.secondary.push_back({destination.id, destination.label, std::move(*target), portrait});
        else
            lists.primary.push_back({destination.id, destination.label, std::move(*target), main});
    }
    return lists;
}

// ---- toggle_live -----------------------------------------------------------------------------

void toggle_live(StudioApp& app)
{
    const core::OutputProfile& output = app.config.output;
    if (app.live()) {
        end_live(app);
        // The recording still needs the pipeline, so only the publishers are told to stop.
        if (app.recording()) {
            if (app.pipeline)
                driver(app).send(*app.pipeline, media::StopStreaming {});
            // Forgets a portrait start still waiting for its outcome, so a late failure is not
            // reported for a stream the user has already ended.
            app.live_controls.pending_streaming.reset();
            show_notice(app, NoticeKind::Success, "Transmision finalizada (la grabacion MP4 sigue activa).");
            return;
        }
        // Nothing else uses the pipeline now. A result comes back if it still held a finished
        // recording, and that is then reported instead of the plain ending.
        if (auto result = shutdown_pipeline(app)) {
            report_saved_recording(app, *result);
        } else {
            // Drops the path of an earlier file, which does not belong to this notice.
            app.notice.saved_recording_path.reset();
            show_notice(app, NoticeKind::Success, "Transmision finalizada.");
        }
        return;
    }

    // Built before any state changes, so the refusals below leave the app not live and any running
    // recording untouched.
    OutputLists lists = build_output_lists(app.config);
    const size_t n = lists.count();
    // Incomplete destinations block the start only when no complete one is left: with one ready
    // and two lacking a key, the stream starts with the one.
    if (n == 0) {
        if (!lists.not_ready.empty()) {
            const auto& [index, label] = lists.not_ready.front();
            // Only the first incomplete destination is opened. Its index is still valid because
            // the list was built from the same config just above.
            open_destination_editor(app.destination_form, index, app.config.destinations[index]);
            show_notice(app, NoticeKind::Warning, fmt::format("Pega tu Stream Key en '{}' para salir en vivo.", label));
        } else {
            show_notice(app, NoticeKind::Warning, "Activa al menos un destino (Morlane, Twitch, YouTube...) en la barra derecha antes de transmitir.");
        }
        return;
    }

    // Stays empty without a vertical destination, so no portrait profile is passed on.
    std::optional<core::EncodeProfile> portrait;
    if (!lists.secondary.empty())
        portrait = portrait_profile(output);

    if (app.pipeline) {
        // Recording already: the publishers join the running pipeline.
        app.live_controls.pending_streaming =
            LiveControlsState::HotStart {media::pipeline_status(*app.pipeline).portrait_failures};
        // The command carries the bitrate but no main profile, since the pipeline was already
        // started with one. The lists are moved away here, which is why the notice uses the count
        // taken earlier.
        driver(app).send(*app.pipeline, media::StartStreaming {std::move(lists.primary), std::move(lists.secondary),
                                                               portrait, output.video_bitrate_kbps,
                                                               output.adaptive_bitrate});
        go_live(app);
        show_notice(app, NoticeKind::Success, fmt::format("Transmitiendo en vivo ({} destino(s)) junto con tu MP4.", n));
        return;
    }

    // Without a running pipeline the recording can start together with the stream, as one cold
    // start.
    const bool record_along = output.record_local_mp4 && !app.recording();
    std::optional<std::filesystem::path> path;
    if (record_along)
        path = core::recording_path(output.recording_dir, *app.services.clock);
    app.notice.saved_recording_path.reset();
    set_full_quality(app, true);

    media::PipelineSettings settings;
    settings.primary = std::move(lists.primary);
    settings.secondary = std::move(lists.secondary);
    settings.recording_path = std::move(path);
    // A recording started along with the stream shares the main profile; the higher floor of
    // recording_profile applies only when recording starts the pipeline.
    settings.primary_profile = main_profile(output);
    settings.secondary_profile = portrait;
    settings.adaptive_bitrate = output.adaptive_bitrate;
    settings.preferred_vendor = preferred_vendor(output, app.inventory);
    start_pipeline(app, std::move(settings));

    // Both clocks are set after the start has returned, so the time it took is not counted, and if
    // it throws the app is not left marked as live or recording.
    if (record_along)
        app.recording_started_at = now(app);
    go_live(app);
    app.notice.text.reset();
}

// ---- toggle_recording ------------------------------------------------------------------------

void toggle_recording(StudioApp& app)
{
    const core::OutputProfile& output = app.config.output;
    if (app.recording()) {
        // The stream still needs the pipeline, so only the recording is told to stop.
        if (app.live()) {
            // The file is closed by the pipeline; the per-frame update reports it.
            if (app.pipeline)
                driver(app).send(*app.pipeline, media::StopRecording {});
            // Cleared at once, without waiting for the file to be closed.
            app.recording_started_at.reset();
            // A start that was still waiting is forgotten, so its late failure raises no notice
            // after the user has stopped.
            app.live_controls.pending_recording.reset();
            return;
        }
        // The recording was the last user of the pipeline, so all of it is shut down and the
        // result comes back directly.
        if (auto result = shutdown_pipeline(app)) {
            report_saved_recording(app, *result);
        } else {
            // Nothing came back, so nothing can be called saved.
            show_notice(app, NoticeKind::Warning, "Grabacion MP4 finalizada.");
        }
        return;
    }

    // Worked out before the branch, since joining a stream and starting cold both need it.
    std::filesystem::path path = core::recording_path(output.recording_dir, *app.services.clock);
    app.notice.saved_recording_path.reset();
    if (app.pipeline) {
        // As with the publishers in toggle_live, the count is taken before the command goes out,
        // so that one failure more can be told from older ones.
        app.live_controls.pending_recording =
            LiveControlsState::HotStart {media::pipeline_status(*app.pipeline).recording_failures};
        driver(app).send(*app.pipeline, media::StartRecording {std::move(path)});
        // Set without waiting for the pipeline's answer; apply_pipeline_failures clears it again
        // if the start fails.
        app.recording_started_at = now(app);
        show_notice(app, NoticeKind::Success, "Grabacion MP4 iniciada en caliente (sin afectar tu vivo).");
        return;
    }

    set_full_quality(app, true);
    // The output lists stay empty, so this pipeline has no publishers until toggle_live sends
    // them.
    media::PipelineSettings settings;
    settings.recording_path = std::move(path);
    // With no stream to share the encoder, the bitrate may rise to the recording floor.
    settings.primary_profile = recording_profile(output);
    settings.adaptive_bitrate = false;
    settings.preferred_vendor = preferred_vendor(output, app.inventory);
    start_pipeline(app, std::move(settings));
    app.recording_started_at = now(app);
    app.notice.text.reset();
}

// ---- shutdown_pipeline -----------------------------------------------------------------------

std::optional<media::RecordingResult> shutdown_pipeline(StudioApp& app)
{
    // Stays empty without a pipeline. The resets below run all the same, so a repeated call just
    // returns nothing. The live clock is not touched; a caller ending a stream calls end_live
    // itself.
    std::optional<media::RecordingResult> result;
    if (app.pipeline) {
        std::optional<media::PipelineHandle> handle = std::move(app.pipeline);
        // Moving from an optional leaves it engaged, so without this reset the app would still
        // seem to hold a pipeline while the old one is being stopped.
        app.pipeline.reset();
        result = driver(app).stop(*handle);
        handle.reset();
    }
    // Done after the stop, so the capture keeps full quality while the pipeline finishes.
    set_full_quality(app, false);
    app.pipeline_status = media::PipelineStatus {};
    app.recording_started_at.reset();
    // Also clears the pending starts, the canvas size and the record of write failures told, none
    // of which may carry over to the next pipeline.
    app.live_controls = LiveControlsState {};
    return result;
}

void open_destination_editor(DestinationForm& form, size_t index, const core::StreamDestination& destination)
{
    // Every field is overwritten, so nothing typed in an earlier opening remains. The values are
    // copies; the stored destination changes only on save.
    form.editing_index = index;
    form.edited = EditedDestination {index, destination.id}; // a shifted list cannot redirect the edit
    form.label = destination.label;
    form.ingest_url = destination.ingest_url;
    form.stream_key = destination.stream_key;
    form.platform = destination.platform;
    form.canvas = destination.canvas;
    form.open = true;
}

// ---- Engine failures -------------------------------------------------------------------------

namespace {
// The start's own failure: one more failure counted since it was sent, with its text.
std::optional<std::string> failure_of(const std::optional<LiveControlsState::HotStart>& pending, uint64_t failures,
                                      const std::optional<std::string>& text)
{
    // Example: a start sent at count 2 is undecided while the status still shows 2, and has failed
    // once it shows 3.
    if (!pending || failures <= pending->failures_at_send)
        return std::nullopt;
    // A failure without a text gives an empty string, not an empty optional, so callers still see
    // that it failed.
    return text.value_or(std::string());
}

// The first failed write of the running recording, told once.
void tell_write_failure(StudioApp& app)
{
    const media::PipelineStatus& status = app.pipeline_status;
    // The error counts only while a recording is running, by both the app's state and the
    // pipeline's.
    if (!app.recording() || !status.recording || !status.recording_write_error)
        return;
    // The serial tells recordings apart: the same error is announced once per file, and a later
    // recording that fails is announced again.
    if (app.live_controls.write_failure_told == status.recording_serial)
        return;
    app.live_controls.write_failure_told = status.recording_serial;
    show_notice(app, NoticeKind::Error, write_failure_text(*status.recording_write_error, app.live()));
}
} // namespace

// Works on the copy in app.pipeline_status, so that has to be refreshed before each call. A start
// with neither outcome stays pending until a later call.
void apply_pipeline_failures(StudioApp& app)
{
    if (!app.pipeline)
        return;
    LiveControlsState& watch = app.live_controls;
    const media::PipelineStatus& status = app.pipeline_status;
    bool failed = false;

    if (watch.pending_recording) {
        // The failure is checked before the success; either one settles the start, so it is
        // reported at most once.
        if (auto error = failure_of(watch.pending_recording, status.recording_failures, status.recording_error)) {
            watch.pending_recording.reset();
            app.recording_started_at.reset();
            failed = true;
            show_notice(app, NoticeKind::Error, "No se pudo iniciar la grabacion MP4: " + *error);
        } else if (status.recording && status.recording_path) {
            watch.pending_recording.reset();
        }
    }
    if (watch.pending_streaming) {
        if (auto error = failure_of(watch.pending_streaming, status.portrait_failures, status.portrait_error)) {
            watch.pending_streaming.reset();
            // Without the portrait encoder only the 16:9 publishers run; none at all: not live.
            if (!status.streaming)
                end_live(app);
            failed = true;
            show_notice(app, NoticeKind::Error, "No se pudo iniciar el encoder vertical: " + *error);
        } else if (status.secondary_active) {
            watch.pending_streaming.reset();
        }
    }
    // Nothing of the two took any more: the pipeline goes, as when the last of them stops.
    if (failed && !app.live() && !app.recording()) {
        shutdown_pipeline(app);
        // The shutdown has reset the status, so there is no write error left to tell.
        return;
    }
    tell_write_failure(app);
}

// ---- Shortcuts -------------------------------------------------------------------------------

void handle_shortcuts(StudioApp& app, const FrameUi& ui)
{
    // Keys belong to the text field or open dialog first: typing must not switch scenes or cut the
    // stream.
    if (ui.keyboard_captured() || app.destination_form.open || app.cms_connect.open)
        return;

    std::optional<size_t> scene_key;
    bool l = false, m = false, r = false;
    constexpr Key scene_keys[] = {Key::F1, Key::F2, Key::F3, Key::F4, Key::F5, Key::F6};
    const auto presses = ui.key_presses();
    // The search follows the key order, not the order of the presses, so the lowest key wins: F5
    // and F2 in one frame select scene index 1.
    for (size_t i = 0; i < std::size(scene_keys) && !scene_key; ++i)
        for (const KeyPress& press : presses)
            if (press.key == scene_keys[i])
                scene_key = i;
    for (const KeyPress& press : presses) {
        // Holding a toggle key must not cut and restart the stream or the file again and again.
        l = l || (press.key == Key::L && !press.repeat);
        r = r || (press.key == Key::R && !press.repeat);
        m = m || press.key == Key::M;
    }
    const bool ctrl = ui.ctrl_held();
    const bool shift = ui.shift_held();
    const bool live_toggle = ctrl && shift && l;
    const bool recording_toggle = ctrl && shift && r;
    // Shift must be up, and the list must not be empty because the first channel is read without a
    // further check.
    const bool mic_toggle = ctrl && !shift && m && !app.config.audio_channels.empty();

    // A key beyond the last scene does nothing: with three scenes, F5 gives index 4 and is
    // ignored.
    if (scene_key && *scene_key < app.config.scenes.size()) {
        app.config.active_scene_index = *scene_key;
        // The selection was made in the scene being left.
        app.selected_source.reset();
        save_settings(app);
    }
    if (mic_toggle) {
        core::AudioChannel& mic = app.config.audio_channels.front();
        mic.muted = !mic.muted;
        show_notice(app, NoticeKind::Information, fmt::format("Microfono {} (Ctrl+M).", mic.muted ? "silenciado" : "activado"));
        save_settings(app);
    }
    // Live goes first when both arrive in one frame, so the recording toggle acts on the state and
    // pipeline it leaves behind.
    if (live_toggle)
        toggle_live(app);
    if (recording_toggle)
        toggle_recording(app);
}

// ---- Texts -----------------------------------------------------------------------------------

std::string saved_recording_text(const media::RecordingResult& result)
{
    // Example: 1 ms lost shows as 1 s, 2000 ms as 2 s and 2001 ms as 3 s.
    if (result.lost_fragments > 0) {
        // Whole seconds, rounded up: a loss is never shown as none.
        return fmt::format("MP4 guardado con cortes ({} s sin grabar): {}", (result.lost_ms + 999) / 1000, result.path);
    }
    return fmt::format("MP4 guardado ({} MB): {}", format_mb(result.file_size), result.path);
}

std::string write_failure_text(const std::string& error, bool live)
{
    return fmt::format("No se pudo escribir la grabacion MP4: {}.{}", error, live ? " El vivo continua." : "");
}

// Example: 10 s accumulated and a start 5 s before the given moment make 15 s. A moment before the
// start counts as zero, so the time never falls below the accumulated part.
std::chrono::steady_clock::duration live_time(const StudioApp& app, std::chrono::steady_clock::time_point at)
{
    const LiveClock& clock = app.live_clock;
    if (!clock.started_at)
        return clock.elapsed;
    const auto since = at > *clock.started_at ? at - *clock.started_at : std::chrono::steady_clock::duration::zero();
    return clock.accumulated + since;
}

std::string live_pill_text(const StudioApp& app, std::chrono::steady_clock::time_point at)
{
    // The state is trusted only while a pipeline is held. The time is shown while connecting too,
    // as go_live starts the clock without waiting for a connection.
    const bool connecting =
        app.pipeline && app.pipeline_status.state.kind == media::PipelineState::Kind::Connecting;
    return fmt::format("{}  {}", connecting ? "CONECTANDO" : "EN VIVO", format_hms(live_time(app, at)));
}

RecPill rec_pill(const StudioApp& app, std::chrono::steady_clock::time_point at)
{
    // Stays zero without a start time or with a moment before it, so the pill never shows a
    // negative time.
    auto since = std::chrono::steady_clock::duration::zero();
    if (app.recording_started_at && at > *app.recording_started_at)
        since = at - *app.recording_started_at;
    // The size and the error flag come from the last pipeline status. The flag needs a running
    // recording, so an error left from a finished file does not mark the pill.
    const media::PipelineStatus& status = app.pipeline_status;
    return {fmt::format("REC {} · ", format_hms(since)), fmt::format("{} MB", format_mb(status.recording_bytes)),
            status.recording && status.recording_write_error.has_value()};
}

// Applies the same enabled, address and key checks as build_output_lists, but does not parse the
// target.
std::vector<std::string> ready_labels(const core::StudioConfig& config)
{
    std::vector<std::string> labels;
    for (const core::StreamDestination& destination : config.destinations)
        if (destination.enabled && core::is_rtmp_url(destination) &&
            !trim_unicode_whitespace(destination.stream_key).empty())
            labels.push_back(destination.label);
    return labels;
}

std::string live_button_tooltip(const StudioApp& app)
{
    // Tested first: while live the button stops the stream, whatever the destinations look like
    // now.
    if (app.live())
        return "Cortar la transmision en vivo (Ctrl+Shift+L). Si estas grabando MP4, la grabacion sigue intacta.";
    const std::vector<std::string> labels = ready_labels(app.config);
    if (labels.empty())
        return "Activa al menos un destino con Stream Key en la barra derecha.";
    return fmt::format("Salir en vivo hacia: {} (Ctrl+Shift+L)", fmt::join(labels, ", "));
}

std::string capture_status_text(const platform::CaptureStatus& status, float fps)
{
    if (std::holds_alternative<platform::CaptureStarting>(status))
        return "Iniciando captura...";
    // The name is cut to 24 characters to limit the width of the bar, and the rate is rounded to
    // whole frames: 59.94 reads as 60.
    if (const auto* active = std::get_if<platform::CaptureActive>(&status))
        return fmt::format("{} ({}x{} @ {:.0f} fps)", truncate_chars(active->name, 24), active->width, active->height,
                           fps);
    // Relies on the error being the only alternative left; std::get throws for any other.
    return "Captura: " + std::get<platform::CaptureError>(status).text;
}

std::string camera_status_text(const platform::CameraStatus& status)
{
    if (std::holds_alternative<platform::CameraOff>(status))
        return "Apagada (LED off)";
    if (std::holds_alternative<platform::CameraStarting>(status))
        return "Iniciando...";
    if (std::holds_alternative<platform::CameraActive>(status))
        return "Activa";
    if (std::holds_alternative<platform::CameraNotFound>(status))
        return "No detectada";
    // Any remaining state ends here, without its details.
    return "Error";
}

std::string status_bar_text(const StudioApp& app)
{
    const media::PipelineStatus& status = app.pipeline_status;
    if (app.pipeline && status.state.kind == media::PipelineState::Kind::Running) {
        // No destinations but a recording path means only the file is being written; with
        // destinations present, the stream's figures take precedence.
        if (status.destinations.empty() && status.recording_path) {
            // The running recording's own size: the setting may have changed since it started.
            const core::ResolutionSize size =
                app.live_controls.pipeline_canvas.value_or(core::resolution_size(app.config.output.resolution));
            return fmt::format("GRABANDO MP4  |  {}x{}  |  {:.0f} fps  |  {} MB  |  {}", size.width, size.height,
                               status.output_fps, format_mb(status.recording_bytes), status.encoder_name);
        }
        // Stays empty at full bitrate, so the ABR part appears only while the bitrate is reduced.
        std::string abr;
        if (status.abr_reduced)
            abr = fmt::format("  |  ABR {} kbps", status.video_kbps);
        return fmt::format("EN VIVO  |  {} kbps  |  {:.0f} fps  |  {} MB  |  {}{}", status.total_kbps,
                           status.output_fps, format_mb(status.bytes_sent), status.encoder_name, abr);
    }
    // Reached without a pipeline and also while one is not yet running. A missing capture reads as
    // starting and a missing camera as off.
    const std::string capture =
        app.capture ? capture_status_text(platform::capture_status(*app.capture), platform::capture_fps(*app.capture))
                    : capture_status_text(platform::CaptureStarting {}, 0.0f);
    const std::string camera =
        app.camera ? camera_status_text(platform::camera_status(*app.camera)) : camera_status_text(platform::CameraOff {});
    return fmt::format("Listo  |  {}  |  Camara: {}", capture, camera);
}

std::filesystem::path recording_folder(const std::string& saved_recording_path)
{
    // The file may be gone since: its folder, never a folder named like the file.
    std::filesystem::path folder = std::filesystem::path(saved_recording_path).parent_path();
    // "videos/a.mp4" gives "videos"; a bare "a.mp4" or an empty path has no parent, so the current
    // folder is used.
    return folder.empty() ? std::filesystem::path(".") : folder;
}

} // namespace vl::app
