/*
 * Drives the RTMP publishing code against a scripted local server and checks both the messages the
 * client sends and the errors it returns. A connection test hands ScriptServer a function that
 * plays the server's side, runs connect_and_publish against it, and then looks at the result or at
 * the messages the server recorded. The script helpers build on each other: run_against reads the
 * handshake and connect, until_publish answers up to publish, and on_status adds one final status.
 * Transaction numbers in the scripts must match those the client assigns, from 1 for connect to 5
 * for publish. The media tests skip the session and write into a SocketPair, whose drained bytes
 * are parsed back into messages.
 */
#include "core/rtmp_publish.hpp"
#include "core/rtmp_test_peer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vl::core;
using namespace vl::test::rtmp;
using namespace std::chrono_literals;
using Connection = ScriptServer::Connection;

// These values reappear in the onMetaData check, and 48000 Hz with 2 channels also decides the
// audio header bytes, so a change here breaks those expectations.
EncodeProfile hd_profile() { return {1920, 1080, 30, 6000, 160, 48000, 2}; }

// Two seconds bounds a script that stalls; the silent and trickling server tests set their own
// limits.
RtmpOptions quick()
{
    RtmpOptions options;
    options.io_timeout = 2s;
    return options;
}

// Yields an empty string when the payload holds no values or does not start with a string, so
// callers can compare the name of a message without checking its kind first.
std::string command_name(const ChunkMessage& m)
{
    auto values = amf0_values(m.payload);
    return !values.empty() && values[0].string() ? *values[0].string() : std::string();
}

// Most significant byte first, as in the chunk size and acknowledgement payloads: 4096 is 0x1000
// and gives 00 00 10 00.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST(ConnectAndPublish, RunsTheCommandSequence)
{
    ScriptServer server([](Connection& c) {
        if (!c.accept_publish(7))
            return;
        // Reading on until deleteStream lets the metadata, the audio header and the farewell all
        // land in received().
        while (auto m = c.next_message()) {
            if (command_name(*m) == "deleteStream")
                break;
        }
    });
    auto client = connect_and_publish(server.target("clave"), hd_profile(), quick());
    ASSERT_TRUE(client) << client.error().chain();
    EXPECT_EQ(client->stream_id, 7u);
    EXPECT_EQ(client->out_chunk_size, 4096u);
    // This has to come before join: the script is still waiting for deleteStream, and what the
    // server received is examined after the script has ended.
    close_rtmp(*client);
    server.join();

    const auto& r = server.received();
    // Nine is the full run: chunk size, connect, releaseStream, FCPublish, createStream, publish,
    // metadata, audio header and deleteStream. More are allowed, which is why the last one is
    // reached through back().
    ASSERT_GE(r.size(), 9u);
    EXPECT_EQ(r[0].type_id, 1);
    EXPECT_EQ(r[0].payload, be32(4096));

    EXPECT_EQ(r[1].type_id, 20);
    EXPECT_EQ(r[1].chunk_stream, 3u);
    EXPECT_EQ(r[1].stream_id, 0u);
    std::string tc_url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    Amf0Value command_object = Amf0Object {{
        {"app", "live"},
        {"type", "nonprivate"},
        {"flashVer", "FMLE/3.0 (compatible; vintralume studio)"},
        {"tcUrl", tc_url},
        {"fpad", false},
        {"capabilities", 15.0},
        {"audioCodecs", 1024.0},
        {"videoCodecs", 128.0},
        {"videoFunction", 1.0},
        {"objectEncoding", 0.0},
    }};
    // Whole payloads are compared, so the order of the properties counts as well as their values.
    // Transaction numbers rise by one per command, from 1 here to 5 for publish, whereas
    // deleteStream uses 0.
    EXPECT_EQ(r[1].payload, amf0({"connect", 1.0, command_object}));
    EXPECT_EQ(r[2].payload, amf0({"releaseStream", 2.0, Amf0Null {}, "clave"}));
    EXPECT_EQ(r[3].payload, amf0({"FCPublish", 3.0, Amf0Null {}, "clave"}));
    EXPECT_EQ(r[4].payload, amf0({"createStream", 4.0, Amf0Null {}}));
    EXPECT_EQ(r[5].payload, amf0({"publish", 5.0, Amf0Null {}, "clave", "live"}));
    // publish travels on the id the server handed out, while connect and deleteStream travel on
    // stream 0.
    EXPECT_EQ(r[5].stream_id, 7u);

    EXPECT_EQ(r[6].type_id, 18);
    EXPECT_EQ(r[6].chunk_stream, 3u);
    EXPECT_EQ(r[6].stream_id, 7u);
    Amf0Value metadata = Amf0EcmaArray {{
        {"duration", 0.0},
        {"width", 1920.0},
        {"height", 1080.0},
        {"videodatarate", 6000.0},
        {"framerate", 30.0},
        {"videocodecid", 7.0},
        {"audiodatarate", 160.0},
        {"audiosamplerate", 48000.0},
        {"audiosamplesize", 16.0},
        {"stereo", true},
        {"audiocodecid", 10.0},
        {"encoder", "vintralume studio"},
    }};
    // An AMF0 string takes a marker, two length bytes and its text, so "@setDataFrame" fills 16
    // bytes and "onMetaData" 13. The array therefore starts at offset 29 with its marker 0x08,
    // followed by the four count bytes.
    EXPECT_EQ(r[6].payload, amf0({"@setDataFrame", "onMetaData", metadata}));
    // The count field of the array says 12.
    EXPECT_EQ(Bytes(r[6].payload.begin() + 29, r[6].payload.begin() + 34), (Bytes {0x08, 0, 0, 0, 12}));

    EXPECT_EQ(r[7].type_id, 8);
    EXPECT_EQ(r[7].chunk_stream, 4u);
    EXPECT_EQ(r[7].stream_id, 7u);
    // After the two bytes that mark an AAC sequence header comes the AAC configuration: object
    // type 2 in 5 bits, rate index 3 for 48000 Hz in 4 bits and 2 channels in 4 bits give 00010
    // 0011 0010 000, which is 0x11 0x90.
    EXPECT_EQ(r[7].payload, (Bytes {0xAF, 0x00, 0x11, 0x90}));

    EXPECT_EQ(r.back().payload, amf0({"deleteStream", 0.0, Amf0Null {}, 7.0}));
    EXPECT_EQ(r.back().stream_id, 0u);
}

