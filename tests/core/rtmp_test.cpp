/*
 * Exercises the RTMP client at the byte level: how it frames outgoing messages, shakes hands,
 * reassembles incoming chunks and opens connections. With a SocketPair the peer's bytes are
 * usually queued first, the client call then runs against them, and drain() collects what the
 * client wrote. Where the data can outgrow the socket buffer, a second thread works the other end.
 * Expected bytes are spelled out by hand or handled by the test peer's own chunk code, so the
 * client's writer and reader are not checked against each other.
 */
#include "core/rtmp.hpp"
#include "core/rtmp_test_peer.hpp"
#include "core/rtmp_publish.hpp"
#include "support/process.hpp"
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace vl::core;
using namespace vl::test::rtmp;
using namespace std::chrono_literals;

// Position-dependent bytes make a lost, repeated or swapped slice show up: the sequence repeats
// only after 256 bytes, so neighbouring 128-byte chunks differ.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + 1);
    return b;
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// ---- writing ----

TEST(RtmpChunkWriter, FramesWithTheChunkSizeInUse)
{
    SocketPair pair;
    auto& client = *pair.client;
    Bytes payload = pattern(4096);
    ASSERT_TRUE(send_rtmp_message(client, 6, 0, 9, 1, payload));
    Bytes wire = pair.drain();
    // 4096 bytes at 128 per chunk make 32 chunks: one 12-byte header and 31 one-byte continuation
    // headers.
    ASSERT_EQ(wire.size(), 12u + 4096u + 31u);
    // Continuation header i follows i full chunks and i - 1 earlier continuation headers, so the
    // first is at 12 + 128 = 140. 0xC6 is format 3 in the top two bits and chunk stream 6 below.
    for (size_t i = 1; i < 32; ++i)
        EXPECT_EQ(wire[12 + i * 128 + (i - 1)], 0xC6) << i;

    ASSERT_TRUE(send_set_chunk_size(client));
    // The Set Chunk Size itself still goes out framed with 128.
    EXPECT_EQ(pair.drain(), (Bytes {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(client.out_chunk_size, 4096u);
    ASSERT_TRUE(send_rtmp_message(client, 6, 0, 9, 1, payload));
    EXPECT_EQ(pair.drain().size(), 12u + 4096u);
    EXPECT_EQ(client.bytes_written, 12u + 4096u + 31u + 16u + 12u + 4096u);
}

TEST(RtmpChunkWriter, HeaderAndContinuationBytes)
{
    SocketPair pair;
    auto& client = *pair.client;
    Bytes payload = pattern(300);
    ASSERT_TRUE(send_rtmp_message(client, 3, 0x123456, 20, 0x01020304, payload));
    Bytes wire = pair.drain();
    // Timestamp and length are big-endian, and 300 is 0x012C, but the message stream id is
    // little-endian, hence 04 03 02 01.
    Bytes expected = {0x03, 0x12, 0x34, 0x56, 0x00, 0x01, 0x2C, 20, 0x04, 0x03, 0x02, 0x01};
    expected.insert(expected.end(), payload.begin(), payload.begin() + 128);
    expected.push_back(0xC3);
    expected.insert(expected.end(), payload.begin() + 128, payload.begin() + 256);
    expected.push_back(0xC3);
    expected.insert(expected.end(), payload.begin() + 256, payload.end());
    EXPECT_EQ(wire, expected);

    client.out_chunk_size = 4096;
    ASSERT_TRUE(send_rtmp_message(client, 3, 0, 20, 0, payload));
    EXPECT_EQ(pair.drain().size(), 312u);
}

TEST(RtmpChunkWriter, ExtendedTimestampRepeatsOnEveryChunk)
{
    SocketPair pair;
    Bytes payload = pattern(300);
    // 16777216 is 0x01000000, one past what the 24-bit field can hold. The field then holds the
    // marker 0xFFFFFF and the real value follows the header as four bytes.
    ASSERT_TRUE(send_rtmp_message(*pair.client, 4, 16777216, 8, 1, payload));
    Bytes wire = pair.drain();
    // The chunks carry 128, 128 and 44 bytes. The first header grows to 16 bytes, and each
    // continuation is 0xC4 plus the repeated timestamp, so they start at 16 + 128 = 144 and 149 +
    // 128 = 277.
    ASSERT_EQ(wire.size(), 16u + 128u + 5u + 128u + 5u + 44u);
    EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 4), (Bytes {0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), (Bytes {0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(wire.begin() + 144, wire.begin() + 149), (Bytes {0xC4, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(wire.begin() + 277, wire.begin() + 282), (Bytes {0xC4, 0x01, 0x00, 0x00, 0x00}));
    ChunkParser parser;
    auto messages = parser.feed(wire.data(), wire.size());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].timestamp, 16777216u);
    EXPECT_EQ(messages[0].payload, payload);
}

TEST(RtmpChunkWriter, PartsAreSlicedAcrossChunksAndEmptyPayloadIsOneHeader)
{
    SocketPair pair;
    Bytes a = pattern(100), b = pattern(200);
    std::span<const uint8_t> parts[] = {a, b};
    ASSERT_TRUE(send_rtmp_message(*pair.client, 4, 0, 8, 1, parts));
    Bytes wire = pair.drain();
    ChunkParser parser;
    auto messages = parser.feed(wire.data(), wire.size());
    ASSERT_EQ(messages.size(), 1u);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(messages[0].payload, joined);

    ASSERT_TRUE(send_rtmp_message(*pair.client, 3, 0, 20, 0, Bytes {}));
    EXPECT_EQ(pair.drain().size(), 12u);
    // The length field has 24 bits, so 16777215 is the largest payload it can state and one byte
    // more is refused.
    EXPECT_FALSE(send_rtmp_message(*pair.client, 6, 0, 9, 1, Bytes(16777216)));
}

// Many pieces and a slow reader: the gathered writes resume mid-piece and across batches.
TEST(RtmpChunkWriter, LargeMessageSurvivesPartialWrites)
{
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes payload = pattern(100000);
    Bytes wire;
    std::thread reader([&] {
        uint8_t buffer[1000];
        // 100000 bytes make 782 chunks, so 781 continuation bytes. Stopping at the exact total
        // lets the thread end without the client closing its side.
        while (wire.size() < 12 + payload.size() + 781) {
            ssize_t n = recv(pair.peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            wire.insert(wire.end(), buffer, buffer + n);
        }
    });
    // The reader must already run: a message of this size may not fit the socket buffer, and the
    // write would then wait for space nobody makes.
    ASSERT_TRUE(send_rtmp_message(*pair.client, 6, 40, 9, 1, payload));
    reader.join();
    ChunkParser parser;
    auto messages = parser.feed(wire.data(), wire.size());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, payload);
    EXPECT_EQ(pair.client->bytes_written, wire.size());
}

// ---- handshake ----

Bytes server_hello(uint8_t version)
{
    Bytes s(1 + 1536 + 1536);
    s[0] = version;
    for (size_t i = 1; i < s.size(); ++i)
        s[i] = uint8_t(i * 13);
    return s;
}

TEST(RtmpHandshake, SendsFixedC1AndEchoesS1)
{
    Bytes first_c1;
    for (int round = 0; round < 2; ++round) {
        SocketPair pair;
        Bytes hello = server_hello(3);
        // Queued before the call, so that the client finds each reply waiting and no second thread
        // is needed.
        pair.send(hello);
        ASSERT_TRUE(rtmp_handshake(*pair.client));
        Bytes wire = pair.drain();
        ASSERT_EQ(wire.size(), 1537u + 1536u);
        EXPECT_EQ(wire[0], 3);
        EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 9), Bytes(8, 0));
        EXPECT_TRUE(std::equal(wire.begin() + 1537, wire.end(), hello.begin() + 1));
        Bytes c1(wire.begin() + 1, wire.begin() + 1537);
        // A second connection must send the very same C1, so nothing in it may be random or taken
        // from a clock.
        if (round == 0)
            first_c1 = c1;
        else
            EXPECT_EQ(c1, first_c1);
        EXPECT_EQ(pair.client->bytes_written, 3073u);
        EXPECT_EQ(pair.client->bytes_received, 3073u);
    }
}

// The first block sends a wrong version; the others cut the server's reply at different points,
// and the error names the step being read. Shutting only the peer's sending side gives the client
// an end of stream at once, instead of a wait for the receive timeout, while its own writes still
// go through.
TEST(RtmpHandshake, Failures)
{
    {
        SocketPair pair;
        pair.send(server_hello(6));
        auto done = rtmp_handshake(*pair.client);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().messages(), std::vector<std::string> {"Version RTMP inesperada en S0: 6"});
    }
    {
        SocketPair pair;
        pair.send({3});
        shutdown(pair.peer, SHUT_WR);
        auto done = rtmp_handshake(*pair.client);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().messages(),
                  (std::vector<std::string> {"Handshake RTMP fallo leyendo S1", "failed to fill whole buffer"}));
    }
    {
        SocketPair pair;
        shutdown(pair.peer, SHUT_WR);
        auto done = rtmp_handshake(*pair.client);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().outermost(), "Handshake RTMP fallo leyendo S0");
    }
    {
        Bytes hello = server_hello(3);
        hello.resize(1 + 1536 + 100);
        SocketPair pair;
        pair.send(hello);
        shutdown(pair.peer, SHUT_WR);
        auto done = rtmp_handshake(*pair.client);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().outermost(), "Handshake RTMP fallo leyendo S2");
    }
}

