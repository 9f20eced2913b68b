/*
 * Drives MultiStream through scripted connections and a hand-moved clock, so that reconnection,
 * queueing and gating can be checked without a server. A test starts a set, waits with
 * eventually() for the background work to reach a state, sends packets and then compares the
 * statuses with what the fake sessions logged. All sessions of one FakeConnector share one log,
 * which puts the packets of successive connections in a single sequence. The rest checks the
 * bitrate and backoff arithmetic, the socket guard, and stopping during a real handshake with a
 * server that stays silent.
 */
#include "core/multistream.hpp"
#include "core/rtmp_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using vl::core::DestinationState;
using vl::core::DestinationStatus;
using vl::core::MediaPacket;
using vl::core::MultiStream;
using vl::core::OutputTarget;
using vl::core::PopStatus;
using Kind = DestinationState::Kind;
using vl::test::ManualClock;

// One call that a fake session accepted. Payloads are not kept, so the tests compare kind,
// timestamp and keyframe flag.
struct Sent {
    enum What { Audio, Video, Header } what;
    uint32_t ts;
    bool keyframe;
};

// Filled by the publishing side while the test thread reads it, hence the lock and the copy
// returned by snapshot().
struct SessionLog {
    std::mutex mutex;
    std::vector<Sent> sent;
    // Counts orderly closes over all sessions that share the log. A connection that broke is
    // expected not to add to it.
    int closes = 0;
    void add(Sent s)
    {
        std::lock_guard lock(mutex);
        sent.push_back(s);
    }
    std::vector<Sent> snapshot()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
};

class FakeSession final : public vl::core::PublishSession {
public:
    FakeSession(std::shared_ptr<SessionLog> log, std::function<bool(const Sent&)> fail_when, uint64_t bytes_per_send)
        : log_(std::move(log)), fail_when_(std::move(fail_when)), bytes_per_send_(bytes_per_send)
    {
    }
    vl::Status send_audio(uint32_t ts, vl::core::ByteView) override { return record({Sent::Audio, ts, false}); }
    vl::Status send_video(uint32_t ts, bool key, vl::core::ByteView) override { return record({Sent::Video, ts, key}); }
    // This call has no timestamp, so the entry gets 0, which is the value the reconnection test
    // looks for.
    vl::Status send_avc_sequence_header(vl::core::ByteView) override { return record({Sent::Header, 0, true}); }
    uint64_t bytes_written() const override { return bytes_; }
    void close() override
    {
        std::lock_guard lock(log_->mutex);
        ++log_->closes;
    }

private:
    vl::Status record(Sent s)
    {
        // The check comes before the logging, so a packet that breaks the connection shows up
        // neither in the log nor in the byte count. An empty function means the session does not
        // fail.
        if (fail_when_ && fail_when_(s))
            return vl::fail("Conexion RTMP rota");
        log_->add(s);
        bytes_ += bytes_per_send_;
        return {};
    }
    std::shared_ptr<SessionLog> log_;
    std::function<bool(const Sent&)> fail_when_;
    uint64_t bytes_per_send_;
    uint64_t bytes_ = 0;
};

// Scripted connector: each attempt runs the next script entry (the last one repeats).
class FakeConnector final : public vl::core::PublishConnector {
public:
    // What one call to connect() does. The defaults describe an attempt that succeeds at once and
    // whose session does not fail.
    struct Attempt {
        bool succeed = true;
        std::function<bool(const Sent&)> fail_when;
        // Takes precedence over succeed: {true, {}, true} waits for the stop and then returns an
        // error.
        bool block_until_stop = false;
        // Not owned. The flag has to outlive the attempts that read it, so the test declares it
        // before the connector and the set.
        std::atomic<bool>* hold = nullptr; // the attempt waits while it is true
    };
    FakeConnector(ManualClock& clock, std::vector<Attempt> script) : clock_(clock), script_(std::move(script)) {}

