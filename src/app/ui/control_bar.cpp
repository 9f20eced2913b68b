// The central area around the preview: the update banner, the notice bar, the preview row and
// the control bar (scene buttons, quick toggles, the live and record buttons).

#include "app/control_bar_logic.hpp"
#include "app/live_controls.hpp"
#include "app/preview_logic.hpp"
#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace vl::app::ui {

namespace {

// Tells whether the active scene shows a source of this kind. Without an active scene the answer
// is false, so the chips that use it draw as off.
bool scene_shows(const core::StudioConfig& config, core::SourceKind kind)
{
    const core::Scene* scene = active_scene(config);
    return scene && scene->shows(kind);
}

// The live and record buttons' captions and widths.
struct LiveRecordButtons {
    const char* live_caption;
    const char* record_caption;
    float live_width = 0;
    float record_width = 0;
    // The 6 is the gap that `draw_live_record_buttons` leaves between the two buttons. With widths
    // of 82 and 110 the total is 198.
    float total() const { return record_width + 6 + live_width; }
};

// Measures both buttons for the current live and recording states. `draw_control_bar` uses the
// result to work out the room for the scene buttons, and `draw_live_record_buttons` uses it to
// place the pair, so both work from the same widths.
LiveRecordButtons live_record_buttons(const StudioApp& app)
{
    const bool recording = app.recording();
    LiveRecordButtons buttons {app.live() ? "Cortar vivo" : "Transmitir", recording ? "Parar REC" : "Grabar"};
    buttons.live_width = button_size(buttons.live_caption, FontFamily::Bold, 13.5f).x;
    // The idle button is at least 82 wide, the same figure its look is given when drawn. The two
    // must stay equal, or the button would no longer fit the place worked out for it.
    buttons.record_width = recording ? button_size(buttons.record_caption, FontFamily::Bold, 13.5f).x
                                     : std::max(82.0f, button_size(buttons.record_caption, FontFamily::Bold, 12.5f).x);
    return buttons;
}

// The live button's tooltip, no wider than the window: a long list of destinations is cut and
// the shortcut kept.
void live_button_tooltip_text(const StudioApp& app)
{
    std::string text = live_button_tooltip(app);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float room = ImGui::GetIO().DisplaySize.x - 2 * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
    // With a room of 400 and a shortcut 100 wide, the destinations are fitted into 300 and the
    // shortcut is put back behind them. A text without that ending is fitted as a whole.
    if (ImGui::CalcTextSize(text.c_str()).x > room) {
        constexpr std::string_view shortcut = " (Ctrl+Shift+L)";
        if (text.ends_with(shortcut)) {
            // `head` views the characters of `text`. That holds because the new string is built
            // completely before it is assigned over the old one.
            const std::string_view head(text.data(), text.size() - shortcut.size());
            text = fit_text(head, room - ImGui::CalcTextSize(shortcut.data(), shortcut.data() + shortcut.size()).x) +
                   std::string(shortcut);
        } else {
            text = fit_text(text, room);
        }
    }
    tooltip_text(text);
}

// The live and record buttons, laid out from the right edge leftwards: [record] 6 [live].
void draw_live_record_buttons(const StudioApp& app, float right_edge, float row_top, float row_height,
                              ControlBarRequests& requests)
{
    const bool live = app.live();
    const bool recording = app.recording();
    const LiveRecordButtons buttons = live_record_buttons(app);
    const char* live_caption = buttons.live_caption;
    const char* record_caption = buttons.record_caption;
    const float live_width = buttons.live_width;
    const float record_width = buttons.record_width;
    const float top = row_top + (row_height - 32) * 0.5f;
    // Worked back from the right edge: with an edge at 1000, a live button of 110 and a record
    // button of 82, recording starts at 802 and ends at 884, and the live button starts at 890.
    const float record_x = right_edge - live_width - 6 - record_width;

    ImGui::SetCursorScreenPos(ImVec2(record_x, top));
    WidgetResult record;
    if (recording) {
        record = brand_button("record", record_caption, palette::red, palette::red_hover, palette::text, false);
        if (record.hovered)
            tooltip_text("Guardar y cerrar el archivo MP4 ahora (Ctrl+Shift+R). No corta el stream en vivo.");
    } else {
        const ButtonLook look = with_held_border(
            filled_look(palette::chip_fill, palette::text, FontFamily::Bold, 12.5f, 7, ImVec2(82, 32)),
            {1, palette::soft_outline});
        record = button("record", record_caption, look);
        if (record.hovered)
            tooltip_text("Grabar MP4 en tu PC sin transmitir a ningun canal (o en caliente mientras ya estas en vivo) "
                         "(Ctrl+Shift+R).");
    }

    ImGui::SameLine(0, 6);
    // The absolute position replaces the one `SameLine` chose, so the live button ends at the
    // right edge whatever width the record button really took.
    ImGui::SetCursorScreenPos(ImVec2(right_edge - live_width, top));
    const WidgetResult live_button =
        live ? brand_button("live", live_caption, palette::red, palette::red_hover, palette::text, false)
             : brand_button("live", live_caption, palette::amber, palette::amber_hover, palette::dark, false);
    if (live_button.hovered)
        live_button_tooltip_text(app);

    // Clicks are just noted here. `draw_control_bar` acts on them once the whole row is drawn, so
    // captions and colours don't change halfway through a frame.
    requests.live = live_button.clicked;
    requests.record = record.clicked;
}

} // namespace

