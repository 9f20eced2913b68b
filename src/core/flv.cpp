/*
 * Packs H.264 units and AAC frames into the byte layouts of FLV tags. The two sequence headers
 * describe the streams to a decoder, and flv_avc_nalu_body then builds the packet of each access
 * unit, with length prefixes of the size that avc_sequence_header announces. strip_adts cuts AAC
 * input down to the raw frame. The functions share no state.
 */
#include "core/flv.hpp"

#include "base/big_endian.hpp"

#include <algorithm>

namespace vl::core {

namespace {

uint8_t sampling_frequency_index(uint32_t sample_rate)
{
    switch (sample_rate) {
    case 96000: return 0;
    case 88200: return 1;
    case 64000: return 2;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    case 8000: return 11;
    default: return 3; // 48000 and every rate not listed
    }
}

} // namespace

std::optional<std::vector<uint8_t>> flv_avc_nalu_body(const std::vector<ByteView>& units, bool keyframe,
                                                      int32_t composition_time_ms)
{
    // The first pass adds up sizes and looks for an IDR slice, since the frame-type byte goes out
    // before the units. Kept units of 10 and 20 bytes give 14 + 24 = 38, so 43 bytes are reserved.
    size_t payload = 0;
    bool has_idr = false;
    for (ByteView unit : units) {
        if (!belongs_in_sample(unit))
            continue;
        payload += unit.size() + 4;
        has_idr = has_idr || nal_type(unit) == nal_idr;
    }
    if (payload == 0)
        return std::nullopt;

    std::vector<uint8_t> body;
    body.reserve(5 + payload);
    body.push_back(keyframe || has_idr ? 0x17 : 0x27);
    body.push_back(0x01);
    // Signed 24-bit; -8,388,608 is left out on purpose.
    int32_t cts = std::clamp<int32_t>(composition_time_ms, -8'388'607, 8'388'607);
    // The cast keeps two's complement: -1 becomes 0xFFFFFFFF, whose low 24 bits are FF FF FF.
    uint32_t cts_bits = static_cast<uint32_t>(cts);
    put_be24(body, cts_bits);
    for (ByteView unit : units) {
        if (!belongs_in_sample(unit))
            continue;
        put_be32(body, static_cast<uint32_t>(unit.size()));
        body.insert(body.end(), unit.begin(), unit.end());
    }
    return body;
}

std::optional<std::vector<uint8_t>> avc_sequence_header(ByteView sps, ByteView pps)
{
    if (sps.size() < 4 || pps.empty())
        return std::nullopt;
    std::vector<uint8_t> body;
    body.reserve(16 + sps.size() + pps.size());
    // sps[0] is the NAL header; the next three bytes are profile, compatibility and level. 0xFF
    // announces four-byte unit lengths and 0xE1 a single SPS.
    body.insert(body.end(), {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1});
    put_be16(body, static_cast<uint16_t>(sps.size()));
    body.insert(body.end(), sps.begin(), sps.end());
    body.push_back(0x01);
    put_be16(body, static_cast<uint16_t>(pps.size()));
    body.insert(body.end(), pps.begin(), pps.end());
    return body;
}

std::vector<uint8_t> aac_sequence_header(uint32_t sample_rate, uint16_t channels)
{
    uint8_t index = sampling_frequency_index(sample_rate);
    uint8_t channel_configuration = channels <= 1 ? 1 : 2;
    // The index straddles both bytes: 44100 Hz stereo (index 4) gives 0x12 0x10, 48000 Hz stereo
    // (index 3) gives 0x11 0x90.
    return {0xAF, 0x00, static_cast<uint8_t>(0x10 | (index >> 1)),
            static_cast<uint8_t>(((index & 1) << 7) | (channel_configuration << 3))};
}

std::optional<ByteView> strip_adts(ByteView frame)
{
    if (frame.empty())
        return std::nullopt;
    if (frame.size() < 8 || frame[0] != 0xFF || frame[1] < 0xF0)
        return frame;
    // A set low bit means that no CRC follows. The result is a view into the caller's bytes, not a
    // copy.
    size_t header = (frame[1] & 1) ? 7 : 9;
    if (frame.size() <= header)
        return std::nullopt;
    return frame.subspan(header);
}

} // namespace vl::core
