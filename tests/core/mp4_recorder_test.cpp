/*
 * Builds tiny H.264 and AAC input by hand, pushes it through Mp4Recorder and checks the finished
 * file box by box with the mp4 test parser. The byte arrays are joined by annexb() into units for
 * push_video(), and length_prefixed() builds the form those units must have inside mdat. Recording
 * owns a temporary folder and a recorder for one scenario; its finish() closes the file and
 * returns the bytes, so pushes have to come before it. The later tests cover file names, folders
 * and clean-up, with guards that restore the environment variables they change.
 */
#include "core/mp4_recorder.hpp"

#include "base/big_endian.hpp"
#include "mp4_boxes.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <ctime>

namespace {

using Bytes = std::vector<uint8_t>;
using vl::core::Mp4Recorder;
namespace mp4 = vl::test::mp4;

// The low five bits of a NAL unit's first byte are its type: 0x65 gives 5, an IDR slice, and 0x41
// gives 1, a slice of another picture. The lengths matter too: idr has 4 bytes and slice 3.
const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xAA};
const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes other_sps = {0x67, 0x64, 0x00, 0x28, 0xBB};
const Bytes other_pps = {0x68, 0xEE};
const Bytes idr = {0x65, 0x88, 0x80, 0x10};
const Bytes slice = {0x41, 0x9A, 0x02};
const Bytes aud = {0x09, 0xF0};

Bytes annexb(std::initializer_list<Bytes> nals)
{
    Bytes out;
    for (const auto& nal : nals) {
        vl::put_be32(out, 1); // the start code; inserts draw a false warning from g++ 12 at -O3
        std::copy(nal.begin(), nal.end(), std::back_inserter(out));
    }
    return out;
}

Bytes length_prefixed(std::initializer_list<Bytes> nals)
{
    // The form samples have in mdat: idr becomes 00 00 00 04 65 88 80 10, the 8 bytes expected as
    // a sample size further down.
    Bytes out;
    for (const auto& nal : nals) {
        vl::put_be32(out, static_cast<uint32_t>(nal.size()));
        std::copy(nal.begin(), nal.end(), std::back_inserter(out));
    }
    return out;
}

// A recorder in a fresh folder, and what the finished file holds.
struct Recording {
    // Declared before the recorder, so it is destroyed after it: the recorder still finds its
    // folder when it closes the file.
    vl::test::TempDir dir;
    std::optional<Mp4Recorder> recorder;

    explicit Recording(uint32_t fps = 30)
    {
        auto created = Mp4Recorder::create(dir / "rec.mp4", 1280, 720, fps, 48000, 2);
        EXPECT_TRUE(created) << created.error().chain();
        recorder.emplace(std::move(*created));
    }
    Mp4Recorder& operator*() { return *recorder; }
    Mp4Recorder* operator->() { return &*recorder; }
    std::string finish()
    {
        auto finished = recorder->finish();
        EXPECT_TRUE(finished) << finished.error().chain();
        std::string file = vl::test::read_file(dir / "rec.mp4");
        EXPECT_EQ(recorder->bytes_written(), file.size());
        return file;
    }
};

Bytes avcc_sps(const std::string& file)
{
    size_t at = file.find("avcC");
    if (at == std::string::npos)
        return {};
    // Offsets count from the box type: 4 bytes of type, 5 of settings, 1 with the number of SPS,
    // then a two-byte length at +10 and the SPS at +12. For `sps` the length reads 00 05. The
    // casts stop a signed char from spoiling the sum.
    size_t length = uint8_t(file[at + 10]) << 8 | uint8_t(file[at + 11]);
    return Bytes(file.begin() + static_cast<ptrdiff_t>(at + 12), file.begin() + static_cast<ptrdiff_t>(at + 12 + length));
}

