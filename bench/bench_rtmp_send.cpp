// The publishing send path: FLV-wrap and chunk 1080p60-sized H.264 access units into a socket
// pair, as one publishing thread does for 6000 kbps video. One iteration is one second of
// video (60 access units), so the CPU column reads as CPU time per second of video. The
// reference writes the same access units to the same socket unwrapped, one send each.

#include "core/rtmp.hpp"
#include "core/rtmp_publish.hpp"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int fps = 60;
constexpr int gop = 120;                       // a key frame every 2 s
constexpr size_t bytes_per_second = 750000;    // 6000 kbps
constexpr size_t key_frame_size = 100000;
constexpr size_t delta_frame_size = (2 * bytes_per_second - key_frame_size) / (gop - 1);

std::vector<uint8_t> access_unit(bool key, size_t size, uint32_t seed)
{
    std::vector<uint8_t> au;
    auto nal = [&](std::initializer_list<uint8_t> head, size_t length) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), head);
        // Never two zero bytes in a row, so no start code appears inside.
        for (size_t i = head.size(); i < length; ++i) {
            seed = seed * 1664525u + 1013904223u;
            au.push_back(static_cast<uint8_t>((seed >> 24) | 1));
        }
    };
    if (key) {
        nal({0x67, 0x64, 0x00, 0x2A}, 24);
        nal({0x68, 0xEE, 0x3C, 0x80}, 6);
        nal({0x65}, size - au.size() - 4);
    } else {
        nal({0x41}, size - 4);
    }
    return au;
}

const std::vector<std::vector<uint8_t>>& group_of_pictures()
{
    static const auto units = [] {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < gop; ++i)
            out.push_back(access_unit(i == 0, i == 0 ? key_frame_size : delta_frame_size, uint32_t(i)));
        return out;
    }();
    return units;
}

// A socket pair whose far end is drained by a thread of its own.
struct DrainedPair {
    DrainedPair()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        int size = 4 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        drain = std::thread([fd = fds[1]] {
            std::vector<uint8_t> buffer(1 << 20);
            while (read(fd, buffer.data(), buffer.size()) > 0) {
            }
        });
    }
    ~DrainedPair()
    {
        if (fds[0] >= 0)
            close(fds[0]);
        drain.join();
        close(fds[1]);
    }
    int fds[2] {-1, -1};
    std::thread drain;
};

void BM_RtmpSendVideo(benchmark::State& state)
{
    const auto& units = group_of_pictures();
    DrainedPair pair;
    vl::core::RtmpClient client(std::make_unique<vl::core::net::PlainStream>(vl::core::net::Socket(pair.fds[0])));
    pair.fds[0] = -1;
    if (!vl::core::send_set_chunk_size(client)) {
        state.SkipWithError("set chunk size failed");
        return;
    }
    uint64_t frame = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < fps; ++i, ++frame) {
            const auto& au = units[frame % gop];
            auto sent = vl::core::send_video_frame(client, uint32_t(frame * 1000 / fps), frame % gop == 0, au);
            if (!sent || !*sent) {
                state.SkipWithError("send failed");
                return;
            }
            bytes += au.size();
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel("1 iteration = 1 s of 1080p60 at 6000 kbps");
}
BENCHMARK(BM_RtmpSendVideo)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReferenceRawSend(benchmark::State& state)
{
    const auto& units = group_of_pictures();
    DrainedPair pair;
    uint64_t frame = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < fps; ++i, ++frame) {
            const auto& au = units[frame % gop];
            size_t off = 0;
            while (off < au.size()) {
                ssize_t n = send(pair.fds[0], au.data() + off, au.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("send failed");
                    return;
                }
                off += size_t(n);
            }
            bytes += au.size();
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReferenceRawSend)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
