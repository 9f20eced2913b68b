/*
 * Decodes UTF-16 either whole, with zeros kept as characters, or up to the first zero of a fixed
 * array.
 */
#include "platform/utf16.hpp"

#include "base/text.hpp"

namespace vl::platform {

std::string utf16_to_string_lossy(std::u16string_view units)
{
    // utf16_lossy stops at a zero unit; a zero is a character here.
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t zero = units.find(u'\0', start);
        // For the units A, 0, B the first pass appends "A" and a zero byte and the second appends
        // "B". After a trailing zero, start equals the size, which substr accepts.
        out += utf16_lossy(units.substr(start, zero == std::u16string_view::npos ? std::u16string_view::npos : zero - start));
        if (zero == std::u16string_view::npos)
            return out;
        out += '\0';
        start = zero + 1;
    }
}

std::string utf16_fixed_to_string(const char16_t* units, size_t capacity)
{
    std::u16string_view view(units, capacity);
    if (size_t zero = view.find(u'\0'); zero != std::u16string_view::npos)
        view = view.substr(0, zero);
    return std::string(trim_unicode_whitespace(utf16_to_string_lossy(view)));
}

} // namespace vl::platform