TEST(ConnectAndPublish, StreamIdFromCreateStream)
{
    struct Case {
        const char* name;
        std::vector<Amf0Value> answer;
        uint32_t stream_id;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A positive number is cut to a whole one and capped at the largest 32-bit value, so 1.5 gives
    // 1 and 5e12 gives 4294967295. Zero, NaN, a string or an absent value fall back to stream 1.
    // Transaction 4.005 still counts as 4.
    const Case cases[] = {
        {"seven", {"_result", 4.0, Amf0Null {}, 7.0}, 7},
        {"fraction", {"_result", 4.0, Amf0Null {}, 1.5}, 1},
        {"zero", {"_result", 4.0, Amf0Null {}, 0.0}, 1},
        {"missing", {"_result", 4.0, Amf0Null {}}, 1},
        {"not a number", {"_result", 4.0, Amf0Null {}, "9"}, 1},
        {"nan", {"_result", 4.0, Amf0Null {}, nan}, 1},
        {"huge", {"_result", 4.0, Amf0Null {}, 5e12}, 4294967295u},
        {"close transaction", {"_result", 4.005, Amf0Null {}, 9.0}, 9},
    };
    for (const auto& c : cases) {
        ScriptServer server([&](Connection& conn) {
            if (!conn.handshake() || !conn.next_command())
                return;
            conn.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
            while (auto m = conn.next_command()) {
                if (command_name(*m) == "createStream") {
                    // An answer off by 0.02 is not the awaited one.
                    conn.send_command(0, {"_result", 4.02, Amf0Null {}, 3.0});
                    // The values are encoded back to back into one command message of type 20, so
                    // a case can leave out the last value altogether.
                    Bytes payload;
                    for (const auto& v : c.answer)
                        amf0_encode(v, payload);
                    conn.write(chunked(3, 20, 0, payload));
                }
                if (command_name(*m) == "publish") {
                    conn.send_command(m->stream_id, {"onStatus", 0.0, Amf0Null {},
                                                     Amf0Object {{{"code", "NetStream.Publish.Start"}}}});
                    break;
                }
            }
            // Once publish has succeeded the client still sends metadata and the audio header.
            // Reading both makes the audio header the last recorded message, whose stream id is
            // checked below.
            conn.next_message();
            conn.next_message();
        });
        auto client = connect_and_publish(server.target(), hd_profile(), quick());
        ASSERT_TRUE(client) << c.name << ": " << client.error().chain();
        EXPECT_EQ(client->stream_id, c.stream_id) << c.name;
        server.join();
        ASSERT_GE(server.received().size(), 2u);
        EXPECT_EQ(server.received().back().stream_id, c.stream_id) << c.name;
    }
}

// The server's script after the handshake and the connect command.
using Answer = std::function<void(Connection&)>;

// Runs one whole attempt and reduces it to success or the client's error. The script takes over
// after connect has been read, so its first duty is the reply to transaction 1.
vl::Status run_against(const Answer& answer, const RtmpOptions& options = quick())
{
    ScriptServer server([&](Connection& c) {
        if (c.handshake() && c.next_command())
            answer(c);
        // Stay until the client has gone, so its last writes land.
        while (c.next_message()) {
        }
    });
    // Declared after the server and therefore destroyed before it: the client's connection closes
    // first, which ends the reading loop of the script.
    auto client = connect_and_publish(server.target(), hd_profile(), options);
    if (!client)
        return std::unexpected(client.error());
    return {};
}

// Answers connect and createStream, then plays `after` once publish has arrived.
Answer until_publish(std::function<void(Connection&)> after)
{
    // `after` is captured by value because the returned function runs when this call is long over.
    // Commands other than createStream and publish, such as releaseStream, are read and left
    // unanswered.
    return [after](Connection& c) {
        c.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
        while (auto m = c.next_command()) {
            if (command_name(*m) == "createStream")
                c.send_command(0, {"_result", 4.0, Amf0Null {}, 1.0});
            if (command_name(*m) == "publish") {
                after(c);
                return;
            }
        }
    };
}

// Without a description the property is left out entirely, which is how the fallback text of a
// refusal is reached. The lambda copies the pointers and not the text, so callers must pass
// strings that outlive the script, as literals do.
Answer on_status(const char* code, const char* level, const char* description = nullptr)
{
    return until_publish([=](Connection& c) {
        Amf0Properties info {{"level", level}, {"code", code}};
        if (description)
            info.emplace_back("description", description);
        c.send_command(1, {"onStatus", 0.0, Amf0Null {}, Amf0Object {info}});
    });
}

TEST(ConnectAndPublish, ServerRefusals)
{
    struct Case {
        const char* name;
        Answer answer;
        std::string message;
    };
    // A refusal shows the server's description if that is a string. Otherwise connect falls back
    // to a fixed text and publish repeats the status code in the parentheses.
    const Case cases[] = {
        {"connect error with description",
         [](Connection& c) {
             c.send_command(0, {"_error", 1.0, Amf0Null {}, Amf0Object {{{"code", "X"}, {"description", "sin permiso"}}}});
         },
         "RTMP connect error: sin permiso"},
        {"connect error without description",
         [](Connection& c) { c.send_command(0, {"_error", 1.0, Amf0Null {}, Amf0Object {{{"code", "X"}}}}); },
         "RTMP connect error: rechazado por el servidor RTMP"},
        {"connect error with a numeric description",
         [](Connection& c) { c.send_command(0, {"_error", 1.0, Amf0Null {}, Amf0EcmaArray {{{"description", 5.0}}}}); },
         "RTMP connect error: rechazado por el servidor RTMP"},
        {"createStream error",
         [](Connection& c) {
             c.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
             while (auto m = c.next_command()) {
                 if (command_name(*m) == "createStream") {
                     c.send_command(0, {"_error", 4.0, Amf0Null {}, Amf0Object {{{"description", "lleno"}}}});
                     return;
                 }
             }
         },
         "RTMP createStream error: lleno"},
        {"bad name without description", on_status("NetStream.Publish.BadName", "error"),
         "Servidor RTMP rechazo publish: NetStream.Publish.BadName (NetStream.Publish.BadName)"},
        {"bad name with description", on_status("NetStream.Publish.BadName", "error", "Already publishing"),
         "Servidor RTMP rechazo publish: NetStream.Publish.BadName (Already publishing)"},
        {"32 acknowledgements before the connect answer",
         [](Connection& c) {
             // The 32 acknowledgements use up all the messages a wait will look at, so the valid
             // answer that follows comes too late. With 31 of them the attempt succeeds, as the
             // next test shows.
             for (int i = 0; i < 32; ++i)
                 c.write(chunked(2, 3, 0, be32(i)));
             c.write(chunked(2, 4, 0, {0, 0, 0, 0, 0, 1}));
             c.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
         },
         "Timeout esperando respuesta RTMP a connect"},
        {"32 other messages before the publish start",
         until_publish([](Connection& c) {
             // Two messages per round make 32, so the real start is one too many. The _error
             // carries publish's own transaction number 5 and still does not end the wait as a
             // refusal: the expected text is the one for a start that did not arrive.
             for (int i = 0; i < 16; ++i) {
                 c.send_command(1, {"onStatus", 0.0, Amf0Null {}, Amf0Object {{{"level", "status"}, {"code", "Otro"}}}});
                 c.send_command(1, {"_error", 5.0, Amf0Null {}, Amf0Null {}});
             }
             c.send_command(1, {"onStatus", 0.0, Amf0Null {}, Amf0Object {{{"code", "NetStream.Publish.Start"}}}});
         }),
         "No se recibio NetStream.Publish.Start del servidor RTMP"},
    };
    for (const auto& c : cases) {
        auto result = run_against(c.answer);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().outermost(), c.message) << c.name;
    }
}

