// The channel sign-in window's body and its button row.

#include "app/cms_connect.hpp"
#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/text_field.hpp"
#include "app/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace vl::app::ui {

namespace {

constexpr float field_width = 405.0f;
constexpr Rgba intro_color {218, 214, 204, 255};

// Draws the button row for the current connection state. While `connecting` is set, the connect
// button is absent, so this row can't submit a second time; the one action left is cancelling.
void cms_connect_form(StudioApp& app)
{
    CmsConnectState& state = app.cms_connect;
    bool cancel = false;
    if (state.connecting) {
        cancel = button("cancel", "Cancelar", plain_look()).clicked;
    } else {
        const bool connect =
            brand_button("connect", "Conectar mi canal", palette::amber, palette::amber_hover, palette::dark, false).clicked;
        ImGui::SameLine();
        cancel = button("cancel", "Cancelar", plain_look()).clicked;
        // Cancelling wins if both buttons report a click in one frame, so nothing is submitted
        // just before the form closes.
        if (connect && !cancel)
            submit_cms_connect(state, app.services.cms_connect);
    }
    if (cancel)
        close_cms_connect(state);
}

} // namespace

// Draws the sign-in body from top to bottom and returns the password field's ImGui ID to the
// caller.
ImGuiID cms_connect_window(StudioApp& app, std::span<const KeyPress> presses)
{
    CmsConnectState& state = app.cms_connect;
    paint_brand_stripes(3.0f);
    vertical_space(8.0f);

    {
        ScopedFont font(FontFamily::Proportional, 12.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(intro_color.r / 255.0f, intro_color.g / 255.0f,
                                                    intro_color.b / 255.0f, 1.0f));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted("Inicia sesion con tu cuenta del CMS de Vintralume. Studio descargara tu servidor "
                               "RTMP y Stream Key automaticamente.");
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    vertical_space(10.0f);

    field_label("Correo del CMS");
    text_field("##cms_email", state.email, field_width, 0, "tu@correo.com");
    vertical_space(6.0f);

    field_label("Contraseña");
    text_field("##cms_password", state.password, field_width, ImGuiInputTextFlags_Password, "Tu contraseña del CMS");
    // `GetItemID` and `IsItemDeactivated` both describe the last submitted item, so no other
    // widget may come between the password field and these two calls.
    const ImGuiID password_field_id = ImGui::GetItemID();
    const bool password_lost_focus = ImGui::IsItemDeactivated();
    // Runs before the message and the buttons are drawn, so what it changes in `state` already
    // shows in this frame.
    cms_connect_keyboard_submit(state, app.services.cms_connect, password_lost_focus, presses);

    if (state.message) {
        vertical_space(6.0f);
        ScopedFont font(FontFamily::Proportional, 11.5f);
        colored_text(*state.message, palette::error_text);
    }
    vertical_space(12.0f);
    cms_connect_form(app);
    return password_field_id;
}

} // namespace vl::app::ui