TEST(Mp4Recorder, StartsOnlyOnAKeyframeWithParameterSets)
{
    struct Push {
        uint32_t ts;
        bool keyframe;
        Bytes au;
    };
    struct Case {
        const char* name;
        std::optional<std::pair<Bytes, Bytes>> config;
        std::vector<Push> pushes;
        bool started;
        Bytes sps_used;
        std::vector<uint32_t> sample_times; // file times of the first fragment's video samples
    };
    // The first unit stored becomes time 0, whatever its timestamp: 500 and 533 turn into 0 and
    // 33. In the headers-only case the push at 1000 starts the file but makes no sample, so 1033
    // becomes time 0 and 1066 becomes 33.
    const Case cases[] = {
        {"inter frames never start", std::nullopt,
         {{0, false, annexb({slice})}, {33, false, annexb({aud, slice})}}, false, {}, {}},
        {"first keyframe with headers starts at 0", std::nullopt,
         {{0, false, annexb({slice})}, {500, true, annexb({sps, pps, idr})}, {533, false, annexb({slice})}}, true, sps,
         {0, 33}},
        {"an IDR starts without the flag", std::nullopt,
         {{200, false, annexb({aud, sps, pps, idr})}, {233, false, annexb({slice})}}, true, sps, {0, 33}},
        {"headers alone start without a sample", std::nullopt,
         {{1000, true, annexb({sps, pps})}, {1033, true, annexb({idr})}, {1066, false, annexb({slice})}}, true, sps,
         {0, 33}},
        {"stored pair for a keyframe without headers", std::pair {other_sps, other_pps},
         {{0, true, annexb({idr})}, {33, false, annexb({slice})}}, true, other_sps, {0, 33}},
        {"in-band headers win over the stored pair", std::pair {other_sps, other_pps},
         {{0, true, annexb({sps, pps, idr})}}, true, sps, {0}},
        {"keyframe without headers and no pair", std::nullopt, {{0, true, annexb({idr})}}, false, {}, {}},
        {"empty PPS is not stored", std::pair {other_sps, Bytes {}}, {{0, true, annexb({idr})}}, false, {}, {}},
        {"headers on an inter frame become the start pair", std::nullopt,
         {{0, false, annexb({other_sps, other_pps, slice})}, {40, true, annexb({idr})}, {80, false, annexb({slice})}},
         true, other_sps, {0, 40}},
        {"no units at all", std::nullopt, {{0, true, Bytes {}}}, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec;
        if (c.config)
            rec->set_video_config(c.config->first, c.config->second);
        for (const auto& p : c.pushes)
            EXPECT_TRUE(rec->push_video(p.ts, p.keyframe, p.au));
        EXPECT_EQ(rec->started(), c.started);
        auto finished = rec->finish();
        EXPECT_TRUE(finished);
        bool exists = std::filesystem::exists(rec.dir / "rec.mp4");
        EXPECT_EQ(exists, c.started);
        if (!c.started) {
            EXPECT_EQ(rec->bytes_written(), 0u);
            continue;
        }
        std::string file = vl::test::read_file(rec.dir / "rec.mp4");
        EXPECT_EQ(avcc_sps(file), c.sps_used);
        auto fragments = mp4::fragments(file);
        ASSERT_FALSE(fragments.empty());
        const auto* video = fragments[0].track(1);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->base_decode_time, 0u);
        // 0x02000000 marks a sample that depends on no other, so playback can begin at it.
        EXPECT_EQ(video->flags.at(0), 0x02000000u);
        std::vector<uint32_t> times;
        uint32_t t = 0;
        // The box stores durations, so start times are rebuilt by adding them up: {33, 33} gives 0
        // and 33. The last duration has no influence on the result.
        for (uint32_t d : video->durations) {
            times.push_back(t);
            t += d;
        }
        EXPECT_EQ(times, c.sample_times);
    }
}

