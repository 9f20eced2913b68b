/*
 * Checks the ftyp and moov boxes that open a recording, first byte for byte against a hand-written
 * segment and then field by field for other inputs. Both boxes are built and joined by one helper,
 * so every segment under test has the same layout. Size checks take their constant from the
 * golden, which ties the two together. Field checks reach their values either through the box
 * reader or by searching for a type name and adding fixed offsets, so they depend on the order of
 * boxes and fields.
 */
#include "core/flv.hpp"
#include "core/mp4_init.hpp"
#include "mp4_boxes.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
namespace mp4 = vl::test::mp4;

// Turns hex text into bytes, ignoring every character that is not a hex digit. A half-read pair
// survives spaces and joined literals, so the pieces below may be split anywhere, but an odd digit
// at the very end is dropped.
Bytes hex(std::string_view text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// 25 and 4 bytes long, which appear in the golden as the lengths 0019 and 0004. Bytes 1 to 3 of
// the SPS, 64 00 1F, are repeated at the start of the avcC record.
const Bytes sps25 = hex("67 64 00 1F AC D9 40 50 05 BB 01 10 00 00 03 00 10 00 00 03 03 C0 F1 83 19");
const Bytes pps4 = hex("68 EB E3 CB");

// The identity matrix: 1.0 is 00010000 in 16.16 form, but 40000000 in the last place, which is
// 2.30.
#define MATRIX "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000"
// 16 + 16 + 20 + 16 = 68 bytes with no entries, since the samples are described by the fragments.
#define SAMPLE_TABLES                                                                                      \
    "00000010 73747473 00000000 00000000"                     /* stts */                                 \
    "00000010 73747363 00000000 00000000"                     /* stsc */                                 \
    "00000014 7374737A 00000000 00000000 00000000"            /* stsz */                                 \
    "00000010 7374636F 00000000 00000000"                     /* stco */
// One data reference whose flag 1 says that the media is in this same file, so no location
// follows.
#define DINF "00000024 64696E66 0000001C 64726566 00000000 00000001 0000000C 75726C20 00000001"

// Written by hand from the box layout: 1920 x 1080, 48000 Hz stereo, the SPS and PPS above.
const Bytes golden = hex(
    "00000020 66747970 69736F6D 00000200 69736F6D 69736F35 69736F36 6D703431" // ftyp
    "0000043B 6D6F6F76"                                                        // moov 1083
    "0000006C 6D766864 00000000 00000000 00000000 000003E8 00000000 00010000 0100"
    "00000000 00000000 0000" MATRIX "000000000000000000000000000000000000000000000000 00000003"
    "000001DF 7472616B"                                                        // video trak
    "0000005C 746B6864 00000003 00000000 00000000 00000001 00000000 00000000 00000000 00000000"
    "0000 0000 0000 0000" MATRIX "07800000 04380000"
    "0000017B 6D646961"
    "00000020 6D646864 00000000 00000000 00000000 000003E8 00000000 55C4 0000"
    "00000031 68646C72 00000000 00000000 76696465 00000000 00000000 00000000"
    "76696E7472616C756D6520566964656F 00"                                      // "vintralume Video"
    "00000122 6D696E66"
    "00000014 766D6864 00000001 0000 0000 0000 0000" DINF
    "000000E2 7374626C"
    "00000096 73747364 00000000 00000001"
    "00000086 61766331 000000000000 0001 0000 0000 000000000000000000000000 0780 0438"
    "00480000 00480000 00000000 0001"
    "0000000000000000000000000000000000000000000000000000000000000000 0018 FFFF"
    "00000030 61766343 01 64 00 1F FF E1 0019"
    "67 64 00 1F AC D9 40 50 05 BB 01 10 00 00 03 00 10 00 00 03 03 C0 F1 83 19 01 0004 68 EB E3 CB" SAMPLE_TABLES
    "000001A0 7472616B"                                                        // audio trak
    "0000005C 746B6864 00000003 00000000 00000000 00000002 00000000 00000000 00000000 00000000"
    "0000 0000 0100 0000" MATRIX "00000000 00000000"
    "0000013C 6D646961"
    "00000020 6D646864 00000000 00000000 00000000 0000BB80 00000000 55C4 0000"
    "00000031 68646C72 00000000 00000000 736F756E 00000000 00000000 00000000"
    "76696E7472616C756D6520417564696F 00"                                      // "vintralume Audio"
    "000000E3 6D696E66"
    "00000010 736D6864 00000000 0000 0000" DINF
    "000000A7 7374626C"
    "0000005B 73747364 00000000 00000001"
    "0000004B 6D703461 000000000000 0001 00000000 00000000 0002 0010 0000 0000 BB800000"
    "00000027 65736473 00000000 03 19 0002 00 04 11 40 15 000000 0001F400 0001F400 05 02 11 90 06 01 02"
    SAMPLE_TABLES
    "00000048 6D766578"
    "00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000"
    "00000020 74726578 00000000 00000002 00000001 00000000 00000000 00000000");

// Joins the boxes in file order; the tests rely on moov being the second top-level box.
Bytes init_segment(uint32_t width, uint32_t height, uint32_t rate, uint16_t channels, const Bytes& sps, const Bytes& pps)
{
    Bytes out = vl::core::build_ftyp();
    Bytes moov = vl::core::build_moov(width, height, rate, channels, sps, pps);
    out.insert(out.end(), moov.begin(), moov.end());
    return out;
}

TEST(Mp4InitSegment, MatchesTheGoldenFor25ByteSpsAnd4BytePps)
{
    // Checks the golden itself first, so a digit lost while editing it shows up here: 32 bytes of
    // ftyp and 1083 of moov.
    ASSERT_EQ(golden.size(), 1115u);
    Bytes segment = init_segment(1920, 1080, 48000, 2, sps25, pps4);
    EXPECT_EQ(segment, golden);
    EXPECT_EQ(vl::core::build_moov(1920, 1080, 48000, 2, sps25, pps4).size(), 1083u);
    EXPECT_EQ(vl::core::empty_sample_tables().size(), 68u);
}

TEST(Mp4InitSegment, SizesGrowWithTheParameterSets)
{
    // 1086 is the golden's 1115 less its 25 and 4 bytes of sets. The 300-byte SPS also needs both
    // bytes of its 16-bit length.
    for (size_t s : {4u, 9u, 60u, 300u})
        for (size_t p : {1u, 4u, 70u}) {
            Bytes sps(s, 0x42), pps(p, 0x68);
            sps[0] = 0x67;
            EXPECT_EQ(init_segment(1280, 720, 48000, 2, sps, pps).size(), 1086 + s + p) << s << " " << p;
        }
}

// The avcC payload of the file's video sample entry.
Bytes avcc_of(const Bytes& segment)
{
    std::string s = as_string(segment);
    // The match is on the type, so the box starts four bytes earlier and its payload four bytes
    // later. The end is therefore at - 4 + size.
    size_t at = s.find("avcC");
    size_t size = mp4::u32(s, at - 4);
    return Bytes(segment.begin() + static_cast<ptrdiff_t>(at + 4), segment.begin() + static_cast<ptrdiff_t>(at - 4 + size));
}

TEST(Mp4InitSegment, AvcCIsTheSequenceHeaderRecordWithDefaultsForAShortSps)
{
    const Bytes pps = {0x68, 0xCE};
    struct Case {
        Bytes sps;
        Bytes profile_compat_level;
    };
    // Missing bytes are filled one by one with 4D, 40 and 1F: an SPS of 67 42 keeps its profile 42
    // and takes 40 and 1F.
    const Case cases[] = {
        {{0x67, 0x64, 0x00, 0x28, 0xAC}, {0x64, 0x00, 0x28}},
        {{0x67, 0x42}, {0x42, 0x40, 0x1F}},
        {{0x67}, {0x4D, 0x40, 0x1F}},
        {{0x67, 0x42, 0xC0}, {0x42, 0xC0, 0x1F}},
    };
    for (const auto& c : cases) {
        Bytes avcc = avcc_of(init_segment(1920, 1080, 48000, 2, c.sps, pps));
        EXPECT_EQ(Bytes(avcc.begin() + 1, avcc.begin() + 4), c.profile_compat_level);
        // 11 is 6 bytes of record start, 2 of SPS length, 1 of PPS count and 2 of PPS length; the
        // first row gives 11 + 5 + 2 = 18.
        EXPECT_EQ(avcc.size(), 11 + c.sps.size() + pps.size());
        // An SPS under four bytes has no FLV header, so only the first row gets this far. Dropping
        // the five FLV bytes leaves the bare record, which must be the same in both outputs.
        if (auto flv = vl::core::avc_sequence_header(c.sps, pps)) {
            EXPECT_EQ(avcc, Bytes(flv->begin() + 5, flv->end()));
        }
    }
}

TEST(Mp4InitSegment, AudioAndVideoFieldsFollowTheRecorder)
{
    struct Case {
        uint32_t width, height, rate;
        uint16_t channels;
        uint32_t tkhd_width, tkhd_height, mp4a_rate;
        uint8_t asc0, asc1;
    };
    // Track sizes are 16.16 fixed point, so 1920 becomes 0x07800000. The rate in mp4a has the same
    // form: 96000 is 0x17700, of which 0x7700 fits, while mdhd still holds the full value.
    const Case cases[] = {
        {1920, 1080, 48000, 2, 0x07800000, 0x04380000, 0xBB800000, 0x11, 0x90},
        {1280, 720, 44100, 1, 0x05000000, 0x02D00000, 0xAC440000, 0x12, 0x08},
        {720, 1280, 96000, 2, 0x02D00000, 0x05000000, 0x77000000, 0x10, 0x10}, // only the low 16 bits of 96000
    };
    for (const auto& c : cases) {
        std::string s = as_string(init_segment(c.width, c.height, c.rate, c.channels, sps25, pps4));
        auto moov = mp4::top_level(s).at(1);
        auto traks = mp4::children(s, moov.payload(), moov.end());
        // The children are mvhd, the video trak, the audio trak and mvex, hence the indexes 1 and
        // 2 below.
        ASSERT_EQ(traks.size(), 4u);
        auto video_tkhd = mp4::find(s, traks[1], "tkhd").value();
        // Before the width, tkhd version 0 holds 40 bytes of fields and the 36-byte matrix.
        EXPECT_EQ(mp4::u32(s, video_tkhd.payload() + 76), c.tkhd_width);
        EXPECT_EQ(mp4::u32(s, video_tkhd.payload() + 80), c.tkhd_height);
        size_t avc1 = s.find("avc1");
        // 4 skips the type and 24 the fields before the width; width and height are 16 bits each,
        // so one read covers both.
        EXPECT_EQ(mp4::u32(s, avc1 + 4 + 24), c.width << 16 | c.height);
        auto audio_mdia = mp4::find(s, traks[2], "mdia").value();
        auto audio_mdhd = mp4::find(s, audio_mdia, "mdhd").value();
        EXPECT_EQ(mp4::u32(s, audio_mdhd.payload() + 12), c.rate);
        size_t mp4a = s.find("mp4a");
        // The channel count is the upper half of this word; the sample size is the lower half.
        EXPECT_EQ(mp4::u32(s, mp4a + 4 + 16) >> 16, c.channels);
        EXPECT_EQ(mp4::u32(s, mp4a + 4 + 24), c.mp4a_rate);
        size_t esds = s.find("esds");
        // 8 skips the type and the version and flags; 22 more pass the descriptor headers and both
        // bit rates, reaching the two bytes of AAC configuration. For 48000 Hz stereo these are 11
        // 90, as in the FLV header.
        EXPECT_EQ(uint8_t(s[esds + 8 + 22]), c.asc0);
        EXPECT_EQ(uint8_t(s[esds + 8 + 23]), c.asc1);
    }
}

} // namespace
