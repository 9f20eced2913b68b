/*
 * Checks how image files and raw bytes become pixels: which names load, how large a picture may
 * be, what damaged data gives and how load_cached_image remembers its answers. Valid samples come
 * from the write helpers of the test support. Damaged ones are made in memory, by cutting or
 * patching those samples or by putting PNG chunks together with the small builders below. Where
 * memory use matters, a test resets vl::fuzzing::largest_allocation, decodes, and reads it
 * straight afterwards, so no other allocation should come between those steps. If
 * allocations_measured() is false, the decode result is still checked and the memory limit is
 * skipped.
 */
#include "../../fuzz/largest_allocation.hpp"
#include "media/image_cache.hpp"
#include "media/test_images.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vl::media::CompositorCaches;
using vl::media::load_cached_image;

// The span only points into the string, so the string has to outlive every use of it.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// PNG stores its numbers with the highest byte first: 8192 (0x2000) becomes 00 00 20 00.
std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string zlib_stream(const std::string& raw)
{
    // compressBound gives the worst-case size for the buffer. compress2 then replaces size with
    // the length really used, and the string is cut to it; otherwise zero padding would end up
    // inside the chunk.
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                  9) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(size);
    return out;
}

std::string png_chunk(const std::string& type, const std::string& data)
{
    // The checksum covers the type and the data but not the length, and the length counts the data
    // alone. An empty IEND therefore has length 0 and takes 12 bytes in all.
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// An 8-bit RGBA PNG of `width` × `height` whose pixel stream inflates to `raw`, with `before`
// (whole chunks) ahead of the pixels.
std::string png_file(uint32_t width, uint32_t height, const std::string& raw, const std::string& before = "")
{
    // The length 5 is given because the literal contains zeros, and a string built from the bare
    // pointer would end at the first of them. The bytes are depth 8, colour type 6 (RGBA), then
    // compression, filter and interlace, all 0.
    const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + before +
           png_chunk("IDAT", zlib_stream(raw)) + png_chunk("IEND", "");
}

// Where a JPEG's segments start, up to and including the first scan's header.
struct JpegLayout {
    std::vector<std::pair<size_t, size_t>> segments; // offset and size, marker included
    size_t scan_data = 0;                            // first byte after the first scan's header
    size_t sof = 0;                                  // offset of the frame header's marker
};

// Walks from marker to marker, starting after the two bytes that open the file. Fields that stay 0
// mean that no frame header or scan was found, which the caller asserts against.
JpegLayout jpeg_layout(const std::string& jpg)
{
    JpegLayout layout;
    for (size_t at = 2; at + 4 <= jpg.size();) {
        const auto marker = static_cast<uint8_t>(jpg[at + 1]);
        // A segment's length field counts its own two bytes but not the marker, hence the extra 2:
        // a field of 00 43 (67) means 69 bytes to the next marker.
        const size_t size = 2 + (size_t {static_cast<uint8_t>(jpg[at + 2])} << 8) + static_cast<uint8_t>(jpg[at + 3]);
        layout.segments.emplace_back(at, size);
        // C0 is a baseline frame header and C2 a progressive one.
        if (marker == 0xC0 || marker == 0xC2)
            layout.sof = at;
        at += size;
        // Compressed data without a length follows the scan header, so the walk can't step past it
        // and has to stop here.
        if (marker == 0xDA) {
            layout.scan_data = at;
            break;
        }
    }
    return layout;
}

// The extension chooses the decoder whatever its case, and the content must then fit it: a JPEG
// named g.png is refused rather than recognised by its bytes.
TEST(ImageCache, FormatFollowsTheExtensionAndMustMatchTheContent)
{
    vl::test::TempDir dir;
    const auto pixels = vl::test::solid_rgba(3, 2, 10, 200, 30, 255);
    enum class Kind { Png, Jpeg, Bmp };
    struct Case {
        const char* name;
        Kind content;
        bool loads;
    };
    // The last names test the extension itself: ".png" is a hidden file without one, and
    // "k.png.txt" ends in .txt.
    const Case cases[] = {
        {"a.png", Kind::Png, true},    {"b.APNG", Kind::Png, true},   {"c.jpg", Kind::Jpeg, true},
        {"d.JPEG", Kind::Jpeg, true},  {"e.jfif", Kind::Jpeg, true},  {"f.Bmp", Kind::Bmp, true},
        {"g.png", Kind::Jpeg, false},  {"h.jpg", Kind::Png, false},   {"i.bmp", Kind::Png, false},
        {"j.gif", Kind::Png, false},   {"noext", Kind::Png, false},   {".png", Kind::Png, false},
        {"k.png.txt", Kind::Png, false},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        switch (c.content) {
        case Kind::Png:
            vl::test::write_png(path, 3, 2, pixels);
            break;
        case Kind::Jpeg:
            vl::test::write_jpeg(path, 3, 2, pixels);
            break;
        case Kind::Bmp:
            vl::test::write_bmp(path, 3, 2, pixels);
            break;
        }
        const auto image = vl::media::decode_image_file(path.string());
        ASSERT_EQ(image.has_value(), c.loads) << c.name;
        if (!image)
            continue;
        EXPECT_EQ(image->width, 3u) << c.name;
        EXPECT_EQ(image->height, 2u) << c.name;
        ASSERT_EQ(image->pixels.size(), 3u * 2 * 4) << c.name;
        if (c.content != Kind::Jpeg) { // lossless formats give the pixels back
            EXPECT_EQ(image->pixels, pixels) << c.name;
        }
        // JPEG has no alpha channel, so this also pins that its pixels come out opaque.
        EXPECT_EQ(image->pixels[3], 255) << c.name;
    }
}

// 8192 is the last side accepted and 8193 the first refused. The pictures are one pixel thick
// (8193 x 4 = 32772 bytes), so it is the side and not the amount of memory that refuses them.
TEST(ImageCache, DimensionsAreCapped)
{
    vl::test::TempDir dir;
    vl::test::write_png(dir / "edge.png", 8192, 1, std::vector<uint8_t>(8192 * 4, 1));
    vl::test::write_png(dir / "wide.png", 8193, 1, std::vector<uint8_t>(8193 * 4, 1));
    vl::test::write_png(dir / "tall.png", 1, 8193, std::vector<uint8_t>(8193 * 4, 1));
    EXPECT_TRUE(vl::media::decode_image_file((dir / "edge.png").string()));
    EXPECT_FALSE(vl::media::decode_image_file((dir / "wide.png").string()));
    EXPECT_FALSE(vl::media::decode_image_file((dir / "tall.png").string()));
}

TEST(ImageCache, DamagedDataFails)
{
    vl::test::TempDir dir;
    // Signature, length and type make up these 16 bytes: the file ends where the 13 bytes of the
    // header should begin.
    vl::test::write_file(dir / "cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    vl::test::write_file(dir / "cut.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10));
    vl::test::write_file(dir / "empty.bmp", "");
    for (const char* name : {"cut.png", "cut.jpg", "empty.bmp"})
        EXPECT_FALSE(vl::media::decode_image_file((dir / name).string())) << name;

    // Huffman tables declaring more than 256 codes, one of them cut short by the end of the file.
    for (const char* seed : {"jpeg-huffman-overflow.bin", "jpeg-huffman-overflow-2.bin"}) {
        const std::string bytes = vl::test::read_file(std::string(VL_SOURCE_DIR) + "/fuzz/corpus/image_decode/" + seed);
        ASSERT_GT(bytes.size(), 1u);
        // The first byte of a seed is the fuzz target's choice of extension and not image data, so
        // it is left out.
        const std::span data(reinterpret_cast<const uint8_t*>(bytes.data()) + 1, bytes.size() - 1);
        EXPECT_FALSE(vl::media::decode_image_data("photo.jpg", data)) << seed;
    }
}