TEST(ConnectAndPublish, SkipsWhatIsNotTheAnswer)
{
    const Answer cases[] = {
        // 31 handed-over messages plus consumed control messages still leave room for the answer.
        [](Connection& c) {
            // The answer to connect is the 32nd acknowledgement or command, the last one the wait
            // accepts. The 31 messages of type 4 sent in between do not count.
            for (int i = 0; i < 31; ++i) {
                c.write(chunked(2, 3, 0, be32(i)));
                c.write(chunked(2, 4, 0, {0, 0, 0, 0, 0, 1}));
            }
            c.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
            // until_publish opens with its own answer to connect, so the client sees that answer
            // twice; the second copy reaches the createStream wait and must be skipped there.
            until_publish([](Connection& conn) {
                conn.send_command(1, {"onStatus", 0.0, Amf0Null {}, Amf0Object {{{"code", "NetStream.Publish.Start"}}}});
            })(c);
        },
        // Another status code is skipped; the start succeeds even at level "error"; answers to
        // releaseStream and FCPublish are skipped by the next wait.
        [](Connection& c) {
            c.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
            c.send_command(0, {"_result", 2.0, Amf0Null {}, Amf0Null {}});
            c.send_command(0, {"_error", 3.0, Amf0Null {}, Amf0Null {}});
            until_publish([](Connection& conn) {
                conn.send_command(1, {"onStatus", 0.0, Amf0Null {}, Amf0Object {{{"level", "status"}, {"code", "NetStream.Publish.Idle"}}}});
                conn.send_command(1, {"onStatus", 0.0, Amf0Null {}, Amf0Object {{{"level", "error"}, {"code", "NetStream.Publish.Start"}}}});
            })(c);
        },
    };
    for (const auto& answer : cases) {
        auto result = run_against(answer);
        EXPECT_TRUE(result) << result.error().chain();
    }
}

