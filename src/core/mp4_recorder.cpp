/*
 * Packs H.264 access units and AAC frames into a fragmented MP4 that is written to disk while the
 * recording runs. Mp4Recorder::create opens a new file; push_video and push_audio queue samples,
 * and the first usable keyframe makes start write the initialisation segment. From then on each
 * later keyframe makes flush_fragment turn both queues into one moof and mdat pair, and finish
 * writes what is left. Bytes pass through append and a shared buffer, while whole_size_ remembers
 * where the last complete box ends, so a failed write can be cut back to that point. Video time is
 * counted in milliseconds and audio time in samples.
 */
#include "core/mp4_recorder.hpp"

#include "base/big_endian.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/flv.hpp"
#include "core/mp4_init.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::core {

using namespace box;

namespace {

// A longer gap between two frames is written as 10 seconds; the last sample of a fragment closed
// by a keyframe can make up the difference, see video_durations.
constexpr uint32_t max_sample_duration_ms = 10000;
// An AAC-LC frame holds 1024 samples per channel, so at 48000 Hz one frame lasts about 21.3 ms.
constexpr uint32_t audio_frame_samples = 1024;
// Audio kept while no keyframe has come yet: at 48000 Hz, 64 frames are about 1.37 seconds.
constexpr size_t max_waiting_audio_frames = 64;
// Audio this close before the first video frame still belongs to the recording.
constexpr uint32_t audio_lead_ms = 11;

// Clamps instead of wrapping: a timestamp near the 32-bit limit would otherwise wrap to a small
// number and look older than the start, and its audio would be dropped.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Where one track's samples lie in the fragment. The offset counts from the first byte of the
// moof, as the tfhd flag 0x020000 declares.
struct TrackRun {
    uint32_t track_id;
    uint64_t base_decode_time;
    uint32_t data_offset;
};

// The entries must already have the layout that trun_flags announces: 0x000701 means duration,
// size and flags per sample (12 bytes), 0x000301 duration and size (8 bytes); the low bit stands
// for the data offset. The decode time takes 64 bits, hence version 1 of tfdt.
std::vector<uint8_t> build_traf(const TrackRun& run, uint32_t trun_flags, ByteView entries, uint32_t count)
{
    std::vector<uint8_t> tfhd;
    put_be32(tfhd, run.track_id);
    std::vector<uint8_t> tfdt;
    put_be64(tfdt, run.base_decode_time);
    std::vector<uint8_t> trun;
    put_be32(trun, count);
    put_be32(trun, run.data_offset);
    put_bytes(trun, entries);
    std::vector<uint8_t> traf;
    put_bytes(traf, write_full_box("tfhd", 0, 0x020000, tfhd));
    put_bytes(traf, write_full_box("tfdt", 1, 0, tfdt));
    put_bytes(traf, write_full_box("trun", 0, trun_flags, trun));
    return write_box("traf", traf);
}

// Borrows the queues by reference, so they must stay untouched until the last build_moof call that
// uses it.
struct FragmentLayout {
    uint32_t sequence_number;
    const std::vector<Mp4Sample>& video;
    const std::vector<uint32_t>& video_durations;
    uint64_t video_decode_time;
    const std::vector<Mp4Sample>& audio;
    uint64_t audio_decode_time;
};

// The offsets fill fixed 32-bit fields, so the size of the result does not depend on their values;
// write_fragment uses this to measure first and fill in later. A track without samples gets no
// traf.
std::vector<uint8_t> build_moof(const FragmentLayout& f, uint32_t video_offset, uint32_t audio_offset)
{
    std::vector<uint8_t> mfhd;
    put_be32(mfhd, f.sequence_number);
    std::vector<uint8_t> moof = write_full_box("mfhd", 0, 0, mfhd);
    if (!f.video.empty()) {
        std::vector<uint8_t> entries;
        entries.reserve(f.video.size() * 12);
        for (size_t i = 0; i < f.video.size(); ++i) {
            put_be32(entries, f.video_durations[i]);
            put_be32(entries, static_cast<uint32_t>(f.video[i].data.size()));
            // A sync sample depends on no other; the second value marks a sample that depends on
            // others and is no entry point for seeking.
            put_be32(entries, f.video[i].sync ? 0x02000000 : 0x01010000);
        }
        put_bytes(moof, build_traf({1, f.video_decode_time, video_offset}, 0x000701, entries,
                                   static_cast<uint32_t>(f.video.size())));
    }
    if (!f.audio.empty()) {
        std::vector<uint8_t> entries;
        entries.reserve(f.audio.size() * 8);
        for (const auto& frame : f.audio) {
            put_be32(entries, audio_frame_samples);
            put_be32(entries, static_cast<uint32_t>(frame.data.size()));
        }
        put_bytes(moof, build_traf({2, f.audio_decode_time, audio_offset}, 0x000301, entries,
                                   static_cast<uint32_t>(f.audio.size())));
    }
    return write_box("moof", moof);
}

} // namespace

