#pragma once
// The records the studio and the live pipeline exchange: the settings it starts with, the
// commands it takes and the status it publishes.

#include "core/multistream.hpp"
#include "core/output_target.hpp"
#include "platform/inventory.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vl::media {

struct PipelineSettings {
    std::vector<core::OutputTarget> primary;
    std::vector<core::OutputTarget> secondary;
    std::optional<std::filesystem::path> recording_path;
    std::optional<core::EncodeProfile> secondary_profile;
    core::EncodeProfile primary_profile;
    bool adaptive_bitrate = false;
    uint8_t preferred_vendor = platform::no_vendor_preference; // a GpuVendor code; 255 for none
};

struct StartRecording {
    std::filesystem::path path;
};
struct StopRecording {};
struct StartStreaming {
    std::vector<core::OutputTarget> primary;
    std::vector<core::OutputTarget> secondary;
    std::optional<core::EncodeProfile> secondary_profile;
    uint32_t video_kbps = 0;
    bool adaptive_bitrate = false;
};
struct StopStreaming {};
using PipelineCommand = std::variant<StartRecording, StopRecording, StartStreaming, StopStreaming>;

struct PipelineState {
    enum class Kind : uint8_t { Connecting, Running, Failed, Stopped };
    Kind kind = Kind::Stopped;
    std::string error; // Failed
    bool operator==(const PipelineState&) const = default;
};

struct RecordingResult {
    std::string path;
    uint64_t file_size = 0;
    // Fragments the file lacks because they could not be written, and the media time they held.
    uint64_t lost_fragments = 0;
    uint64_t lost_ms = 0;
    bool operator==(const RecordingResult&) const = default;
};

struct PipelineStatus {
    std::string encoder_name;
    std::vector<core::DestinationStatus> destinations;
    std::optional<std::string> recording_path;
    std::optional<RecordingResult> last_recording;
    PipelineState state;
    uint64_t bytes_sent = 0;
    uint64_t video_frames = 0;
    uint64_t audio_frames = 0;
    uint64_t recording_bytes = 0;
    uint32_t total_kbps = 0;
    float output_fps = 0.0f;
    uint32_t video_kbps = 0;
    bool hardware_encoder = false;
    bool secondary_active = false;
    bool streaming = false;
    bool recording = false;
    bool abr_reduced = false;
    // Failures the loop survives: a StartRecording whose file could not be opened, and a portrait
    // encoder that could not open at StartStreaming. Each holds the outermost error text until
    // the next start of its kind succeeds; its counter goes up with every such failure, so a
    // start that fails like the one before is still told apart.
    std::optional<std::string> recording_error;
    uint64_t recording_failures = 0;
    std::optional<std::string> portrait_error;
    uint64_t portrait_failures = 0;
    // Writing the running recording: 1 for the pipeline's first recording, then one more per
    // recording opened; the losses below belong to that recording and start from nothing.
    uint64_t recording_serial = 0;
    uint64_t recording_lost_fragments = 0;
    uint64_t recording_lost_ms = 0;
    std::optional<std::string> recording_write_error; // the first write error's text
    bool recording_write_failing = false;             // the last write failed
};

} // namespace vl::media
