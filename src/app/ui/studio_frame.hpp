#pragma once
// The per-frame update's view of the toolkit: its input for this frame, the textures, and the
// four fixed panels and two windows framed around their bodies.

#include "app/frame_ui.hpp"
#include "app/ui/texture_store.hpp"

#include <imgui.h>

#include <vector>

namespace vl::app::ui {

struct PanelRects {
    ImVec2 top_min, top_max;
    ImVec2 bottom_min, bottom_max;
    ImVec2 side_min, side_max;
    ImVec2 centre_min, centre_max;
};

inline constexpr float sidebar_width = 295.0f;
inline constexpr float min_bar_height = 20.0f;
inline constexpr const char* top_panel_id = "top_minimal_header";
inline constexpr const char* bottom_panel_id = "bottom_status_bar";
inline constexpr const char* side_panel_id = "single_clean_sidebar";
inline constexpr const char* central_panel_id = "central_panel";

// Top and bottom bars take their heights (at least 20), the sidebar 295 (less only when the
// window is narrower), the centre the rest; in that order.
PanelRects compute_panel_rects(ImVec2 display, float top_height, float bottom_height);

class StudioFrame final : public FrameUi {
public:
    explicit StudioFrame(TextureStore& textures) : textures_(textures) {}

    // The input of the coming frame.
    void begin_frame(std::vector<KeyPress> presses, WindowState window);
    bool close_requested() const { return close_requested_; }
    const PanelRects& last_rects() const { return rects_; }

    bool keyboard_captured() const override;
    std::span<const KeyPress> key_presses() const override { return presses_; }
    bool ctrl_held() const override;
    bool shift_held() const override;
    WindowState window_state() const override { return window_; }
    void request_close() override { close_requested_ = true; }

    TextureHandle create_texture(std::string_view name, const PreviewImage& image) override;
    void update_texture(TextureHandle& texture, const PreviewImage& image) override;
    void free_texture(TextureHandle texture) override;

    void top_panel(StudioApp& app) override;
    void bottom_panel(StudioApp& app) override;
    void side_panel(StudioApp& app) override;
    void central_panel(StudioApp& app) override;
    bool destination_editor(StudioApp& app) override;
    bool cms_connect(StudioApp& app) override;

private:
    TextureStore& textures_;
    std::vector<KeyPress> presses_;
    WindowState window_;
    bool close_requested_ = false;
    // Heights measured from last frame's contents.
    float top_height_ = min_bar_height;
    float bottom_height_ = min_bar_height;
    PanelRects rects_ {};
    // The sign-in window's password field (0 before it was first drawn).
    unsigned int cms_password_field_ = 0;
};

} // namespace vl::app::ui
