#include "app/studio_app.hpp"
#include "app/ui/font_bank.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void draw_sidebar(StudioApp& app)
{
    {
        ScopedFont font(FontFamily::Bold, 14.0f);
        colored_text("Transmitir", palette::text);
    }
    draw_destination_heading(app);
    draw_destination_rows(app);
}

} // namespace vl::app::ui
