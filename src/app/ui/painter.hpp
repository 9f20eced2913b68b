#pragma once
// Our own small OpenGL 3.3 renderer for the toolkit's draw data. The studio's palette is
// premultiplied, so it blends (ONE, ONE_MINUS_SRC_ALPHA); the toolkit's own backend blends
// straight alpha and would darken every translucent light colour.

#include <imgui.h>

#include <cstdint>

namespace vl::app::ui {

// Sets RGB to 0 on every vertex whose alpha is 0: the toolkit's anti-aliasing fringe keeps the
// colour at alpha 0, which would add light under premultiplied blending.
void clear_transparent_vertices(ImDrawData& data);

// The style's translucent colours turned into premultiplied form (done once on the theme).
void premultiply_style_colors(ImGuiStyle& style);

class PremultipliedPainter {
public:
    PremultipliedPainter() = default;
    PremultipliedPainter(const PremultipliedPainter&) = delete;
    PremultipliedPainter& operator=(const PremultipliedPainter&) = delete;
    ~PremultipliedPainter();

    // Compiles the shaders and uploads the font atlas as (a, a, a, a). Needs a current context.
    bool init();
    void render(ImDrawData& data);
    // Frees every GL object (while the context still lives).
    void shutdown();

private:
    void upload_font_atlas();

    uint32_t program_ = 0;
    uint32_t vao_ = 0;
    uint32_t vbo_ = 0;
    uint32_t ebo_ = 0;
    uint32_t font_texture_ = 0;
    int projection_location_ = -1;
    int texture_location_ = -1;
};

} // namespace vl::app::ui
