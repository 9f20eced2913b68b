// The updater's HTTPS transfer against an in-process TLS server on 127.0.0.1 with a test CA.
#include "core/updater_transfer.hpp"

#include "core/update_manifest.hpp"

#include "support/tls_server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using vl::test::ConnectionScript;
using vl::test::ok_response;
using vl::test::TlsServer;
using vl::test::TlsServerConnection;

// The location goes in unescaped, so a case can plant spaces or a bare line feed in the header.
// Content-Length: 0 completes the response, so the client need not wait for the connection to
// close.
std::string redirect_response(const std::string& location, int status = 302)
{
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// Writes `response` after the request, then stays connected until the test ends: the client
// must decide from what it has, without waiting for more.
ConnectionScript reply_and_hold(std::string response)
{
    // The closure owns its copy of the text, because the server runs the script after this
    // function has returned.
    return [response = std::move(response)](TlsServerConnection& c) {
        if (!c.handshake())
            return;
        c.read_request();
        c.write(response);
        // With the connection held open, the end of the stream cannot be what makes the client
        // finish. A client that wanted more bytes would run into its receive time-out and report
        // another error.
        c.wait_until_stopped();
    };
}

// Without a CR LF, find() gives npos and the whole text comes back, so a failed comparison still
// shows what arrived.
std::string request_line(const std::string& received) { return received.substr(0, received.find("\r\n")); }

class UpdaterTransferTls : public testing::Test {
protected:
    // Each test gets a fresh CA and trusts that one alone. The 2 s limits keep a hanging transfer
    // short; tests about time-outs lower them before they call get().
    UpdaterTransferTls()
    {
        settings.trust = vl::core::net::TrustStore::from_pem(ca.cert_pem());
        settings.connect_timeout = 2s;
        settings.receive_timeout = 2s;
        settings.send_timeout = 2s;
    }

    std::string url(const TlsServer& server, const std::string& path = "/studio/latest.json") const
    {
        return "https://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    // One GET into memory; the body and the error chain ("" on success).
    std::pair<std::string, std::string> get(const std::string& target, uint64_t cap = vl::core::MAX_MANIFEST_BYTES,
                                            const vl::core::DownloadProgress* progress = nullptr)
    {
        std::vector<uint8_t> body;
        auto result = vl::core::https_get(target, cap, &body, progress, settings);
        // The body is returned on failure too, so a test can check which bytes were handed over
        // before the error.
        return {std::string(body.begin(), body.end()), result ? "" : result.error().chain()};
    }

    vl::test::TestCa ca;
    // This has to stay below `ca`: members are initialised in declaration order, and issue() needs
    // a finished CA.
    vl::test::TlsIdentity identity = ca.issue({"127.0.0.1"});
    vl::core::TransferSettings settings;
};

TEST_F(UpdaterTransferTls, SendsTheRequestByteForByte)
{
    TlsServer server(identity, {vl::test::reply_script(ok_response("{}"))});
    // The query already holds an escape, %20, which must go out as it is, neither decoded nor
    // escaped again.
    auto [body, error] = get(url(server, "/studio/latest.json?canal=1&x=%20"));
    EXPECT_EQ(error, "");
    EXPECT_EQ(body, "{}");
    server.stop();
    auto connections = server.connections();
    // An ASSERT, because the next check indexes connections[0].
    ASSERT_EQ(connections.size(), 1u);
    // The whole request is compared as one string, so an added header, another order or a changed
    // version in User-Agent fails here. Host carries the port because it is not the HTTPS default.
    EXPECT_EQ(connections[0].received, "GET /studio/latest.json?canal=1&x=%20 HTTP/1.1\r\n"
                                       "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                       "User-Agent: vintralume-studio/1.0.3\r\n"
                                       "Accept: */*\r\n"
                                       "Accept-Encoding: identity\r\n"
                                       "Connection: close\r\n"
                                       "\r\n");
}

TEST_F(UpdaterTransferTls, FollowsFiveRedirectsAndRefusesASixth)
{
    // Both runs end with six requests. With 5 redirects the sixth request gets the final 200; with
    // 6 it gets one more redirect, which must be refused.
    for (int redirects : {5, 6}) {
        SCOPED_TRACE(redirects);
        std::vector<ConnectionScript> scripts;
        // Absolute, root-relative and bare relative forms; the bare one comes from a deep path.
        const char* locations[] = {"ABSOLUTE", "/deep/er/path", "next", " /a?b=1 ", "ABSOLUTE", "/last"};
        // The scripts need the port before the server has one. They capture this variable by
        // reference and read it when a connection runs them, by which time it has been set below.
        uint16_t port = 0;
        for (int i = 0; i < redirects; ++i) {
            // `i` is captured by value because the loop variable is gone when the script runs.
            // `port` and `locations` may be references: they are declared before the server and so
            // outlive it.
            scripts.push_back([&, i](TlsServerConnection& c) {
                std::string location = locations[i];
                if (location == "ABSOLUTE")
                    location = "https://127.0.0.1:" + std::to_string(port) + "/abs" + std::to_string(i);
                // Even steps answer 307 and odd ones 301, so both codes must be followed.
                vl::test::reply_script(redirect_response(location, i % 2 ? 301 : 307))(c);
            });
        }
        // After 6 redirects this is the seventh script, and the test expects that it is never
        // reached.
        scripts.push_back(vl::test::reply_script(ok_response("fin")));
        TlsServer server(identity, scripts);
        port = server.port();
        auto [body, error] = get(url(server, "/start"));
        server.stop();
        auto connections = server.connections();
        if (redirects == 5) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(body, "fin");
            // Stops the test before the loop below can index past the end.
            ASSERT_EQ(connections.size(), 6u);
            // "next", received from /deep/er/path, is expected as /next and not /deep/er/next: a
            // bare name is resolved against the root. The blanks around " /a?b=1 " are trimmed.
            const char* expected[] = {"/start", "/abs0", "/deep/er/path", "/next", "/a?b=1", "/abs4"};
            for (size_t i = 0; i < 6; ++i)
                EXPECT_EQ(request_line(connections[i].received), std::string("GET ") + expected[i] + " HTTP/1.1");
        } else {
            EXPECT_EQ(error, "Demasiadas redirecciones HTTPS");
            EXPECT_EQ(connections.size(), 6u); // no seventh request
        }
    }
}

TEST_F(UpdaterTransferTls, RefusedRedirectsMakeNoSecondConnection)
{
    // An empty `error` marks the case whose message contains the server's port. Its text is put
    // together in the loop, once the server is listening.
    struct Case {
        std::string response;
        std::string error;
    };
    const Case cases[] = {
        {redirect_response("http://127.0.0.1/x"), "Redireccion insegura a HTTP rechazada"},
        // A bare line feed stays inside the header value; it must never reach a request line.
        {redirect_response("https://127.0.0.1/a\nX-Inyectada: 1"),
         "URL con caracteres no permitidos: https://127.0.0.1/a\nX-Inyectada: 1"},
        {redirect_response("/a b"), ""},
        {"HTTP/1.1 303 See Other\r\nContent-Length: 0\r\n\r\n", "HTTP 303 sin cabecera Location"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        TlsServer server(identity, {vl::test::reply_script(c.response)});
        auto [body, error] = get(url(server));
        std::string expected = c.error;
        // "/a b" is joined to the current origin before its characters are checked, so the message
        // shows the full URL with the port.
        if (expected.empty())
            expected = "URL con caracteres no permitidos: https://127.0.0.1:" + std::to_string(server.port()) + "/a b";
        EXPECT_EQ(error, expected);
        server.stop();
        EXPECT_EQ(server.connections().size(), 1u);
    }
}

TEST_F(UpdaterTransferTls, ResponseHeadsAndIdentityBodies)
{
    const std::string body(1'000, 'b');
    // 70,000 filler bytes carry the head past the limit of 65,536 without a blank line having been
    // seen.
    const std::string big_head = "HTTP/1.1 200 OK\r\nX-Relleno: " + std::string(70'000, 'x') + "\r\n\r\n";
    // Exactly the cap that get() applies by default, as the cases below expect: 262,144 bytes pass
    // and a declared 262,145 is refused.
    const std::string max_body(262'144, 'm');
    // `body` is what must have been received, also in failing cases: a cut transfer still hands
    // over its first 600 bytes.
    struct Case {
        const char* what;
        ConnectionScript script;
        std::string body;
        std::string error;
    };
    // Promises 1000 bytes and sends 600. The two endings must give the same error, because the
    // count decides and not the way the connection closed.
    auto partial = [&](bool notify) {
        // `notify` is copied since it is a parameter of the outer lambda, which has returned by
        // the time the script runs. `body` lives until the end of the test.
        return [&, notify](TlsServerConnection& c) {
            if (!c.handshake())
                return;
            c.read_request();
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 600));
            notify ? c.close_with_notify() : c.close_abruptly();
        };
    };
    // With a length, the count ends the body: "conTENT-length : 4" keeps "abcd" and drops "EXTRA".
    // Without one, the end of the connection does, with or without a close alert. The 204 and 304
    // replies are held open, so the client must refuse them on the status alone.
    const std::vector<Case> cases = {
        {"head one byte per record, body bytes with it",
         [&](TlsServerConnection& c) {
             if (!c.handshake())
                 return;
             c.read_request();
             // One byte per record makes the client find the end of the head across many reads,
             // and the body must begin right after it.
             c.write_per_record(ok_response("cuerpo"), 1);
             c.close_abruptly();
         },
         "cuerpo", ""},
        {"head and body in one record", vl::test::reply_script("HTTP/1.1 200 OK\r\nconTENT-length : 4\r\n\r\nabcdEXTRA"), "abcd", ""},
        {"head over 65536 bytes", reply_and_hold(big_head), "", "Cabecera HTTP demasiado grande"},
        {"204", reply_and_hold("HTTP/1.1 204 No Content\r\n\r\n"), "", "Servidor de actualizaciones respondio HTTP 204"},
        {"304", reply_and_hold("HTTP/1.1 304 Not Modified\r\n\r\n"), "", "Servidor de actualizaciones respondio HTTP 304"},
        {"Content-Length over the cap, before any body byte",
         reply_and_hold("HTTP/1.1 200 OK\r\nContent-Length: 262145\r\n\r\n"), "",
         "Archivo remoto excede limite permitido (262145 bytes)"},
        {"Content-Length at the cap", vl::test::reply_script(ok_response(max_body)), max_body, ""},
        {"600 of 1000, close alert", partial(true), body.substr(0, 600), "Descarga incompleta (600 de 1000 bytes)"},
        {"600 of 1000, no close alert", partial(false), body.substr(0, 600), "Descarga incompleta (600 de 1000 bytes)"},
        {"no length, close alert", vl::test::reply_script("HTTP/1.1 200 OK\r\n\r\n" + body, true), body, ""},
        {"no length, no close alert", vl::test::reply_script("HTTP/1.1 200 OK\r\n\r\n" + body, false), body, ""},
        {"bad status line", vl::test::reply_script("HTTP/1.1 OK\r\n\r\n"), "", "Respuesta HTTP invalida: HTTP/1.1 OK"},
        {"closed before the head", vl::test::reply_script("HTTP/1.1 200 OK\r\n"), "",
         "Conexion cerrada antes de recibir cabeceras HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so no connection or script carries over from the one before.
        TlsServer server(identity, {c.script});
        auto [received, error] = get(url(server));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(received, c.body);
    }
}

TEST_F(UpdaterTransferTls, ChunkedBodies)
{
    // Chunked must be recognised in any letter case, inside a list, and although a later header
    // says identity. The gzip token changes nothing: the payload is expected exactly as sent.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\nTransfer-Encoding: identity\r\n\r\n";
    // 2 + 252 + 2 = 256 bytes, the longest size line accepted. The next one is a byte longer and
    // must fail.
    const std::string line_256 = "4;" + std::string(252, 'e') + "\r\n"; // 256 bytes with its CR LF
    const std::string line_257 = "4;" + std::string(253, 'e') + "\r\n";
    struct Case {
        const char* what;
        std::string body;
        uint64_t cap;
        std::string received;
        std::string error;
    };
    // Sizes are hexadecimal: A is 10, 1F is 31, and "+2" is accepted as 2. In the cap case 50
    // means 80 bytes, so the second chunk would reach 160 of 100 and none of it is delivered. "10"
    // announces 16 bytes, of which 3 arrive.
    const Case cases[] = {
        {"extensions and upper-case hex", "A;nombre=valor\r\n0123456789\r\n1F ; x=\"y\"\r\n" + std::string(31, 'z') +
                                              "\r\n+2\r\nok\r\n0\r\nTrailer: t\r\n\r\n",
         1'000, "0123456789" + std::string(31, 'z') + "ok", ""},
        {"size line of 256 bytes", line_256 + "abcd\r\n0\r\n\r\n", 1'000, "abcd", ""},
        {"size line of 257 bytes", line_257 + "abcd\r\n0\r\n\r\n", 1'000, "", "Linea de chunk demasiado larga"},
        {"cap exceeded in the second chunk", "50\r\n" + std::string(80, 'a') + "\r\n50\r\n" + std::string(80, 'b') + "\r\n0\r\n\r\n",
         100, std::string(80, 'a'), "Descarga chunked excedió tamaño máximo permitido"},
        {"no CR LF after the data", "3\r\nabcX\r\n0\r\n\r\n", 1'000, "abc", "Falta terminador CRLF de chunk"},
        {"invalid size", "zz;ext\r\n", 1'000, "", "Chunk HTTP invalido: 'zz;ext'"},
        {"end inside a chunk", "10\r\nabc", 1'000, "abc", "Fin inesperado dentro de chunk HTTPS"},
        {"end in a size line", "3\r\nabc\r\n", 1'000, "abc", "EOF leyendo linea de tamano de chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One byte per record too, so the size line and the data are read across many reads.
        for (size_t record : {size_t(16'384), size_t(1)}) {
            TlsServer server(identity, {[&](TlsServerConnection& conn) {
                if (!conn.handshake())
                    return;
                conn.read_request();
                // The head goes out in an ordinary write; only the chunked part is split by
                // `record`.
                conn.write(head);
                conn.write_per_record(c.body, record);
                conn.close_with_notify();
            }});
            auto [received, error] = get(url(server), c.cap);
            EXPECT_EQ(error, c.error) << record;
            // For one-byte records a failing case checks the error text alone, and how much of the
            // body came through first is left open. A successful case must match in full at both
            // sizes.
            if (record > 1 || c.error.empty()) {
                EXPECT_EQ(received, c.received) << record;
            }
        }
    }
}

TEST_F(UpdaterTransferTls, IdentityCapCountsEveryPiece)
{
    // No length is declared, so the cap of 100 can only be enforced while the 150 bytes arrive.
    TlsServer server(identity, {vl::test::reply_script("HTTP/1.1 200 OK\r\n\r\n" + std::string(150, 'x'))});
    auto [received, error] = get(url(server), 100);
    EXPECT_EQ(error, "Descarga excedió el tamaño máximo permitido");
    // An upper bound only: how much was delivered before the refusal may depend on how the reads
    // fell.
    EXPECT_LE(received.size(), 100u);
}

TEST_F(UpdaterTransferTls, ProgressFollowsTheBody)
{
    const std::string body(70'000, 'p');
    std::atomic<uint64_t> downloaded {0}, total {0};
    // The transfer writes through these pointers, so the two atomics must outlive it. The last
    // value is the expected size, used when the response declares none.
    vl::core::DownloadProgress progress {&downloaded, &total, 123'456};
    {
        TlsServer server(identity, {vl::test::reply_script(ok_response(body))});
        EXPECT_EQ(get(url(server), vl::core::MAX_UPDATE_BYTES, &progress).second, "");
        EXPECT_EQ(downloaded.load(), body.size());
        EXPECT_EQ(total.load(), body.size()); // the Content-Length wins over the expected size
    }
    {
        TlsServer server(identity, {vl::test::reply_script("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                           "5\r\nhello\r\n0\r\n\r\n")});
        // The same counters are used again without a reset. They hold 70,000 from the first
        // transfer and must end at 5, so a new transfer may not add to old values.
        EXPECT_EQ(get(url(server), vl::core::MAX_UPDATE_BYTES, &progress).second, "");
        EXPECT_EQ(downloaded.load(), 5u);
        // A chunked response has no Content-Length, so the total falls back to the expected size.
        EXPECT_EQ(total.load(), 123'456u);
    }
}

TEST_F(UpdaterTransferTls, RefusesAServerOfAnotherAuthority)
{
    // The certificate names the right host and differs only in its issuer, so a refusal here comes
    // from the trust check and not from the name.
    vl::test::TestCa other("Otra CA");
    TlsServer server(other.issue({"127.0.0.1"}), {vl::test::reply_script(ok_response("{}"))});
    auto [body, error] = get(url(server));
    // Only the prefix is compared, as the rest of the chain depends on the cause reported below
    // it. The failed handshake surfaces while the request is being sent.
    EXPECT_TRUE(error.starts_with("Error enviando solicitud HTTPS: ")) << error;
    EXPECT_EQ(body, "");
}

TEST_F(UpdaterTransferTls, ASilentServerEndsAtTheReceiveTimeOut)
{
    // Covers both halves: a server stalled in the handshake fails the sending of the request, and
    // one silent after it fails the reading of the head.
    settings.receive_timeout = 200ms;
    {
        TlsServer server(identity, {vl::test::stall_handshake_script()});
        EXPECT_TRUE(get(url(server)).second.starts_with("Error enviando solicitud HTTPS: "));
    }
    {
        TlsServer server(identity, {vl::test::silent_script()});
        EXPECT_TRUE(get(url(server)).second.starts_with("Error leyendo cabecera HTTPS: "));
    }
}

// A trickle never lets a socket time-out expire; the request's overall deadline ends it.
TEST_F(UpdaterTransferTls, ATricklingServerEndsAtTheRequestDeadline)
{
    settings.connect_timeout = 1s;
    settings.receive_timeout = 300ms;
    // There is no blank line at the end, so the head never completes however much of it arrives.
    const std::string endless_head = "HTTP/1.1 200 OK\r\nX-Relleno: " + std::string(600, 'a');
    // A piece every 100 ms stays well inside the 300 ms receive time-out, which therefore cannot
    // be what ends the transfer.
    TlsServer server(identity, {vl::test::trickle_script(endless_head, 100ms)});
    const auto start = std::chrono::steady_clock::now();
    auto [body, error] = get(url(server));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error.starts_with("Error leyendo cabecera HTTPS: ")) << error;
    // 1.3 s plus the manifest cap at the slowest rate allowed (4 s); the trickle would last a minute.
    EXPECT_LT(took, 20s);
}

// A body that grows past the size the manifest declared is cut right there.
TEST_F(UpdaterTransferTls, ABodyLongerThanItsDeclaredSizeStopsAtOnce)
{
    // 5000 is 1388 in hexadecimal, the chunk size in the second head, so that response is well
    // formed and only its size is at fault.
    const std::string longer(5000, 'z');
    for (const std::string& head : {"HTTP/1.1 200 OK\r\n\r\n"s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n"s}) {
        SCOPED_TRACE(head);
        TlsServer server(identity, {reply_and_hold(head + longer)});
        vl::core::DownloadProgress progress;
        // The cap passed to get() is far larger; it is this declared size that must limit the
        // body.
        progress.expected_size = 1000;
        auto [body, error] = get(url(server, "/vs"), vl::core::MAX_UPDATE_BYTES, &progress);
        // Either text is accepted because the two heads take different paths: the first body is
        // read as it comes, the second chunk by chunk.
        EXPECT_TRUE(error == "Descarga excedió el tamaño máximo permitido" ||
                    error == "Descarga chunked excedió tamaño máximo permitido")
            << error;
        EXPECT_LE(body.size(), 1000u);
    }
    // Declared by the head already: refused before any body byte.
    TlsServer server(identity, {reply_and_hold("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + longer)});
    vl::core::DownloadProgress progress;
    progress.expected_size = 1000;
    auto [body, error] = get(url(server, "/vs"), vl::core::MAX_UPDATE_BYTES, &progress);
    // The length in the head is compared with the expected 1000 although it is below the cap, and
    // the message quotes the 5000 declared.
    EXPECT_EQ(error, "Archivo remoto excede limite permitido (5000 bytes)");
    EXPECT_EQ(body, "");
}

} // namespace
