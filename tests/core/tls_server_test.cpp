// The shared TLS test server counts every connection, also those it never got to serve: tests
// that assert "no second connection" rely on it.
#include "core/net.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(TlsTestServer, CountsConnectionsBeyondItsScriptsAndQueued)
{
    vl::test::TestCa ca;
    vl::test::TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::stall_handshake_script()});
    auto address = vl::core::net::resolve_first("127.0.0.1", server.port());
    ASSERT_TRUE(address);
    auto first = vl::core::net::connect_tcp(*address, 1s);
    auto second = vl::core::net::connect_tcp(*address, 1s); // queued behind the stalled first one
    ASSERT_TRUE(first && second);
    server.stop();
    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_FALSE(connections[0].handshake_done);
}

} // namespace
