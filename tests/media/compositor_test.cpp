/*
 * Checks how scenes become RGBA canvases, from single drawing steps up to whole compositions. The
 * first tests call the blits, blends, border and idle slate directly on small buffers whose pixels
 * can be worked out by hand. The later ones build a scene from layers placed in fractions of the
 * canvas, pass screen and camera frames as pointers that may be null, and probe pixels on both
 * sides of each expected edge. Canvases are often filled with a marker value first, so an area
 * that composing fails to repaint shows up. The caches and the canvas belong to the caller and can
 * be reused between calls.
 */
#include "media/compositor.hpp"
#include "media/test_images.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using vl::core::Scene;
using vl::core::SourceItem;
using vl::core::SourceKind;
using vl::media::CompositorCaches;
using vl::media::PixelRect;
using vl::test::Pixel;
using vl::test::pixel_at;

// The colour the tests expect wherever a composed canvas has no layer over it, and between the
// stripes of the idle slate.
constexpr Pixel kDark{29, 29, 27, 255};

// Position and size are fractions of the canvas: x = 0.5 on a canvas 16 wide starts at column 8.
// Layers made here share one id, so a test that needs distinct ids must set them itself.
SourceItem source(SourceKind kind, float x, float y, float w, float h)
{
    SourceItem s = vl::test::layer(kind, x, y, w, h);
    s.id = "s";
    return s;
}

Scene scene_of(std::vector<SourceItem> sources)
{
    Scene scene;
    scene.id = "scene";
    scene.sources = std::move(sources);
    return scene;
}

// The pixel buffer is not checked against w and h, which lets a test build a frame whose buffer is
// too short. The captured size is set equal to the frame size, so no scaling is implied between
// them.
vl::platform::CaptureFrameSlot screen_frame(uint32_t w, uint32_t h, std::vector<uint8_t> pixels)
{
    vl::platform::CaptureFrameSlot slot;
    slot.frame = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
    slot.width = slot.source_width = w;
    slot.height = slot.source_height = h;
    slot.frame_counter = 1;
    return slot;
}

// Like screen_frame, but for the camera's slot type, which is given no separate source size here.
vl::platform::FrameSlot camera_frame(uint32_t w, uint32_t h, std::vector<uint8_t> pixels)
{
    vl::platform::FrameSlot slot;
    slot.frame = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
    slot.width = w;
    slot.height = h;
    slot.frame_counter = 1;
    return slot;
}

TEST(BlitScaled, UpscalesTwoPixelsToFourWithTheLeftPixelExactlyInColumnZero)
{
    const std::vector<uint8_t> source{0, 0, 0, 9, 200, 100, 40, 9};
    std::vector<uint8_t> canvas(4 * 4, 1);
    vl::media::blit_scaled(source, 2, 1, canvas, 4, {0, 0, 4, 1}, false);
    // The output centres fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The outer two clamp
    // to a source pixel, the inner two mix: 200 * 0.25 = 50 and 200 * 0.75 = 150. The source alpha
    // of 9 is replaced by 255 because this is an opaque scaled draw.
    const Pixel expected[] = {{0, 0, 0, 255}, {50, 25, 10, 255}, {150, 75, 30, 255}, {200, 100, 40, 255}};
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(pixel_at(canvas, 4, i, 0), expected[i]) << i;
}

