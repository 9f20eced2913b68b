// The right side panel: the tab strip and the three tabs. Every edit goes through
// sidebar_logic and is saved once at the end of the frame.
//
// Index: small drawing helpers · tab strip · "Capas" · "Transmitir" · "Ajustes" · draw_sidebar.

#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/text_field.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"
#include "platform/shell.hpp"
#include "platform/window_list.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

namespace vl::app::ui {

namespace {

// ---- Small drawing helpers -------------------------------------------------------------------

constexpr float field_width = 265.0f;

void vspace(float height) { vertical_space(height); }

// The right edge of what is being laid out (screen x): the innermost frame's inner edge, else
// the scroll area's.
std::vector<float> frame_right_edges;

float row_right()
{
    if (!frame_right_edges.empty())
        return frame_right_edges.back();
    return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

float row_available_width() { return std::max(1.0f, row_right() - ImGui::GetCursorScreenPos().x); }

void heading(const char* text, float size, Rgba color = palette::text)
{
    ScopedFont font(FontFamily::Bold, size);
    colored_text(text, color);
}

void sized_text(std::string_view value, float size, Rgba color)
{
    ScopedFont font(FontFamily::Proportional, size);
    colored_text(value, color);
}

// A default button; its id is its caption inside the caller's scope.
bool button(const char* caption)
{
    return themed_button(caption).clicked;
}

float button_width(const char* caption)
{
    return ImGui::CalcTextSize(caption).x + 2.0f * studio_theme().button_padding.x;
}

// A checkbox whose square keeps an outline on every fill (the toolkit's square is the inset fill,
// which vanishes on the property box's fill).
bool checkbox(const char* label, bool* value)
{
    // A label ends before the row's edge (the scroll bar's, when one shows); its id stays the
    // whole label.
    std::string shown = label;
    if (!shown.starts_with("##"))
        shown = fit_text(label, row_available_width() - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemInnerSpacing.x) +
                "###" + label;
    const bool changed = ImGui::Checkbox(shown.c_str(), value);
    const ImVec2 min = ImGui::GetItemRectMin();
    const float side = ImGui::GetFrameHeight();
    ImGui::GetWindowDrawList()->AddRect(min, ImVec2(min.x + side, min.y + side), to_imgui(palette::soft_outline),
                                        ImGui::GetStyle().FrameRounding);
    return changed;
}

// Every field of the sidebar: at most `width`, and never wider than the row.
bool bounded_text_field(const char* id, std::string& value, float width)
{
    return text_field(id, value, std::min(width, row_available_width()));
}

// Text drawn inside a rectangle, clipped to it (combo faces).
void clipped_text(ImDrawList* draw, ImVec2 at, ImVec2 clip_max, std::string_view value, Rgba color)
{
    const ImVec4 clip(at.x, at.y - 2.0f, clip_max.x, clip_max.y);
    draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, to_imgui(color), value.data(),
                  value.data() + value.size(), 0.0f, &clip);
}

// A combo box whose face shows `face` as plain text ("##" and "%" have no meaning in it).
bool begin_text_combo(const char* id, std::string_view face, float width)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    width = std::min(width, row_available_width());
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, "", ImGuiComboFlags_None);
    const float arrow = ImGui::GetFrameHeight();
    clipped_text(draw, ImVec2(start.x + style.FramePadding.x, start.y + style.FramePadding.y),
                 ImVec2(start.x + width - arrow, start.y + ImGui::GetFrameHeight()), face, palette::text);
    return open;
}

// One combo entry with its text drawn as text; the caller's PushID scope names it.
bool text_selectable(std::string_view value, bool selected)
{
    const ImVec2 size(ImGui::CalcTextSize(value.data(), value.data() + value.size(), false).x, 0.0f);
    const bool clicked = ImGui::Selectable("##entry", selected, 0, size);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetItemRectMin(), to_imgui(palette::text), value.data(),
                                        value.data() + value.size());
    return clicked;
}

