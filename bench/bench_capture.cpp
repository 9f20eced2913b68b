// Capture conversion at 1080p, 1440p and 2160p, full size (budget 14 ms) and halved (budget
// 32 ms): the plain loop, the AVX2 kernel (alone and in turn with the loop) and libswscale doing
// the same job; and a 1080p display capture on a private Xvfb, animated and still, with full
// quality on and off (frames, CPU and wake-ups per second of the capture worker, CPU of the
// server).
#include "platform/capture.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>
extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using namespace vl::platform;

struct Size {
    uint32_t w, h;
};
constexpr Size sizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};

std::vector<uint8_t> noise(size_t bytes)
{
    std::vector<uint8_t> v(bytes);
    uint32_t s = 12345;
    for (auto& b : v) {
        s = s * 1103515245u + 12345u;
        b = uint8_t(s >> 16);
    }
    return v;
}

// A conversion's sources and output for the arguments (size index, halve, cold). With `cold`,
// each pass takes the next of enough sources to overflow the caches, as a freshly grabbed
// picture is.
struct ConvertJob {
    explicit ConvertJob(const benchmark::State& state)
        : size(sizes[state.range(0)]), halve(state.range(1) != 0),
          sources(state.range(2) != 0 ? 8 : 1, noise(size_t(size.w) * size.h * 4))
    {
        ContentSize out = capture_output_size(size.w, size.h, !halve);
        dst.resize(size_t(out.width) * out.height * 4);
    }
    GrabbedImage next_image()
    {
        GrabbedImage image {sources[next].data(), size.w, size.h, size_t(size.w) * 4};
        next = (next + 1) % sources.size();
        return image;
    }

    Size size;
    bool halve;
    std::vector<std::vector<uint8_t>> sources;
    std::vector<uint8_t> dst;
    size_t next = 0;
};

template <void (*Convert)(const GrabbedImage&, bool, uint8_t*)>
void BM_Convert(benchmark::State& state)
{
    ConvertJob job(state);
    for (auto _ : state) {
        Convert(job.next_image(), job.halve, job.dst.data());
        benchmark::DoNotOptimize(job.dst.data());
    }
    state.counters["budget_ms"] = job.halve ? 32 : 14;
}

void convert_avx2_or_fail(const GrabbedImage& image, bool halve, uint8_t* out)
{
    if (!convert_capture_frame_avx2(image, halve, out))
        std::abort(); // registered only when the processor has AVX2
}

// Both kernels in turn on the same sources, best time of each: on a shared machine this pairs
// them under the same load, which separate runs do not.
void BM_ConvertScalarThenAvx2(benchmark::State& state)
{
    ConvertJob job(state);
    double best_scalar = 1e9, best_avx2 = 1e9;
    for (auto _ : state) {
        GrabbedImage image = job.next_image();
        auto t0 = std::chrono::steady_clock::now();
        convert_capture_frame_scalar(image, job.halve, job.dst.data());
        auto t1 = std::chrono::steady_clock::now();
        convert_avx2_or_fail(image, job.halve, job.dst.data());
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(job.dst.data());
        best_scalar = std::min(best_scalar, std::chrono::duration<double, std::milli>(t1 - t0).count());
        best_avx2 = std::min(best_avx2, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["scalar_best_ms"] = best_scalar;
    state.counters["avx2_best_ms"] = best_avx2;
    state.counters["speed_up"] = best_scalar / best_avx2;
}

void BM_ConvertSwscale(benchmark::State& state)
{
    Size size = sizes[state.range(0)];
    bool halve = state.range(1) != 0;
    auto source = noise(size_t(size.w) * size.h * 4);
    int ow = int(halve ? size.w / 2 : size.w), oh = int(halve ? size.h / 2 : size.h);
    std::vector<uint8_t> dst(size_t(ow) * oh * 4);
    SwsContext* sws = sws_getContext(int(size.w), int(size.h), AV_PIX_FMT_BGRA, ow, oh, AV_PIX_FMT_RGBA, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    const uint8_t* src_planes[] = {source.data()};
    int src_stride[] = {int(size.w * 4)};
    uint8_t* dst_planes[] = {dst.data()};
    int dst_stride[] = {ow * 4};
    for (auto _ : state) {
        sws_scale(sws, src_planes, src_stride, 0, int(size.h), dst_planes, dst_stride);
        benchmark::DoNotOptimize(dst.data());
    }
    sws_freeContext(sws);
    state.counters["budget_ms"] = halve ? 32 : 14;
}

void conversion_args(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"size", "halved"})->Unit(benchmark::kMillisecond);
    for (int s = 0; s < 3; ++s)
        for (int h = 0; h < 2; ++h)
            b->Args({s, h});
}
// Ours also with cold sources at 1080p.
void our_conversion_args(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"size", "halved", "cold"})->Unit(benchmark::kMillisecond);
    for (int s = 0; s < 3; ++s)
        for (int h = 0; h < 2; ++h)
            b->Args({s, h, 0});
    for (int h = 0; h < 2; ++h)
        b->Args({0, h, 1});
}
BENCHMARK(BM_Convert<convert_capture_frame_scalar>)->Name("BM_ConvertScalar")->Apply(our_conversion_args);
const bool avx2_registered = convert_capture_frame_avx2({}, false, nullptr) &&
    benchmark::RegisterBenchmark("BM_ConvertAvx2", BM_Convert<convert_avx2_or_fail>)->Apply(our_conversion_args) &&
    benchmark::RegisterBenchmark("BM_ConvertScalarThenAvx2", BM_ConvertScalarThenAvx2)->Apply(our_conversion_args);