    vl::Result<std::unique_ptr<vl::core::PublishSession>> connect(const OutputTarget&, vl::core::ConnectionGuard& guard) override
    {
        size_t index;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any waiting, so attempt_times() grows as soon as an attempt begins.
            // The tests use that as the sign that an attempt is under way.
            times_.push_back(clock_.elapsed());
            // With two entries, the third attempt gives min(2, 1) = 1 and repeats the last one.
            // The script needs at least one entry.
            index = std::min(times_.size() - 1, script_.size() - 1);
        }
        const Attempt& attempt = script_[index];
        // Checks the guard as well, so a stop gets through even if the test leaves the flag set.
        // These sleeps are real time and do not move the test clock.
        while (attempt.hold && attempt.hold->load() && !guard.stopping())
            std::this_thread::sleep_for(1ms);
        if (attempt.block_until_stop) {
            while (!guard.stopping())
                std::this_thread::sleep_for(1ms);
            return vl::fail("interrumpido");
        }
        // The error has two layers. The statuses are expected to show the outer one, "No se pudo
        // conectar TCP a h:1935", and not the inner cause.
        if (!attempt.succeed)
            return vl::fail(vl::Error("connect fallo").context("No se pudo conectar TCP a h:1935"));
        // Each accepted packet counts as 1000 bytes, which gives the bitrate test its round total.
        return std::make_unique<FakeSession>(log, attempt.fail_when, 1000);
    }

    std::vector<std::chrono::nanoseconds> attempt_times()
    {
        std::lock_guard lock(mutex_);
        return times_;
    }

    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();

private:
    ManualClock& clock_;
    std::vector<Attempt> script_;
    std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> times_;
};

// The target and profile keep their defaults, because the fake connector does not look at them.
OutputTarget output(std::string id)
{
    OutputTarget o;
    o.id = id;
    o.label = "Destino " + id;
    return o;
}

using vl::test::eventually;

vl::core::SharedBytes bytes(std::vector<uint8_t> v) { return std::make_shared<const std::vector<uint8_t>>(std::move(v)); }

// An access unit carrying SPS, PPS and an IDR slice.
vl::core::SharedBytes keyframe_au()
{
    return bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88});
}
// Carries no parameter sets and depends on earlier frames, so it is the packet that has to be held
// back after a loss or a reconnection.
vl::core::SharedBytes delta_au() { return bytes({0, 0, 0, 1, 0x41, 0x9A}); }

