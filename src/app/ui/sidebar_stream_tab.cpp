// The "Transmitir" tab: the destinations (drawn by their own file), the mixer and the quality
// presets.

#include "app/sidebar_logic.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/sidebar_parts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace vl::app::ui {

namespace {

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

void draw_audio_channel_row(core::AudioChannel& channel, SidebarEdits& edits)
{
    const char* mute = mute_button_text(channel.muted);
    const std::string gain = gain_text(channel.gain_percent);
    float gain_width = 0.0f;
    {
        ScopedFont font(FontFamily::Proportional, 11.0f);
        gain_width = ImGui::CalcTextSize(gain.c_str()).x;
    }
    align_right(gain_width + ImGui::GetStyle().ItemSpacing.x + button_size(mute).x);
    ImGui::AlignTextToFramePadding();
    sized_text(gain, 11.0f, gain_text_color(channel.gain_percent));
    ImGui::SameLine();
    if (button("mute", mute, plain_look()).clicked) {
        channel.muted = !channel.muted;
        edits.mark();
    }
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
    track_bar(width, meter_bar_width(meter_level, width), meter_color(meter_level));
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
        vertical_space(4.0f);
        ImGui::PopID();
    }
}

void quality_option_host(core::OutputProfile& output, const QualityPreset& preset, SidebarEdits& edits)
{
    const bool selected = preset_selected(output, preset);
    FramedBox box = row_box({10.0f, 10.0f, 7.0f, 7.0f});
    claim_width(box.inner_width());
    sized_text(preset.label, 12.0f, selected ? palette::text : palette::light_text);
    const ImRect rect = box.finish(option_look(selected));
    if (frame_click(rect)) {
        apply_preset(output, preset);
        edits.mark();
    }
}

} // namespace

void draw_stream_tab(StudioApp& app, SidebarEdits& edits)
{
    // The destination list, its heading and the sign-in window are drawn by their own files.
    draw_destination_heading(app);
    vertical_space(4.0f);
    if (brand_button("cms_connect", "Conectar Vintralume (1 clic)", palette::chip_fill, palette::blue, palette::amber,
                     true)
            .clicked)
        open_cms_connect(app.cms_connect);
    vertical_space(6.0f);
    draw_destination_rows(app);

    vertical_space(12.0f);
    heading("Audio", 13.5f);
    vertical_space(4.0f);
    {
        ImGui::PushID("mixer");
        FramedBox box = row_box({10.0f, 10.0f, 10.0f, 10.0f});
        draw_audio_mixer(app, edits);
        box.finish(card_look(7.0f));
        ImGui::PopID();
    }

    vertical_space(12.0f);
    heading("Calidad de video", 13.5f);
    vertical_space(4.0f);
    ImGui::PushID("presets");
    for (size_t i = 0; i < quality_presets.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        quality_option_host(app.config.output, quality_presets[i], edits);
        ImGui::PopID();
        vertical_space(4.0f);
    }
    ImGui::PopID();
}

} // namespace vl::app::ui
