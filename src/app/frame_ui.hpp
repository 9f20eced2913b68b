#pragma once
// What one frame of the studio needs from the toolkit, so the per-frame update runs without a
// window: the ui layer implements it over the toolkit, tests fake it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vl::app {

struct StudioApp;

// A GPU texture the ui layer made; the id is the toolkit's texture id (0 is never used).
struct TextureHandle {
    uint64_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const TextureHandle&) const = default;
};

// Premultiplied RGBA rows, top to bottom, width × height × 4 bytes (an opaque frame is its own
// premultiplied form).
struct PreviewImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<const std::vector<uint8_t>> pixels;
};

enum class Key : uint8_t { F1, F2, F3, F4, F5, F6, L, M, R, Enter, Other };

// One key-down event of the frame (auto-repeats included).
struct KeyPress {
    Key key = Key::Other;
    bool repeat = false;
    bool operator==(const KeyPress&) const = default;
};

// What the window reports about itself; an unreported state counts as not minimised and focused.
struct WindowState {
    std::optional<bool> minimised;
    std::optional<bool> focused;
};

class FrameUi {
public:
    virtual ~FrameUi() = default;

    // ---- toolkit queries, read once per frame
    virtual bool keyboard_captured() const = 0; // a widget holds the keyboard focus
    virtual std::span<const KeyPress> key_presses() const = 0;
    virtual bool ctrl_held() const = 0;
    virtual bool shift_held() const = 0;
    virtual WindowState window_state() const = 0;

    // Asks the toolkit to close the window; the frame draws nothing more.
    virtual void request_close() = 0;

    // ---- textures (linear filtering, clamped edges, no mipmaps)
    virtual TextureHandle create_texture(std::string_view name, const PreviewImage& image) = 0;
    virtual void update_texture(TextureHandle& texture, const PreviewImage& image) = 0;
    virtual void free_texture(TextureHandle texture) = 0;

    // ---- the four panels, in this order, each framed and given its body
    virtual void top_panel(StudioApp& app) = 0;
    virtual void bottom_panel(StudioApp& app) = 0;
    virtual void side_panel(StudioApp& app) = 0;
    virtual void central_panel(StudioApp& app) = 0;

    // ---- the two windows; each returns false when its own close button was used this frame
    virtual bool destination_editor(StudioApp& app) = 0;
    virtual bool cms_connect(StudioApp& app) = 0;
};

} // namespace vl::app
