/*
 * Lets ImGui edit a std::string in place and erases what ImGui remembers of it afterwards. During
 * an edit the resize callback keeps the string and ImGui's buffer pointer in step.
 */
#include "app/ui/text_field.hpp"

#include <imgui_internal.h>

#include <cstring>

namespace vl::app::ui {

namespace {
int resize_string(ImGuiInputTextCallbackData* data)
{
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* value = static_cast<std::string*>(data->UserData);
        // BufTextLen leaves out the closing NUL, which std::string adds itself. Resizing may move
        // the storage, so Buf must be pointed at it again.
        value->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = value->data();
    }
    return 0;
}

template <class T>
void wipe_vector(ImVector<T>& vector)
{
    // The whole capacity is wiped, not just the size, since deleted text can linger past the end.
    if (vector.Data)
        std::memset(static_cast<void*>(vector.Data), 0, static_cast<size_t>(vector.Capacity) * sizeof(T));
    vector.clear();
}
} // namespace

bool text_field(const char* id, std::string& value, float width, ImGuiInputTextFlags flags, const char* hint)
{
    ImGui::SetNextItemWidth(width);
    flags |= ImGuiInputTextFlags_CallbackResize;
    bool changed = hint ? ImGui::InputTextWithHint(id, hint, value.data(), value.capacity() + 1, flags, resize_string, &value)
                        : ImGui::InputText(id, value.data(), value.capacity() + 1, flags, resize_string, &value);
    // The toolkit's 16-bit characters cannot hold one above U+FFFF: editing such a text leaves
    // NULs in it, which must never be stored.
    if (const size_t nul = value.find('\0'); nul != std::string::npos) {
        value.resize(nul);
        changed = true;
    }
    return changed;
}

void forget_text_edit_state(ImGuiID field)
{
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiInputTextState& state = g.InputTextState;
    // A field still being edited is left alone, as ImGui is using these buffers.
    if (field == 0 || state.ID != field || g.ActiveId == field)
        return;
    wipe_vector(state.TextW);
    wipe_vector(state.TextA);
    wipe_vector(state.InitialTextA);
    std::memset(static_cast<void*>(&state.Stb), 0, sizeof(state.Stb)); // the undo records hold typed characters
    state.CurLenW = state.CurLenA = 0;
    // With no owner recorded, a repeated call returns at once.
    state.ID = 0;
}

} // namespace vl::app::ui