TEST(ImageCache, TrimmedPathsShareOneEntryAndFailuresAreRemembered)
{
    vl::test::TempDir dir;
    const auto pixels = vl::test::solid_rgba(2, 2, 1, 2, 3, 255);
    vl::test::write_png(dir / "logo.PNG", 2, 2, pixels);
    vl::test::write_jpeg(dir / "photo.png", 2, 2, pixels);
    CompositorCaches caches;

    const std::string logo = (dir / "logo.PNG").string();
    const auto* first = load_cached_image(caches, " \t" + logo + "  ");
    ASSERT_NE(first, nullptr);
    // Comparing pointers shows that both spellings reach the same stored image, which equal pixels
    // alone would not.
    EXPECT_EQ(load_cached_image(caches, logo), first);
    EXPECT_EQ(caches.images.size(), 1u);

    // A JPEG behind the PNG extension fails, and stays failed after the file is fixed.
    const std::string photo = (dir / "photo.png").string();
    EXPECT_EQ(load_cached_image(caches, photo), nullptr);
    vl::test::write_png(photo, 2, 2, pixels);
    EXPECT_EQ(load_cached_image(caches, photo), nullptr);

    // A missing file is not seen once created, until the caches start again.
    const std::string later = (dir / "later.png").string();
    EXPECT_EQ(load_cached_image(caches, later), nullptr);
    vl::test::write_png(later, 2, 2, pixels);
    EXPECT_EQ(load_cached_image(caches, later), nullptr);
    CompositorCaches next_run;
    EXPECT_NE(load_cached_image(next_run, later), nullptr);

    // Blank paths give nothing and are not stored.
    const size_t stored = caches.images.size();
    EXPECT_EQ(load_cached_image(caches, ""), nullptr);
    EXPECT_EQ(load_cached_image(caches, " \n "), nullptr);
    EXPECT_EQ(caches.images.size(), stored);
}

