#pragma once
// The far end of an RTMP connection for tests: a chunk encoder and parser, a socket pair
// around a client, and a scripted loopback server that plays one connection.

#include "core/amf0.hpp"
#include "core/rtmp.hpp"
#include "support/manual_clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace vl::test::rtmp {

using Bytes = std::vector<uint8_t>;

struct ChunkMessage {
    uint32_t chunk_stream = 0;
    uint32_t timestamp = 0;
    uint8_t type_id = 0;
    uint32_t stream_id = 0;
    Bytes payload;
};

// One message as type-0 and type-3 chunks of `chunk_size`, as a server would write it.
Bytes chunked(uint32_t chunk_stream, uint8_t type_id, uint32_t stream_id, const Bytes& payload,
              size_t chunk_size = 128, uint32_t timestamp = 0);
Bytes amf0(std::initializer_list<core::Amf0Value> values);
std::vector<core::Amf0Value> amf0_values(const Bytes& payload);

// Reassembles the messages a client wrote (all chunk formats, extended timestamps), following
// the client's own Set Chunk Size.
class ChunkParser {
public:
    // Appends bytes; returns the messages completed by them.
    std::vector<ChunkMessage> feed(const uint8_t* data, size_t size);
    size_t chunk_size = 128;

private:
    struct State {
        ChunkMessage header;
        uint32_t length = 0;
        bool extended = false;
        Bytes partial;
    };
    Bytes pending_;
    std::map<uint32_t, State> states_;
};

// A client over one end of a socket pair; the test plays the server on `peer`.
struct SocketPair {
    explicit SocketPair(const core::RtmpOptions& options = {});
    ~SocketPair();
    void send(const Bytes& bytes) const;
    // Everything the client wrote that has arrived, without waiting.
    Bytes drain() const;
    std::optional<core::RtmpClient> client;
    int peer = -1;
};

// A scripted server on 127.0.0.1 that accepts one connection and runs `script` on it in its
// own thread. Reads and accepts are bounded, so a script that waits for nothing still ends.
class ScriptServer {
public:
    class Connection {
    public:
        explicit Connection(int fd) : fd_(fd) {}
        bool read_exact(uint8_t* data, size_t size);
        bool write(const Bytes& bytes);
        // S0, S1, S2 after reading C0+C1, then reads C2.
        bool handshake();
        // The next message from the client (nullopt when the client went away or went quiet).
        std::optional<ChunkMessage> next_message();
        // The next command message, skipping anything else.
        std::optional<ChunkMessage> next_command();
        bool send_command(uint32_t stream_id, std::initializer_list<core::Amf0Value> values);
        // Handshake, then "_result" answers to connect and createStream (with `stream_id`) and
        // NetStream.Publish.Start; returns after the client's metadata and AAC header.
        bool accept_publish(double stream_id = 1);
        std::vector<ChunkMessage> received;
        int fd() const { return fd_; }

    private:
        int fd_;
        ChunkParser parser_;
        std::vector<ChunkMessage> queue_;
    };

    explicit ScriptServer(std::function<void(Connection&)> script,
                          std::chrono::milliseconds read_timeout = std::chrono::milliseconds(3000));
    ~ScriptServer();
    uint16_t port() const { return port_; }
    core::RtmpTarget target(const std::string& key = "k") const;
    // Waits for the script to end; what it received then stays readable.
    void join();
    const std::vector<ChunkMessage>& received() const { return received_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<ChunkMessage> received_;
    std::thread thread_;
};

} // namespace vl::test::rtmp
