// A masked field's text is wiped from the toolkit's own edit state once the field lets go of the
// keyboard, and never while it is being edited.

#include "app/ui/runner.hpp"
#include "app/ui/support/headless_imgui.hpp"
#include "app/ui/text_field.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace vl::app::ui {
namespace {

class TextField : public testing::Test {
protected:
    test::HeadlessImGui imgui_;

    // One frame with the field; returns its id.
    ImGuiID frame(bool focus, const char* typed = "")
    {
        for (const char* c = typed; *c; ++c)
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(*c));
        test::HeadlessImGui::new_frame(ImVec2(400, 200));
        ImGui::Begin("ventana");
        if (focus)
            ImGui::SetKeyboardFocusHere();
        text_field("##password", password, 200.0f, ImGuiInputTextFlags_Password);
        const ImGuiID id = ImGui::GetItemID();
        ImGui::End();
        ImGui::Render();
        return id;
    }

    std::string password;
};

TEST_F(TextField, TheEditStateIsWipedOnceTheFieldLetsGo)
{
    frame(true);
    frame(false); // the field takes the keyboard
    frame(false, "secreta");
    const ImGuiID id = frame(false, "1");
    ImGuiContext& g = *ImGui::GetCurrentContext();
    EXPECT_EQ(password, "secreta1");
    ASSERT_EQ(g.InputTextState.ID, id);
    EXPECT_EQ(g.InputTextState.CurLenA, 8);

    forget_text_edit_state(id); // still being edited: kept
    EXPECT_EQ(g.InputTextState.ID, id);
    EXPECT_EQ(g.InputTextState.CurLenA, 8);

    ImGui::ClearActiveID(); // the field lets go of the keyboard
    frame(false);
    ASSERT_EQ(g.InputTextState.ID, id); // the toolkit keeps it
    forget_text_edit_state(id);
    EXPECT_EQ(g.InputTextState.ID, 0u);
    EXPECT_EQ(g.InputTextState.TextW.Size, 0);
    EXPECT_EQ(g.InputTextState.TextA.Size, 0);
    EXPECT_EQ(g.InputTextState.InitialTextA.Size, 0);
    EXPECT_EQ(g.InputTextState.Stb.undostate.undo_point, 0);
    EXPECT_EQ(g.InputTextState.Stb.undostate.undo_char_point, 0);
    EXPECT_EQ(password, "secreta1"); // the caller's own text is the caller's to wipe

    // Editing again starts from the caller's text.
    frame(true);
    frame(false);
    EXPECT_EQ(g.InputTextState.ID, id);
    EXPECT_EQ(g.InputTextState.CurLenA, 8);
}

} // namespace
} // namespace vl::app::ui
