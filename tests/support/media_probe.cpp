/*
 * Runs ffprobe and ffmpeg through run_command() and turns what they print into values a test can
 * compare. The two ffprobe readers parse its text line by line, into a map of stream facts or a
 * list of packet flags. decode_file() keeps ffmpeg's exit code together with its messages.
 */
#include "support/media_probe.hpp"

#include "support/process.hpp"

#include <sstream>

namespace vl::test {

std::map<std::string, std::string> probe_streams(const std::filesystem::path& file)
{
    std::string out;
    run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                 "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_frames,r_frame_rate", "-of",
                 "default=noprint_wrappers=1", file.string()},
                &out);
    std::map<std::string, std::string> facts;
    std::istringstream lines(out);
    std::string line, kind;
    // Holds one stream's pairs until its kind is known, since ffprobe prints codec_name before
    // codec_type. For "codec_name=h264" then "codec_type=video", the flush stores
    // "video.codec_name" = "h264". The next codec_name closes the block, and the flush after the
    // loop stores the last one.
    std::vector<std::pair<std::string, std::string>> block;
    auto flush = [&] {
        // Two streams of the same kind share keys, so the later one overwrites the earlier.
        for (auto& [k, v] : block)
            facts[kind + "." + k] = v;
        block.clear();
    };
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name" && !block.empty()) {
            flush();
            kind.clear();
        }
        if (key == "codec_type")
            kind = value;
        block.emplace_back(key, value);
    }
    flush();
    return facts;
}

DecodeCheck decode_file(const std::filesystem::path& file)
{
    DecodeCheck check;
    check.exit_code =
        run_command({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-fps_mode", "passthrough",
                     "-enc_time_base", "-1", "-f", "null", "-"},
                    &check.errors);
    return check;
}

std::vector<std::string> video_packet_flags(const std::filesystem::path& file)
{
    std::string out;
    run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0",
                 file.string()},
                &out);
    std::vector<std::string> flags;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            flags.push_back(line);
    return flags;
}

bool have_media_tools() { return have_program("ffmpeg") && have_program("ffprobe"); }

} // namespace vl::test
