// The recording write path at 6000 kbps video (60 fps, a keyframe every 2 s) + 128 kbps AAC.
// One iteration is one recorded second, so the CPU time per iteration is the CPU cost of a
// second of recording. Beside it, the floor: the same bytes written through a 256 KiB buffer.
// The heap counters show what the recorder holds at its peak (one group of pictures at most).

#include "core/mp4_recorder.hpp"

// g++ 12 at -O3 warns falsely about vector::insert into the access units built below.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <random>
#include <unistd.h>

namespace {

std::atomic<int64_t> live_heap {0};
std::atomic<int64_t> peak_heap {0};

} // namespace

void* operator new(std::size_t size)
{
    void* p = std::malloc(size + 16);
    if (!p)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    int64_t now = live_heap.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = peak_heap.load();
    while (now > peak && !peak_heap.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept
{
    if (!p)
        return;
    void* base = static_cast<char*>(p) - 16;
    live_heap.fetch_sub(static_cast<int64_t>(*static_cast<std::size_t*>(base)));
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr uint32_t fps = 60;
constexpr uint32_t gop = 2 * fps;
constexpr size_t video_bytes_per_second = 6000 * 1000 / 8;
constexpr size_t audio_bytes_per_second = 128 * 1000 / 8;
constexpr uint32_t audio_frames_per_second = 47; // 48000 / 1024 ≈ 46.9
constexpr int seconds_per_file = 60;

struct Packet {
    bool video;
    bool keyframe;
    uint32_t offset_ms; // within the recorded second
    std::vector<uint8_t> data;
};

// Random payload as an encoder leaves it: zero bytes, but never two in a row (so no start code).
std::vector<uint8_t> payload(std::mt19937& rng, size_t size)
{
    std::vector<uint8_t> out(size);
    uint8_t previous = 1;
    for (auto& b : out) {
        b = static_cast<uint8_t>(rng());
        if (b == 0 && previous == 0)
            b = 1;
        previous = b;
    }
    return out;
}

// Two seconds of packets (one group of pictures): the IDR is eight times a P-frame.
std::vector<Packet> make_gop()
{
    std::mt19937 rng(7);
    std::vector<Packet> packets;
    const size_t gop_bytes = video_bytes_per_second * 2;
    const size_t p_size = gop_bytes / (gop - 1 + 8);
    const uint8_t sps[] = {0x67, 0x64, 0x00, 0x2A, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84};
    const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
    size_t audio_index = 0;
    for (uint32_t i = 0; i < gop; ++i) {
        uint32_t ts = i * 1000 / fps;
        while (audio_index * 1024 * 1000 / 48000 <= ts) {
            auto frame = payload(rng, audio_bytes_per_second / audio_frames_per_second);
            packets.push_back({false, false, static_cast<uint32_t>(audio_index * 1024 * 1000 / 48000), frame});
            ++audio_index;
        }
        std::vector<uint8_t> au = {0, 0, 0, 1};
        if (i == 0) {
            au.insert(au.end(), std::begin(sps), std::end(sps));
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), std::begin(pps), std::end(pps));
            au.insert(au.end(), {0, 0, 0, 1, 0x65});
        } else {
            au.push_back(0x41);
        }
        auto body = payload(rng, (i == 0 ? 8 : 1) * p_size);
        au.insert(au.end(), body.begin(), body.end());
        packets.push_back({true, i == 0, ts, std::move(au)});
    }
    return packets;
}

std::filesystem::path bench_file() { return std::filesystem::temp_directory_path() / "vl-bench-recording.mp4"; }

void BM_Mp4RecorderWritePath(benchmark::State& state)
{
    const auto packets = make_gop();
    const int64_t baseline = live_heap.load();
    peak_heap.store(baseline);
    std::optional<vl::core::Mp4Recorder> recorder;
    int64_t second = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (second % seconds_per_file == 0) {
            if (recorder) {
                (void)recorder->finish();
                bytes += recorder->bytes_written();
                recorder.reset();
            }
            state.PauseTiming();
            std::filesystem::remove(bench_file());
            state.ResumeTiming();
            recorder.emplace(std::move(*vl::core::Mp4Recorder::create(bench_file(), 1920, 1080, fps, 48000, 2)));
        }
        // The first or second half of the group of pictures, shifted to this second.
        const uint32_t base = static_cast<uint32_t>(second / 2 * 2000);
        const uint32_t half = (second % 2) * 1000;
        for (const auto& p : packets) {
            if (p.offset_ms < half || p.offset_ms >= half + 1000)
                continue;
            if (p.video)
                benchmark::DoNotOptimize(recorder->push_video(base + p.offset_ms, p.keyframe, p.data));
            else
                recorder->push_audio(base + p.offset_ms, p.data);
        }
        ++second;
    }
    if (recorder) {
        (void)recorder->finish();
        bytes += recorder->bytes_written();
        recorder.reset();
    }
    std::filesystem::remove(bench_file());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["recorded_s"] = static_cast<double>(second);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak_heap.load() - baseline) / (1 << 20);
    state.counters["gop_MiB"] = static_cast<double>(2 * (video_bytes_per_second + audio_bytes_per_second)) / (1 << 20);
}

void BM_BufferedWriteReference(benchmark::State& state)
{
    const auto packets = make_gop();
    std::vector<uint8_t> buffer;
    buffer.reserve(vl::core::Mp4Recorder::write_buffer_size);
    int fd = -1;
    int64_t second = 0;
    uint64_t bytes = 0;
    auto flush = [&] {
        if (!buffer.empty())
            benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
        bytes += buffer.size();
        buffer.clear();
    };
    for (auto _ : state) {
        if (second % seconds_per_file == 0) {
            if (fd >= 0) {
                flush();
                ::close(fd);
            }
            state.PauseTiming();
            std::filesystem::remove(bench_file());
            state.ResumeTiming();
            fd = ::open(bench_file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        }
        const uint32_t half = (second % 2) * 1000;
        for (const auto& p : packets) {
            if (p.offset_ms < half || p.offset_ms >= half + 1000)
                continue;
            if (buffer.size() + p.data.size() > buffer.capacity())
                flush();
            buffer.insert(buffer.end(), p.data.begin(), p.data.end());
        }
        ++second;
    }
    flush();
    ::close(fd);
    std::filesystem::remove(bench_file());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["recorded_s"] = static_cast<double>(second);
}

BENCHMARK(BM_Mp4RecorderWritePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BufferedWriteReference)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