TEST(ConnectAndPublish, SilentServerFailsAtTheReadTimeOut)
{
    RtmpOptions options;
    options.io_timeout = 200ms;
    // Reads on without replying. run_against keeps the connection open afterwards, so the client
    // runs into its 200 ms limit and not into a closed socket.
    auto result = run_against([](Connection& c) { c.next_message(); }, options);
    ASSERT_FALSE(result);
    // The socket's own time-out: an I/O error, not the wait's text.
    EXPECT_EQ(result.error().messages().size(), 1u);
    EXPECT_NE(result.error().outermost().find("os error"), std::string::npos) << result.error().outermost();
}

// A server that keeps the client busy with messages it answers itself cannot hold an attempt
// open: the overall deadline ends the wait with its own text.
TEST(ConnectAndPublish, OverallDeadlineEndsEndlessControlTraffic)
{
    auto pings = [](Connection& c) {
        // The count is just an upper bound: the first write that fails after the client has left
        // ends the loop. The last payload byte wraps after 255.
        for (int i = 0; i < 20000; ++i) {
            if (!c.write(chunked(2, 4, 0, {0, 6, 0, 0, 0, uint8_t(i)})))
                return;
        }
    };
    struct Case {
        const char* name;
        Answer answer;
        std::string message;
    };
    const Case cases[] = {
        {"connect", pings, "Timeout esperando respuesta RTMP a connect"},
        {"createStream",
         [&](Connection& c) {
             c.send_command(0, {"_result", 1.0, Amf0Null {}, Amf0Null {}});
             pings(c);
         },
         "Timeout esperando respuesta RTMP a createStream"},
        {"publish", until_publish(pings), "No se recibio NetStream.Publish.Start del servidor RTMP"},
    };
    for (const auto& c : cases) {
        // The clock moves forward by itself in 100 ms steps, so the overall deadline passes
        // without the test waiting for it in real time. It is declared outside run_against because
        // the options hold a pointer to it.
        vl::test::ManualClock clock;
        clock.set_auto_advance(100ms);
        RtmpOptions options = quick();
        options.clock = &clock;
        auto result = run_against(c.answer, options);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().outermost(), c.message) << c.name;
    }
}

