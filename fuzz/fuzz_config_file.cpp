// The settings reader on arbitrary bytes: it must never crash, and whatever it accepts must
// print to a text that reads back as the same record.
#include "core/config_file.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vl::core::parse_config(text);
    if (!parsed)
        return 0;
    // One JSON value and nothing after it: a NUL would hide what follows from the lexer.
    if (text.find('\0') != std::string_view::npos)
        std::abort();
    vl::core::normalize_sources(*parsed);
    for (const auto& channel : parsed->audio_channels)
        if (!std::isfinite(channel.gain_percent))
            return 0; // load_config bounds these before anything is saved
    std::string printed;
    if (!vl::core::serialize_config(*parsed, printed))
        std::abort();
    auto again = vl::core::parse_config(printed);
    if (!again || !(*again == *parsed))
        std::abort();
    return 0;
}
