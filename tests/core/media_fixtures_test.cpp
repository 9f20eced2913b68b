// The shared ffmpeg-made clips hold what the publisher, recorder and pipeline tests rely on.
#include "support/media_fixtures.hpp"

#include <gtest/gtest.h>

namespace {

// Lists the NAL types of an Annex B access unit in stream order. A four-byte start code is matched
// from its second zero, so both lengths work, and a start code with no byte after it is ignored.
std::vector<uint8_t> nal_types(const std::vector<uint8_t>& au)
{
    std::vector<uint8_t> types;
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            // Together with the loop's own step this lands on the header byte just read.
            i += 2;
        }
    return types;
}

TEST(MediaFixtures, H264ClipHasFixedGopWithHeadersBeforeEveryIdr)
{
    const auto& clip = vl::test::h264_clip();
    ASSERT_EQ(clip.units.size(), 90u);
    // The same address on a second call shows that the tests share one clip.
    EXPECT_EQ(&clip, &vl::test::h264_clip());
    for (size_t i = 0; i < clip.units.size(); ++i) {
        const auto& au = clip.units[i];
        // Multiplying before dividing keeps rounding from adding up: units 1, 2 and 3 are at 33,
        // 66 and 100 ms.
        EXPECT_EQ(au.ts_ms, i * 1000 / 30);
        EXPECT_EQ(au.keyframe, i % 30 == 0) << i;
        auto types = nal_types(au.data);
        ASSERT_FALSE(types.empty());
        if (au.keyframe) {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7) << i;
            EXPECT_EQ(types[1], 8) << i;
            // Only the first two places and the last are fixed, so other units may stand between
            // the PPS and the IDR slice.
            EXPECT_EQ(types.back(), 5) << i;
        } else {
            EXPECT_EQ(types, std::vector<uint8_t> {1}) << i;
        }
    }
}

TEST(MediaFixtures, AacClipIsAdtsAtFortyEightKilohertzStereo)
{
    const auto& clip = vl::test::aac_clip();
    ASSERT_GE(clip.frames.size(), 140u);
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        const auto& f = clip.frames[i].data;
        ASSERT_GT(f.size(), 7u);
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1], 0xF1);                    // MPEG-4, no CRC
        EXPECT_EQ((f[2] >> 6) + 1, 2);            // AAC-LC
        EXPECT_EQ((f[2] >> 2) & 0xF, 3);          // 48000 Hz
        // The three channel bits straddle two bytes: the top one is the lowest bit of byte 2, the
        // others are the highest bits of byte 3.
        EXPECT_EQ(((f[2] & 1) << 2) | (f[3] >> 6), 2); // stereo
        EXPECT_EQ(clip.frames[i].ts_ms, i * 1024 * 1000 / 48000);
    }
}

} // namespace
