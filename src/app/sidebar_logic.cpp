#include "app/sidebar_logic.hpp"

namespace vl::app {} // namespace vl::app
