#pragma once
// The sidebar's edits without the toolkit: the tab strip, scenes and layers ("Capas"), the
// mixer and quality presets ("Transmitir"), and the capture, device and recording settings
// ("Ajustes"). The ui layer draws; every change goes through here and is saved once per frame.
//
// Index: tabs · per-frame edits and the one save · scenes and layers · mixer · presets ·
// combo texts · sliders · picked paths · pickers on a worker.

#include "app/palette.hpp"
#include "base/oneshot.hpp"
#include "core/config.hpp"
#include "platform/capture.hpp"
#include "platform/inventory.hpp"
#include "platform/window_list.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::app {

struct StudioApp;

// ---- Tabs ------------------------------------------------------------------------------------

// `StudioApp::sidebar_tab`, a byte; a value past these draws "Ajustes".
enum class SidebarTab : uint8_t { Stream = 0, Layers = 1, Settings = 2 };

struct SidebarTabButton {
    SidebarTab value;
    const char* name;
};
inline constexpr std::array<SidebarTabButton, 3> sidebar_tabs {{
    {SidebarTab::Stream, "Transmitir"},
    {SidebarTab::Layers, "Capas"},
    {SidebarTab::Settings, "Ajustes"},
}};

// A tab button's click: selects it (never saved); "Ajustes" also re-lists the windows, every time.
void select_sidebar_tab(StudioApp& app, SidebarTab tab);
// Rebuilds `windows` without the studio's own window ("Ajustes" and "Actualizar").
void refresh_window_list(StudioApp& app);

// ---- One frame's edits -----------------------------------------------------------------------

// What one frame of the sidebar changed; `finish_sidebar_frame` saves once when anything did.
struct SidebarEdits {
    bool changed = false;
    void mark() { changed = true; }
};
// Saves the settings once when `edits` changed; a failed save is dropped (the edit stays).
void finish_sidebar_frame(StudioApp& app, SidebarEdits& edits);

// ---- Scenes and layers -----------------------------------------------------------------------

inline constexpr size_t max_scenes = 6;

// The "Capas" frame: the clamped scene index and the deferred order requests.
struct LayersFrame {
    size_t scene_index = 0;
    struct Move {
        size_t index;
        int step; // +1 "Subir", -1 "Bajar"
    };
    std::optional<Move> move_request;
    std::optional<size_t> remove_request;
};

// Clamps `active_scene_index` to the last scene and writes it back (not by itself a change).
LayersFrame begin_layers_frame(core::StudioConfig& config);
// The scene the frame shows, or none when there are no scenes.
core::Scene* layers_scene(core::StudioConfig& config, const LayersFrame& frame);

bool can_delete_scene(const core::StudioConfig& config); // more than one scene
bool can_add_scene(const core::StudioConfig& config);    // fewer than six
// "Borrar": removes the shown scene; the index stays unless it was the last one.
void delete_scene(StudioApp& app, LayersFrame& frame, SidebarEdits& edits);
// "+ Escena": "scene-<ms>", "CH 0n", "Escena n" with a locked full-canvas display layer.
void add_scene(StudioApp& app, LayersFrame& frame, SidebarEdits& edits);

enum class NewLayer : uint8_t { Camera, Text, Logo };
// "+ Camara", "+ Texto", "+ Logo": appended on top and selected. `logo_path` is the brand logo
// file (only read for Logo).
void add_layer(StudioApp& app, const LayersFrame& frame, NewLayer kind, const std::string& logo_path,
               SidebarEdits& edits);

// The row's click (never saved).
void select_layer(StudioApp& app, size_t index);
// Which order buttons a layer shows.
struct LayerOrderButtons {
    bool up = false;     // "Subir": not the last layer
    bool down = false;   // "Bajar": not the first
    bool remove = false; // "Quitar": at least two layers
};
LayerOrderButtons layer_order_buttons(size_t index, size_t layer_count);
// Carries out the frame's move, then its remove, after the list and the property box are drawn.
void apply_layer_requests(StudioApp& app, LayersFrame& frame, SidebarEdits& edits);

// ---- Mixer -----------------------------------------------------------------------------------

// A channel's gain in percent: its slider's top, and the mixer's clamp above it (a stored gain
// may lie past the slider until the slider is drawn).
struct GainLimits {
    float slider_top;
    float mixer_max;
};
inline constexpr GainLimits microphone_gain_limits {250.0f, 300.0f};
inline constexpr GainLimits system_gain_limits {150.0f, 200.0f};