// A sample lasts until the next one begins. The last sample of the file has no successor and gets
// one frame length, 1000 / fps: 33 ms at 30 fps, but 1 ms at 2000 fps, where the quotient is below
// 1.
TEST(Mp4Recorder, SampleDurationsFollowTheTimestamps)
{
    struct Frame {
        uint32_t ts;
        bool key;
    };
    struct Case {
        const char* name;
        uint32_t fps;
        std::vector<Frame> frames;
        // Durations run from 1 to 10000 ms. With frames at 0, 12000 and 12033 the first lasts
        // 10000, so the second starts at 10000 in the file and lasts 2033, which brings the file
        // back in step.
        std::vector<std::vector<uint32_t>> durations; // per fragment
        // Start of each fragment in file time, the sum of the durations before it. A keyframe
        // 15000 ms after the first unit therefore starts at 10000, as the duration before it is
        // capped.
        std::vector<uint64_t> decode_times;
    };
    // In the backwards case the second 40 moves to 41 and the 30 to 42, as a sample lasts at least
    // 1 ms; the keyframe at 80 then gives the last one 80 - 42 = 38. A keyframe that is not later
    // than the sample before it gives that sample a frame length instead: 33 at 30 fps, so the
    // next fragment starts at 66.
    const Case cases[] = {
        {"30 fps", 30, {{0, true}, {33, false}, {67, false}, {100, false}, {133, true}},
         {{33, 34, 33, 33}, {33}}, {0, 133}},
        {"2000 fps last sample", 2000, {{0, true}}, {{1}}, {0}},
        {"backwards and repeated", 25, {{0, true}, {40, false}, {40, false}, {30, false}, {80, true}},
         {{40, 1, 1, 38}, {40}}, {0, 80}},
        {"gap of 12 s", 30, {{0, true}, {12000, false}, {12033, true}}, {{10000, 2033}, {33}}, {0, 12033}},
        {"keyframe more than 10 s later", 30, {{0, true}, {15000, true}}, {{10000}, {33}}, {0, 10000}},
        {"keyframe not later than the last start", 30, {{0, true}, {33, false}, {33, true}}, {{33, 33}, {33}},
         {0, 66}},
        {"start offset", 30, {{7000, true}, {7033, false}, {7066, true}}, {{33, 33}, {33}}, {0, 66}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec(c.fps);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const auto& f = c.frames[i];
            // The first unit has to carry the parameter sets, as no pair is stored here; later
            // keyframes open a new fragment without them.
            EXPECT_TRUE(rec->push_video(f.ts, f.key, i == 0 ? annexb({sps, pps, idr}) : annexb({f.key ? idr : slice})));
        }
        auto fragments = mp4::fragments(rec.finish());
        ASSERT_EQ(fragments.size(), c.durations.size());
        for (size_t i = 0; i < fragments.size(); ++i) {
            EXPECT_EQ(fragments[i].sequence_number, i + 1);
            const auto* video = fragments[i].track(1);
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(video->durations, c.durations[i]) << "fragment " << i;
            EXPECT_EQ(video->base_decode_time, c.decode_times[i]) << "fragment " << i;
            EXPECT_EQ(fragments[i].track(2), nullptr);
        }
    }
}

