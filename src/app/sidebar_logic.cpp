/*
 * Holds the sidebar's state changes and texts apart from its drawing: scenes and layers, the
 * mixer, quality presets, capture choices and file pickers. For the layers, a frame starts with
 * begin_layers_frame, which fixes a valid scene index; controls then leave move and remove
 * requests in LayersFrame, and apply_layer_requests carries them out. Edits set a flag in
 * SidebarEdits, and finish_sidebar_frame turns it into a single save. Pickers run on a worker
 * thread instead: start_picker leaves a receiver in app.picker, and handle_picker_answer polls it,
 * applies the path and saves by itself.
 */
#include "app/sidebar_logic.hpp"

#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/mp4_recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace vl::app {

// ---- Tabs ------------------------------------------------------------------------------------

void select_sidebar_tab(StudioApp& app, SidebarTab tab)
{
    app.sidebar_tab = tab;
    // The window list is read again on each switch to Settings, so its capture choices reflect the
    // windows open at that moment.
    if (tab == SidebarTab::Settings)
        refresh_window_list(app);
}

void refresh_window_list(StudioApp& app)
{
    // The service may be unset; then the previous list stays as it is.
    if (app.services.list_windows)
        app.windows = app.services.list_windows(studio_window_title);
}

void finish_sidebar_frame(StudioApp& app, SidebarEdits& edits)
{
    if (!edits.changed)
        return;
    // The flag is cleared before saving, so several edits in one frame lead to one save and none
    // is carried into the next frame.
    edits.changed = false;
    save_settings(app);
}

// ---- Scenes and layers -----------------------------------------------------------------------

LayersFrame begin_layers_frame(core::StudioConfig& config)
{
    const size_t last = config.scenes.empty() ? 0 : config.scenes.size() - 1;
    LayersFrame frame;
    // The stored index is limited before it is narrowed to size_t. With three scenes, a stored 7
    // becomes 2; with no scenes it becomes 0, which layers_scene then answers with null.
    frame.scene_index = static_cast<size_t>(std::min<uint64_t>(config.active_scene_index, last));
    // The corrected index goes back into the config without marking an edit, so the correction
    // alone doesn't cause a save.
    config.active_scene_index = frame.scene_index;
    return frame;
}

// The pointer leads into the scenes vector and becomes invalid when a scene is added or removed,
// so fetch it again after either.
core::Scene* layers_scene(core::StudioConfig& config, const LayersFrame& frame)
{
    return frame.scene_index < config.scenes.size() ? &config.scenes[frame.scene_index] : nullptr;
}

// Keeps at least one scene. delete_scene checks only that the index is valid, so this test belongs
// before the call.
bool can_delete_scene(const core::StudioConfig& config) { return config.scenes.size() > 1; }
// add_scene doesn't test max_scenes itself; this has to be asked first.
bool can_add_scene(const core::StudioConfig& config) { return config.scenes.size() < max_scenes; }

void delete_scene(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    auto& scenes = app.config.scenes;
    if (frame.scene_index >= scenes.size())
        return;
    scenes.erase(scenes.begin() + static_cast<std::ptrdiff_t>(frame.scene_index));
    const size_t last = scenes.empty() ? 0 : scenes.size() - 1;
    // After the erase the same index names the following scene, so it changes only when the last
    // one was removed. With four scenes, deleting index 1 stays at 1, while deleting index 3 moves
    // to 2.
    frame.scene_index = std::min(frame.scene_index, last);
    app.config.active_scene_index = frame.scene_index;
    // The selection is an index into one scene's layers and would point at an unrelated layer in
    // another scene.
    app.selected_source.reset();
    edits.mark();
}

