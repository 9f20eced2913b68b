// The update manifest's JSON reading and validation over arbitrary bodies: never a crash, and a
// manifest that reads back always yields its signed text.
#include "core/update_constants.hpp"
#include "core/updater.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest = vl::core::parse_manifest_json(body);
    if (!manifest)
        return 0;
    // One JSON value and nothing after it: a NUL would hide what follows from the lexer.
    if (body.find('\0') != std::string_view::npos)
        std::abort();
    if (!vl::core::manifest_signed_message(*manifest).starts_with("ZQKSU1|"))
        std::abort();
    (void)vl::core::parse_version(manifest->version);
    // Nobody but the release signer can sign, so nothing from here may validate.
    if (vl::core::validate_manifest(*manifest, vl::core::update_constants::public_key))
        std::abort();
    return 0;
}
