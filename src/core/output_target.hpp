#pragma once
// What the studio hands to publishing for one output: the parsed ingest point and the stream
// parameters of its canvas.

#include "core/rtmp_target.hpp"

#include <cstdint>
#include <string>

namespace vl::core {

// The stream parameters of one canvas; copied into every output of that canvas.
struct EncodeProfile {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t video_kbps = 0;
    uint32_t audio_kbps = 0;
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;

    bool operator==(const EncodeProfile&) const = default;
};

// One publishing output, made from a ready stream destination when going live.
struct OutputTarget {
    std::string id;    // names the publishing thread "zqk-rtmp-<id>" and its status
    std::string label; // the destination's display name
    RtmpTarget target;
    EncodeProfile profile;

    bool operator==(const OutputTarget&) const = default;
};

} // namespace vl::core
