// The central area around the preview: the update banner, the notice bar, the preview row and
// the control bar (scene buttons, quick toggles, the live and record buttons).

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

bool scene_shows(const core::StudioConfig& config, core::SourceKind kind)
{
    const core::Scene* scene = active_scene(config);
    return scene && scene->shows(kind);
}

void choose_scene(StudioApp& app, size_t index)
{
    app.config.active_scene_index = index;
    app.selected_source.reset();
    save_settings(app);
}

// The live and record buttons' captions and widths.
struct LiveRecordButtons {
    const char* live_caption;
    const char* record_caption;
    float live_width = 0;
    float record_width = 0;
    float total() const { return record_width + 6 + live_width; }
};

LiveRecordButtons live_record_buttons(const StudioApp& app)
{
    const bool recording = app.recording();
    LiveRecordButtons buttons {app.live() ? "Cortar vivo" : "Transmitir", recording ? "Parar REC" : "Grabar"};
    const float pad_x = 2 * 12.0f;
    {
        ScopedFont font(FontFamily::Bold, 13.5f);
        buttons.live_width = ImGui::CalcTextSize(buttons.live_caption).x + pad_x;
        if (recording)
            buttons.record_width = ImGui::CalcTextSize(buttons.record_caption).x + pad_x;
    }
    if (!recording) {
        ScopedFont font(FontFamily::Bold, 12.5f);
        buttons.record_width = std::max(82.0f, ImGui::CalcTextSize(buttons.record_caption).x + pad_x);
    }
    return buttons;
}