Result<Mp4Recorder> Mp4Recorder::create(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                        uint32_t fps, uint32_t sample_rate, uint16_t channels)
{
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail(Error::os("mkdir", ec.value()).context(fmt::format("No se pudo crear carpeta {}", parent.string())));
    }
    // Names have one-second resolution: never truncate an earlier recording, take the next
    // free "-N" name instead.
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (unsigned n = 1;; ++n) {
        std::filesystem::path candidate = n == 1 ? path : parent / fmt::format("{}-{}{}", stem, n, extension);
        // O_EXCL makes the check for an existing file and the creation one step, so two recorders
        // cannot end up with the same name. If "a.mp4" is taken, "a-2.mp4" is tried next.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            return Mp4Recorder(candidate, UniqueFd(fd), width, height, fps, sample_rate, channels);
        int e = errno;
        if (e == EINTR) {
            // Cancels the loop's increment so the same name is tried again; from 1 the counter
            // goes to 0 and back to 1.
            --n;
            continue;
        }
        // Only a taken name leads to another try, up to the suffix 10000; any other error would
        // repeat for each name.
        if (e != EEXIST || n >= 10000)
            return fail(Error::os("open", e).context(fmt::format("No se pudo crear grabacion {}", candidate.string())));
    }
}

// The lower limits on fps and sample rate also keep the divisions in video_durations and
// flush_fragment away from zero.
Mp4Recorder::Mp4Recorder(std::filesystem::path path, UniqueFd fd, uint32_t width, uint32_t height, uint32_t fps,
                         uint32_t sample_rate, uint16_t channels)
    : path_(std::move(path))
    , fd_(std::move(fd))
    , width_(width)
    , height_(height)
    , fps_(fps == 0 ? 1 : fps)
    , sample_rate_(std::max<uint32_t>(sample_rate, 8000))
    , channels_(channels == 0 ? 1 : std::min<uint16_t>(channels, 2))
{
    buffer_.reserve(write_buffer_size);
    video_samples_.reserve(64);
    audio_samples_.reserve(128);
}

// Plain values are copied, so the source may still say it has started; the destructor's test of
// fd_ is what must keep it from finishing the same file.
Mp4Recorder::Mp4Recorder(Mp4Recorder&& other) noexcept
    : path_(std::move(other.path_))
    , fd_(std::move(other.fd_))
    , buffer_(std::move(other.buffer_))
    , video_samples_(std::move(other.video_samples_))
    , audio_samples_(std::move(other.audio_samples_))
    , video_config_(std::move(other.video_config_))
    , started_(other.started_)
    , start_ts_(other.start_ts_)
    , video_decode_time_(other.video_decode_time_)
    , audio_decode_time_(other.audio_decode_time_)
    , bytes_written_(other.bytes_written_)
    , whole_size_(other.whole_size_)
    , broken_(std::move(other.broken_))
    , removed_(other.removed_)
    , losses_(other.losses_)
    , width_(other.width_)
    , height_(other.height_)
    , fps_(other.fps_)
    , sample_rate_(other.sample_rate_)
    , channels_(other.channels_)
    , sequence_number_(other.sequence_number_)
{
}

// An error from this last write is dropped, so a caller who wants to know of it calls finish
// first. Running finish a second time is harmless: the queues are empty by then, or removed_ is
// set.
Mp4Recorder::~Mp4Recorder()
{
    if (fd_)
        (void)finish();
}

// Half a pair is ignored, which leaves an earlier complete pair in place.
void Mp4Recorder::set_video_config(ByteView sps, ByteView pps)
{
    if (sps.empty() || pps.empty())
        return;
    video_config_.emplace(std::vector<uint8_t>(sps.begin(), sps.end()), std::vector<uint8_t>(pps.begin(), pps.end()));
}

// The state changes only once the whole segment is written. After a failure started_ stays false,
// so a later keyframe can try again unless the file is broken.
Status Mp4Recorder::start(uint32_t ts_ms, ByteView sps, ByteView pps)
{
    VL_TRY(write_whole({build_init_segment(width_, height_, sample_rate_, channels_, sps, pps)}));
    started_ = true;
    start_ts_ = ts_ms;
    video_decode_time_ = 0;
    audio_decode_time_ = 0;
    // With a start at 1000, a frame at 989 stays and one at 988 goes. Timestamps serve only to
    // select audio: in the file the frames follow one another without gaps from time 0.
    std::erase_if(audio_samples_,
                  [&](const Mp4Sample& frame) { return saturating_add(frame.ts_ms, audio_lead_ms) < ts_ms; });
    return {};
}

