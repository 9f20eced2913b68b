/*
 * Checks the loading of still images at two levels: decoding a file or a byte buffer into RGBA
 * pixels, and the cache that keeps such results by path. The decoding tests write small files into
 * a temporary directory and compare what comes back, or expect no image at all. The cache test
 * keeps one CompositorCaches object alive over several loads, because the remembered entries and
 * failures live in it, and uses a second object to show a fresh start.
 */
#include "media/image_cache.hpp"
#include "media/test_images.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using vl::media::CompositorCaches;
using vl::media::load_cached_image;

// A file loads only when its extension is known and names the format of the content. Letter case
// does not matter, and .apng and .jfif count as PNG and JPEG. Only the last extension is looked
// at, so k.png.txt fails, and a bare .png is a name without an extension.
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
        // JPEG carries no alpha, so the decoder has to fill in 255 itself. This is the one pixel
        // value checked for the lossy format.
        EXPECT_EQ(image->pixels[3], 255) << c.name;
    }
}

// The limit is 8192 pixels and holds for width and height separately: 8192x1 loads, while 8193x1
// and 1x8193 do not, however few pixels they have.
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
    // The length is passed because the text contains zero bytes, at which a plain C string would
    // end. The 16 bytes are the 8-byte signature, the chunk length and the chunk type, with no
    // header data after them.
    vl::test::write_file(dir / "cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    vl::test::write_file(dir / "cut.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10));
    vl::test::write_file(dir / "empty.bmp", "");
    for (const char* name : {"cut.png", "cut.jpg", "empty.bmp"})
        EXPECT_FALSE(vl::media::decode_image_file((dir / name).string())) << name;

    // Huffman tables declaring more than 256 codes (the decoder would write past its table),
    // one of them cut short by the end of the file.
    for (const char* seed : {"jpeg-huffman-overflow.bin", "jpeg-huffman-overflow-2.bin"}) {
        const std::string bytes = vl::test::read_file(std::string(VL_SOURCE_DIR) + "/fuzz/corpus/image_decode/" + seed);
        ASSERT_GT(bytes.size(), 1u);
        // The first byte of the seed is not part of the image and is skipped. The size check above
        // makes sure something remains, since an empty buffer would not reach the tables under
        // test.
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
    // Equal pointers prove that the second load found the stored entry. The null check before it
    // matters, as two failed loads would compare equal too.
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

} // namespace