// ---- reading ----

TEST(RtmpChunkReader, ReassemblesInterleavedChunkStreams)
{
    SocketPair pair;
    Bytes a = pattern(300), b = pattern(200);
    Bytes wa = chunked(3, 20, 0, a), wb = chunked(5, 18, 1, b);
    // a: 12+128 | 1+128 | 1+44 ; b: 12+128 | 1+72. Interleave chunk by chunk.
    Bytes wire;
    // Sized, then copied: g++ 12 at -O3 takes a range insert into the empty vector for an overflow.
    auto put = [&](const Bytes& from, size_t begin, size_t end) {
        size_t at = wire.size();
        wire.resize(at + (end - begin));
        std::copy_n(from.data() + begin, end - begin, wire.data() + at);
    };
    put(wa, 0, 140);
    put(wb, 0, 140);
    put(wa, 140, 269);
    put(wb, 140, 213);
    put(wa, 269, wa.size());
    pair.send(wire);
    // b began second but its last chunk arrives before a's, and messages are returned in order of
    // completion. The first 256 bytes of a have to survive this call, since its last chunk is
    // still to be read.
    auto first = read_rtmp_message(*pair.client);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->type_id, 18);
    EXPECT_EQ(first->payload, b);
    auto second = read_rtmp_message(*pair.client);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type_id, 20);
    EXPECT_EQ(second->payload, a);
    EXPECT_TRUE(pair.client->partial_messages.empty());
}

