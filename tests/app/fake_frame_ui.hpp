/*
 * Lets app code run whole frames in a test: the test fills the public input fields, calls the app,
 * then reads `calls` and `live_textures`. Input stays as set until the test changes it, so a
 * second frame sees the same key presses again. The panel calls draw nothing and leave the app
 * untouched.
 */
#pragma once
// A FrameUi without a toolkit: scripted input, counted textures, and a log of the panel and
// window calls in order.

#include "app/frame_ui.hpp"

#include <string>
#include <vector>

namespace vl::test {

class FakeFrameUi final : public app::FrameUi {
public:
    bool keyboard_captured() const override { return keyboard_held; }
    // The span looks straight into `presses`, so do not change that vector while a caller still
    // holds the span.
    std::span<const app::KeyPress> key_presses() const override { return presses; }
    bool ctrl_held() const override { return ctrl; }
    bool shift_held() const override { return shift; }
    app::WindowState window_state() const override { return window; }
    void request_close() override { calls.push_back("close"); }

    app::TextureHandle create_texture(std::string_view name, const app::PreviewImage& image) override
    {
        calls.push_back("create " + std::string(name));
        // A refused upload is counted too and takes an id, so the count comes back to zero only
        // when that handle is freed as well.
        ++live_textures;
        if (fail_textures)
            return {next_texture++, 0, 0}; // what a refused upload leaves
        return {next_texture++, image.width, image.height};
    }
    void update_texture(app::TextureHandle& texture, const app::PreviewImage& image) override
    {
        calls.push_back("update " + std::to_string(texture.id));
        texture.width = image.width;
        texture.height = image.height;
    }
    void free_texture(app::TextureHandle texture) override
    {
        calls.push_back("free " + std::to_string(texture.id));
        --live_textures;
    }

    void top_panel(app::StudioApp&) override { calls.push_back("top"); }
    void bottom_panel(app::StudioApp&) override { calls.push_back("bottom"); }
    void side_panel(app::StudioApp&) override { calls.push_back("side"); }
    void central_panel(app::StudioApp&) override { calls.push_back("central"); }
    bool destination_editor(app::StudioApp&) override
    {
        calls.push_back("destination_editor");
        // The answer is the flag negated: left alone, it is true on each frame.
        return !close_destination_editor;
    }
    bool cms_connect(app::StudioApp&) override
    {
        calls.push_back("cms_connect");
        return !close_cms_connect;
    }

    bool keyboard_held = false;
    std::vector<app::KeyPress> presses;
    bool ctrl = false;
    bool shift = false;
    app::WindowState window;
    bool close_destination_editor = false;
    bool close_cms_connect = false;
    bool fail_textures = false;

    std::vector<std::string> calls;
    int live_textures = 0;
    uint64_t next_texture = 1;
};

} // namespace vl::test
