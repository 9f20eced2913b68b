// The inbound chunk reader fed by a hostile server: chunk headers, interleaving, control
// messages and reassembly, over an in-memory stream.
#include "core/rtmp.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

class MemoryStream final : public vl::core::net::Stream {
public:
    MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    using Stream::write_all;
    vl::core::net::IoResult<void> write_all(std::span<const uint8_t>) override { return {}; }
    vl::core::net::IoResult<size_t> read_some(std::span<uint8_t> buffer) override
    {
        // Small reads, so header and payload boundaries fall everywhere.
        size_t n = std::min({buffer.size(), size_ - offset_, size_t(97)});
        std::copy_n(data_ + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }
    vl::core::net::IoResult<void> flush() override { return {}; }
    const vl::core::net::Socket& socket() const override { return socket_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
    vl::core::net::Socket socket_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vl::core::RtmpClient client(std::make_unique<MemoryStream>(data, size));
    for (int i = 0; i < 10000; ++i) {
        auto message = vl::core::read_rtmp_message(client);
        if (!message)
            break;
    }
    return 0;
}
