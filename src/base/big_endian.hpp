#pragma once
// Big-endian (network order) integers: appended to a byte vector, or read from a byte span.
// Readers take a span of at least the value's size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vl {

// The `bytes` low bytes of `value`, most significant first.
inline void put_be(std::vector<uint8_t>& out, uint64_t value, size_t bytes)
{
    const size_t at = out.size();
    out.resize(at + bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}
inline void put_be16(std::vector<uint8_t>& out, uint16_t value) { put_be(out, value, 2); }
inline void put_be24(std::vector<uint8_t>& out, uint32_t value) { put_be(out, value, 3); }
inline void put_be32(std::vector<uint8_t>& out, uint32_t value) { put_be(out, value, 4); }
inline void put_be64(std::vector<uint8_t>& out, uint64_t value) { put_be(out, value, 8); }

// Writes in place (for sizes patched after the content is known).
inline void store_be32(uint8_t* at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

inline uint64_t get_be(std::span<const uint8_t> in, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}
inline uint16_t get_be16(std::span<const uint8_t> in) { return static_cast<uint16_t>(get_be(in, 2)); }
inline uint32_t get_be24(std::span<const uint8_t> in) { return static_cast<uint32_t>(get_be(in, 3)); }
inline uint32_t get_be32(std::span<const uint8_t> in) { return static_cast<uint32_t>(get_be(in, 4)); }
inline uint64_t get_be64(std::span<const uint8_t> in) { return get_be(in, 8); }

} // namespace vl
