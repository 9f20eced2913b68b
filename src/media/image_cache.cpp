#include "media/image_cache.hpp"

#include "base/file_io.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

namespace vl::media {

namespace {

// Files beyond this size are not read at all.
constexpr uint64_t kMaxImageFileBytes = 256u << 20;
// libpng: ancillary chunks kept and the largest one it may allocate (text, ICC profile).
constexpr uint32_t kPngChunkCacheMax = 256;
constexpr png_alloc_size_t kPngChunkMallocMax = 8u << 20;
// libjpeg's own working memory: a progressive picture of the largest size keeps every
// coefficient (up to 2 bytes a sample for four full-size components).
constexpr long kJpegMemoryMax = static_cast<long>(2 * kMaxImageBytes);
// Real progressive files have about a dozen scans; thousands of tiny ones only cost time.
constexpr int kJpegMaxScans = 500;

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

// The content must be what the extension says: a JPEG named .png fails.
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

bool side_ok(uint64_t side) { return side >= 1 && side <= kMaxImageSide; }

// ---- PNG (libpng). Its errors longjmp back to run_png; everything that needs freeing lives in
// PngDecode, outside the frame that is jumped into.

struct PngDecode {
    std::span<const uint8_t> bytes;
    size_t offset = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
    RgbaBitmap image;

    ~PngDecode() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, size_t count)
{
    auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
    if (d->bytes.size() - d->offset < count)
        png_error(png, "truncated");
    std::memcpy(out, d->bytes.data() + d->offset, count);
    d->offset += count;
}

bool run_png(PngDecode& d)
{
    if (setjmp(png_jmpbuf(d.png)))
        return false;
    png_set_read_fn(d.png, &d, png_read_from_memory);
    png_set_user_limits(d.png, kMaxImageSide, kMaxImageSide);
    png_set_chunk_cache_max(d.png, kPngChunkCacheMax);
    png_set_chunk_malloc_max(d.png, kPngChunkMallocMax);
    png_read_info(d.png, d.info);
    if (!side_ok(png_get_image_width(d.png, d.info)) || !side_ok(png_get_image_height(d.png, d.info)))
        return false;
    // Whatever the file holds becomes 8-bit RGBA: palettes and low-bit grey expanded, tRNS made
    // alpha, 16-bit samples cut to their high byte, grey copied to R, G, B, opaque alpha added.
    png_set_expand(d.png);
    png_set_strip_16(d.png);
    png_set_gray_to_rgb(d.png);
    png_set_add_alpha(d.png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);
    d.image.width = png_get_image_width(d.png, d.info);
    d.image.height = png_get_image_height(d.png, d.info);
    if (png_get_rowbytes(d.png, d.info) != d.image.width * 4)
        return false;
    d.image.pixels.resize(d.image.width * d.image.height * 4);
    d.rows.resize(d.image.height);
    for (uint64_t y = 0; y < d.image.height; ++y)
        d.rows[y] = d.image.pixels.data() + y * d.image.width * 4;
    png_read_image(d.png, d.rows.data());
    // What follows the pixels (text, IEND) is not read: damage there does not lose the picture.
    return true;
}

std::optional<RgbaBitmap> decode_png(std::span<const uint8_t> bytes)
{
    PngDecode d;
    d.bytes = bytes;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (!d.png)
        return std::nullopt;
    d.info = png_create_info_struct(d.png);
    if (!d.info || !run_png(d))
        return std::nullopt;
    return std::move(d.image);
}

// ---- JPEG (libjpeg-turbo). Its default error handler ends the process; ours longjmps back.

struct JpegErrors {
    jpeg_error_mgr manager {};
    std::jmp_buf jump;
};

struct JpegDecode {
    jpeg_decompress_struct info {};
    JpegErrors errors;
    jpeg_progress_mgr progress {};
    RgbaBitmap image;

