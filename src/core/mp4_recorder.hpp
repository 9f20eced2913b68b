#pragma once
// One local recording as fragmented MP4: the initialisation segment, then one `moof` + `mdat`
// per group of pictures, each written out when complete, so a crash loses at most the open
// group. Track 1 is H.264 (millisecond timescale), track 2 AAC-LC (sample-rate timescale).
// Owned by one thread; no locks.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "core/annexb.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::core {

struct Mp4Sample {
    std::vector<uint8_t> data; // video: length-prefixed NAL units; audio: raw AAC frame
    uint32_t ts_ms = 0;        // video: relative to the start; audio: pipeline time
    bool sync = false;
};

// What a recording lost to write errors: the file goes on without those fragments.
struct WriteLosses {
    uint64_t fragments = 0;
    uint64_t media_ms = 0; // the media time the lost fragments held
    bool failing = false;  // the last write failed; the next whole one clears it
    bool operator==(const WriteLosses&) const = default;
};

// What the live pipeline records into; Mp4Recorder is the production one.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void set_video_config(ByteView sps, ByteView pps) = 0;
    virtual Status push_video(uint32_t ts_ms, bool keyframe, ByteView access_unit) = 0;
    virtual void push_audio(uint32_t ts_ms, ByteView frame) = 0;
    virtual Status finish() = 0;
    virtual const std::filesystem::path& path() const = 0;
    virtual uint64_t bytes_written() const = 0;
    // False when no frame ever started the file (it was removed; there is no result).
    virtual bool started() const = 0;
    virtual WriteLosses losses() const { return {}; }
};

class Mp4Recorder final : public Recorder {
public:
    static constexpr size_t write_buffer_size = 262144;

    // Creates the parent folders and the file. The file is created exclusively: when the name
    // exists, "-2", "-3" … go before the extension; `path()` is the name actually created.
    static Result<Mp4Recorder> create(const std::filesystem::path& path, uint32_t width, uint32_t height, uint32_t fps,
                                      uint32_t sample_rate, uint16_t channels);

    Mp4Recorder(Mp4Recorder&& other) noexcept;
    Mp4Recorder(const Mp4Recorder&) = delete;
    Mp4Recorder& operator=(const Mp4Recorder&) = delete;
    Mp4Recorder& operator=(Mp4Recorder&&) = delete;
    // Finishes (ignoring errors) and closes; removes the file when the recording never started.
    ~Mp4Recorder() override;

    // SPS and PPS for a start on a keyframe without in-band parameter sets; kept only when
    // both are non-empty.
    void set_video_config(ByteView sps, ByteView pps) override;
    // One Annex-B access unit. Fails only when writing the initialisation segment or the
    // fragment this keyframe closes fails.
    Status push_video(uint32_t ts_ms, bool keyframe, ByteView access_unit) override;
    // One AAC frame, raw or with an ADTS header. Never fails.
    void push_audio(uint32_t ts_ms, ByteView frame) override;
    // Writes the open fragment; with `with_end`, its last video sample lasts until `end_ts`.
    Status flush_fragment(bool with_end, uint32_t end_ts);
    // Writes the open fragment and empties the write buffer. A recording that never started
    // has its (empty) file removed.
    Status finish() override;

    const std::filesystem::path& path() const override { return path_; }
    // Bytes of whole boxes in the file: after a write error, the size it was cut back to.
    uint64_t bytes_written() const override { return bytes_written_; }
    // True once the initialisation segment is written.
    bool started() const override { return started_; }
    WriteLosses losses() const override { return losses_; }

private:
    Mp4Recorder(std::filesystem::path path, UniqueFd fd, uint32_t width, uint32_t height, uint32_t fps,
                uint32_t sample_rate, uint16_t channels);

    Status start(uint32_t ts_ms, ByteView sps, ByteView pps);
    // Buffered writing; `bytes_written_` counts what was handed over.
    Status append(ByteView data);
    Status write_out_buffer();
    // Writes `parts` and the buffer out as one whole unit of the file.
    Status write_whole(std::initializer_list<ByteView> parts);
    // After a failed write: drops the buffer and cuts the file back to its last whole box.
    Error recover_from_write_error(Error error);
    void note_lost_fragment(uint64_t media_ms);
    // The steps of flush_fragment.
    struct TakenTracks {
        bool video = false;
        bool audio = false;
    };
    std::vector<uint32_t> video_durations(bool with_end, uint32_t end_ts) const;
    Status write_fragment(const std::vector<uint32_t>& durations, TakenTracks& taken);
    void remove_if_never_started();

    std::filesystem::path path_;
    UniqueFd fd_;
    std::vector<uint8_t> buffer_;
    std::vector<Mp4Sample> video_samples_;
    std::vector<Mp4Sample> audio_samples_;
    std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> video_config_;
    bool started_ = false;
    std::optional<uint32_t> start_ts_;
    uint64_t video_decode_time_ = 0;
    uint64_t audio_decode_time_ = 0;
    uint64_t bytes_written_ = 0;
    uint64_t whole_size_ = 0; // end of the last whole fragment (or initialisation segment)
    std::optional<Error> broken_; // the file could not be cut back: nothing more is written
    bool removed_ = false;
    WriteLosses losses_;
    uint32_t width_;
    uint32_t height_;
    uint32_t fps_;
    uint32_t sample_rate_;
    uint16_t channels_;
    uint32_t sequence_number_ = 0;
};

// "vintralume-%Y%m%d-%H%M%S.mp4" (local time) in the trimmed `recording_dir`, or in
// `default_recordings_dir()` when it is absent or blank. Creates nothing.
std::filesystem::path recording_path(const std::optional<std::string>& recording_dir,
                                     const Clock& clock = SystemClock::instance());

// "vintralume-studio" in the user's Videos folder (XDG_VIDEOS_DIR, else the XDG_VIDEOS_DIR line
// of user-dirs.dirs, else ~/Videos), else in the home folder, else in the working folder.
// Creates nothing and never fails.
std::filesystem::path default_recordings_dir();

} // namespace vl::core
