/*
 * Decides which windows reach the list; the enumeration supplies candidates and the accepted ones
 * collect in the shared context.
 */
#include "platform/window_list.hpp"

#include "base/text.hpp"

namespace vl::platform {

namespace {

// Folds A to Z alone, so accented letters must match byte for byte.
bool equals_ascii_case_folded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

} // namespace

bool enum_window_proc(const WindowCandidate& window, WindowListContext& context)
{
    if (!window.visible || window.minimised || window.desktop_or_dock)
        return true;
    if (window.title.empty())
        return true;
    if (!window.width || !window.height)
        return true;
    // The limits are inclusive: 120 × 80 passes, 119 × 80 does not.
    if (*window.width < 120 || *window.height < 80)
        return true;
    // The trimmed view is used for the comparisons below and for the stored title, so surrounding
    // spaces cannot hide the studio's own window. It points into window.title and is copied on
    // storing.
    const std::string_view title = trim_unicode_whitespace(window.title);
    if (title.empty())
        return true;
    if (equals_ascii_case_folded(title, context.own_title))
        return true;
    if (title == "Windows Input Experience" || title == "Program Manager")
        return true;
    context.windows.push_back(WindowEntry {std::string(title), window.handle});
    return true;
}

bool capture_exclusion_available() { return false; }

bool set_capture_exclusion(std::string_view, bool) { return false; }

} // namespace vl::platform
