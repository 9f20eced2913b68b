/*
 * Pins down, mostly with tables of cases, how the client of the content service turns text into
 * requests and responses into results. URL splitting, request building, response parsing and JSON
 * encoding are called directly on strings. The login is driven through FakeService, whose poster
 * takes the place of the network: a test sets the canned answer first, runs cms_login, then reads
 * back what was posted. An error is a stack of messages; chain() joins them with ": ", outermost
 * first, while outermost() gives just the top one and leaves the inner cause unchecked.
 */
#include "core/vintralume_client.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

using vl::core::ApiBase;
using vl::core::CmsChannel;
using vl::core::HttpResponse;

// Surrounding white space, Unicode kinds included, is dropped before the scheme is tested. The
// host then runs to the first slash, and a port is split off at its last colon, so "a:b:9000"
// gives host "a:b" and port 9000. From the slash on, the text is kept as it is, query and fragment
// included.
TEST(ParseApiBase, SplitsHostPortAndPath)
{
    struct Case {
        std::string url;
        std::optional<ApiBase> base; // empty: the error below
        std::string error;
    };
    const std::string bad_scheme = "URL de API invalida (debe ser https://)";
    const Case cases[] = {
        {"https://cms.example.com", ApiBase{"cms.example.com", 443, ""}, ""},
        {"  https://cms.example.com/\t\n", ApiBase{"cms.example.com", 443, "/"}, ""},
        {"\xC2\xA0https://h/a/b?q=1#f", ApiBase{"h", 443, "/a/b?q=1#f"}, ""},
        {"https://h:8443/api", ApiBase{"h", 8443, "/api"}, ""},
        {"https://h:+8443", ApiBase{"h", 8443, ""}, ""},
        {"https://h:0", ApiBase{"h", 0, ""}, ""},
        {"https://h:65535", ApiBase{"h", 65535, ""}, ""},
        {"https://h:65536", ApiBase{"h", 443, ""}, ""},
        {"https://h:abc/x", ApiBase{"h", 443, "/x"}, ""},
        {"https://h:/x", ApiBase{"h", 443, "/x"}, ""},
        {"https://h:+", ApiBase{"h", 443, ""}, ""},
        {"https://h:-1", ApiBase{"h", 443, ""}, ""},
        {"https://a:b:9000/p", ApiBase{"a:b", 9000, "/p"}, ""},
        {"https://user@h:1/p", ApiBase{"user@h", 1, "/p"}, ""},
        {"https://[::1]:8443", ApiBase{"[::1]", 8443, ""}, ""},
        {"https://:8443/x", std::nullopt, "Host de API vacio"},
        {"https://", std::nullopt, "Host de API vacio"},
        {"https:///path", std::nullopt, "Host de API vacio"},
        {"http://cms.example.com", std::nullopt, bad_scheme},
        {"HTTPS://cms.example.com", std::nullopt, bad_scheme},
        {"cms.example.com", std::nullopt, bad_scheme},
        {"", std::nullopt, bad_scheme},
    };
    for (const auto& c : cases) {
        auto got = vl::core::parse_api_base(c.url);
        if (c.base) {
            // ASSERT leaves the test at once, so a failed row never reaches the read of a value
            // that is not there. The streamed text, with its call to error(), is evaluated just
            // when the assertion fails.
            ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().chain();
            EXPECT_EQ(*got, *c.base) << c.url;
        } else {
            ASSERT_FALSE(got.has_value()) << c.url;
            // Comparing the whole chain also shows that no inner cause is attached to these
            // errors.
            EXPECT_EQ(got.error().chain(), c.error) << c.url;
        }
    }
}

// The body has 9 characters, but "ñ" takes two bytes in UTF-8, so the length is 10. A count of
// characters would make the server stop before the closing brace.
TEST(BuildPostRequest, IsByteForByteWithTheBodyLengthInBytes)
{
    // The builder is given no port, so the Host line can name the host alone.
    EXPECT_EQ(vl::core::build_post_request("cms.example.com", "/v/api/v1/auth/login", "{\"a\":\"ñ\"}"),
              "POST /v/api/v1/auth/login HTTP/1.1\r\n"
              "Host: cms.example.com\r\n"
              "User-Agent: Vintralume-Studio/1.0.3\r\n"
              "Content-Type: application/json\r\n"
              "Accept: application/json\r\n"
              "Connection: close\r\n"
              "Content-Length: 10\r\n"
              "\r\n"
              "{\"a\":\"ñ\"}");
}