void add_scene(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    auto& scenes = app.config.scenes;
    // The visible number is the new scene's position: with two scenes present it becomes CH 03 and
    // Escena 3. The ids use the wall clock in milliseconds instead.
    const size_t n = scenes.size() + 1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        app.services.clock->wall_now().time_since_epoch())
                        .count();
    core::Scene scene;
    scene.id = fmt::format("scene-{}", ms);
    scene.code = fmt::format("CH {:02}", n);
    scene.name = fmt::format("Escena {}", n);
    // A new scene starts with one display layer that covers the whole frame and is locked.
    // Positions and sizes are fractions of the frame, from 0 to 1.
    core::SourceItem display;
    display.id = fmt::format("src-disp-{}", ms);
    display.name = "Monitor Principal (WGC)";
    display.kind = core::SourceKind::DisplayCapture;
    display.visible = true;
    display.locked = true;
    display.x = 0.0f;
    display.y = 0.0f;
    display.w = 1.0f;
    display.h = 1.0f;
    scene.sources.push_back(std::move(display));
    // Taken before the push, the size is exactly the index the new scene will have.
    frame.scene_index = scenes.size();
    scenes.push_back(std::move(scene));
    app.config.active_scene_index = frame.scene_index;
    app.selected_source.reset();
    edits.mark();
}

void add_layer(StudioApp& app, const LayersFrame& frame, NewLayer kind, const std::string& logo_path,
               SidebarEdits& edits)
{
    core::Scene* scene = layers_scene(app.config, frame);
    if (!scene)
        return;
    const size_t n = scene->sources.size() + 1;
    core::SourceItem layer;
    layer.visible = true;
    layer.locked = false;
    // Each kind has its own starting rectangle inside the frame. The camera, for example, ends at
    // 0.72 + 0.25 = 0.97 across and 0.63 + 0.30 = 0.93 down, near the lower right corner.
    switch (kind) {
    case NewLayer::Camera:
        layer.id = fmt::format("src-cam-{}", n);
        layer.name = "Camara PiP";
        layer.kind = core::SourceKind::Camera;
        layer.x = 0.72f, layer.y = 0.63f, layer.w = 0.25f, layer.h = 0.30f;
        break;
    case NewLayer::Text:
        layer.id = fmt::format("src-txt-{}", n);
        layer.name = "Pleca texto";
        layer.kind = core::SourceKind::TextOverlay;
        layer.x = 0.03f, layer.y = 0.84f, layer.w = 0.44f, layer.h = 0.10f;
        layer.text = "EN VIVO - VINTRALUME";
        break;
    case NewLayer::Logo:
        layer.id = fmt::format("src-img-{}", n);
        layer.name = "Logo PNG";
        layer.kind = core::SourceKind::Image;
        layer.x = 0.03f, layer.y = 0.05f, layer.w = 0.14f, layer.h = 0.22f;
        layer.image_path = logo_path;
        break;
    }
    // The new layer is selected by the index it is about to get, so this has to come before the
    // push.
    app.selected_source = scene->sources.size();
    scene->sources.push_back(std::move(layer));
    edits.mark();
}

void select_layer(StudioApp& app, size_t index) { app.selected_source = index; }

// Up means a higher index. With three layers, index 2 can't go up and index 0 can't go down.
// Removal needs at least two layers, so the buttons never offer to empty a scene.
LayerOrderButtons layer_order_buttons(size_t index, size_t layer_count)
{
    return {
        .up = index + 1 < layer_count,
        .down = index > 0,
        .remove = layer_count >= 2,
    };
}

void apply_layer_requests(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    core::Scene* scene = layers_scene(app.config, frame);
    // Both requests are taken out of the frame before the scene is checked, so a request that
    // can't be carried out is dropped instead of staying for a later call.
    const auto move = std::exchange(frame.move_request, std::nullopt);
    const auto remove = std::exchange(frame.remove_request, std::nullopt);
    if (!scene)
        return;
    auto& sources = scene->sources;
    if (move) {
        // The target is computed with signed numbers: one step down from index 0 gives -1 and is
        // refused, where an unsigned index would wrap to a huge value.
        const auto target = static_cast<std::ptrdiff_t>(move->index) + move->step;
        if (move->index < sources.size() && target >= 0 && static_cast<size_t>(target) < sources.size()) {
            std::swap(sources[move->index], sources[static_cast<size_t>(target)]);
            // The selection follows the moved layer to its new place.
            app.selected_source = static_cast<size_t>(target);
            edits.mark();
        }
    }
    if (remove && *remove < sources.size()) {
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(*remove));
        // Layers after the removed one shift down by one, so an index kept from before could name
        // a different layer.
        app.selected_source.reset();
        edits.mark();
    }
}

