#pragma once
// Going live and recording from the window, and the keyboard shortcuts that drive them.

#include "media/streamer.hpp"

#include <optional>

namespace vl::app {

struct StudioApp;
class FrameUi;

// Starts or stops the live stream / the MP4 recording; the outcome goes to the notice.
void toggle_live(StudioApp& app);
void toggle_recording(StudioApp& app);

// Stops the whole pipeline (joins it, finishing the MP4 file) and returns the finished
// recording it had not handed back yet. Never fails.
std::optional<media::RecordingResult> shutdown_pipeline(StudioApp& app);

// The per-frame shortcut step: F1–F6, Ctrl+Shift+L, Ctrl+Shift+R, Ctrl+M.
void handle_shortcuts(StudioApp& app, const FrameUi& ui);

} // namespace vl::app
