/*
 * Bakes four font families into an ImGui atlas and hands out the baked font nearest to a requested
 * size. A build turns each family into a list of embedded typefaces, merges them with the optional
 * system fallback into one ImFont per size, and records the result in fonts_. Lookups only read
 * that record, so they need a build first and otherwise get ImGui's current font. The recorded
 * pointers belong to the atlas and last until it is next cleared.
 */
#include "app/ui/font_bank.hpp"

#include "embedded/fonts.hpp"

#include <imgui_freetype.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace vl::app::ui {

namespace {

constexpr const char* fallback_font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Latin with its extensions, general punctuation (— …), currency, letter-like symbols and the
// replacement character. ImWchar is 16 bits here: nothing above U+FFFF can be shown.
constexpr ImWchar archivo_ranges[] = {0x0020, 0x024F, 0x1E00, 0x1EFF, 0x2000, 0x206F, 0x20A0, 0x20CF,
                                      0x2100, 0x214F, 0xFFFD, 0xFFFD, 0};
// What users type in names and notes beyond Latin: Greek, Cyrillic, punctuation, currency,
// arrows, shapes and the common symbols.
constexpr ImWchar fallback_ranges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x1E00, 0x1EFF, 0x2000, 0x206F,
                                       0x20A0, 0x20CF, 0x2100, 0x215F, 0x2190, 0x21FF, 0x2500, 0x25FF,
                                       0x2600, 0x26FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0};

struct Typeface {
    const char* name;
    std::span<const uint8_t> data;
};

Typeface typeface(const char* name)
{
    // The view makes the comparisons below test characters; comparing the raw pointers would test
    // addresses.
    const std::string_view n = name;
    if (n == "archivo_semibold")
        return {name, embedded::archivo_semibold_ttf()};
    if (n == "archivo_bold")
        return {name, embedded::archivo_bold_ttf()};
    if (n == "archivo_extrabold")
        return {name, embedded::archivo_extrabold_ttf()};
    // An unknown name ends up here too, so the regular face is returned under its own name, not
    // the requested one.
    return {"archivo_regular", embedded::archivo_regular_ttf()};
}

std::vector<const char*> chain(FontFamily family)
{
    switch (family) {
    case FontFamily::Semibold:
        return {"archivo_semibold", "archivo_regular"};
    case FontFamily::Bold:
        return {"archivo_bold", "archivo_regular"};
    case FontFamily::Extrabold:
        return {"archivo_extrabold", "archivo_bold"};
    case FontFamily::Proportional:
        break;
    }
    return {"archivo_regular"};
}

} // namespace

FontBank& font_bank()
{
    static FontBank bank;
    return bank;
}

void FontBank::build(ImFontAtlas& atlas)
{
    // Clearing the atlas destroys its ImFonts, so the records pointing at them go first.
    fonts_.clear();
    atlas.Clear();
    // Read once and then left unchanged, since the atlas holds a pointer into this buffer. If the
    // file can't be opened the buffer stays empty, families go without the fallback, and the next
    // build tries again.
    if (fallback_.empty()) {
        std::ifstream in(fallback_font_path, std::ios::binary);
        fallback_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();

    auto bake = [&](FontFamily family, float size) {
        ImFont* font = nullptr;
        bool merge = false;
        for (const char* name : chain(family)) {
            const Typeface face = typeface(name);
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false; // embedded bytes
            config.MergeMode = merge;
            config.OversampleH = 1;
            config.OversampleV = 1;
            ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(face.data.data()),
                                                       static_cast<int>(face.data.size()), size, &config,
                                                       archivo_ranges);
            // Merged faces go into the atlas's most recently added font, so one family and size
            // must be added in full before the next begins.
            if (!font)
                font = added;
            merge = true;
        }
        if (!fallback_.empty()) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;
            config.MergeMode = true;
            config.OversampleH = 1;
            config.OversampleV = 1;
            atlas.AddFontFromMemoryTTF(fallback_.data(), static_cast<int>(fallback_.size()), size, &config,
                                       fallback_ranges);
        }
        fonts_.push_back({family, size, font});
    };

    // The default font first: the toolkit takes the atlas's first font as its default.
    bake(FontFamily::Proportional, default_font_size);
    // Proportional at 13 is already baked and is skipped here: 1 + 39 + the large bold face gives
    // 41 entries.
    for (FontFamily family : {FontFamily::Proportional, FontFamily::Semibold, FontFamily::Bold, FontFamily::Extrabold})
        for (float size : baked_font_sizes)
            if (!(family == FontFamily::Proportional && size == default_font_size))
                bake(family, size);
    bake(FontFamily::Bold, text_bar_face_size);
    atlas.Build();
}

ImFont* FontBank::font(FontFamily family, float size) const
{
    ImFont* best = nullptr;
    float best_distance = 0.0f;
    for (const Baked& baked : fonts_) {
        if (baked.family != family)
            continue;
        const float distance = std::fabs(baked.size - size);
        // The strict comparison lets the earlier entry win a tie: semibold at 15 is 1 away from
        // both 14 and 16, and gets 14.
        if (!best || distance < best_distance) {
            best = baked.font;
            best_distance = distance;
        }
    }
    return best ? best : ImGui::GetFont();
}

} // namespace vl::app::ui