// ---- Mixer -----------------------------------------------------------------------------------

float gain_slider_max(size_t channel_index)
{
    // Channel 0 takes the microphone's limit; any other index takes the system audio limit.
    return channel_index == 0 ? microphone_gain_limits.slider_top : system_gain_limits.slider_top;
}

// Returns true only when the stored gain had to change, so the caller can tell whether there is
// something to save.
bool clamp_gain(core::AudioChannel& channel, size_t channel_index)
{
    const float before = channel.gain_percent;
    // std::clamp would pass NaN through, as its comparisons are all false, so it becomes 0 first.
    // The equality test below is then false as well, and the 0 is stored.
    float value = std::isnan(before) ? 0.0f : before;
    value = std::clamp(value, 0.0f, gain_slider_max(channel_index));
    if (value == before)
        return false;
    channel.gain_percent = value;
    return true;
}

std::string gain_text(float gain_percent)
{
    // Converting NaN or infinity to an integer is undefined, so those are shown as 0%. Other
    // values are rounded, with halves away from zero: 87.5 reads 88%.
    const float shown = std::isfinite(gain_percent) ? std::round(gain_percent) : 0.0f;
    return fmt::format("{}%", static_cast<long long>(shown));
}

Rgba gain_text_color(float gain_percent) { return gain_percent > 105.0f ? palette::amber : palette::muted_text; }

// The level is limited to 0 to 1 and scaled to the strip: 0.5 on a strip of 200 gives 100. Bars no
// wider than 1 give nullopt, so there is nothing to draw.
std::optional<float> meter_bar_width(float meter_level, float strip_width)
{
    const float level = std::isnan(meter_level) ? 0.0f : std::clamp(meter_level, 0.0f, 1.0f);
    const float width = level * strip_width;
    // Written as a negation so that a NaN width, for which every comparison is false, is left out
    // too.
    if (!(width > 1.0f))
        return std::nullopt;
    return width;
}

// Both limits are exclusive: exactly 0.85 is still amber and exactly 0.65 still green.
Rgba meter_color(float meter_level)
{
    if (meter_level > 0.85f)
        return palette::red;
    if (meter_level > 0.65f)
        return palette::amber;
    return palette::green;
}

// ---- Quality presets -------------------------------------------------------------------------

bool preset_selected(const core::OutputProfile& output, const QualityPreset& preset)
{
    // The bitrate is left out on purpose of the match: after apply_preset the user can change it
    // and the preset still shows as selected.
    return output.resolution == preset.resolution && output.fps == preset.fps;
}

void apply_preset(core::OutputProfile& output, const QualityPreset& preset)
{
    output.resolution = preset.resolution;
    output.fps = preset.fps;
    output.video_bitrate_kbps = preset.video_bitrate_kbps;
}

// ---- Combo texts -----------------------------------------------------------------------------

std::string capture_combo_text(const platform::CaptureTarget& target, const platform::GpuInventory& inventory)
{
    // A window is named by the title stored in the target, so the text doesn't depend on the
    // window still being in the list.
    if (const auto* window = std::get_if<platform::WindowTarget>(&target))
        return "Ventana: " + truncate_chars(window->title, 26);
    const size_t index = std::get<platform::DisplayTarget>(target).index;
    // A saved monitor may no longer be connected. Its number is then shown counting from 1, so
    // index 2 reads Monitor 3.
    if (index < inventory.monitors.size())
        return "Pantalla completa: " + inventory.monitors[index].label;
    return fmt::format("Monitor {}", index + 1);
}