TEST(Mp4Recorder, FragmentHoldsVideoThenAudioAtItsDataOffsets)
{
    Recording rec;
    const Bytes audio1 = {0x21, 0x10, 0x05};
    const Bytes audio2 = {0x21, 0x20, 0x06, 0x07};
    rec->push_audio(0, audio1);
    ASSERT_TRUE(rec->push_video(0, true, annexb({aud, sps, pps, idr})));
    ASSERT_TRUE(rec->push_video(33, false, annexb({aud, slice, slice})));
    rec->push_audio(21, audio2);
    ASSERT_TRUE(rec->push_video(66, true, annexb({idr})));
    std::string file = rec.finish();

    auto fragments = mp4::fragments(file);
    ASSERT_EQ(fragments.size(), 2u);
    const auto& f = fragments[0];
    const auto* video = f.track(1);
    const auto* audio = f.track(2);
    ASSERT_TRUE(video && audio);
    // 0x020000 makes data offsets count from the start of the moof. The video trun lists a data
    // offset and, per sample, duration, size and flags (0x701); audio leaves the flags out
    // (0x301).
    EXPECT_EQ(video->tfhd_flags, 0x020000u);
    EXPECT_EQ(video->trun_flags, 0x000701u);
    EXPECT_EQ(audio->trun_flags, 0x000301u);
    // Box header, mfhd, then per track 64 fixed bytes plus 12 for each video sample or 8 for each
    // audio one. That is 8 + 16 + 88 + 80 = 192, so the video data starts at 200, after the mdat
    // header.
    EXPECT_EQ(f.moof.size, 8 + 16 + (64 + 12 * 2) + (64 + 8 * 2));
    EXPECT_EQ(video->data_offset, int32_t(f.moof.size + 8));
    EXPECT_EQ(video->flags, (std::vector<uint32_t> {0x02000000, 0x01010000}));
    // Audio durations are counted in audio samples, 1024 per frame, and do not follow the pushed
    // times 0 and 21.
    EXPECT_EQ(audio->durations, (std::vector<uint32_t> {1024, 1024}));
    EXPECT_EQ(audio->base_decode_time, 0u);

    // The delimiter and the parameter sets do not appear in the samples: the first keeps the IDR
    // alone, 4 + 4 = 8 bytes, and the second its two slices, 2 x (4 + 3) = 14.
    Bytes expected_data = length_prefixed({idr});
    Bytes second = length_prefixed({slice, slice});
    expected_data.insert(expected_data.end(), second.begin(), second.end());
    EXPECT_EQ(video->sizes, (std::vector<uint32_t> {8, 14}));
    EXPECT_EQ(audio->data_offset, int32_t(f.moof.size + 8 + 22));
    expected_data.insert(expected_data.end(), audio1.begin(), audio1.end());
    expected_data.insert(expected_data.end(), audio2.begin(), audio2.end());
    EXPECT_EQ(f.mdat.size, 8 + expected_data.size());
    EXPECT_EQ(file.substr(f.moof.offset + video->data_offset, expected_data.size()),
              std::string(expected_data.begin(), expected_data.end()));

    // The last fragment: one video sample, no audio.
    EXPECT_EQ(fragments[1].track(2), nullptr);
    EXPECT_EQ(fragments[1].track(1)->base_decode_time, 66u);
}

TEST(Mp4Recorder, AudioOnlyLastFragmentHasNoVideoTrack)
{
    Recording rec;
    ASSERT_TRUE(rec->push_video(0, true, annexb({sps, pps, idr})));
    rec->push_audio(0, Bytes {1, 2, 3});
    ASSERT_TRUE(rec->push_video(33, true, annexb({idr})));
    rec->push_audio(21, Bytes {4, 5});
    rec->push_audio(42, Bytes {6});
    // The owner stops with the open fragment holding the keyframe at 33 and the audio at 21 and 42:
    // write that, then audio alone remains for the last fragment.
    ASSERT_TRUE(rec->flush_fragment(false, 0));
    rec->push_audio(64, Bytes {7, 8, 9, 10});
    auto fragments = mp4::fragments(rec.finish());
    ASSERT_EQ(fragments.size(), 3u);
    const auto& last = fragments[2];
    EXPECT_EQ(last.track(1), nullptr);
    const auto* audio = last.track(2);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->data_offset, int32_t(last.moof.size + 8));
    // The audio clock goes on across fragments: three frames of 1024 came before this one.
    EXPECT_EQ(audio->base_decode_time, 3u * 1024);
    EXPECT_EQ(audio->sizes, (std::vector<uint32_t> {4}));
}

