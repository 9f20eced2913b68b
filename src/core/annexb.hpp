#pragma once
// Annex-B H.264 byte streams: cutting an access unit into its NAL units.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vl::core {

using ByteView = std::span<const uint8_t>;

// NAL unit types (low five bits of the header byte) that the publishers and the recorder look at.
inline constexpr uint8_t nal_idr = 5;
inline constexpr uint8_t nal_sps = 7;
inline constexpr uint8_t nal_pps = 8;
inline constexpr uint8_t nal_aud = 9;

// Type of a non-empty NAL unit.
inline uint8_t nal_type(ByteView unit) { return unit[0] & 0x1F; }

// The last SPS and the last PPS of an access unit's units, as views into them.
struct ParameterSetViews {
    std::optional<ByteView> sps;
    std::optional<ByteView> pps;
    bool both() const { return sps && pps; }
};
ParameterSetViews last_parameter_sets(std::span<const ByteView> units);

// Whether a NAL unit is part of the coded picture that goes into an FLV NALU packet or an MP4
// sample: not empty, and neither a parameter set nor an access unit delimiter.
bool belongs_in_sample(ByteView unit);

// The NAL units of `stream` in order, as views into it (the caller keeps `stream` alive).
// Bytes before the first start code are dropped; input without any start code is one unit.
std::vector<ByteView> split_annexb(ByteView stream);

} // namespace vl::core
