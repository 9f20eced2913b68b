// The content-service client against an in-process TLS server on 127.0.0.1 with a test CA.
#include "core/vintralume_client.hpp"

#include "support/process.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace {

using namespace std::chrono_literals;
using vl::test::TlsServer;

// The Content-Length of 3 is far below the real body size. The login succeeds only if the client
// reads on to the end of the stream and ignores the header.
const std::string channel_answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n"
                                   R"({"user":{"email":"ana@ejemplo.es"},"tenant":{"nombre":"Canal Ñandú","slug":"ana",)"
                                   R"("branding":{"rtmp_url":"rtmps://ingest.example/live","stream_key":"clave-1"}}})";

// Gives each test a CA of its own and settings that trust its certificate, so servers with
// certificates issued by ca are accepted. Tests point settings.base_url at their server once it
// has a port.
class CmsClientTls : public testing::Test {
protected:
    vl::core::CmsClientSettings settings_for(const vl::test::TestCa& ca)
    {
        vl::core::CmsClientSettings settings;
        settings.trust_store = vl::core::net::TrustStore::from_pem(ca.cert_pem());
        // The waits are short because some tests run into them. Connect and receive together, 2.3
        // s, also form the overall deadline of a call.
        settings.connect_timeout = 2s;
        settings.receive_timeout = 300ms;
        settings.send_timeout = 1s;
        return settings;
    }

    std::string base_url(const TlsServer& server, const std::string& path = "")
    {
        return "https://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    vl::test::TestCa ca;
    // Must stay declared after ca: members are initialised in order of declaration, and this
    // initialiser reads the certificate of ca.
    vl::core::CmsClientSettings settings = settings_for(ca);
};

TEST_F(CmsClientTls, SendsTheRequestByteForByte)
{
    TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::reply_script(channel_answer)});
    // The two trailing slashes are dropped, so the request line below has
    // "/cms/api/v1/auth/login". The port of the URL is used to connect but does not appear in the
    // Host line.
    settings.base_url = base_url(server, "/cms//");
    auto channel = vl::core::cms_login(settings, "  ñandú@ejemplo.es ", "contraseña \"1\"");
    ASSERT_TRUE(channel) << channel.error().chain();
    EXPECT_EQ(*channel, (vl::core::CmsChannel{"Canal Ñandú", "ana", "rtmps://ingest.example/live", "clave-1",
                                              "ana@ejemplo.es"}));
    server.stop();
    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    // 61 bytes of JSON for 58 characters: "ñ", "ú" and "ñ" take two bytes each.
    EXPECT_EQ(connections[0].received, "POST /cms/api/v1/auth/login HTTP/1.1\r\n"
                                       "Host: 127.0.0.1\r\n"
                                       "User-Agent: Vintralume-Studio/1.0.3\r\n"
                                       "Content-Type: application/json\r\n"
                                       "Accept: application/json\r\n"
                                       "Connection: close\r\n"
                                       "Content-Length: 61\r\n"
                                       "\r\n"
                                       "{\"email\":\"ñandú@ejemplo.es\",\"password\":\"contraseña \\\"1\\\"\"}");
    EXPECT_EQ(connections[0].server_name, ""); // no SNI for an address literal
}

// A stream that ends without a TLS close alert still counts as a complete response here; treating
// it as a truncation error would fail two of the three rows.
TEST_F(CmsClientTls, ReadsTheResponseHoweverTheServerEndsIt)
{
    // The chunks hold 4 and 3 bytes, {"a" and :1}, which join to the 7 bytes {"a":1}.
    const std::string response = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n";
    struct Case {
        const char* what;
        vl::test::ConnectionScript script;
    };
    const Case cases[] = {
        {"close alert", vl::test::reply_script(response, true)},
        {"no close alert", vl::test::reply_script(response, false)},
        {"one byte per record, no close alert",
         [&](vl::test::TlsServerConnection& c) {
             if (!c.handshake())
                 return;
             c.read_request();
             // With one byte in each record, the blank line after the head and the chunk sizes
             // arrive in pieces, so the client has to collect the input before it parses.
             c.write_per_record(response, 1);
             c.close_abruptly();
         }},
    };
    for (const auto& c : cases) {
        TlsServer server(ca.issue({"127.0.0.1"}), {c.script});
        auto got = vl::core::post_json(settings, "127.0.0.1", server.port(), "/x", "{}");
        ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
        EXPECT_EQ(got->status, 201) << c.what;
        EXPECT_EQ(got->body, "{\"a\":1}") << c.what;
    }
}

TEST_F(CmsClientTls, TlsTwelveServerIsAccepted)
{
    // The last argument holds the server to TLS 1.2; certificate and answer are the usual ones.
    TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::reply_script(channel_answer)}, {TLS1_2_VERSION});
    settings.base_url = base_url(server);
    auto channel = vl::core::cms_login(settings, "a@b", "x");
    ASSERT_TRUE(channel) << channel.error().chain();
}