TEST(ImageCache, DamagedFilesGiveNoImageWithoutALargeAllocation)
{
    vl::test::TempDir dir;
    const auto pixels = vl::test::solid_rgba(16, 16, 40, 90, 200, 255);
    vl::test::write_png(dir / "p.png", 16, 16, pixels);
    vl::test::write_jpeg(dir / "j.jpg", 16, 16, pixels);
    vl::test::write_bmp(dir / "b.bmp", 16, 16, pixels);
    const std::string png = vl::test::read_file(dir / "p.png");
    const std::string jpg = vl::test::read_file(dir / "j.jpg");
    const std::string bmp = vl::test::read_file(dir / "b.bmp");

    // A row is one filter byte and 8192 pixels of 4 bytes, so this is exactly one row of the 8192
    // wide picture.
    const std::string one_row = std::string(1, '\0') + std::string(8192 * 4, '\x7f');
    const std::string bomb = std::string(16u << 20, '\0');
    // One filter byte and one RGBA pixel, the whole data of a 1 x 1 picture.
    const std::string one_pixel = std::string(5, '\0');

    const JpegLayout layout = jpeg_layout(jpg);
    ASSERT_GT(layout.scan_data, 0u);
    ASSERT_GT(layout.sof, 0u);
    // Rebuilds the JPEG from its opening marker, every segment except the Huffman tables (C4), and
    // the scan. The scan then refers to tables that were never defined.
    std::string no_tables = jpg.substr(0, 2);
    for (auto [at, size] : layout.segments)
        if (static_cast<uint8_t>(jpg[at + 1]) != 0xC4)
            no_tables += jpg.substr(at, size);
    no_tables += jpg.substr(layout.scan_data);
    auto jpeg_sized = [&](uint16_t width, uint16_t height) {
        std::string out = jpg;
        // The frame header stores the height before the width, so the two are written in that
        // order.
        const size_t fields = layout.sof + 5; // marker, length, precision
        out[fields] = static_cast<char>(height >> 8);
        out[fields + 1] = static_cast<char>(height);
        out[fields + 2] = static_cast<char>(width >> 8);
        out[fields + 3] = static_cast<char>(width);
        return out;
    };
    // BMP numbers have the lowest byte first. The offsets used below are 18 for the width and 30
    // for the compression.
    auto bmp_patched = [&](size_t at, uint32_t value) {
        std::string out = bmp;
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<char>(value >> (8 * i));
        return out;
    };

    // The limit is below the 16 MiB of the bomb, so inflating it whole into one buffer would show.
    constexpr uint64_t kSmall = 9u << 20; // libpng's chunk limit and zlib's windows fit in this
    struct Case {
        const char* what;
        const char* name;
        std::string bytes;
        bool loads;
        uint64_t largest_allocation;
    };
    // The cuts follow the formats: 33 bytes are the PNG signature (8) and the complete IHDR chunk
    // (25), and 54 are the two BMP headers (14 + 40). Only the two pictures declared as 8192 x
    // 8192, a size within the limit for each side, may ask for up to kMaxImageBytes.
    const Case cases[] = {
        {"png cut after the header", "a.png", png.substr(0, 33), false, kSmall},
        {"png cut inside the pixels", "a.png", png.substr(0, png.find("IDAT") + 20), false, kSmall},
        {"png declaring 65535 x 65535", "a.png", png_file(65535, 65535, one_row), false, kSmall},
        {"png declaring 8192 x 8192 with one row of data", "a.png", png_file(8192, 8192, one_row), false,
         vl::media::kMaxImageBytes},
        // The picture is whole; the 16 MiB that inflate after it are never inflated.
        {"png whose pixels are followed by a zlib bomb", "a.png", png_file(1, 1, one_pixel + bomb), true, kSmall},
        {"png with a text chunk that is a zlib bomb", "a.png",
         png_file(1, 1, one_pixel, png_chunk("zTXt", std::string("Comment\0\0", 9) + zlib_stream(bomb))), true,
         kSmall},
        {"jpeg cut after the header", "a.jpg", jpg.substr(0, layout.scan_data), false, kSmall},
        {"jpeg cut inside the scan", "a.jpg", jpg.substr(0, (layout.scan_data + jpg.size()) / 2), false, kSmall},
        {"jpeg whose scan comes before any Huffman table", "a.jpg", no_tables, false, kSmall},
        {"jpeg declaring 8193 wide", "a.jpg", jpeg_sized(8193, 16), false, kSmall},
        {"jpeg declaring 8192 x 8192 over a 16 x 16 scan", "a.jpg", jpeg_sized(8192, 8192), false,
         vl::media::kMaxImageBytes},
        {"bmp header only", "a.bmp", bmp.substr(0, 54), false, kSmall},
        {"bmp with rows missing", "a.bmp", bmp.substr(0, bmp.size() - 10), false, kSmall},
        {"bmp declaring 8193 wide", "a.bmp", bmp_patched(18, 8193), false, kSmall},
        {"bmp with run-length compression", "a.bmp", bmp_patched(30, 1), false, kSmall},
    };
    const bool measured = vl::fuzzing::allocations_measured();
    for (const auto& c : cases) {
        vl::fuzzing::largest_allocation = 0;
        const auto image = vl::media::decode_image_data(c.name, bytes_of(c.bytes));
        EXPECT_EQ(image.has_value(), c.loads) << c.what;
        if (measured) {
            EXPECT_LE(vl::fuzzing::largest_allocation.load(), c.largest_allocation) << c.what;
        }
    }
}