TEST(ConnectAndPublish, OverallDeadlineBoundsATricklingServer)
{
    RtmpOptions options;
    options.io_timeout = 1s;
    // One byte arrives every 50 ms, well inside the 1 s socket limit, so a single read does not
    // time out. The 200-byte message would need more than 10 s, which leaves the 400 ms deadline
    // to end the attempt.
    options.publish_deadline = 400ms;
    auto trickle = [](Connection& c, Bytes bytes) {
        for (uint8_t b : bytes) {
            if (!c.write({b}))
                return;
            std::this_thread::sleep_for(50ms);
        }
    };
    auto result = run_against([&](Connection& c) { trickle(c, chunked(2, 3, 0, Bytes(200, 1))); }, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "Timeout esperando respuesta RTMP a connect");

    // Outside a wait the time-out error stands, inside the step's own text.
    ScriptServer server([&](Connection& c) {
        // C0 is one byte and C1 is 1536. Of the 40 bytes sent back, the first serves as S0 with
        // version 3 and the other 39 start an S1 of 1536 bytes that stays incomplete, so the error
        // names S1.
        Bytes c0c1(1537);
        if (c.read_exact(c0c1.data(), c0c1.size()))
            trickle(c, Bytes(40, 3));
    });
    auto handshake = connect_and_publish(server.target(), hd_profile(), options);
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error().outermost(), "Handshake RTMP fallo leyendo S1");
    // The step's text wraps the underlying time-out error, which makes two messages.
    EXPECT_EQ(handshake.error().messages().size(), 2u);
}

// ---- media ----

