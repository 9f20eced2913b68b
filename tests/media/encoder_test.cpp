// Encoder choice and the encoder calls, over a fake backend (hardware encoders cannot run here).
#include "media/encoder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vl::media::EncodedPacket;
using vl::media::H264Candidate;
using vl::media::H264Settings;
using vl::platform::GpuInfo;
using vl::platform::GpuVendor;

// Kept in the backend and not in the session, because the session is handed to the encoder and the
// test could no longer look into it. Sessions opened by the same backend add to the same log.
struct SessionLog {
    std::vector<uint32_t> bitrates;
    int keyframe_requests = 0;
    int frames = 0;
};

// Records the calls it gets and answers with fixed results. It keeps a reference to the log, so
// the backend must outlive the encoder; the tests declare the backend first for that reason.
class FakeSession final : public vl::media::H264Session {
public:
    FakeSession(SessionLog& log, bool dynamic_bitrate) : log_(log), dynamic_bitrate_(dynamic_bitrate) {}
    vl::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t>, int64_t pts, int64_t) override
    {
        ++log_.frames;
        // The picture is ignored. The packet is an H.264 start code followed by the first byte of
        // an IDR slice, and the time goes from units of 100 ns to milliseconds, cutting the
        // fraction.
        return std::vector<EncodedPacket> {{{0, 0, 0, 1, 0x65}, static_cast<uint32_t>(pts / 10000), true}};
    }
    bool set_bitrate(uint32_t bits_per_second) override
    {
        // The value is noted even when the answer is false, so the log shows what was asked for,
        // not what was accepted.
        log_.bitrates.push_back(bits_per_second);
        return dynamic_bitrate_;
    }
    bool force_keyframe() override
    {
        ++log_.keyframe_requests;
        return true;
    }

private:
    SessionLog& log_;
    // Copied when the session opens: changing the backend's flag later affects only sessions
    // opened after that.
    bool dynamic_bitrate_;
};

// Long names as libavcodec gives them; `opens` lists the candidate names that open.
class FakeBackend final : public vl::media::H264Backend {
public:
    // Maps the codec name to its long name. Erasing an entry imitates a build without that
    // encoder.
    std::map<std::string, std::string> encoders {
        {"h264_nvenc", "NVIDIA NVENC H.264 encoder"},
        {"h264_qsv", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (Intel Quick Sync Video acceleration)"},
        {"h264_vaapi", "H.264/AVC (VAAPI)"},
        {"libx264", "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"},
    };
    // Holds full candidate names, including the adapter suffix. Left empty, no candidate opens.
    std::set<std::string> opens;
    bool dynamic_bitrate = true;
    std::vector<std::string> attempts;
    std::vector<H264Settings> settings;
    SessionLog session_log;

    std::optional<std::string> encoder_name(std::string_view codec) const override
    {
        const auto found = encoders.find(std::string(codec));
        if (found == encoders.end())
            return std::nullopt;
        return found->second;
    }
    vl::Result<std::unique_ptr<vl::media::H264Session>> open(const H264Candidate& candidate,
                                                             const H264Settings& s) override
    {
        // Noted before the check, so failed attempts appear too and the tests can compare the
        // whole order of tries.
        attempts.push_back(candidate.name);
        settings.push_back(s);
        if (!opens.contains(candidate.name))
            return vl::fail("no abre");
        // The explicit base-class pointer matches the type inside the Result.
        return std::unique_ptr<vl::media::H264Session>(new FakeSession(session_log, dynamic_bitrate));
    }
};

// The expected candidate names: the encoder's long name, then the vendor and the last part of the
// render node path in brackets. The software encoder belongs to no adapter and has no suffix.
const std::string nvenc = "NVIDIA NVENC H.264 encoder [NVIDIA renderD129]";
const std::string qsv = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (Intel Quick Sync Video acceleration) [Intel renderD128]";
const std::string vaapi_intel = "H.264/AVC (VAAPI) [Intel renderD128]";
const std::string vaapi_amd = "H.264/AVC (VAAPI) [AMD renderD130]";
const std::string x264 = "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10";

// An empty render node stands for an adapter without a device path; the name then matters, as it
// takes the node's place in the candidate's name.
GpuInfo gpu(GpuVendor vendor, std::string render_node, std::string name = "adapter")
{
    GpuInfo info;
    info.name = std::move(name);
    info.vendor = vendor;
    info.render_node = std::move(render_node);
    return info;
}

const GpuInfo intel = gpu(GpuVendor::Intel, "/dev/dri/renderD128");
const GpuInfo nvidia = gpu(GpuVendor::Nvidia, "/dev/dri/renderD129");
const GpuInfo amd = gpu(GpuVendor::Amd, "/dev/dri/renderD130");
const GpuInfo llvmpipe = gpu(GpuVendor::Software, "");

TEST(H264Candidates, OrderByPreferredVendor)
{
    struct Case {
        const char* name;
        uint8_t preferred;
        std::vector<GpuInfo> adapters;
        std::vector<std::string> expected;
    };
    // An Intel adapter gives Quick Sync and then VAAPI, an AMD one VAAPI, an Nvidia one NVENC, and
    // libx264 closes the list. A preferred vendor with an adapter has its encoders put in front,
    // and the full list follows with that vendor's adapters first. That is why {nvidia, intel}
    // with Intel preferred gives Quick Sync, VAAPI, Quick Sync, VAAPI, NVENC, libx264.
    const Case cases[] = {
        {"no preference keeps the adapters' order", 255, {intel, nvidia}, {qsv, vaapi_intel, nvenc, x264}},
        {"Nvidia first, its encoder listed twice", 0, {intel, nvidia}, {nvenc, nvenc, qsv, vaapi_intel, x264}},
        {"Amd first", 1, {intel, amd}, {vaapi_amd, vaapi_amd, qsv, vaapi_intel, x264}},
        {"Intel first", 2, {nvidia, intel}, {qsv, vaapi_intel, qsv, vaapi_intel, nvenc, x264}},
        {"Software matches no adapter and sorts nothing", 3, {nvidia, llvmpipe, intel}, {nvenc, qsv, vaapi_intel, x264}},
        {"Other likewise", 4, {amd, nvidia}, {vaapi_amd, nvenc, x264}},
        {"preferred vendor without an adapter", 0, {amd}, {vaapi_amd, x264}},
        {"no adapters", 0, {}, {x264}},
        {"a software adapter has no encoder", 255, {llvmpipe}, {x264}},
    };
    FakeBackend backend;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (const auto& candidate : vl::media::list_h264_candidates(backend, c.adapters, vl::platform::vendor_preference(c.preferred)))
            names.push_back(candidate.name);
        EXPECT_EQ(names, c.expected);
    }
}

