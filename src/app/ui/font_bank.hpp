#pragma once
// The named font families, each a chain of typefaces baked at the sizes the window uses and
// merged so the first typeface that has a glyph wins; every chain ends in a wide-coverage
// fallback so Spanish texts and user text never show missing glyphs.

#include <imgui.h>

#include <cstdint>
#include <span>
#include <vector>

namespace vl::app::ui {

enum class FontFamily : uint8_t { Proportional, Semibold, Bold, Extrabold };

// The sizes baked for every family, in points; a request is served by the nearest one.
inline constexpr float baked_font_sizes[] = {10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 16.0f, 19.0f};
inline constexpr float default_font_size = 13.0f;
// Text bars are drawn at any size from one large bold face, scaled down.
inline constexpr float text_bar_face_size = 48.0f;

class FontBank {
public:
    // Adds every family to the atlas and makes the proportional family at the default size
    // the toolkit's default font; the atlas is built with the FreeType builder.
    void build(ImFontAtlas& atlas);

    ImFont* font(FontFamily family, float size) const;

private:
    struct Baked {
        FontFamily family;
        float size;
        ImFont* font;
    };
    std::vector<Baked> fonts_;
    std::vector<uint8_t> fallback_; // DejaVu Sans, kept alive for the atlas
};

// The UI thread's bank, built by the runner (or a headless test) before the first frame.
FontBank& font_bank();

// Pushes the family at the size for the scope of this object.
class ScopedFont {
public:
    ScopedFont(FontFamily family, float size) { ImGui::PushFont(font_bank().font(family, size)); }
    ~ScopedFont() { ImGui::PopFont(); }
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;
};

} // namespace vl::app::ui
