#pragma once
// PLACEHOLDER until the RTMP client lands.
#include <cstdint>
#include <string>
namespace vl::core {
struct RtmpTarget {
    std::string host;
    uint16_t port = 1935;
    bool tls = false;
    std::string app = "live";
    std::string tc_url;
    std::string stream_key;
};
}