// Equal sizes take the source bytes as they are, so the random alpha survives, whereas a scaled
// opaque draw writes 255.
TEST(BlitScaled, SameSizeOpaqueIsAPlainCopyAlphaIncluded)
{
    std::mt19937 rng(1);
    const auto source = vl::test::random_rgba(rng, 3, 2);
    // Whole-width block and an inset block copied row by row.
    std::vector<uint8_t> canvas(3 * 4 * 4, 0);
    vl::media::blit_scaled(source, 3, 2, canvas, 3, {0, 1, 3, 2}, false);
    // The rectangle starts at row 1, so the copy begins 3 pixels * 4 bytes into the canvas.
    EXPECT_TRUE(std::equal(source.begin(), source.end(), canvas.begin() + 3 * 4));
    std::vector<uint8_t> wide(5 * 3 * 4, 0);
    vl::media::blit_scaled(source, 3, 2, wide, 5, {1, 1, 3, 2}, false);
    for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 3; ++x)
            EXPECT_EQ(pixel_at(wide, 5, x + 1, y + 1), pixel_at(source, 3, x, y));
    // Column 0 lies left of the inset block; a copy that used the source's row length as the
    // canvas's would spill into such pixels.
    EXPECT_EQ(pixel_at(wide, 5, 0, 1), (Pixel{0, 0, 0, 0}));
}

TEST(BlitScaled, WholeFrameCopyIsExactWhenShared)
{
    std::mt19937 rng(11);
    const auto source = vl::test::random_rgba(rng, 1024, 1024); // large enough for the helpers
    // Two rows more than the picture: row 0 and row 1025 stay zero unless a band of the shared
    // copy writes outside its rows.
    std::vector<uint8_t> canvas(1024 * 1026 * 4, 0);
    vl::media::blit_scaled(source, 1024, 1024, canvas, 1024, {0, 1, 1024, 1024}, false);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), canvas.begin() + 1024 * 4));
    EXPECT_EQ(pixel_at(canvas, 1024, 0, 0), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(pixel_at(canvas, 1024, 1023, 1025), (Pixel{0, 0, 0, 0}));
}

// With one source pixel both neighbours of any position are that pixel, so there is nothing to mix
// and only the alpha changes, from 78 to 255.
TEST(BlitScaled, OnePixelSourceGivesAUniformColour)
{
    const std::vector<uint8_t> source{12, 34, 56, 78};
    std::vector<uint8_t> canvas(7 * 5 * 4, 0);
    vl::media::blit_scaled(source, 1, 1, canvas, 7, {1, 1, 6, 4}, false);
    for (uint64_t y = 1; y < 5; ++y)
        for (uint64_t x = 1; x < 7; ++x)
            EXPECT_EQ(pixel_at(canvas, 7, x, y), (Pixel{12, 34, 56, 255}));
}

TEST(BlitScaled, ShortSourceOrEmptyRectangleDrawsNothing)
{
    // One byte less than a 2x2 picture needs: 15 instead of 16.
    const std::vector<uint8_t> source(2 * 2 * 4 - 1, 200);
    std::vector<uint8_t> canvas(4 * 4 * 4, 3);
    const auto before = canvas;
    vl::media::blit_scaled(source, 2, 2, canvas, 4, {0, 0, 4, 4}, false);
    // Here 15 bytes are plenty for a 1x1 source, so it is the zero width alone that stops the
    // drawing.
    vl::media::blit_scaled(source, 1, 1, canvas, 4, {0, 0, 0, 4}, false);
    EXPECT_EQ(canvas, before);
}

// For alpha 128 the red channel is (200 * 128 + 10 * 127) / 255 = 105.37, stored as 105. The
// canvas alpha of 77 is neither blended nor replaced, and alpha 0 and 255 give exactly the old and
// the new colour.
TEST(Blending, RoundsDownAndKeepsTheCanvasAlpha)
{
    struct Case {
        uint8_t alpha;
        Pixel expected;
    };
    const Case cases[] = {
        {0, {10, 20, 30, 77}},
        {128, {105, 60, 40, 77}},
        {255, {200, 100, 50, 77}},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bitmap{200, 100, 50, c.alpha};
        std::vector<uint8_t> canvas{10, 20, 30, 77};
        vl::media::blend_bitmap(bitmap, 1, 1, canvas, 1, 1, 0, 0);
        EXPECT_EQ(pixel_at(canvas, 1, 0, 0), c.expected) << int(c.alpha);
        // The blended blit gives the same for a uniform source.
        std::vector<uint8_t> stretched{10, 20, 30, 77, 10, 20, 30, 77};
        vl::media::blit_scaled(bitmap, 1, 1, stretched, 2, {0, 0, 2, 1}, true);
        // Looks at the second pixel, so the stretched part of the row is checked and not just its
        // start.
        EXPECT_EQ(pixel_at(stretched, 2, 1, 0), c.expected) << int(c.alpha);
    }
}