// A framed box: content drawn first, then its fill and outline slid underneath.
class Framed {
public:
    Framed(ImVec2 margin_x, ImVec2 margin_y) : margin_x_(margin_x), margin_y_(margin_y)
    {
        draw_ = ImGui::GetWindowDrawList();
        start_ = ImGui::GetCursorScreenPos();
        width_ = row_available_width();
        splitter_.Split(draw_, 2);
        splitter_.SetCurrentChannel(draw_, 1);
        ImGui::SetCursorScreenPos(ImVec2(start_.x + margin_x_.x, start_.y + margin_y_.x));
        ImGui::BeginGroup();
        ImGui::PushItemWidth(inner_width());
        frame_right_edges.push_back(start_.x + width_ - margin_x_.y);
    }
    float inner_width() const { return std::max(1.0f, width_ - margin_x_.x - margin_x_.y); }
    // Ends the box; returns its rectangle.
    ImRect finish(Rgba fill, Rgba outline, float outline_width, float rounding)
    {
        frame_right_edges.pop_back();
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        const ImRect rect(start_, ImVec2(start_.x + width_, ImGui::GetItemRectMax().y + margin_y_.y));
        splitter_.SetCurrentChannel(draw_, 0);
        draw_->AddRectFilled(rect.Min, rect.Max, to_imgui(fill), rounding);
        draw_->AddRect(rect.Min, rect.Max, to_imgui(outline), rounding, 0, outline_width);
        splitter_.Merge(draw_);
        ImGui::SetCursorScreenPos(rect.Min);
        return rect;
    }

private:
    ImDrawList* draw_;
    ImDrawListSplitter splitter_;
    ImVec2 start_;
    float width_;
    ImVec2 margin_x_; // left, right
    ImVec2 margin_y_; // top, bottom
};

// The whole framed area as one click target behind what it holds (an earlier item, such as a
// checkbox, keeps its own clicks).
bool frame_click(const ImRect& rect)
{
    ImGui::SetCursorScreenPos(rect.Min);
    return ImGui::InvisibleButton("##frame", rect.GetSize());
}

// A row that spans `width` whatever it holds, without adding height.
void claim_width(float width)
{
    ImGui::Dummy(ImVec2(width, 0.0f));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

// Frames without a click: the layout moves past them.
void frame_advance(const ImRect& rect)
{
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::Dummy(rect.GetSize());
}

// A slider that never turns into a text field (Ctrl+Click) and whose value is in range before
// it is drawn; a value clamped here counts as a change.
bool gain_slider(core::AudioChannel& channel, size_t index)
{
    bool changed = clamp_gain(channel, index);
    ImGui::SetNextItemWidth(row_available_width());
    changed |= ImGui::SliderFloat("##gain", &channel.gain_percent, 0.0f, gain_slider_max(index), "",
                                  ImGuiSliderFlags_NoInput | ImGuiSliderFlags_AlwaysClamp);
    changed |= clamp_gain(channel, index);
    return changed;
}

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

// Starts a row's right-to-left part: the cursor is placed so `width` ends at the right edge.
void align_right(float width)
{
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, row_right() - width), at.y));
}

// ---- Tab strip -------------------------------------------------------------------------------

void draw_sidebar_tabs(StudioApp& app)
{
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float column = (row_available_width() - 2.0f * spacing) / 3.0f;
    ScopedFont font(FontFamily::Bold, 12.0f);
    for (size_t i = 0; i < sidebar_tabs.size(); ++i) {
        const SidebarTab& tab = sidebar_tabs[i];
        if (i > 0)
            ImGui::SameLine();
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::InvisibleButton("##tab", ImVec2(column, 28.0f)))
            select_sidebar_tab(app, tab.value);
        const bool selected = app.sidebar_tab == tab.value;
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->AddRectFilled(min, max, to_imgui(selected ? palette::amber : palette::card_fill), 6.0f);
        const ImVec2 size = ImGui::CalcTextSize(tab.name);
        draw->AddText(ImVec2(min.x + (column - size.x) * 0.5f, min.y + (28.0f - size.y) * 0.5f),
                      to_imgui(selected ? palette::dark : palette::light_text), tab.name);
        ImGui::PopID();
    }
}

// ---- "Capas" ---------------------------------------------------------------------------------

// Right to left from the row's right edge: "Borrar" first, so "+ Escena" counts the scenes
// after a removal in the same frame.
void draw_scene_row(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    ImGui::SameLine();
    const ImVec2 row = ImGui::GetCursorScreenPos();
    float x = row_right();
    if (can_delete_scene(app.config)) {
        x -= button_width("Borrar");
        ImGui::SetCursorScreenPos(ImVec2(x, row.y));
        if (button("Borrar"))
            delete_scene(app, frame, edits);
        x -= ImGui::GetStyle().ItemSpacing.x;
    }
    if (can_add_scene(app.config)) {
        x -= button_width("+ Escena");
        ImGui::SetCursorScreenPos(ImVec2(x, row.y));
        if (button("+ Escena"))
            add_scene(app, frame, edits);
    }
}

void draw_active_scene_header(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    ImGui::AlignTextToFramePadding();
    heading("Escena activa", 12.5f, palette::muted_text);
    draw_scene_row(app, frame, edits);
}

