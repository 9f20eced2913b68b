#pragma once
// Annex-B H.264 byte streams: cutting an access unit into its NAL units.

#include <cstdint>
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

// The NAL units of `stream` in order, as views into it (the caller keeps `stream` alive).
// Bytes before the first start code are dropped; input without any start code is one unit.
std::vector<ByteView> split_annexb(ByteView stream);

} // namespace vl::core