// Draws the row from left to right: scenes, separator, chips, then the live and record pair
// against the right edge. Widths are measured first, because the scene buttons must give way to
// the parts that follow them.
void draw_control_bar(StudioApp& app, float width)
{
    const float row_top = ImGui::GetCursorScreenPos().y;
    const float right_edge = ImGui::GetCursorScreenPos().x + width;
    constexpr float row_height = 32;

    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float pad_x = 2 * studio_theme().button_padding.x;
    // Starts with the two gaps between three chips; the loop adds the width of each chip.
    float chips_width = 2 * spacing;
    for (const char* caption : {"Cam", "Pleca", "9:16"})
        chips_width += button_size(caption, FontFamily::Bold, 11.5f).x;
    // What the scene buttons may take: the row less the separator, the chips, a spacing and the
    // live and record buttons.
    const float scenes_room = width - (6 + 1 + 6) - chips_width - spacing - live_record_buttons(app).total();

    const size_t scene_count = app.config.scenes.size();
    std::vector<std::string> captions;
    // Stays 0 while the captions fit in the room; otherwise it becomes the one width shared by the
    // scene buttons.
    float shared_width = 0;
    {
        // `CalcTextSize` measures with the current font, so this has to be the same bold 12 that
        // the scene buttons are drawn with.
        ScopedFont font(FontFamily::Bold, 12.0f);
        // The count is unsigned, so subtracting 1 from an empty list would wrap round to a huge
        // number; the test avoids that.
        float natural_width = scene_count > 1 ? spacing * static_cast<float>(scene_count - 1) : 0.0f;
        for (const core::Scene& scene : app.config.scenes) {
            captions.push_back(truncate_chars(scene.name, 16));
            natural_width += ImGui::CalcTextSize(captions.back().c_str()).x + pad_x;
        }
        // A row too full for them shares the room out: equal buttons, their captions cut to fit.
        if (natural_width > scenes_room && scene_count > 0) {
            const float least = pad_x + ImGui::CalcTextSize("\xE2\x80\xA6").x;
            const float gaps = spacing * static_cast<float>(scene_count - 1);
            // With a room of 531, six scenes and a spacing of 8, the gaps take 40 and each button
            // gets 81.8, floored to 81. The row is then 526 wide, and rounding can't push it past
            // the room. The lower bound keeps the width positive when little or no room is left.
            shared_width = std::max(least, std::floor((scenes_room - gaps) / static_cast<float>(scene_count)));
            for (std::string& caption : captions)
                caption = fit_text(caption, shared_width - pad_x);
        }
    }

    ControlBarRequests requests;
    for (size_t i = 0; i < scene_count; ++i) {
        const bool active = i == app.config.active_scene_index;
        // The scene buttons are given the same id, so the index is what tells them apart, even
        // when two scenes share a name.
        ImGui::PushID(static_cast<int>(i));
        const WidgetResult scene =
            button("", captions[i],
                   filled_look(active ? palette::amber : palette::chip_fill, active ? palette::dark : palette::light_text,
                               FontFamily::Bold, 12.0f, 6, ImVec2(shared_width, row_height)));
        ImGui::PopID();
        if (scene.hovered)
            tooltip_text("Atajo: F" + std::to_string(i + 1));
        if (scene.clicked)
            requests.scene = i;
        ImGui::SameLine();
    }

    // A vertical separator with 6 points either side.
    ImGui::SameLine(0, 6);
    {
        // A line on the draw list takes up no layout space; the `Dummy` of the same height
        // reserves it and moves the cursor on.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, row_top), ImVec2(at.x, row_top + row_height),
                                            to_imgui(palette::faint_outline), 1.0f);
        ImGui::Dummy(ImVec2(1, row_height));
    }
    ImGui::SameLine(0, 6);

    const bool cam_on = scene_shows(app.config, core::SourceKind::Camera);
    const bool pleca_on = scene_shows(app.config, core::SourceKind::TextOverlay);
    const float chip_top = row_top + (row_height - button_size("Cam", FontFamily::Bold, 11.5f).y) * 0.5f;
    auto chip = [&](const char* caption, bool on) {
        // Keeps the x that the previous item left and resets y, so the chips are centred in the
        // row instead of sitting at its top.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, chip_top));
        const bool clicked = bold_label(caption, caption, on).clicked;
        ImGui::SameLine();
        return clicked;
    };
    requests.camera = chip("Cam", cam_on);
    requests.text_bar = chip("Pleca", pleca_on);
    requests.portrait = chip("9:16", app.config.output.enable_vertical_canvas);

    draw_live_record_buttons(app, right_edge, row_top, row_height, requests);
    // Comes last because the drawing above reads the scenes, the active index and the live state
    // that these requests may change.
    apply_control_bar_requests(app, requests);
}

void draw_central_area(StudioApp& app)
{
    draw_update_banner(app);
    // The inner block destroys the notice's frame before the gap is added, so the gap lies outside
    // the box. Without a notice, neither takes any room.
    if (app.notice.text) {
        {
            FramedBox frame({palette::card_fill, 1.5f, app.notice.color, 6}, BoxMargins::even(12, 7),
                            ImGui::GetContentRegionAvail().x);
            draw_notice_bar(app, frame.inner_width());
        }
        vertical_space(8);
    }
    preview_host(app);
    FramedBox frame({palette::card_fill, 1, palette::faint_outline, 8}, BoxMargins::even(12, 9),
                    ImGui::GetContentRegionAvail().x);
    draw_control_bar(app, frame.inner_width());
}

} // namespace vl::app::ui
