/*
 * Checks that truncate_chars limits text by characters rather than bytes, counting the added dots
 * inside the limit, and that the duration and megabyte formatters give the expected strings.
 */
#include "app/text_format.hpp"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

TEST(TruncateChars, CountsCharactersNotBytes)
{
    struct Case {
        const char* text;
        size_t n;
        const char* expected;
    };
    const Case cases[] = {
        {"Escena", 16, "Escena"},
        {"exactamente16car", 16, "exactamente16car"},
        {"una escena muy larga", 16, "una escena mu..."},
        {"ñandú ñandú ñandú", 8, "ñandú..."},
        {"", 4, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(truncate_chars(c.text, c.n), c.expected) << c.text;
}

TEST(TextFormat, HoursMinutesSecondsAndMegabytes)
{
    using namespace std::chrono;
    EXPECT_EQ(format_hms(seconds(0)), "00:00:00");
    EXPECT_EQ(format_hms(seconds(3 * 60 + 9)), "00:03:09");
    // The 999 milliseconds are dropped, not rounded up, and hours run past 99 instead of wrapping.
    EXPECT_EQ(format_hms(hours(123) + milliseconds(999)), "123:00:00");
    EXPECT_EQ(format_mb(0), "0.0");
    EXPECT_EQ(format_mb(1572864), "1.5");
    EXPECT_EQ(format_mb(1048576ull * 1024), "1024.0");
}

} // namespace
} // namespace vl::app
