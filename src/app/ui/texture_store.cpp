/*
 * Turns preview images into OpenGL textures, and offers a headless store that only tracks sizes
 * and a live count. In the OpenGL store an image is fitted to the GPU's limit, checked and
 * uploaded, and the handle's size records the outcome: 0 by 0 means nothing usable was loaded.
 * Creating and updating need a current GL context.
 */
#include "app/ui/texture_store.hpp"

#include "app/preview_logic.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

namespace vl::app::ui {

namespace {
bool image_complete(const PreviewImage& image)
{
    // Four bytes a pixel: 640 by 360 needs 921600. The cast widens the product before it can
    // overflow 32 bits.
    return image.pixels && image.width > 0 && image.height > 0 &&
           image.pixels->size() >= static_cast<size_t>(image.width) * image.height * 4;
}

uint32_t max_texture_side()
{
    static GLint side = 0; // one GL context per process
    // Only a positive answer is kept, so a failed query is tried again on the next call.
    if (side <= 0)
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
    return side > 0 ? static_cast<uint32_t>(side) : 0;
}

// False when GL refused the image (too large, out of memory): such a texture samples black.
bool upload(GLuint name, const PreviewImage& image, bool resize)
{
    // Bounded, because without a working context glGetError may report errors endlessly.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    } // earlier errors are not ours
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // A row length left over from other GL code would make the upload read the pixels with the
    // wrong stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (resize)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height),
                     0, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels->data());
    else
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, image.pixels->data());
    return glGetError() == GL_NO_ERROR;
}
} // namespace

// A texture that GL could not fill keeps no size, so it is painted as absent.
TextureHandle GlTextureStore::create(std::string_view, const PreviewImage& original)
{
    const PreviewImage image = fit_texture_limit(original, max_texture_side());
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // GL's default minifying filter expects mipmaps; without them the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    TextureHandle handle {name, 0, 0};
    if (image_complete(image) && upload(name, image, true)) {
        handle.width = image.width;
        handle.height = image.height;
    }
    return handle;
}

void GlTextureStore::update(TextureHandle& texture, const PreviewImage& original)
{
    const PreviewImage image = fit_texture_limit(original, max_texture_side());
    // An unusable image leaves the previous picture and size in place.
    if (!image_complete(image))
        return;
    // Overwriting in place needs storage of the same size. A handle left at 0 by 0 by a failure
    // differs from every complete image, so the next update allocates afresh.
    const bool resize = texture.width != image.width || texture.height != image.height;
    const bool filled = upload(static_cast<GLuint>(texture.id), image, resize);
    texture.width = filled ? image.width : 0;
    texture.height = filled ? image.height : 0;
}

void GlTextureStore::free(TextureHandle texture)
{
    const GLuint name = static_cast<GLuint>(texture.id);
    glDeleteTextures(1, &name);
}

TextureHandle HeadlessTextureStore::create(std::string_view, const PreviewImage& image)
{
    ++live;
    return {next_id_++, image.width, image.height};
}

void HeadlessTextureStore::update(TextureHandle& texture, const PreviewImage& image)
{
    texture.width = image.width;
    texture.height = image.height;
}

void HeadlessTextureStore::free(TextureHandle)
{
    if (live > 0)
        --live;
}

} // namespace vl::app::ui