TEST(Bitrate, WindowArithmetic)
{
    // 62,500 bytes are 500,000 bits, and over half a second that makes 1,000,000 bits per second,
    // or 1000 kbps.
    EXPECT_EQ(vl::core::bitrate_kbps(62'500, 500ms), 1000u);
    EXPECT_EQ(vl::core::bitrate_kbps(0, 500ms), 0u);
    // The true figure would be 16,000,000,000,000 kbps, so the result has to stop at the largest
    // 32-bit value instead of wrapping.
    EXPECT_EQ(vl::core::bitrate_kbps(1'000'000'000'000'000ull, 500ms), 4294967295u);
    EXPECT_EQ(vl::core::bitrate_kbps(93, 1s), 1u); // 0.744 rounds to 1
    EXPECT_EQ(vl::core::bitrate_kbps(62, 1s), 0u); // 0.496 rounds to 0
}

TEST(Backoff, DoublesUpToFifteenSeconds)
{
    // The fifth step would double to 16 and is capped at 15. The retry tests below see their first
    // wait as 2 s, so the wait after the first failure is the entry for attempt 1.
    const int expected[] = {1, 2, 4, 8, 15, 15, 15};
    for (uint32_t attempt = 0; attempt < 7; ++attempt)
        EXPECT_EQ(vl::core::reconnect_backoff(attempt).count(), expected[attempt]) << attempt;
    // A huge attempt number must still give the cap, so the doubling may not overflow on the way.
    EXPECT_EQ(vl::core::reconnect_backoff(4'000'000'000u).count(), 15);
}

TEST(MultiStreamTest, FailingDestinationBacksOffWhileOthersGoLive)
{
    auto clock = std::make_shared<ManualClock>();
    auto good = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{}});
    auto bad = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{false, {}, false}});
    // One connector per destination, chosen by id.
    struct Router final : vl::core::PublishConnector {
        // Both live destinations go through the same good connector, which is why its log later
        // shows two closes.
        std::shared_ptr<FakeConnector> good, bad;
        vl::Result<std::unique_ptr<vl::core::PublishSession>> connect(const OutputTarget& o, vl::core::ConnectionGuard& g) override
        {
            return (o.id == "caida" ? bad : good)->connect(o, g);
        }
    };
    auto router = std::make_shared<Router>();
    router->good = good;
    router->bad = bad;
    auto set = MultiStream::start({output("a"), output("caida"), output("b")}, router, *clock);
    // Six attempts are needed to measure five gaps. By the time the sixth has begun, five have
    // failed, which the attempt count below relies on.
    ASSERT_TRUE(eventually([&] {
        auto s = set.statuses();
        return bad->attempt_times().size() >= 6 && s[0].state.kind == Kind::Live && s[2].state.kind == Kind::Live;
    }));
    auto statuses = set.statuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].state.kind, Kind::Live);
    EXPECT_EQ(statuses[2].state.kind, Kind::Live);
    EXPECT_EQ(statuses[1].state.kind, Kind::Reconnecting);
    EXPECT_EQ(statuses[1].state.error, "No se pudo conectar TCP a h:1935");
    EXPECT_GE(statuses[1].state.attempt, 5u);
    EXPECT_EQ(statuses[1].id, "caida");
    EXPECT_EQ(statuses[1].label, "Destino caida");

    // The live destinations' idle waits move the shared test clock as well, by however much
    // the scheduler lets them between two passes of the failing one: only the lower bound of
    // each gap holds here (the schedule itself is checked alone below).
    auto times = bad->attempt_times();
    const int64_t gaps[] = {2, 4, 8, 15, 15};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_GE(times[i + 1] - times[i], std::chrono::seconds(gaps[i])) << i;

    // Timed on the real clock, because the waits of the failing destination run on the test clock
    // and say nothing about how long stop() takes.
    auto started = std::chrono::steady_clock::now();
    set.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(set.statuses().empty());
    EXPECT_EQ(bad->log->closes, 0); // never connected: nothing sent
    EXPECT_EQ(good->log->closes, 2); // deleteStream from both live destinations
    // A second stop on a set that has already stopped has to be harmless.
    set.stop();
}

TEST(MultiStreamTest, FailingDestinationRetriesAfterTwoFourEightAndFifteenSeconds)
{
    // With a single destination nothing else moves this clock, so each gap can be given an upper
    // bound too.
    auto clock = std::make_shared<ManualClock>();
    auto bad = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{false, {}, false}});
    auto set = MultiStream::start({output("caida")}, bad, *clock);
    ASSERT_TRUE(eventually([&] { return bad->attempt_times().size() >= 6; }));
    set.stop();
    auto times = bad->attempt_times();
    const int64_t gaps[] = {2, 4, 8, 15, 15};
    for (size_t i = 0; i < 5; ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count();
        // The fake wait moves the clock in passes of at most 100 ms.
        EXPECT_GE(gap, gaps[i] * 1000) << i;
        // Leaves room for two passes: a wait of 2 s may measure from 2000 to 2200 ms.
        EXPECT_LE(gap, gaps[i] * 1000 + 200) << i;
    }
}

TEST(MultiStreamTest, FullQueueCountsDropsOnlyForThatDestination)
{
    auto clock = std::make_shared<ManualClock>();
    // The attempt blocks until the stop, so nothing is taken from the queue and the number of
    // drops is exact.
    auto connector = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{true, {}, true}});
    auto set = MultiStream::start({output("lento")}, connector, *clock);
    ASSERT_TRUE(eventually([&] { return !connector->attempt_times().empty(); }));
    for (uint32_t i = 0; i < 200; ++i)
        set.send_audio(i * 21, bytes({1, 2, 3}));
    auto statuses = set.statuses();
    // The queue holds 160 packets, so 40 of the 200 are refused.
    EXPECT_EQ(statuses[0].dropped_packets, 40u);
    EXPECT_EQ(statuses[0].state.kind, Kind::Connecting);
    set.stop();
}

