// The "Capas" tab: the active scene, the buttons that add layers, the layer list and the
// selected layer's properties. Order requests wait until the list has been drawn.

#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/sidebar_parts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace vl::app::ui {

namespace {

// Right to left from the row's right edge: "Borrar" first, so "+ Escena" counts the scenes
// after a removal in the same frame.
void draw_scene_row(StudioApp& app, LayersFrame& frame, SidebarEdits& edits)
{
    ImGui::SameLine();
    const ImVec2 row = ImGui::GetCursorScreenPos();
    float x = row_right();
    if (can_delete_scene(app.config)) {
        x -= button_size("Borrar").x;
        ImGui::SetCursorScreenPos(ImVec2(x, row.y));
        if (sidebar_button("Borrar"))
            delete_scene(app, frame, edits);
        x -= ImGui::GetStyle().ItemSpacing.x;
    }
    if (can_add_scene(app.config)) {
        x -= button_size("+ Escena").x;
        ImGui::SetCursorScreenPos(ImVec2(x, row.y));
        if (sidebar_button("+ Escena"))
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
    if (sidebar_button("+ Camara"))
        add_layer(app, frame, NewLayer::Camera, {}, edits);
    ImGui::SameLine();
    if (sidebar_button("+ Texto"))
        add_layer(app, frame, NewLayer::Text, {}, edits);
    ImGui::SameLine();
    if (sidebar_button("+ Logo"))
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
    FramedBox box = row_box({8.0f, 8.0f, 7.0f, 7.0f});
    claim_width(box.inner_width());
    draw_layer_row(layer, edits);
    const ImRect rect = box.finish(option_look(selected));
    if (frame_click(rect))
        select_layer(app, index);
}

void draw_image_source_buttons(StudioApp& app, core::SourceItem& layer, SidebarEdits& edits)
{
    // The dialog runs on a worker; its answer is applied by the frame that receives it.
    if (sidebar_button("Buscar imagen...", !picker_open(app)))
        start_image_picker(app, app.config.active_scene_index, layer);
    ImGui::SameLine();
    if (sidebar_button("Logo vintralume")) {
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
        if (sidebar_button("Subir"))
            frame.move_request = LayersFrame::Move {index, +1};
    }
    if (shown.down) {
        ImGui::SameLine();
        if (sidebar_button("Bajar"))
            frame.move_request = LayersFrame::Move {index, -1};
    }
    if (shown.remove) {
        ImGui::SameLine();
        if (sidebar_button("Quitar"))
            frame.remove_request = index;
    }
}

void draw_source_properties(StudioApp& app, core::Scene& scene, size_t index, LayersFrame& frame, SidebarEdits& edits)
{
    FramedBox box = row_box({10.0f, 10.0f, 10.0f, 10.0f});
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
    vertical_space(4.0f);
    if (layer.kind == core::SourceKind::Image) {
        sized_text("Archivo PNG/JPG:", 11.0f, palette::light_text);
        if (bounded_text_field("##image_path", layer.image_path, box.inner_width()))
            edits.mark();
        draw_image_source_buttons(app, layer, edits);
        vertical_space(4.0f);
    }
    if (layer.kind == core::SourceKind::TextOverlay) {
        sized_text("Texto:", 11.0f, palette::light_text);
        if (bounded_text_field("##overlay_text", layer.text, box.inner_width()))
            edits.mark();
        vertical_space(4.0f);
    }
    draw_layer_order_buttons(scene, index, frame, edits);
    box.finish({palette::deep_fill, 1.0f, palette::soft_outline, 7.0f});
}

} // namespace

void draw_layers_tab(StudioApp& app, SidebarEdits& edits)
{
    LayersFrame frame = begin_layers_frame(app.config);
    draw_active_scene_header(app, frame, edits);
    if (core::Scene* scene = layers_scene(app.config, frame))
        if (bounded_text_field("##scene_name", scene->name, sidebar_field_width))
            edits.mark();
    vertical_space(8.0f);
    heading("Agregar a esta escena", 12.5f, palette::muted_text);
    draw_add_source_buttons(app, frame, edits);
    vertical_space(8.0f);
    core::Scene* scene = layers_scene(app.config, frame);
    if (scene) {
        ImGui::PushID("layers");
        for (size_t i = 0; i < scene->sources.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            layer_row_host(app, scene->sources[i], i, edits);
            ImGui::PopID();
            vertical_space(4.0f);
        }
        ImGui::PopID();
        if (app.selected_source && *app.selected_source < scene->sources.size()) {
            vertical_space(6.0f);
            ImGui::PushID("properties");
            draw_source_properties(app, *scene, *app.selected_source, frame, edits);
            ImGui::PopID();
        }
    }
    apply_layer_requests(app, frame, edits);
}

} // namespace vl::app::ui
