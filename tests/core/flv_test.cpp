/*
 * Compares the bytes of FLV video and audio tag bodies, and the cutting of ADTS headers, with
 * answers written out by hand. Inputs and expected bytes sit side by side, mostly in tables, and
 * one vl::core call per row produces the value to compare. Units are handed over as views, so the
 * byte vectors have to outlive the rows that refer to them. An input that leaves nothing to send
 * is expected as an absent optional, not as an empty body.
 */
#include "core/flv.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using vl::core::ByteView;

TEST(FlvAvcNaluBody, LeavesOutParameterSetsAndDelimiters)
{
    // The low five bits of the first byte give the NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
    // 0x65 is 5 (IDR), 0x41 is 1 (inter slice) and 0x09 is 9 (delimiter).
    const Bytes sps = {0x67, 0x64, 0x00, 0x28};
    const Bytes pps = {0x68, 0xEE};
    const Bytes idr = {0x65, 0x88, 0x84};
    const Bytes slice = {0x41, 0x9A};
    const Bytes aud = {0x09, 0xF0};
    const Bytes empty;

    struct Case {
        const char* name;
        std::vector<ByteView> units;
        bool keyframe;
        std::optional<Bytes> body;
    };
    // A body is a frame byte (0x17 key, 0x27 inter), 0x01 for NAL units, three bytes of
    // composition time, then each kept unit behind a four-byte big-endian length. Either an IDR
    // unit or the flag gives 0x17, but the flag cannot produce a body when no unit is kept.
    const Case cases[] = {
        {"IDR makes a key frame", {sps, pps, idr}, false, Bytes {0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x65, 0x88, 0x84}},
        {"inter frame", {aud, slice}, false, Bytes {0x27, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A}},
        {"flag makes a key frame", {slice}, true, Bytes {0x17, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A}},
        {"AUD alone", {aud}, true, std::nullopt},
        {"only parameter sets and empty units", {sps, empty, pps}, true, std::nullopt},
        {"no units", {}, false, std::nullopt},
        {"units in order", {idr, empty, slice},
         false, Bytes {0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x41, 0x9A}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::core::flv_avc_nalu_body(c.units, c.keyframe, 0), c.body) << c.name;
}

TEST(FlvAvcNaluBody, CompositionTimeIsClampedSigned24Bit)
{
    const Bytes slice = {0x41};
    struct Case {
        int32_t cts;
        Bytes field;
    };
    // The range is symmetric: the lowest value is -8388607 (0x800001), so even -8388608, which
    // would fit in 24 bits, is raised by one.
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00}},
        {66, {0x00, 0x00, 0x42}},
        {-1, {0xFF, 0xFF, 0xFF}},
        {-9'000'000, {0x80, 0x00, 0x01}},
        {-8'388'608, {0x80, 0x00, 0x01}},
        {9'000'000, {0x7F, 0xFF, 0xFF}},
        {INT32_MIN, {0x80, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        auto body = vl::core::flv_avc_nalu_body({slice}, false, c.cts);
        ASSERT_TRUE(body);
        EXPECT_EQ(Bytes(body->begin() + 2, body->begin() + 5), c.field) << c.cts;
    }
}

TEST(AvcSequenceHeader, LaysOutTheDecoderConfigurationRecord)
{
    const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C};
    // 16 fixed bytes plus both sets: 5 of FLV header, 6 of record start, 2 of SPS length, 1 of PPS
    // count and 2 of PPS length. With 5 and 3 bytes of sets that makes 24.
    const Bytes expected = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x05,
                            0x67, 0x64, 0x00, 0x28, 0xAC, 0x01, 0x00, 0x03, 0x68, 0xEE, 0x3C};
    EXPECT_EQ(vl::core::avc_sequence_header(sps, pps), expected);

    // Profile, compatibility and level come from SPS bytes 1 to 3, so four bytes are the least
    // that is accepted.
    const Bytes sps3 = {0x67, 0x64, 0x00};
    EXPECT_EQ(vl::core::avc_sequence_header(sps3, pps), std::nullopt);
    EXPECT_EQ(vl::core::avc_sequence_header(sps, Bytes {}), std::nullopt);
    const Bytes sps4 = {0x67, 0x42, 0xC0, 0x1F};
    EXPECT_EQ(vl::core::avc_sequence_header(sps4, Bytes {0x68})->size(), 16u + 4 + 1);
}

TEST(AacSequenceHeader, UsesTheSamplingFrequencyTable)
{
    struct Case {
        uint32_t rate;
        uint16_t channels;
        Bytes body;
    };
    // After 0xAF 0x00 come five bits of object type, four of rate index and four of channels: 0x11
    // 0x90 is 2, 3, 2. The 7350 row expects index 3, as for 48000, and one channel for zero; six
    // channels become two.
    const Case cases[] = {
        {48000, 2, {0xAF, 0x00, 0x11, 0x90}},
        {44100, 2, {0xAF, 0x00, 0x12, 0x10}},
        {44100, 1, {0xAF, 0x00, 0x12, 0x08}},
        {7350, 0, {0xAF, 0x00, 0x11, 0x88}},
        {96000, 6, {0xAF, 0x00, 0x10, 0x10}},
        {8000, 2, {0xAF, 0x00, 0x15, 0x90}},
        {11025, 1, {0xAF, 0x00, 0x15, 0x08}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::core::aac_sequence_header(c.rate, c.channels), c.body) << c.rate << " Hz " << c.channels;
}

TEST(StripAdts, CutsSevenOrNineBytesOrDropsTheFrame)
{
    auto frame = [](std::initializer_list<uint8_t> head, size_t data) {
        Bytes f(head);
        for (size_t i = 0; i < data; ++i)
            f.push_back(static_cast<uint8_t>(0xA0 + i));
        return f;
    };
    struct Case {
        const char* name;
        Bytes in;
        std::optional<size_t> cut; // bytes removed; absent = dropped
    };
    // Bit 0 of the second byte is set when there is no CRC, giving a 7-byte header instead of 9.
    // Seven bytes or fewer are not treated as a header, while a longer frame that its header fills
    // completely is dropped.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"no CRC", frame({0xFF, 0xF1, 1, 2, 3, 4, 5}, 200), 7},
        {"with CRC", frame({0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7}, 20), 9},
        {"CRC header only", frame({0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7}, 0), std::nullopt},
        {"header only", frame({0xFF, 0xF1, 1, 2, 3, 4, 5}, 1), 7},
        {"seven bytes pass whole", frame({0xFF, 0xF1, 1, 2, 3, 4, 5}, 0), 0},
        {"eight bytes without CRC", frame({0xFF, 0xF9, 1, 2, 3, 4, 5, 6}, 0), 7},
        {"eight bytes with CRC", frame({0xFF, 0xF8, 1, 2, 3, 4, 5, 6}, 0), std::nullopt},
        {"raw frame", frame({0x21, 0x10, 1, 2, 3, 4, 5, 6}, 30), 0},
        {"second byte below F0", frame({0xFF, 0xEF, 1, 2, 3, 4, 5, 6}, 30), 0},
    };
    for (const auto& c : cases) {
        auto out = vl::core::strip_adts(c.in);
        ASSERT_EQ(out.has_value(), c.cut.has_value()) << c.name;
        if (out) {
            // Comparing addresses proves that the result is a view into the input, not a copy.
            EXPECT_EQ(out->data(), c.in.data() + *c.cut) << c.name;
            EXPECT_EQ(out->size(), c.in.size() - *c.cut) << c.name;
        }
    }
}

} // namespace
