#pragma once
// Real encoded media for tests: H.264 (libx264) and AAC-LC made by ffmpeg at first use, cached
// in a temporary folder for the life of the test process.
//
// The video has no B-frames (decode order = presentation order), a fixed group of pictures and
// SPS + PPS in band before every IDR. Each access unit keeps its Annex-B bytes as ffmpeg wrote
// them (start codes included). The audio is stereo (440 Hz left, 660 Hz right) in ADTS frames.
// If ffmpeg fails, the failure is reported to the running test and the clip has no units.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {

struct VideoAccessUnit {
    std::vector<uint8_t> data; // Annex-B
    uint32_t ts_ms = 0;        // frame index × 1000 / fps, rounded down
    bool keyframe = false;     // holds an IDR slice
};

struct H264ClipSpec {
    uint32_t width = 640;
    uint32_t height = 360;
    uint32_t fps = 30;
    uint32_t seconds = 3;
    uint32_t gop = 30; // frames from one IDR to the next
};

struct H264Clip {
    H264ClipSpec spec;
    std::filesystem::path path; // the raw .h264 stream
    std::vector<VideoAccessUnit> units;
};

struct AdtsFrame {
    std::vector<uint8_t> data; // 7-byte ADTS header + raw AAC frame
    uint32_t ts_ms = 0;        // frame index × 1024 × 1000 / sample rate, rounded down
};

struct AacClip {
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
    uint32_t seconds = 0;
    std::filesystem::path path; // the .aac (ADTS) file
    std::vector<AdtsFrame> frames;
};

// Made once per process and spec; later calls return the same clip.
const H264Clip& h264_clip(const H264ClipSpec& spec = {});
// AAC-LC, 48 kHz stereo, 128 kbps.
const AacClip& aac_clip(uint32_t seconds = 3);

// Splits a raw H.264 Annex-B stream into access units (a new unit starts at a parameter set,
// SEI or delimiter after a slice, or at a slice whose first macroblock is 0).
std::vector<VideoAccessUnit> split_access_units(const std::string& stream, uint32_t fps);
// Splits an ADTS stream into its frames.
std::vector<AdtsFrame> split_adts_frames(const std::string& stream, uint32_t sample_rate);

} // namespace vl::test
