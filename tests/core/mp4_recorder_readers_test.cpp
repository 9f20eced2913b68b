// Recordings made from real x264 and AAC, checked by independent readers (ffprobe, ffmpeg,
// mediainfo), plus what a full disk and a killed process leave behind.
#include "core/mp4_recorder.hpp"
#include "mp4_boxes.hpp"
#include "support/media_fixtures.hpp"
#include "support/in_child.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vl::core::Mp4Recorder;
namespace mp4 = vl::test::mp4;

struct Packet {
    uint32_t ts;
    bool video;
    bool keyframe;
    // Points into the clip, which must outlive the packets; looped packets share the same bytes.
    const std::vector<uint8_t>* data;
};

// The clip's packets in the order an encoder pair makes them, `loops` times over.
std::vector<Packet> interleaved(const vl::test::H264Clip& video, const vl::test::AacClip& audio, int loops = 1)
{
    std::vector<Packet> packets;
    // Shift per loop in milliseconds: a 3 second clip starts its second round at 3000.
    const uint32_t length = video.spec.seconds * 1000;
    for (int loop = 0; loop < loops; ++loop) {
        size_t v = 0, a = 0;
        while (v < video.units.size() || a < audio.frames.size()) {
            // Audio goes first on equal timestamps. The test for used-up video comes first because
            // units[v] would then be past the end; used-up audio makes the second half false and
            // takes video.
            bool take_audio = v == video.units.size() ||
                              (a < audio.frames.size() && audio.frames[a].ts_ms <= video.units[v].ts_ms);
            uint32_t offset = length * static_cast<uint32_t>(loop);
            if (take_audio) {
                packets.push_back({audio.frames[a].ts_ms + offset, false, false, &audio.frames[a].data});
                ++a;
            } else {
                packets.push_back({video.units[v].ts_ms + offset, true, video.units[v].keyframe, &video.units[v].data});
                ++v;
            }
        }
    }
    return packets;
}

// Feeds packets; returns the first error of push_video, if any.
std::optional<vl::Error> feed(Mp4Recorder& recorder, const std::vector<Packet>& packets, size_t begin = 0,
                              size_t end = SIZE_MAX)
{
    std::optional<vl::Error> first;
    // The default end is clamped to the packet count, so it means all the rest. An error does not
    // stop the loop: later packets still go in, and the first error is the one kept.
    for (size_t i = begin; i < std::min(end, packets.size()); ++i) {
        const auto& p = packets[i];
        if (!p.video) {
            recorder.push_audio(p.ts, *p.data);
            continue;
        }
        auto pushed = recorder.push_video(p.ts, p.keyframe, *p.data);
        if (!pushed && !first)
            first = pushed.error();
    }
    return first;
}

nlohmann::json ffprobe_streams(const std::filesystem::path& file)
{
    std::string out;
    int rc = vl::test::run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                    "stream=codec_type,codec_name,profile,width,height,avg_frame_rate,sample_rate,"
                                    "channels,nb_read_frames",
                                    "-of", "json", file.string()},
                                   &out);
    // A failing ffprobe is recorded without stopping the test. Output that does not parse becomes
    // an empty object, for which stream_frames gives -1.
    EXPECT_EQ(rc, 0) << out;
    auto json = nlohmann::json::parse(out, nullptr, false);
    return json.is_discarded() ? nlohmann::json::object() : json["streams"];
}

// What a strict decode of the whole file prints (nothing when every frame decodes).
std::string strict_decode_errors(const std::filesystem::path& file)
{
    std::string out;
    int rc = vl::test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"},
                                   &out);
    // A failure that prints nothing is turned into text, so an empty result means both exit status
    // 0 and no message.
    if (rc != 0 && out.empty())
        out = "exit status " + std::to_string(rc);
    return out;
}

int stream_frames(const nlohmann::json& streams, const std::string& type)
{
    // ffprobe writes the count as a string. -1 means there is no such stream or no count, which
    // differs from a stream with 0 frames.
    for (const auto& s : streams)
        if (s.value("codec_type", "") == type)
            return std::stoi(s.value("nb_read_frames", "-1"));
    return -1;
}