TEST(H264Candidates, WhatEachCandidateCarries)
{
    FakeBackend backend;
    backend.encoders.erase("h264_qsv");
    // The first two adapters have no render node and Quick Sync is erased, so neither yields a
    // candidate. The last two give VAAPI and NVENC, and libx264 makes three.
    const std::vector<GpuInfo> adapters {gpu(GpuVendor::Intel, ""), gpu(GpuVendor::Amd, ""), intel, nvidia};
    const auto candidates = vl::media::list_h264_candidates(backend, adapters, std::nullopt);
    // Without a render node VAAPI has nothing to open; an encoder the build lacks is not listed.
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].codec, "h264_vaapi");
    EXPECT_EQ(candidates[0].device, "/dev/dri/renderD128");
    EXPECT_TRUE(candidates[0].hardware);
    EXPECT_EQ(candidates[1].codec, "h264_nvenc");
    EXPECT_EQ(candidates[2].codec, "libx264");
    EXPECT_FALSE(candidates[2].hardware);

    // NVENC is listed without a render node, unlike VAAPI, and the adapter's name fills the
    // brackets instead.
    const auto named = vl::media::list_h264_candidates(backend, std::vector {gpu(GpuVendor::Nvidia, "", "RTX 4070")}, std::nullopt);
    EXPECT_EQ(named[0].name, "NVIDIA NVENC H.264 encoder [NVIDIA RTX 4070]");
}

