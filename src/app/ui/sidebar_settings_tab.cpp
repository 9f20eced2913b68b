// The "Ajustes" tab: the capture source, the camera, the encoder and bitrate, recordings, the
// shortcuts and the updates.

#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/sidebar_parts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"
#include "platform/shell.hpp"
#include "platform/window_list.hpp"

#include <imgui.h>

namespace vl::app::ui {

namespace {

// A slider that never turns into a text field (Ctrl+Click) and whose value is in range before
// it is drawn; a value clamped here counts as a change.
bool bitrate_slider(core::OutputProfile& output)
{
    bool changed = clamp_video_bitrate(output);
    ImGui::SetNextItemWidth(row_available_width());
    changed |= ImGui::SliderScalar("##video_bitrate", ImGuiDataType_U32, &output.video_bitrate_kbps,
                                   &min_video_bitrate_kbps, &max_video_bitrate_kbps, "%u kbps",
                                   ImGuiSliderFlags_NoInput | ImGuiSliderFlags_AlwaysClamp);
    changed |= clamp_video_bitrate(output);
    return changed;
}

void draw_capture_section_header(StudioApp& app)
{
    ImGui::AlignTextToFramePadding();
    heading("Pantalla o ventana", 13.0f);
    align_right(button_size("Actualizar").x);
    if (sidebar_button("Actualizar"))
        refresh_window_list(app);
}

void draw_capture_source_picker(StudioApp& app, SidebarEdits& edits)
{
    const auto& monitors = app.inventory.monitors;
    for (size_t i = 0; i < monitors.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const bool selected = app.capture_target == platform::CaptureTarget {platform::DisplayTarget {monitors[i].index}};
        if (text_selectable(monitor_entry_text(monitors[i]), selected))
            choose_monitor(app, monitors[i], edits);
        ImGui::PopID();
    }
    if (app.windows.empty())
        return;
    ImGui::Separator();
    ImGui::PushID("windows");
    for (size_t i = 0; i < app.windows.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const platform::WindowEntry window = app.windows[i];
        if (text_selectable(window_entry_text(window), window_entry_selected(app.capture_target, window)))
            choose_window(app, window);
        ImGui::PopID();
    }
    ImGui::PopID();
}

void camera_option(StudioApp& app, SidebarEdits& edits)
{
    const auto& cameras = app.inventory.cameras;
    for (size_t i = 0; i < cameras.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (text_selectable(cameras[i].name, cameras[i].index == app.config.output.selected_camera_index)) {
            app.config.output.selected_camera_index = cameras[i].index;
            edits.mark();
        }
        ImGui::PopID();
    }
}

void gpu_option(StudioApp& app, SidebarEdits& edits)
{
    const auto& gpus = app.inventory.gpus;
    for (size_t i = 0; i < gpus.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (text_selectable(gpu_entry_text(gpus[i]), gpus[i].index == app.config.output.selected_gpu_index)) {
            app.config.output.selected_gpu_index = gpus[i].index;
            edits.mark();
        }
        ImGui::PopID();
    }
}

void draw_recordings_buttons(StudioApp& app)
{
    if (sidebar_button("Cambiar carpeta...", !picker_open(app)))
        start_recordings_folder_picker(app);
    ImGui::SameLine();
    if (sidebar_button("Abrir carpeta"))
        platform::open_folder(recordings_folder(app.config.output));
}

void draw_shortcuts_help()
{
    heading("Atajos de teclado", 11.5f, palette::light_text);
    for (const char* line : {"F1 - F6: Cambiar escena", "Ctrl + M: Silenciar microfono",
                             "Ctrl + Shift + L: Transmitir / Cortar vivo", "Ctrl + Shift + R: Grabar / Parar MP4"})
        sized_text(line, 11.0f, palette::muted_text);
}

// The capture source combo and the capture exclusion choice.
void draw_capture_section(StudioApp& app, SidebarEdits& edits)
{
    draw_capture_section_header(app);
    vertical_space(4.0f);
    if (begin_text_combo("##capture_source_picker", capture_combo_text(app.capture_target, app.inventory),
                         sidebar_field_width)) {
        draw_capture_source_picker(app, edits);
        ImGui::EndCombo();
    }

    vertical_space(6.0f);
    // X11 cannot keep a window out of screen captures: the choice is shown but cannot be used.
    const bool exclusion_available = platform::capture_exclusion_available();
    if (!exclusion_available) {
        ImGui::BeginDisabled();
        ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(palette::muted_text));
    }
    checkbox("Ocultar vintralume de la captura", &app.exclude_from_capture); // never saved
    if (!exclusion_available) {
        ImGui::PopStyleColor();
        ImGui::EndDisabled();
        sized_text("No disponible en este sistema", 11.0f, palette::muted_text);
    }
}

void draw_camera_section(StudioApp& app, SidebarEdits& edits)
{
    heading("Camara web", 13.0f);
    vertical_space(4.0f);
    if (!app.inventory.cameras.empty()) {
        if (begin_text_combo("##camera_picker", camera_combo_text(app.config.output, app.inventory),
                             sidebar_field_width)) {
            camera_option(app, edits);
            ImGui::EndCombo();
        }
    } else {
        sized_text("Sin camaras detectadas", 12.0f, palette::muted_text);
    }
}

void draw_encoder_section(StudioApp& app, SidebarEdits& edits)
{
    auto& output = app.config.output;
    heading("GPU y Bitrate", 13.0f);
    vertical_space(4.0f);
    if (!app.inventory.gpus.empty()) {
        if (begin_text_combo("##gpu_picker", gpu_combo_text(output, app.inventory), sidebar_field_width)) {
            gpu_option(app, edits);
            ImGui::EndCombo();
        }
    }
    vertical_space(6.0f);
    if (bitrate_slider(output))
        edits.mark();
    vertical_space(6.0f);
    if (checkbox("Bitrate adaptativo (ABR anti-cortes)", &output.adaptive_bitrate))
        edits.mark();
}

void draw_recordings_section(StudioApp& app, SidebarEdits& edits)
{
    auto& output = app.config.output;
    heading("Grabaciones MP4", 13.0f);
    vertical_space(4.0f);
    sized_text(recordings_folder_text(output), 11.0f, palette::muted_text);
    vertical_space(4.0f);
    if (checkbox("Grabar MP4 automaticamente al transmitir", &output.record_local_mp4))
        edits.mark();
    vertical_space(4.0f);
    draw_recordings_buttons(app);
}

// A card of the tab around what `body` draws.
template <typename Body>
void card(const char* id, Body body)
{
    ImGui::PushID(id);
    FramedBox box = row_box({8.0f, 8.0f, 8.0f, 8.0f});
    body();
    box.finish(card_look(6.0f));
    ImGui::PopID();
}

} // namespace

void draw_settings_tab(StudioApp& app, SidebarEdits& edits)
{
    draw_capture_section(app, edits);
    vertical_space(12.0f);
    draw_camera_section(app, edits);
    vertical_space(12.0f);
    draw_encoder_section(app, edits);
    vertical_space(12.0f);
    draw_recordings_section(app, edits);
    vertical_space(12.0f);
    card("shortcuts", draw_shortcuts_help);
    vertical_space(12.0f);
    card("updates", [&] { draw_update_section(app); }); // the update section's own file
    vertical_space(12.0f);
}

} // namespace vl::app::ui
