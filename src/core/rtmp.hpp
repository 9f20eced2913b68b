#pragma once
// The RTMP connection: TCP (or TLS for rtmps://) to one ingest server, the handshake, and the
// chunk stream in both directions. The client is synchronous and owned by one thread.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/net.hpp"
#include "core/rtmp_target.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vl::core {

// How a connection is made. The defaults are the product's; tests shorten the times and bring
// their own trust anchors.
struct RtmpOptions {
    std::optional<net::TrustStore> trust; // absent: the embedded public roots
    std::chrono::milliseconds io_timeout {10000};
    // connect_and_publish as a whole, so a server that keeps the client busy with control
    // messages or trickles bytes cannot hold an attempt open.
    std::chrono::milliseconds publish_deadline {30000};
    const Clock* clock = &SystemClock::instance();
    // Sees the socket from its creation to its close and can cancel the resolver and the
    // connect (a publisher's stop).
    net::SocketWatch* watch = nullptr;
    // Name resolution; empty: the system resolver (tests bring a resolver that never answers).
    net::Resolver resolver;
};

// Limits on what a server may make the reader hold while it reassembles messages.
inline constexpr size_t rtmp_max_inbound_chunk_streams = 64;
inline constexpr size_t rtmp_max_partial_bytes = 4 * 1024 * 1024;
// The 24-bit length field of a message header.
inline constexpr size_t rtmp_max_message_size = 16777215;

struct ChunkStreamState {
    uint32_t message_length = 0;
    uint8_t type_id = 0;
    bool extended_timestamp = false;
};

struct RtmpMessage {
    uint8_t type_id = 0;
    std::vector<uint8_t> payload;
};

// Message type ids.
namespace rtmp_type {
inline constexpr uint8_t set_chunk_size = 1;
inline constexpr uint8_t abort = 2;
inline constexpr uint8_t acknowledgement = 3;
inline constexpr uint8_t user_control = 4;
inline constexpr uint8_t window_ack_size = 5;
inline constexpr uint8_t set_peer_bandwidth = 6;
inline constexpr uint8_t audio = 8;
inline constexpr uint8_t video = 9;
inline constexpr uint8_t amf0_data = 18;
inline constexpr uint8_t amf0_command = 20;
} // namespace rtmp_type

// Outbound chunk stream ids.
namespace rtmp_chunk_stream {
inline constexpr uint8_t control = 2;
inline constexpr uint8_t command = 3;
inline constexpr uint8_t audio = 4;
inline constexpr uint8_t video = 6;
} // namespace rtmp_chunk_stream

class RtmpClient {
public:
    // Resolves, connects and sets the socket options; for rtmps:// wraps the socket in TLS and
    // runs the TLS handshake. Writes no RTMP byte. With a deadline (on options.clock) every step,
    // the resolution and the TLS handshake included, ends by it.
    static Result<RtmpClient> open(const RtmpTarget& target, const RtmpOptions& options = {},
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // A client over a stream that is already connected (tests, fuzzing, benchmarks).
    explicit RtmpClient(std::unique_ptr<net::Stream> stream, const RtmpOptions& options = {});

    RtmpClient(RtmpClient&&) noexcept = default;
    RtmpClient& operator=(RtmpClient&&) noexcept = default;

    Status write_all(std::span<const uint8_t> bytes);
    // Writes the pieces in order; counted once all of them are written.
    Status write_pieces(std::span<const std::span<const uint8_t>> pieces);
    Status read_exact(std::span<uint8_t> buffer);
    // Reads `count` bytes onto the end of `out`, which grows only by the bytes that arrive.
    Status read_append(std::vector<uint8_t>& out, size_t count);
    Status flush();

    // Every read and write from now on is bounded by the time left until `deadline`.
    void set_deadline(std::chrono::steady_clock::time_point deadline);
    void clear_deadline();
    // True once a transfer failed because the deadline had passed.
    bool deadline_expired() const { return deadline_expired_; }

    std::unordered_map<uint32_t, ChunkStreamState> chunk_streams;
    std::unordered_map<uint32_t, std::vector<uint8_t>> partial_messages;
    size_t in_chunk_size = 128;
    size_t out_chunk_size = 128;
    uint64_t bytes_written = 0;
    uint64_t bytes_received = 0;
    uint64_t last_ack = 0;
    uint32_t stream_id = 1;
    uint32_t window_ack_size = 2500000;
    bool avc_header_sent = false;

private:
    friend Status send_rtmp_message(RtmpClient&, uint8_t, uint32_t, uint8_t, uint32_t,
                                    std::span<const std::span<const uint8_t>>);
    friend Result<RtmpMessage> read_rtmp_message(RtmpClient&);

    // The chunk reader's steps on the partial messages.
    Result<bool> append_chunk_payload(uint32_t csid, const ChunkStreamState& state);
    RtmpMessage take_message(uint32_t csid, uint8_t type_id);
    void drop_partial_message(uint32_t csid);
    template <class Sink>
    Status take_bytes(size_t count, Sink&& sink);

    Status bound_by_deadline();
    Error transfer_error(net::IoError error);
    Status fill_read_buffer();

    std::unique_ptr<net::Stream> stream_;
    std::chrono::milliseconds io_timeout_;
    const Clock* clock_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds applied_timeout_;
    bool clamped_ = false;
    bool deadline_expired_ = false;
    // Bytes read from the transport but not yet taken by read_exact.
    std::vector<uint8_t> read_buffer_;
    size_t read_pos_ = 0;
    size_t read_end_ = 0;
    // Sum of the sizes of partial_messages.
    size_t partial_bytes_ = 0;
    // Reused by the chunk writer: chunk headers and the pieces that go out.
    std::vector<uint8_t> header_scratch_;
    std::vector<std::span<const uint8_t>> piece_scratch_;
};

Status rtmp_handshake(RtmpClient& client);
Status send_set_chunk_size(RtmpClient& client);
Status send_rtmp_message(RtmpClient& client, uint8_t chunk_stream_id, uint32_t timestamp, uint8_t type_id,
                         uint32_t message_stream_id, std::span<const uint8_t> payload);
// The same message with its payload given as consecutive parts (a tag prefix and a body),
// so neither has to be copied into one buffer.
Status send_rtmp_message(RtmpClient& client, uint8_t chunk_stream_id, uint32_t timestamp, uint8_t type_id,
                         uint32_t message_stream_id, std::span<const std::span<const uint8_t>> payload_parts);
// The next complete inbound message that the client does not handle itself.
Result<RtmpMessage> read_rtmp_message(RtmpClient& client);

} // namespace vl::core
