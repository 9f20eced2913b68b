#include "media/image_cache.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

// The decoder itself: only the three formats we accept are compiled in.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 8192
// The decoder copies zero bytes from or to a null pointer on some valid files (an empty
// first IDAT chunk); route its copies through one that skips empty ones.
namespace {
inline void* copy_bytes(void* to, const void* from, size_t n) { return n == 0 ? to : std::memcpy(to, from, n); }
} // namespace
#define memcpy copy_bytes
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop
#undef memcpy

namespace vl::media {

namespace {

static_assert(kMaxImageSide == STBI_MAX_DIMENSIONS);

// Files beyond this size are not read at all.
constexpr size_t kMaxImageFileBytes = 256u << 20;

enum class ImageFormat { Png, Jpeg, Bmp };

std::optional<ImageFormat> format_from_extension(std::string_view path)
{
    size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) // ".png" is a name without an extension
        return std::nullopt;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (ext == "png" || ext == "apng")
        return ImageFormat::Png;
    if (ext == "jpg" || ext == "jpeg" || ext == "jfif")
        return ImageFormat::Jpeg;
    if (ext == "bmp")
        return ImageFormat::Bmp;
    return std::nullopt;
}

// The decoder guesses the format from the content; we insist that the content is what the
// extension says, so a JPEG named .png fails as it would in a PNG-only decoder.
bool magic_matches(ImageFormat format, std::span<const uint8_t> bytes)
{
    auto starts_with = [&](std::initializer_list<uint8_t> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    switch (format) {
    case ImageFormat::Png:
        return starts_with({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    case ImageFormat::Jpeg:
        return starts_with({0xFF, 0xD8, 0xFF});
    case ImageFormat::Bmp:
        return starts_with({'B', 'M'});
    }
    return false;
}

// The decoder writes past its Huffman table when a DHT segment declares more than 256 codes:
// refuse such files before it sees them. Every FF C4 is checked, wherever it lies (outside
// segment payloads a coded FF is always stuffed or a marker), the last table cut short too,
// since the decoder reads missing bytes as 0.
bool jpeg_huffman_tables_sane(std::span<const uint8_t> bytes)
{
    for (size_t pos = 0; pos + 1 < bytes.size(); ++pos) {
        if (bytes[pos] != 0xFF || bytes[pos + 1] != 0xC4)
            continue;
        if (pos + 3 >= bytes.size())
            return true;
        const size_t length = (size_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
        const size_t end = std::min(pos + 2 + length, bytes.size());
        for (size_t at = pos + 4; at < end;) {
            size_t codes = 0;
            for (size_t i = at + 1; i <= at + 16 && i < bytes.size(); ++i)
                codes += bytes[i];
            if (codes > 256)
                return false;
            at += 17 + codes;
        }
    }
    return true;
}

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        if (n == 0)
            break;
        if (bytes.size() + n > kMaxImageFileBytes)
            return std::nullopt;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (std::ferror(file.get()))
        return std::nullopt;
    return bytes;
}

} // namespace

std::optional<RgbaBitmap> decode_image_file(std::string_view path)
{
    if (!format_from_extension(path))
        return std::nullopt;
    auto bytes = read_whole_file(std::string(path));
    if (!bytes)
        return std::nullopt;
    return decode_image_data(path, *bytes);
}

std::optional<RgbaBitmap> decode_image_data(std::string_view path, std::span<const uint8_t> bytes)
{
    auto format = format_from_extension(path);
    if (!format || !magic_matches(*format, bytes) || bytes.size() > static_cast<size_t>(INT32_MAX))
        return std::nullopt;
    if (*format == ImageFormat::Jpeg && !jpeg_huffman_tables_sane(bytes))
        return std::nullopt;
    const auto* data = bytes.data();
    int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0 ||
        static_cast<uint64_t>(width) > kMaxImageSide || static_cast<uint64_t>(height) > kMaxImageSide)
        return std::nullopt;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(data, length, &width, &height, &channels, 4), stbi_image_free);
    if (!pixels || width <= 0 || height <= 0)
        return std::nullopt;
    RgbaBitmap image;
    image.width = static_cast<uint64_t>(width);
    image.height = static_cast<uint64_t>(height);
    image.pixels.assign(pixels.get(), pixels.get() + image.width * image.height * 4);
    return image;
}

const RgbaBitmap* load_cached_image(CompositorCaches& caches, std::string_view path)
{
    std::string_view key = trim_unicode_whitespace(path);
    if (key.empty())
        return nullptr;
    auto found = caches.images.find(key);
    if (found == caches.images.end())
        found = caches.images.emplace(std::string(key), decode_image_file(key)).first;
    return found->second ? &*found->second : nullptr;
}

} // namespace vl::media
