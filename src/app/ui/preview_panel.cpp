// The programme previews inside the central area: the main 16:9 preview, which takes the
// pointer (select, move, resize), and the optional portrait (9:16) one beside it, which only shows.
//
// Index: small drawing helpers · placeholder · one source by kind · selection marks ·
// draw_preview · preview_host.

#include "app/preview_logic.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

namespace vl::app::ui {

namespace {

ImVec2 top_left(const Rect& r) { return {r.left, r.top}; }
ImVec2 bottom_right(const Rect& r) { return {r.right, r.bottom}; }
ImTextureID texture_id(const TextureHandle& texture)
{
    // Goes through intptr_t so that the id has pointer width before it becomes the toolkit's
    // opaque handle.
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.id));
}

// The toolkit multiplies a texture by its tint; full white leaves the picture's colours and alpha
// unchanged.
constexpr ImU32 white = IM_COL32(255, 255, 255, 255);

// A stroke inside the rectangle's edge (the toolkit strokes centred on the path).
void stroke_inside(ImDrawList& dl, const Rect& r, Rgba color, float rounding, float width)
{
    // Moves the path in by half the stroke: with width 2, edges at 0 and 100 are passed as 1 and
    // 99.
    const float h = width * 0.5f;
    dl.AddRect({r.left + h, r.top + h}, {r.right - h, r.bottom - h}, to_imgui(color), rounding, 0, width);
}

void stroke_outside(ImDrawList& dl, const Rect& r, Rgba color, float rounding, float width)
{
    // The mirror of stroke_inside: the path moves out by half the width, so the mark surrounds the
    // picture instead of covering its border.
    const float h = width * 0.5f;
    dl.AddRect({r.left - h, r.top - h}, {r.right + h, r.bottom + h}, to_imgui(color), rounding, 0, width);
}

// One line of text centred on `centre`, drawn as text.
void centred_text(ImDrawList& dl, FontFamily family, float size, Vec2 centre, Rgba color, std::string_view text)
{
    // The bank answers with the nearest baked face, so the wanted size is passed again when
    // measuring and drawing. The placeholder's 20-point title, for example, gets the 19-point face
    // scaled to 20; centring holds because both calls use the same size.
    ImFont* font = font_bank().font(family, size);
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    dl.AddText(font, size, {centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f}, to_imgui(color), text.data(),
               text.data() + text.size());
}

// ---- Placeholder -----------------------------------------------------------------------------

void draw_preview_placeholder(ImDrawList& dl, const Rect& p, std::string_view text, bool compact)
{
    const float quarter = p.width() / 4.0f;
    // Each stripe runs half a pixel into the next one, which hides a seam when the quarter is
    // fractional. At a width of 401 the quarter is 100.25, so the first stripe ends at 100.75 and
    // the second starts at 100.25.
    for (int i = 0; i < 4; ++i)
        dl.AddRectFilled({p.left + i * quarter, p.top}, {p.left + (i + 1) * quarter + 0.5f, p.top + 8.0f},
                         to_imgui(palette::brand_stripes[i]));
    const Vec2 c = p.centre();
    centred_text(dl, FontFamily::Bold, compact ? 14.0f : 20.0f, {c.x, c.y - 8.0f}, palette::text, text);
    centred_text(dl, FontFamily::Proportional, 12.0f, {c.x, c.y + 14.0f}, palette::muted_text, "vintralume studio");
}

// ---- Sources ---------------------------------------------------------------------------------

