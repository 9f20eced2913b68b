#pragma once
// The programme preview without the toolkit: the drag state, the preview images made from
// worker frames and the image-layer texture cache.

#include "app/frame_ui.hpp"
#include "platform/frame_slot.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace vl::app {

struct StudioApp;

namespace preview_drag {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Move {
    uint64_t source_index = 0;
    float grab_x = 0.0f; // pointer minus the source's top-left corner, normalised
    float grab_y = 0.0f;
    bool operator==(const Move&) const = default;
};
struct Resize {
    uint64_t source_index = 0;
    bool operator==(const Resize&) const = default;
};
} // namespace preview_drag

using PreviewDrag = std::variant<preview_drag::Idle, preview_drag::Move, preview_drag::Resize>;

inline constexpr const char* screen_preview_texture_name = "wgc_live_preview";
inline constexpr const char* camera_preview_texture_name = "mf_camera_preview";

// The image a preview texture is made from (the frame's bytes are shared, not copied).
PreviewImage preview_image_from_frame(const platform::FrameBuffer& pixels, uint32_t width, uint32_t height);

// Loads the image file behind an image layer into a texture once; a file that fails to load is
// remembered as failed.
void ensure_overlay_texture(StudioApp& app, FrameUi& ui, const std::string& path);

} // namespace vl::app
