// The "Destinos" section of the "Transmitir" tab and the destination editor's body.
//
// Index: heading · rows · the editor.

#include "app/destinations.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/text_field.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace vl::app::ui {

// ---- Heading ---------------------------------------------------------------------------------

void draw_destination_heading(StudioApp& app)
{
    // Taken before anything is drawn, as both items are placed relative to this corner. With a
    // heading 14 high and a button 24 high, the row is 24, the heading moves down 5 and the button
    // stays at the top.
    const ImVec2 row = ImGui::GetCursorPos();
    const float right = row.x + ImGui::GetContentRegionAvail().x;
    const char* caption = "+ Agregar";
    const ImVec2 button = button_size(caption);
    ScopedFont font(FontFamily::Bold, 13.5f);
    const float heading_height = ImGui::GetTextLineHeight();
    // Both items centred on the taller one.
    const float row_height = std::max(heading_height, button.y);
    ImGui::SetCursorPos(ImVec2(row.x, row.y + (row_height - heading_height) * 0.5f));
    colored_text("Destinos", palette::text);
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(right - button.x, row.y + (row_height - button.y) * 0.5f));
    // The qualifier is needed: the local `button` size hides the function of that name.
    if (ui::button("add_destination", caption, plain_look()).clicked)
        open_new_destination(app.destination_form);
}

// ---- Rows ------------------------------------------------------------------------------------

namespace {

// Draws one destination and notes clicks in `requests` by index, leaving the destination itself
// unchanged.
void draw_destination_row(const core::StreamDestination& destination, size_t index,
                          const core::DestinationStatus* status, DestinationRowRequests& requests)
{
    const DestinationRowLook look = destination_row_look(destination, status);
    // The checkbox and the key button use the same ids in each row; the index keeps them distinct.
    ImGui::PushID(static_cast<int>(index));
    FramedBox frame(BoxMargins::even(9.0f, 7.0f), ImGui::GetContentRegionAvail().x);

    // A position within the window's content, scrolling included. It is turned into a screen
    // position further down: with the window at 100, a scroll of 40 and a top of 200, the row
    // starts at 260.
    const float top = ImGui::GetCursorPosY();
    bool enabled = destination.enabled; // a copy: the request flips the stored flag after the loop
    if (ImGui::Checkbox("##enabled", &enabled))
        requests.toggle = index;
    ImGui::SameLine();

    const char* caption = "Clave";
    const ImVec2 size = button_size(caption);
    // The name and the status end before "Clave".
    const float text_room =
        frame.inner_right() - size.x - ImGui::GetStyle().ItemSpacing.x - ImGui::GetCursorScreenPos().x;
    // The group turns the two text lines into one item, so the rectangle read after `EndGroup`
    // covers both and the button can be centred on them.
    ImGui::BeginGroup();
    {
        ScopedFont font(FontFamily::Proportional, 12.5f);
        colored_text(fit_text(destination.label, text_room), palette::text);
    }
    {
        ScopedFont font(FontFamily::Proportional, 11.0f);
        colored_text(fit_text(look.status_line, text_room), look.status_color);
    }
    ImGui::EndGroup();
    const float block_height = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(frame.inner_right() - size.x,
                                     ImGui::GetWindowPos().y - ImGui::GetScrollY() + top + (block_height - size.y) * 0.5f));
    if (button("key", caption, plain_look()).clicked)
        requests.key = index;

    // The box is opened with margins alone and gets its fill and stroke here, after its content
    // has been laid out.
    frame.finish({palette::card_fill, 1.0f, look.stroke, 7.0f});
    ImGui::PopID();
}

} // namespace

// Rows hold references into the destination list, so the requests are applied after the loop, when
// no row is using the list any more.
void draw_destination_rows(StudioApp& app)
{
    DestinationRowRequests requests;
    // `StudioApp::update` polls the pipeline before it draws the panels, so these are the statuses
    // read in the same frame.
    const auto& statuses = app.pipeline_status.destinations;
    ImGui::PushID("destinations");
    for (size_t i = 0; i < app.config.destinations.size(); ++i) {
        const core::StreamDestination& destination = app.config.destinations[i];
        // Rows stand 5 apart; what follows the last one sets its own space.
        if (i > 0)
            vertical_space(5.0f);
        draw_destination_row(destination, i, find_destination_status(statuses, destination.id), requests);
    }
    ImGui::PopID();
    apply_destination_row_requests(app, requests);
}