TEST(Mp4RecorderReaders, RealH264AndAacReadBackWhole)
{
    const auto& video = vl::test::h264_clip();
    const auto& audio = vl::test::aac_clip();
    ASSERT_FALSE(video.units.empty());
    ASSERT_FALSE(audio.frames.empty());
    vl::test::TempDir dir;
    auto file = dir / "rec.mp4";
    {
        auto created = Mp4Recorder::create(file, video.spec.width, video.spec.height, video.spec.fps, 48000, 2);
        ASSERT_TRUE(created);
        EXPECT_FALSE(feed(*created, interleaved(video, audio)));
        ASSERT_TRUE(created->finish());
        // The recorder's own count has to match the disk; the tests below rely on it to find
        // fragment ends.
        EXPECT_EQ(created->bytes_written(), std::filesystem::file_size(file));
    }
    // One fragment for each group of pictures: 90 frames in groups of 30 make 3.
    EXPECT_EQ(mp4::fragments(vl::test::read_file(file)).size(), video.units.size() / video.spec.gop);

    auto streams = ffprobe_streams(file);
    ASSERT_EQ(streams.size(), 2u) << streams.dump();
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], video.spec.width);
    EXPECT_EQ(streams[0]["height"], video.spec.height);
    // Millisecond durations: 90 frames last 2999 ms.
    std::string rate = streams[0].value("avg_frame_rate", "0/1");
    // The rate is text such as 90000/2999, so both halves are converted and divided: 30.01, within
    // the 0.05 allowed.
    EXPECT_NEAR(std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1)), 30.0, 0.05);
    EXPECT_EQ(stream_frames(streams, "video"), int(video.units.size()));
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["profile"], "LC");
    EXPECT_EQ(streams[1]["sample_rate"], "48000");
    EXPECT_EQ(streams[1]["channels"], 2);
    EXPECT_EQ(stream_frames(streams, "audio"), int(audio.frames.size()));

    EXPECT_EQ(strict_decode_errors(file), "");

    std::string first_packet;
    vl::test::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                           "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", file.string()},
                          &first_packet);
    // Eleven characters hold the time, the comma and the first two flags: the first packet starts
    // at zero and is a keyframe. Anything after that is ignored.
    EXPECT_EQ(first_packet.substr(0, 11), "0.000000,K_");

    // A second, independent reader.
    std::string info;
    ASSERT_EQ(vl::test::run_command({"mediainfo", "--Output=JSON", file.string()}, &info), 0);
    auto media = nlohmann::json::parse(info, nullptr, false);
    ASSERT_FALSE(media.is_discarded()) << info;
    std::map<std::string, nlohmann::json> tracks;
    // Tracks are keyed by type, and mediainfo gives numbers as strings, which is why the
    // comparisons below are between strings.
    for (const auto& t : media["media"]["track"])
        tracks[t.value("@type", "")] = t;
    EXPECT_EQ(tracks["General"].value("Format", ""), "MPEG-4");
    EXPECT_EQ(tracks["Video"].value("Format", ""), "AVC");
    EXPECT_EQ(tracks["Video"].value("Width", ""), std::to_string(video.spec.width));
    EXPECT_EQ(tracks["Video"].value("Height", ""), std::to_string(video.spec.height));
    EXPECT_EQ(tracks["Video"].value("FrameCount", ""), std::to_string(video.units.size()));
    EXPECT_EQ(tracks["Audio"].value("Format", ""), "AAC");
    EXPECT_EQ(tracks["Audio"].value("SamplingRate", ""), "48000");
    EXPECT_EQ(tracks["Audio"].value("Channels", ""), "2");
}

