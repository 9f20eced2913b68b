#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalSubpart)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF\xFE" "A", r + r + "A"},
        {"\xF0\x9F" "A", r + "A"},
        {"\xED\xA0\x80", r + r + r},     // surrogate: E D is valid lead, A0 is out of range
        {"\xC0\xAF", r + r},             // overlong
        {"\xE2\x82", r},                 // truncated at the end
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"a\x80" "b", "a" + r + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(vl::is_valid_utf8(c.in), c.in == c.out) << c.in;
        // Decoding to scalars replaces the same subparts.
        std::string encoded;
        for (char32_t scalar : vl::utf8_scalars(c.in))
            vl::append_utf8(encoded, scalar);
        EXPECT_EQ(encoded, c.out) << c.in;
    }
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n key \n", "key"},
        {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},       // NBSP and ideographic space
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},       // zero-width space is not White_Space
        {"\xE2\x80\x8A" "x" "\xE2\x80\xA9", "x"},       // hair space, paragraph separator
        {"a\xFF ", "a\xFF"},                           // invalid bytes are never trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Utf16Lossy, StopsAtZeroAndReplacesLoneSurrogates)
{
    const char16_t units[] = {u'A', 0xD83D, 0xDE00, 0xDC00, u'B', 0, u'C'};
    EXPECT_EQ(vl::utf16_lossy(std::u16string_view(units, 7)), "A\xF0\x9F\x98\x80\xEF\xBF\xBD" "B");
}

} // namespace
