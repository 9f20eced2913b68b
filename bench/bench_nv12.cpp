// RGBA to NV12 at 1080p and 2160p: our kernels (plain, vector, banded on the pool) beside
// libswscale (nearest neighbour, BT.709 limited range) and libyuv's ABGRToNV12 (a different
// matrix: a speed reference only). Then where the pool pays: the vector kernel on the calling
// thread against the pool at the canvas sizes, in wall time and in the whole process's
// processor time.
#include "media/nv12.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from_argb.h>

namespace {

// One test image: a tightly packed RGBA source and the NV12 buffer it is converted into. RGBA
// takes 4 bytes a pixel and NV12 one and a half, so 1920 x 1080 needs 8,294,400 and 3,110,400
// bytes. Width and height must be even, since each chroma sample covers a 2 x 2 block.
struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> nv12;

    Picture(uint32_t w, uint32_t h) : width(w), height(h), rgba(uint64_t {w} * h * 4), nv12(uint64_t {w} * h * 3 / 2)
    {
        uint32_t state = 1;
        for (uint64_t i = 0; i < rgba.size(); i += 4) {
            // The seed is fixed and unsigned arithmetic wraps, so every run of a given size
            // converts identical pixels. Red gets 0 to 15 of noise over its ramp, green a full
            // byte. The first pixel has state 1015568748, which gives red 3, green 60, blue 0.
            state = state * 1664525u + 1013904223u;
            const uint64_t x = (i / 4) % w, y = (i / 4) / w;
            rgba[i] = static_cast<uint8_t>(x + (state >> 28));
            rgba[i + 1] = static_cast<uint8_t>(y + (state >> 24));
            rgba[i + 2] = static_cast<uint8_t>(x + y);
            rgba[i + 3] = 255;
        }
    }
    uint8_t* y_plane() { return nv12.data(); }
    // Chroma follows the luma plane without a gap: at 1920 x 1080 it starts at byte 2,073,600.
    uint8_t* uv_plane() { return nv12.data() + uint64_t {width} * height; }
};

void finish(benchmark::State& state, const Picture& p)
{
    // Counts the RGBA input rather than the NV12 output, and needs the final iteration count, so
    // it is called after the loop.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.rgba.size()));
}

void Nv12_Scalar_OneThread(benchmark::State& state)
{
    Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    // A job works in pairs of rows because two luma rows share one chroma row: 1080 rows make 540
    // pairs. It is built from pointers into p before the loop, so only the conversion is timed.
    const auto job = vl::media::packed_nv12_job(p.rgba.data(), p.nv12.data(), p.width, p.height / 2);
    for (auto _ : state) {
        vl::media::convert_nv12_row_pairs_scalar(job, 0, job.row_pairs);
        benchmark::DoNotOptimize(p.nv12.data());
    }
    finish(state, p);
}

void Nv12_Ours_OneThread(benchmark::State& state)
{
    Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const auto job = vl::media::packed_nv12_job(p.rgba.data(), p.nv12.data(), p.width, p.height / 2);
    for (auto _ : state) {
        vl::media::convert_nv12_on_this_thread(job);
        benchmark::DoNotOptimize(p.nv12.data());
    }
    finish(state, p);
}

// Differs from the one-thread version only in the call inside the loop, so the gap between their
// canvas results is the effect of the pool.
void Nv12_Ours_Pooled(benchmark::State& state)
{
    Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const auto job = vl::media::packed_nv12_job(p.rgba.data(), p.nv12.data(), p.width, p.height / 2);
    for (auto _ : state) {
        vl::media::convert_nv12_pooled(job);
        benchmark::DoNotOptimize(p.nv12.data());
    }
    finish(state, p);
}

// Passes the picture's size as both source and destination. No job is prepared beforehand, so
// whatever setup the call does is part of its time.
void Nv12_Ours_Banded(benchmark::State& state)
{
    Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    for (auto _ : state) {
        vl::media::rgba_to_nv12(p.rgba, p.width, p.height, p.width, p.height, p.nv12);
        benchmark::DoNotOptimize(p.nv12.data());
    }
    finish(state, p);
}

void Nv12_Swscale_Point(benchmark::State& state)
{
    Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks the RGBA side as full range and the 0 the NV12 side as limited. Brightness stays
    // at 0; contrast and saturation are 16.16 fixed point, so 1 << 16 means unchanged.
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* src[] = {p.rgba.data()};
    const int src_stride[] = {w * 4};
    uint8_t* dst[] = {p.y_plane(), p.uv_plane()};
    // Both planes have a stride of w: a chroma row holds w / 2 pairs of two bytes.
    const int dst_stride[] = {w, w};
    for (auto _ : state) {
        sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
        benchmark::DoNotOptimize(p.nv12.data());
    }
    sws_freeContext(sws);
    finish(state, p);
}

void Nv12_Libyuv_ABGRToNV12(benchmark::State& state)
{
    Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    for (auto _ : state) {
        // libyuv's "ABGR" is R, G, B, A in memory.
        libyuv::ABGRToNV12(p.rgba.data(), w * 4, p.y_plane(), w, p.uv_plane(), w, w, h);
        benchmark::DoNotOptimize(p.nv12.data());
    }
    finish(state, p);
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond); }

// The canvases of both orientations; CPU time is the whole process's, the pool's threads included.
void canvas_sizes(benchmark::internal::Benchmark* b)
{
    // Each pair becomes range(0) and range(1), width first. All are even, as Picture and the
    // halved row count require.
    for (auto [w, h] : {std::pair {640, 360}, std::pair {854, 480}, std::pair {1280, 720}, std::pair {1920, 1080},
                        std::pair {2560, 1440}, std::pair {720, 1280}, std::pair {1080, 1920}})
        b->Args({w, h});
    // Without the process-wide clock the CPU column would cover the calling thread alone, and work
    // moved to the pool would look free.
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(Nv12_Scalar_OneThread)->Apply(sizes);
BENCHMARK(Nv12_Ours_OneThread)->Apply(sizes);
// Wall time, because the calling thread's CPU time would miss work done on other threads.
BENCHMARK(Nv12_Ours_Banded)->Apply(sizes)->UseRealTime();
// The same function is registered again under its own name, which keeps these results apart from
// the two-size run above.
BENCHMARK(Nv12_Ours_OneThread)->Name("Nv12_Canvas_OneThread")->Apply(canvas_sizes);
BENCHMARK(Nv12_Ours_Pooled)->Name("Nv12_Canvas_Pooled")->Apply(canvas_sizes);
BENCHMARK(Nv12_Swscale_Point)->Apply(sizes);
BENCHMARK(Nv12_Libyuv_ABGRToNV12)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