// An error tells of the initialisation segment or of the fragment this keyframe closed. In the
// second case the new sample is queued all the same, so the caller must not push it again.
Status Mp4Recorder::push_video(uint32_t ts_ms, bool keyframe, ByteView access_unit)
{
    // A file that could not be cut back takes nothing more; its fragments are still queued so
    // that the time they held is counted as lost.
    if (broken_ && !started_)
        return fail(*broken_);
    if (removed_)
        return {};
    const auto units = split_annexb(access_unit);
    if (units.empty())
        return {};

    if (!started_) {
        const auto sets = last_parameter_sets(units);
        const bool has_idr = std::any_of(units.begin(), units.end(),
                                         [](ByteView unit) { return !unit.empty() && nal_type(unit) == nal_idr; });
        const bool has_pair = sets.both();
        if (!keyframe && !has_idr) {
            // Frames before the first keyframe cannot be decoded: never start on one, but keep
            // its parameter sets for a keyframe that comes without them.
            if (has_pair)
                set_video_config(*sets.sps, *sets.pps);
            return {};
        }
        // Sets carried by the keyframe itself win over the remembered ones. With neither, nothing
        // is written and the recorder waits for another keyframe.
        if (has_pair)
            VL_TRY(start(ts_ms, *sets.sps, *sets.pps));
        else if (video_config_)
            VL_TRY(start(ts_ms, video_config_->first, video_config_->second));
        else
            return {};
    }

    // A timestamp before the start counts as 0 rather than wrapping to a huge value.
    const uint32_t relative = ts_ms >= *start_ts_ ? ts_ms - *start_ts_ : 0;
    size_t size = 0;
    bool sync = keyframe;
    for (ByteView unit : units) {
        if (!belongs_in_sample(unit))
            continue;
        // Each unit is stored behind a 4-byte length in place of its start code: a unit of 1000
        // bytes takes 1004.
        size += 4 + unit.size();
        sync = sync || nal_type(unit) == nal_idr;
    }
    if (size == 0)
        return {};
    Mp4Sample sample {.data = {}, .ts_ms = relative, .sync = sync};
    sample.data.reserve(size);
    for (ByteView unit : units) {
        if (!belongs_in_sample(unit))
            continue;
        put_be32(sample.data, static_cast<uint32_t>(unit.size()));
        put_bytes(sample.data, unit);
    }

    // The fragment is closed before this keyframe is queued, so it ends where the keyframe begins
    // and the keyframe opens the next one.
    Status closed;
    if (sample.sync && !video_samples_.empty())
        closed = flush_fragment(true, relative);
    // Kept even when the fragment before it failed: the next one still opens on this keyframe
    // and video keeps its place against the audio.
    video_samples_.push_back(std::move(sample));
    return closed;
}

// Frames are accepted before the recording starts and wait for start to pick those that belong to
// it.
void Mp4Recorder::push_audio(uint32_t ts_ms, ByteView frame)
{
    if ((broken_ && !started_) || removed_ || frame.empty())
        return;
    if (start_ts_ && saturating_add(ts_ms, audio_lead_ms) < *start_ts_)
        return;
    auto raw = strip_adts(frame);
    if (!raw)
        return;
    // The oldest frame makes room, since the newest ones are closest to the coming keyframe.
    if (!started_ && audio_samples_.size() >= max_waiting_audio_frames)
        audio_samples_.erase(audio_samples_.begin());
    audio_samples_.push_back({.data = std::vector<uint8_t>(raw->begin(), raw->end()), .ts_ms = ts_ms, .sync = true});
}

