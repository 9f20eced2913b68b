// Scene A at 1080p60 on both canvases, and our bilinear stretch and portrait aspect fill side by
// side with libswscale's SWS_BILINEAR on the same sizes.
#include "media/compositor.hpp"
#include "media/compositor_kernels.hpp"
#include "media/test_images.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using vl::core::SourceItem;
using vl::core::SourceKind;
using vl::test::layer;
namespace kernels = vl::media::kernels;

// The generator starts from a fixed seed, so the same size and seed give the same bytes on every
// run and in every benchmark that asks for them. The result is packed RGBA, w * h * 4 bytes with
// no row padding.
std::vector<uint8_t> random_picture(uint64_t w, uint64_t h, uint32_t seed, bool opaque)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(w * h * 4);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    // Alpha is every fourth byte from index 3; without this pass it stays as random as the
    // colours.
    if (opaque)
        for (size_t i = 3; i < out.size(); i += 4)
            out[i] = 255;
    return out;
}

// Everything a composed frame needs, built before timing starts. The image layer holds only a
// path, so the logo has to exist on disk while the scene is in use; the destructor removes it.
struct SceneA {
    std::filesystem::path folder;
    vl::core::Scene scene;
    vl::platform::CaptureFrameSlot screen;
    vl::platform::FrameSlot camera;

