/*
 * Tests the socket and TLS layer against real peers on the loopback interface. The usual path is
 * to resolve an address, connect to it, and hand the resulting socket to a plain or TLS stream,
 * which owns it from then on. Failures are provoked rather than simulated: a closed port, a full
 * accept queue, a certificate that does not match, and a reader that is too slow. The expected
 * texts and kinds of error are compared as well, so changing them breaks these tests.
 */
#include "core/net.hpp"

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <sys/socket.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vl::core::net::Address;

TEST(TlsServerName, AcceptsNamesAndIpLiteralsOnly)
{
    struct Case {
        const char* host;
        bool valid;
    };
    // "[::1]" is refused here although resolve_first() accepts it, so a bracketed host has to lose
    // its brackets before it is used as a TLS name.
    const Case cases[] = {
        {"live.example.com", true},
        {"a-b.c", true},
        {"example.com.", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"[::1]", false},
        {"", false},
        {" ", false},
        {"-bad.example", false},
        {"bad-.example", false},
        {"a..b", false},
        {"under_score.example", false},
        {"host:1935", false},
        {"xn--bcher-kva.example", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::core::net::is_valid_tls_server_name(c.host), c.valid) << c.host;
    // A DNS label may have at most 63 characters, so these two lines test both sides of the limit.
    EXPECT_TRUE(vl::core::net::is_valid_dns_name(std::string(63, 'a') + ".com"));
    EXPECT_FALSE(vl::core::net::is_valid_dns_name(std::string(64, 'a') + ".com"));
}

TEST(Resolve, FirstAddressAndBracketedLiteral)
{
    auto v4 = vl::core::net::resolve_first("127.0.0.1", 1935);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->storage.ss_family, AF_INET);
    auto v6 = vl::core::net::resolve_first("[::1]", 1935);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->storage.ss_family, AF_INET6);
    EXPECT_FALSE(vl::core::net::resolve_first("no such host.invalid", 1));
}

// A listener whose accept queue is full: further connection attempts hang in SYN_SENT.
struct FullListener {
    vl::core::net::Socket listener;
    // Has to stay open as long as the listener is in use, because it is what occupies the queue.
    vl::core::net::Socket filler;
    Address address;

    FullListener()
    {
        listener = vl::core::net::Socket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener.fd(), 0);
        socklen_t len = sizeof addr;
        getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        // The generic storage is larger than an IPv4 address, so length tells the connect how much
        // of it counts.
        std::memcpy(&address.storage, &addr, sizeof addr);
        address.length = sizeof addr;
        // With a backlog of 0, Linux still has room for one finished connection. This one takes it
        // and is not accepted, so later attempts get no answer.
        filler = std::move(*vl::core::net::connect_tcp(address, 1s));
    }
};

TEST(ConnectTcp, RefusedTimedOutAndCancelled)
{
    auto closed = vl::core::net::resolve_first("127.0.0.1", vl::test::free_tcp_port());
    ASSERT_TRUE(closed);
    auto refused = vl::core::net::connect_tcp(*closed, 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "Connection refused (os error 111)");

    FullListener full;
    auto timed_out = vl::core::net::connect_tcp(full.address, 200ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().outermost(), "Connection timed out (os error 110)");

    struct CancelWatch final : vl::core::net::SocketWatch {
        std::atomic<bool> cancel {false};
        // -1 stands for not called yet, since a real descriptor is 0 or more.
        std::atomic<int> opened {-1};
        std::atomic<int> closing {-1};
        void socket_opened(int fd) override { opened = fd; }
        void socket_closing(int fd) override { closing = fd; }
        const std::atomic<bool>* cancel_flag() const override { return &cancel; }
    } watch;
    auto& cancel = watch.cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    // The flag is raised after 50 ms while the time-out is 10 s, so the error can only come from
    // the cancellation.
    auto cancelled = vl::core::net::connect_tcp(full.address, 10s, &watch);
    // Joined before the assertions, because an early return would otherwise destroy a running
    // thread.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().outermost(), "Operation canceled (os error 125)");
    // The watch saw the socket from its creation to its close.
    EXPECT_GE(watch.opened.load(), 0);
    EXPECT_EQ(watch.closing.load(), watch.opened.load());
}

