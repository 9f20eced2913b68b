/*
 * Cuts an Annex-B stream into NAL units at its start codes and sorts units by type. split_annexb
 * makes views into the stream and copies no bytes. The two classifiers skip empty units first,
 * because nal_type reads byte 0.
 */
#include "core/annexb.hpp"

#include <cstring>

namespace vl::core {

ParameterSetViews last_parameter_sets(std::span<const ByteView> units)
{
    ParameterSetViews found;
    for (ByteView unit : units) {
        if (unit.empty())
            continue;
        if (nal_type(unit) == nal_sps)
            found.sps = unit;
        else if (nal_type(unit) == nal_pps)
            found.pps = unit;
    }
    return found;
}

bool belongs_in_sample(ByteView unit)
{
    if (unit.empty())
        return false;
    const uint8_t type = nal_type(unit);
    return type != nal_sps && type != nal_pps && type != nal_aud;
}

std::vector<ByteView> split_annexb(ByteView stream)
{
    std::vector<ByteView> units;
    const size_t n = stream.size();
    size_t i = 0;
    size_t start = 0;
    bool seen_start_code = false;
    while (i + 2 < n) {
        // A start code begins with a zero byte: skip to the next one.
        if (stream[i] != 0) {
            // Searching n - 2 - i bytes ends at index n - 3, so the reads of i + 1 and i + 2 below
            // stay inside the stream.
            const void* zero = std::memchr(stream.data() + i, 0, n - 2 - i);
            if (!zero)
                break;
            i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - stream.data());
        }
        size_t code_length = 0;
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            code_length = 3;
        else if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && i + 3 < n && stream[i + 3] == 1)
            code_length = 4;
        if (code_length == 0) {
            ++i;
            continue;
        }
        // Back-to-back start codes leave i equal to start and add no unit. In 00 00 01 67 00 00 01
        // 68 the second code is met at i = 4 with start = 3, giving the one-byte unit 67.
        if (seen_start_code && i > start)
            units.push_back(stream.subspan(start, i - start));
        i += code_length;
        start = i;
        seen_start_code = true;
    }
    if (seen_start_code) {
        if (start < n)
            units.push_back(stream.subspan(start));
    } else if (n > 0) {
        units.push_back(stream);
    }
    return units;
}

} // namespace vl::core
