#pragma once
// AAC encoder: interleaved 16-bit PCM in, raw AAC-LC frames (no ADTS header) out, 1024
// frames of sound per packet, with millisecond timestamps.

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vl::media {

// One raw AAC frame.
struct AacPacket {
    std::vector<uint8_t> data;
    uint32_t timestamp_ms = 0; // the frame's time in 100 ns / 10000, never negative
};

// What the live pipeline encodes its sound with; AacEncoder is the production one.
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    virtual Result<std::vector<AacPacket>> encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration) = 0;
};

// Owned by the pipeline thread; not copyable.
class AacEncoder final : public AudioEncoder {
public:
    AacEncoder(AacEncoder&&) noexcept;
    AacEncoder& operator=(AacEncoder&&) noexcept;
    ~AacEncoder() override; // drops what the encoder still holds

    // The same as encode_aac.
    Result<std::vector<AacPacket>> encode(std::span<const int16_t> pcm, int64_t pts, int64_t duration) override;

    struct State;

private:
    explicit AacEncoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;

    friend Result<AacEncoder> create_aac_encoder(uint32_t, uint16_t, uint32_t);
    friend Result<std::vector<AacPacket>> encode_aac(AacEncoder&, std::span<const int16_t>, int64_t, int64_t);
};

// Average bytes per second of the encoded sound for a requested bitrate: 12000, 16000,
// 20000 or 24000 (96 to 192 kbit/s).
uint32_t aac_avg_bytes_per_second(uint32_t kbps);

Result<AacEncoder> create_aac_encoder(uint32_t sample_rate, uint16_t channels, uint32_t kbps);

// `samples` are interleaved, channels x frames values; times in 100 ns. Returns every frame
// the encoder has ready (none, one or more).
Result<std::vector<AacPacket>> encode_aac(AacEncoder& encoder, std::span<const int16_t> samples, int64_t time,
                                          int64_t duration);

} // namespace vl::media
