// Encoder cost: libx264 per frame with the live settings (720p and 1080p at 30 fps,
// 2500 and 6000 kbps), and the AAC encoder per 1024-frame packet. Then how a frame reaches
// libx264: converted into a buffer of ours and copied into the encoder's frame, against
// converted straight into that frame; alone, and with the encoding.
#include "media/aac.hpp"
#include "media/encoder.hpp"
#include "media/nv12.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr uint32_t fps = 30;

// Frame n of a moving picture with some grain, w pixels wide; `grain` runs on from frame to frame.
void draw_frame(std::vector<uint8_t>& rgba, uint32_t w, uint64_t n, uint32_t& grain)
{
    for (uint64_t i = 0; i < rgba.size(); i += 4) {
        grain = grain * 1664525u + 1013904223u;
        const uint64_t x = (i / 4) % w + n * 6, y = (i / 4) / w + n * 2;
        rgba[i] = static_cast<uint8_t>(x / 3 + (grain >> 29));
        rgba[i + 1] = static_cast<uint8_t>((x ^ y) / 5);
        rgba[i + 2] = static_cast<uint8_t>(y / 2 + (grain >> 30));
        rgba[i + 3] = 255;
    }
}

// Two seconds of that picture, converted once.
std::vector<std::vector<uint8_t>> frames(uint32_t w, uint32_t h)
{
    std::vector<std::vector<uint8_t>> out(2 * fps);
    std::vector<uint8_t> rgba(uint64_t {w} * h * 4);
    uint32_t grain = 1;
    for (size_t n = 0; n < out.size(); ++n) {
        draw_frame(rgba, w, n, grain);
        vl::media::rgba_to_nv12(rgba, w, h, w, h, out[n]);
    }
    return out;
}

void X264_Frame(benchmark::State& state)
{
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const auto kbps = static_cast<uint32_t>(state.range(2));
    const auto input = frames(w, h);
    auto encoder = vl::media::create_h264_encoder(w, h, fps, kbps, std::nullopt, true, {});
    if (!encoder) {
        state.SkipWithError(encoder.error().chain().c_str());
        return;
    }
    int64_t n = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto packets = vl::media::encode_video_frame(*encoder, input[n % input.size()], n * 10'000'000 / fps,
                                                     10'000'000 / fps);
        for (const auto& p : *packets)
            bytes += p.data.size();
        ++n;
    }
    state.counters["kbps_out"] = static_cast<double>(bytes) * 8 * fps / static_cast<double>(n) / 1000;
}

// RGBA frames of a moving picture, converted anew for every encoded frame.
std::vector<std::vector<uint8_t>> rgba_frames(uint32_t w, uint32_t h, size_t count)
{
    std::vector<std::vector<uint8_t>> out(count, std::vector<uint8_t>(uint64_t {w} * h * 4));
    uint32_t grain = 1;
    for (size_t n = 0; n < out.size(); ++n)
        draw_frame(out[n], w, n, grain);
    return out;
}

// The way a frame went before: a packed NV12 buffer, then its rows copied into the frame.
void copy_into(const std::vector<uint8_t>& nv12, const vl::media::Nv12Planes& planes, uint32_t w, uint32_t h)
{
    for (uint64_t y = 0; y < h; ++y)
        std::memcpy(planes.y + y * planes.y_stride, nv12.data() + y * w, w);
    for (uint64_t y = 0; y < h / 2; ++y)
        std::memcpy(planes.uv + y * planes.uv_stride, nv12.data() + uint64_t {w} * h + y * w, w);
}

// range(2): 0 converts into our buffer and copies, 1 converts in place; range(3): 1 encodes too.
void X264_Handover(benchmark::State& state)
{
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const bool in_place = state.range(2) != 0, encode = state.range(3) != 0;
    const auto input = rgba_frames(w, h, 16);
    auto encoder = vl::media::create_h264_encoder(w, h, fps, 2500, std::nullopt, true, {});
    if (!encoder) {
        state.SkipWithError(encoder.error().chain().c_str());
        return;
    }
    std::vector<uint8_t> nv12;
    int64_t n = 0;
    for (auto _ : state) {
        const auto& rgba = input[n % input.size()];
        auto planes = vl::media::video_frame_picture(*encoder);
        if (in_place) {
            vl::media::rgba_to_nv12(rgba, w, h, w, h, *planes);
        } else {
            vl::media::rgba_to_nv12(rgba, w, h, w, h, nv12);
            copy_into(nv12, *planes, w, h);
        }
        if (encode)
            benchmark::DoNotOptimize(vl::media::encode_video_picture(*encoder, n * 10'000'000 / fps, 10'000'000 / fps));
        benchmark::ClobberMemory();
        ++n;
    }
}

void Aac_Packet(benchmark::State& state)
{
    auto encoder = vl::media::create_aac_encoder(48000, 2, 128);
    if (!encoder) {
        state.SkipWithError(encoder.error().chain().c_str());
        return;
    }
    // Ten seconds of a tone with an inharmonic partial, cut once into packets.
    std::vector<std::vector<int16_t>> blocks(469, std::vector<int16_t>(2048));
    for (size_t k = 0; k < blocks.size(); ++k) {
        for (size_t i = 0; i < 1024; ++i) {
            const double t = static_cast<double>(k * 1024 + i) / 48000.0;
            blocks[k][2 * i] = blocks[k][2 * i + 1] =
                static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t) + 4000 * std::sin(7919 * t));
        }
    }
    int64_t frame = 0;
    size_t k = 0;
    for (auto _ : state) {
        auto packets = vl::media::encode_aac(*encoder, blocks[k++ % blocks.size()], frame * 10'000'000 / 48000,
                                             int64_t {1024} * 10'000'000 / 48000);
        benchmark::DoNotOptimize(packets);
        frame += 1024;
    }
}

BENCHMARK(X264_Frame)
    ->Args({1280, 720, 2500})
    ->Args({1280, 720, 6000})
    ->Args({1920, 1080, 2500})
    ->Args({1920, 1080, 6000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(150)
    ->UseRealTime();
BENCHMARK(X264_Handover)
    ->ArgNames({"w", "h", "in_place", "encode"})
    ->ArgsProduct({{1280}, {720}, {0, 1}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(Aac_Packet)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