// ---- The editor ------------------------------------------------------------------------------

namespace {

constexpr float field_width = 420.0f;

void destination_platform_combo(DestinationForm& form)
{
    // A form without a platform shows YouTube as its choice, but the form is not written until the
    // user picks an entry. The copy also keeps the highlighted entry steady while the loop runs.
    const auto current = form.platform.value_or(core::StreamPlatform::YouTube);
    ImGui::SetNextItemWidth(field_width);
    // `EndCombo` may be called just when `BeginCombo` returned true, hence the early return for a
    // closed list.
    if (!ImGui::BeginCombo("##dest_platform_combo", destination_preset(current).label))
        return;
    for (const DestinationPreset& preset : destination_presets()) {
        const bool selected = preset.platform == current;
        // Picking the entry that is already selected counts as a click too, and applies its preset
        // again.
        if (ImGui::Selectable(preset.label, selected))
            choose_destination_preset(form, preset.platform);
        if (selected)
            ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
}

void destination_canvas_choice(DestinationForm& form)
{
    const bool portrait = form.canvas == core::CanvasOrientation::Vertical9x16;
    text("Lienzo:");
    ImGui::SameLine();
    // The explicit size keeps the item as wide as its text; by default a selectable fills the rest
    // of the line and would leave no place for the second one.
    if (ImGui::Selectable("16:9 Horizontal", !portrait, 0, ImGui::CalcTextSize("16:9 Horizontal")))
        form.canvas = core::CanvasOrientation::Horizontal16x9;
    ImGui::SameLine();
    if (ImGui::Selectable("9:16 Vertical", portrait, 0, ImGui::CalcTextSize("9:16 Vertical")))
        form.canvas = core::CanvasOrientation::Vertical9x16;
}

// Must directly follow the cancel button, because the row's top and height are read from the last
// item drawn. With a top of 500, a height of 32 and a button 24 high, it is placed at 504.
void destination_delete_button(StudioApp& app)
{
    const char* caption = "Eliminar";
    const float row_top = ImGui::GetItemRectMin().y;
    const float row_height = ImGui::GetItemRectSize().y;
    const ImVec2 size = button_size(caption);
    ImGui::SameLine();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorScreenPos(ImVec2(right - size.x, row_top + (row_height - size.y) * 0.5f));
    if (button("delete", caption, danger_look()).clicked)
        delete_edited_destination(app);
}

// Draws the buttons first and acts afterwards. Saving wins over cancelling, and the delete button
// is left out of a frame in which either was clicked, so at most one of the three acts.
void destination_editor_buttons(StudioApp& app)
{
    const bool save =
        brand_button("save", "Guardar destino", palette::amber, palette::amber_hover, palette::dark, false).clicked;
    ImGui::SameLine();
    const bool cancel = button("cancel", "Cancelar", plain_look()).clicked;
    // Decided before either click acts, so a delete never meets a list the save just changed.
    const bool offer_delete = destination_delete_offered(app.destination_form, app.config);
    if (offer_delete && !save && !cancel)
        destination_delete_button(app);
    if (save)
        save_destination_form(app);
    else if (cancel)
        close_destination_editor(app.destination_form);
}

} // namespace

// The fields edit `destination_form` in place, and saving is left to the button row. The platform
// comes first, so the fields below already show whatever choosing a preset changed in the form.
// `StudioApp::update` closes the form when the user closes the window itself.
void destination_editor_window(StudioApp& app)
{
    DestinationForm& form = app.destination_form;
    field_label("Plataforma");
    destination_platform_combo(form);

    vertical_space(6.0f);
    field_label("Nombre del destino");
    text_field("##dest_label", form.label, field_width);

    vertical_space(6.0f);
    field_label("Servidor RTMP / RTMPS");
    text_field("##dest_ingest_url", form.ingest_url, field_width);

    vertical_space(6.0f);
    field_label("Clave de transmision (Stream Key)");
    text_field("##dest_stream_key", form.stream_key, field_width, ImGuiInputTextFlags_Password,
               "Pega tu stream key aqui");

    vertical_space(6.0f);
    destination_canvas_choice(form);

    vertical_space(14.0f);
    destination_editor_buttons(app);
}

} // namespace vl::app::ui
