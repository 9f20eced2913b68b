#pragma once
// The persisted settings and scene model: records, enumerations and built-in defaults.
// The JSON file that holds them is config_file.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl::core {

enum class SourceKind : uint8_t {
    DisplayCapture = 0,
    WindowCapture = 1,
    Camera = 2,
    Image = 3,
    TextOverlay = 4,
    WebOverlay = 5,
};

enum class StreamPlatform : uint8_t {
    VintraLume = 0,
    YouTube = 1,
    Twitch = 2,
    Kick = 3,
    TikTok = 4,
    Instagram = 5,
    Facebook = 6,
    X = 7,
    CustomRtmp = 8,
};

enum class CanvasOrientation : uint8_t {
    Horizontal16x9 = 0,
    Vertical9x16 = 1,
};

enum class Resolution : uint8_t {
    P720 = 0,
    P1080 = 1,
    P1440 = 2,
    P2160 = 3,
};

struct ResolutionSize {
    uint32_t width;
    uint32_t height;
};
ResolutionSize resolution_size(Resolution resolution);

// One layer of a scene; the rectangle is in canvas-normalised units (0..1).
struct SourceItem {
    std::string id;
    std::string name;
    SourceKind kind = SourceKind::DisplayCapture;
    bool visible = true;
    bool locked = false;
    float x = 0.0f;
    float y = 0.0f;
    float w = 1.0f;
    float h = 1.0f;
    std::string text;
    std::string image_path;

    bool operator==(const SourceItem&) const = default;
};

struct Scene {
    std::string id;
    std::string code;
    std::string name;
    std::vector<SourceItem> sources; // drawn first to last

    // A deep copy that shares nothing with this scene.
    Scene clone() const { return *this; }
    bool operator==(const Scene&) const = default;
    // The scene holds a visible source of that kind.
    bool shows(SourceKind kind) const
    {
        for (const SourceItem& source : sources)
            if (source.visible && source.kind == kind)
                return true;
        return false;
    }
};

struct AudioChannel {
    std::string id;
    std::string name;
    float gain_percent = 100.0f;
    bool muted = false;
    // Meter value shown by the mixer (0..1); in memory only, never in the settings file.
    float level = 0.0f;

    // Equality of the persisted fields (the meter is not part of the settings).
    bool operator==(const AudioChannel& other) const
    {
        return id == other.id && name == other.name && gain_percent == other.gain_percent && muted == other.muted;
    }
};

struct StreamDestination {
    std::string id;
    std::string label;
    StreamPlatform platform = StreamPlatform::CustomRtmp;
    std::string ingest_url;
    std::string stream_key; // a secret: stored protected in the settings file
    CanvasOrientation canvas = CanvasOrientation::Horizontal16x9;
    bool enabled = true;

    bool operator==(const StreamDestination&) const = default;
};

struct OutputProfile {
    Resolution resolution = Resolution::P720;
    uint32_t fps = 30;
    uint32_t video_bitrate_kbps = 2500;
    uint32_t audio_bitrate_kbps = 128;
    bool enable_vertical_canvas = false;
    bool record_local_mp4 = false;
    bool adaptive_bitrate = false;
    uint64_t selected_gpu_index = 0;
    uint64_t selected_display_index = 0;
    uint64_t selected_camera_index = 0;
    std::optional<std::string> recording_dir;
    bool auto_update = true;

    bool operator==(const OutputProfile&) const = default;
};

struct StudioConfig {
    uint64_t active_scene_index = 0;
    std::vector<Scene> scenes;
    std::vector<AudioChannel> audio_channels;
    std::vector<StreamDestination> destinations;
    OutputProfile output;

    // The built-in settings.
    static StudioConfig defaults();
    bool operator==(const StudioConfig&) const = default;
};

std::vector<Scene> default_scenes();
std::vector<AudioChannel> default_audio_channels();
std::vector<StreamDestination> default_destinations();

} // namespace vl::core
