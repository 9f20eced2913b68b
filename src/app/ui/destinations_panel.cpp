#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void draw_destination_heading(StudioApp&) {}

void draw_destination_rows(StudioApp&) {}

void destination_editor_window(StudioApp&) {}

} // namespace vl::app::ui