// A fragment's video durations: each sample lasts until the next one, the last one a frame or
// until `end_ts` when the fragment is closed by a later keyframe.
std::vector<uint32_t> Mp4Recorder::video_durations(bool with_end, uint32_t end_ts) const
{
    // At 30 fps this is 33 ms; above 1000 fps the division gives 0, so 1 is the least.
    const uint32_t frame_duration = std::max<uint32_t>(1, 1000 / fps_);
    const size_t n = video_samples_.size();
    std::vector<uint32_t> durations(n);
    uint64_t video_duration = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t d;
        if (i + 1 < n) {
            uint32_t current = video_samples_[i].ts_ms;
            uint32_t next = video_samples_[i + 1].ts_ms;
            // Equal or backward timestamps still get 1 ms, so decode time always moves on.
            d = next > current ? std::min(next - current, max_sample_duration_ms) : 1;
        } else {
            d = frame_duration;
            // Measured on the track's own clock, not from the sample's timestamp, so rounding and
            // capped gaps do not pile up. With samples at 0, 33 and 66 and a keyframe at 100, the
            // last one starts at 66 and lasts 34 ms.
            uint64_t last_start = video_decode_time_ + video_duration;
            if (with_end && end_ts > last_start)
                d = static_cast<uint32_t>(std::min<uint64_t>(end_ts - last_start, max_sample_duration_ms));
        }
        durations[i] = d;
        video_duration += d;
    }
    return durations;
}

// moof, the mdat header and the samples, each track's samples taken out as they are written.
Status Mp4Recorder::write_fragment(const std::vector<uint32_t>& durations, TakenTracks& taken)
{
    uint64_t video_size = 0;
    for (const auto& s : video_samples_)
        video_size += s.data.size();
    uint64_t audio_size = 0;
    for (const auto& s : audio_samples_)
        audio_size += s.data.size();

    const FragmentLayout layout {sequence_number_, video_samples_, durations, video_decode_time_, audio_samples_,
                                 audio_decode_time_};
    // The first build only measures. If the moof has 200 bytes, video starts at 208, after the
    // 8-byte mdat header, and 5000 bytes of video put the audio at 5208.
    const uint32_t moof_length = static_cast<uint32_t>(build_moof(layout, 0, 0).size());
    const uint32_t video_offset = moof_length + 8;
    const std::vector<uint8_t> moof =
        build_moof(layout, video_offset, static_cast<uint32_t>(video_offset + video_size));

    VL_TRY(append(moof));
    std::vector<uint8_t> mdat_header;
    put_be32(mdat_header, static_cast<uint32_t>(video_size + audio_size + 8));
    put_type(mdat_header, "mdat");
    VL_TRY(append(mdat_header));
    // The layout's references are no longer needed here. The track is marked as taken before its
    // first byte is written, so a failure halfway counts all of it as lost.
    auto video = std::exchange(video_samples_, {});
    taken.video = true;
    for (const auto& s : video)
        VL_TRY(append(s.data));
    auto audio = std::exchange(audio_samples_, {});
    taken.audio = true;
    for (const auto& s : audio)
        VL_TRY(append(s.data));
    return write_out_buffer();
}

Status Mp4Recorder::flush_fragment(bool with_end, uint32_t end_ts)
{
    // Nothing may precede the initialisation segment.
    if (!started_)
        return {};
    if (video_samples_.empty() && audio_samples_.empty()) {
        if (broken_)
            return fail(*broken_);
        return {};
    }

    const std::vector<uint32_t> durations = video_durations(with_end, end_ts);
    uint64_t video_duration = 0;
    for (uint32_t d : durations)
        video_duration += d;
    // Read before the write, which empties the queue.
    const size_t audio_count = audio_samples_.size();
    // 94 frames at 48000 Hz give 2005 ms.
    const uint64_t audio_duration_ms = uint64_t(audio_frame_samples) * audio_count * 1000 / sample_rate_;
    if (broken_) {
        video_samples_.clear();
        audio_samples_.clear();
        // Both tracks cover the same stretch of time, so only one length is counted: the video's
        // when there is any.
        note_lost_fragment(!durations.empty() ? video_duration : audio_duration_ms);
        return fail(*broken_);
    }
    // Raised before the write, so the number of a failed fragment is not used again.
    sequence_number_ += 1;

    TakenTracks taken;
    Status written = write_fragment(durations, taken);
    if (video_samples_.capacity() == 0)
        video_samples_.reserve(64);
    if (audio_samples_.capacity() == 0)
        audio_samples_.reserve(128);
    // Lost samples still advance their track's time, so what follows keeps its place.
    if (taken.video)
        video_decode_time_ += video_duration;
    if (taken.audio)
        audio_decode_time_ += uint64_t(audio_frame_samples) * audio_count;
    if (!written) {
        // Samples not yet taken stay for the next fragment: only what was taken is lost.
        if (taken.video)
            note_lost_fragment(video_duration);
        else if (taken.audio)
            note_lost_fragment(audio_duration_ms);
        else
            losses_.failing = true;
        return fail(recover_from_write_error(std::move(written).error()));
    }
    // From here on, a failed write cuts the file back to the end of this fragment.
    whole_size_ = bytes_written_;
    losses_.failing = false;
    return {};
}