    ~JpegDecode() { jpeg_destroy_decompress(&info); } // does nothing before jpeg_create_decompress
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

void jpeg_message(j_common_ptr info, int level)
{
    // When the scan's data is cut short or corrupt the library carries on and invents the rest
    // of the picture (grey, or noise): that is a damaged file. Other warnings (stray bytes
    // between segments, odd version fields) leave the picture whole and are not shown.
    if (level >= 0)
        return;
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
        jpeg_fail(info);
    default:
        break;
    }
}

void jpeg_ignore_output(j_common_ptr) {}

void jpeg_count_scans(j_common_ptr info)
{
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kJpegMaxScans)
        jpeg_fail(info);
}

// libjpeg-turbo quietly fills in the standard Huffman tables when a file never defines the ones
// its scan uses (as motion-JPEG frames do); in a picture file that is damage.
bool first_scan_tables_defined(const jpeg_decompress_struct& info)
{
    if (info.arith_code)
        return true;
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info* c = info.cur_comp_info[i];
        const bool needs_dc = !info.progressive_mode || (info.Ss == 0 && info.Ah == 0);
        const bool needs_ac = !info.progressive_mode || info.Ss > 0;
        if (needs_dc && (c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || !info.dc_huff_tbl_ptrs[c->dc_tbl_no]))
            return false;
        if (needs_ac && (c->ac_tbl_no < 0 || c->ac_tbl_no >= NUM_HUFF_TBLS || !info.ac_huff_tbl_ptrs[c->ac_tbl_no]))
            return false;
    }
    return true;
}

bool run_jpeg(JpegDecode& d, std::span<const uint8_t> bytes)
{
    d.info.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = jpeg_fail;
    d.errors.manager.emit_message = jpeg_message;
    d.errors.manager.output_message = jpeg_ignore_output;
    if (setjmp(d.errors.jump))
        return false;
    jpeg_create_decompress(&d.info);
    d.info.mem->max_memory_to_use = kJpegMemoryMax;
    d.progress.progress_monitor = jpeg_count_scans;
    d.info.progress = &d.progress;
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d.info, TRUE);
    if (!side_ok(d.info.image_width) || !side_ok(d.info.image_height) || !first_scan_tables_defined(d.info))
        return false;
    // CMYK has no conversion to RGBA in the library: it comes out as CMYK and is turned here.
    const bool cmyk = d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK;
    d.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d.info);
    if (d.info.output_components != 4 || d.info.output_width != d.info.image_width ||
        d.info.output_height != d.info.image_height)
        return false;
    d.image.width = d.info.output_width;
    d.image.height = d.info.output_height;
    d.image.pixels.resize(d.image.width * d.image.height * 4);
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = d.image.pixels.data() + uint64_t {d.info.output_scanline} * d.image.width * 4;
        if (jpeg_read_scanlines(&d.info, &row, 1) != 1)
            return false;
    }
    if (cmyk) {
        // Adobe's files store CMYK inverted, so each colour is its value scaled by K.
        for (size_t i = 0; i < d.image.pixels.size(); i += 4) {
            uint8_t* p = d.image.pixels.data() + i;
            const unsigned k = p[3];
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>((p[c] * k + 127) / 255);
            p[3] = 255;
        }
    }
    return true;
}

std::optional<RgbaBitmap> decode_jpeg(std::span<const uint8_t> bytes)
{
    JpegDecode d;
    if (!run_jpeg(d, bytes))
        return std::nullopt;
    return std::move(d.image);
}

// ---- BMP: uncompressed 24-bit, and 32-bit with or without bit-field masks.

uint32_t le16(std::span<const uint8_t> b, size_t at) { return b[at] | (uint32_t {b[at + 1]} << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// One channel's mask turned into an 8-bit value; an absent mask gives `missing`.
struct BmpChannel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    uint8_t missing = 0;

    static std::optional<BmpChannel> from_mask(uint32_t mask, uint8_t missing)
    {
        BmpChannel c {mask, 0, 0, missing};
        if (mask == 0)
            return c;
        c.shift = std::countr_zero(mask);
        c.bits = std::popcount(mask);
        if (c.bits != 32 - std::countl_zero(mask) - c.shift) // not one run of bits
            return std::nullopt;
        return c;
    }
    uint8_t of(uint32_t pixel) const
    {
        if (mask == 0)
            return missing;
        const uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8)
            return static_cast<uint8_t>(v >> (bits - 8));
        return static_cast<uint8_t>(v * 255 / ((1u << bits) - 1));
    }
};

