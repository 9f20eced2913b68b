#pragma once
// A toolkit context for frames without a GPU: the studio's fonts and theme, the atlas built and
// given a placeholder texture, so NewFrame and Render run as in the window.

#include "app/ui/runner.hpp"

#include <imgui.h>

#include <cstdint>

namespace vl::test {

class HeadlessImGui {
public:
    HeadlessImGui()
    {
        ImGui::CreateContext();
        app::ui::install_fonts_and_theme();
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t {1}));
    }
    ~HeadlessImGui() { ImGui::DestroyContext(); }

    // Starts a frame of 1/60 s at `size` with the mouse scripted ((-1, -1) is off the window).
    static void new_frame(ImVec2 size, ImVec2 mouse = ImVec2(-1, -1), bool down = false)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = size;
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
    }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;
};

} // namespace vl::test
