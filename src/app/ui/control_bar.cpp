#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void draw_central_area(StudioApp& app)
{
    draw_update_banner(app);
    draw_notice_bar(app);
    preview_host(app);
    draw_control_bar(app);
}

void draw_control_bar(StudioApp&) {}

} // namespace vl::app::ui