TEST(RtmpChunkReader, HeaderFormatsExtendedTimestampsAndLongIds)
{
    SocketPair pair;
    Bytes p = pattern(200);
    Bytes wire = chunked(3, 20, 0, p, 128, 0x01000000); // extended timestamp on both chunks
    // Format 1 on chunk stream 3: new length and type, extended delta.
    wire.insert(wire.end(), {0x43, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 9, 0, 0, 0, 1, 0xAA, 0xBB});
    // Format 2 (delta only) keeps length 2 and type 9.
    wire.insert(wire.end(), {0x83, 0x00, 0x00, 0x21, 0xCC, 0xDD});
    // A zero-length command right after its header, on a two-byte and a three-byte id.
    Bytes two = chunked(100, 20, 0, {});
    Bytes three = chunked(1000, 20, 0, {0x05});
    wire.insert(wire.end(), two.begin(), two.end());
    wire.insert(wire.end(), three.begin(), three.end());
    pair.send(wire);
    auto m1 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->payload, p);
    auto m2 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->type_id, 9);
    EXPECT_EQ(m2->payload, (Bytes {0xAA, 0xBB}));
    auto m3 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m3);
    EXPECT_EQ(m3->payload, (Bytes {0xCC, 0xDD}));
    auto m4 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m4);
    EXPECT_EQ(m4->type_id, 20);
    EXPECT_TRUE(m4->payload.empty());
    auto m5 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m5);
    EXPECT_EQ(m5->payload, (Bytes {0x05}));
    EXPECT_TRUE(pair.client->chunk_streams.contains(100));
    EXPECT_TRUE(pair.client->chunk_streams.contains(1000));
}

