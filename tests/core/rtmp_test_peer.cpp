/*
 * Plays the far end of an RTMP connection for the tests. chunked() and ChunkParser encode and
 * decode the chunk format apart from the client's code. A SocketPair joins a client to a raw
 * descriptor in the same process, while a ScriptServer accepts one TCP connection on its own
 * thread and runs a script on it. There, bytes go from recv through the parser into a queue, and
 * each message the script takes is also recorded. The record passes to the server object when the
 * script returns, so it may be read only after join().
 */
#include "core/rtmp_test_peer.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vl::test::rtmp {

using namespace vl::core;

Bytes chunked(uint32_t chunk_stream, uint8_t type_id, uint32_t stream_id, const Bytes& payload, size_t chunk_size,
              uint32_t timestamp)
{
    // Basic header in its shortest form: ids up to 63 sit in the first byte, up to 319 take one
    // more byte, and larger ones two, low byte first. The longer forms store the id minus 64 and
    // are marked by 0 or 1 in the low six bits, so chunk_stream itself must not be 0 or 1.
    auto basic = [&](uint8_t format) {
        Bytes b;
        if (chunk_stream < 64) {
            b.push_back(uint8_t(format << 6 | chunk_stream));
        } else if (chunk_stream < 320) {
            b.push_back(uint8_t(format << 6));
            b.push_back(uint8_t(chunk_stream - 64));
        } else {
            b.push_back(uint8_t(format << 6 | 1));
            b.push_back(uint8_t((chunk_stream - 64) & 0xFF));
            b.push_back(uint8_t((chunk_stream - 64) >> 8));
        }
        return b;
    };
    // 0xFFFFFF itself also needs the extended form, because that value in the 24-bit field is the
    // marker.
    bool extended = timestamp >= 0xFFFFFF;
    uint32_t field = extended ? 0xFFFFFF : timestamp;
    Bytes out = basic(0);
    size_t n = payload.size();
    out.insert(out.end(), {uint8_t(field >> 16), uint8_t(field >> 8), uint8_t(field), uint8_t(n >> 16), uint8_t(n >> 8),
                           uint8_t(n), type_id, uint8_t(stream_id), uint8_t(stream_id >> 8), uint8_t(stream_id >> 16),
                           uint8_t(stream_id >> 24)});
    Bytes ext = {uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp)};
    if (extended)
        out.insert(out.end(), ext.begin(), ext.end());
    size_t offset = 0;
    // The test comes after the copy, so an empty payload still yields its header, and an exact
    // multiple of chunk_size ends without a bare continuation header. With a payload, chunk_size
    // must not be 0, or offset would never advance.
    for (;;) {
        size_t take = std::min(chunk_size, n - offset);
        out.insert(out.end(), payload.begin() + long(offset), payload.begin() + long(offset + take));
        offset += take;
        if (offset >= n)
            break;
        Bytes b = basic(3);
        out.insert(out.end(), b.begin(), b.end());
        if (extended)
            out.insert(out.end(), ext.begin(), ext.end());
    }
    return out;
}

Bytes amf0(std::initializer_list<Amf0Value> values)
{
    Bytes out;
    for (const auto& v : values)
        amf0_encode(v, out);
    return out;
}

std::vector<Amf0Value> amf0_values(const Bytes& payload)
{
    std::vector<Amf0Value> values;
    std::span<const uint8_t> rest(payload);
    while (!rest.empty()) {
        auto decoded = amf0_decode(rest);
        // The values before the first undecodable one are still returned, so callers must check
        // how many they got.
        if (!decoded)
            break;
        values.push_back(decoded->value);
        rest = decoded->rest;
    }
    return values;
}