TEST(Mp4Recorder, AudioBeforeTheStartKeepsTheNewest64WithinElevenMilliseconds)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> audio_ts;
        uint32_t start;
        std::vector<uint32_t> kept; // indices into audio_ts
    };
    // Equal timestamps keep the age rule out of play, so the limit of 64 alone decides: indices 36
    // to 99 remain.
    std::vector<uint32_t> hundred(100, 5000);
    std::vector<uint32_t> newest64;
    for (uint32_t i = 36; i < 100; ++i)
        newest64.push_back(i);
    // With a start at 5000, 4988 is 12 ms early and dropped, while 4989 is 11 ms early and kept.
    // Near UINT32_MAX, adding 11 to a timestamp would wrap round to a small number, and both
    // frames must still be kept.
    const Case cases[] = {
        {"eleven milliseconds early stays", {4988, 4989, 5000, 5020}, 5000, {1, 2, 3}},
        {"of 100 the newest 64", hundred, 5000, newest64},
        {"saturating near the end of time", {UINT32_MAX - 5, UINT32_MAX}, UINT32_MAX, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec;
        // The first byte of a frame is its index, so the kept frames can be recognised in the
        // file.
        for (size_t i = 0; i < c.audio_ts.size(); ++i)
            rec->push_audio(c.audio_ts[i], Bytes {uint8_t(i), 0xAA});
        ASSERT_TRUE(rec->push_video(c.start, true, annexb({sps, pps, idr})));
        // After the start, audio that old is dropped at once.
        rec->push_audio(c.start > 12 ? c.start - 12 : 0, Bytes {0xEE, 0xEE});
        std::string file = rec.finish();
        auto fragments = mp4::fragments(file);
        ASSERT_EQ(fragments.size(), 1u);
        const auto* audio = fragments[0].track(2);
        ASSERT_NE(audio, nullptr);
        ASSERT_EQ(audio->sizes.size(), c.kept.size());
        size_t at = fragments[0].moof.offset + static_cast<size_t>(audio->data_offset);
        for (size_t k = 0; k < c.kept.size(); ++k)
            EXPECT_EQ(uint8_t(file[at + 2 * k]), c.kept[k]) << k;
    }
}

TEST(Mp4Recorder, AdtsHeadersAreCutFromAudioFrames)
{
    // Bit 0 of the second header byte tells the two ADTS forms apart: 0xF1 has it set and carries
    // no CRC, giving a 7 byte header; 0xF0 has it clear, giving 9.
    auto frame = [](std::initializer_list<uint8_t> head, size_t data) {
        Bytes f(head);
        f.insert(f.end(), data, 0x5A);
        return f;
    };
    Recording rec;
    ASSERT_TRUE(rec->push_video(0, true, annexb({sps, pps, idr})));
    rec->push_audio(0, frame({0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7}, 10)); // CRC: 9 bytes cut
    rec->push_audio(21, frame({0xFF, 0xF1, 1, 2, 3, 4, 5}, 12));      // 7 bytes cut
    rec->push_audio(42, frame({0xFF, 0xF1, 1, 2, 3, 4, 5}, 0));       // 7 bytes: passes whole
    rec->push_audio(64, frame({0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7}, 0)); // header only: dropped
    rec->push_audio(85, Bytes {});                                    // empty: dropped
    rec->push_audio(106, frame({0x21, 0x1A}, 30));                    // raw frame
    auto fragments = mp4::fragments(rec.finish());
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].track(2)->sizes, (std::vector<uint32_t> {10, 12, 7, 32}));
}