    SceneA()
    {
        // The process id keeps two concurrent runs apart. Within one process the name repeats, so
        // only one SceneA may live at a time: the first to be destroyed would delete the other's
        // folder.
        folder = std::filesystem::temp_directory_path() / ("vl-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // A logo with soft edges: alpha from 0 to 255 across it.
        auto logo = random_picture(512, 512, 3, false);
        // Replaces the random alpha with a ramp at the left and right edges: x = 0 gives 0, x = 10
        // gives 20, x = 127 gives 254, x = 128 to 383 is capped at 255, and x = 511 is back to 0.
        for (uint32_t y = 0; y < 512; ++y)
            for (uint32_t x = 0; x < 512; ++x)
                logo[(y * 512 + x) * 4 + 3] = static_cast<uint8_t>(std::min(x, 511 - x) * 2 > 255 ? 255 : std::min(x, 511 - x) * 2);
        const auto logo_path = folder / "logo.png";
        stbi_write_png(logo_path.c_str(), 512, 512, 4, logo.data(), 512 * 4);

        scene.sources.push_back(layer(SourceKind::DisplayCapture, 0, 0, 1, 1));
        scene.sources.push_back(layer(SourceKind::Camera, 0.72f, 0.70f, 0.25f, 0.25f));
        SourceItem image = layer(SourceKind::Image, 0.03f, 0.04f, 0.12f, 0.12f);
        image.image_path = logo_path.string();
        scene.sources.push_back(image);
        SourceItem text = layer(SourceKind::TextOverlay, 0.05f, 0.80f, 0.60f, 0.10f);
        text.text = "Vintralume en directo: prueba de rendimiento";
        scene.sources.push_back(text);

        // The vector carries no dimensions, so the width and height set below must match the size
        // generated here.
        screen.frame = std::make_shared<const std::vector<uint8_t>>(random_picture(1920, 1080, 1, true));
        screen.width = screen.source_width = 1920;
        screen.height = screen.source_height = 1080;
        camera.frame = std::make_shared<const std::vector<uint8_t>>(random_picture(1280, 720, 2, true));
        camera.width = 1280;
        camera.height = 720;
    }
    ~SceneA() { std::filesystem::remove_all(folder); }
};

void BM_SceneA_Main1080p(benchmark::State& state)
{
    SceneA a;
    // Caches and canvas live outside the loop, so whatever the first pass leaves in them is there
    // for the later ones, as in a running stream.
    vl::media::CompositorCaches caches;
    std::vector<uint8_t> canvas;
    for (auto _ : state) {
        vl::media::compose_scene(1920, 1080, a.scene, &a.screen, &a.camera, caches, canvas);
        benchmark::DoNotOptimize(canvas.data());
    }
}
BENCHMARK(BM_SceneA_Main1080p)->Unit(benchmark::kMillisecond);

void BM_SceneA_Portrait1080x1920(benchmark::State& state)
{
    SceneA a;
    vl::media::CompositorCaches caches;
    std::vector<uint8_t> canvas;
    for (auto _ : state) {
        vl::media::compose_secondary_canvas(1080, 1920, a.scene, &a.screen, &a.camera, caches, canvas);
        benchmark::DoNotOptimize(canvas.data());
    }
}
BENCHMARK(BM_SceneA_Portrait1080x1920)->Unit(benchmark::kMillisecond);

// One video frame of a live run with portrait outputs: both canvases.
void BM_SceneA_BothCanvases(benchmark::State& state)
{
    SceneA a;
    // One set of caches serves both calls, while each canvas has its own buffer, so the portrait
    // pass does not overwrite the main picture.
    vl::media::CompositorCaches caches;
    std::vector<uint8_t> main_canvas, portrait;
    for (auto _ : state) {
        vl::media::compose_scene(1920, 1080, a.scene, &a.screen, &a.camera, caches, main_canvas);
        vl::media::compose_secondary_canvas(1080, 1920, a.scene, &a.screen, &a.camera, caches, portrait);
        benchmark::DoNotOptimize(main_canvas.data());
        benchmark::DoNotOptimize(portrait.data());
    }
}
BENCHMARK(BM_SceneA_BothCanvases)->Unit(benchmark::kMillisecond);

// --- Bilinear stretch 1920x1080 -> 3840x2160 and the portrait aspect fill (the centre 608 x 1080
// of a 1920 x 1080 frame onto 1080 x 1920).

struct Resample {
    // Source size, then the first column and width of the window read from it, then the target
    // size. The window takes the full height, and wx + ww must not exceed sw.
    uint64_t sw, sh, wx, ww, dw, dh;
};
constexpr Resample kStretch{1920, 1080, 0, 1920, 3840, 2160};
// A 9:16 window 1080 rows high is 607.5 columns wide, taken as 608; centred, it starts at (1920 -
// 608) / 2 = 656.
constexpr Resample kPortraitFill{1920, 1080, 656, 608, 1080, 1920};

enum class Ours { Reference, Portable, Vector };

void run_ours(benchmark::State& state, Resample r, Ours which)
{
    const auto source = random_picture(r.sw, r.sh, 5, true);
    std::vector<uint8_t> target(r.dw * r.dh * 4);
    // Checked before the loop, because the Vector case asks for the AVX2 kernel by name; the other
    // two cases run on any processor.
    if (which == Ours::Vector && !kernels::isa_available(kernels::Isa::Avx2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    for (auto _ : state) {
        // Tables are built per call, as the compositor does.
        const auto xs = kernels::axis_taps(r.wx, r.ww, r.dw);
        const auto ys = kernels::axis_taps(0, r.sh, r.dh);
        // The source stride is that of the whole row, not of the window: xs already selects the
        // window's columns.
        kernels::BilinearJob job{source.data(), r.sw, r.sw * 4, xs, ys, target.data(), r.dw * 4, false};
        switch (which) {
        case Ours::Reference:
            kernels::bilinear_reference(job);
            break;
        case Ours::Portable:
            kernels::bilinear(job, kernels::Isa::Portable);
            break;
        case Ours::Vector:
            kernels::bilinear(job, kernels::Isa::Avx2);
            break;
        }
        benchmark::DoNotOptimize(target.data());
    }
}

// Uses the same seed and sizes as run_ours, so both scale identical pixels.
void run_swscale(benchmark::State& state, Resample r)
{
    const auto source = random_picture(r.sw, r.sh, 5, true);
    std::vector<uint8_t> target(r.dw * r.dh * 4);
    // The context is made for the window's width and built once, outside the timing, whereas
    // run_ours pays for its tables in each pass.
    SwsContext* sws = sws_getContext(static_cast<int>(r.ww), static_cast<int>(r.sh), AV_PIX_FMT_RGBA,
                                     static_cast<int>(r.dw), static_cast<int>(r.dh), AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    if (!sws) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    // The window is cut out by moving the start pointer, 656 * 4 = 2624 bytes for the portrait
    // fill, while the stride still steps over full source rows. Packed RGBA uses only the first of
    // the four planes.
    const uint8_t* src[4] = {source.data() + r.wx * 4, nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(r.sw * 4), 0, 0, 0};
    uint8_t* dst[4] = {target.data(), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(r.dw * 4), 0, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, src, src_stride, 0, static_cast<int>(r.sh), dst, dst_stride);
        benchmark::DoNotOptimize(target.data());
    }
    sws_freeContext(sws);
}

// BENCHMARK registers a function that takes only the state, so each wrapper fixes one size and one
// kernel.
void BM_Stretch4K_Ours(benchmark::State& s) { run_ours(s, kStretch, Ours::Vector); }
void BM_Stretch4K_OursPortable(benchmark::State& s) { run_ours(s, kStretch, Ours::Portable); }
void BM_Stretch4K_OursReference(benchmark::State& s) { run_ours(s, kStretch, Ours::Reference); }
void BM_Stretch4K_Swscale(benchmark::State& s) { run_swscale(s, kStretch); }
void BM_PortraitFill_Ours(benchmark::State& s) { run_ours(s, kPortraitFill, Ours::Vector); }
void BM_PortraitFill_OursPortable(benchmark::State& s) { run_ours(s, kPortraitFill, Ours::Portable); }
void BM_PortraitFill_OursReference(benchmark::State& s) { run_ours(s, kPortraitFill, Ours::Reference); }
void BM_PortraitFill_Swscale(benchmark::State& s) { run_swscale(s, kPortraitFill); }

BENCHMARK(BM_Stretch4K_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch4K_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch4K_OursReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch4K_Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortraitFill_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortraitFill_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortraitFill_OursReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortraitFill_Swscale)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
