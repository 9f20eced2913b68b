#pragma once
// The whole studio drawn in headless frames: the toolkit context, a texture store that hands
// out ids without a GPU, and the frame the app draws through.

#include "app/studio_app.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/support/headless_imgui.hpp"
#include "app/ui/texture_store.hpp"

#include <imgui.h>

#include <memory>
#include <utility>
#include <vector>

namespace vl::test {

// Draws the app held in `app`, which the owner declares before this object; on destruction the
// app's textures are released and the app is dropped while the context still lives.
class HeadlessStudio {
public:
    explicit HeadlessStudio(std::unique_ptr<app::StudioApp>& app) : app_(app) {}
    ~HeadlessStudio() { release_app(); }
    HeadlessStudio(const HeadlessStudio&) = delete;
    HeadlessStudio& operator=(const HeadlessStudio&) = delete;

    // One frame of the studio at `size` with the mouse scripted; returns the draw data.
    ImDrawData& run_frame(ImVec2 size, ImVec2 mouse = ImVec2(-1, -1), bool down = false,
                          std::vector<app::KeyPress> keys = {})
    {
        HeadlessImGui::new_frame(size, mouse, down);
        frame_.begin_frame(std::move(keys), {});
        app_->update(frame_);
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

    // Releases the app's textures and drops the app, earlier than the owner's end when it must.
    void release_app()
    {
        if (app_) {
            app_->release_textures(frame_);
            app_.reset();
        }
    }

private:
    HeadlessImGui imgui_; // first member: the last to go
    app::ui::HeadlessTextureStore textures_;
    app::ui::StudioFrame frame_ {textures_};
    std::unique_ptr<app::StudioApp>& app_;
};

} // namespace vl::test
