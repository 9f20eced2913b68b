#pragma once
// What real readers (ffprobe, ffmpeg) make of a recorded file.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vl::test {

// Stream facts from ffprobe, keyed "video.codec_name", "audio.sample_rate", "video.nb_read_frames" …
std::map<std::string, std::string> probe_streams(const std::filesystem::path& file);

// What `ffmpeg -v error -xerror -i file -f null -` prints; empty and exit 0 for a clean decode.
// Frames keep their own times (a live stream's frames are not evenly spaced), so the null
// muxer reports decoding problems only.
struct DecodeCheck {
    int exit_code = -1;
    std::string errors;
    bool clean() const { return exit_code == 0 && errors.empty(); }
};
DecodeCheck decode_file(const std::filesystem::path& file);

// The flags ("K_" for a keyframe) of every packet of the file's video stream, in file order.
std::vector<std::string> video_packet_flags(const std::filesystem::path& file);

bool have_media_tools();

} // namespace vl::test
