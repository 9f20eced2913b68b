#pragma once
// What one publishing output carries from the studio through the pipeline to its publisher.

#include "core/rtmp_target.hpp"

#include <cstdint>
#include <string>

namespace vl::core {

// The stream parameters of one canvas.
struct EncodeProfile {
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 30;
    uint32_t video_kbps = 2500;
    uint32_t audio_kbps = 128;
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
    bool operator==(const EncodeProfile&) const = default;
};

struct OutputTarget {
    std::string id;
    std::string label;
    RtmpTarget target;
    EncodeProfile profile;
};

} // namespace vl::core
