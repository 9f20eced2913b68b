#pragma once
// The content-service client: one HTTPS POST of JSON per connection (parse_api_base, post_json,
// parse_http_response) and the channel sign-in built on it (cms_login).

#include "base/error.hpp"
#include "core/cms_constants.hpp"
#include "core/net.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vl::core {

// Where the content service is, whom its certificate must chain to, and how long each step may
// take. A default record holds the built-in values; there is no way to turn verification off.
struct CmsClientSettings {
    std::string base_url = cms_constants::base_url;
    net::TrustStore trust_store = net::TrustStore::builtin();
    std::chrono::milliseconds connect_timeout = cms_constants::connect_timeout;
    std::chrono::milliseconds receive_timeout = cms_constants::receive_timeout;
    std::chrono::milliseconds send_timeout = cms_constants::send_timeout;
};

// The service's base URL, split.
struct ApiBase {
    std::string host;      // as written in the URL, never empty
    uint16_t port = 443;
    std::string base_path; // from the first "/" after the host on; empty without a path

    bool operator==(const ApiBase&) const = default;
};

struct HttpResponse {
    uint16_t status = 0;
    std::string body; // UTF-8, invalid sequences replaced by U+FFFD

    bool operator==(const HttpResponse&) const = default;
};

// The signed-in user's channel.
struct CmsChannel {
    std::string name;
    std::string slug;
    std::string rtmp_url;
    std::string stream_key;
    std::string email;

    bool operator==(const CmsChannel&) const = default;
};

// The sign-in answer is a small JSON document: a larger response is refused, not held.
inline constexpr size_t max_http_response_bytes = 1024 * 1024;

Result<ApiBase> parse_api_base(std::string_view url);

// The request post_json writes, byte for byte.
std::string build_post_request(std::string_view host, std::string_view path, std::string_view body);

// One POST over a fresh TLS connection to host:port (trust store and time-outs from
// `settings`); the whole response is read, then parsed. Blocks for the whole exchange.
Result<HttpResponse> post_json(const CmsClientSettings& settings, std::string_view host, uint16_t port,
                               std::string_view path, std::string_view body);

Result<HttpResponse> parse_http_response(std::string_view raw);

// The compact sign-in body: {"email":...,"password":...}.
std::string login_request_body(std::string_view email, std::string_view password);

// How cms_login reaches the service: post_json in the studio, a fake in tests.
using PostJson = std::function<Result<HttpResponse>(std::string_view host, uint16_t port, std::string_view path,
                                                    std::string_view body)>;

Result<CmsChannel> cms_login(std::string_view base_url, std::string_view email, std::string_view password,
                             const PostJson& post);

// The sign-in worker's call: the service at settings.base_url through post_json.
Result<CmsChannel> cms_login(const CmsClientSettings& settings, std::string_view email, std::string_view password);

} // namespace vl::core
