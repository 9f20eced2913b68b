#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void status_bar_panel_body(StudioApp&) { colored_text("Iniciando captura...", palette::muted_text); }

void draw_notice_bar(StudioApp& app)
{
    if (app.notice.text)
        colored_text(*app.notice.text, app.notice.color);
}

} // namespace vl::app::ui