TEST(RtmpChunkReader, AnswersAndAppliesControlMessages)
{
    SocketPair pair;
    auto& client = *pair.client;
    Bytes wire;
    auto add = [&](const Bytes& m) { wire.insert(wire.end(), m.begin(), m.end()); };
    // With a chunk size of 0 no payload could ever move. The second message is the same case,
    // because the top bit is not part of the size.
    add(chunked(2, 1, 0, {0x00, 0x00, 0x00, 0x00}));             // ignored
    add(chunked(2, 1, 0, {0x80, 0x00, 0x00, 0x00}));             // ignored
    add(chunked(2, 4, 0, {0x00, 0x06, 0x11, 0x22, 0x33, 0x44})); // ping
    add(chunked(2, 4, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01})); // stream begin: consumed
    add(chunked(2, 6, 0, {0x00, 0x4C, 0x4B, 0x40, 0x02}));       // peer bandwidth 5,000,000
    add(chunked(2, 6, 0, {0x00, 0x4C}));                          // too short: ignored
    add(chunked(2, 1, 0, {0x80, 0x00, 0x10, 0x00}));             // 4096
    add(chunked(3, 20, 0, pattern(4000), 4096));                  // one chunk now
    add(chunked(2, 4, 0, {0x00, 0x06, 0x01}));                    // short: handed over
    add(chunked(2, 1, 0, {0x01}));                                // short: handed over
    add(chunked(2, 5, 0, {0x00}));                                // short: handed over
    pair.send(wire);

    auto command = read_rtmp_message(client);
    ASSERT_TRUE(command) << command.error().chain();
    EXPECT_EQ(command->type_id, 20);
    EXPECT_EQ(command->payload, pattern(4000));
    EXPECT_EQ(client.in_chunk_size, 4096u);
    // The peer bandwidth message is answered but does not change the client's own acknowledgement
    // window.
    EXPECT_EQ(client.window_ack_size, 2500000u);
    // These three are too short to hold their value and reach the caller as they are, in the order
    // sent.
    for (uint8_t type : {4, 1, 5}) {
        auto m = read_rtmp_message(client);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type_id, type);
    }

    Bytes out = pair.drain();
    ChunkParser parser;
    auto answers = parser.feed(out.data(), out.size());
    // Just the ping and the full peer bandwidth message get an answer. The ping's event type 6
    // comes back as 7 with the same four bytes, and the bandwidth comes back as a window size
    // message of 5,000,000.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].chunk_stream, 2u);
    EXPECT_EQ(answers[0].type_id, 4);
    EXPECT_EQ(answers[0].payload, (Bytes {0x00, 0x07, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(answers[1].type_id, 5);
    EXPECT_EQ(answers[1].payload, be32(5000000));
}

// Acknowledgements follow the bytes read, handshake included, per window.
TEST(RtmpChunkReader, AcknowledgesEachWindow)
{
    SocketPair pair;
    auto& client = *pair.client;
    // With 65536-byte chunks a 60000-byte message is one chunk of 60012 bytes, so 100 of them make
    // about 6.0 MB: enough for acknowledgements near 2.5 MB and 5.0 MB, short of a third at 7.5
    // MB.
    Bytes wire = chunked(2, 1, 0, be32(65536));
    const Bytes big = pattern(60000);
    for (int i = 0; i < 100; ++i) {
        Bytes m = chunked(6, 9, 1, big, 65536);
        wire.insert(wire.end(), m.begin(), m.end());
    }
    // A window of 0 switches acknowledgements off. The 50 messages after it add another 3.0 MB, by
    // which a third one would have been due.
    Bytes tail = chunked(2, 5, 0, be32(0));
    wire.insert(wire.end(), tail.begin(), tail.end());
    for (int i = 0; i < 50; ++i) {
        Bytes m = chunked(6, 9, 1, big, 65536);
        wire.insert(wire.end(), m.begin(), m.end());
    }
    // About 9 MB does not fit the socket buffer, so the sending has to run beside the reads.
    std::thread writer([&] { pair.send(wire); });
    Bytes out;
    for (int i = 0; i < 150; ++i) {
        auto m = read_rtmp_message(client);
        ASSERT_TRUE(m) << m.error().chain();
        Bytes more = pair.drain();
        out.insert(out.end(), more.begin(), more.end());
    }
    writer.join();
    ChunkParser parser;
    auto acks = parser.feed(out.data(), out.size());
    ASSERT_EQ(acks.size(), 2u);
    auto value = [](const Bytes& p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    uint32_t first = value(acks[0].payload), second = value(acks[1].payload);
    EXPECT_EQ(acks[0].type_id, 3);
    EXPECT_GE(first, 2500000u);
    EXPECT_LT(first, 2500000u + 60000u);
    EXPECT_GE(second - first, 2500000u);
    EXPECT_LT(second - first, 2500000u + 60000u);
    // The window of 0 stopped them although far more than a window followed.
    EXPECT_EQ(client.window_ack_size, 0u);
    EXPECT_GT(client.bytes_received, uint64_t(second) + 2500000u);
}

TEST(RtmpChunkReader, AbortDropsThePartialMessageOfItsChunkStream)
{
    SocketPair pair;
    Bytes broken = chunked(5, 20, 0, pattern(300));
    broken.resize(12 + 128); // first chunk only
    Bytes wire = broken;
    Bytes abort = chunked(2, 2, 0, be32(5));
    wire.insert(wire.end(), abort.begin(), abort.end());
    Bytes next = chunked(5, 20, 0, {0x05});
    wire.insert(wire.end(), next.begin(), next.end());
    pair.send(wire);
    auto m1 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->type_id, 2);
    EXPECT_TRUE(pair.client->partial_messages.empty());
    auto m2 = read_rtmp_message(*pair.client);
    ASSERT_TRUE(m2);
    // Just the new byte: none of the 128 bytes received before the abort is left in front of it.
    EXPECT_EQ(m2->payload, (Bytes {0x05}));
}

TEST(RtmpChunkReader, BoundsWhatAServerCanMakeItHold)
{
    {
        // A declared 16 MB message with a huge chunk size is refused before anything is reserved.
        SocketPair pair;
        Bytes wire = chunked(2, 1, 0, be32(0x7FFFFFFF));
        // Length 0xFFFFFF is 16,777,215 bytes, followed by a single byte of payload. The refusal
        // has to come from the declared length, as waiting for the rest would end in a timeout
        // instead.
        wire.insert(wire.end(), {0x06, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0, 0x17});
        pair.send(wire);
        auto m = read_rtmp_message(*pair.client);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().outermost(), "Mensaje RTMP entrante demasiado grande");
    }
    {
        // Many half-sent messages add up to the same cap.
        SocketPair pair;
        Bytes wire = chunked(2, 1, 0, be32(1 << 20));
        // Six messages of 2 MiB, each cut after its first 1 MiB chunk. None is too large by
        // itself, so only their sum can trigger the refusal.
        for (uint32_t cs = 3; cs < 9; ++cs) {
            Bytes m = chunked(cs, 9, 1, Bytes(2 << 20, 0x11), 1 << 20);
            wire.insert(wire.end(), m.begin(), m.begin() + 12 + (1 << 20));
        }
        // Has its own loop instead of pair.send, which would record the broken write as a test
        // failure.
        std::thread writer([&] {
            // The client gives up half-way: the rest of the write fails, as it should.
            size_t off = 0;
            while (off < wire.size()) {
                ssize_t n = ::send(pair.peer, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += size_t(n);
            }
        });
        auto m = read_rtmp_message(*pair.client);
        // Closing the client must come before the join: it makes a blocked send fail, whereas a
        // writer still waiting for buffer space would keep the join from returning.
        pair.client.reset();
        writer.join();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().outermost(), "Mensaje RTMP entrante demasiado grande");
    }
    {
        SocketPair pair;
        Bytes wire;
        // One empty message on each id, with one id more than allowed. Finished messages leave
        // their ids in use, since a later chunk may refer back to its stream's last header, so the
        // limit is on ids seen and not on messages under way.
        for (uint32_t cs = 3; cs < 3 + rtmp_max_inbound_chunk_streams + 1; ++cs) {
            Bytes m = chunked(cs, 3, 0, {});
            wire.insert(wire.end(), m.begin(), m.end());
        }
        pair.send(wire);
        for (size_t i = 0; i < rtmp_max_inbound_chunk_streams; ++i)
            ASSERT_TRUE(read_rtmp_message(*pair.client));
        auto m = read_rtmp_message(*pair.client);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().outermost(), "Demasiados chunk streams RTMP entrantes");
    }
}

