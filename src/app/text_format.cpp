/*
 * Turns names, durations and byte counts into the short texts the window shows, cutting by UTF-8
 * character rather than by byte.
 */
#include "app/text_format.hpp"

#include <fmt/format.h>

namespace vl::app {

namespace {
// Byte offsets of the code points; a stray byte counts as one character.
size_t utf8_sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    if ((lead >> 3) == 0x1E)
        return 4;
    return 1;
}
} // namespace

std::string truncate_chars(std::string_view text, size_t n)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        i += utf8_sequence_length(static_cast<unsigned char>(text[i]));
    }
    if (starts.size() <= n)
        return std::string(text);
    const size_t keep = n >= 3 ? n - 3 : 0;
    // Cutting at a recorded start never splits a character: with n = 8, a text of ten characters
    // keeps its first five and gains the dots.
    std::string out(text.substr(0, std::min(starts[keep], text.size())));
    out += "...";
    return out;
}

std::string format_hms(std::chrono::steady_clock::duration duration)
{
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    // A negative duration shows as zero, and hours do not wrap at 24: 3725 seconds give 01:02:05.
    const long long seconds = total < 0 ? 0 : total;
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string format_mb(uint64_t bytes)
{
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

} // namespace vl::app