std::string monitor_entry_text(const platform::MonitorInfo& monitor)
{
    return fmt::format("Pantalla: {} ({}x{})", monitor.label, monitor.width, monitor.height);
}

std::string window_entry_text(const platform::WindowEntry& window) { return "Ventana: " + truncate_chars(window.title, 34); }

bool window_entry_selected(const platform::CaptureTarget& target, const platform::WindowEntry& window)
{
    const auto* chosen = std::get_if<platform::WindowTarget>(&target);
    // Title and handle must both match, so two windows with the same title are told apart, and a
    // window whose title has changed is no longer marked as chosen.
    return chosen && chosen->title == window.title && chosen->hwnd == window.hwnd;
}

void choose_monitor(StudioApp& app, const platform::MonitorInfo& monitor, SidebarEdits& edits)
{
    // The choice goes to two places: capture_target for the running app and selected_display_index
    // for the saved settings, hence the mark.
    app.capture_target = platform::DisplayTarget {monitor.index};
    app.config.output.selected_display_index = monitor.index;
    edits.mark();
}

void choose_window(StudioApp& app, const platform::WindowEntry& window)
{
    // A window goes only into the running state. Nothing is written to the config and no edit is
    // marked.
    app.capture_target = platform::WindowTarget {window.title, static_cast<intptr_t>(window.hwnd)};
}

std::string camera_combo_text(const core::OutputProfile& output, const platform::GpuInventory& inventory)
{
    const auto index = output.selected_camera_index;
    // An index beyond the detected cameras, as when none is found, falls back to a fixed name
    // instead of reading past the list.
    const std::string name = index < inventory.cameras.size() ? inventory.cameras[index].name : "Camara 1";
    return truncate_chars(name, 30);
}

std::string gpu_combo_text(const core::OutputProfile& output, const platform::GpuInventory& inventory)
{
    const auto index = output.selected_gpu_index;
    const std::string name = index < inventory.gpus.size() ? inventory.gpus[index].name : "GPU";
    return truncate_chars(name, 30);
}

std::string gpu_entry_text(const platform::GpuInfo& gpu) { return fmt::format("{} ({} MB)", gpu.name, gpu.vram_mb); }

// ---- Sliders and settings --------------------------------------------------------------------

bool clamp_video_bitrate(core::OutputProfile& output)
{
    // std::clamp needs the minimum not to exceed the maximum, so keep the two constants in that
    // order. The result tells the caller whether the value was changed.
    const uint32_t clamped = std::clamp(output.video_bitrate_kbps, min_video_bitrate_kbps, max_video_bitrate_kbps);
    if (clamped == output.video_bitrate_kbps)
        return false;
    output.video_bitrate_kbps = clamped;
    return true;
}

// A folder setting that is missing or holds only whitespace means the default folder. Surrounding
// whitespace is dropped from the path used, while the stored text stays unchanged.
std::filesystem::path recordings_folder(const core::OutputProfile& output)
{
    if (output.recording_dir) {
        const std::string_view trimmed = trim_unicode_whitespace(*output.recording_dir);
        if (!trimmed.empty())
            return std::filesystem::path(std::string(trimmed));
    }
    return core::default_recordings_dir();
}

std::string recordings_folder_text(const core::OutputProfile& output)
{
    return truncate_chars(path_text(recordings_folder(output)), 36);
}

// ---- Picked paths ----------------------------------------------------------------------------

