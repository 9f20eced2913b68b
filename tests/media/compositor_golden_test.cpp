// One composed 1280x720 scene compared byte for byte with a committed PNG. After an intended
// change of the picture, regenerate it with VL_UPDATE_GOLDEN=1 and look at it before committing.
#include "media/compositor.hpp"
#include "media/image_cache.hpp"
#include "media/test_images.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using vl::core::SourceItem;
using vl::core::SourceKind;
using vl::test::layer;

// Smooth gradients with sharp edges, so both the interpolation and the edges show.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t seed)
{
    std::vector<uint8_t> out(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = out.data() + (size_t{y} * w + x) * 4;
            // Squares are 16 pixels wide, and the seed's parity swaps them: pixel (0, 0) gets 200
            // with seed 0 and 40 with seed 1, so the screen and the camera can be told apart.
            const bool check = ((x / 16) + (y / 16) + seed) % 2 == 0;
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(check ? 200 : 40);
            // Seed 0 leaves the vertical gradient as it is, while seed 1 flips the bits of 37 in
            // it and adds small steps.
            p[2] = static_cast<uint8_t>((y * 255 / h) ^ (seed * 37));
            p[3] = 255;
        }
    }
    return out;
}

// Stacks a full screen, a camera, an image with alpha and three text overlays in one picture. The
// comparison is exact, so a change of one in a single channel fails the test.
TEST(CompositorGolden, Scene1280x720)
{
    vl::test::TempDir dir;
    std::vector<uint8_t> logo(48 * 48 * 4);
    for (uint32_t y = 0; y < 48; ++y) {
        for (uint32_t x = 0; x < 48; ++x) {
            uint8_t* p = logo.data() + (y * 48 + x) * 4;
            const int dx = static_cast<int>(x) - 24, dy = static_cast<int>(y) - 24;
            const int d2 = dx * dx + dy * dy;
            p[0] = 226;
            p[1] = static_cast<uint8_t>(169 - y);
            p[2] = 40;
            // Alpha falls from 255 in the centre to 128 just inside the circle (d2 = 575 gives 255
            // - 127), then drops to 0 from d2 = 576, so the logo has both a soft fade and a hard
            // edge.
            p[3] = static_cast<uint8_t>(d2 >= 576 ? 0 : 255 - d2 * 255 / 576 / 2);
        }
    }
    vl::test::write_png(dir / "logo.png", 48, 48, logo);

    vl::core::Scene scene;
    scene.sources.push_back(layer(SourceKind::DisplayCapture, 0, 0, 1, 1));
    scene.sources.push_back(layer(SourceKind::Camera, 0.70f, 0.62f, 0.26f, 0.30f));
    SourceItem image = layer(SourceKind::Image, 0.03f, 0.04f, 0.10f, 0.12f);
    // The blanks around the path must be trimmed for the logo to be found.
    image.image_path = "  " + (dir / "logo.png").string() + " ";
    scene.sources.push_back(image);
    SourceItem lower_third = layer(SourceKind::TextOverlay, 0.04f, 0.82f, 0.62f, 0.11f);
    // The literal is split after \x91 because a hex escape takes every hex digit that follows, and
    // the "a" of "and" is one.
    lower_third.text = "Vintralume en directo \xE2\x80\x94 \xC2\xA1Hola, \xC3\x91" "and\xC3\xBA! 123";
    scene.sources.push_back(lower_third);
    SourceItem note = layer(SourceKind::TextOverlay, 0.66f, 0.05f, 0.30f, 0.16f);
    note.text = "Una l\xC3\xADnea larga que se parte en varias l\xC3\xADneas dentro de la barra";
    scene.sources.push_back(note);
    SourceItem named = layer(SourceKind::TextOverlay, 0.16f, 0.05f, 0.2f, 0.07f);
    named.name = "Sin texto: el nombre";
    scene.sources.push_back(named);

    vl::platform::CaptureFrameSlot screen;
    screen.frame = std::make_shared<const std::vector<uint8_t>>(pattern(320, 180, 0));
    // The screen is a quarter of the canvas in each direction, so it has to be scaled up by
    // exactly 4.
    screen.width = screen.source_width = 320;
    screen.height = screen.source_height = 180;
    vl::platform::FrameSlot camera;
    camera.frame = std::make_shared<const std::vector<uint8_t>>(pattern(160, 120, 1));
    camera.width = 160;
    camera.height = 120;

    vl::media::CompositorCaches caches;
    std::vector<uint8_t> canvas;
    vl::media::compose_scene(1280, 720, scene, &screen, &camera, caches, canvas);

    const std::string golden = std::string(VL_TEST_DATA_DIR) + "/compositor_scene_1280x720.png";
    // A run that rewrites the reference ends as skipped, so it can't be mistaken for a passed
    // comparison.
    if (std::getenv("VL_UPDATE_GOLDEN")) {
        vl::test::write_png(golden, 1280, 720, canvas);
        GTEST_SKIP() << "wrote " << golden;
    }
    const auto reference = vl::media::decode_image_file(golden);
    ASSERT_TRUE(reference) << golden;
    // The sizes are asserted before the loop, which indexes the reference with the canvas's
    // length.
    ASSERT_EQ(reference->width, 1280u);
    ASSERT_EQ(reference->height, 720u);
    size_t differing = 0;
    for (size_t i = 0; i < canvas.size(); ++i)
        differing += canvas[i] != reference->pixels[i];
    if (differing != 0) {
        const auto actual = std::filesystem::temp_directory_path() / "compositor_scene_1280x720.actual.png";
        vl::test::write_png(actual, 1280, 720, canvas);
        FAIL() << differing << " bytes differ from " << golden << "; the picture made is at " << actual;
    }
}

} // namespace
