#pragma once

namespace vl::app::ui {

// The studio's whole process: crash reporting, logging, the update clean-up, the window.
// Never returns: leaves with _exit once the logs are flushed, so a detached worker still inside a
// network call cannot touch globals being destroyed.
[[noreturn]] void studio_main(int argc, char** argv);

} // namespace vl::app::ui
