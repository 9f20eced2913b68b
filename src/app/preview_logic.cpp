#include "app/preview_logic.hpp"

#include "app/studio_app.hpp"

namespace vl::app {

PreviewImage preview_image_from_frame(const platform::FrameBuffer& pixels, uint32_t width, uint32_t height)
{
    return PreviewImage {width, height, pixels};
}

void ensure_overlay_texture(StudioApp&, FrameUi&, const std::string&) {}

} // namespace vl::app
