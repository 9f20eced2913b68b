// AMF0 values from a server: every command answer is read this way, value after value.
#include "core/amf0.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
        auto decoded = vl::core::amf0_decode(rest);
        if (!decoded)
            break;
        // What was read writes back without trouble and reads again.
        std::vector<uint8_t> again;
        vl::core::amf0_encode(decoded->value, again);
        auto reread = vl::core::amf0_decode(again);
        if (!reread || !reread->rest.empty())
            __builtin_trap();
        (void)vl::core::amf0_property(decoded->value, "code");
        rest = decoded->rest;
    }
    return 0;
}
