#pragma once
// The studio's single application object, touched only on the UI thread: the settings, every
// handle to the media workers and everything the window shows. Its start-up, and the
// per-frame update (studio_update.cpp).
//
// Index: the services it is built on (injectable) · StudioApp · start-up helpers.

#include "app/cms_connect.hpp"
#include "app/destinations.hpp"
#include "app/frame_ui.hpp"
#include "app/live_controls.hpp"
#include "app/palette.hpp"
#include "app/preview_logic.hpp"
#include "app/self_update.hpp"
#include "app/sidebar_logic.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "media/streamer.hpp"
#include "platform/audio.hpp"
#include "platform/camera.hpp"
#include "platform/capture.hpp"
#include "platform/inventory.hpp"
#include "platform/window_list.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::app {

inline constexpr const char* studio_window_title = "vintralume studio";

// ---- Services --------------------------------------------------------------------------------

// Everything the application reaches outside itself; production uses the real ones, tests
// their fakes.
struct StudioServices {
    const Clock* clock = &SystemClock::instance();
    std::function<platform::GpuInventory()> inventory;
    std::function<std::vector<platform::WindowEntry>(std::string_view own_title)> list_windows;
    std::function<core::StudioConfig()> load_config;
    std::function<Status(const core::StudioConfig&)> save_config;
    std::function<std::filesystem::path()> config_path;
    platform::CaptureSourceOpener capture_opener;
    std::shared_ptr<platform::CameraSystem> cameras;
    std::function<platform::AudioCapture()> start_audio;
    std::function<bool(std::string_view title, bool exclude)> set_capture_exclusion;
    // A new engine for every pipeline run.
    std::function<std::shared_ptr<media::PipelineEngine>(const platform::GpuInventory&)> pipeline_engine;
    // Going live and recording reach the pipeline through it; none: the real pipeline.
    std::shared_ptr<PipelineDriver> pipeline_driver;
    // The channel sign-in's service and worker thread.
    CmsConnectServices cms_connect = CmsConnectServices::system();
    // Starts the updater's workers; false keeps them off (tests).
    bool updater_workers = true;
    // The updater's hosts, key, thread launcher, executable path and swap calls.
    UpdaterServices updater;
    // The modal file and folder dialogs, run on a worker; none: the buttons start nothing.
    std::function<std::optional<std::filesystem::path>()> pick_image_file;
    std::function<std::optional<std::filesystem::path>()> pick_recordings_folder;
};

StudioServices system_services();

// ---- The application object -----------------------------------------------------------------

struct StatusNotice {
    std::optional<std::string> text;
    Rgba color;
    std::optional<std::string> saved_recording_path;
};

// The notice's kinds, each with its colour (notice_color).
enum class NoticeKind { Success, Warning, Error, Information };
Rgba notice_kind_color(NoticeKind kind);

// Whether the studio is live, kept in a byte: 0 not live, 1 live.
enum class LiveState : uint8_t { NotLive = 0, Live = 1 };

struct LiveClock {
    std::chrono::steady_clock::duration accumulated {};
    std::chrono::steady_clock::duration elapsed {};
    std::optional<std::chrono::steady_clock::time_point> started_at;
    LiveState state = LiveState::NotLive;
};

struct StudioApp {
    StudioApp() = default;
    StudioApp(const StudioApp&) = delete;
    StudioApp& operator=(const StudioApp&) = delete;
    // Releases the workers in member order: capture, camera, audio, then a pipeline still there.
    ~StudioApp();

    // One frame; returns the delay before the next one, none when the window is closing.
    std::optional<std::chrono::milliseconds> update(FrameUi& ui);
    // The exit step, once, when the window has closed (before the textures go).
    void on_exit();
    // Frees every texture while the toolkit's context still lives.
    void release_textures(FrameUi& ui);

    bool live() const { return live_clock.state == LiveState::Live; }
    bool recording() const { return recording_started_at.has_value(); }

    core::StudioConfig config;
    platform::GpuInventory inventory;
    std::vector<platform::WindowEntry> windows;
    platform::CaptureTarget capture_target;
    std::unique_ptr<platform::CaptureHandle> capture;
    std::unique_ptr<platform::CameraHandle> camera;
    platform::AudioCapture audio;
    std::optional<media::PipelineHandle> pipeline;
    media::PipelineStatus pipeline_status;
    std::optional<TextureHandle> screen_preview_texture;
    std::optional<TextureHandle> camera_preview_texture;
    std::map<std::string, std::optional<TextureHandle>> overlay_textures;
    DestinationForm destination_form;
    CmsConnectState cms_connect;
    StatusNotice notice;
    UpdaterHandle updater;
    std::optional<size_t> selected_source;
    PreviewDrag preview_drag = preview_drag::Idle {};
    // The main preview's pointer between frames.
    PreviewGesture preview_gesture;
    LiveClock live_clock;
    std::optional<std::chrono::steady_clock::time_point> recording_started_at;
    std::chrono::steady_clock::time_point last_screen_preview_at {};
    std::chrono::steady_clock::time_point last_camera_preview_at {};
    uint64_t last_screen_frame = 0;
    std::pair<uint32_t, uint32_t> screen_frame_size {0, 0};
    uint64_t last_camera_frame = 0;
    bool exclude_from_capture = true;
    // The exclusion last applied with success; none until the first success.
    std::optional<bool> capture_exclusion_applied;
    SidebarTab sidebar_tab = SidebarTab::Stream;
    LiveControlsState live_controls;
    PickerState picker;
    // The last settings save failed (its error was logged once).
    bool settings_save_failing = false;

    StudioServices services;
};

// ---- Changing what the window shows and stores ---------------------------------------------

// Replaces the notice's text and colour; its saved-recording path stays.
void show_notice(StudioApp& app, NoticeKind kind, std::string text);

// Writes the settings. A failed save is not shown: the edit stays in memory for the next save,
// and the first failure of a run of them is logged with its error.
void save_settings(StudioApp& app);

// ---- Start-up --------------------------------------------------------------------------------

// Everything but the toolkit's fonts, theme and style (the ui layer installs those first).
std::unique_ptr<StudioApp> create_studio_app(StudioServices services);

// Repairs the three stored device indices against the inventory (in memory only).
void repair_device_indices(core::OutputProfile& output, const platform::GpuInventory& inventory);

// The active scene, or none when `active_scene_index` lies outside the scene list.
const core::Scene* active_scene(const core::StudioConfig& config);
core::Scene* active_scene(core::StudioConfig& config);

// The active scene shows a visible camera source.
bool camera_needed(const core::StudioConfig& config);

// Writes the embedded brand image to "<settings folder>/brand/logo-mark.png" unless something is
// there already; returns the path as text whatever happened.
std::string ensure_brand_logo_file(const std::filesystem::path& config_path);
std::string ensure_brand_logo_file(); // beside the studio's own settings

} // namespace vl::app