TEST(Mp4Recorder, SameSecondNamesGetSuffixesAndKeepEveryFile)
{
    vl::test::TempDir dir;
    vl::test::ManualClock clock({}, std::chrono::system_clock::from_time_t(1767225599));
    // Every recording of this second gets the same name.
    auto path = vl::core::recording_path(dir.path().string(), clock);
    auto stem = path.stem().string();
    vl::test::write_file(path, "earlier recording");
    std::vector<Mp4Recorder> recorders;
    for (int i = 0; i < 3; ++i) {
        auto created = Mp4Recorder::create(path, 640, 360, 30, 48000, 2);
        ASSERT_TRUE(created) << created.error().chain();
        recorders.push_back(std::move(*created));
        // Without a keyframe the recording would not start, and its file would be removed on
        // destruction.
        ASSERT_TRUE(recorders.back().push_video(0, true, annexb({sps, pps, idr})));
    }
    for (int n = 2; n <= 4; ++n)
        EXPECT_EQ(recorders[n - 2].path(), dir / (stem + "-" + std::to_string(n) + ".mp4"));
    // Destroying the recorders writes their pending fragments, which the loop below counts.
    recorders.clear();
    EXPECT_EQ(vl::test::read_file(path), "earlier recording");
    for (int n = 2; n <= 4; ++n) {
        auto file = vl::test::read_file(dir / (stem + "-" + std::to_string(n) + ".mp4"));
        EXPECT_EQ(mp4::fragments(file).size(), 1u) << n;
    }
}

TEST(Mp4Recorder, CreateMakesMissingFoldersAndReportsFailures)
{
    vl::test::TempDir dir;
    auto nested = dir / "a" / "b" / "rec.mp4";
    auto created = Mp4Recorder::create(nested, 640, 360, 30, 48000, 2);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->path(), nested);
    EXPECT_TRUE(std::filesystem::exists(nested));

    vl::test::write_file(dir / "file", "x");
    auto blocked = Mp4Recorder::create(dir / "file" / "sub" / "rec.mp4", 640, 360, 30, 48000, 2);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().outermost(), "No se pudo crear carpeta " + (dir / "file" / "sub").string());
    EXPECT_GE(blocked.error().messages().size(), 2u);

    // 304 characters are more than the 255 bytes Linux file systems usually allow for a name, so
    // the folder is fine and opening the file fails.
    auto long_name = dir / (std::string(300, 'n') + ".mp4");
    auto refused = Mp4Recorder::create(long_name, 640, 360, 30, 48000, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "No se pudo crear grabacion " + long_name.string());
    EXPECT_EQ(refused.error().messages().at(1), "open fallo");
}

TEST(Mp4Recorder, ANeverStartedRecordingLeavesNoFile)
{
    vl::test::TempDir dir;
    {
        auto created = Mp4Recorder::create(dir / "dropped.mp4", 640, 360, 30, 48000, 2);
        ASSERT_TRUE(created);
        created->push_audio(0, Bytes {1, 2, 3});
        EXPECT_TRUE(created->push_video(0, false, annexb({slice})));
        EXPECT_TRUE(created->flush_fragment(false, 0));
        EXPECT_FALSE(created->started());
        EXPECT_TRUE(std::filesystem::exists(dir / "dropped.mp4"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "dropped.mp4"));

    auto created = Mp4Recorder::create(dir / "finished.mp4", 640, 360, 30, 48000, 2);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->finish());
    EXPECT_FALSE(std::filesystem::exists(dir / "finished.mp4"));
    // Another file that took the name afterwards is not ours to remove.
    vl::test::write_file(dir / "finished.mp4", "someone else");
    { Mp4Recorder gone = std::move(*created); }
    // finish() has already given up the file, so destroying the recorder later must leave the name
    // alone.
    EXPECT_EQ(vl::test::read_file(dir / "finished.mp4"), "someone else");

    {
        auto kept = Mp4Recorder::create(dir / "kept.mp4", 640, 360, 30, 48000, 2);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->push_video(0, true, annexb({sps, pps, idr})));
    }
    EXPECT_EQ(mp4::fragments(vl::test::read_file(dir / "kept.mp4")).size(), 1u);
}