void draw_add_source_buttons(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    if (button("+ Camara"))
        add_layer(app, frame, NewLayer::Camera, {}, edits);
    ImGui::SameLine();
    if (button("+ Texto"))
        add_layer(app, frame, NewLayer::Text, {}, edits);
    ImGui::SameLine();
    if (button("+ Logo"))
        add_layer(app, frame, NewLayer::Logo, ensure_brand_logo_file(app.services.config_path()), edits);
}

void draw_layer_row(core::SourceItem& layer, SidebarEdits& edits)
{
    if (checkbox("##visible", &layer.visible))
        edits.mark();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    sized_text(layer.name, 12.0f, layer.visible ? palette::text : palette::muted_text);
}

void layer_row_host(StudioApp& app, core::SourceItem& layer, size_t index, SidebarEdits& edits)
{
    const bool selected = app.selected_source == index;
    Framed box(ImVec2(8.0f, 8.0f), ImVec2(7.0f, 7.0f));
    claim_width(box.inner_width());
    draw_layer_row(layer, edits);
    const ImRect rect = selected ? box.finish(palette::chip_fill, palette::amber, 1.5f, 6.0f)
                                 : box.finish(palette::card_fill, palette::faint_outline, 1.0f, 6.0f);
    if (frame_click(rect))
        select_layer(app, index);
}

void draw_image_source_buttons(StudioApp& app, core::SourceItem& layer, SidebarEdits& edits)
{
    // The dialog runs on a worker; its answer is applied by the frame that receives it.
    ImGui::BeginDisabled(picker_open(app));
    if (button("Buscar imagen..."))
        start_image_picker(app, app.config.active_scene_index, layer);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (button("Logo vintralume")) {
        layer.image_path = ensure_brand_logo_file(app.services.config_path());
        edits.mark();
    }
}

void draw_layer_order_buttons(core::Scene& scene, size_t index, LayersFrame& frame, SidebarEdits& edits)
{
    core::SourceItem& layer = scene.sources[index];
    if (checkbox("Fijar", &layer.locked))
        edits.mark();
    const LayerOrderButtons shown = layer_order_buttons(index, scene.sources.size());
    if (shown.up) {
        ImGui::SameLine();
        if (button("Subir"))
            frame.move_request = LayersFrame::Move {index, +1};
    }
    if (shown.down) {
        ImGui::SameLine();
        if (button("Bajar"))
            frame.move_request = LayersFrame::Move {index, -1};
    }
    if (shown.remove) {
        ImGui::SameLine();
        if (button("Quitar"))
            frame.remove_request = index;
    }
}

void draw_source_properties(StudioApp& app, core::Scene& scene, size_t index, LayersFrame& frame, SidebarEdits& edits)
{
    Framed box(ImVec2(10.0f, 10.0f), ImVec2(10.0f, 10.0f));
    core::SourceItem& layer = scene.sources[index];
    heading(layer.name.c_str(), 12.5f, palette::amber); // drawn as text: never parsed
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + box.inner_width());
    {
        ScopedFont font(FontFamily::Proportional, 11.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(palette::muted_text));
        ImGui::TextWrapped("%s", "Arrastra directo en el monitor para mover o agrandar.");
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
    vspace(4.0f);
    if (layer.kind == core::SourceKind::Image) {
        sized_text("Archivo PNG/JPG:", 11.0f, palette::light_text);
        if (bounded_text_field("##image_path", layer.image_path, box.inner_width()))
            edits.mark();
        draw_image_source_buttons(app, layer, edits);
        vspace(4.0f);
    }
    if (layer.kind == core::SourceKind::TextOverlay) {
        sized_text("Texto:", 11.0f, palette::light_text);
        if (bounded_text_field("##overlay_text", layer.text, box.inner_width()))
            edits.mark();
        vspace(4.0f);
    }
    draw_layer_order_buttons(scene, index, frame, edits);
    frame_advance(box.finish(palette::deep_fill, palette::soft_outline, 1.0f, 7.0f));
}

