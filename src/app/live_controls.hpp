#pragma once
// Going live and recording from the window, the keyboard shortcuts that drive them, and the
// texts of the header pills, the live and record buttons and the status bar.
//
// Index: pipeline driver · profiles and output lists · the four operations · engine failures ·
// shortcuts · texts.

#include "core/config.hpp"
#include "core/output_target.hpp"
#include "media/streamer.hpp"
#include "platform/camera.hpp"
#include "platform/capture.hpp"
#include "platform/inventory.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::app {

struct StudioApp;
struct DestinationForm;
class FrameUi;

// ---- Pipeline driver -------------------------------------------------------------------------

// The pipeline calls of going live and recording. Production starts the real pipeline on the
// services' engine; tests record every call.
class PipelineDriver {
public:
    virtual ~PipelineDriver() = default;
    virtual media::PipelineHandle start(StudioApp& app, media::PipelineSettings settings, core::Scene scene) = 0;
    virtual void send(media::PipelineHandle& handle, media::PipelineCommand command) = 0;
    // Stops the pipeline (joins it, finishing the MP4 file) and takes the recording it finished.
    virtual std::optional<media::RecordingResult> stop(media::PipelineHandle& handle) = 0;
};

// What the window remembers about the running pipeline beyond the handle.
struct LiveControlsState {
    // The main canvas size the pipeline was started with: the recording's size.
    std::optional<core::ResolutionSize> pipeline_canvas;
    // The failure count of its kind when a hot start was sent: a start failed when the count
    // has grown since (the text alone cannot tell a repeated failure from the earlier one).
    struct HotStart {
        uint64_t failures_at_send = 0;
    };
    std::optional<HotStart> pending_recording;
    std::optional<HotStart> pending_streaming;
    // The recording (its serial in the status) whose failed writes the notice already told.
    std::optional<uint64_t> write_failure_told;
};

// ---- Profiles and output lists ---------------------------------------------------------------

core::EncodeProfile main_profile(const core::OutputProfile& output);
// Width and height swapped, the video bitrate capped at 6000 kbit/s.
core::EncodeProfile portrait_profile(const core::OutputProfile& output);
// The main profile with the video bitrate at least 8000 + 6000 × the resolution's index.
core::EncodeProfile recording_profile(const core::OutputProfile& output);
// The GpuVendor code of the selected adapter, 255 when the index is outside the list.
uint8_t preferred_vendor(const core::OutputProfile& output, const platform::GpuInventory& inventory);
// A copy of the active scene, or of the first built-in scene when there is none.
core::Scene pipeline_scene(const core::StudioConfig& config);

struct OutputLists {
    std::vector<core::OutputTarget> primary;   // 16:9, main profile
    std::vector<core::OutputTarget> secondary; // 9:16, portrait profile
    // Enabled destinations that cannot go live: (index, label), in list order.
    std::vector<std::pair<size_t, std::string>> not_ready;
    size_t count() const { return primary.size() + secondary.size(); }
};
OutputLists build_output_lists(const core::StudioConfig& config);

// ---- The four operations ---------------------------------------------------------------------

// Starts or stops the live stream / the MP4 recording; the outcome goes to the notice.
void toggle_live(StudioApp& app);
void toggle_recording(StudioApp& app);

// Leaves the live state: the clock stops and its accumulated time is dropped. Stopping live
// and a failed pipeline both end it this way.
void end_live(StudioApp& app);

// Stops the whole pipeline (joins it, finishing the MP4 file) and returns the finished
// recording it had not handed back yet. Never fails.
std::optional<media::RecordingResult> shutdown_pipeline(StudioApp& app);

// Opens the destination editor on stored destination `index`; whatever it held is discarded.
void open_destination_editor(DestinationForm& form, size_t index, const core::StreamDestination& destination);

// ---- Engine failures -------------------------------------------------------------------------

// After the frame's status copy: a hot recording start or a portrait encoder that did not take
// clears what the window believed and shows the engine's error; the first failed write of a
// recording shows its error once.
void apply_pipeline_failures(StudioApp& app);

// A finished recording's notice and "Abrir carpeta": success, or a warning when fragments
// could not be written.
void report_saved_recording(StudioApp& app, const media::RecordingResult& result);

// ---- Shortcuts -------------------------------------------------------------------------------

// The per-frame shortcut step: F1–F6, Ctrl+Shift+L, Ctrl+Shift+R, Ctrl+M.
void handle_shortcuts(StudioApp& app, const FrameUi& ui);

// ---- Texts -----------------------------------------------------------------------------------

// "MP4 guardado (<MB> MB): <path>", or with lost fragments
// "MP4 guardado con cortes (<n> s sin grabar): <path>".
std::string saved_recording_text(const media::RecordingResult& result);
// "No se pudo escribir la grabacion MP4: <error>." and, while live, " El vivo continua.".
std::string write_failure_text(const std::string& error, bool live);

// The live time shown: accumulated plus the time since the start, or the last computed one.
std::chrono::steady_clock::duration live_time(const StudioApp& app, std::chrono::steady_clock::time_point now);
// "EN VIVO  <HH:MM:SS>" or, while the pipeline connects, "CONECTANDO  <HH:MM:SS>".
std::string live_pill_text(const StudioApp& app, std::chrono::steady_clock::time_point now);
// The REC pill's two parts, "REC <HH:MM:SS> · " and "<MB> MB", and whether the size is shown
// in the error colour (a write of this recording has failed).
struct RecPill {
    std::string time;
    std::string size;
    bool size_failed = false;
};
RecPill rec_pill(const StudioApp& app, std::chrono::steady_clock::time_point now);

// Labels of the enabled destinations with an RTMP URL and a non-blank key, in list order.
std::vector<std::string> ready_labels(const core::StudioConfig& config);
std::string live_button_tooltip(const StudioApp& app);

std::string capture_status_text(const platform::CaptureStatus& status, float fps);
std::string camera_status_text(const platform::CameraStatus& status);
std::string status_bar_text(const StudioApp& app);

// The folder "Abrir carpeta" opens for a saved recording: the file's own folder.
std::filesystem::path recording_folder(const std::string& saved_recording_path);

} // namespace vl::app