std::optional<RgbaBitmap> decode_bmp(std::span<const uint8_t> b)
{
    constexpr size_t kFileHeader = 14;
    if (b.size() < kFileHeader + 40)
        return std::nullopt;
    const uint64_t data_offset = le32(b, 10);
    const uint32_t header_size = le32(b, 14);
    const int64_t width = static_cast<int32_t>(le32(b, 18));
    const int64_t height = static_cast<int32_t>(le32(b, 22));
    const uint32_t planes = le16(b, 26);
    const uint32_t bpp = le16(b, 28);
    const uint32_t compression = le32(b, 30);
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
    if (header_size < 40 || planes != 1 || width <= 0 || !side_ok(static_cast<uint64_t>(width)) || !side_ok(rows))
        return std::nullopt;

    constexpr uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;
    uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
    if (bpp == 32 && compression == kRgb) {
        masks[3] = 0xFF000000;
    } else if (bpp == 32 && (compression == kBitFields || compression == kAlphaBitFields)) {
        // The masks follow the 40-byte header, inside it for the later header versions.
        const bool has_alpha = compression == kAlphaBitFields || header_size >= 56;
        if (b.size() < kFileHeader + 40 + (has_alpha ? 16 : 12))
            return std::nullopt;
        for (int i = 0; i < (has_alpha ? 4 : 3); ++i)
            masks[i] = le32(b, kFileHeader + 40 + 4 * i);
    } else if (!(bpp == 24 && compression == kRgb)) {
        return std::nullopt;
    }
    std::optional<BmpChannel> channels[4];
    for (int i = 0; i < 4; ++i)
        if (!(channels[i] = BmpChannel::from_mask(masks[i], i == 3 ? 255 : 0)))
            return std::nullopt;

    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t stride = (w * bpp / 8 + 3) & ~uint64_t {3};
    if (data_offset > b.size() || (b.size() - data_offset) / stride < rows)
        return std::nullopt;
    RgbaBitmap image;
    image.width = w;
    image.height = rows;
    image.pixels.resize(w * rows * 4);
    bool any_alpha = false;
    for (uint64_t y = 0; y < rows; ++y) {
        const uint64_t file_row = height > 0 ? rows - 1 - y : y; // positive heights run bottom-up
        const uint8_t* in = b.data() + data_offset + file_row * stride;
        uint8_t* out = image.pixels.data() + y * w * 4;
        for (uint64_t x = 0; x < w; ++x, out += 4) {
            uint32_t pixel = 0;
            if (bpp == 24) {
                pixel = in[0] | (uint32_t {in[1]} << 8) | (uint32_t {in[2]} << 16);
                in += 3;
            } else {
                pixel = le32(std::span(in, 4), 0);
                in += 4;
            }
            for (int c = 0; c < 4; ++c)
                out[c] = channels[c]->of(pixel);
            any_alpha |= out[3] != 0;
        }
    }
    // Many writers leave the alpha byte of 32-bit files at 0: a picture with no alpha at all is
    // taken as opaque rather than invisible.
    if (!any_alpha)
        for (size_t i = 3; i < image.pixels.size(); i += 4)
            image.pixels[i] = 255;
    return image;
}

} // namespace

std::optional<RgbaBitmap> decode_image_file(std::string_view path)
{
    if (!format_from_extension(path))
        return std::nullopt;
    auto bytes = read_regular_file(std::filesystem::path(std::string(path)), true, kMaxImageFileBytes);
    if (!bytes)
        return std::nullopt;
    return decode_image_data(path, std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

std::optional<RgbaBitmap> decode_image_data(std::string_view path, std::span<const uint8_t> bytes)
{
    auto format = format_from_extension(path);
    if (!format || !magic_matches(*format, bytes))
        return std::nullopt;
    switch (*format) {
    case ImageFormat::Png:
        return decode_png(bytes);
    case ImageFormat::Jpeg:
        return decode_jpeg(bytes);
    case ImageFormat::Bmp:
        return decode_bmp(bytes);
    }
    return std::nullopt;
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
