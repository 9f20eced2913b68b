#pragma once
// Where the studio's HTTPS clients connect, what they trust and how long they wait: one record.
// A default-constructed record holds the built-in values (service_constants.hpp and the root
// set embedded at build time); tests fill in their own CA, 127.0.0.1 and short time-outs.
// Nothing in it, nor any environment variable, can turn certificate verification off.

#include "core/net.hpp"
#include "core/service_constants.hpp"

#include <chrono>
#include <string>

namespace vl::core {

struct ConnectionTimeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds receive; // each read
    std::chrono::milliseconds send;    // each write
};

struct ServiceSettings {
    net::TrustStore trust_store = net::TrustStore::builtin();

    // Content service.
    std::string cms_base_url = service_constants::cms_base_url;
    ConnectionTimeouts cms_timeouts{service_constants::cms_connect_timeout, service_constants::cms_receive_timeout,
                                    service_constants::cms_send_timeout};
};

} // namespace vl::core
