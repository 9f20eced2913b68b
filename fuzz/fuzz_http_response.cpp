// parse_http_response over arbitrary bytes: it must never crash, and a parsed body is UTF-8.
#include "base/text.hpp"
#include "core/vintralume_client.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto response = vl::core::parse_http_response(raw);
    if (response && !vl::is_valid_utf8(response->body))
        std::abort();
    return 0;
}