// Consumes whole chunks only. pos marks the start of the first chunk not yet complete and p runs
// ahead inside it. A break for lack of bytes drops p, and the chunk is parsed again from pos once
// a later feed() has added more.
std::vector<ChunkMessage> ChunkParser::feed(const uint8_t* data, size_t size)
{
    pending_.insert(pending_.end(), data, data + size);
    std::vector<ChunkMessage> done;
    size_t pos = 0;
    for (;;) {
        size_t p = pos;
        auto have = [&](size_t n) { return pending_.size() - p >= n; };
        if (!have(1))
            break;
        uint8_t b0 = pending_[p++];
        unsigned format = b0 >> 6;
        uint32_t csid = b0 & 0x3F;
        if (csid == 0) {
            if (!have(1))
                break;
            csid = pending_[p++] + 64u;
        } else if (csid == 1) {
            if (!have(2))
                break;
            csid = pending_[p] + 256u * pending_[p + 1] + 64u;
            p += 2;
        }
        State& s = states_[csid];
        // Works on a copy: an incomplete chunk must leave the stored state as it was, since its
        // header will be applied again and a delta would otherwise count twice.
        State next = s;
        size_t header = format == 0 ? 11 : format == 1 ? 7 : format == 2 ? 3 : 0;
        if (!have(header))
            break;
        const uint8_t* h = &pending_[p];
        if (format <= 2) {
            uint32_t ts = uint32_t(h[0]) << 16 | uint32_t(h[1]) << 8 | h[2];
            // Kept in the state because format 3 chunks have no timestamp field, yet carry the
            // four extended bytes if the last header did.
            next.extended = ts == 0xFFFFFF;
            if (!next.extended)
                next.header.timestamp = format == 0 ? ts : next.header.timestamp + ts;
        }
        if (format <= 1) {
            next.length = uint32_t(h[3]) << 16 | uint32_t(h[4]) << 8 | h[5];
            next.header.type_id = h[6];
        }
        if (format == 0)
            next.header.stream_id = uint32_t(h[7]) | uint32_t(h[8]) << 8 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 24;
        p += header;
        if (next.extended) {
            if (!have(4))
                break;
            uint32_t ts = uint32_t(pending_[p]) << 24 | uint32_t(pending_[p + 1]) << 16 | uint32_t(pending_[p + 2]) << 8 |
                pending_[p + 3];
            if (format == 0)
                next.header.timestamp = ts;
            p += 4;
        }
        size_t take = std::min<size_t>(chunk_size, next.length - next.partial.size());
        if (!have(take))
            break;
        next.partial.insert(next.partial.end(), pending_.begin() + long(p), pending_.begin() + long(p + take));
        p += take;
        pos = p;
        next.header.chunk_stream = csid;
        if (next.partial.size() == next.length) {
            ChunkMessage m = next.header;
            m.payload = std::move(next.partial);
            // A moved-from vector has no guaranteed content, and the next message on this stream
            // must start from zero bytes. Length and type stay for headers that omit them.
            next.partial.clear();
            // Applied at once, as the next chunk in the same buffer may already use the new size.
            if (m.type_id == 1 && m.payload.size() >= 4)
                chunk_size = (uint32_t(m.payload[0]) << 24 | uint32_t(m.payload[1]) << 16 | uint32_t(m.payload[2]) << 8 |
                              m.payload[3]) & 0x7FFFFFFF;
            done.push_back(std::move(m));
        }
        s = std::move(next);
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(pos));
    return done;
}

// ---- socket pair ----

SocketPair::SocketPair(const RtmpOptions& options)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval tv {2, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The client's stream takes over fds[0]; fds[1] stays with this object, which closes it in its
    // destructor.
    client.emplace(std::make_unique<net::PlainStream>(net::Socket(fds[0])), options);
    peer = fds[1];
}

SocketPair::~SocketPair()
{
    client.reset();
    if (peer >= 0)
        close(peer);
}

void SocketPair::send(const Bytes& bytes) const
{
    // Blocks once the socket buffer is full, so larger data needs the client reading in another
    // thread. MSG_NOSIGNAL turns a closed client into a failed send instead of a SIGPIPE.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "peer send failed";
            return;
        }
        off += size_t(n);
    }
}