TEST(RtmpChunkReader, ADeclaredLengthReservesNothingBeforeTheBytesArrive)
{
    // The largest chunk size, then a type-0 header declaring a 4 MiB message and 16 bytes of it.
    SocketPair pair;
    Bytes wire = chunked(2, 1, 0, be32(0x7FFFFFFF));
    wire.insert(wire.end(), {0x06, 0, 0, 0, 0x40, 0x00, 0x00, 9, 1, 0, 0, 0});
    const Bytes sent = pattern(16);
    wire.insert(wire.end(), sent.begin(), sent.end());
    pair.send(wire);
    shutdown(pair.peer, SHUT_WR);
    auto m = read_rtmp_message(*pair.client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "failed to fill whole buffer");
    const auto& partial = pair.client->partial_messages.at(6);
    EXPECT_EQ(partial, sent);
    // A buffer sized from the declared length would have 4 MiB of capacity here.
    EXPECT_LE(partial.capacity(), 64u * 1024);
}

TEST(RtmpChunkReader, EndOfStreamMidMessage)
{
    SocketPair pair;
    Bytes wire = chunked(3, 20, 0, pattern(300));
    wire.resize(100);
    pair.send(wire);
    shutdown(pair.peer, SHUT_WR);
    auto m = read_rtmp_message(*pair.client);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().messages(), std::vector<std::string> {"failed to fill whole buffer"});
}

