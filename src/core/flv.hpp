#pragma once
// FLV tag bodies for H.264 and AAC, shared by RTMP publishing and the MP4 recorder.
// Pure functions: no state, no error values; absent where nothing can be built.

#include "core/annexb.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vl::core {

// Video tag body (AVC NALU packet) of one access unit. SPS, PPS, access-unit delimiters and
// empty units are left out; absent when nothing is left. A kept IDR slice makes it a key frame.
std::optional<std::vector<uint8_t>> flv_avc_nalu_body(const std::vector<ByteView>& units, bool keyframe,
                                                      int32_t composition_time_ms);

// Video tag body carrying the AVCDecoderConfigurationRecord; absent for an SPS shorter than
// 4 bytes or an empty PPS.
std::optional<std::vector<uint8_t>> avc_sequence_header(ByteView sps, ByteView pps);

// Audio tag body carrying the AAC-LC AudioSpecificConfig (bytes 2 and 3): always 4 bytes.
std::vector<uint8_t> aac_sequence_header(uint32_t sample_rate, uint16_t channels);

// The raw AAC frame inside `frame`: an ADTS header (7 bytes, or 9 with CRC) is cut off when a
// frame of at least 8 bytes starts with its signature; other frames pass whole. Absent for an
// empty frame and for an ADTS frame no longer than its header: such frames are dropped.
std::optional<ByteView> strip_adts(ByteView frame);

} // namespace vl::core
