// Everything the window shows of the updater: the header prompt, the one banner above the notice
// bar and the "Actualizaciones" card of the settings tab. Each draws from its own copy of the
// state taken when it starts, so a click acts on what was shown.

#include "app/self_update.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <algorithm>

namespace vl::app::ui {

namespace {

// The header prompt is centred in this height: a prompt 26 high starts 2 below the cursor.
constexpr float header_row_height = 30.0f;
constexpr float header_margin = 14.0f; // the header row's frame margin, left and right

// Measures under the font the text will be drawn with; a size taken in another font would put the
// centring and right alignment off. Both ends are passed, so the view needs no terminating zero.
ImVec2 text_size(std::string_view value, FontFamily family, float size)
{
    ScopedFont font(family, size);
    return ImGui::CalcTextSize(value.data(), value.data() + value.size());
}

// A row with the label on the left and two buttons at its right end: the accent button, then
// the default-styled one at the very end.
struct BannerClicks {
    bool accent = false;
    bool plain = false;
};
// Places everything by absolute screen position; `right` is a screen x, not a width. Button ids
// are the fixed words "accent" and "plain", so the caller keeps an id scope of its own around the
// row.
BannerClicks banner_row(const std::string& label, std::string_view accent, std::string_view plain, float right)
{
    // Family and size must match the look given to the accent button below, or the computed
    // positions no longer fit what is drawn. Neither look has a minimum size, which `button_size`
    // would leave out.
    const ImVec2 accent_size = button_size(accent, FontFamily::Proportional, 11.5f);
    const ImVec2 plain_size = button_size(plain);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The tallest of the three sets the row's height, and each part is then centred in it.
    const float row_height = std::max({accent_size.y, plain_size.y, text_size(label, FontFamily::Proportional, 12.0f).y});
    const ImVec2 start = ImGui::GetCursorScreenPos();

    const float label_height = text_size(label, FontFamily::Proportional, 12.0f).y;
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (row_height - label_height) * 0.5f));
    {
        ScopedFont font(FontFamily::Proportional, 12.0f);
        colored_text(label, palette::text);
    }
    // The last item here is still the label, so its right edge must be read before a button is
    // added. With `right` 500, widths 150 and 60 and spacing 8, the buttons start at 282; a label
    // ending at 300 moves them to 308 instead of being drawn over.
    const float buttons_left = std::max(ImGui::GetItemRectMax().x + spacing, right - plain_size.x - spacing - accent_size.x);
    BannerClicks clicks;
    ImGui::SetCursorScreenPos(ImVec2(buttons_left, start.y + (row_height - accent_size.y) * 0.5f));
    // The empty stroke has width 0, so this button has no border in any state, and its one fill
    // stays the same while hovered or held.
    const ButtonLook accent_look =
        with_held_border(filled_look(palette::green, palette::dark, FontFamily::Proportional, 11.5f, 4.0f), {});
    clicks.accent = button("accent", accent, accent_look).clicked;
    ImGui::SetCursorScreenPos(
        ImVec2(buttons_left + accent_size.x + spacing, start.y + (row_height - plain_size.y) * 0.5f));
    clicks.plain = button("plain", plain, plain_look()).clicked;
    // The buttons moved the cursor to their own offsets. Going back to the start and covering the
    // row with one dummy makes the next content follow below the full row height.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(right - start.x, row_height));
    return clicks;
}

} // namespace

// Shows either a progress chip or one button, right-aligned in the header row, and draws nothing
// when there is no prompt.
void draw_header_update_prompt(StudioApp& app)
{
    const UpdateState shown = app.updater.state;
    const HeaderPrompt prompt = header_update_prompt(shown);
    if (prompt.kind == HeaderPromptKind::None)
        return;
    ImGui::PushID("update_prompt");
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    // The header's frame does not narrow the content region: its right margin is kept here.
    const float window_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // The nearer of the two edges wins: with 300 available from x 700 and the window's content
    // ending at 1000, the prompt ends at 986.
    const float right = std::min(cursor.x + ImGui::GetContentRegionAvail().x, window_right - header_margin);
    ImVec2 size;
    if (prompt.kind == HeaderPromptKind::Progress) {
        // The 14 and 6 are the chip's margins counted on both sides (7 and 3 below), and the font
        // is the one `caption_label` uses. Change them together, or the chip is no longer aligned.
        const ImVec2 caption = text_size(prompt.caption, FontFamily::Bold, 10.5f);
        size = ImVec2(caption.x + 14.0f, caption.y + 6.0f);
    } else {
        size = button_size(prompt.caption, FontFamily::Bold, 11.0f);
    }
    // When the room is narrower than the prompt, it starts at the cursor rather than running back
    // over what stands to its left.
    ImGui::SetCursorScreenPos(
        ImVec2(std::max(cursor.x, right - size.x), cursor.y + (header_row_height - size.y) * 0.5f));
    if (prompt.kind == HeaderPromptKind::Progress) {
        // The chip's frame is drawn by its destructor at the end of this branch, after the caption
        // has given it its size.
        FramedBox chip({palette::chip_fill, 1.0f, palette::amber, 4}, BoxMargins::even(7, 3));
        caption_label(prompt.caption, palette::amber);
    } else {
        // The click is kept aside so that the hover test can come straight after the button, while
        // that is still the last item.
        const bool clicked =
            button("", prompt.caption, filled_look(palette::green, palette::dark, FontFamily::Bold, 11.0f, 5.0f))
                .clicked;
        if (ImGui::IsItemHovered())
            tooltip_text(prompt.tooltip);
        // None and Progress are already handled, so everything but Install counts as a restart
        // here; a new prompt kind would also land there.
        if (clicked)
            press_update_control(app,
                                 prompt.kind == HeaderPromptKind::Install ? UpdateControl::HeaderInstall
                                                                          : UpdateControl::HeaderRestart,
                                 shown);
    }
    ImGui::PopID();
}

