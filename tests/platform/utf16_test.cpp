/*
 * Checks conversion from UTF-16 to UTF-8: a counted string keeps embedded zeros and gets U+FFFD
 * for unpaired surrogates, while a fixed field ends at its first zero and is trimmed.
 */
#include "platform/utf16.hpp"

#include <gtest/gtest.h>

namespace vl::platform {
namespace {

TEST(Utf16, LossyAndFixed)
{
    EXPECT_EQ(utf16_to_string_lossy(u"C\u00e1mara \U0001F3A5"), "C\u00e1mara \U0001F3A5");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(utf16_to_string_lossy({lone, 4}), "a\uFFFD" "b\uFFFD");
    const char16_t with_zero[] = {u'a', 0, u'b'};
    EXPECT_EQ(utf16_to_string_lossy({with_zero, 3}), std::string("a\0b", 3));

    const char16_t name[8] = {u' ', u'G', u'P', u'U', u' ', 0, u'x', u'y'};
    EXPECT_EQ(utf16_fixed_to_string(name, 8), "GPU");
    // A full field has no zero, so the size must stop the read.
    const char16_t full[3] = {u'D', u'P', u'1'};
    EXPECT_EQ(utf16_fixed_to_string(full, 3), "DP1");
    const char16_t blank[4] = {u' ', u' ', 0, 0};
    EXPECT_EQ(utf16_fixed_to_string(blank, 4), "");
}

} // namespace
} // namespace vl::platform
