#pragma once
// A single-line text field bound to a std::string (the buffer grows as the user types).

#include <imgui.h>

#include <string>

namespace vl::app::ui {

// `id` is a fixed "##" id, never user text; `hint` is shown while the field is empty. The text
// is cut at its first NUL after every edit.
bool text_field(const char* id, std::string& value, float width, ImGuiInputTextFlags flags = 0,
                const char* hint = nullptr);

// Overwrites the toolkit's own copy of a field's text (and its undo memory) once the field no
// longer holds the keyboard: 1.86 keeps the last edited field's buffers after it loses focus.
void forget_text_edit_state(ImGuiID field);

} // namespace vl::app::ui
