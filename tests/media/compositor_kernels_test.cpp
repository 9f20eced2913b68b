/*
 * Checks the pixel kernels by comparing bytes. axis_taps turns a source window and an output
 * length into sampling positions, one set for columns and one for rows, and a BilinearJob carries
 * both with the buffers. The plain reference function draws first, then the fast code draws the
 * same job onto an identical copy of the starting canvas, and the two whole buffers must match.
 * Fixed seeds make a failing round repeatable.
 */
#include "media/compositor_kernels.hpp"
#include "media/test_images.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::media::kernels;

TEST(AxisTaps, SignedCentresAndClampedEdges)
{
    // Upscaling puts the first centre before pixel 0: clamped to 0, never wrapped.
    const auto up = axis_taps(0, 2, 4);
    // The first centre is (0 + 0.5) * 2 / 4 - 0.5 = -0.25, so an unsigned calculation would wrap
    // here.
    EXPECT_EQ(up[0].index0, 0u);
    EXPECT_EQ(up[0].frac, 0u);
    EXPECT_EQ(up[3].index0, 1u);
    // The last centre is 3.5 * 2 / 4 - 0.5 = 1.25; its right neighbour would be pixel 2, which a
    // two-pixel source lacks, so both taps stay on 1.
    EXPECT_EQ(up[3].index1, 1u);
    // 4K: (2 i + 1) * 3840 * 128 passes 2^31 and must not overflow.
    const auto wide = axis_taps(0, 3840, 3840);
    // At equal sizes each centre falls on its own pixel. The product first passes 2^31 at i =
    // 2185, so the right part of the row is what catches an overflow.
    for (uint32_t i = 0; i < 3840; ++i)
        ASSERT_TRUE(wide[i].index0 == i && wide[i].frac == 0) << i;
    // A window keeps its positions inside itself.
    const auto window = axis_taps(280, 720, 100);
    EXPECT_GE(window.front().index0, 280u);
    EXPECT_LE(window.back().index1, 999u);
}

// Every vector and portable path gives the reference's bytes on random pictures and sizes.
TEST(Bilinear, FastPathsMatchTheReferenceOnRandomInput)
{
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint64_t> size(1, 70);
    std::vector<Isa> isas{Isa::Portable};
    if (isa_available(Isa::Avx2))
        isas.push_back(Isa::Avx2);
    for (int round = 0; round < 300; ++round) {
        const uint64_t sw = size(rng), sh = size(rng), dw = size(rng), dh = size(rng);
        // A random window of the source, as the aspect fill uses.
        const uint64_t wx = std::uniform_int_distribution<uint64_t>(0, sw - 1)(rng);
        const uint64_t wy = std::uniform_int_distribution<uint64_t>(0, sh - 1)(rng);
        // The length depends on the start, so the window stays in the picture: with sw = 10 and wx
        // = 7, ww is 1 to 3.
        const uint64_t ww = std::uniform_int_distribution<uint64_t>(1, sw - wx)(rng);
        const uint64_t wh = std::uniform_int_distribution<uint64_t>(1, sh - wy)(rng);
        auto source = vl::test::random_rgba(rng, sw, sh);
        if (round % 3 == 0) // many fully transparent and fully opaque pixels
            for (size_t i = 3; i < source.size(); i += 4)
                source[i] = source[i] < 128 ? 0 : 255;
        const auto xs = axis_taps(wx, ww, dw);
        const auto ys = axis_taps(wy, wh, dh);
        // Three spare columns per row: drawing starts one pixel in, so one column on the left and
        // two on the right must keep their random bytes.
        const auto background = vl::test::random_rgba(rng, dw + 3, dh);
        for (bool blend : {false, true}) {
            BilinearJob job{source.data(), sw, sw * 4, xs, ys, nullptr, (dw + 3) * 4, blend};
            auto expected = background;
            job.target = expected.data() + 4;
            bilinear_reference(job);
            for (Isa isa : isas) {
                auto actual = background;
                job.target = actual.data() + 4;
                bilinear(job, isa);
                ASSERT_EQ(actual, expected) << "round " << round << " blend " << blend << " isa " << int(isa) << " "
                                            << sw << "x" << sh << " -> " << dw << "x" << dh;
            }
        }
    }
}

// Canvas-sized blocks are shared out in bands of rows between the helper threads.
TEST(Bilinear, BandedLargeBlocksMatchTheReference)
{
    std::mt19937 rng(9);
    const auto source = vl::test::random_rgba(rng, 960, 540);
    const auto xs = axis_taps(328, 304, 540);
    const auto ys = axis_taps(0, 540, 1100);
    for (bool blend : {false, true}) {
        // Both buffers start with the same bytes because blending reads the target as well as
        // writing it.
        std::vector<uint8_t> expected(540 * 1100 * 4, 7);
        auto actual = expected;
        BilinearJob job{source.data(), 960, 960 * 4, xs, ys, expected.data(), 540 * 4, blend};
        bilinear_reference(job);
        job.target = actual.data();
        bilinear(job);
        ASSERT_EQ(actual, expected) << blend;
    }
}

TEST(BlendPixels, FastPathsMatchTheReferenceOnRandomInput)
{
    std::mt19937 rng(7);
    // Eight RGBA pixels fill one 256-bit register, so 7, 8 and 9 test a short tail, an exact fit
    // and one pixel left over.
    for (uint64_t count : {1, 7, 8, 9, 63, 64, 1000}) {
        auto source = vl::test::random_rgba(rng, count, 1);
        // Pixels 0, 4, 8 and so on become transparent and pixels 1, 5, 9 opaque; the others keep
        // random alpha, so one vector can mix all three kinds.
        for (size_t i = 3; i < source.size(); i += 16)
            source[i] = 0;
        for (size_t i = 7; i < source.size(); i += 16)
            source[i] = 255;
        const auto target = vl::test::random_rgba(rng, count, 1);
        auto expected = target;
        blend_pixels_reference(source.data(), expected.data(), count);
        for (Isa isa : {Isa::Portable, Isa::Avx2}) {
            if (!isa_available(isa))
                continue;
            auto actual = target;
            blend_pixels(source.data(), actual.data(), count, isa);
            ASSERT_EQ(actual, expected) << count << " isa " << int(isa);
        }
    }
}

} // namespace
