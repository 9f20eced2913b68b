#pragma once
// One call per pipeline command, for the tests that steer a pipeline directly (the studio
// sends its commands through its pipeline driver).

#include "media/streamer.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace vl::media {

inline void send_start_recording(PipelineHandle& handle, std::filesystem::path path)
{
    handle.send(StartRecording {std::move(path)});
}
inline void send_stop_recording(PipelineHandle& handle) { handle.send(StopRecording {}); }
inline void send_start_streaming(PipelineHandle& handle, std::vector<core::OutputTarget> primary,
                                 std::vector<core::OutputTarget> secondary,
                                 std::optional<core::EncodeProfile> secondary_profile, uint32_t video_kbps,
                                 bool adaptive_bitrate)
{
    handle.send(StartStreaming {std::move(primary), std::move(secondary), std::move(secondary_profile), video_kbps,
                                adaptive_bitrate});
}
inline void send_stop_streaming(PipelineHandle& handle) { handle.send(StopStreaming {}); }

} // namespace vl::media