// Lets the calling process's files grow without bound again.
void lift_size_limit()
{
    // Raising the soft limit again needs no privilege because the hard limit was left unlimited
    // when the child set its bound.
    rlimit none {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
}

using VideoPush = std::function<void(Mp4Recorder& recorder, const Packet& packet, std::string& report)>;

// In a child whose files may grow to `limit` bytes (a disk that fills up): records the clip's
// `packets` into `file`, handing each video packet to `push_video` (which pushes it, notes what
// it sees in the report and may lift the limit). The report ends with the outcome of finish
// ("ok" or its error) and the bytes written.
std::string record_in_child_under_limit(const std::filesystem::path& file, const vl::test::H264Clip& video,
                                        rlim_t limit, const std::vector<Packet>& packets, const VideoPush& push_video)
{
    // The limit covers the whole process, so it must stay out of the test's own. What push_video
    // changes in captured variables is lost with the child; the returned report is the way back.
    return vl::test::in_child([&]() -> std::string {
        // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets write
        // fail with an error, as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        // Just the soft limit is lowered. Without privilege a lowered hard limit could not be
        // raised again, and lift_size_limit would have no effect.
        rlimit bound {limit, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0)
            return "setrlimit failed";
        auto created = Mp4Recorder::create(file, video.spec.width, video.spec.height, 30, 48000, 2);
        if (!created)
            return created.error().chain();
        std::string report;
        for (const auto& p : packets) {
            if (p.video)
                push_video(*created, p, report);
            else
                created->push_audio(p.ts, *p.data);
        }
        auto finished = created->finish();
        return report + (finished ? "ok" : finished.error().chain()) + "|" + std::to_string(created->bytes_written());
    });
}

TEST(Mp4RecorderReaders, AWriteErrorCutsBackToTheLastWholeFragment)
{
    const auto& video = vl::test::h264_clip();
    const auto& audio = vl::test::aac_clip();
    ASSERT_FALSE(video.units.empty());
    const auto packets = interleaved(video, audio);
    vl::test::TempDir dir;

    // The same recording without a limit shows where its fragments end.
    {
        // There is no call to finish here, so the third fragment counted below has to be in the
        // file by the time the recorder goes out of scope.
        auto reference = Mp4Recorder::create(dir / "ref.mp4", video.spec.width, video.spec.height, 30, 48000, 2);
        ASSERT_TRUE(reference);
        feed(*reference, packets);
    }
    const std::string ref = vl::test::read_file(dir / "ref.mp4");
    auto ref_fragments = mp4::fragments(ref);
    ASSERT_EQ(ref_fragments.size(), 3u);
    const size_t first_end = ref_fragments[0].mdat.end();
    const size_t second_end = ref_fragments[1].mdat.end();

    // The disk fills up in the middle of the second fragment, and has room again afterwards.
    const auto file = dir / "rec.mp4";
    // The limit lies halfway through the second fragment: with ends at 1000 and 2000 bytes it
    // would be 1500. The first fragment fits and the second is written in part.
    std::string report = record_in_child_under_limit(
        file, video, first_end + (second_end - first_end) / 2, packets,
        [&](Mp4Recorder& recorder, const Packet& p, std::string& result) {
            auto pushed = recorder.push_video(p.ts, p.keyframe, *p.data);
            if (!pushed) {
                // Size and count are noted before the limit is lifted, while the file is as the
                // failed write left it. Both must equal first_end, so the partial fragment has
                // been cut off and is not counted.
                result += pushed.error().outermost() + "|" + std::to_string(recorder.bytes_written()) + "|" +
                          std::to_string(std::filesystem::file_size(file)) + "|";
                lift_size_limit();
            }
        });

    const std::string rec = vl::test::read_file(file);
    // "write fallo" appears once: the push that met the limit fails, and later ones go through
    // along with finish.
    EXPECT_EQ(report, "write fallo|" + std::to_string(first_end) + "|" + std::to_string(first_end) + "|ok|" +
                          std::to_string(rec.size()));
    // The lost group of pictures leaves a gap; what follows is the same as without the error.
    EXPECT_TRUE(rec == ref.substr(0, first_end) + ref.substr(second_end)) << rec.size() << " " << ref.size();
    auto streams = ffprobe_streams(file);
    // Of three groups the middle one is lost, which leaves 60 of 90 frames, and the file must
    // still decode without a message.
    EXPECT_EQ(stream_frames(streams, "video"), 2 * int(video.spec.gop));
    EXPECT_EQ(strict_decode_errors(file), "");
}

TEST(Mp4RecorderReaders, EveryWholeFragmentSurvivesAKill)
{
    const auto& video = vl::test::h264_clip();
    const auto& audio = vl::test::aac_clip();
    ASSERT_FALSE(video.units.empty());
    // A hundred rounds of 3 seconds give about 300 fragments, so the child still has plenty to
    // write when the kill comes after five signals.
    const auto packets = interleaved(video, audio, 100);
    vl::test::TempDir dir;
    const auto file = dir / "rec.mp4";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Ends the child if the test process dies first, so that it does not go on writing alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto created = Mp4Recorder::create(file, video.spec.width, video.spec.height, 30, 48000, 2);
        if (!created)
            _exit(1);
        uint64_t written = 0;
        for (const auto& p : packets) {
            if (!p.video) {
                created->push_audio(p.ts, *p.data);
                continue;
            }
            (void)created->push_video(p.ts, p.keyframe, *p.data);
            // The byte goes out after bytes_written has grown, so each one the parent reads stands
            // for data already written to the file.
            if (created->bytes_written() != written) {
                written = created->bytes_written();
                (void)!write(fds[1], "f", 1);
            }
        }
        // Leaves without running destructors. A child that gets here before the kill exits
        // normally, and the WIFSIGNALED check below fails.
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 if the child ends early, and the loop
    // below stops instead of hanging.
    close(fds[1]);
    // Killed once a few fragments are out, while it keeps writing.
    char c;
    int seen = 0;
    while (seen < 5 && read(fds[0], &c, 1) == 1)
        ++seen;
    // The child is killed and collected before the assertions, because a failed ASSERT returns at
    // once and would leave it running.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_EQ(seen, 5);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The kill can land inside a fragment: check a copy cut back to the last whole one.
    std::string rec = vl::test::read_file(file);
    // Length of the leading part that ends on a whole fragment; a partly written one after it is
    // dropped from the copy.
    size_t whole = mp4::whole_prefix(rec);
    auto fragments = mp4::fragments(rec.substr(0, whole));
    // Five growths were seen but four fragments are enough, which allows for one growth that did
    // not complete a fragment.
    ASSERT_GE(fragments.size(), 4u);
    size_t audio_frames = 0;
    for (const auto& f : fragments)
        audio_frames += f.track(2) ? f.track(2)->sizes.size() : 0;
    auto cut = dir / "cut.mp4";
    vl::test::write_file(cut, std::string_view(rec).substr(0, whole));
    auto streams = ffprobe_streams(cut);
    // Every fragment kept must hold a full group, so four of them would give 120 frames. Audio is
    // compared with the sample sizes listed in the fragments, where a fragment without track 2
    // counts as 0.
    EXPECT_EQ(stream_frames(streams, "video"), int(fragments.size() * video.spec.gop));
    EXPECT_EQ(stream_frames(streams, "audio"), int(audio_frames));
    EXPECT_EQ(strict_decode_errors(cut), "");
}

TEST(Mp4RecorderReaders, AFailedStartLeavesAnEmptyFileAndTriesAgain)
{
    const auto& video = vl::test::h264_clip();
    const auto& audio = vl::test::aac_clip();
    ASSERT_FALSE(video.units.empty());
    const auto packets = interleaved(video, audio);
    vl::test::TempDir dir;
    const auto file = dir / "rec.mp4";
    // No room even for the initialisation segment until the second group of pictures.
    std::string report = record_in_child_under_limit(
        file, video, 500, packets, [&](Mp4Recorder& recorder, const Packet& p, std::string& result) {
            // True at the first video packet of the second group, unit 30 at 1000 ms. The values
            // are taken before the limit is lifted: not started, nothing counted and an empty
            // file.
            if (p.ts == video.units[video.spec.gop].ts_ms) {
                result += std::to_string(recorder.started()) + "|" + std::to_string(recorder.bytes_written()) + "|" +
                          std::to_string(std::filesystem::file_size(file)) + "|";
                lift_size_limit();
            }
            // The push comes after the limit is lifted, so this keyframe is the one that can start
            // the recording.
            auto pushed = recorder.push_video(p.ts, p.keyframe, *p.data);
            // Notes the first error and no later one, since the report is no longer empty after
            // it.
            if (!pushed && result.empty())
                result += pushed.error().outermost() + "|";
        });
    EXPECT_EQ(report, "write fallo|0|0|0|ok|" + std::to_string(std::filesystem::file_size(file)));
    auto streams = ffprobe_streams(file);
    // The first group is lost, so 90 - 30 = 60 frames remain, beginning at a keyframe and decoding
    // without a message.
    EXPECT_EQ(stream_frames(streams, "video"), int(video.units.size() - video.spec.gop));
    EXPECT_EQ(strict_decode_errors(file), "");
}

} // namespace