TEST(BuiltinRoots, AreEmbeddedAndLoad)
{
    EXPECT_NE(vl::core::net::builtin_root_pem().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
    // Finding the PEM header does not prove that the bundle can be parsed, so it is loaded into a
    // configuration too.
    EXPECT_TRUE(vl::core::net::TlsConfig::create(vl::core::net::TrustStore::builtin()));
    EXPECT_FALSE(vl::core::net::TlsConfig::create(vl::core::net::TrustStore::from_pem("")));
}

// A real TLS peer: openssl s_server with a certificate for 127.0.0.1 from a test CA.
class TlsPeer : public testing::Test {
protected:
    void SetUp() override
    {
        VL_REQUIRE_PEER(vl::test::have_program("openssl"), "openssl");
        auto run = [&](std::vector<std::string> argv) { ASSERT_EQ(vl::test::run_command(argv), 0); };
        std::string d = dir.path().string();
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=Prueba CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr"});
        vl::test::write_file(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        run({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/leaf.pem"});
        port = vl::test::free_tcp_port();
        server = vl::test::ChildProcess({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", d + "/leaf.pem", "-key", d + "/leaf.key", "-www"});
        // The child starts on its own time, so the tests must not connect before it is listening.
        ASSERT_TRUE(vl::test::wait_for_tcp(port, 5s));
    }

    vl::core::net::IoResult<std::string> get(const vl::core::net::TrustStore& trust, const std::string& name)
    {
        auto address = vl::core::net::resolve_first("127.0.0.1", port);
        auto socket = vl::core::net::connect_tcp(*address, 2s);
        EXPECT_TRUE(vl::core::net::set_receive_timeout(*socket, 2s));
        auto config = vl::core::net::TlsConfig::create(trust);
        auto stream = vl::core::net::TlsStream::create(*config, std::move(*socket), name);
        EXPECT_TRUE(stream);
        // Creating the stream is expected to succeed even with a wrong name or an unknown CA, so a
        // failed verification is reported by this first write.
        auto written = (*stream)->write_all(std::string_view("GET / HTTP/1.0\r\n\r\n"));
        if (!written)
            return std::unexpected(written.error());
        std::string reply;
        uint8_t buffer[4096];
        for (;;) {
            auto n = (*stream)->read_some(buffer);
            // A read error ends the reply just as a normal end does. The caller searches the text
            // for the status line, so a reply cut too short still fails there.
            if (!n)
                return reply;
            if (*n == 0)
                return reply;
            reply.append(reinterpret_cast<char*>(buffer), *n);
        }
    }

    // Declared before the server, so it is destroyed after it and the certificate files outlast
    // the process object that uses them.
    vl::test::TempDir dir;
    uint16_t port = 0;
    vl::test::ChildProcess server;
};

TEST_F(TlsPeer, VerifiesTheChainAndTheAddress)
{
    auto ca = vl::core::net::TrustStore::from_pem(vl::test::read_file(dir / "ca.pem"));
    auto good = get(ca, "127.0.0.1");
    ASSERT_TRUE(good) << good.error().error.chain();
    EXPECT_NE(good->find("HTTP/1.0 200"), std::string::npos);

    // The name is right and only the trust store differs, so this failure comes from the chain.
    // The two cases after it keep the right CA and change the name.
    auto unknown_ca = get(vl::core::net::TrustStore::builtin(), "127.0.0.1");
    ASSERT_FALSE(unknown_ca);
    EXPECT_EQ(unknown_ca.error().kind, vl::core::net::IoFailure::Tls);

    auto wrong_ip = get(ca, "127.0.0.2");
    ASSERT_FALSE(wrong_ip);
    EXPECT_EQ(wrong_ip.error().kind, vl::core::net::IoFailure::Tls);

    auto wrong_name = get(ca, "localhost");
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error().kind, vl::core::net::IoFailure::Tls);
}

// A peer that keeps taking a little at a time never lets the send time-out expire; the deadline
// ends the write all the same.
TEST(StreamDeadline, BoundsAWriteThatAPeerDrainsSlowly)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    vl::core::net::Address target;
    std::memcpy(&target.storage, &address, sizeof address);
    target.length = sizeof address;
    auto socket = vl::core::net::connect_tcp(target, std::chrono::seconds(2));
    ASSERT_TRUE(socket);
    int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // Small buffers on both sides keep the kernel from absorbing much of the data, so the write
    // soon depends on the reader.
    int small = 4096;
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Set far above the 5 s checked at the end, so a time-out within that limit comes from the
    // deadline. It has to be set before the socket is moved into the stream.
    ASSERT_TRUE(vl::core::net::set_send_timeout(*socket, std::chrono::seconds(10)));
    vl::core::net::PlainStream stream(std::move(*socket));
    std::atomic<bool> done {false};
    // Takes at most 4096 bytes every 10 ms. The 8 MiB written below would need 2048 such reads, or
    // about 20 s, so the write cannot finish before its 300 ms deadline.
    std::thread reader([&] {
        uint8_t buffer[4096];
        while (!done.load() && ::recv(peer, buffer, sizeof buffer, 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::vector<uint8_t> big(4 << 20, 7);
    // Both pieces refer to the same 4 MiB buffer, which gives 8 MiB without a second allocation.
    std::span<const uint8_t> pieces[] = {big, big};
    stream.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    auto written = stream.write_vectored(pieces);
    const auto took = std::chrono::steady_clock::now() - start;
    // The flag ends the loop, and the shutdown after it wakes a recv that is still blocked. The
    // peer is closed only after the join, so the reader does not use a descriptor that is already
    // closed.
    done = true;
    ::shutdown(peer, SHUT_RDWR);
    reader.join();
    ::close(peer);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, vl::core::net::IoFailure::TimedOut);
    EXPECT_LT(took, std::chrono::seconds(5));
}

} // namespace
