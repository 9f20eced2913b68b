/*
 * Makes short H.264 and AAC test clips with ffmpeg and cuts them into timed units that tests can
 * send one by one. A request first looks in a cache keyed by the clip's parameters; on a miss it
 * encodes into a temporary folder, reads the file back and splits it. One lock is held throughout,
 * so threads asking for the same clip get a single encode.
 */
#include "support/media_fixtures.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace vl::test {

namespace {

// Guards both clip maps. The returned references stay valid after unlocking, because each clip
// lives behind its own pointer and is not erased while the program runs.
std::mutex cache_mutex;

// The cache folder; only the process that made it removes it (forked children share it).
const std::filesystem::path& cache_dir()
{
    struct Owned {
        pid_t owner = getpid();
        std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
        ~Owned()
        {
            // In a forked child the pointer is let go without running the TempDir destructor, so
            // the folder stays for the parent.
            if (getpid() != owner)
                (void)dir.release();
        }
    };
    static Owned owned;
    return owned.dir->path();
}

bool run_ffmpeg(std::vector<std::string> args, const std::filesystem::path& out)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    std::string log;
    int rc = run_command(argv, &log);
    // Both the exit code and the file are checked, and a failure is recorded in the running test
    // along with ffmpeg's log.
    if (rc != 0 || !std::filesystem::exists(out)) {
        ADD_FAILURE() << "ffmpeg failed (" << rc << ") making " << out << ": " << log;
        return false;
    }
    return true;
}

struct NalPosition {
    size_t code_begin; // first byte of the start code
    size_t begin;      // NAL header byte
};

std::vector<NalPosition> nal_positions(const std::string& s)
{
    std::vector<NalPosition> out;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before the three-byte start code belongs to it: in 00 00 00 01 67, code_begin
            // is 0 and begin is 4.
            size_t code_begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            out.push_back({code_begin, i + 3});
            i += 2;
        }
    }
    return out;
}

} // namespace

std::vector<VideoAccessUnit> split_access_units(const std::string& stream, uint32_t fps)
{
    std::vector<VideoAccessUnit> units;
    auto nals = nal_positions(stream);
    size_t unit_begin = std::string::npos;
    bool has_slice = false;
    bool has_idr = false;
    auto close_unit = [&](size_t end) {
        // Parameter sets with no slice after them do not make a unit.
        if (unit_begin == std::string::npos || !has_slice)
            return;
        VideoAccessUnit unit;
        unit.data.assign(stream.begin() + static_cast<ptrdiff_t>(unit_begin), stream.begin() + static_cast<ptrdiff_t>(end));
        // Computed from the index, so rounding does not add up: at 30 fps the times are 0, 33, 66
        // and 100 ms.
        unit.ts_ms = static_cast<uint32_t>(uint64_t(units.size()) * 1000 / fps);
        unit.keyframe = has_idr;
        units.push_back(std::move(unit));
    };
    for (const auto& nal : nals) {
        if (nal.begin >= stream.size())
            continue;
        // The low five bits are the NAL type: 1 and 5 are slices, 5 being IDR; 6 to 9 are SEI,
        // SPS, PPS and the access unit delimiter.
        uint8_t type = static_cast<uint8_t>(stream[nal.begin]) & 0x1F;
        bool slice = type == 1 || type == 5;
        // The slice header begins with first_mb_in_slice in Exp-Golomb code, where zero is a
        // single 1 bit. A set top bit therefore marks the first slice of a picture.
        bool first_slice = slice && nal.begin + 1 < stream.size() && (static_cast<uint8_t>(stream[nal.begin + 1]) & 0x80);
        bool starts_unit = first_slice || type == 6 || type == 7 || type == 8 || type == 9;
        // For SPS, PPS, IDR, P, the unit opens at the SPS, and the P slice closes it, since a
        // slice has been seen by then. Further slices of the same picture stay in the unit.
        if (unit_begin == std::string::npos || (has_slice && starts_unit)) {
            close_unit(nal.code_begin);
            unit_begin = nal.code_begin;
            has_slice = false;
            has_idr = false;
        }
        has_slice = has_slice || slice;
        has_idr = has_idr || type == 5;
    }
    close_unit(stream.size());
    return units;
}

std::vector<AdtsFrame> split_adts_frames(const std::string& stream, uint32_t sample_rate)
{
    std::vector<AdtsFrame> frames;
    size_t pos = 0;
    while (pos + 7 <= stream.size()) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(stream[pos + i]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0)
            break;
        // The 13-bit length includes the header: bytes 3 to 5 of 0x80, 0x2E, 0x7F give 0 + 368 + 3
        // = 371.
        size_t length = (size_t(b(3) & 3) << 11) | (size_t(b(4)) << 3) | (b(5) >> 5);
        if (length < 7 || pos + length > stream.size())
            break;
        AdtsFrame frame;
        frame.data.assign(stream.begin() + static_cast<ptrdiff_t>(pos), stream.begin() + static_cast<ptrdiff_t>(pos + length));
        // An AAC frame holds 1024 samples, so at 48000 Hz the times are 0, 21 and 42 ms.
        frame.ts_ms = static_cast<uint32_t>(uint64_t(frames.size()) * 1024 * 1000 / sample_rate);
        frames.push_back(std::move(frame));
        pos += length;
    }
    return frames;
}

const H264Clip& h264_clip(const H264ClipSpec& spec)
{
    std::lock_guard lock(cache_mutex);
    static std::map<std::string, std::unique_ptr<H264Clip>> clips;
    std::string key = std::to_string(spec.width) + "x" + std::to_string(spec.height) + "-" + std::to_string(spec.fps) +
                      "fps-" + std::to_string(spec.seconds) + "s-g" + std::to_string(spec.gop);
    auto& slot = clips[key];
    if (slot)
        return *slot;
    // The slot is filled before encoding, so a failed clip stays cached with no units and ffmpeg
    // is not run for it again.
    slot = std::make_unique<H264Clip>();
    slot->spec = spec;
    slot->path = cache_dir() / ("video-" + key + ".h264");
    std::string gop = std::to_string(spec.gop);
    // Without B-frames, stream order is display order, which the index-based times rely on.
    // Repeated headers let decoding start at any keyframe.
    bool ok = run_ffmpeg({"-f", "lavfi", "-i",
                          "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                              ":rate=" + std::to_string(spec.fps),
                          "-t", std::to_string(spec.seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                          "yuv420p", "-bf", "0", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0", "-x264-params",
                          "repeat-headers=1:scenecut=0", "-f", "h264"},
                         slot->path);
    if (ok)
        slot->units = split_access_units(read_file(slot->path), spec.fps);
    return *slot;
}

const AacClip& aac_clip(uint32_t seconds)
{
    std::lock_guard lock(cache_mutex);
    static std::map<uint32_t, std::unique_ptr<AacClip>> clips;
    auto& slot = clips[seconds];
    if (slot)
        return *slot;
    slot = std::make_unique<AacClip>();
    slot->seconds = seconds;
    slot->path = cache_dir() / ("audio-" + std::to_string(seconds) + "s.aac");
    bool ok = run_ffmpeg({"-f", "lavfi", "-i", "aevalsrc=sin(440*2*PI*t)|sin(660*2*PI*t):s=48000", "-t",
                          std::to_string(seconds), "-c:a", "aac", "-b:a", "128k", "-f", "adts"},
                         slot->path);
    if (ok)
        slot->frames = split_adts_frames(read_file(slot->path), slot->sample_rate);
    return *slot;
}

} // namespace vl::test
