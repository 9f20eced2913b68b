/*
 * Checks the conversion of RGBA frames to NV12, a full-size luma plane followed by interleaved U
 * and V at half the width and height. The expected values come either from fixed colours or from
 * the plain scalar kernel, whose output the vector, banded and pooled paths have to match byte for
 * byte. The random frames are seeded from fixed numbers, so a mismatch can be reproduced. The
 * remaining tests cover the size rules, the black frame given for unusable sources, padded planes
 * and several callers sharing the pool.
 */
#include "media/nv12.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

using vl::media::Nv12Job;
using vl::media::rgba_to_nv12;

std::vector<uint8_t> uniform_rgba(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b)
{
    // Widening the first factor makes the whole product 64-bit; two 32-bit factors could wrap
    // before the result reached the vector.
    std::vector<uint8_t> rgba(uint64_t {width} * height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

std::vector<uint8_t> random_rgba(uint32_t width, uint32_t height, uint32_t seed)
{
    // The standard fixes the sequence of mt19937 for a given seed, so a width and height always
    // give the same bytes. Alpha is random as well, so a kernel that lets it leak into the result
    // differs from one that ignores it.
    std::mt19937 rng(seed);
    std::vector<uint8_t> rgba(uint64_t {width} * height * 4);
    for (auto& byte : rgba)
        byte = static_cast<uint8_t>(rng());
    return rgba;
}

// The plain kernel over the whole frame: what every other path must reproduce.
std::vector<uint8_t> reference_nv12(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height)
{
    // NV12 takes one and a half bytes per pixel: a 4x2 frame has 8 luma bytes and one chroma row
    // of 4. A job counts row pairs because two luma rows share one chroma row, hence height / 2
    // below.
    std::vector<uint8_t> out(uint64_t {width} * height * 3 / 2);
    const Nv12Job job = vl::media::packed_nv12_job(rgba.data(), out.data(), width, height / 2);
    vl::media::convert_nv12_row_pairs_scalar(job, 0, job.row_pairs);
    return out;
}

// Every luma byte equals y and every chroma pair equals (u, v).
void expect_uniform(const std::vector<uint8_t>& nv12, uint64_t width, uint64_t height, int y, int u, int v)
{
    // A failed ASSERT leaves only this helper, not the calling test, so a caller's loop goes on
    // with its next case. The size check comes first because the loops index up to width * height.
    ASSERT_EQ(nv12.size(), width * height * 3 / 2);
    const uint64_t luma = width * height;
    for (uint64_t i = 0; i < luma; ++i)
        ASSERT_EQ(nv12[i], y) << "luma byte " << i;
    for (uint64_t i = luma; i < nv12.size(); i += 2) {
        ASSERT_EQ(nv12[i], u) << "U byte " << i;
        ASSERT_EQ(nv12[i + 1], v) << "V byte " << i + 1;
    }
}

TEST(RgbaToNv12, ReferenceColoursOnEveryPath)
{
    struct Colour {
        uint8_t r, g, b;
        int y, u, v;
    };
    // The values include the rounding of the integer arithmetic. White has luma ((47 + 157 + 16) *
    // 255 + 128) >> 8 = 219, plus 16 gives 235, and its U is 127 rather than the 128 of black.
    const Colour colours[] = {
        {255, 255, 255, 235, 127, 128}, {0, 0, 0, 16, 128, 128},     {255, 0, 0, 63, 102, 240},
        {0, 0, 255, 32, 240, 118},      {255, 255, 0, 219, 16, 138},
    };
    struct Path {
        const char* name;
        uint32_t src_w, src_h, out_w, out_h;
    };
    // The same colours go through sizes chosen to reach different code. A uniform picture stays
    // uniform under scaling, so one expected triple serves each path.
    const Path paths[] = {
        {"same size, calling thread", 6, 4, 6, 4},
        {"same size, vector kernel", 100, 480, 100, 480},
        {"same size, pool", 2560, 1440, 2560, 1440},
        {"nearest-neighbour scaling", 3, 3, 8, 6},
    };
    for (const auto& path : paths) {
        for (const auto& c : colours) {
            SCOPED_TRACE(testing::Message() << path.name << " rgb " << int(c.r) << "," << int(c.g) << "," << int(c.b));
            std::vector<uint8_t> out;
            rgba_to_nv12(uniform_rgba(path.src_w, path.src_h, c.r, c.g, c.b), path.src_w, path.src_h, path.out_w,
                         path.out_h, out);
            expect_uniform(out, path.out_w, path.out_h, c.y, c.u, c.v);
        }
    }
}

TEST(RgbaToNv12, OutputSizeAndBlackFrames)
{
    struct Case {
        const char* name;
        uint32_t src_w, src_h;
        size_t src_bytes;
        uint32_t out_w, out_h;
        uint64_t frame_w, frame_h;
        bool black;
    };
    // Odd output sizes round down to even, with 2 as the smallest side: 1281x721 becomes 1280x720,
    // and 0, 1 and 3 become 2. A 16x16 source needs 16 * 16 * 4 = 1024 bytes, so with 1023 the
    // frame comes out black instead of being read past its end.
    const Case cases[] = {
        {"0x0 output", 4, 4, 64, 0, 0, 2, 2, false},
        {"1x1 output", 4, 4, 64, 1, 1, 2, 2, false},
        {"3x3 output", 4, 4, 64, 3, 3, 2, 2, false},
        {"odd output rounds down", 16, 16, 1024, 1281, 721, 1280, 720, false},
        {"source one byte short", 16, 16, 1023, 16, 16, 16, 16, true},
        {"empty source", 16, 16, 0, 8, 4, 8, 4, true},
        {"zero source width", 0, 16, 1024, 8, 4, 8, 4, true},
        {"zero source height", 16, 0, 1024, 1, 1, 2, 2, true},
        {"source size overflows 64 bits", 0xFFFFFFFF, 0xFFFFFFFF, 1024, 4, 4, 4, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is white so that a black result can only come from the fallback. It holds
        // 1024 bytes, the most that src_bytes may ask for in the table.
        const auto rgba = uniform_rgba(16, 16, 255, 255, 255);
        std::vector<uint8_t> out;
        rgba_to_nv12(std::span(rgba).first(c.src_bytes), c.src_w, c.src_h, c.out_w, c.out_h, out);
        ASSERT_EQ(out.size(), c.frame_w * c.frame_h * 3 / 2);
        if (c.black)
            expect_uniform(out, c.frame_w, c.frame_h, 16, 128, 128);
        else
            expect_uniform(out, c.frame_w, c.frame_h, 235, 127, 128);
    }
}

TEST(RgbaToNv12, LongerOutputIsCutToTheFrame)
{
    // The buffer starts longer than the 4 * 4 * 3 / 2 = 24 bytes needed and filled with 7, so both
    // a missing cut and leftover bytes show up.
    std::vector<uint8_t> out(10000, 7);
    rgba_to_nv12(uniform_rgba(4, 4, 0, 0, 0), 4, 4, 4, 4, out);
    expect_uniform(out, 4, 4, 16, 128, 128);
}

TEST(RgbaToNv12, OddSourceOfNominalSizeIsScaledByNearestNeighbour)
{
    // The source keeps its own row stride of 1281 pixels; R = G = B = value makes every pick visible.
    const uint32_t sw = 1281, sh = 721;
    std::vector<uint8_t> rgba(uint64_t {sw} * sh * 4);
    // Neighbouring pixels differ, so a wrong stride is caught. Reading with a stride of 1280 would
    // start row 1 at the last pixel of row 0, value 1280 * 7 % 256 = 0, instead of at value(0, 1)
    // = 13.
    auto value = [](uint64_t x, uint64_t y) { return static_cast<uint8_t>((x * 7 + y * 13) % 256); };
    for (uint64_t y = 0; y < sh; ++y)
        for (uint64_t x = 0; x < sw; ++x)
            for (int c = 0; c < 3; ++c)
                rgba[(y * sw + x) * 4 + c] = value(x, y);
    std::vector<uint8_t> out;
    rgba_to_nv12(rgba, sw, sh, sw, sh, out);
    ASSERT_EQ(out.size(), 1280u * 720 * 3 / 2);
    auto luma_of = [](int v) { return ((47 * v + 157 * v + 16 * v + 128) >> 8) + 16; };
    for (uint64_t y : {0u, 1u, 359u, 718u, 719u}) {
        for (uint64_t x : {0u, 1u, 640u, 1278u, 1279u}) {
            // Integer division rounds down: 1279 * 1281 / 1280 is 1279. The picks therefore equal
            // the output position, and the last source column and row are never used.
            const uint64_t source_x = x * sw / 1280, source_y = y * sh / 720;
            EXPECT_EQ(out[y * 1280 + x], luma_of(value(source_x, source_y))) << x << "," << y;
        }
    }
}

TEST(ConvertNv12Band, FourBandsCoverDisjointRowPairs)
{
    struct Case {
        uint32_t height;
        std::vector<uint64_t> pairs_per_band;
    };
    // Each band takes a quarter of the row pairs rounded up, and the last ones get what is left.
    // Height 482 has 241 pairs, so three bands of 61 leave 58; height 4 has two pairs, which
    // leaves two bands empty.
    const Case cases[] = {{482, {61, 61, 61, 58}}, {1080, {135, 135, 135, 135}}, {4, {1, 1, 0, 0}}, {2, {1, 0, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        const uint32_t width = 4;
        const auto rgba = uniform_rgba(width, c.height, 0, 0, 0);
        for (unsigned band = 0; band < 4; ++band) {
            // A fresh zeroed buffer per band keeps the rows of one band apart from those of the
            // others. The black source turns a written U byte into 128, which is what marks a pair
            // as done below.
            std::vector<uint8_t> out(uint64_t {width} * c.height * 3 / 2, 0);
            const Nv12Job job = vl::media::packed_nv12_job(rgba.data(), out.data(), width, c.height / 2u);
            vl::media::convert_nv12_band(job, band);
            uint64_t written_pairs = 0, first_written = UINT64_MAX;
            for (uint64_t r = 0; r < job.row_pairs; ++r) {
                if (out[width * c.height + r * width] == 128) { // the pair's U byte
                    ++written_pairs;
                    first_written = std::min(first_written, r);
                }
            }
            EXPECT_EQ(written_pairs, c.pairs_per_band[band]) << "band " << band;
            // An empty band writes no pair and has no first row to compare. Otherwise the start is
            // the band number times the rounded-up quarter, such as 3 * 61 = 183 for the last band
            // of height 482.
            if (written_pairs > 0) {
                EXPECT_EQ(first_written, band * ((job.row_pairs + 3) / 4)) << "band " << band;
            }
        }
    }
}

TEST(ConvertNv12RowPairs, VectorKernelMatchesPlainKernelOnRandomInput)
{
    // These widths end rows on multiples of 32 and off them, for example 30, 34 and 1922 = 60 * 32
    // + 2, so the pixels left over at the end of a row are compared too.
    for (uint32_t width : {2u, 30u, 32u, 34u, 64u, 66u, 1922u}) {
        SCOPED_TRACE(width);
        const uint32_t height = 6;
        const auto rgba = random_rgba(width, height, width);
        std::vector<uint8_t> fast(uint64_t {width} * height * 3 / 2);
        const Nv12Job job = vl::media::packed_nv12_job(rgba.data(), fast.data(), width, height / 2);
        vl::media::convert_nv12_row_pairs(job, 0, job.row_pairs);
        EXPECT_EQ(fast, reference_nv12(rgba, width, height));
    }
}

TEST(RgbaToNv12, PooledConversionEqualsThePlainKernel)
{
    // Height 4 has fewer row pairs than there are bands, and 478 and 482 give pair counts that
    // four does not divide. The pooled function is called directly, so small frames go through it
    // as well.
    for (uint32_t height : {4u, 478u, 480u, 482u, 1080u}) {
        for (uint32_t width : {1000u, 1920u}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            const auto rgba = random_rgba(width, height, width + height);
            std::vector<uint8_t> out(uint64_t {width} * height * 3 / 2);
            vl::media::convert_nv12_pooled(vl::media::packed_nv12_job(rgba.data(), out.data(), width, height / 2));
            EXPECT_EQ(out, reference_nv12(rgba, width, height));
        }
    }
    // The comparisons above would also pass if the work had been done on the calling thread, so
    // the pool itself is asked.
    EXPECT_TRUE(vl::media::nv12_pool_running());
}

TEST(RgbaToNv12, OnlyLargeCanvasesGoToThePool)
{
    struct Case {
        uint64_t width, height;
        bool pooled;
    };
    // The switch lies between 1920x1080, about 2.1 million pixels, and 2560x1440, about 3.7
    // million. The upright sizes show that orientation makes no difference.
    for (const Case& c : {Case {1280, 720, false}, Case {1920, 1080, false}, Case {1080, 1920, false},
                          Case {2560, 1440, true}, Case {1440, 2560, true}, Case {3840, 2160, true}})
        EXPECT_EQ(vl::media::nv12_pool_pays(c.width, c.height), c.pooled) << c.width << "x" << c.height;
    const auto rgba = random_rgba(2560, 1440, 5);
    std::vector<uint8_t> out;
    rgba_to_nv12(rgba, 2560, 1440, 2560, 1440, out);
    EXPECT_EQ(out, reference_nv12(rgba, 2560, 1440));
}

// Planes with padded rows, as an encoder's own frame has them: the bytes within the width are
// the packed frame's, the padding is never written.
TEST(RgbaToNv12, PaddedPlanesHoldThePackedFrameRowByRow)
{
    struct Case {
        const char* name;
        uint32_t src_w, src_h, src_bytes, out_w, out_h;
    };
    const Case cases[] = {
        {"same size, vector kernel", 650, 360, 650 * 360 * 4, 650, 360},
        {"same size, pool", 2562, 1440, 2562 * 1440 * 4, 2562, 1440},
        {"nearest-neighbour scaling", 321, 181, 321 * 181 * 4, 650, 360},
        {"black frame", 650, 360, 0, 650, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgba = random_rgba(c.src_w, c.src_h, c.out_w);
        const std::span source = std::span(rgba).first(c.src_bytes);
        std::vector<uint8_t> packed;
        rgba_to_nv12(source, c.src_w, c.src_h, c.out_w, c.out_h, packed);

        // The two strides differ from each other and from the width, so using one in place of the
        // other, or assuming packed rows, puts bytes in the wrong place.
        const uint64_t y_stride = c.out_w + 64, uv_stride = c.out_w + 96;
        std::vector<uint8_t> y(y_stride * c.out_h, 0xA5), uv(uv_stride * c.out_h / 2, 0x5A);
        rgba_to_nv12(source, c.src_w, c.src_h, c.out_w, c.out_h, vl::media::Nv12Planes {y.data(), y_stride, uv.data(), uv_stride});
        const uint64_t luma = uint64_t {c.out_w} * c.out_h;
        // Mismatches are counted and checked once at the end, since an expectation per byte would
        // run millions of times for the large case.
        uint64_t wrong = 0, padding_written = 0;
        for (uint64_t row = 0; row < c.out_h; ++row) {
            for (uint64_t x = 0; x < y_stride; ++x) {
                const uint8_t got = y[row * y_stride + x];
                if (x < c.out_w)
                    wrong += got != packed[row * c.out_w + x];
                else
                    padding_written += got != 0xA5;
            }
        }
        for (uint64_t row = 0; row < c.out_h / 2; ++row) {
            for (uint64_t x = 0; x < uv_stride; ++x) {
                const uint8_t got = uv[row * uv_stride + x];
                // In the packed frame the chroma rows begin right after the width * height luma
                // bytes and are as wide as a luma row.
                if (x < c.out_w)
                    wrong += got != packed[luma + row * c.out_w + x];
                else
                    padding_written += got != 0x5A;
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(padding_written, 0u);
    }
}

TEST(RgbaToNv12, PooledConversionsFromThreeThreadsAtOnce)
{
    struct Frame {
        uint32_t width, height;
        std::vector<uint8_t> rgba, expected;
    };
    // The frames and their expected results are finished before a thread starts. The threads hold
    // references into this vector, so it must not grow while they run.
    std::vector<Frame> frames;
    for (auto [w, h] : {std::pair {640u, 480u}, std::pair {1282u, 722u}, std::pair {1920u, 1080u}}) {
        auto rgba = random_rgba(w, h, w);
        auto expected = reference_nv12(rgba, w, h);
        frames.push_back({w, h, std::move(rgba), std::move(expected)});
    }
    // Each thread adds only to its own element, so no lock is needed, and the sum is read after
    // the joins.
    int mismatches[3] = {0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const Frame& f = frames[t];
            std::vector<uint8_t> out(f.expected.size());
            for (int i = 0; i < 20; ++i) {
                // Clearing the buffer keeps a correct result of the previous round from hiding
                // rows that this round failed to write.
                std::fill(out.begin(), out.end(), 0);
                vl::media::convert_nv12_pooled(vl::media::packed_nv12_job(f.rgba.data(), out.data(), f.width, f.height / 2));
                mismatches[t] += out != f.expected;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches[0] + mismatches[1] + mismatches[2], 0);
}

} // namespace
