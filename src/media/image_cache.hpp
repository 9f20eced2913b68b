#pragma once
// Decoded overlay images, read once per path and pipeline run.

#include "media/compositor_caches.hpp"

#include <span>
#include <string_view>

namespace vl::media {

// Largest width or height decoded, and so the largest picture a file can cost: decoding never
// makes an allocation larger than that picture.
inline constexpr uint64_t kMaxImageSide = 8192;
inline constexpr uint64_t kMaxImageBytes = kMaxImageSide * kMaxImageSide * 4;

// The cached image of `path` (leading and trailing white space removed), loading it on first
// use; nothing when the path is blank or the file could not be had, which is remembered too.
// The pointer stays valid while `caches` lives (images are never evicted).
const RgbaBitmap* load_cached_image(CompositorCaches& caches, std::string_view path);

// Decodes a PNG, JPEG or BMP file by its extension into RGBA; nothing on any failure. Only a
// regular file is read: a FIFO or a device at `path` fails at once, without blocking.
std::optional<RgbaBitmap> decode_image_file(std::string_view path);
// The same for a file's bytes already read; `path` only gives the extension.
std::optional<RgbaBitmap> decode_image_data(std::string_view path, std::span<const uint8_t> bytes);

} // namespace vl::media
