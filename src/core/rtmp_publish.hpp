#pragma once
// RTMP publishing: the command sequence that turns a connection into a live publish, the
// stream metadata, the audio and video messages and the orderly end of a session.

#include "core/output_target.hpp"
#include "core/rtmp.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vl::core {

// Opens, handshakes, connects, creates the stream, publishes and sends the metadata and the
// AAC sequence header; the first failing step closes everything and returns its error.
Result<RtmpClient> connect_and_publish(const RtmpTarget& target, const EncodeProfile& profile,
                                       const RtmpOptions& options = {});

// Steps of connect_and_publish, each usable on its own.
Status send_connect(RtmpClient& client, const RtmpTarget& target);
Status send_rtmp_command(RtmpClient& client, std::string_view name, double transaction,
                         std::optional<std::string_view> stream_key);
Result<std::optional<double>> wait_command_result(RtmpClient& client, double transaction, std::string_view name);
Status send_publish(RtmpClient& client, std::string_view stream_key);
Status wait_publish_start(RtmpClient& client);
Status send_metadata(RtmpClient& client, const EncodeProfile& profile);

// True when a message went out, false when the frame was skipped.
Result<bool> send_audio_frame(RtmpClient& client, uint32_t timestamp_ms, std::span<const uint8_t> frame);
Result<bool> send_video_frame(RtmpClient& client, uint32_t timestamp_ms, bool keyframe,
                              std::span<const uint8_t> access_unit);

// Sends deleteStream; never fails.
void close_rtmp(RtmpClient& client);

} // namespace vl::core
