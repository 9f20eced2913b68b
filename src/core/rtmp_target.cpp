/*
 * Turns a destination's ingest URL and stream key into an RtmpTarget and tells RTMP URLs from
 * others. Parsing narrows views over the caller's text and copies the pieces into the target, then
 * builds tc_url from the finished host, port and app.
 */
#include "core/rtmp_target.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace vl::core {

namespace {

// An unsigned 16-bit decimal number: an optional plus sign, then digits, read in order so the
// first fault found names the error.
Result<uint16_t> parse_port(std::string_view text)
{
    if (text.empty())
        return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty())
            return fail("invalid digit found in string");
    }
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return fail("invalid digit found in string");
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value cannot overflow before the next step. It also decides
        // which error wins: "99999x" is reported as too large before the x is seen.
        if (value > 65535)
            return fail("number too large to fit in target type");
    }
    return static_cast<uint16_t>(value);
}

std::string_view trim_slashes(std::string_view text)
{
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

} // namespace

Result<RtmpTarget> parse_rtmp_target(std::string_view ingest_url, std::string_view stream_key)
{
    std::string_view url = trim_unicode_whitespace(ingest_url);
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    std::string_view key = trim_unicode_whitespace(stream_key);
    if (key.empty())
        return fail("Falta la Stream Key del destino RTMP");

    RtmpTarget target;
    std::string_view scheme;
    uint16_t default_port = 0;
    if (url.starts_with("rtmps://")) {
        scheme = "rtmps";
        default_port = 443;
        target.tls = true;
    } else if (url.starts_with("rtmp://")) {
        scheme = "rtmp";
        default_port = 1935;
    } else {
        return fail("URL RTMP invalida: debe empezar por rtmp:// o rtmps://");
    }

    std::string_view rest = url.substr(scheme.size() + 3);
    std::string_view authority = rest;
    target.app = "live";
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        target.app = std::string(trim_slashes(rest.substr(slash + 1)));
    }
    if (authority.empty())
        return fail("Host RTMP vacio");

    // Splits at the last colon, so "[::1]:1936" gives the host "[::1]" and port 1936.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && colon != 0) {
        target.host = std::string(authority.substr(0, colon));
        std::string_view port_text = authority.substr(colon + 1);
        auto port = parse_port(port_text);
        if (!port)
            return fail(std::move(port.error()).context(fmt::format("Puerto RTMP invalido: {}", port_text)));
        target.port = *port;
    } else {
        target.host = std::string(authority);
        target.port = default_port;
    }

    target.tc_url = target.port == default_port
        ? fmt::format("{}://{}/{}", scheme, target.host, target.app)
        : fmt::format("{}://{}:{}/{}", scheme, target.host, target.port, target.app);
    target.stream_key = std::string(key);
    return target;
}

// Looks at the prefix alone, so a true result does not mean that parse_rtmp_target will accept the
// URL.
bool is_rtmp_url(const StreamDestination& destination)
{
    std::string url(trim_unicode_whitespace(destination.ingest_url));
    for (char& c : url) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return url.starts_with("rtmp://") || url.starts_with("rtmps://");
}

} // namespace vl::core