void draw_layers_tab(StudioApp& app, SidebarEdits& edits)
{
    LayersFrame frame = begin_layers_frame(app.config);
    draw_active_scene_header(app, frame, edits);
    if (core::Scene* scene = layers_scene(app.config, frame))
        if (bounded_text_field("##scene_name", scene->name, field_width))
            edits.mark();
    vspace(8.0f);
    heading("Agregar a esta escena", 12.5f, palette::muted_text);
    draw_add_source_buttons(app, frame, edits);
    vspace(8.0f);
    core::Scene* scene = layers_scene(app.config, frame);
    if (scene) {
        ImGui::PushID("layers");
        for (size_t i = 0; i < scene->sources.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            layer_row_host(app, scene->sources[i], i, edits);
            ImGui::PopID();
            vspace(4.0f);
        }
        ImGui::PopID();
        if (app.selected_source && *app.selected_source < scene->sources.size()) {
            vspace(6.0f);
            ImGui::PushID("properties");
            draw_source_properties(app, *scene, *app.selected_source, frame, edits);
            ImGui::PopID();
        }
    }
    apply_layer_requests(app, frame, edits);
}

// ---- "Transmitir" ----------------------------------------------------------------------------

void draw_audio_channel_row(core::AudioChannel& channel, SidebarEdits& edits)
{
    const char* mute = mute_button_text(channel.muted);
    const std::string gain = gain_text(channel.gain_percent);
    float gain_width = 0.0f;
    {
        ScopedFont font(FontFamily::Proportional, 11.0f);
        gain_width = ImGui::CalcTextSize(gain.c_str()).x;
    }
    align_right(gain_width + ImGui::GetStyle().ItemSpacing.x + button_width(mute));
    ImGui::AlignTextToFramePadding();
    sized_text(gain, 11.0f, gain_text_color(channel.gain_percent));
    ImGui::SameLine();
    ImGui::PushID("mute");
    if (themed_button(mute).clicked) {
        channel.muted = !channel.muted;
        edits.mark();
    }
    ImGui::PopID();
}

void audio_channel_row_host(core::AudioChannel& channel, SidebarEdits& edits)
{
    ImGui::AlignTextToFramePadding();
    sized_text(channel.name, 12.0f, palette::light_text);
    draw_audio_channel_row(channel, edits);
}

void draw_level_meter(float meter_level)
{
    const float width = row_available_width();
    ImGui::Dummy(ImVec2(width, 6.0f)); // shown, never clicked
    const ImVec2 min = ImGui::GetItemRectMin();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, ImVec2(min.x + width, min.y + 6.0f), to_imgui(palette::deep_fill), 3.0f);
    if (const auto bar = meter_bar_width(meter_level, width))
        draw->AddRectFilled(min, ImVec2(min.x + *bar, min.y + 6.0f), to_imgui(meter_color(meter_level)), 3.0f);
}

void draw_audio_mixer(StudioApp& app, SidebarEdits& edits)
{
    auto& channels = app.config.audio_channels;
    for (size_t i = 0; i < channels.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        audio_channel_row_host(channels[i], edits);
        draw_level_meter(channels[i].level);
        if (gain_slider(channels[i], i))
            edits.mark();
        vspace(4.0f);
        ImGui::PopID();
    }
}

void quality_option_host(core::OutputProfile& output, const QualityPreset& preset, SidebarEdits& edits)
{
    const bool selected = preset_selected(output, preset);
    Framed box(ImVec2(10.0f, 10.0f), ImVec2(7.0f, 7.0f));
    claim_width(box.inner_width());
    sized_text(preset.label, 12.0f, selected ? palette::text : palette::light_text);
    const ImRect rect = selected ? box.finish(palette::chip_fill, palette::amber, 1.5f, 6.0f)
                                 : box.finish(palette::card_fill, palette::faint_outline, 1.0f, 6.0f);
    if (frame_click(rect)) {
        apply_preset(output, preset);
        edits.mark();
    }
}

void draw_stream_tab(StudioApp& app, SidebarEdits& edits)
{
    // The destination list, its heading and the sign-in window are drawn by their own files.
    draw_destination_heading(app);
    vspace(4.0f);
    ImGui::PushID("cms_connect");
    if (brand_button("Conectar Vintralume (1 clic)", palette::chip_fill, palette::blue, palette::amber, true).clicked)
        open_cms_connect(app.cms_connect);
    ImGui::PopID();
    vspace(6.0f);
    draw_destination_rows(app);

    vspace(12.0f);
    heading("Audio", 13.5f);
    vspace(4.0f);
    {
        ImGui::PushID("mixer");
        Framed box(ImVec2(10.0f, 10.0f), ImVec2(10.0f, 10.0f));
        draw_audio_mixer(app, edits);
        frame_advance(box.finish(palette::card_fill, palette::faint_outline, 1.0f, 7.0f));
        ImGui::PopID();
    }

    vspace(12.0f);
    heading("Calidad de video", 13.5f);
    vspace(4.0f);
    ImGui::PushID("presets");
    for (size_t i = 0; i < quality_presets.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        quality_option_host(app.config.output, quality_presets[i], edits);
        ImGui::PopID();
        vspace(4.0f);
    }
    ImGui::PopID();
}

