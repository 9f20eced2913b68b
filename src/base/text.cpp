/*
 * Decodes, checks, trims and escapes text byte by byte. The UTF-8 readers here all go through
 * decode_at(), which reports a length of at least one even for ill-formed input, so their loops
 * always advance and agree on where a bad sequence ends. append_utf8() is the opposite direction
 * and serves the UTF-16 conversion.
 */
#include "base/text.hpp"

namespace vl {

bool is_unicode_whitespace(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Length of the well-formed sequence starting at `pos`, with its code point, or the length of
// the maximal subpart to replace (code point 0xFFFFFFFF) when it is ill-formed.
struct Decoded {
    size_t length;
    char32_t code_point;
    bool valid;
};

// The lead byte gives the number of continuation bytes and the top bits; each continuation byte
// then adds six bits. E2 82 AC starts with cp = 2, becomes 0x82, then 0x20AC, with length 3. `pos`
// must lie inside `s`, as the lead byte is read unchecked.
Decoded decode_at(std::string_view s, size_t pos)
{
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t lead = byte(pos);
    if (lead < 0x80)
        return {1, lead, true};
    size_t need;
    char32_t cp;
    uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        // The narrowed second byte shuts out overlong forms (after E0 and F0), the surrogates D800
        // to DFFF (after ED) and values above 10FFFF (after F4).
        if (lead == 0xE0)
            lo = 0xA0;
        if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced on
        // its own.
        return {1, 0, false};
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        // On failure `i` counts the bytes accepted so far. The byte that did not fit is left out,
        // so the next call reads it as a possible lead.
        if (pos + i >= s.size())
            return {i, 0, false};
        uint8_t b = byte(pos + i);
        uint8_t min = i == 1 ? lo : 0x80;
        uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max)
            return {i, 0, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {need + 1, cp, true};
}

} // namespace

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes)
{
    for (size_t pos = 0; pos < bytes.size();) {
        Decoded d = decode_at(bytes, pos);
        if (!d.valid)
            return false;
        pos += d.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        Decoded d = decode_at(bytes, pos);
        if (d.valid)
            out.append(bytes.substr(pos, d.length));
        else
            out += "\xEF\xBF\xBD";
        pos += d.length;
    }
    return out;
}

char32_t decode_utf8_at(std::string_view text, size_t pos, size_t& length)
{
    Decoded d = decode_at(text, pos);
    length = d.length;
    return d.valid ? d.code_point : U'\uFFFD';
}

std::u32string utf8_scalars(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0, length = 0; pos < text.size(); pos += length)
        out.push_back(decode_utf8_at(text, pos, length));
    return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string utf16_lossy(std::u16string_view units)
{
    std::string out;
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra ++i skips the low half just used.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // append_utf8() would encode a lone surrogate as it stands, which decode_at() rejects
            // as ill-formed.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    // Bytes of multi-byte characters are 0x80 or above, so the range test never touches them.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decode_at(text, begin);
        if (!d.valid || !is_unicode_whitespace(d.code_point))
            break;
        begin += d.length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        // Looks back over at most four bytes, the longest UTF-8 sequence, and never into the part
        // already trimmed from the front.
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        Decoded d = decode_at(text, start);
        // The decoded character must end exactly at `end`. In 41 20 80 the step back lands on the
        // space, but its length of 1 does not reach the end, so the stray 80 and the space before
        // it both stay.
        if (!d.valid || start + d.length != end || !is_unicode_whitespace(d.code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void append_json_string(std::string& out, std::string_view text)
{
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<uint8_t>(c) < 0x20) {
                out += "\\u00";
                out += hex[static_cast<uint8_t>(c) >> 4];
                out += hex[static_cast<uint8_t>(c) & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace vl