// TZ is process-wide: set for one test and put back.
struct LocalTimeZone {
    std::optional<std::string> saved;
    explicit LocalTimeZone(const char* tz)
    {
        // Copied into a string, as setenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv("TZ"))
            saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalTimeZone()
    {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Sets an environment variable, or removes it for nullopt. set() may be called again during a
// test: `saved` is filled once, in the constructor, so the destructor brings back the first state.
struct EnvVar {
    std::string name;
    std::optional<std::string> saved;
    EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n))
    {
        if (const char* old = std::getenv(name.c_str()))
            saved = old;
        set(value);
    }
    void set(const std::optional<std::string>& value)
    {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvVar() { set(saved); }
};

TEST(RecordingPath, NamesTheFileByLocalTimeInTheTrimmedFolder)
{
    // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC. One second before
    // midnight becomes 00:59:59 of the next day, and the name shows the new year.
    LocalTimeZone tz("CET-1");
    vl::test::ManualClock clock({}, std::chrono::system_clock::from_time_t(1767225599)); // 2025-12-31 23:59:59 UTC
    const std::string name = "vintralume-20260101-005959.mp4";
    EXPECT_EQ(vl::core::recording_path(std::string("  /srv/grabaciones \t"), clock),
              std::filesystem::path("/srv/grabaciones") / name);
    // A no-break space and an ideographic space in UTF-8 are trimmed like ASCII blanks. The
    // literal is split after \xAD because the d and e that follow are hex digits and would join
    // the escape.
    EXPECT_EQ(vl::core::recording_path(std::string("\xC2\xA0/mnt/v\xC3\xAD" "deos\xE3\x80\x80"), clock),
              std::filesystem::path("/mnt/v\xC3\xAD" "deos") / name);
    EXPECT_EQ(vl::core::recording_path(std::string("   "), clock), vl::core::default_recordings_dir() / name);
    EXPECT_EQ(vl::core::recording_path(std::nullopt, clock), vl::core::default_recordings_dir() / name);
}

TEST(DefaultRecordingsDir, FindsTheVideosFolder)
{
    vl::test::TempDir dir;
    auto home = dir / "home";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "V\xC3\xAD" "deos");
    std::filesystem::create_directories(dir / "xdg-videos");
    // The guards point the lookup at the temporary home, so the real user's settings have no
    // influence.
    EnvVar home_var("HOME", home.string());
    EnvVar config_var("XDG_CONFIG_HOME", std::nullopt);
    EnvVar videos_var("XDG_VIDEOS_DIR", std::nullopt);
    const char* studio = "vintralume-studio";

    // No user-dirs.dirs, no ~/Videos: the home folder.
    EXPECT_EQ(vl::core::default_recordings_dir(), home / studio);

    std::filesystem::create_directories(home / "Videos");
    EXPECT_EQ(vl::core::default_recordings_dir(), home / "Videos" / studio);

    // A Spanish desktop names its Videos folder in user-dirs.dirs.
    vl::test::write_file(home / ".config" / "user-dirs.dirs",
                         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
                         "XDG_VIDEOS_DIR=\"$HOME/V\xC3\xAD" "deos\"\n");
    EXPECT_EQ(vl::core::default_recordings_dir(), home / "V\xC3\xAD" "deos" / studio);

    // XDG_CONFIG_HOME moves the file; an absolute path is taken as it stands.
    std::filesystem::create_directories(dir / "config");
    vl::test::write_file(dir / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (dir / "xdg-videos").string() + "\"\n");
    config_var.set((dir / "config").string());
    EXPECT_EQ(vl::core::default_recordings_dir(), dir / "xdg-videos" / studio);

    // The environment variable comes first.
    videos_var.set((home / "Videos").string());
    EXPECT_EQ(vl::core::default_recordings_dir(), home / "Videos" / studio);

    // A Videos folder that does not exist falls back to the home folder, no home to the working folder.
    videos_var.set((dir / "missing").string());
    // ~/Videos and the configured folder both exist at this point, yet neither is used once the
    // variable names a missing folder.
    EXPECT_EQ(vl::core::default_recordings_dir(), home / studio);
    home_var.set((dir / "no-home").string());
    EXPECT_EQ(vl::core::default_recordings_dir(), std::filesystem::path(".") / studio);
}

} // namespace