// The head ends at the first CR LF CR LF, and the second word of its first line is the status. A
// Transfer-Encoding header that mentions chunked, in any case of letters, has the body joined from
// its chunks; the text is made valid UTF-8 only after that, which is why "é" split over two chunks
// comes out whole.
TEST(ParseHttpResponse, StatusAndBody)
{
    struct Case {
        std::string raw;
        std::optional<HttpResponse> response;
        std::string error;
    };
    // Given when no CR LF CR LF is found, so an empty input and a head cut off in the middle end
    // the same way.
    const std::string incomplete = "Respuesta HTTP incompleta del servidor";
    // The status has to be a 16-bit number, and no narrower range is applied: 0 and 65535 pass,
    // while 65536, "20x", -200 and a missing word are refused.
    const std::string bad_status = "Codigo de estado HTTP invalido";
    // A size is the hexadecimal text before any semicolon, trimmed, with an optional plus sign:
    // "3;name=v" is 3, and both "+A" and " a " are 10. Sixteen f digits still fit in 64 bits and
    // just take what arrived, but a 1 with sixteen zeros overflows and is refused.
    const std::string bad_chunk = "Tamaño de chunk HTTP inválido";
    // One replacement stands for a whole cut-off sequence: the two bytes F0 9F at the end of a
    // body give a single one.
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split after a \x escape because the escape takes as many hex digits as
    // follow: "\xA0" "302" written in one piece would no longer be the byte A0 and the text 302.
    // In the chunked rows a missing end is tolerated, but a malformed size line refuses the whole
    // response, even after good chunks, as "zz" does after "a".
    const Case cases[] = {
        {"HTTP/1.1 200\r\n\r\n", HttpResponse{200, ""}, ""},
        {"HTTP/1.1 401 Unauthorized\r\nX: y\r\n\r\n{\"error\":\"no\"}", HttpResponse{401, "{\"error\":\"no\"}"}, ""},
        {"HTTP/1.1   +204\t No Content\r\n\r\n", HttpResponse{204, ""}, ""},
        {"HTTP/1.1\xC2\xA0" "302\r\n\r\n", HttpResponse{302, ""}, ""}, // Unicode white space separates words
        {"X 0\r\n\r\n", HttpResponse{0, ""}, ""},
        {"HTTP/1.1 65535\r\n\r\n", HttpResponse{65535, ""}, ""},
        // Content-Length is never looked at: the body is everything after the head.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", HttpResponse{200, "abcdef"}, ""},
        // Header lines end at a bare LF too.
        {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\r\n\r\n3\r\nabc\r\n0\r\n\r\n", HttpResponse{200, "abc"}, ""},
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", HttpResponse{200, "abc"}, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", HttpResponse{200, "abc"}, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         HttpResponse{200, "3\r\nabc\r\n0\r\n\r\n"}, ""},
        // The status line itself never selects chunked decoding.
        {"HTTP/1.1 200 transfer-encoding: chunked\r\n\r\n3\r\nabc", HttpResponse{200, "3\r\nabc"}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\n2 ; x\r\nde\r\n0\r\nT: 1\r\n\r\n",
         HttpResponse{200, "abcde"}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n+A\r\n0123456789\r\n0\r\n\r\n", HttpResponse{200, "0123456789"}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n a \r\n0123456789\r\n", HttpResponse{200, "0123456789"}, ""},
        // A last chunk shorter than its size gives what arrived.
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", HttpResponse{200, "abc"}, ""},
        // Data not followed by CR LF: the next size line starts right there.
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab1\r\nc\r\n0\r\n\r\n", HttpResponse{200, "abc"}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n5", HttpResponse{200, ""}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n", HttpResponse{200, ""}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab", HttpResponse{200, "ab"}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\nabc", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n+\r\nabc", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n\xFF" "1\r\nab", std::nullopt, bad_chunk},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nzz\r\n", std::nullopt, bad_chunk},
        // Invalid UTF-8 in the body, chunked or not, becomes U+FFFD.
        {"HTTP/1.1 200\r\n\r\na\xFF" "b\xF0\x9F", HttpResponse{200, "a" + r + "b" + r}, ""},
        {"HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n", HttpResponse{200, "\xC3\xA9"}, ""},
        {"", std::nullopt, incomplete},
        {"\r\n\r", std::nullopt, incomplete},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", std::nullopt, incomplete},
        {"\r\n\r\n", std::nullopt, bad_status},
        {"HTTP/1.1\r\n\r\n", std::nullopt, bad_status},
        {"HTTP/1.1 65536\r\n\r\n", std::nullopt, bad_status},
        {"HTTP/1.1 20x\r\n\r\n", std::nullopt, bad_status},
        {"HTTP/1.1 -200\r\n\r\n", std::nullopt, bad_status},
        {"HTTP/1.1 200\r\nX: \xFF\r\n\r\n", std::nullopt, "Cabeceras HTTP no UTF-8"},
    };
    for (const auto& c : cases) {
        auto got = vl::core::parse_http_response(c.raw);
        if (c.response) {
            ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().chain();
            EXPECT_EQ(got->status, c.response->status) << c.raw;
            EXPECT_EQ(got->body, c.response->body) << c.raw;
        } else {
            ASSERT_FALSE(got.has_value()) << c.raw;
            // Only the top message is compared, so these rows make no promise about a cause below
            // it.
            EXPECT_EQ(got.error().outermost(), c.error) << c.raw;
        }
    }
}