// The totals only grow, while the failing mark is cleared by the next successful write.
void Mp4Recorder::note_lost_fragment(uint64_t media_ms)
{
    losses_.fragments += 1;
    losses_.media_ms += media_ms;
    losses_.failing = true;
}

// A recording that never started leaves no file behind. Otherwise the remaining samples form a
// last fragment, whose final frame lasts one nominal frame as no keyframe follows. The descriptor
// stays open.
Status Mp4Recorder::finish()
{
    if (!started_) {
        remove_if_never_started();
        return {};
    }
    if (!video_samples_.empty() || !audio_samples_.empty())
        VL_TRY(flush_fragment(false, 0));
    if (broken_)
        return fail(*broken_);
    if (!buffer_.empty())
        return write_whole({});
    return {};
}

// The buffer is emptied before a large block goes straight to the file, which keeps the bytes in
// order. bytes_written_ also counts bytes still in the buffer, so it may run ahead of the file.
Status Mp4Recorder::append(ByteView data)
{
    if (buffer_.size() + data.size() > write_buffer_size)
        VL_TRY(write_out_buffer());
    if (data.size() >= write_buffer_size)
        VL_TRY(write_all(fd_.get(), data));
    else
        put_bytes(buffer_, data);
    bytes_written_ += data.size();
    return {};
}

// The buffer is emptied even on failure; the unwritten bytes are not tried again, as the caller
// cuts the file back.
Status Mp4Recorder::write_out_buffer()
{
    Status written = write_all(fd_.get(), buffer_);
    buffer_.clear();
    return written;
}

// The parts count as written only when all of them have left the buffer; otherwise the file goes
// back to its former end. An empty list just writes out the buffer.
Status Mp4Recorder::write_whole(std::initializer_list<ByteView> parts)
{
    Status written;
    for (ByteView part : parts) {
        written = append(part);
        if (!written)
            break;
    }
    if (written)
        written = write_out_buffer();
    if (!written) {
        losses_.failing = true;
        return fail(recover_from_write_error(std::move(written).error()));
    }
    whole_size_ = bytes_written_;
    losses_.failing = false;
    return {};
}

// ftruncate leaves the file position where it was, so without the seek the next write would leave
// a gap of zeros. If either step fails, broken_ stops further writing. The caller gets the
// original write error back, not the one from the repair.
Error Mp4Recorder::recover_from_write_error(Error error)
{
    // A cut box would make everything after it unreadable: drop the unwritten rest and cut the
    // file back to the end of its last whole box, where the next fragment then begins.
    buffer_.clear();
    if (::ftruncate(fd_.get(), static_cast<off_t>(whole_size_)) != 0)
        broken_ = Error::os("ftruncate", errno);
    else if (::lseek(fd_.get(), static_cast<off_t>(whole_size_), SEEK_SET) < 0)
        broken_ = Error::os("lseek", errno);
    bytes_written_ = whole_size_;
    return error;
}

void Mp4Recorder::remove_if_never_started()
{
    if (started_ || removed_ || !fd_)
        return;
    // Set even if the unlink does not happen: later pushes are ignored and a second finish does
    // nothing.
    removed_ = true;
    // Only our own file: the name may have been replaced meanwhile.
    struct stat ours {}, named {};
    if (::fstat(fd_.get(), &ours) == 0 && ::stat(path_.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
        ours.st_ino == named.st_ino)
        ::unlink(path_.c_str());
}

// A missing or blank folder setting selects the default. The name uses local time and nothing is
// created here; create settles clashes between names.
std::filesystem::path recording_path(const std::optional<std::string>& recording_dir, const Clock& clock)
{
    std::string_view folder = recording_dir ? trim_unicode_whitespace(*recording_dir) : std::string_view {};
    std::filesystem::path dir = folder.empty() ? default_recordings_dir() : std::filesystem::path(std::string(folder));
    std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm local {};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "vintralume-%Y%m%d-%H%M%S.mp4", &local);
    return dir / name;
}

namespace {

bool is_folder(const std::filesystem::path& path)
{
    // The error_code overload does not throw; a path that cannot be examined counts as no folder.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

} // namespace

// Only the parent folder has to exist, as create makes the subfolder. Without a usable videos or
// home folder the recording goes under the current directory.
std::filesystem::path default_recordings_dir()
{
    constexpr const char* folder_name = "vintralume-studio";
    const auto home = platform::home_folder();
    const auto videos = platform::videos_folder();
    if (videos && is_folder(*videos))
        return *videos / folder_name;
    if (home && is_folder(*home))
        return *home / folder_name;
    return std::filesystem::path(".") / folder_name;
}

} // namespace vl::core
