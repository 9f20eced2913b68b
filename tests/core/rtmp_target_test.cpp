/*
 * Runs tables of URL and stream key pairs through parse_rtmp_target and compares the whole parsed
 * target, or the whole list of error messages, with the expected one. A third table covers
 * is_rtmp_url, which judges a StreamDestination by its URL alone. The rows share no state, and the
 * URL is streamed into the assertions so that a failing row can be told apart.
 */
#include "core/rtmp_target.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::core;

TEST(ParseRtmpTarget, AcceptedUrls)
{
    struct Case {
        const char* url;
        const char* key;
        RtmpTarget expected;
    };
    // With no port the scheme supplies one, 1935 for rtmp and 443 for rtmps. tc_url leaves a port
    // out only when it equals that default, so 1935 vanishes under rtmp but stays under rtmps. A
    // colon with nothing before it does not split off a port, which is why ":1935" remains the
    // host.
    const Case cases[] = {
        {" rtmps://h:443/app/ ", "\t k ", {"h", 443, true, "app", "rtmps://h/app", "k"}},
        {"rtmp://h", "k", {"h", 1935, false, "live", "rtmp://h/live", "k"}},
        {"rtmp://h:1936//a/b//", "k", {"h", 1936, false, "a/b", "rtmp://h:1936/a/b", "k"}},
        {"rtmp://h:1935/x", "k", {"h", 1935, false, "x", "rtmp://h/x", "k"}},
        {"rtmps://h:1935/x", "k", {"h", 1935, true, "x", "rtmps://h:1935/x", "k"}},
        {"rtmp://h:+80/x", "k", {"h", 80, false, "x", "rtmp://h:80/x", "k"}},
        {"rtmp://h:0/x", "k", {"h", 0, false, "x", "rtmp://h:0/x", "k"}},
        {"rtmp://:1935/x", "k", {":1935", 1935, false, "x", "rtmp://:1935/x", "k"}},
        {"rtmp://[::1]:1935/x", "k", {"[::1]", 1935, false, "x", "rtmp://[::1]/x", "k"}},
        {"rtmp://h/live/abc", "k", {"h", 1935, false, "live/abc", "rtmp://h/live/abc", "k"}},
        {"rtmps://h", "k", {"h", 443, true, "live", "rtmps://h/live", "k"}},
        {"\u00A0rtmp://h/x\u3000", "\u2003k\u2003", {"h", 1935, false, "x", "rtmp://h/x", "k"}},
    };
    for (const auto& c : cases) {
        auto target = parse_rtmp_target(c.url, c.key);
        ASSERT_TRUE(target) << c.url << ": " << target.error().chain();
        EXPECT_EQ(*target, c.expected) << c.url;
    }
}

TEST(ParseRtmpTarget, RefusedUrlsWithTheirMessages)
{
    struct Case {
        const char* url;
        const char* key;
        std::vector<std::string> messages;
    };
    // The key is checked before the URL, hence the ftp row with an empty key complains about the
    // key. The last colon separates the port, so an IPv6 literal without one leaves "1]" to be
    // read as a number.
    const Case cases[] = {
        {"rtmp://h/x", "  ", {"Falta la Stream Key del destino RTMP"}},
        {"ftp://h/x", "", {"Falta la Stream Key del destino RTMP"}},
        {"RTMP://h/x", "k", {"URL RTMP invalida: debe empezar por rtmp:// o rtmps://"}},
        {"", "k", {"URL RTMP invalida: debe empezar por rtmp:// o rtmps://"}},
        {"rtmp://", "k", {"URL RTMP invalida: debe empezar por rtmp:// o rtmps://"}},
        {"rtmp:/x", "k", {"URL RTMP invalida: debe empezar por rtmp:// o rtmps://"}},
        {"rtmp:///x", "k", {"Host RTMP vacio"}},
        {"rtmp://h:/x", "k", {"Puerto RTMP invalido: ", "cannot parse integer from empty string"}},
        {"rtmp://h:99999/x", "k", {"Puerto RTMP invalido: 99999", "number too large to fit in target type"}},
        {"rtmp://h:65536", "k", {"Puerto RTMP invalido: 65536", "number too large to fit in target type"}},
        {"rtmp://h:8o/x", "k", {"Puerto RTMP invalido: 8o", "invalid digit found in string"}},
        {"rtmp://h:-1/x", "k", {"Puerto RTMP invalido: -1", "invalid digit found in string"}},
        {"rtmp://h:+/x", "k", {"Puerto RTMP invalido: +", "invalid digit found in string"}},
        {"rtmp://[::1]/x", "k", {"Puerto RTMP invalido: 1]", "invalid digit found in string"}},
    };
    for (const auto& c : cases) {
        auto target = parse_rtmp_target(c.url, c.key);
        ASSERT_FALSE(target) << c.url;
        EXPECT_EQ(target.error().messages(), c.messages) << c.url;
    }
}

TEST(IsRtmpUrl, LooksAtTheTrimmedLowerCasedUrlOnly)
{
    struct Case {
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {" Rtmps://x", true}, {"RTMP://h/x", true}, {"rtmp:/x", false}, {"", false}, {"http://x", false},
    };
    for (const auto& c : cases) {
        StreamDestination destination;
        destination.ingest_url = c.url;
        // An empty key and a disabled destination must not affect the answer.
        destination.stream_key = "";
        destination.enabled = false;
        EXPECT_EQ(is_rtmp_url(destination), c.expected) << c.url;
    }
}

} // namespace
