// The preview image made from a worker frame (halved from 1600 × 900 up, premultiplied) at the
// sizes the window meets, beside libswscale's nearest-neighbour halving of the same frame.
#include "app/preview_logic.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Builds a frame whose red, green and blue are the low three bytes of the pixel's byte offset:
// pixel 100 is at offset 400, giving 144, 1, 0. Alpha is 255 throughout, so premultiplying leaves
// the colours as they are.
vl::platform::FrameBuffer opaque_frame(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> rgba(uint64_t {width} * height * 4);
    for (uint64_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = static_cast<uint8_t>(i);
        rgba[i + 1] = static_cast<uint8_t>(i >> 8);
        rgba[i + 2] = static_cast<uint8_t>(i >> 16);
        rgba[i + 3] = 255;
    }
    return vl::platform::make_frame_buffer(std::move(rgba));
}

void PreviewImage_Ours(benchmark::State& state)
{
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    const auto frame = opaque_frame(width, height);
    for (auto _ : state) {
        // Dropped at once, as after an upload, so the conversion buffer is reused.
        const vl::app::PreviewImage image = vl::app::preview_image_from_frame(frame, width, height);
        benchmark::DoNotOptimize(image.pixels.get());
    }
    // Counts source bytes, so sizes that are halved and sizes that are not compare by the input
    // they consume.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame->size()));
}

void PreviewImage_SwscalePoint(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto frame = opaque_frame(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    // The context and the output buffer are made once, outside the loop, so only the scaling is
    // timed. 1920 x 1080 becomes 960 x 540.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGBA, width / 2, height / 2, AV_PIX_FMT_RGBA,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(width / 2) * (height / 2) * 4);
    const uint8_t* src[1] = {frame->data()};
    const int src_stride[1] = {width * 4};
    uint8_t* dst[1] = {out.data()};
    // Strides are in bytes: 960 output pixels take 3,840.
    const int dst_stride[1] = {(width / 2) * 4};
    for (auto _ : state) {
        // Hands over the whole frame as a single slice, starting at row 0.
        sws_scale(sws, src, src_stride, 0, height, dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame->size()));
}

} // namespace

// 1599 x 900 falls one pixel short of the halving threshold, so it measures the full-size path.
// The swscale run leaves it out because that one always halves.
BENCHMARK(PreviewImage_Ours)->Args({1920, 1080})->Args({3840, 2160})->Args({1599, 900})->Unit(benchmark::kMicrosecond);
BENCHMARK(PreviewImage_SwscalePoint)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