// The email comes first and there is no space between tokens. The password keeps its outer blanks,
// since this function does not trim; the trimming of the email is done by cms_login.
TEST(LoginRequestBody, IsCompactWithJsonEscapes)
{
    EXPECT_EQ(vl::core::login_request_body("ana@ejemplo.es", "  contraseña "),
              "{\"email\":\"ana@ejemplo.es\",\"password\":\"  contraseña \"}");
    EXPECT_EQ(vl::core::login_request_body("a\"b\\c", std::string("\b\f\n\r\t\x01\x1f\x7f/", 9)),
              "{\"email\":\"a\\\"b\\\\c\",\"password\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\"}");
}

// A transport that answers with one canned response and records what was posted.
struct FakeService {
    // Has to be set before the poster is called, because the poster dereferences it without a
    // check.
    std::optional<vl::Result<HttpResponse>> answer;
    // Lets a test prove that nothing was sent, which the recorded strings alone could not tell
    // from an empty request.
    int calls = 0;
    // Owned copies of the string views handed to the poster, so a test can read them after
    // cms_login has returned.
    std::string host, path, body;
    uint16_t port = 0;

    // The returned callable holds a pointer to this object, so the FakeService must outlive it and
    // stay where it is.
    vl::core::PostJson poster()
    {
        return [this](std::string_view h, uint16_t p, std::string_view pa, std::string_view b) {
            ++calls;
            host = h;
            port = p;
            path = pa;
            body = b;
            return *answer;
        };
    }
};

TEST(CmsLogin, PostsTrimmedEmailToTheLoginPath)
{
    // The trailing slashes of the base path go before the login path is appended: "/tenant///"
    // becomes "/tenant/api/v1/auth/login", and a lone "/" adds nothing.
    struct Case {
        std::string base_url;
        std::string host;
        uint16_t port;
        std::string path;
    };
    const Case cases[] = {
        {"https://cms.example.com", "cms.example.com", 443, "/api/v1/auth/login"},
        {"https://cms.example.com/", "cms.example.com", 443, "/api/v1/auth/login"},
        {"https://127.0.0.1:8443/tenant///", "127.0.0.1", 8443, "/tenant/api/v1/auth/login"},
        {"https://h/a/b/", "h", 443, "/a/b/api/v1/auth/login"},
    };
    for (const auto& c : cases) {
        FakeService service;
        // An ingest URL and a stream key are enough for a successful login; user, nombre and slug
        // may all be absent.
        service.answer = HttpResponse{200, R"({"tenant":{"branding":{"rtmp_url":"rtmps://i/live","stream_key":"k"}}})"};
        // The email is trimmed of tabs, blanks and line ends, but a password of two blanks is a
        // real password and is sent unchanged.
        auto got = vl::core::cms_login(c.base_url, " \tana@ejemplo.es\n", "  ", service.poster());
        ASSERT_TRUE(got.has_value()) << c.base_url << ": " << got.error().chain();
        EXPECT_EQ(service.host, c.host);
        EXPECT_EQ(service.port, c.port);
        EXPECT_EQ(service.path, c.path);
        EXPECT_EQ(service.body, R"({"email":"ana@ejemplo.es","password":"  "})");
        // The answer names no user, so the trimmed address that was typed in is reported.
        EXPECT_EQ(got->email, "ana@ejemplo.es");
    }
}

TEST(CmsLogin, RefusesBadInputWithoutTraffic)
{
    struct Case {
        std::string base_url, email, password, error;
    };
    const std::string missing = "Ingresa tu correo y contraseña del CMS de Vintralume.";
    // An email of blanks counts as missing because it is trimmed first, while the password is
    // missing only when it is empty. The last two rows show that a bad base URL is also found
    // before anything is posted.
    const Case cases[] = {
        {"https://h", "   ", "secreto", missing},
        {"https://h", "a@b", "", missing},
        {"https://h", "", "", missing},
        {"http://h", "a@b", "x", "URL de API invalida (debe ser https://)"},
        {"https://:1", "a@b", "x", "Host de API vacio"},
    };
    for (const auto& c : cases) {
        FakeService service;
        // An answer is set although none should be asked for: a stray call then shows up in the
        // count and does not dereference an empty optional.
        service.answer = HttpResponse{200, "{}"};
        auto got = vl::core::cms_login(c.base_url, c.email, c.password, service.poster());
        ASSERT_FALSE(got.has_value()) << c.email;
        EXPECT_EQ(got.error().chain(), c.error);
        EXPECT_EQ(service.calls, 0);
    }
}

TEST(CmsLogin, TransportErrorsPassUnchanged)
{
    FakeService service;
    // context() puts a new message on top of "timeout". The login must hand on this pair without a
    // layer of its own, hence the comparison of the full chain.
    service.answer = std::unexpected(vl::Error("timeout").context("Error enviando solicitud de inicio de sesion"));
    auto got = vl::core::cms_login("https://h", "a@b", "x", service.poster());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain(), "Error enviando solicitud de inicio de sesion: timeout");
}

