/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, each group
 * passing through a 24-bit chunk. One alphabet serves both directions: encoding indexes it,
 * decoding searches it for a character's position.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace vl {

namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace


std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes from 0x80 up from sign-extending over the
        // chunk's other bits.
        uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            chunk |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            chunk |= static_cast<unsigned char>(bytes[i + 2]);
        out += base64_alphabet[(chunk >> 18) & 63];
        out += base64_alphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? base64_alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64_alphabet[chunk & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t chunk = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            uint32_t value = 0;
            // Elsewhere '=' falls through to the alphabet search, which refuses it.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
            } else {
                auto found = base64_alphabet.find(c);
                // The pad test refuses a character after padding, as in "QQ=A".
                if (found == std::string_view::npos || pad > 0)
                    return std::nullopt;
                value = static_cast<uint32_t>(found);
            }
            chunk = (chunk << 6) | value;
        }
        out += static_cast<char>((chunk >> 16) & 0xFF);
        // "QQ==" has pad 2, so only its first byte, 'A', is stored.
        if (pad < 2)
            out += static_cast<char>((chunk >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(chunk & 0xFF);
    }
    return out;
}

} // namespace vl
