// The publisher's fan-out: one producer feeding 1, 4 and 16 destinations with 6000 kbps of
// video and 128 kbps of audio. Each destination's session takes the bytes and drops them, so
// what is measured is the producer's send cost and each worker's share of CPU time.

#include "core/multistream.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

class DiscardSession final : public vl::core::PublishSession {
public:
    vl::Status send_audio(uint32_t, vl::core::ByteView frame) override { return take(frame); }
    vl::Status send_video(uint32_t, bool, vl::core::ByteView au) override { return take(au); }
    vl::Status send_avc_sequence_header(vl::core::ByteView body) override { return take(body); }
    uint64_t bytes_written() const override { return bytes_; }
    void close() override {}

private:
    vl::Status take(vl::core::ByteView bytes)
    {
        // Touch the payload as a socket write would.
        uint64_t sum = 0;
        for (size_t i = 0; i < bytes.size(); i += 64)
            sum += bytes[i];
        benchmark::DoNotOptimize(sum);
        bytes_ += bytes.size();
        return {};
    }
    uint64_t bytes_ = 0;
};

class DiscardConnector final : public vl::core::PublishConnector {
public:
    vl::Result<std::unique_ptr<vl::core::PublishSession>> connect(const vl::core::OutputTarget&,
                                                                  vl::core::ConnectionGuard&) override
    {
        return std::make_unique<DiscardSession>();
    }
};

double process_cpu_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Each iteration offers one second of programme: 30 access units of 25,000 bytes (6000 kbps)
// and 47 AAC frames. The timed part is the producer's sends; between seconds the workers are
// left to drain. The process CPU time over the run, per destination and second of programme,
// is the destinations' cost.
void BM_FanOut(benchmark::State& state)
{
    const int destinations = static_cast<int>(state.range(0));
    std::vector<vl::core::OutputTarget> outputs;
    for (int i = 0; i < destinations; ++i) {
        vl::core::OutputTarget out;
        out.id = "dest-" + std::to_string(i);
        outputs.push_back(out);
    }
    auto set = vl::core::MultiStream::start(outputs, std::make_shared<DiscardConnector>(),
                                            vl::SystemClock::instance());
    auto video = std::make_shared<const std::vector<uint8_t>>(25'000, uint8_t {1});
    auto audio = std::make_shared<const std::vector<uint8_t>>(340, uint8_t {2});
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // all live
    uint32_t ts = 0;
    uint64_t packets = 0;
    double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        for (int frame = 0; frame < 30; ++frame) {
            set.send_video(ts, frame == 0, video);
            set.send_audio(ts, audio);
            packets += 2;
            if (frame % 2 == 0 || frame == 29) { // 47 audio frames a second
                set.send_audio(ts + 10, audio);
                ++packets;
            }
            ts += 33;
        }
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
    }
    double cpu = process_cpu_seconds() - cpu_before;
    uint64_t dropped = 0;
    for (const auto& s : set.statuses())
        dropped += s.dropped_packets;
    set.stop();
    state.counters["send_per_packet"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_ms_per_destination_second"] = cpu * 1000 / double(state.iterations()) / destinations;
    state.counters["dropped"] = double(dropped);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The usual console lines, and the fan-out table after them.
class FanOutTable final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred)
                runs_.push_back(run);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (runs_.empty())
            return;
        auto counter = [](const Run& run, const char* name) {
            auto it = run.counters.find(name);
            return it == run.counters.end() ? 0.0 : double(it->second);
        };
        std::printf("\nFan-out: the producer's cost per packet and each destination's CPU time\n");
        std::printf("%12s | %22s | %26s | %s\n", "destinations", "send per packet (us)", "CPU ms per destination-s",
                    "dropped");
        std::printf("%s\n", std::string(78, '-').c_str());
        for (const auto& run : runs_) {
            std::printf("%12s | %22.2f | %26.2f | %.0f\n", run.run_name.args.c_str(),
                        counter(run, "send_per_packet") * 1e6, counter(run, "cpu_ms_per_destination_second"),
                        counter(run, "dropped"));
        }
        std::fflush(stdout);
    }

private:
    std::vector<Run> runs_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FanOutTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