Bytes SocketPair::drain() const
{
    Bytes out;
    uint8_t buffer[65536];
    for (;;) {
        // Never waits: it returns what the client has written up to now, possibly nothing.
        ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

// ---- scripted server ----

bool ScriptServer::Connection::read_exact(uint8_t* data, size_t size)
{
    size_t off = 0;
    while (off < size) {
        ssize_t n = recv(fd_, data + off, size - off, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

bool ScriptServer::Connection::write(const Bytes& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

bool ScriptServer::Connection::handshake()
{
    Bytes c0c1(1537);
    if (!read_exact(c0c1.data(), c0c1.size()) || c0c1[0] != 3)
        return false;
    Bytes s(1 + 1536 + 1536, 0x5A);
    s[0] = 3;
    std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1 + 1536); // S2 echoes C1
    if (!write(s))
        return false;
    Bytes c2(1536);
    return read_exact(c2.data(), c2.size()) && std::equal(c2.begin(), c2.end(), s.begin() + 1);
}

std::optional<ChunkMessage> ScriptServer::Connection::next_message()
{
    // One recv may complete several messages or none, hence a queue and a loop.
    while (queue_.empty()) {
        uint8_t buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        for (auto& m : parser_.feed(buffer, size_t(n)))
            queue_.push_back(std::move(m));
    }
    ChunkMessage m = std::move(queue_.front());
    queue_.erase(queue_.begin());
    // Recorded when taken, so messages still queued at the end do not appear in received.
    received.push_back(m);
    return m;
}

std::optional<ChunkMessage> ScriptServer::Connection::next_command()
{
    while (auto m = next_message()) {
        if (m->type_id == 20)
            return m;
    }
    return std::nullopt;
}

bool ScriptServer::Connection::send_command(uint32_t stream_id, std::initializer_list<Amf0Value> values)
{
    return write(chunked(3, 20, stream_id, amf0(values)));
}

// Expects handshake, connect, createStream and publish in that order. The first command is taken
// as connect without a look at its name, and later commands other than the two handled below get
// no reply. The transaction numbers 1 and 4 in the replies are constants, not copied from the
// commands, so they suit a client that numbers its calls that way.
bool ScriptServer::Connection::accept_publish(double stream_id)
{
    if (!handshake())
        return false;
    auto connect = next_command();
    if (!connect)
        return false;
    send_command(0, {"_result", 1.0, Amf0Object {{{"fmsVer", "FMS/3,0,1,123"}}},
                     Amf0Object {{{"level", "status"}, {"code", "NetConnection.Connect.Success"}}}});
    for (;;) {
        auto m = next_command();
        if (!m)
            return false;
        auto values = amf0_values(m->payload);
        if (values.empty() || !values[0].string())
            return false;
        if (*values[0].string() == "createStream")
            send_command(0, {"_result", 4.0, Amf0Null {}, stream_id});
        if (*values[0].string() == "publish") {
            send_command(uint32_t(stream_id), {"onStatus", 0.0, Amf0Null {},
                                               Amf0Object {{{"level", "status"}, {"code", "NetStream.Publish.Start"}}}});
            break;
        }
    }
    // Metadata, then the AAC sequence header.
    for (int i = 0; i < 2; ++i) {
        if (!next_message())
            return false;
    }
    return true;
}

ScriptServer::ScriptServer(std::function<void(Connection&)> script, std::chrono::milliseconds read_timeout)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    // Port 0 in addr made the kernel choose one, which is read back here. The socket is listening
    // before the thread starts, so a client may connect as soon as the constructor returns.
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script), read_timeout] {
        pollfd pfd {listener_, POLLIN, 0};
        // Without this limit a test whose client never connects would wait forever in join().
        if (poll(&pfd, 1, 5000) != 1)
            return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval tv {read_timeout.count() / 1000, static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        Connection connection(fd);
        script(connection);
        received_ = std::move(connection.received);
        close(fd);
    });
}

void ScriptServer::join()
{
    if (thread_.joinable())
        thread_.join();
}

ScriptServer::~ScriptServer()
{
    // The thread polls and accepts on listener_, so it has to be finished before the descriptor is
    // closed.
    join();
    close(listener_);
}

RtmpTarget ScriptServer::target(const std::string& key) const
{
    RtmpTarget target;
    target.host = "127.0.0.1";
    target.port = port_;
    target.app = "live";
    target.tc_url = "rtmp://127.0.0.1:" + std::to_string(port_) + "/live";
    target.stream_key = key;
    return target;
}

} // namespace vl::test::rtmp
