#pragma once
// RTMP ingest targets: the parsed form of a destination's ingest URL and stream key.

#include "base/error.hpp"
#include "core/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vl::core {

struct RtmpTarget {
    std::string host; // as written in the URL, brackets of an IPv6 literal kept
    uint16_t port = 1935;
    bool tls = false;
    std::string app = "live";
    std::string tc_url;
    std::string stream_key; // trimmed

    bool operator==(const RtmpTarget&) const = default;
};

// Parses an "rtmp://" or "rtmps://" ingest URL and a stream key; the key never comes from the URL.
Result<RtmpTarget> parse_rtmp_target(std::string_view ingest_url, std::string_view stream_key);

// True when the destination's URL, trimmed and lower-cased, starts with rtmp:// or rtmps://.
bool is_rtmp_url(const StreamDestination& destination);

} // namespace vl::core
