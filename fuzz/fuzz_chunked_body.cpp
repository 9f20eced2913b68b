// The chunked body reader over arbitrary bytes, split into reads of varying size and partly
// handed over as bytes that came with the head: never a crash, never more than the cap in the
// sink, and the progress counter always equal to what the sink holds.
#include "core/updater_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

constexpr uint64_t cap = 4'096;

// A stream that serves a buffer in reads of at most `piece` bytes, then ends.
class BufferStream final : public vl::core::net::Stream {
public:
    BufferStream(std::span<const uint8_t> bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
    using Stream::write_all;
    vl::core::net::IoResult<void> write_all(std::span<const uint8_t>) override { return {}; }
    vl::core::net::IoResult<size_t> read_some(std::span<uint8_t> buffer) override
    {
        size_t n = std::min({buffer.size(), piece_, bytes_.size()});
        std::copy_n(bytes_.begin(), n, buffer.begin());
        bytes_ = bytes_.subspan(n);
        return n;
    }
    vl::core::net::IoResult<void> flush() override { return {}; }
    const vl::core::net::Socket& socket() const override { return socket_; }

private:
    std::span<const uint8_t> bytes_;
    size_t piece_;
    vl::core::net::Socket socket_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t piece = data[0] % 64 + 1;
    std::span<const uint8_t> rest(data + 2, size - 2);
    size_t leftover = std::min<size_t>(data[1], rest.size());
    BufferStream stream(rest.subspan(leftover), piece);
    std::vector<uint8_t> body;
    std::atomic<uint64_t> downloaded {0}, total {0};
    vl::core::DownloadProgress progress {&downloaded, &total, std::nullopt};
    (void)vl::core::read_chunked_body(stream, rest.subspan(0, leftover), cap, &body, &progress);
    if (body.size() > cap || downloaded.load() != body.size() || total.load() != 0)
        std::abort();
    return 0;
}