// The key is 0 when the name contains one of the preferred vendor's words and 1 otherwise. Product
// words count as well as the vendor's name: "h264_NVENC" matches Nvidia and "quick" matches Intel.
// With no preference, or with one that has no words, the key is 1.
TEST(VendorRankKey, VendorWordsCaseInsensitive)
{
    struct Case {
        uint8_t preferred;
        const char* name;
        int key;
    };
    const Case cases[] = {
        {0, "NVIDIA H.264 Encoder MFT", 0}, {0, "h264_NVENC", 0},      {0, "Intel Quick Sync", 1},
        {1, "AMDh264Encoder", 0},           {1, "amf", 0},             {1, "NVIDIA", 1},
        {2, "Intel(R) Quick Sync", 0},      {2, "quick", 0},           {2, "AMD", 1},
        {3, "NVIDIA", 1},                   {255, "Intel", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::media::vendor_rank_key(vl::platform::vendor_preference(c.preferred), c.name), c.key) << int(c.preferred) << " " << c.name;
}

TEST(CreateH264Encoder, FirstCandidateThatOpensWins)
{
    FakeBackend backend;
    backend.opens = {qsv, x264};
    auto encoder = vl::media::create_h264_encoder(1281, 721, 30, 2500, GpuVendor::Nvidia, true, std::vector {intel, nvidia}, backend);
    ASSERT_TRUE(encoder.has_value());
    EXPECT_EQ(encoder->name, qsv);
    EXPECT_TRUE(encoder->hardware);
    EXPECT_EQ(encoder->width, 1280u);
    EXPECT_EQ(encoder->height, 720u);
    // NVENC fails twice because the list holds it twice, then Quick Sync opens and the search
    // stops: VAAPI and libx264 are not tried.
    EXPECT_EQ(backend.attempts, (std::vector<std::string> {nvenc, nvenc, qsv}));
    // The last entry belongs to the attempt that succeeded. It carries the even size, 1280 x 720,
    // and not the requested 1281 x 721.
    const H264Settings& s = backend.settings.back();
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_EQ(s.fps, 30u);
    EXPECT_EQ(s.kbps, 2500u); // creation does not clamp
    EXPECT_TRUE(s.low_latency);
}

TEST(CreateH264Encoder, FallsThroughToSoftwareThenFails)
{
    FakeBackend backend;
    backend.opens = {x264};
    auto software = vl::media::create_h264_encoder(8, 8, 30, 50000, GpuVendor::Intel, false, std::vector {intel}, backend);
    ASSERT_TRUE(software.has_value());
    EXPECT_EQ(software->name, x264);
    EXPECT_FALSE(software->hardware);
    // A side of 8 is raised to the minimum of 16, and the encoder reports the size that it really
    // uses.
    EXPECT_EQ(software->width, 16u);
    EXPECT_EQ(software->height, 16u);
    EXPECT_EQ(backend.attempts, (std::vector<std::string> {qsv, vaapi_intel, qsv, vaapi_intel, x264}));
    EXPECT_EQ(backend.settings.back().kbps, 50000u);

    FakeBackend nothing;
    auto failed = vl::media::create_h264_encoder(1920, 1080, 30, 6000, GpuVendor::Nvidia, true, std::vector {nvidia}, nothing);
    ASSERT_FALSE(failed.has_value());
    // The caller gets one general message; the "no abre" of the single attempts does not appear in
    // it.
    EXPECT_EQ(failed.error().chain(), "No se encontro ningun encoder H.264 de Media Foundation disponible");
    EXPECT_EQ(nothing.attempts, (std::vector<std::string> {nvenc, nvenc, x264}));
}

TEST(H264EncoderCalls, FrameSizeBitrateClampAndKeyframes)
{
    FakeBackend backend;
    backend.opens = {x264};
    auto encoder = vl::media::create_h264_encoder(17, 33, 30, 2500, std::nullopt, true, {}, backend);
    ASSERT_TRUE(encoder.has_value());
    ASSERT_EQ(encoder->width, 16u);
    ASSERT_EQ(encoder->height, 32u);

    // NV12 takes one and a half bytes per pixel, here 16 * 32 * 3 / 2 = 768. The size is that of
    // the encoder, not the requested 17 x 33.
    const size_t frame = 16 * 32 * 3 / 2;
    // Empty, one byte off on either side, and 918 bytes, which would be right if 17 x 33 were
    // rounded up to 18 x 34.
    for (size_t length : {size_t {0}, frame - 1, frame + 1, size_t {18 * 34 * 3 / 2}}) {
        auto refused = vl::media::encode_video_frame(*encoder, std::vector<uint8_t>(length), 0, 333333);
        ASSERT_FALSE(refused.has_value()) << length;
        EXPECT_EQ(refused.error().chain(), "Tamaño de cuadro NV12 invalido para el encoder");
    }
    // The refusal comes before the session is called, so no wrong-sized buffer reaches the
    // encoder.
    EXPECT_EQ(backend.session_log.frames, 0);
    auto packets = vl::media::encode_video_frame(*encoder, std::vector<uint8_t>(frame), 123'456'789, 333333);
    ASSERT_TRUE(packets.has_value());
    // 123456789 units of 100 ns are 12345.6 ms, cut to 12345.
    EXPECT_EQ(packets->at(0).timestamp_ms, 12345u);

    for (uint32_t kbps : {500u, 800u, 2500u, 35000u, 50000u})
        EXPECT_TRUE(vl::media::set_encoder_bitrate(*encoder, kbps));
    // Later changes are held between 800 and 35000 kbps and passed on in bits per second: 500
    // becomes 800'000 and 50000 becomes 35'000'000. Creating the encoder applies no such limit.
    EXPECT_EQ(backend.session_log.bitrates,
              (std::vector<uint32_t> {800'000, 800'000, 2'500'000, 35'000'000, 35'000'000}));
    backend.dynamic_bitrate = false;
    auto fixed = vl::media::create_h264_encoder(640, 360, 30, 2500, std::nullopt, true, {}, backend);
    ASSERT_TRUE(fixed.has_value());
    // The session's refusal is passed back, so the caller learns that the rate did not change.
    EXPECT_FALSE(vl::media::set_encoder_bitrate(*fixed, 1000));

    EXPECT_TRUE(vl::media::force_keyframe(*encoder));
    // Both encoders share this log, so the count of 1 covers the two of them together.
    EXPECT_EQ(backend.session_log.keyframe_requests, 1);
}

TEST(H264CodedDimension, EvenAndAtLeastSixteen)
{
    // Odd sizes go down to the even number below, then 16 is the least: 19 gives 18, 17 gives 16,
    // and 0 and 8 are raised to 16.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 16}, {8, 16}, {17, 16}, {18, 18}, {19, 18}, {1281, 1280}, {1080, 1080}};
    for (auto [requested, coded] : cases)
        EXPECT_EQ(vl::media::h264_coded_dimension(requested), coded) << requested;
}

} // namespace