TEST(MultiStreamTest, RefusedVideoSkipsDependentFramesUntilAKeyframeIsAccepted)
{
    auto clock = std::make_shared<ManualClock>();
    auto connector = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{true, {}, true}});
    auto set = MultiStream::start({output("x")}, connector, *clock);
    ASSERT_TRUE(eventually([&] { return !connector->attempt_times().empty(); }));
    // Fills the queue exactly to its 160 places without a drop, so the next packet is the first to
    // be refused.
    for (int i = 0; i < 160; ++i)
        set.send_audio(i, bytes({1}));
    set.send_video(1000, false, delta_au()); // refused: counted, destination needs a keyframe
    // Read straight after the call with no waiting: the count has to be up to date when
    // send_video() returns.
    EXPECT_EQ(set.statuses()[0].dropped_packets, 1u);
    set.send_video(1033, false, delta_au()); // skipped without being counted
    set.send_audio(1040, bytes({1}));         // audio still offered: refused and counted
    EXPECT_EQ(set.statuses()[0].dropped_packets, 2u);
    set.send_video(1066, true, keyframe_au()); // refused too: the need stays
    EXPECT_EQ(set.statuses()[0].dropped_packets, 3u);
    set.stop();
}

TEST(MultiStreamTest, ReconnectionSendsHeaderThenGatesUntilKeyframe)
{
    auto clock = std::make_shared<ManualClock>();
    FakeConnector::Attempt breaks_on_audio_5 {true, [](const Sent& s) { return s.what == Sent::Audio && s.ts == 5; }, false};
    std::atomic<bool> hold {true};
    // Keeps the second attempt pending until the test clears the flag. Without it the connection
    // could be live again before the Reconnecting status is checked.
    FakeConnector::Attempt healthy_after_hold {true, {}, false, &hold};
    auto connector = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {breaks_on_audio_5, healthy_after_hold});
    auto set = MultiStream::start({output("x")}, connector, *clock);
    ASSERT_TRUE(eventually([&] { return set.statuses()[0].state.kind == Kind::Live; }));

    set.send_audio(1, bytes({1}));            // audio flows before any SPS is held
    set.send_video(2, true, keyframe_au());   // SPS and PPS are held from here on
    // Two entries and no header: no parameter sets were held when this connection opened. The wait
    // makes sure both packets went out before the one that breaks it.
    ASSERT_TRUE(eventually([&] { return connector->log->snapshot().size() == 2; }));
    set.send_audio(5, bytes({1}));            // breaks the connection
    // While the next attempt runs, the status still shows the broken connection.
    ASSERT_TRUE(eventually([&] { return connector->attempt_times().size() == 2; }));
    EXPECT_EQ(set.statuses()[0].state, (DestinationState {Kind::Reconnecting, "Conexion RTMP rota", 1}));
    EXPECT_EQ(set.statuses()[0].bitrate_kbps, 0u);
    hold = false;
    auto gap = connector->attempt_times()[1] - connector->attempt_times()[0];
    // Measured on the test clock, so the test itself does not take two seconds.
    EXPECT_GE(gap, 2s);
    ASSERT_TRUE(eventually([&] { return set.statuses()[0].state.kind == Kind::Live; }));

    set.send_audio(299'990, bytes({1}));          // gated
    set.send_video(299'995, false, delta_au());   // gated
    set.send_video(300'000, true, keyframe_au()); // opens the gate with its own timestamp
    set.send_audio(300'010, bytes({1}));
    // Two entries come from the first connection and three from the second: header, keyframe and
    // audio. The packet that broke the connection and the two gated ones are missing.
    ASSERT_TRUE(eventually([&] { return connector->log->snapshot().size() == 5; }));
    auto sent = connector->log->snapshot();
    EXPECT_EQ(sent[2].what, Sent::Header);
    EXPECT_EQ(sent[2].ts, 0u);
    EXPECT_EQ(sent[3].what, Sent::Video);
    EXPECT_EQ(sent[3].ts, 300'000u);
    EXPECT_TRUE(sent[3].keyframe);
    EXPECT_EQ(sent[4].what, Sent::Audio);
    EXPECT_EQ(connector->log->closes, 0); // the broken connection got no deleteStream
    set.stop();
    EXPECT_EQ(connector->log->closes, 1);
}

TEST(MultiStreamTest, BitrateIsPublishedEveryHalfSecond)
{
    auto clock = std::make_shared<ManualClock>();
    auto connector = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{}});
    auto set = MultiStream::start({output("x")}, connector, *clock);
    ASSERT_TRUE(eventually([&] { return set.statuses()[0].state.kind == Kind::Live; }));
    for (uint32_t i = 0; i < 10; ++i)
        set.send_audio(i, bytes({1}));
    // Ten sends of 1000 bytes each. The total is waited for because it reaches the status after
    // the sends have returned.
    ASSERT_TRUE(eventually([&] { return set.statuses()[0].bytes_sent == 10'000; }));
    EXPECT_GT(set.statuses()[0].bitrate_kbps, 0u);
    set.stop();
    EXPECT_EQ(set.statuses().size(), 0u);
}

TEST(MultiStreamTest, StopInterruptsAnAttemptAndEndsStopped)
{
    auto clock = std::make_shared<ManualClock>();
    auto connector = std::make_shared<FakeConnector>(*clock, std::vector<FakeConnector::Attempt> {{true, {}, true}});
    auto set = MultiStream::start({output("x")}, connector, *clock);
    ASSERT_TRUE(eventually([&] { return !connector->attempt_times().empty(); }));
    auto started = std::chrono::steady_clock::now();
    set.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    // An attempt cut short by the stop must not be followed by another.
    EXPECT_EQ(connector->attempt_times().size(), 1u);
}

TEST(MultiStreamTest, EmptySetDoesNothing)
{
    // A null connector is possible here because there is no destination to connect.
    auto set = MultiStream::start({}, nullptr, vl::SystemClock::instance());
    set.send_video(0, true, keyframe_au());
    set.send_audio(0, bytes({1}));
    EXPECT_TRUE(set.statuses().empty());
    set.stop();
}

TEST(ConnectionGuardTest, ShutsDownTheRegisteredSocketAndLaterOnes)
{
    std::atomic<bool> stop {false};
    vl::core::ConnectionGuard guard(stop);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    guard.register_socket(pair[0]);
    guard.shutdown_socket();
    char c;
    // Nobody writes to the pair, so without the shutdown this call would block. A return of 0
    // means end of stream.
    EXPECT_EQ(recv(pair[0], &c, 1, 0), 0); // woken: shut down
    guard.unregister_socket();
    int later[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, later), 0);
    // A socket registered after the shutdown request is shut down at once. Otherwise a stop
    // arriving just before an attempt opens its socket would miss it.
    guard.register_socket(later[0]);
    EXPECT_EQ(recv(later[0], &c, 1, 0), 0);
    // The guard shuts sockets down but does not close them, so all four descriptors are still the
    // test's to close.
    for (int fd : {pair[0], pair[1], later[0], later[1]})
        close(fd);
}

} // namespace

namespace {

// A server that accepts connections and never answers: an attempt hangs in the handshake.
class SilentServer {
public:
    SilentServer()
    {
        // accept() is not called: the kernel completes connections into the listen queue, so the
        // client connects and then waits for bytes that do not come.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        // The port was left at 0, so bind picked a free one, and this call reads it back.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(listener_); }
    uint16_t port() const { return port_; }

private:
    int listener_;
    uint16_t port_;
};

TEST(MultiStreamTest, StopInterruptsARealHandshakeWithinTheGrace)
{
    SilentServer server;
    OutputTarget out = output("silencio");
    auto parsed = vl::core::parse_rtmp_target("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live", "clave");
    ASSERT_TRUE(parsed);
    out.target = *parsed;
    out.profile = vl::core::EncodeProfile {1280, 720, 30, 2500, 128, 48000, 2};
    auto set = MultiStream::start({out});
    std::this_thread::sleep_for(200ms); // connected; waiting for S0 (10 s receive time-out)
    EXPECT_EQ(set.statuses()[0].state.kind, Kind::Connecting);
    auto started = std::chrono::steady_clock::now();
    set.stop();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 1s);
    // The lower bound shows that stop() gave the attempt its grace period before cutting the
    // socket. The 10 ms allow for timer tolerance.
    EXPECT_GE(took, MultiStream::stop_grace - 10ms);
}

} // namespace
