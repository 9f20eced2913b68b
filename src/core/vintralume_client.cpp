/*
 * Signs a user in to the content service and returns the channel to stream to. cms_login checks
 * the typed input, splits the base URL and builds the path and JSON body, then hands them to an
 * injected post function. In the studio that is post_json, which opens one TLS connection, sends
 * the request and reads until the stream ends. parse_http_response turns those bytes into a status
 * and UTF-8 text, undoing chunked coding where a header announces it, and cms_login maps the JSON
 * onto a CmsChannel. No mutable state is shared between calls; failures travel back as errors.
 */
#include "core/vintralume_client.hpp"

#include "base/text.hpp"
#include "base/version.hpp"
#include "core/json_record.hpp"

#include <fmt/format.h>
#include <optional>
#include <vector>

namespace vl::core {

// ---------------------------------------------------------------------------------------------
// Number and text helpers
// ---------------------------------------------------------------------------------------------

namespace {

// An unsigned number in `base` (10 or 16) up to `max`: an optional "+", then at least one digit.
std::optional<uint64_t> parse_unsigned(std::string_view text, unsigned base, uint64_t max)
{
    // One sign at most is skipped: a lone "+" leaves no digits and is refused, and the second sign
    // of "++1" fails in the digit loop.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tested before multiplying, so the arithmetic cannot wrap even when max is UINT64_MAX.
        // With max 65535 in base 10, value 6553 and digit 5 pass (65530 / 10 = 6553) and give
        // 65535, while digit 6 lowers the limit to 6552 and is refused. max must be at least as
        // large as any single digit.
        if (value > (max - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// The words of valid UTF-8 text, separated by runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text)
{
    // The words are views into `text`, so they must not outlive it.
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    // `start` is npos between words and otherwise marks where the current word began, so a run of
    // spaces yields no empty words. Each step moves on by a whole decoded sequence, never into the
    // middle of a character.
    for (size_t pos = 0; pos < text.size();) {
        size_t length;
        bool space = is_unicode_whitespace(decode_utf8_at(text, pos, length));
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += length;
    }
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Base URL, request and response
// ---------------------------------------------------------------------------------------------

Result<ApiBase> parse_api_base(std::string_view url)
{
    std::string_view text = trim_unicode_whitespace(url);
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme))
        return fail("URL de API invalida (debe ser https://)");
    text.remove_prefix(scheme.size());

    ApiBase base;
    std::string_view authority = text;
    // Everything from the first slash on is the base path: "host:8443/cms" gives the authority
    // "host:8443" and the path "/cms". Splitting here first keeps a colon inside the path from
    // being taken for a port.
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        authority = text.substr(0, slash);
        base.base_path = std::string(text.substr(slash));
    }
    std::string_view host = authority;
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        // A port that is not a number up to 65535 falls back to the standard one.
        base.port = static_cast<uint16_t>(parse_unsigned(authority.substr(colon + 1), 10, 65535).value_or(443));
    }
    if (host.empty())
        return fail("Host de API vacio");
    base.host = std::string(host);
    return base;
}

// Content-Length counts the bytes of `body`, not its characters. "Connection: close" matters to
// post_json, which finds the end of the response by reading until the stream ends.
std::string build_post_request(std::string_view host, std::string_view path, std::string_view body)
{
    std::string request = fmt::format("POST {} HTTP/1.1\r\n"
                                      "Host: {}\r\n"
                                      "User-Agent: Vintralume-Studio/{}\r\n"
                                      "Content-Type: application/json\r\n"
                                      "Accept: application/json\r\n"
                                      "Connection: close\r\n"
                                      "Content-Length: {}\r\n"
                                      "\r\n",
                                      path, host, studio_version, body.size());
    request += body;
    return request;
}

Result<HttpResponse> post_json(const CmsClientSettings& settings, std::string_view host, uint16_t port,
                               std::string_view path, std::string_view body)
{
    // The trust store and the server name are checked before any network work, so a bad name fails
    // without a lookup.
    auto config = VL_TRY_CONTEXT(net::TlsConfig::create(settings.trust_store), "Versiones TLS por defecto fallaron");
    if (!net::is_valid_tls_server_name(host))
        return fail(fmt::format("Nombre de servidor TLS invalido: {}", host));

    // The whole exchange ends by this, however slowly a server trickles its bytes.
    const net::Deadline deadline = std::chrono::steady_clock::now() + settings.connect_timeout + settings.receive_timeout;
    bool no_address = false;
    auto address = net::resolve_first(host, port, net::ResolveOptions {&no_address, nullptr, deadline, {}});
    if (!address) {
        // The flag set by the resolver only selects the message: no address for the host, or a
        // lookup that failed for another reason, whose error is kept as the cause.
        if (no_address)
            return fail(fmt::format("Sin direccion IP para {}:{}", host, port));
        return fail(std::move(address.error()).context(fmt::format("No se pudo resolver {}:{}", host, port)));
    }
    auto socket = VL_TRY_CONTEXT(net::connect_tcp(*address, net::time_left(deadline, settings.connect_timeout)),
                                 fmt::format("No se pudo conectar con {}:{}", host, port));
    (void)net::set_receive_timeout(socket, settings.receive_timeout);
    (void)net::set_send_timeout(socket, settings.send_timeout);
    auto stream = VL_TRY_CONTEXT(net::TlsStream::create(config, std::move(socket), host), "Error al iniciar sesion TLS");
    // Has to be set before the first write, or the handshake inside that write would run without
    // the overall deadline.
    stream->set_deadline(deadline);

    // The handshake runs inside this first write, so certificate failures end here too.
    if (auto written = stream->write_all(build_post_request(host, path, body)); !written)
        return fail(std::move(written.error().error).context("Error enviando solicitud de inicio de sesion"));
    if (auto flushed = stream->flush(); !flushed)
        return fail(std::move(flushed.error().error));

    // Any read error (time-out, a close without the TLS alert) ends the response.
    std::string raw;
    raw.reserve(4096);
    uint8_t buffer[4096];
    for (;;) {
        auto n = stream->read_some(buffer);
        if (!n || *n == 0)
            break;
        // Checked before appending, so `raw` never grows past the limit. Head and chunk framing
        // count too; a response of exactly 1,048,576 bytes still passes.
        if (raw.size() + *n > max_http_response_bytes)
            return fail("Respuesta HTTP demasiado grande del servidor");
        raw.append(reinterpret_cast<const char*>(buffer), *n);
    }
    stream.reset(); // closes the socket; no close alert is sent
    return parse_http_response(raw);
}

namespace {

// Joins the data of the chunks: "5\r\nhello\r\n0\r\n\r\n" gives "hello". Input that stops early
// yields the bytes gathered so far, while an unreadable size line is an error.
Result<std::string> decode_chunked(std::string_view rest)
{
    std::string body;
    while (rest.size() >= 2) {
        size_t end = rest.find("\r\n");
        if (end == std::string_view::npos)
            break;
        std::string_view line = rest.substr(0, end);
        // An invalid line is emptied so that the trimming below sees only valid UTF-8;
        // parse_unsigned then refuses the empty text.
        if (!is_valid_utf8(line))
            line = {};
        // Chunk extensions are cut off at the semicolon: "1A;name=x" is read as 1A, which is 26
        // bytes. Without a semicolon, find returns npos and the whole line is kept.
        line = trim_unicode_whitespace(line.substr(0, line.find(';')));
        auto size = parse_unsigned(line, 16, UINT64_MAX);
        if (!size)
            return fail("Tamaño de chunk HTTP inválido");
        rest.remove_prefix(end + 2);
        // A zero size marks the end of the body; trailer lines after it are not read.
        if (*size == 0)
            break;
        // Compared as 64-bit values before narrowing, so a huge declared size is limited to the
        // bytes at hand instead of being truncated by the cast.
        size_t take = *size < rest.size() ? static_cast<size_t>(*size) : rest.size();
        body.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (rest.size() < 2)
            break;
        if (rest.starts_with("\r\n"))
            rest.remove_prefix(2);
    }
    return body;
}

} // namespace

Result<HttpResponse> parse_http_response(std::string_view raw)
{
    size_t head_end = raw.size() < 4 ? std::string_view::npos : raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return fail("Respuesta HTTP incompleta del servidor");
    std::string_view head = raw.substr(0, head_end);
    std::string_view body = raw.substr(head_end + 4);
    // split_whitespace needs valid UTF-8, so a bad head is refused outright. The body is treated
    // more leniently: its invalid sequences are replaced below.
    if (!is_valid_utf8(head))
        return fail(Error("secuencia de bytes que no es UTF-8 valido").context("Cabeceras HTTP no UTF-8"));

    HttpResponse response;
    bool chunked = false;
    bool status_line = true;
    // The last line has no newline, so `end` becomes head.size() and `start` moves one past it,
    // which stops the loop. The "<=" also lets an empty head through once, so that it fails as a
    // missing status code.
    for (size_t start = 0; start <= head.size();) {
        size_t end = head.find('\n', start);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        start = end + 1;

        if (status_line) {
            status_line = false;
            auto words = split_whitespace(line);
            // In "HTTP/1.1 200 OK" the second word is the code; the reason phrase may be absent.
            auto status = words.size() >= 2 ? parse_unsigned(words[1], 10, 65535) : std::nullopt;
            if (!status)
                return fail("Codigo de estado HTTP invalido");
            response.status = static_cast<uint16_t>(*status);
            continue;
        }
        // Lower-casing the whole line makes both the header name and the coding match in any
        // letter case.
        std::string lower = ascii_lower(line);
        if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
            chunked = true;
    }

    if (chunked) {
        // Chunks are joined before the UTF-8 repair: a character may be split across two chunks,
        // and replacing bytes earlier would shift the lengths the size lines count.
        std::string decoded = VL_TRY(decode_chunked(body));
        response.body = utf8_lossy(decoded);
    } else {
        response.body = utf8_lossy(body);
    }
    return response;
}

// ---------------------------------------------------------------------------------------------
// Channel sign-in
// ---------------------------------------------------------------------------------------------

std::string login_request_body(std::string_view email, std::string_view password)
{
    std::string body = "{\"email\":";
    append_json_string(body, email);
    body += ",\"password\":";
    append_json_string(body, password);
    body += '}';
    return body;
}

namespace {

// The answer records, with their fields in declaration order.
const RecordShape login_branding{"LoginBranding", {{"rtmp_url"}, {"stream_key"}}};
// The position of a field in these lists is the index cms_login passes to text() and record(), so
// reordering a list means changing those calls too. Here 0 is nombre, 1 is slug and 2 is branding.
const RecordShape login_tenant{"LoginTenant", {{"nombre"}, {"slug"}, {"branding", &login_branding}}};
const RecordShape login_user{"LoginUser", {{"email"}}};
const RecordShape login_resp{"LoginResp", {{"user", &login_user}, {"tenant", &login_tenant}}};
const RecordShape api_error_resp{"ApiErrorResp", {{"error"}}};

constexpr const char* default_channel_name = "Mi Canal Vintralume";

} // namespace

Result<CmsChannel> cms_login(std::string_view base_url, std::string_view email, std::string_view password,
                             const PostJson& post)
{
    // Only the email is trimmed. The password is sent exactly as typed, since spaces may belong to
    // it.
    std::string_view typed_email = trim_unicode_whitespace(email);
    if (typed_email.empty() || password.empty())
        return fail("Ingresa tu correo y contraseña del CMS de Vintralume.");

    ApiBase base = VL_TRY(parse_api_base(base_url));
    std::string_view base_path = base.base_path;
    // Avoids a doubled slash in the joined path: "/cms//" becomes "/cms/api/v1/auth/login", and
    // "/" becomes "/api/v1/auth/login".
    while (base_path.ends_with('/'))
        base_path.remove_suffix(1);
    std::string path = std::string(base_path) + "/api/v1/auth/login";

    HttpResponse response = VL_TRY(post(base.host, base.port, path, login_request_body(typed_email, password)));

    // The server's own error text is preferred; a body that cannot be read or has no such text
    // falls back to a message with the status code.
    if (response.status < 200 || response.status > 299) {
        auto answer = read_json_record(response.body, api_error_resp);
        if (answer && answer->text(0))
            return fail(*answer->text(0));
        return fail(fmt::format("Error del servidor (HTTP {})", response.status));
    }

    JsonRecord answer = VL_TRY_CONTEXT(read_json_record(response.body, login_resp),
                                       "No se pudo leer la respuesta de Vintralume");
    const JsonRecord* user = answer.record(0);
    const JsonRecord* tenant = answer.record(1);
    // The tenant and its branding are required, each with its own message. The user record is
    // optional and only supplies the email further down.
    if (!tenant)
        return fail("Tu cuenta no tiene un canal asignado en Vintralume.");
    const JsonRecord* branding = tenant->record(2);
    if (!branding)
        return fail("Tu canal no tiene configuracion de emision disponible.");

    auto trimmed = [](const std::string* text) {
        return text ? std::string(trim_unicode_whitespace(*text)) : std::string();
    };
    CmsChannel channel;
    channel.rtmp_url = trimmed(branding->text(0));
    channel.stream_key = trimmed(branding->text(1));
    // Both values were trimmed above, so missing and blank fields end up here alike.
    if (channel.rtmp_url.empty() || channel.stream_key.empty())
        return fail("Tu usuario no tiene permisos de emision o el canal aun no tiene clave RTMP activa.");

    const std::string* nombre = tenant->text(0);
    // Trimming only decides whether the name is blank; a usable name is kept as the server sent
    // it, outer spaces included.
    channel.name = nombre && !trim_unicode_whitespace(*nombre).empty() ? *nombre : default_channel_name;
    channel.slug = tenant->text(1) ? *tenant->text(1) : std::string();
    channel.email = user && user->text(0) ? *user->text(0) : std::string(typed_email);
    return channel;
}

Result<CmsChannel> cms_login(const CmsClientSettings& settings, std::string_view email, std::string_view password)
{
    // Capturing `settings` by reference is enough because the callback is called before this
    // function returns.
    return cms_login(settings.base_url, email, password,
                     [&](std::string_view host, uint16_t port, std::string_view path, std::string_view body) {
                         return post_json(settings, host, port, path, body);
                     });
}

} // namespace vl::core
