#pragma once
// GPU textures for the previews and image layers: linear filtering, clamped edges, no mipmaps.
// The headless store hands out ids without a GPU (tests).

#include "app/frame_ui.hpp"

#include <cstdint>
#include <string_view>

namespace vl::app::ui {

class TextureStore {
public:
    virtual ~TextureStore() = default;
    virtual TextureHandle create(std::string_view name, const PreviewImage& image) = 0;
    virtual void update(TextureHandle& texture, const PreviewImage& image) = 0;
    virtual void free(TextureHandle texture) = 0;
};

class GlTextureStore final : public TextureStore {
public:
    TextureHandle create(std::string_view name, const PreviewImage& image) override;
    void update(TextureHandle& texture, const PreviewImage& image) override;
    void free(TextureHandle texture) override;
};

class HeadlessTextureStore final : public TextureStore {
public:
    TextureHandle create(std::string_view name, const PreviewImage& image) override;
    void update(TextureHandle& texture, const PreviewImage& image) override;
    void free(TextureHandle texture) override;

    size_t live = 0;

private:
    uint64_t next_id_ = 1;
};

} // namespace vl::app::ui
