#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

#include <algorithm>

namespace vl::app::ui {

// Until the programme preview is drawn properly: the live screen texture, fitted into the area.
void preview_host(StudioApp& app)
{
    const ImVec2 area = ImGui::GetContentRegionAvail();
    if (!app.screen_preview_texture || app.screen_preview_texture->width == 0 || area.x <= 0 || area.y <= 60)
        return;
    const TextureHandle& texture = *app.screen_preview_texture;
    const float height = area.y - 60.0f;
    const float scale = std::min(area.x / static_cast<float>(texture.width), height / static_cast<float>(texture.height));
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.id)),
                 ImVec2(texture.width * scale, texture.height * scale));
}

} // namespace vl::app::ui