// Inputs on which an earlier decoder crashed or asked for gigabytes; the first byte picks the
// extension as in the fuzz target.
TEST(ImageCache, FuzzFindsGiveNoImage)
{
    static const char* const names[] = {"a.png", "a.jpg", "a.bmp", "a.jfif"};
    const bool measured = vl::fuzzing::allocations_measured();
    size_t replayed = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(VL_SOURCE_DIR) + "/fuzz/corpus/image_decode")) {
        const std::string file = entry.path().filename().string();
        // The folder also holds ordinary seeds, which may decode, so only the named finds are
        // replayed.
        if (!file.starts_with("crash-") && !file.starts_with("oom-"))
            continue;
        const std::string bytes = vl::test::read_file(entry.path());
        ASSERT_GT(bytes.size(), 1u) << file;
        vl::fuzzing::largest_allocation = 0;
        // The cast comes before the remainder because char may be signed, and a negative byte
        // would give a negative index. A first byte of 5 picks a.jpg.
        const auto image = vl::media::decode_image_data(names[static_cast<uint8_t>(bytes[0]) % 4],
                                                        bytes_of(bytes).subspan(1));
        EXPECT_FALSE(image) << file;
        if (measured) {
            EXPECT_LE(vl::fuzzing::largest_allocation.load(), vl::media::kMaxImageBytes) << file;
        }
        ++replayed;
    }
    // Without a minimum, an empty or renamed corpus would pass without testing anything.
    EXPECT_GE(replayed, 14u);
}

// A FIFO would block an ordinary open for ever and a device would be read up to the size cap.
TEST(ImageCache, OnlyRegularFilesAreRead)
{
    vl::test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory_symlink("/dev/urandom", dir / "noise.jpg");
    std::filesystem::create_directory(dir / "folder.bmp");
    vl::test::write_png(dir / "real.png", 1, 1, {1, 2, 3, 255});
    // A link to a regular file must load while the link to a device must not, so the target's type
    // decides and not the link itself.
    std::filesystem::create_symlink(dir / "real.png", dir / "link.png");
    // The decoding runs on another thread so that a blocked open becomes a failure after 20 s. The
    // future of std::async waits for its thread when destroyed, which is why the FIFO has to be
    // released before the test returns.
    auto loads = std::async(std::launch::async, [&] {
        std::vector<bool> out;
        for (const char* name : {"pipe.png", "noise.jpg", "folder.bmp", "link.png"})
            out.push_back(vl::media::decode_image_file((dir / name).string()).has_value());
        return out;
    });
    if (loads.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Free the blocked open so the test can end.
        ::close(::open((dir / "pipe.png").c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "opening a FIFO blocked";
    }
    EXPECT_EQ(loads.get(), (std::vector<bool> {false, false, false, true}));
}

} // namespace
