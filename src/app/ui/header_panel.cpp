#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void header_panel_body(StudioApp& app)
{
    paint_brand_stripes(3.0f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 14.0f);
    {
        ScopedFont font(FontFamily::Extrabold, 19.0f);
        colored_text("vintralume studio", palette::text);
    }
    ImGui::SameLine();
    draw_header_update_prompt(app);
}

} // namespace vl::app::ui