TEST_F(CmsClientTls, RefusesCertificatesItCannotVerify)
{
    // A second CA whose certificate is not in the trust store of the settings.
    vl::test::TestCa stranger("Otra CA");
    struct Case {
        const char* what;
        vl::test::TlsIdentity identity;
    };
    const Case cases[] = {
        {"unknown CA", stranger.issue({"127.0.0.1"})},
        {"another address", ca.issue({"127.0.0.2"})},
        {"a name, not the address", ca.issue({"cms.example.com"})},
    };
    for (const auto& c : cases) {
        TlsServer server(c.identity, {vl::test::reply_script(channel_answer)});
        settings.base_url = base_url(server);
        auto channel = vl::core::cms_login(settings, "a@b", "secreto");
        ASSERT_FALSE(channel) << c.what;
        EXPECT_EQ(channel.error().outermost(), "Error enviando solicitud de inicio de sesion") << c.what;
        // The password must not turn up in any message of the error, since such text may be shown
        // or logged.
        EXPECT_EQ(channel.error().chain().find("secreto"), std::string::npos);
        server.stop();
        // The request (with the password) never left the client.
        ASSERT_EQ(server.connections().size(), 1u) << c.what;
        EXPECT_EQ(server.connections()[0].received, "") << c.what;
    }
}

// The stage of the stall decides the error. A handshake that never finishes is a failure to send,
// while silence after the request leaves an empty response, which the parser reports as
// incomplete.
TEST_F(CmsClientTls, StalledAndSilentServersEndAtTheTimeOut)
{
    {
        TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::stall_handshake_script()});
        settings.base_url = base_url(server);
        auto channel = vl::core::cms_login(settings, "a@b", "x");
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().outermost(), "Error enviando solicitud de inicio de sesion");
    }
    {
        TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::silent_script()});
        settings.base_url = base_url(server);
        auto channel = vl::core::cms_login(settings, "a@b", "x");
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().chain(), "Respuesta HTTP incompleta del servidor");
    }
}

// A server trickling one byte every 100 ms never answers a time-out of its socket, yet the call
// ends by its overall deadline (connect + receive time-outs) with the usual text.
TEST_F(CmsClientTls, ATricklingServerEndsAtTheOverallDeadline)
{
    // The head has no blank line at its end, so no amount of it makes a response. Its more than
    // 600 bytes at 100 ms each outlast the deadline by far.
    const std::string endless_head = "HTTP/1.1 200 OK\r\nX-Relleno: " + std::string(600, 'a');
    TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::trickle_script(endless_head, 100ms)});
    settings.base_url = base_url(server);
    // A steady clock keeps the measured time right when the system time is changed during the
    // test.
    const auto start = std::chrono::steady_clock::now();
    auto channel = vl::core::cms_login(settings, "a@b", "x");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().chain(), "Respuesta HTTP incompleta del servidor");
    // The deadline is 2.3 s; the trickle alone would last a minute.
    EXPECT_LT(took, settings.connect_timeout + settings.receive_timeout + 5s);
}

TEST_F(CmsClientTls, RedirectIsNotFollowed)
{
    // The second script would answer a further connection with a good channel. The 302 error and
    // the count of one connection together show that none was made.
    TlsServer server(ca.issue({"127.0.0.1"}),
                     {vl::test::reply_script("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/otra\r\n\r\n"),
                      vl::test::reply_script(channel_answer)});
    settings.base_url = base_url(server);
    auto channel = vl::core::cms_login(settings, "a@b", "x");
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().chain(), "Error del servidor (HTTP 302)");
    server.stop();
    EXPECT_EQ(server.connections().size(), 1u);
}

TEST_F(CmsClientTls, ResponseIsBoundedToOneMebibyte)
{
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // The limit covers the whole response, not just the body: the 19 bytes of the head are
    // subtracted to land exactly on it, and the second answer is one byte longer.
    const size_t limit = vl::core::max_http_response_bytes;
    TlsServer server(ca.issue({"127.0.0.1"}), {vl::test::reply_script(head + std::string(limit - head.size(), 'a')),
                                               vl::test::reply_script(head + std::string(limit - head.size() + 1, 'a'))});
    auto at_limit = vl::core::post_json(settings, "127.0.0.1", server.port(), "/", "");
    ASSERT_TRUE(at_limit) << at_limit.error().chain();
    EXPECT_EQ(at_limit->body.size(), limit - head.size());
    auto over = vl::core::post_json(settings, "127.0.0.1", server.port(), "/", "");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain(), "Respuesta HTTP demasiado grande del servidor");
}

TEST_F(CmsClientTls, ConnectionFailuresNameTheEndpoint)
{
    // Nothing listens on this port, so the connection is refused. The error then has two messages,
    // the endpoint on top and the cause below.
    uint16_t closed = vl::test::free_tcp_port();
    auto refused = vl::core::post_json(settings, "127.0.0.1", closed, "/", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "No se pudo conectar con 127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(refused.error().messages().size(), 2u);

    // An underscore is not accepted in the server name. The chain is this one message, with no
    // text about connecting around it.
    auto bad_name = vl::core::post_json(settings, "bad_name", 443, "/", "");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().chain(), "Nombre de servidor TLS invalido: bad_name");

    // Splitting the URL keeps the brackets in the host, and the TLS side refuses "[::1]" as a
    // name. The lambda binds the settings to the four-argument form that cms_login expects of a
    // poster.
    auto bracketed = vl::core::cms_login("https://[::1]:1", "a@b", "x",
                                         [&](std::string_view h, uint16_t p, std::string_view pa, std::string_view b) {
                                             return vl::core::post_json(settings, h, p, pa, b);
                                         });
    ASSERT_FALSE(bracketed);
    EXPECT_EQ(bracketed.error().chain(), "Nombre de servidor TLS invalido: [::1]");
}

} // namespace