std::optional<std::string> picked_path_text(const std::optional<std::filesystem::path>& picked)
{
    if (!picked)
        return std::nullopt;
    std::string text = picked->native();
    // File names on Linux are plain bytes and need not be UTF-8. A path that isn't valid text, or
    // is empty, is refused just like a cancelled dialog, and the previous setting stays.
    if (text.empty() || !is_valid_utf8(text) || text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

bool apply_picked_image(core::SourceItem& layer, const std::optional<std::filesystem::path>& picked)
{
    auto text = picked_path_text(picked);
    if (!text)
        return false;
    layer.image_path = std::move(*text);
    return true;
}

bool apply_picked_recordings_folder(core::OutputProfile& output, const std::optional<std::filesystem::path>& picked)
{
    auto text = picked_path_text(picked);
    if (!text)
        return false;
    output.recording_dir = std::move(*text);
    return true;
}

// ---- Pickers on a worker ---------------------------------------------------------------------

namespace {

using PickerAnswer = std::optional<std::filesystem::path>;

void start_picker(StudioApp& app, PickerState request, const std::function<PickerAnswer()>& dialog)
{
    // One picker at a time: app.picker has room for a single answer. A dialog service that isn't
    // set makes the request do nothing.
    if (picker_open(app) || !dialog)
        return;
    auto [sender, receiver] = make_oneshot<PickerAnswer>();
    // The body owns the sender: a thread that cannot start, or a dialog that throws, closes the
    // channel and the frame reads it as a cancel.
    auto owned_sender = std::make_shared<OneShotSender<PickerAnswer>>(std::move(sender));
    // dialog is captured by copy because the worker runs on after this function has returned and
    // the reference has ended.
    auto body = [owned_sender, dialog] { std::move(*owned_sender).send(dialog()); };
    // app.picker is filled in only once the thread has started, so a failed start leaves no picker
    // marked as open.
    if (!try_spawn_detached(picker_thread_name, std::move(body)))
        return;
    request.answer = std::move(receiver);
    app.picker = std::move(request);
}

// The layer is searched for again when the answer arrives, because scenes and layers can change
// while the dialog is open. If the layer has gone or is no longer an image, the result is null and
// the picked file is ignored.
core::SourceItem* picked_image_layer(core::StudioConfig& config, const PickerState& picker)
{
    if (picker.scene_index >= config.scenes.size())
        return nullptr;
    for (core::SourceItem& source : config.scenes[picker.scene_index].sources)
        if (source.id == picker.layer_id && source.kind == core::SourceKind::Image)
            return &source;
    return nullptr;
}

} // namespace

// The receiver itself is the open flag: start_picker sets it and handle_picker_answer clears it,
// with no separate flag to keep in step.
bool picker_open(const StudioApp& app) { return app.picker.answer.has_value(); }

void start_image_picker(StudioApp& app, size_t scene_index, const core::SourceItem& layer)
{
    // The request stores the scene's index and the layer's id rather than a pointer, which could
    // dangle by the time the user answers.
    start_picker(app, PickerState {PickerKind::Image, scene_index, layer.id, std::nullopt},
                 app.services.pick_image_file);
}

void start_recordings_folder_picker(StudioApp& app)
{
    start_picker(app, PickerState {PickerKind::RecordingsFolder, 0, {}, std::nullopt},
                 app.services.pick_recordings_folder);
}

void handle_picker_answer(StudioApp& app)
{
    if (!app.picker.answer)
        return;
    OneShotPoll<PickerAnswer> poll = app.picker.answer->try_receive();
    if (poll.status == OneShotStatus::Pending)
        return;
    // The picker is reset before the answer is judged, so a cancel or a closed channel also lets
    // the next one open. The answer has already been moved into poll.
    const PickerState done = std::exchange(app.picker, PickerState {});
    if (poll.status != OneShotStatus::Ready || !poll.value)
        return;
    bool changed = false;
    if (done.kind == PickerKind::RecordingsFolder) {
        // The value received is itself optional. An empty one means that no path was picked, and
        // picked_path_text turns it down, so changed stays false.
        changed = apply_picked_recordings_folder(app.config.output, *poll.value);
    } else {
        core::SourceItem* layer = picked_image_layer(app.config, done);
        changed = layer && apply_picked_image(*layer, *poll.value);
    }
    // The answer arrives without a SidebarEdits to mark, so the settings are saved here directly,
    // and only if something was stored.
    if (changed)
        save_settings(app);
}

} // namespace vl::app
