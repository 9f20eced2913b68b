#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void draw_header_update_prompt(StudioApp&) {}

void draw_update_banner(StudioApp&) {}

void draw_update_section(StudioApp&) {}

} // namespace vl::app::ui
