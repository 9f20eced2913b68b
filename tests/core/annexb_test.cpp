/*
 * Cuts Annex B byte streams into units at their start codes, then gives such units to the helpers
 * that find parameter sets and choose what goes into a sample. The units are views, so the input
 * buffer has to outlive them.
 */
#include "core/annexb.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> split(const Bytes& in)
{
    std::vector<Bytes> out;
    // Copies each view into its own vector so that whole results can be compared with the table.
    for (auto unit : vl::core::split_annexb(in))
        out.emplace_back(unit.begin(), unit.end());
    return out;
}

TEST(SplitAnnexb, CutsAtThreeAndFourByteStartCodes)
{
    struct Case {
        const char* name;
        Bytes in;
        std::vector<Bytes> out;
    };
    // A start code takes at most one zero in front of 00 00 01. With 65 AA, four zeros and 01,
    // three zeros belong to the code and one stays in the unit. Bytes before the first code are
    // dropped, but input without any code is one unit.
    const Case cases[] = {
        {"empty", {}, {}},
        {"no start code", {0xAA, 0xBB, 0xCC}, {{0xAA, 0xBB, 0xCC}}},
        {"four then three", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"leading bytes dropped", {0x11, 0x22, 0, 0, 1, 0x65}, {{0x65}}},
        {"no empty or trailing unit", {0, 0, 1, 0, 0, 1, 0x65, 0, 0, 1}, {{0x65}}},
        {"extra zeros stay behind", {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41}, {{0x65, 0xAA, 0x00}, {0x41}}},
        {"start code alone", {0, 0, 1}, {}},
        {"four-byte code alone", {0, 0, 0, 1}, {}},
        {"zeros without one", {0, 0, 0}, {{0, 0, 0}}},
        {"emulation prevention kept", {0, 0, 1, 0x65, 0, 0, 3, 1}, {{0x65, 0, 0, 3, 1}}},
        {"start code at the very end", {0xAA, 0xBB, 0, 0, 1}, {}},
        {"zeros at the end without one", {0xAA, 0xBB, 0, 0}, {{0xAA, 0xBB, 0, 0}}},
        {"zero bytes inside units", {0, 0, 1, 0x41, 0, 0x7F, 0, 0, 2, 0, 0, 1, 0x41, 0}, {{0x41, 0, 0x7F, 0, 0, 2}, {0x41, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.in), c.out) << c.name;
}

TEST(SplitAnnexb, ReturnsViewsIntoTheInput)
{
    const Bytes in = {0, 0, 1, 0x65, 0x88};
    auto units = vl::core::split_annexb(in);
    ASSERT_EQ(units.size(), 1u);
    // The unit begins right after the three-byte code; equal pointers show that nothing was
    // copied.
    EXPECT_EQ(units[0].data(), in.data() + 3);
    EXPECT_EQ(vl::core::nal_type(units[0]), vl::core::nal_idr);
}

TEST(AccessUnitHelpers, LastParameterSetsAndSampleUnits)
{
    const Bytes au = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1,
                      0x67, 3, 0, 0, 1, 0x06, 4, 0, 0, 1, 0x65, 5};
    const auto units = vl::core::split_annexb(au);
    const auto sets = vl::core::last_parameter_sets(units);
    ASSERT_TRUE(sets.both());
    EXPECT_EQ(Bytes(sets.sps->begin(), sets.sps->end()), (Bytes {0x67, 3})); // the later SPS
    EXPECT_EQ(Bytes(sets.pps->begin(), sets.pps->end()), (Bytes {0x68, 2}));
    std::vector<int> kept;
    for (auto unit : units)
        if (vl::core::belongs_in_sample(unit))
            kept.push_back(vl::core::nal_type(unit));
    // The type is the low five bits of the first byte: 06 gives 6 and 65 gives 5, while 09, 67 and
    // 68 give 9, 7 and 8.
    EXPECT_EQ(kept, (std::vector<int> {6, 5})); // no AUD, SPS or PPS
    // An empty unit has no header byte to take a type from.
    EXPECT_FALSE(vl::core::belongs_in_sample({}));

    const Bytes only_sps = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x41, 2};
    const auto partial = vl::core::last_parameter_sets(vl::core::split_annexb(only_sps));
    EXPECT_TRUE(partial.sps);
    EXPECT_FALSE(partial.pps);
    EXPECT_FALSE(partial.both());
}

} // namespace