void draw_text_bar(ImDrawList& dl, const core::SourceItem& source, const Rect& r, float canvas_height)
{
    // The fill goes through premultiplied() because the painter blends premultiplied colours;
    // straight 29, 29, 27 at alpha 228 would come out too light.
    dl.AddRectFilled(top_left(r), bottom_right(r), to_imgui(premultiplied(29, 29, 27, 228)), 4.0f);
    dl.AddRectFilled(top_left(r), {r.left + 4.0f, r.bottom}, to_imgui(palette::amber), 2.0f);

    // One large face, drawn at the bar's size.
    const float size = text_bar_font_size(r.height(), canvas_height);
    ImFont* font = font_bank().font(FontFamily::Bold, text_bar_face_size);
    // Measures with the same face and size that draw the rows below, so the line breaks match what
    // appears on screen.
    const auto measure = [&](std::string_view row) {
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, row.data(), row.data() + row.size()).x;
    };
    const std::vector<std::string> rows = layout_text_rows(text_bar_text(source), text_bar_wrap_width(r.width()),
                                                           text_bar_max_rows(r.height(), size), measure);
    const float block_height = size * static_cast<float>(rows.size());
    const float x = r.left + 12.0f;
    // Centres the block but keeps its top at least 3 below the bar's top. In a bar from 100 to
    // 160, two rows of 20 start at max(130 - 20, 103) = 110; a block of 60 would start at 103 and
    // lose its last 3 at the clip edge, so the beginning of the text stays readable.
    float y = std::max(r.centre().y - block_height * 0.5f, r.top + 3.0f);
    dl.PushClipRect(top_left(r), bottom_right(r), true);
    for (const std::string& row : rows) {
        dl.AddText(font, size, {x, y}, to_imgui(palette::text), row.data(), row.data() + row.size());
        y += size;
    }
    dl.PopClipRect();
}

void draw_source(ImDrawList& dl, const StudioApp& app, const core::SourceItem& source, const Rect& r,
                 float canvas_height, bool portrait)
{
    switch (source.kind) {
    case core::SourceKind::DisplayCapture:
        if (!texture_usable(app.screen_preview_texture)) {
            draw_preview_placeholder(dl, r, "Iniciando pantalla...", portrait);
        } else {
            // The portrait canvas shows just a band of the screen, chosen through texture
            // coordinates; the rectangle on the canvas is the same in both cases.
            const UvRect uv = portrait ? portrait_screen_band(app.screen_frame_size) : UvRect {};
            dl.AddImage(texture_id(*app.screen_preview_texture), top_left(r), bottom_right(r), {uv.u0, uv.v0},
                        {uv.u1, uv.v1}, white);
        }
        break;
    // These kinds paint nothing in the preview, though a selected one still gets its marks from
    // draw_preview.
    case core::SourceKind::WindowCapture:
    case core::SourceKind::WebOverlay:
        break;
    case core::SourceKind::Camera:
        if (!texture_usable(app.camera_preview_texture)) {
            dl.AddRectFilled(top_left(r), bottom_right(r), to_imgui(palette::card_fill), 4.0f);
            centred_text(dl, FontFamily::Bold, 11.0f, r.centre(), palette::muted_text, "Camara");
        } else {
            const TextureHandle& texture = *app.camera_preview_texture;
            // The camera always fills the whole rectangle, with the texture coordinates deciding
            // which part of the frame shows; an image instead keeps its full texture and has its
            // rectangle adjusted.
            const UvRect uv = camera_cover_uv(texture.width, texture.height, r);
            dl.AddImage(texture_id(texture), top_left(r), bottom_right(r), {uv.u0, uv.v0}, {uv.u1, uv.v1}, white);
        }
        if (picture_in_picture(source))
            stroke_inside(dl, r, palette::amber, 3.0f, 2.0f);
        break;
    case core::SourceKind::Image:
        if (const auto texture = overlay_texture_for(app, source.image_path)) {
            const Rect fitted = image_fit_rect(texture->width, texture->height, r);
            dl.AddImage(texture_id(*texture), top_left(fitted), bottom_right(fitted), {0, 0}, {1, 1}, white);
        }
        break;
    case core::SourceKind::TextOverlay:
        draw_text_bar(dl, source, r, canvas_height);
        break;
    }
}

void draw_selection_marks(ImDrawList& dl, const Rect& r)
{
    stroke_outside(dl, r, palette::text, 0.0f, 1.5f);
    // The grip is an 11 by 11 square centred on the bottom-right corner, so half of its width lies
    // outside the source. A corner at (200, 100) gives a grip from (194.5, 94.5) to (205.5,
    // 105.5).
    const Rect grip {r.right - 5.5f, r.bottom - 5.5f, r.right + 5.5f, r.bottom + 5.5f};
    dl.AddRectFilled(top_left(grip), bottom_right(grip), to_imgui(palette::amber), 2.0f);
    stroke_inside(dl, grip, palette::dark, 2.0f, 1.0f);
}

