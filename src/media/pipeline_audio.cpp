// Audio: packets of 1024 stereo frames at 48 kHz, paced by their own counter rather than by the
// clock, so their timestamps never drift; a late loop catches up a few packets per pass.

#include "media/pipeline_loop.hpp"

namespace vl::media::detail {

namespace {

constexpr int64_t audio_packet_duration = 213'333; // 1024 frames at 48 kHz in 100 ns
constexpr int max_audio_packets_per_pass = 8;

} // namespace

// n x 1024 x 10^9 / 48000 ns = n x 64,000,000 / 3: exact, and no overflow in 64 bits.
uint64_t Pipeline::next_audio_due() const { return audio_packets_ * 64'000'000ull / 3 + 25'000'000ull; }

Result<bool> Pipeline::audio_step()
{
    uint64_t elapsed = elapsed_ns(start_, clock_.now());
    bool worked = false;
    for (int i = 0; i < max_audio_packets_per_pass; ++i) {
        if (elapsed < next_audio_due())
            break;
        std::vector<int16_t> pcm = platform::mix_audio(*bus_, 1024);
        int64_t pts = static_cast<int64_t>(audio_packets_ * 640'000ull / 3);
        auto packets = VL_TRY(audio_encoder_->encode(pcm, pts, audio_packet_duration));
        ++audio_packets_;
        worked = true;
        for (auto& packet : packets) {
            if (recorder_)
                recorder_->push_audio(packet.timestamp_ms, packet.data);
            auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(packet.data));
            if (main_set_)
                main_set_->send_audio(packet.timestamp_ms, shared);
            if (portrait_set_)
                portrait_set_->send_audio(packet.timestamp_ms, shared);
            ++audio_frames_;
        }
    }
    return worked;
}

} // namespace vl::media::detail
