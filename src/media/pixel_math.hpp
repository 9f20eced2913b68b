#pragma once
// Conversions shared by the compositor and the text bars, and the studio colours of the video.

#include <cmath>
#include <cstdint>
#include <limits>

namespace vl::media {

struct Rgb {
    uint8_t r, g, b;
};

inline constexpr Rgb kDarkBackground{29, 29, 27};
inline constexpr Rgb kAccentAmber{226, 169, 40};

// Half away from zero, as std::round; kept in 32-bit float.
inline float round_half_away(float v) { return std::round(v); }

// Float to unsigned: negative values and NaN give 0, values beyond the range the maximum.
inline uint64_t saturate_u64(float v)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 18446744073709551616.0f)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

inline int64_t saturate_i64(float v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0f)
        return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0f)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

} // namespace vl::media