// The toolkit's report on the main preview's invisible button, as the preview logic reads it.
PreviewPointerFrame read_pointer()
{
    // The IsItem calls describe the last submitted item, so this must run directly after the
    // invisible button. Dragging starts once the pointer has passed the toolkit's drag threshold.
    // On the release frame the button is no longer active, which is why released is reported
    // separately.
    const ImGuiIO& io = ImGui::GetIO();
    PreviewPointerFrame input;
    input.pressed = ImGui::IsItemActivated();
    input.dragging = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    input.released = ImGui::IsItemDeactivated();
    input.active = ImGui::IsItemActive();
    // The toolkit marks an unknown mouse position with a huge negative value; such a point is left
    // out rather than passed on as a coordinate.
    if (ImGui::IsMousePosValid(&io.MouseClickedPos[0]))
        input.press_point = Vec2 {io.MouseClickedPos[0].x, io.MouseClickedPos[0].y};
    if (ImGui::IsMousePosValid())
        input.pointer = Vec2 {io.MousePos.x, io.MousePos.y};
    return input;
}

} // namespace

// ---- One preview -----------------------------------------------------------------------------

void draw_preview(StudioApp& app, float width, float height, bool portrait)
{
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const Rect allocated {origin.x, origin.y, origin.x + width, origin.y + height};
    const Rect canvas = fit_canvas(allocated, portrait);
    // The toolkit asserts on an invisible button with a zero side, so a collapsed layout still
    // submits at least 1 by 1.
    const ImVec2 item_size(std::max(width, 1.0f), std::max(height, 1.0f));

    // Input first, so the frame that moves a source paints it at its new place.
    if (!portrait) {
        ImGui::InvisibleButton("main_preview", item_size);
        // The button covers the whole allocated area, but the gesture is worked out against the
        // canvas, which may be smaller because it keeps its aspect ratio.
        handle_preview_pointer(app, app.preview_gesture, canvas, read_pointer());
    } else {
        ImGui::Dummy(item_size);
    }

    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.AddRectFilled(top_left(allocated), bottom_right(allocated), to_imgui(palette::deep_fill), 8.0f);
    if (app.live() || app.recording())
        stroke_inside(dl, allocated, palette::red, 8.0f, 1.5f);
    else
        stroke_inside(dl, allocated, palette::faint_outline, 8.0f, 1.0f);
    dl.AddRectFilled(top_left(canvas), bottom_right(canvas), to_imgui(palette::dark), 4.0f);

    // Looked up after the pointer was handled, so any change made by the gesture is already in
    // what gets painted.
    const core::Scene* scene = active_scene(app.config);
    if (const auto placeholder = canvas_placeholder_text(scene))
        draw_preview_placeholder(dl, canvas, *placeholder, portrait);
    // Without a scene the placeholder logic above has had its turn and nothing else can be drawn;
    // with a scene, a placeholder does not stop the sources from being painted over it.
    if (!scene)
        return;

    const core::SourceItem* selected = portrait ? nullptr : selected_source_item(app);
    // List order is paint order: a later source covers an earlier one, including its selection
    // marks.
    for (const core::SourceItem& source : scene->sources) {
        if (!source.visible)
            continue;
        const Rect r = normalized_rect_to_screen(canvas, source);
        draw_source(dl, app, source, r, canvas.height(), portrait);
        // Compares addresses, so selected_source_item must point into this scene's own list; a
        // copy would never match. A locked source shows no marks even when selected, and the
        // portrait preview has no selection at all.
        if (&source == selected && !source.locked)
            draw_selection_marks(dl, r);
    }
}

// ---- The row of previews ---------------------------------------------------------------------

void preview_host(StudioApp& app, float width, float height)
{
    const PreviewRowWidths widths = preview_row_widths(width, app.config.output.enable_vertical_canvas);
    draw_preview(app, widths.main, height, false);
    // A portrait width of zero means the second preview is off, and then the row holds no gap
    // either.
    if (widths.portrait > 0.0f) {
        ImGui::SameLine(0.0f, 10.0f);
        draw_preview(app, widths.portrait, height, true);
    }
}

void preview_host(StudioApp& app)
{
    // Read before anything is submitted, since each item placed reduces the space that remains.
    const ImVec2 available = ImGui::GetContentRegionAvail();
    preview_host(app, available.x, preview_host_height(available.y));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8.0f);
}

} // namespace vl::app::ui