// The status decides first. Outside 200 to 299 the body is looked at just for an error text, and a
// generic message with the status number replaces one that is missing, null or unreadable. Inside
// that range the body must be strict JSON of the right shape, and then tenant, branding and the
// two ingest values are required in that order.
TEST(CmsLogin, JudgesStatusAndAnswer)
{
    struct Case {
        const char* what;
        uint16_t status;
        std::string body;
        std::optional<CmsChannel> channel; // empty: `error` is the outermost message
        std::string error;
    };
    // Covers broken JSON as well as a known member of the wrong type or given twice, even if the
    // first was null. Unknown members are skipped whatever their shape, and may repeat.
    const std::string unreadable = "No se pudo leer la respuesta de Vintralume";
    const std::string no_tenant = "Tu cuenta no tiene un canal asignado en Vintralume.";
    const std::string no_branding = "Tu canal no tiene configuracion de emision disponible.";
    // Used when either the ingest URL or the stream key is missing or blank.
    const std::string no_key = "Tu usuario no tiene permisos de emision o el canal aun no tiene clave RTMP activa.";
    // Both values carry outer white space that the expected channels lack, so the rows using this
    // text also check the trimming. A nombre is not trimmed, only replaced by the default when it
    // is blank.
    const std::string branding = R"("branding":{"rtmp_url":" rtmps://in.example/live ","stream_key":"\tk-1 "})";
    // A record may also come as an array with its members by position: user then tenant, and
    // within the tenant nombre, slug and branding. The length must match, so one or three elements
    // at the top are refused. An empty user email is taken as given, while a null user or a
    // missing email falls back to the typed address. Likewise an empty error text in a 400 answer
    // is passed on as an empty message.
    const Case cases[] = {
        {"full answer", 200,
         R"({"token":"t","user":{"email":"Ana@Ejemplo.es","id":7},"tenant":{"nombre":" Canal Ana ","slug":"ana",)" + branding + "}}",
         CmsChannel{" Canal Ana ", "ana", "rtmps://in.example/live", "k-1", "Ana@Ejemplo.es"}, ""},
        {"2xx range", 299, "{\"tenant\":{" + branding + "}}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", "a@b"}, ""},
        {"blank nombre", 200, "{\"tenant\":{\"nombre\":\" \\u00a0\"," + branding + "}}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", "a@b"}, ""},
        {"null members", 200, "{\"user\":null,\"tenant\":{\"nombre\":null,\"slug\":null," + branding + "},\"error\":\"x\"}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", "a@b"}, ""},
        {"user without email", 200, "{\"user\":{},\"tenant\":{" + branding + "}}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", "a@b"}, ""},
        {"empty user email", 200, "{\"user\":{\"email\":\"\"},\"tenant\":{" + branding + "}}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", ""}, ""},
        {"records as arrays", 200, R"( [ null, ["Canal", "c", ["rtmps://x/live", "k"]] ] )",
         CmsChannel{"Canal", "c", "rtmps://x/live", "k", "a@b"}, ""},
        {"unknown members of any shape", 200,
         "{\"extra\":{\"tenant\":[1,{\"a\":[]}],\"user\":5},\"tenant\":{\"x\":[[{}]]," + branding + "},\"more\":true}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", "a@b"}, ""},
        {"repeated unknown member", 200, "{\"x\":1,\"x\":2,\"tenant\":{" + branding + "}}",
         CmsChannel{"Mi Canal Vintralume", "", "rtmps://in.example/live", "k-1", "a@b"}, ""},

        {"empty object", 200, "{}", std::nullopt, no_tenant},
        {"null tenant", 200, "{\"tenant\":null}", std::nullopt, no_tenant},
        {"null branding", 200, "{\"tenant\":{\"nombre\":\"C\",\"branding\":null}}", std::nullopt, no_branding},
        {"blank stream key", 200, R"({"tenant":{"branding":{"rtmp_url":"rtmps://x","stream_key":"  "}}})", std::nullopt, no_key},
        {"no ingest url", 200, R"({"tenant":{"branding":{"stream_key":"k"}}})", std::nullopt, no_key},
        {"empty branding", 200, R"({"tenant":{"branding":{}}})", std::nullopt, no_key},

        {"not JSON", 200, "<html>ok</html>", std::nullopt, unreadable},
        {"empty body", 200, "", std::nullopt, unreadable},
        {"text after the value", 200, "{} x", std::nullopt, unreadable},
        {"second value", 200, "{}{}", std::nullopt, unreadable},
        {"repeated tenant", 200, "{\"tenant\":{" + branding + "},\"tenant\":{" + branding + "}}", std::nullopt, unreadable},
        {"repeated tenant after null", 200, "{\"tenant\":null,\"tenant\":{" + branding + "}}", std::nullopt, unreadable},
        {"repeated nested key", 200, R"({"tenant":{"slug":"a","slug":"b"}})", std::nullopt, unreadable},
        {"numeric nombre", 200, "{\"tenant\":{\"nombre\":5," + branding + "}}", std::nullopt, unreadable},
        {"text tenant", 200, R"({"tenant":"canal"})", std::nullopt, unreadable},
        {"object email", 200, R"({"user":{"email":{}}})", std::nullopt, unreadable},
        {"boolean slug", 200, R"({"tenant":{"slug":false}})", std::nullopt, unreadable},
        {"top-level null", 200, "null", std::nullopt, unreadable},
        {"top-level text", 200, "\"x\"", std::nullopt, unreadable},
        {"array too long", 200, "[null,null,null]", std::nullopt, unreadable},
        {"array too short", 200, "[null]", std::nullopt, unreadable},
        {"comment", 200, "{/* c */}", std::nullopt, unreadable},
        {"byte-order mark", 200, "\xEF\xBB\xBF{}", std::nullopt, unreadable},
        {"trailing comma", 200, "{\"user\":null,}", std::nullopt, unreadable},

        {"401 with error", 401, R"({"error":"Credenciales invalidas","code":1})", std::nullopt, "Credenciales invalidas"},
        {"403 with error as array", 403, R"(["Cuenta bloqueada"])", std::nullopt, "Cuenta bloqueada"},
        {"400 with empty error", 400, R"({"error":""})", std::nullopt, ""},
        {"500 HTML", 500, "<html>Internal</html>", std::nullopt, "Error del servidor (HTTP 500)"},
        {"404 null error", 404, R"({"error":null})", std::nullopt, "Error del servidor (HTTP 404)"},
        {"422 empty body", 422, "", std::nullopt, "Error del servidor (HTTP 422)"},
        {"400 numeric error", 400, R"({"error":3})", std::nullopt, "Error del servidor (HTTP 400)"},
        {"409 repeated error", 409, R"({"error":"a","error":"b"})", std::nullopt, "Error del servidor (HTTP 409)"},
        {"302 redirect", 302, "", std::nullopt, "Error del servidor (HTTP 302)"},
        {"199", 199, "{}", std::nullopt, "Error del servidor (HTTP 199)"},
        {"300 with a channel", 300, "{\"tenant\":{" + branding + "}}", std::nullopt, "Error del servidor (HTTP 300)"},
    };
    for (const auto& c : cases) {
        FakeService service;
        service.answer = HttpResponse{c.status, c.body};
        // The blanks around the address make the rows that fall back to it check for the trimmed
        // "a@b".
        auto got = vl::core::cms_login("https://h", " a@b ", "x", service.poster());
        if (c.channel) {
            ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().chain();
            EXPECT_EQ(*got, *c.channel) << c.what;
        } else {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().outermost(), c.error) << c.what;
            if (c.error == unreadable) {
                EXPECT_EQ(got.error().messages().size(), 2u) << c.what; // the reader's cause stays attached
            }
        }
    }
}

} // namespace
