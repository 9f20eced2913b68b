#pragma once
// The programme preview without the toolkit: its geometry, the pointer's press/drag/release
// handling on the main preview, the quick show/hide toggle, the preview images made from
// worker frames and the image-layer texture cache.
//
// Index: drag state · geometry · text bars · pointer input · quick toggle · images and textures.

#include "app/frame_ui.hpp"
#include "core/config.hpp"
#include "platform/frame_slot.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vl::app {

struct StudioApp;

// ---- Drag state ------------------------------------------------------------------------------

namespace preview_drag {
struct Idle {
    bool operator==(const Idle&) const = default;
};
// A drag belongs to the scene it started in: a scene switch ends it.
struct Move {
    uint64_t source_index = 0;
    float grab_x = 0.0f; // pointer minus the source's top-left corner, normalised
    float grab_y = 0.0f;
    uint64_t scene_index = 0;
    bool operator==(const Move&) const = default;
};
struct Resize {
    uint64_t source_index = 0;
    uint64_t scene_index = 0;
    bool operator==(const Resize&) const = default;
};
} // namespace preview_drag

using PreviewDrag = std::variant<preview_drag::Idle, preview_drag::Move, preview_drag::Resize>;

// ---- Geometry (logical points, y downwards) ---------------------------------------------------

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Vec2&) const = default;
};

struct Rect {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    Vec2 centre() const { return {(left + right) * 0.5f, (top + bottom) * 0.5f}; }
    bool contains(Vec2 p) const { return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom; }
    bool operator==(const Rect&) const = default;
};

// Texture coordinates of the part of a texture that is shown.
struct UvRect {
    float u0 = 0.0f;
    float v0 = 0.0f;
    float u1 = 1.0f;
    float v1 = 1.0f;
    bool operator==(const UvRect&) const = default;
};

struct PreviewRowWidths {
    float main = 0.0f;
    float portrait = 0.0f; // 0 when the portrait preview is off
};

// The central area hands the previews its available width and max(available height − 74, 260).
float preview_host_height(float available_height);
PreviewRowWidths preview_row_widths(float available_width, bool portrait_canvas);

// The 16:9 (or 9:16) canvas inside the allocated rectangle, 10 px margins, at least 40 × 40.
Rect fit_canvas(const Rect& allocated, bool portrait);

// A source's rectangle on screen: never past the canvas's right or bottom edge, never below
// 5 % of the canvas unless that edge cuts it, always at least 1 px.
Rect normalized_rect_to_screen(const Rect& canvas, const core::SourceItem& source);

// The pointer in canvas units (not clamped).
Vec2 normalized_pointer(const Rect& canvas, Vec2 pointer);

// The horizontal centre band of the screen texture the portrait preview shows, from the
// capture source's size.
UvRect portrait_screen_band(std::pair<uint32_t, uint32_t> source_size);

// The share of a camera texture that covers `r` without distortion.
UvRect camera_cover_uv(uint32_t texture_width, uint32_t texture_height, const Rect& r);

// An image fitted into `r` keeping its aspect ratio, centred.
Rect image_fit_rect(uint32_t texture_width, uint32_t texture_height, const Rect& r);

// What a camera rectangle stores below full frame gets the amber picture-in-picture frame.
bool picture_in_picture(const core::SourceItem& source);

// The bottom-right grip of a selected source: ± 9 px around its corner, bounds included.
bool on_grip(const Rect& r, Vec2 pointer);

// The placeholder text over the whole canvas: "Pausa" without an active scene, the scene's
// name when no visible screen or camera source is in it, otherwise none.
std::optional<std::string> canvas_placeholder_text(const core::Scene* scene);

// The selected source, when it is an index into the active scene's sources.
const core::SourceItem* selected_source_item(const StudioApp& app);

// ---- Text bars -------------------------------------------------------------------------------

// The text shown: the source's text unless it is blank, then its name; untrimmed either way.
const std::string& text_bar_text(const core::SourceItem& source);
float text_bar_font_size(float bar_height, float canvas_height);
size_t text_bar_max_rows(float bar_height, float font_size);
float text_bar_wrap_width(float bar_width);

// Lays the text out in rows no wider than `wrap_width` (measured by `measure`), honouring line
// breaks; past `max_rows` the last row kept is cut to end in "…" within the width.
std::vector<std::string> layout_text_rows(std::string_view text, float wrap_width, size_t max_rows,
                                          const std::function<float(std::string_view)>& measure);

// ---- Pointer input on the main preview --------------------------------------------------------

// One frame of the toolkit's report on the preview's invisible button.
struct PreviewPointerFrame {
    bool pressed = false;  // the button went down on the preview this frame
    bool dragging = false; // still held, and moved past the drag threshold
    bool released = false; // the preview let go of the press this frame
    std::optional<Vec2> press_point; // where the button went down
    std::optional<Vec2> pointer;     // now; none when the toolkit lost the pointer
    // The preview still holds the press (the toolkit's active item). A window that opens during
    // a drag takes it away, and no release ever comes.
    bool active = false;
};

// What one press has done so far (kept by the caller between frames).
struct PreviewGesture {
    bool held = false;
    bool drag_started = false;
};

// The press, drag and release steps for one frame. A click selects (or clears the selection)
// on release; a drag start hit-tests at the press point and starts Move or Resize; every
// release ends in Idle, saving once when a drag was running. A press taken away without a
// release, or a new press while a drag still runs, ends that drag the same way.
void handle_preview_pointer(StudioApp& app, PreviewGesture& gesture, const Rect& canvas,
                            const PreviewPointerFrame& input);

// ---- Quick toggle ("Cam", "Pleca") -----------------------------------------------------------

// Hides every source of `kind` in the active scene when one is visible, else shows one: the
// topmost unlocked picture-in-picture one, else the topmost unlocked one, else the first.
void toggle_source_kind(StudioApp& app, core::SourceKind kind);

// ---- Preview images and textures --------------------------------------------------------------

inline constexpr const char* screen_preview_texture_name = "wgc_live_preview";
inline constexpr const char* camera_preview_texture_name = "mf_camera_preview";
inline constexpr const char* overlay_texture_prefix = "overlay:";

// The image a live texture is made from: frames of at least 1600 × 900 halved (the top-left
// pixel of each 2 × 2 block), premultiplied. A frame that is not halved and whose bytes are not
// exactly width × height × 4 gives an empty image (no pixels): skip it.
PreviewImage preview_image_from_frame(const platform::FrameBuffer& pixels, uint32_t width, uint32_t height);

// Straight RGBA to the premultiplied form the painter blends.
void premultiply_rgba(std::vector<uint8_t>& pixels);

// Shrinks an image whose sides exceed `max_side` (nearest pixel, aspect kept); others unchanged.
PreviewImage fit_texture_limit(const PreviewImage& image, uint32_t max_side);

// A texture that could not be made or filled has no size: it is painted as absent.
inline bool texture_usable(const std::optional<TextureHandle>& texture)
{
    return texture && texture->width > 0 && texture->height > 0;
}

// Loads the image file behind an image layer into a texture once per trimmed path; a file that
// fails to load, or a texture that cannot be made, is remembered as failed.
void ensure_overlay_texture(StudioApp& app, FrameUi& ui, const std::string& path);

// The cache entry painted for an image layer's path: none for a failure or a path not tried.
std::optional<TextureHandle> overlay_texture_for(const StudioApp& app, std::string_view image_path);

} // namespace vl::app