Bytes annexb(std::initializer_list<Bytes> units)
{
    // Each unit gets the four-byte start code 00 00 00 01 in front, so {0x41, 0x9A} becomes 00 00
    // 00 01 41 9A.
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Returns what the client has written since the previous call, because drain empties the socket.
// The parser is reset each time and remembers no earlier headers, so the first message of every
// batch must carry a full chunk header.
std::vector<ChunkMessage> sent(SocketPair& pair)
{
    static ChunkParser parser;
    parser = ChunkParser();
    Bytes wire = pair.drain();
    return parser.feed(wire.data(), wire.size());
}

TEST(SendAudioFrame, StripsAdtsHeaders)
{
    Bytes data(200, 0x5C);
    auto frame = [&](Bytes header) {
        header.insert(header.end(), data.begin(), data.end());
        return header;
    };
    struct Case {
        const char* name;
        Bytes frame;
        std::optional<Bytes> payload; // absent: skipped
    };
    // Seven bytes would be exactly one header with nothing behind it. Such a frame is not treated
    // as ADTS and goes out whole, whereas the nine-byte header alone is stripped to nothing and
    // skipped.
    Bytes short_f1 = {0xFF, 0xF1, 1, 2, 3, 4, 5};
    Bytes expected_plain = {0xAF, 0x01};
    expected_plain.insert(expected_plain.end(), data.begin(), data.end());
    Bytes expected_short = {0xAF, 0x01};
    expected_short.insert(expected_short.end(), short_f1.begin(), short_f1.end());
    // The lowest bit of the second byte gives the header length: 0xF1 means no checksum and 7
    // bytes, 0xF0 means a checksum and 9 bytes. Both forms must leave the same 200 data bytes.
    const Case cases[] = {
        {"seven-byte header", frame({0xFF, 0xF1, 1, 2, 3, 4, 5}), expected_plain},
        {"nine-byte header", frame({0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7}), expected_plain},
        {"header alone", {0xFF, 0xF0, 1, 2, 3, 4, 5, 6, 7}, std::nullopt},
        {"too short for ADTS", short_f1, expected_short},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        // No session was negotiated, so the stream id is set by hand; 3 must reappear in the
        // message.
        pair.client->stream_id = 3;
        auto result = send_audio_frame(*pair.client, 1234, c.frame);
        ASSERT_TRUE(result) << c.name;
        auto messages = sent(pair);
        // False means the frame was skipped, not that sending failed: the call itself succeeds in
        // every case.
        EXPECT_EQ(*result, c.payload.has_value()) << c.name;
        if (!c.payload) {
            EXPECT_TRUE(messages.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_EQ(messages[0].payload, *c.payload) << c.name;
        EXPECT_EQ(messages[0].chunk_stream, 4u);
        EXPECT_EQ(messages[0].type_id, 8);
        EXPECT_EQ(messages[0].timestamp, 1234u);
        EXPECT_EQ(messages[0].stream_id, 3u);
    }
}

TEST(SendVideoFrame, HoldsVideoBackUntilParameterSets)
{
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C};
    const Bytes idr = {0x65, 0x88, 0x84};
    const Bytes slice = {0x41, 0x9A};
    SocketPair pair;
    auto& client = *pair.client;

    // A frame that arrives before any SPS and PPS is dropped without an error, and neither the
    // socket nor the byte counter may show a trace of it.
    auto skipped = send_video_frame(client, 0, false, annexb({slice}));
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    EXPECT_TRUE(sent(pair).empty());
    EXPECT_EQ(client.bytes_written, 0u);

    // The keyframe argument is false, yet both messages start with 0x17, the keyframe form: the
    // IDR unit in the data is enough.
    auto first = send_video_frame(client, 500, false, annexb({{0x09, 0xF0}, sps, pps, idr}));
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_TRUE(client.avc_header_sent);
    auto messages = sent(pair);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].chunk_stream, 6u);
    EXPECT_EQ(messages[0].type_id, 9);
    EXPECT_EQ(messages[0].timestamp, 500u);
    // The decoder configuration takes its profile, compatibility and level bytes 64 00 1F from
    // bytes 1 to 3 of the SPS. Each parameter set follows behind a two-byte length, 00 05 for the
    // SPS and 00 03 for the PPS.
    EXPECT_EQ(messages[0].payload, (Bytes {0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x64,
                                           0x00, 0x1F, 0xAC, 0x01, 0x00, 0x03, 0x68, 0xEE, 0x3C}));
    EXPECT_EQ(messages[1].timestamp, 500u);
    // Delimiter, SPS and PPS are left out of the frame. The IDR unit remains, its start code
    // replaced by the four-byte length 00 00 00 03.
    EXPECT_EQ(messages[1].payload, (Bytes {0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x65, 0x88, 0x84}));

    // The header goes out once per client, so this frame produces a single message; 0x27 marks it
    // as no keyframe.
    auto later = send_video_frame(client, 533, false, annexb({slice}));
    ASSERT_TRUE(later);
    EXPECT_TRUE(*later);
    messages = sent(pair);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, (Bytes {0x27, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9A}));

    // With the delimiter removed nothing is left to send, so the result is false, as it is for
    // empty input.
    auto delimiter = send_video_frame(client, 566, false, annexb({{0x09, 0xF0}}));
    ASSERT_TRUE(delimiter);
    EXPECT_FALSE(*delimiter);
    EXPECT_FALSE(*send_video_frame(client, 566, false, {}));
    EXPECT_TRUE(sent(pair).empty());
}

TEST(SendVideoFrame, ShortSpsSendsNoHeaderButTheFrame)
{
    SocketPair pair;
    // An SPS of three bytes ends before the level byte that the configuration needs, so no header
    // can be built. The IDR unit is sent all the same: the second payload byte is 0x01 for a
    // frame, where a header would have 0x00.
    auto result = send_video_frame(*pair.client, 0, true, annexb({{0x67, 0x64, 0x00}, {0x68, 0xEE}, {0x65, 0x01}}));
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_FALSE(pair.client->avc_header_sent);
    auto messages = sent(pair);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload[1], 0x01);
}

TEST(CloseRtmp, IgnoresABrokenConnection)
{
    SocketPair pair;
    close(pair.peer);
    // The descriptor is already closed; -1 marks it as gone so that its number is not used again.
    pair.peer = -1;
    // deleteStream cannot reach anyone here, and close_rtmp must still return normally. The send
    // that follows proves that the connection really is broken.
    close_rtmp(*pair.client);
    auto after = send_audio_frame(*pair.client, 0, Bytes {1, 2, 3});
    EXPECT_FALSE(after);
}

} // namespace
