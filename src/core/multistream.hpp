#pragma once
// One encoded programme to many RTMP/RTMPS servers: a thread, a bounded queue and a status per
// destination, so a slow or failing server never delays the pipeline or another destination.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/annexb.hpp"
#include "core/net.hpp"
#include "core/output_target.hpp"
#include "core/rtmp.hpp"
#include "core/packet_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vl::core {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct MediaPacket {
    enum class Kind : uint8_t { Video, Audio };
    Kind kind = Kind::Audio;
    uint32_t ts_ms = 0;
    bool keyframe = false; // video only
    SharedBytes data;
};

struct DestinationState {
    enum class Kind : uint8_t { Connecting, Live, Reconnecting, Stopped };
    Kind kind = Kind::Connecting;
    std::string error; // Reconnecting
    uint32_t attempt = 0; // Reconnecting
    bool operator==(const DestinationState&) const = default;
};

struct DestinationStatus {
    std::string id;
    std::string label;
    DestinationState state;
    uint64_t bytes_sent = 0;
    uint64_t dropped_packets = 0;
    uint32_t bitrate_kbps = 0;
};

inline constexpr size_t destination_queue_capacity = 160;
using PacketQueue = BoundedQueue<MediaPacket>;

// Lets a stop interrupt a connection attempt or a live connection: the attempt registers its
// socket here; a shut-down happens under the same lock, so a descriptor is never shut down
// after it was closed and its number reused.
class ConnectionGuard final : public net::SocketWatch {
public:
    explicit ConnectionGuard(const std::atomic<bool>& stop) : stop_(stop) {}

    bool stopping() const { return stop_.load(); }

    // Registers the socket; shuts it down at once when a shut-down was already asked for.
    void register_socket(int fd);
    // Must be called before the socket is closed.
    void unregister_socket();

    void socket_opened(int fd) override { register_socket(fd); }
    void socket_closing(int) override { unregister_socket(); }
    const std::atomic<bool>* cancel_flag() const override { return &stop_; }
    // Shuts the registered socket down (both directions) and every socket registered later.
    void shutdown_socket();

private:
    const std::atomic<bool>& stop_;
    std::mutex mutex_;
    int fd_ = -1;
    bool shut_down_ = false;
};

// What a destination worker needs of one publishing connection.
class PublishSession {
public:
    virtual ~PublishSession() = default;
    virtual Status send_audio(uint32_t ts_ms, ByteView frame) = 0;
    virtual Status send_video(uint32_t ts_ms, bool keyframe, ByteView access_unit) = 0;
    // The AVC sequence header on chunk stream 6, timestamp 0, as video, on the session's stream;
    // marks the header as sent on success.
    virtual Status send_avc_sequence_header(ByteView body) = 0;
    virtual uint64_t bytes_written() const = 0;
    // Sends deleteStream, ignoring every error.
    virtual void close() = 0;
};

class PublishConnector {
public:
    virtual ~PublishConnector() = default;
    // Opens a connection and runs the whole publish sequence. The attempt registers its socket
    // with `guard` and gives up promptly once the guard's stop flag is set.
    virtual Result<std::unique_ptr<PublishSession>> connect(const OutputTarget& output, ConnectionGuard& guard) = 0;
};

// The RTMP/RTMPS connector: connect_and_publish with the guard watching its socket. `options`
// carries the product's defaults; tests bring their own trust anchors.
std::shared_ptr<PublishConnector> rtmp_publish_connector(RtmpOptions options = {});

// Back-off before the next attempt after `attempt` consecutive failures: 2, 4, 8, 15, 15 ... s.
std::chrono::seconds reconnect_backoff(uint32_t attempt);

// Send rate of a window, in 32-bit floats, rounded half away from zero and clamped.
uint32_t bitrate_kbps(uint64_t delta_bytes, std::chrono::nanoseconds elapsed);

// What the live pipeline publishes through; MultiStream is the production one.
class OutputSet {
public:
    virtual ~OutputSet() = default;
    virtual void send_video(uint32_t ts_ms, bool keyframe, SharedBytes data) = 0;
    virtual void send_audio(uint32_t ts_ms, SharedBytes data) = 0;
    virtual std::vector<DestinationStatus> statuses() const = 0;
    virtual void stop() = 0;
};

class MultiStream final : public OutputSet {
public:
    // With the production connector and clock.
    static MultiStream start(std::vector<OutputTarget> outputs);
    // The workers read and wait on `clock`, which outlives the set.
    static MultiStream start(std::vector<OutputTarget> outputs, std::shared_ptr<PublishConnector> connector,
                             const Clock& clock);

    MultiStream() = default;
    MultiStream(MultiStream&&) noexcept;
    MultiStream& operator=(MultiStream&&) noexcept;
    ~MultiStream() override;

    void send_video(uint32_t ts_ms, bool keyframe, SharedBytes data) override;
    void send_audio(uint32_t ts_ms, SharedBytes data) override;
    std::vector<DestinationStatus> statuses() const override;
    void stop() override;

    // How long a live destination gets to send deleteStream before its socket is shut down.
    static constexpr std::chrono::milliseconds stop_grace {300};

private:
    struct Worker;
    void offer(const MediaPacket& packet);

    std::vector<std::unique_ptr<Worker>> workers_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
};

} // namespace vl::core