// Without a banner it returns before adding anything, so not even the gap below the banner is
// left.
void draw_update_banner(StudioApp& app)
{
    const UpdateState shown = app.updater.state;
    const UpdateBanner banner = visible_update_banner(shown, app.updater.dismissed_version, app.config.output.auto_update);
    if (banner == UpdateBanner::None)
        return;
    const Rgba stroke = banner == UpdateBanner::Progress   ? palette::amber
                        : banner == UpdateBanner::Applying ? palette::light_green
                                                           : palette::green;
    const std::string label = update_banner_label(shown);
    ImGui::PushID("update_banner");
    {
        // The inner scope ends the frame before the closing space is added, so that gap falls
        // below the border and not inside it.
        FramedBox frame({palette::card_fill, 1.5f, stroke, 6}, BoxMargins::even(12, 7), ImGui::GetContentRegionAvail().x);
        // The cursor already stands inside the left margin, so adding the inner width gives the
        // inner right edge: for a frame 600 wide, 12 + 576 = 588 from its left side.
        const float right = ImGui::GetCursorScreenPos().x + frame.inner_width();
        // The cases read the state with `std::get`, which throws on a mismatch, so
        // `visible_update_banner` must return a kind that matches the alternative held in `shown`.
        switch (banner) {
        case UpdateBanner::Available: {
            const auto clicks = banner_row(label, "Actualizar y reiniciar", "Luego", right);
            if (clicks.accent)
                press_update_control(app, UpdateControl::BannerInstall, shown);
            if (clicks.plain)
                dismiss_update_version(app, std::get<update_state::Available>(shown).manifest.version);
            break;
        }
        case UpdateBanner::Progress: {
            const auto& downloading = std::get<update_state::Downloading>(shown);
            {
                ScopedFont font(FontFamily::Proportional, 12.0f);
                colored_text(label, palette::text);
            }
            vertical_space(4.0f);
            const float width = std::max(frame.inner_width(), 96.0f);
            const float fraction = download_fraction(downloading.downloaded, downloading.total);
            // A fraction of 0 passes no fill, leaving the bare track; 0.25 of a bar 400 wide fills
            // 100.
            track_bar(width, fraction > 0.0f ? std::optional<float>(width * fraction) : std::nullopt, palette::amber);
            break;
        }
        case UpdateBanner::Ready: {
            const auto clicks = banner_row(label, "Reiniciar ahora", "Al cerrar", right);
            if (clicks.accent)
                press_update_control(app, UpdateControl::BannerRestart, shown);
            if (clicks.plain)
                dismiss_update_version(app, std::get<update_state::Ready>(shown).manifest.version);
            break;
        }
        case UpdateBanner::Applying: {
            ScopedFont font(FontFamily::Proportional, 12.0f);
            colored_text(label, palette::light_green);
            break;
        }
        case UpdateBanner::None: break;
        }
    }
    vertical_space(8.0f);
    ImGui::PopID();
}

// The actions here depend on the state alone and not on the dismissed version, so a version put
// off in the banner can still be installed or restarted from this card.
void draw_update_section(StudioApp& app)
{
    const UpdateState shown = app.updater.state;
    {
        ScopedFont font(FontFamily::Bold, 11.5f);
        colored_text(update_section_heading(), palette::light_text);
    }
    vertical_space(4.0f);
    // The checkbox edits the configuration in place and returns true just in the frame it is
    // toggled, so settings are saved once per change. `draw_update_banner` reads the same flag.
    if (ImGui::Checkbox("Descargar e instalar automaticamente", &app.config.output.auto_update))
        save_settings(app);
    vertical_space(4.0f);
    const UpdateStatusLine status = update_status_line(shown);
    // Wraps the status line and the release notes at the content edge; the pop below must stay
    // outside the branches so that it matches in every state.
    ImGui::PushTextWrapPos(0.0f);
    {
        ScopedFont font(FontFamily::Proportional, status.size);
        colored_text(status.text, status.color);
    }
    if (std::holds_alternative<update_state::Available>(shown)) {
        if (const auto notes = update_section_notes(shown)) {
            ScopedFont font(FontFamily::Proportional, 10.5f);
            colored_text(*notes, palette::muted_text);
        }
        vertical_space(4.0f);
        if (button("install", "Descargar y actualizar", plain_look()).clicked)
            press_update_control(app, UpdateControl::SectionInstall, shown);
    } else if (std::holds_alternative<update_state::Ready>(shown)) {
        vertical_space(4.0f);
        if (button("restart", "Reiniciar ahora", plain_look()).clicked)
            press_update_control(app, UpdateControl::SectionRestart, shown);
    }
    ImGui::PopTextWrapPos();
    vertical_space(4.0f);
    // While `update_check_enabled` is false the button is still drawn but reports no click, so no
    // check can be started from it.
    if (button("check", "Buscar actualizaciones", plain_look(), update_check_enabled(shown)).clicked)
        press_update_check(app);
}

} // namespace vl::app::ui