// The live button's tooltip, no wider than the window: a long list of destinations is cut and
// the shortcut kept.
void live_button_tooltip_text(const StudioApp& app)
{
    std::string text = live_button_tooltip(app);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float room = ImGui::GetIO().DisplaySize.x - 2 * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
    if (ImGui::CalcTextSize(text.c_str()).x > room) {
        constexpr std::string_view shortcut = " (Ctrl+Shift+L)";
        if (text.ends_with(shortcut)) {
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
void draw_live_record_buttons(StudioApp& app, float right_edge, float row_top, float row_height)
{
    const bool live = app.live();
    const bool recording = app.recording();
    const LiveRecordButtons buttons = live_record_buttons(app);
    const char* live_caption = buttons.live_caption;
    const char* record_caption = buttons.record_caption;
    const float live_width = buttons.live_width;
    const float record_width = buttons.record_width;
    const float top = row_top + (row_height - 32) * 0.5f;
    const float record_x = right_edge - live_width - 6 - record_width;

    ImGui::SetCursorScreenPos(ImVec2(record_x, top));
    ImGui::PushID("record");
    WidgetResult record;
    if (recording) {
        record = brand_button(record_caption, palette::red, palette::red_hover, palette::text, false);
        if (record.hovered)
            tooltip_text("Guardar y cerrar el archivo MP4 ahora (Ctrl+Shift+R). No corta el stream en vivo.");
    } else {
        PlainButtonStyle style;
        style.family = FontFamily::Bold;
        style.font_size = 12.5f;
        style.caption = palette::text;
        style.fill = palette::chip_fill;
        style.border_width = 1;
        style.border = palette::soft_outline;
        style.rounding = 7;
        style.min_size = ImVec2(82, 32);
        record = plain_button(record_caption, style);
        if (record.hovered)
            tooltip_text("Grabar MP4 en tu PC sin transmitir a ningun canal (o en caliente mientras ya estas en vivo) "
                         "(Ctrl+Shift+R).");
    }
    ImGui::PopID();

    ImGui::SameLine(0, 6);
    ImGui::SetCursorScreenPos(ImVec2(right_edge - live_width, top));
    ImGui::PushID("live");
    const WidgetResult live_button =
        live ? brand_button(live_caption, palette::red, palette::red_hover, palette::text, false)
             : brand_button(live_caption, palette::amber, palette::amber_hover, palette::dark, false);
    if (live_button.hovered)
        live_button_tooltip_text(app);
    ImGui::PopID();

    // Acted on after drawing: both buttons keep this frame's captions.
    if (live_button.clicked)
        toggle_live(app);
    if (record.clicked)
        toggle_recording(app);
}

} // namespace

void draw_control_bar(StudioApp& app, float width)
{
    const float row_top = ImGui::GetCursorScreenPos().y;
    const float right_edge = ImGui::GetCursorScreenPos().x + width;
    constexpr float row_height = 32;

    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float pad_x = 2 * studio_theme().button_padding.x;
    const char* chip_captions[3] = {"Cam", "Pleca", "9:16"};
    float chips_width = 2 * spacing;
    {
        ScopedFont font(FontFamily::Bold, 11.5f);
        for (const char* caption : chip_captions)
            chips_width += ImGui::CalcTextSize(caption).x + pad_x;
    }
    // What the scene buttons may take: the row less the separator, the chips, a spacing and the
    // live and record buttons.
    const float scenes_room = width - (6 + 1 + 6) - chips_width - spacing - live_record_buttons(app).total();

    const size_t scene_count = app.config.scenes.size();
    std::vector<std::string> captions;
    float shared_width = 0;
    {
        ScopedFont font(FontFamily::Bold, 12.0f);
        float natural_width = scene_count > 1 ? spacing * static_cast<float>(scene_count - 1) : 0.0f;
        for (const core::Scene& scene : app.config.scenes) {
            captions.push_back(truncate_chars(scene.name, 16));
            natural_width += ImGui::CalcTextSize(captions.back().c_str()).x + pad_x;
        }
        // A row too full for them shares the room out: equal buttons, their captions cut to fit.
        if (natural_width > scenes_room && scene_count > 0) {
            const float least = pad_x + ImGui::CalcTextSize("\xE2\x80\xA6").x;
            const float gaps = spacing * static_cast<float>(scene_count - 1);
            shared_width = std::max(least, std::floor((scenes_room - gaps) / static_cast<float>(scene_count)));
            for (std::string& caption : captions)
                caption = fit_text(caption, shared_width - pad_x);
        }
    }

    std::optional<size_t> chosen;
    for (size_t i = 0; i < scene_count; ++i) {
        const bool active = i == app.config.active_scene_index;
        ImGui::PushID(static_cast<int>(i));
        const WidgetResult button =
            filled_button(captions[i], FontFamily::Bold, 12.0f, active ? palette::amber : palette::chip_fill,
                          active ? palette::dark : palette::light_text, 6, ImVec2(shared_width, row_height));
        ImGui::PopID();
        if (button.hovered)
            tooltip_text("Atajo: F" + std::to_string(i + 1));
        if (button.clicked)
            chosen = i;
        ImGui::SameLine();
    }

    // A vertical separator with 6 points either side.
    ImGui::SameLine(0, 6);
    {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, row_top), ImVec2(at.x, row_top + row_height),
                                            to_imgui(palette::faint_outline), 1.0f);
        ImGui::Dummy(ImVec2(1, row_height));
    }
    ImGui::SameLine(0, 6);

    const bool cam_on = scene_shows(app.config, core::SourceKind::Camera);
    const bool pleca_on = scene_shows(app.config, core::SourceKind::TextOverlay);
    float chip_height = 0;
    {
        ScopedFont font(FontFamily::Bold, 11.5f);
        chip_height = ImGui::GetTextLineHeight() + 2 * 7.0f;
    }
    const float chip_top = row_top + (row_height - chip_height) * 0.5f;
    auto chip = [&](const char* caption, bool on) {
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, chip_top));
        ImGui::PushID(caption);
        const bool clicked = bold_label(caption, on).clicked;
        ImGui::PopID();
        ImGui::SameLine();
        return clicked;
    };
    const bool cam_clicked = chip("Cam", cam_on);
    const bool pleca_clicked = chip("Pleca", pleca_on);
    const bool vertical_clicked = chip("9:16", app.config.output.enable_vertical_canvas);

    draw_live_record_buttons(app, right_edge, row_top, row_height);

    if (chosen)
        choose_scene(app, *chosen);
    if (cam_clicked)
        toggle_source_kind(app, core::SourceKind::Camera);
    if (pleca_clicked)
        toggle_source_kind(app, core::SourceKind::TextOverlay);
    if (vertical_clicked) {
        app.config.output.enable_vertical_canvas = !app.config.output.enable_vertical_canvas;
        save_settings(app);
    }
}

void draw_central_area(StudioApp& app)
{
    draw_update_banner(app);
    if (app.notice.text) {
        {
            FramedGroup frame(palette::card_fill, 1.5f, app.notice.color, ImVec2(12, 7), 6,
                              ImGui::GetContentRegionAvail().x);
            draw_notice_bar(app, frame.inner_width());
        }
        vertical_space(8);
    }
    preview_host(app);
    FramedGroup frame(palette::card_fill, 1, palette::faint_outline, ImVec2(12, 9), 8, ImGui::GetContentRegionAvail().x);
    draw_control_bar(app, frame.inner_width());
}

} // namespace vl::app::ui