BENCHMARK(BM_ConvertSwscale)->Apply(conversion_args);

// ---- Display capture on Xvfb ------------------------------------------------------------------

// CPU time of one task in seconds, from the scheduler's nanosecond count
// (/proc/<pid>[/task/<tid>]/schedstat); the tick counts of stat are too coarse here.
double cpu_seconds(const std::string& stat_path)
{
    std::ifstream in(stat_path.substr(0, stat_path.size() - 4) + "schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e9;
}

// Voluntary context switches of one task: how often it went to sleep.
double wake_ups(const std::string& stat_path)
{
    std::string status_path = stat_path.substr(0, stat_path.size() - 4) + "status";
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stod(line.substr(line.find(':') + 1));
    return 0;
}

std::string task_named(const std::string& name)
{
    std::string base = "/proc/self/task/";
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto* dir = opendir(base.c_str())) {
            while (auto* entry = readdir(dir)) {
                std::ifstream comm(base + entry->d_name + "/comm");
                std::string value;
                std::getline(comm, value);
                if (value == name) {
                    std::string path = base + entry->d_name + "/stat";
                    closedir(dir);
                    return path;
                }
            }
            closedir(dir);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

struct Xvfb {
    pid_t pid = -1;
    std::string display;
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buffer[16] = {};
        ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (n > 0) {
            char name[24];
            std::snprintf(name, sizeof name, ":%.*s", int(strcspn(buffer, "\n")), buffer);
            display = name;
        }
    }
    ~Xvfb()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_DisplayCapture1080p(benchmark::State& state)
{
    bool full_quality = state.range(0) != 0;
    int paints_per_second = int(state.range(1));
    Xvfb server;
    if (server.display.empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    // A painter that changes the screen 30 times a second (a video), 500 times (every pass has
    // a new frame) or never (a still screen: it only maps its window).
    std::atomic<bool> painting {true};
    std::thread painter([&] {
        xcb_connection_t* c = xcb_connect(server.display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_gcontext_t gc = xcb_generate_id(c);
        uint32_t colour = 0;
        xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, &colour);
        xcb_window_t window = xcb_generate_id(c);
        uint32_t values[] = {0, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1920, 1080, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(c, window);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (painting && paints_per_second == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (painting) {
            colour += 0x010203;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            xcb_rectangle_t rect {int16_t(colour % 1800), int16_t(colour % 1000), 120, 80};
            xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / std::max(paints_per_second, 1)));
        }
        xcb_disconnect(c);
    });

    auto handle = start_capture(DisplayTarget {0});
    handle->set_full_quality(full_quality);
    std::string worker_stat = task_named("zqk-wgc-capture");
    std::string server_stat = "/proc/" + std::to_string(server.pid) + "/stat";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // first fps window starts
    for (auto _ : state) {
        double worker0 = cpu_seconds(worker_stat), server0 = cpu_seconds(server_stat);
        double wakes0 = wake_ups(worker_stat);
        uint64_t frames0 = handle->slot()->lock()->frame_counter;
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t frames = handle->slot()->lock()->frame_counter - frames0;
        state.counters["fps"] = double(frames) / seconds;
        state.counters["slot_fps"] = handle->slot()->lock()->fps;
        state.counters["worker_cpu_per_s"] = (cpu_seconds(worker_stat) - worker0) / seconds;
        state.counters["xvfb_cpu_per_s"] = (cpu_seconds(server_stat) - server0) / seconds;
        state.counters["worker_wakes_per_s"] = (wake_ups(worker_stat) - wakes0) / seconds;
        auto frame = handle->slot()->lock();
        state.counters["width"] = frame->width;
    }
    handle.reset();
    painting = false;
    painter.join();
}
BENCHMARK(BM_DisplayCapture1080p)
    ->ArgNames({"full_quality", "paints_per_s"})
    ->ArgsProduct({{0, 1}, {0, 30, 500}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