TEST(BlendBitmap, ClipsAtTheCanvasEdge)
{
    const auto bitmap = vl::test::solid_rgba(3, 3, 200, 0, 0, 255);
    std::vector<uint8_t> canvas(4 * 4 * 4, 0);
    vl::media::blend_bitmap(bitmap, 3, 3, canvas, 4, 4, 2, 2);
    // Only the bitmap's top left 2x2 pixels fit at (2, 2). The colour arrives while the alpha
    // stays 0, as blending leaves the canvas alpha alone.
    EXPECT_EQ(pixel_at(canvas, 4, 3, 3), (Pixel{200, 0, 0, 0}));
    EXPECT_EQ(pixel_at(canvas, 4, 1, 1), (Pixel{0, 0, 0, 0}));
    // Column 4 is one past the last, so no pixel is left after clipping; the call has to return
    // without touching memory outside the canvas.
    vl::media::blend_bitmap(bitmap, 3, 3, canvas, 4, 4, 4, 0); // fully outside
}

// A square needs 720 of the 1280 columns, so the crop starts at (1280 - 720) / 2 = 280. The crop
// is drawn at its own size, which makes each output pixel equal to one source pixel.
TEST(AspectFill, CameraFrameInASquareShowsItsCentralSquare)
{
    std::mt19937 rng(2);
    const auto frame = vl::test::random_rgba(rng, 1280, 720);
    std::vector<uint8_t> canvas(720 * 720 * 4, 0);
    vl::media::blit_aspect_fill(frame, 1280, 720, canvas, 720, {0, 0, 720, 720});
    for (uint64_t y = 0; y < 720; y += 7) {
        for (uint64_t x = 0; x < 720; x += 5) {
            Pixel p = pixel_at(frame, 1280, 280 + x, y);
            // Unlike the same-size copy in blit_scaled, the aspect fill writes an opaque alpha
            // even when no scaling happens.
            p.a = 255;
            ASSERT_EQ(pixel_at(canvas, 720, x, y), p) << x << "," << y;
        }
    }
}

TEST(DrawBorder, PaintsTheInsideEdgeAndKeepsAlpha)
{
    std::vector<uint8_t> canvas(6 * 6 * 4, 9);
    // The rectangle covers columns and rows 1 to 5. Two pixels from each side leave 1, 2 and 4, 5
    // painted, so only (3, 3) is free.
    vl::media::draw_border(canvas, 6, 6, {1, 1, 5, 5}, 2);
    const Pixel amber{226, 169, 40, 9}, kept{9, 9, 9, 9};
    EXPECT_EQ(pixel_at(canvas, 6, 1, 1), amber);
    EXPECT_EQ(pixel_at(canvas, 6, 2, 3), amber);
    EXPECT_EQ(pixel_at(canvas, 6, 3, 3), kept); // the only inner pixel of a 5x5 frame 2 thick
    EXPECT_EQ(pixel_at(canvas, 6, 4, 3), amber);
    EXPECT_EQ(pixel_at(canvas, 6, 5, 5), amber);
    EXPECT_EQ(pixel_at(canvas, 6, 0, 0), kept);
}

