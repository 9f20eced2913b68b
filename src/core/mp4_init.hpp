#pragma once
// The head of every recording: `ftyp` and a `moov` with an H.264 track (1) and an AAC-LC
// track (2), empty sample tables and track-extends defaults. The layout is fixed byte for byte:
// 1086 + SPS + PPS bytes in all.

#include "base/error.hpp"
#include "core/annexb.hpp"

#include <cstdint>
#include <vector>

namespace vl::core {

// A box: 32-bit size (payload + 8), four-letter type, payload.
std::vector<uint8_t> write_box(const char (&type)[5], ByteView payload);
// A full box: the payload preceded by the version byte and 24 bits of flags.
std::vector<uint8_t> write_full_box(const char (&type)[5], uint8_t version, uint32_t flags, ByteView payload);

// `stts`, `stsc`, `stsz` and `stco` without entries: 68 bytes.
std::vector<uint8_t> empty_sample_tables();

std::vector<uint8_t> build_ftyp();
std::vector<uint8_t> build_moov(uint32_t width, uint32_t height, uint32_t sample_rate, uint16_t channels, ByteView sps,
                                ByteView pps);

// `ftyp` then `moov`, for the canvas size, the audio format and the SPS and PPS chosen for the
// start of a recording.
std::vector<uint8_t> build_init_segment(uint32_t width, uint32_t height, uint32_t sample_rate, uint16_t channels,
                                        ByteView sps, ByteView pps);

// Box field appenders shared with the fragment boxes (integers: base/big_endian.hpp).
namespace box {
void put_type(std::vector<uint8_t>& out, const char (&type)[5]);
void put_bytes(std::vector<uint8_t>& out, ByteView bytes);
void put_zeros(std::vector<uint8_t>& out, size_t count);
} // namespace box

} // namespace vl::core
