// The sign-in answer reader over arbitrary bodies, for a successful and a failed status.
#include "core/vintralume_client.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (uint16_t status : {200, 401}) {
        auto post = [&](std::string_view, uint16_t, std::string_view, std::string_view) {
            return vl::Result<vl::core::HttpResponse>(vl::core::HttpResponse{status, std::string(body)});
        };
        auto channel = vl::core::cms_login("https://cms.example", "a@b", "x", post);
        // One JSON value and nothing after it: a NUL would hide what follows from the lexer.
        if (channel && body.find('\0') != std::string_view::npos)
            std::abort();
    }
    return 0;
}