// ---- opening ----

TEST(RtmpOpen, ErrorsNameTheAddress)
{
    RtmpOptions options;
    options.io_timeout = 2s;
    RtmpTarget target;
    target.host = "127.0.0.1";
    target.port = vl::test::free_tcp_port();
    auto refused = RtmpClient::open(target, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "No se pudo conectar TCP a 127.0.0.1:" + std::to_string(target.port));
    EXPECT_EQ(refused.error().messages().size(), 2u);

    target.host = "no such host";
    auto unresolved = RtmpClient::open(target, options);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().outermost(), "No se pudo resolver DNS para no such host:" + std::to_string(target.port));
    EXPECT_EQ(unresolved.error().messages().size(), 2u);
}

TEST(RtmpOpen, TlsNeedsAUsableServerName)
{
    // The empty script accepts and hangs up. The single message expected below shows that the name
    // is refused before the hang-up could be reported as a failed handshake.
    ScriptServer server([](ScriptServer::Connection&) {});
    RtmpTarget target = server.target();
    target.tls = true;
    // Brackets are removed for resolving only, so this connects and is then no TLS name.
    target.host = "[127.0.0.1]";
    auto client = RtmpClient::open(target);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().messages(), std::vector<std::string> {"Nombre de host TLS invalido: [127.0.0.1]"});
}

