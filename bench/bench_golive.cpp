// CPU seconds per second of live streaming: vl-golive (synthetic source) to two RTMP
// destinations plus an MP4, against ffmpeg doing the same job with the same encoder settings
// (libx264 veryfast zerolatency, the same GOP and bitrate, tee to the same destinations and an
// MP4). Both generate their own test picture and tone: a moving pattern whose bottom quarter
// is fresh noise in every frame, so both encoders face the same kind of work. Also reported:
// the output frame rate and the peak memory. Every ffmpeg input gets a deep thread queue, so no
// input stalls behind another and makes ffmpeg repeat pictures that cost x264 almost nothing.

#include "base/process_spawn.hpp"
#include "support/media_probe.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

struct Usage {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    long max_rss_kb = 0;
    int exit_code = -1;
};

// Runs argv to completion with its output discarded; CPU time from wait4.
Usage run_measured(const std::vector<std::string>& argv)
{
    Usage usage;
    const auto start = std::chrono::steady_clock::now();
    auto pid = vl::spawn_process(argv, {.stdin_fd = vl::null_stream, .stdout_fd = vl::null_stream, .stderr_fd = vl::null_stream});
    if (!pid)
        return usage;
    int status = 0;
    rusage ru {};
    while (wait4(*pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    usage.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.max_rss_kb = ru.ru_maxrss;
    usage.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage;
}

constexpr int seconds = 10;

void report(benchmark::State& state, const Usage& usage, const std::filesystem::path& mp4)
{
    state.SetIterationTime(usage.wall_seconds);
    state.counters["cpu_s_per_s"] = usage.cpu_seconds / seconds;
    state.counters["max_rss_MiB"] = double(usage.max_rss_kb) / 1024.0;
    auto facts = vl::test::probe_streams(mp4);
    double frames = facts.count("video.nb_read_frames") ? std::atof(facts["video.nb_read_frames"].c_str()) : 0;
    state.counters["output_fps"] = frames / seconds;
    if (usage.exit_code != 0)
        state.SkipWithError("the run failed");
}

void BM_VlGoLive(benchmark::State& state)
{
    const std::string size = state.range(0) == 720 ? "1280x720" : "1920x1080";
    const std::string kbps = std::to_string(state.range(1));
    for (auto _ : state) {
        vl::test::NginxRtmp a, b;
        vl::test::TempDir dir;
        auto mp4 = dir / "vl.mp4";
        auto usage = run_measured({VL_GOLIVE, "--seconds", std::to_string(seconds), "--size", size, "--fps", "30", "--kbps",
                                   kbps, "--out", a.url(), "uno", "--out", b.url(), "dos", "--record", mp4.string()});
        report(state, usage, mp4);
    }
}

void BM_FfmpegSameJob(benchmark::State& state)
{
    const std::string size = state.range(0) == 720 ? "1280x720" : "1920x1080";
    const std::string kbps = std::to_string(state.range(1)) + "k";
    for (auto _ : state) {
        vl::test::NginxRtmp a, b;
        vl::test::TempDir dir;
        auto mp4 = dir / "ffmpeg.mp4";
        std::string tee = "[f=flv]" + a.url() + "/uno|[f=flv]" + b.url() + "/dos|[f=mp4:movflags=frag_keyframe+empty_moov]" +
                          mp4.string();
        const std::string picture = "testsrc2=size=" + size +
                                    ":rate=30,split[a][b];[b]crop=iw:ih/4:0:ih*3/4,noise=alls=100:allf=t+u[n];"
                                    "[a][n]overlay=0:main_h*3/4";
        auto usage = run_measured({"ffmpeg", "-nostdin", "-v", "error", "-re", "-thread_queue_size", "4096", "-f", "lavfi", "-i",
                                   picture, "-thread_queue_size", "4096", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-map", "0:v",
                                   "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                                   "-pix_fmt", "yuv420p", "-flags", "+global_header", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0",
                                   "-b:v", kbps, "-maxrate", kbps, "-bufsize", kbps, "-c:a", "aac", "-b:a", "128k", "-ac",
                                   "2", "-f", "tee", tee});
        report(state, usage, mp4);
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Args({720, 2500})->Args({720, 6000})->Args({1080, 2500})->Args({1080, 6000});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

BENCHMARK(BM_VlGoLive)->Apply(sizes);
BENCHMARK(BM_FfmpegSameJob)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