// ---- "Ajustes" -------------------------------------------------------------------------------

void draw_capture_section_header(StudioApp& app)
{
    ImGui::AlignTextToFramePadding();
    heading("Pantalla o ventana", 13.0f);
    align_right(button_width("Actualizar"));
    if (button("Actualizar")) // refresh_window_list_button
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

void draw_recordings_section(StudioApp& app, SidebarEdits&)
{
    ImGui::BeginDisabled(picker_open(app));
    if (button("Cambiar carpeta..."))
        start_recordings_folder_picker(app);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (button("Abrir carpeta"))
        platform::open_folder(recordings_folder(app.config.output));
}

void draw_shortcuts_help()
{
    heading("Atajos de teclado", 11.5f, palette::light_text);
    for (const char* line : {"F1 - F6: Cambiar escena", "Ctrl + M: Silenciar microfono",
                             "Ctrl + Shift + L: Transmitir / Cortar vivo", "Ctrl + Shift + R: Grabar / Parar MP4"})
        sized_text(line, 11.0f, palette::muted_text);
}

void draw_settings_tab(StudioApp& app, SidebarEdits& edits)
{
    auto& output = app.config.output;

    draw_capture_section_header(app);
    vspace(4.0f);
    if (begin_text_combo("##capture_source_picker", capture_combo_text(app.capture_target, app.inventory), field_width)) {
        draw_capture_source_picker(app, edits);
        ImGui::EndCombo();
    }

    vspace(6.0f);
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

    vspace(12.0f);
    heading("Camara web", 13.0f);
    vspace(4.0f);
    if (!app.inventory.cameras.empty()) {
        if (begin_text_combo("##camera_picker", camera_combo_text(output, app.inventory), field_width)) {
            camera_option(app, edits);
            ImGui::EndCombo();
        }
    } else {
        sized_text("Sin camaras detectadas", 12.0f, palette::muted_text);
    }

    vspace(12.0f);
    heading("GPU y Bitrate", 13.0f);
    vspace(4.0f);
    if (!app.inventory.gpus.empty()) {
        if (begin_text_combo("##gpu_picker", gpu_combo_text(output, app.inventory), field_width)) {
            gpu_option(app, edits);
            ImGui::EndCombo();
        }
    }
    vspace(6.0f);
    if (bitrate_slider(output))
        edits.mark();
    vspace(6.0f);
    if (checkbox("Bitrate adaptativo (ABR anti-cortes)", &output.adaptive_bitrate))
        edits.mark();

    vspace(12.0f);
    heading("Grabaciones MP4", 13.0f);
    vspace(4.0f);
    sized_text(recordings_folder_text(output), 11.0f, palette::muted_text);
    vspace(4.0f);
    if (checkbox("Grabar MP4 automaticamente al transmitir", &output.record_local_mp4))
        edits.mark();
    vspace(4.0f);
    draw_recordings_section(app, edits);

    vspace(12.0f);
    {
        ImGui::PushID("shortcuts");
        Framed box(ImVec2(8.0f, 8.0f), ImVec2(8.0f, 8.0f));
        draw_shortcuts_help();
        frame_advance(box.finish(palette::card_fill, palette::faint_outline, 1.0f, 6.0f));
        ImGui::PopID();
    }
    vspace(12.0f);
    {
        ImGui::PushID("updates");
        Framed box(ImVec2(8.0f, 8.0f), ImVec2(8.0f, 8.0f));
        draw_update_section(app); // the update section's own file
        frame_advance(box.finish(palette::card_fill, palette::faint_outline, 1.0f, 6.0f));
        ImGui::PopID();
    }
    vspace(12.0f);
}

void draw_sidebar_tab(StudioApp& app, SidebarEdits& edits)
{
    switch (app.sidebar_tab) {
    case sidebar_tab_stream:
        draw_stream_tab(app, edits);
        break;
    case sidebar_tab_layers:
        draw_layers_tab(app, edits);
        break;
    default:
        draw_settings_tab(app, edits);
        break;
    }
}

} // namespace

// ---- The panel body --------------------------------------------------------------------------

void draw_sidebar(StudioApp& app)
{
    SidebarEdits edits;
    draw_sidebar_tabs(app);
    vspace(10.0f);
    ImGui::BeginChild("sidebar_scroll", ImVec2(0.0f, 0.0f), false);
    draw_sidebar_tab(app, edits);
    ImGui::EndChild();
    finish_sidebar_frame(app, edits);
}

} // namespace vl::app::ui
