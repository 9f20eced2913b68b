#pragma once
// The fake pipeline engine started for a studio app.

#include "app/studio_app.hpp"
#include "media/streamer.hpp"
#include "support/fake_pipeline_engine.hpp"
#include "support/pipeline_commands.hpp"

#include <memory>
#include <string>

namespace vl::test {

// Starts a pipeline for the app on the fake engine, recording into `recording` when given.
inline media::PipelineHandle start_fake_pipeline(app::StudioApp& app, std::shared_ptr<FakePipelineEngine> engine,
                                                 std::optional<std::filesystem::path> recording = std::nullopt)
{
    media::PipelineSettings settings;
    settings.recording_path = std::move(recording);
    // Width, height, fps, video kbps, audio kbps, sample rate and channels, with a tiny picture to
    // keep each frame cheap.
    settings.primary_profile = {64, 36, 30, 2500, 128, 48000, 2};
    // Needs an app whose capture and camera exist; `at(0)` throws if the config has no scene.
    return media::start_pipeline(std::move(settings), app.capture->slot(), app.camera->slot(), app.audio.bus(),
                                 app.config.scenes.at(0), std::move(engine));
}

} // namespace vl::test