// The gain slider's top: the microphone's for channel 0, the system audio's for the others.
float gain_slider_max(size_t channel_index);
// Clamps the gain into its slider's range; true when it moved (a change to save). NaN counts as 0.
bool clamp_gain(core::AudioChannel& channel, size_t channel_index);
// "85%": the gain rounded to a whole number.
std::string gain_text(float gain_percent);
Rgba gain_text_color(float gain_percent); // amber above 105
// The meter bar's width for a strip, none when it would be at most 1 point wide.
std::optional<float> meter_bar_width(float meter_level, float strip_width);
Rgba meter_color(float meter_level);
inline const char* mute_button_text(bool muted) { return muted ? "Mudo" : "ON"; }

// ---- Quality presets -------------------------------------------------------------------------

struct QualityPreset {
    core::Resolution resolution;
    uint32_t fps;
    uint32_t video_bitrate_kbps;
    const char* label;
};
inline constexpr std::array<QualityPreset, 3> quality_presets {{
    {core::Resolution::P720, 30, 2500, "720p \xC2\xB7 30 fps"},
    {core::Resolution::P1080, 60, 8000, "1080p \xC2\xB7 60 fps"},
    {core::Resolution::P2160, 60, 18000, "4K \xC2\xB7 60 fps"},
}};
// Resolution and frame rate match (the bitrate is not compared).
bool preset_selected(const core::OutputProfile& output, const QualityPreset& preset);
void apply_preset(core::OutputProfile& output, const QualityPreset& preset);

// ---- Combo texts -----------------------------------------------------------------------------

std::string capture_combo_text(const platform::CaptureTarget& target, const platform::GpuInventory& inventory);
std::string monitor_entry_text(const platform::MonitorInfo& monitor);
std::string window_entry_text(const platform::WindowEntry& window);
bool window_entry_selected(const platform::CaptureTarget& target, const platform::WindowEntry& window);
// A monitor entry: the display target and the saved index.
void choose_monitor(StudioApp& app, const platform::MonitorInfo& monitor, SidebarEdits& edits);
// A window entry: the capture follows it until the next choice; nothing is saved.
void choose_window(StudioApp& app, const platform::WindowEntry& window);
std::string camera_combo_text(const core::OutputProfile& output, const platform::GpuInventory& inventory);
std::string gpu_combo_text(const core::OutputProfile& output, const platform::GpuInventory& inventory);
std::string gpu_entry_text(const platform::GpuInfo& gpu);

// ---- Sliders and settings --------------------------------------------------------------------

inline constexpr uint32_t min_video_bitrate_kbps = 1000;
inline constexpr uint32_t max_video_bitrate_kbps = 30000;
// Clamps the stored bitrate into the slider's range; true when it moved.
bool clamp_video_bitrate(core::OutputProfile& output);

// The folder recordings go to: `recording_dir` unless blank, else the default folder.
std::filesystem::path recordings_folder(const core::OutputProfile& output);
// Its text in the panel, cut to 36 characters.
std::string recordings_folder_text(const core::OutputProfile& output);

// ---- Picked paths ----------------------------------------------------------------------------

// A picker's answer as text; none when cancelled, or when the path is not valid UTF-8 (a lossy
// text would name another path).
std::optional<std::string> picked_path_text(const std::optional<std::filesystem::path>& picked);
// "Buscar imagen..." and "Cambiar carpeta...": the setting changes only for a usable path.
bool apply_picked_image(core::SourceItem& layer, const std::optional<std::filesystem::path>& picked);
bool apply_picked_recordings_folder(core::OutputProfile& output, const std::optional<std::filesystem::path>& picked);

// ---- Pickers on a worker ---------------------------------------------------------------------

// The dialogs are modal and wait for the user: run on the UI thread they would stop every frame
// (the preview, the live clock, the shortcuts) until they close. One runs at a time, on the
// thread "zqk-file-picker"; its answer is applied in the frame that receives it.
inline constexpr const char* picker_thread_name = "zqk-file-picker";

enum class PickerKind : uint8_t { Image, RecordingsFolder };

struct PickerState {
    PickerKind kind = PickerKind::Image;
    // The image layer the answer goes to, by scene and id: the list may change while the
    // dialog is open.
    size_t scene_index = 0;
    std::string layer_id;
    std::optional<OneShotReceiver<std::optional<std::filesystem::path>>> answer;
};

// A dialog is open: both picker buttons are disabled.
bool picker_open(const StudioApp& app);
// "Buscar imagen..." for `layer` of the scene `scene_index`, and "Cambiar carpeta...". Nothing
// when a dialog is open already; a dialog that cannot start leaves nothing pending.
void start_image_picker(StudioApp& app, size_t scene_index, const core::SourceItem& layer);
void start_recordings_folder_picker(StudioApp& app);
// Once per frame: an answer that came is applied (once) and saved; a cancelled or failed
// dialog, or an image layer gone since, changes nothing.
void handle_picker_answer(StudioApp& app);

} // namespace vl::app
