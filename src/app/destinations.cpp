#include "app/destinations.hpp"

namespace vl::app {

void close_destination_editor(DestinationForm& form) { form.open = false; }

} // namespace vl::app