// A TCP proxy for one connection: the client's bytes go on at once, the server's one byte per
// `interval`, until either side goes.
void trickle_proxy(int client, uint16_t server_port, std::chrono::milliseconds interval)
{
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        return;
    }
    Bytes pending;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The timeout equals the interval, so held-back bytes keep flowing when neither side has
        // anything new.
        if (::poll(fds, 2, static_cast<int>(interval.count())) < 0)
            break;
        uint8_t buffer[4096];
        if (fds[0].revents) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(server, buffer, size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (fds[1].revents) {
            ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending.insert(pending.end(), buffer, buffer + n);
        }
        if (!pending.empty()) {
            if (::send(client, pending.data(), 1, MSG_NOSIGNAL) != 1)
                break;
            pending.erase(pending.begin());
            std::this_thread::sleep_for(interval);
        }
    }
    ::close(server);
}

// The attempt's deadline holds over RTMPS too: the TLS handshake, trickled by a proxy one byte
// every 20 ms (a minute's worth of bytes), ends by it.
TEST(RtmpOpen, TheDeadlineBoundsATrickledTlsHandshake)
{
    vl::test::TestCa ca;
    vl::test::TlsServer tls(ca.issue({"127.0.0.1"}), {vl::test::silent_script()});
    // Declared after tls, so it is destroyed first and its thread, which uses tls, is joined while
    // tls still exists.
    ScriptServer proxy([&](ScriptServer::Connection& c) { trickle_proxy(c.fd(), tls.port(), 20ms); });
    RtmpOptions options;
    options.trust = net::TrustStore::from_pem(ca.cert_pem());
    // With a byte every 20 ms no single read waits anywhere near 2 s, so a timeout on one read
    // cannot end the attempt. The 1 s deadline over the whole attempt has to, some 50 bytes in.
    options.io_timeout = 2s;
    options.publish_deadline = 1s;
    RtmpTarget target = proxy.target();
    target.tls = true;
    const auto start = std::chrono::steady_clock::now();
    auto client = connect_and_publish(target, EncodeProfile {}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client);
    EXPECT_LT(took, options.publish_deadline + 3s);
}

// A resolver that never answers: the attempt ends at its deadline with the resolution's text.
TEST(RtmpOpen, TheDeadlineBoundsTheNameResolution)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RtmpOptions options;
    options.publish_deadline = 500ms;
    // released is captured by value: the attempt gives up while the resolver is still waiting, so
    // the lambda must not refer to this test's locals.
    options.resolver = [released](const std::string&, uint16_t) {
        released.wait();
        return net::Resolution {vl::fail("sin respuesta"), false};
    };
    RtmpTarget target;
    target.host = "ingest.example";
    target.port = 1935;
    const auto start = std::chrono::steady_clock::now();
    auto client = connect_and_publish(target, EncodeProfile {}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    // Comes before the assertions, since a failing ASSERT_FALSE returns from the test and would
    // skip it.
    release.set_value();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().outermost(), "No se pudo resolver DNS para ingest.example:1935");
    // The cause is the system's timeout text, not the text that the resolver would have returned.
    EXPECT_EQ(client.error().messages().back(), vl::Error::system(ETIMEDOUT).messages().back());
    EXPECT_LT(took, options.publish_deadline + 3s);
}

} // namespace