// The probes sit in pairs on either side of an edge. The top band ends after row 53 and its four
// stripes are 1920 / 4 = 480 wide. The bar fills columns 576 to 1343 and rows 453 to 625, centred
// across the canvas, with stripes of 768 / 4 = 192, so the second one starts at 768.
TEST(IdleSlate, BandAndBarAt1080p)
{
    const auto slate = vl::media::idle_slate(1920, 1080);
    ASSERT_EQ(slate.size(), 1920u * 1080 * 4);
    const Pixel amber{226, 169, 40, 255}, sage{110, 154, 126, 255}, steel{92, 127, 166, 255};
    struct Case {
        uint64_t x, y;
        Pixel expected;
    };
    const Case cases[] = {
        {0, 0, amber},      {479, 0, amber},     {480, 0, sage},      {1919, 53, steel},
        {0, 54, kDark},     {576, 453, amber},   {575, 453, kDark},   {576, 452, kDark},
        {1343, 625, steel}, {1344, 625, kDark},  {576, 626, kDark},   {767, 500, amber},
        {768, 500, sage},   {0, 1079, kDark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel_at(slate, 1920, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST(IdleSlate, TinyCanvasesAreClippedToTheirSize)
{
    const auto slate = vl::media::idle_slate(4, 4);
    ASSERT_EQ(slate.size(), 4u * 4 * 4);
    // The eight-row band covers the whole canvas: four stripes, nothing written past the end.
    const Pixel stripes[] = {{226, 169, 40, 255}, {110, 154, 126, 255}, {184, 80, 46, 255}, {92, 127, 166, 255}};
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 4; ++x)
            EXPECT_EQ(pixel_at(slate, 4, x, y), stripes[x]);
    // Fewer columns than stripes, a zero side and a height just past the eight-row band: the
    // buffer size must still be exactly width * height * 4, which is empty for a zero side.
    for (auto [w, h] : {std::pair{1u, 1u}, {0u, 5u}, {5u, 0u}, {3u, 9u}})
        EXPECT_EQ(vl::media::idle_slate(w, h).size(), size_t{w} * h * 4);
}

TEST(ComposeScene, EmptySceneOrOnlyOverlaysGivesTheSlate)
{
    CompositorCaches caches;
    // Starts empty, so compose_scene has to give it its size.
    std::vector<uint8_t> canvas;
    vl::media::compose_scene(64, 36, scene_of({}), nullptr, nullptr, caches, canvas);
    EXPECT_EQ(canvas, vl::media::idle_slate(64, 36));
    std::vector<uint8_t> portrait;
    vl::media::compose_secondary_canvas(36, 64, scene_of({}), nullptr, nullptr, caches, portrait);
    EXPECT_EQ(portrait, vl::media::idle_slate(36, 64));
}

TEST(ComposeScene, FullFrameDisplayCoversOnlyWhenItsPixelRectangleDoes)
{
    std::mt19937 rng(3);
    const auto frame = screen_frame(640, 360, vl::test::random_rgba(rng, 640, 360));
    CompositorCaches caches;
    // Exactly full frame: the copy path paints everything, alpha included.
    std::vector<uint8_t> canvas(640 * 360 * 4, 7);
    vl::media::compose_scene(640, 360, scene_of({source(SourceKind::DisplayCapture, 0, 0, 1, 1)}), &frame, nullptr,
                             caches, canvas);
    // The frame has random alpha, so equality holds only if the bytes are copied and neither
    // blended nor made opaque.
    EXPECT_EQ(canvas, *frame.frame);

    // x = 0.0008 still counts as full frame but its rectangle starts at column 1: the column
    // left of it gets the background instead of keeping stale bytes.
    struct Case {
        float x, y, w, h;
        // The strip of the canvas, in pixels, that the display leaves free; a height of 0 means
        // that it covers everything.
        PixelRect uncovered;
    };
    // Rounding to whole pixels decides: 0.0008 * 640 = 0.512 becomes column 1, 0.0009 * 360 =
    // 0.324 becomes row 0, and 0.9992 * 640 = 639.488 becomes a width of 639, which leaves the
    // last column free.
    const Case cases[] = {
        {0.0008f, 0, 1, 1, {0, 0, 1, 360}},
        {0, 0.0015f * 0.6f, 1, 1, {0, 0, 640, 0}}, // 0.324 rows rounds to 0: covers
        {0, 0, 0.9992f, 1, {639, 0, 1, 360}},
    };
    for (const auto& c : cases) {
        // The fill value 7 stands for an earlier picture. The buffer already has the right size,
        // so resizing alone would not clear it.
        std::vector<uint8_t> stale(640 * 360 * 4, 7);
        vl::media::compose_scene(640, 360, scene_of({source(SourceKind::DisplayCapture, c.x, c.y, c.w, c.h)}),
                                 &frame, nullptr, caches, stale);
        for (uint64_t y = 0; y < 360; ++y)
            for (uint64_t x = 0; x < 640; ++x)
                ASSERT_NE(pixel_at(stale, 640, x, y), (Pixel{7, 7, 7, 7})) << x << "," << y;
        for (uint64_t y = c.uncovered.y; y < c.uncovered.y + c.uncovered.height; ++y)
            for (uint64_t x = c.uncovered.x; x < c.uncovered.x + c.uncovered.width; ++x)
                ASSERT_EQ(pixel_at(stale, 640, x, y), kDark) << x << "," << y;
    }
}

TEST(ComposeScene, BackgroundWhenTheFirstLayerDoesNotPaintTheCanvas)
{
    CompositorCaches caches;
    const auto frame = screen_frame(8, 8, vl::test::solid_rgba(8, 8, 1, 2, 3, 255));
    // One pixel short of 8x8. Such a frame has to be treated like a missing one, not read past its
    // end.
    const auto short_frame = screen_frame(8, 8, std::vector<uint8_t>(8 * 8 * 4 - 4, 100));
    struct Case {
        const char* what;
        const vl::platform::CaptureFrameSlot* screen;
        std::vector<SourceItem> sources;
    };
    // The image in the last case has no path, so it draws nothing although its rectangle is the
    // full canvas. The background must therefore be painted, and the display then covers only the
    // lower right quarter, columns and rows 8 to 15.
    const Case cases[] = {
        {"display without a frame", nullptr, {source(SourceKind::DisplayCapture, 0, 0, 1, 1)}},
        {"display with a short buffer", &short_frame, {source(SourceKind::DisplayCapture, 0, 0, 1, 1)}},
        {"full-frame image first",
         &frame,
         {source(SourceKind::Image, 0, 0, 1, 1), source(SourceKind::DisplayCapture, 0.5f, 0.5f, 0.5f, 0.5f)}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> canvas(16 * 16 * 4, 7);
        vl::media::compose_scene(16, 16, scene_of(c.sources), c.screen, nullptr, caches, canvas);
        EXPECT_EQ(pixel_at(canvas, 16, 0, 0), kDark) << c.what;
        EXPECT_EQ(pixel_at(canvas, 16, 15, 15), c.screen == &frame ? (Pixel{1, 2, 3, 255}) : kDark) << c.what;
    }
}

// One side at 0.95 is enough for a border, as 0.96 x 0.95 shows; with both sides at 0.96 the
// camera counts as filling the canvas and gets none. Without a camera frame there is no border
// either.
TEST(ComposeScene, CameraBorderThresholds)
{
    const auto camera = camera_frame(4, 4, vl::test::solid_rgba(4, 4, 0, 200, 0, 255));
    struct Case {
        float w, h;
        bool with_frame;
        bool border;
    };
    const Case cases[] = {
        {0.95f, 0.95f, true, true},
        {0.96f, 0.95f, true, true},
        {0.96f, 0.96f, true, false},
        {0.95f, 0.95f, false, false},
    };
    for (const auto& c : cases) {
        CompositorCaches caches;
        std::vector<uint8_t> canvas;
        vl::media::compose_scene(100, 100, scene_of({source(SourceKind::Camera, 0, 0, c.w, c.h)}), nullptr,
                                 c.with_frame ? &camera : nullptr, caches, canvas);
        const Pixel amber{226, 169, 40, 255}, green{0, 200, 0, 255};
        const Pixel edge = c.border ? amber : c.with_frame ? green : kDark;
        EXPECT_EQ(pixel_at(canvas, 100, 0, 50), edge) << c.w << " " << c.h;
        EXPECT_EQ(pixel_at(canvas, 100, 1, 50), edge) << c.w << " " << c.h;
        // The border is two pixels thick on this canvas, so column 2 is already the camera
        // picture.
        EXPECT_EQ(pixel_at(canvas, 100, 2, 50), c.with_frame ? green : kDark) << c.w << " " << c.h;
    }
}

TEST(ComposeScene, RectangleClampsAndRounding)
{
    const auto frame = screen_frame(2, 2, vl::test::solid_rgba(2, 2, 250, 0, 0, 255));
    CompositorCaches caches;
    std::vector<uint8_t> canvas;
    // x = 1 draws the rightmost column only; w = 0.01 is drawn as 0.05 (5 columns of 100).
    vl::media::compose_scene(100, 10,
                             scene_of({source(SourceKind::DisplayCapture, 1.0f, 0, 0.5f, 1),
                                       source(SourceKind::DisplayCapture, 0.2f, 0, 0.01f, 1)}),
                             &frame, nullptr, caches, canvas);
    const Pixel red{250, 0, 0, 255};
    EXPECT_EQ(pixel_at(canvas, 100, 99, 5), red);
    EXPECT_EQ(pixel_at(canvas, 100, 98, 5), kDark);
    EXPECT_EQ(pixel_at(canvas, 100, 19, 5), kDark);
    // 0.2 * 100 = 20 is the first column and five columns follow from the minimum width, so 24 is
    // the last red one and 25 is background again.
    EXPECT_EQ(pixel_at(canvas, 100, 20, 5), red);
    EXPECT_EQ(pixel_at(canvas, 100, 24, 5), red);
    EXPECT_EQ(pixel_at(canvas, 100, 25, 5), kDark);
    // NaN sizes convert to 0 and draw nothing.
    std::vector<uint8_t> nan_canvas;
    vl::media::compose_scene(10, 10, scene_of({source(SourceKind::DisplayCapture, 0, 0, NAN, 1)}), &frame, nullptr,
                             caches, nan_canvas);
    EXPECT_EQ(pixel_at(nan_canvas, 10, 5, 5), kDark);
}

TEST(ComposeScene, WideImageIsCentredVerticallyOverWhatLiesBelow)
{
    vl::test::TempDir dir;
    auto logo = vl::test::solid_rgba(40, 10, 0, 0, 250, 255);
    // Byte 3 is the alpha of the top left pixel, which lands at (0, 15) on the canvas.
    logo[3] = 0; // a transparent corner pixel
    vl::test::write_png(dir / "logo.png", 40, 10, logo);
    SourceItem image = source(SourceKind::Image, 0, 0, 1, 1);
    image.image_path = (dir / "logo.png").string();
    const auto frame = screen_frame(2, 2, vl::test::solid_rgba(2, 2, 250, 0, 0, 255));
    CompositorCaches caches;
    std::vector<uint8_t> canvas;
    // The image comes after the display in the list and is therefore drawn over it. At a width of
    // 40 it needs no scaling, so its rows keep their height of 10 and the rest of its rectangle
    // leaves the display visible.
    vl::media::compose_scene(40, 40, scene_of({source(SourceKind::DisplayCapture, 0, 0, 1, 1), image}), &frame,
                             nullptr, caches, canvas);
    const Pixel red{250, 0, 0, 255}, blue{0, 0, 250, 255};
    EXPECT_EQ(pixel_at(canvas, 40, 20, 14), red);
    EXPECT_EQ(pixel_at(canvas, 40, 20, 15), blue); // 10 rows at (40 - 10) / 2
    EXPECT_EQ(pixel_at(canvas, 40, 20, 24), blue);
    EXPECT_EQ(pixel_at(canvas, 40, 20, 25), red);
    EXPECT_EQ(pixel_at(canvas, 40, 0, 15), red); // transparent pixel shows the display
}

// The portrait canvas uses its own layout: the display fills it and the camera sits in a fixed
// inset, although both layers ask for a tenth of the canvas somewhere else.
TEST(ComposeSecondary, DisplayWithCameraInsetFramedThreePixels)
{
    const auto screen = screen_frame(16, 9, vl::test::solid_rgba(16, 9, 0, 0, 200, 255));
    const auto camera = camera_frame(4, 3, vl::test::solid_rgba(4, 3, 0, 200, 0, 255));
    CompositorCaches caches;
    std::vector<uint8_t> canvas;
    const auto scene = scene_of({source(SourceKind::DisplayCapture, 0.5f, 0.5f, 0.1f, 0.1f),
                                 source(SourceKind::Camera, 0.1f, 0.1f, 0.1f, 0.1f)});
    vl::media::compose_secondary_canvas(1080, 1920, scene, &screen, &camera, caches, canvas);
    // Inset 496 x 460 at (292, 1267).
    const Pixel blue{0, 0, 200, 255}, green{0, 200, 0, 255}, amber{226, 169, 40, 255};
    struct Case {
        uint64_t x, y;
        Pixel expected;
    };
    // The inset spans columns 292 to 787 (292 + 496 - 1) and rows 1267 to 1726. Its three-pixel
    // frame takes columns 292 to 294 and rows 1267 to 1269, so 295 and 1270 are the first ones to
    // show the camera.
    const Case cases[] = {
        {291, 1300, blue},  {292, 1300, amber}, {294, 1300, amber}, {295, 1300, green}, {787, 1300, amber},
        {788, 1300, blue},  {500, 1266, blue},  {500, 1267, amber}, {500, 1270, green}, {500, 1726, amber},
        {500, 1727, blue},  {0, 0, blue},       {1079, 1919, blue},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel_at(canvas, 1080, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST(ComposeSecondary, DisplayShownWithoutFrameGetsTheDarkBackground)
{
    const auto camera = camera_frame(4, 3, vl::test::solid_rgba(4, 3, 0, 200, 0, 255));
    CompositorCaches caches;
    std::vector<uint8_t> canvas(90 * 160 * 4, 7);
    // The scene has a display layer but no screen frame. The layer still selects the inset layout,
    // so the camera stays in its inset instead of growing over the canvas.
    vl::media::compose_secondary_canvas(
        90, 160, scene_of({source(SourceKind::DisplayCapture, 0, 0, 1, 1), source(SourceKind::Camera, 0, 0, 1, 1)}),
        nullptr, &camera, caches, canvas);
    // The corner lies outside the inset and held 7 before, so it must have been repainted.
    EXPECT_EQ(pixel_at(canvas, 90, 0, 0), kDark);
    EXPECT_EQ(pixel_at(canvas, 90, 45, 120), (Pixel{0, 200, 0, 255}));
    // Camera alone: dark background, then the camera over the whole canvas.
    vl::media::compose_secondary_canvas(90, 160, scene_of({source(SourceKind::Camera, 0, 0, 1, 1)}), nullptr,
                                        nullptr, caches, canvas);
    // No camera frame is passed this time. The same pixel was green after the first call, so a
    // dark value shows that a reused canvas is painted afresh.
    EXPECT_EQ(pixel_at(canvas, 90, 45, 120), kDark);
}

TEST(ComposeSecondary, ImageWidthLimits)
{
    vl::test::TempDir dir;
    vl::test::write_png(dir / "logo.png", 100, 50, vl::test::solid_rgba(100, 50, 250, 0, 0, 255));
    struct Case {
        float w;
        uint64_t width, height;
    };
    // The width is w * 1080 held between 48 and 540: 10.8 rises to 48, 108 stays, 972 falls to
    // 540. The height follows the logo's 2:1 shape but is at least 32, so 48 gives 32 and not 24.
    const Case cases[] = {{0.01f, 48, 32}, {0.1f, 108, 54}, {0.9f, 540, 270}};
    for (const auto& c : cases) {
        SourceItem image = source(SourceKind::Image, 0.5f, 0.5f, c.w, 0.1f);
        image.image_path = (dir / "logo.png").string();
        CompositorCaches caches;
        std::vector<uint8_t> canvas;
        vl::media::compose_secondary_canvas(1080, 1920, scene_of({image}), nullptr, nullptr, caches, canvas);
        uint64_t width = 0, height = 0;
        // The image starts at (540, 960), so row 961 and column 541 cross it even at its smallest.
        // Counting red pixels along them measures its size, as the dark background has a red value
        // of 29.
        for (uint64_t x = 0; x < 1080; ++x)
            width += pixel_at(canvas, 1080, x, 961).r == 250;
        for (uint64_t y = 0; y < 1920; ++y)
            height += pixel_at(canvas, 1080, 541, y).r == 250;
        EXPECT_EQ(width, c.width) << c.w;
        EXPECT_EQ(height, c.height) << c.w;
        // The expression equals 539 + width, the image's last column, for example 587 for a width
        // of 48. With the counted width this fixes the left edge at 540.
        EXPECT_EQ(pixel_at(canvas, 1080, 1079 - (1080 - 540 - c.width), 961).r == 250, true) << c.w;
    }
}

} // namespace

namespace {

// Every kind of source on canvases down to nothing: all writes stay inside the buffers
// (checked by the sanitizer build).
TEST(Compose, TinyCanvasesWithEverySourceKind)
{
    vl::test::TempDir dir;
    vl::test::write_png(dir / "logo.png", 5, 3, vl::test::solid_rgba(5, 3, 9, 9, 9, 128));
    std::vector<SourceItem> all{
        source(SourceKind::DisplayCapture, 0, 0, 1, 1), source(SourceKind::Camera, 0.5f, 0.5f, 0.5f, 0.5f),
        source(SourceKind::Image, 0.9f, 0.9f, 0.5f, 0.5f), source(SourceKind::TextOverlay, 0.5f, 0.9f, 1, 0.2f),
        source(SourceKind::WindowCapture, 0, 0, 1, 1), source(SourceKind::WebOverlay, 0, 0, 1, 1),
    };
    // The indexes depend on the order of the list above: 2 is the image and 3 the text.
    all[2].image_path = (dir / "logo.png").string();
    all[3].text = "Texto";
    const auto screen = screen_frame(3, 2, vl::test::solid_rgba(3, 2, 1, 2, 3, 255));
    const auto camera = camera_frame(2, 3, vl::test::solid_rgba(2, 3, 4, 5, 6, 255));
    // Covers zero sides, a single pixel and very long, thin shapes, where rounded layer sizes and
    // minimum widths can exceed the canvas.
    for (auto [w, h] : {std::pair{0u, 0u}, {1u, 1u}, {4u, 4u}, {3u, 97u}, {97u, 3u}, {0u, 9u}}) {
        for (bool with_frames : {false, true}) {
            CompositorCaches caches;
            // Deliberately of a wrong size, so both composers must resize it, down to nothing for
            // an empty canvas.
            std::vector<uint8_t> canvas(5, 1);
            vl::media::compose_scene(w, h, scene_of(all), with_frames ? &screen : nullptr,
                                     with_frames ? &camera : nullptr, caches, canvas);
            EXPECT_EQ(canvas.size(), size_t{w} * h * 4);
            vl::media::compose_secondary_canvas(w, h, scene_of(all), with_frames ? &screen : nullptr,
                                                with_frames ? &camera : nullptr, caches, canvas);
            EXPECT_EQ(canvas.size(), size_t{w} * h * 4);
            // Only overlays and no frames, a different route from the full list; the canvas and
            // caches carry over from the calls before.
            vl::media::compose_scene(w, h, scene_of({all[2], all[3]}), nullptr, nullptr, caches, canvas);
            vl::media::compose_secondary_canvas(w, h, scene_of({all[2], all[3]}), nullptr, nullptr, caches, canvas);
        }
    }
}

} // namespace
