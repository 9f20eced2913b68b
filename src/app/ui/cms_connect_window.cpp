#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/widgets.hpp"

namespace vl::app::ui {

void cms_connect_window(StudioApp&) { paint_brand_stripes(3.0f); }

} // namespace vl::app::ui
