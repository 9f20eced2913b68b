/*
 * Supplies the studio's built-in settings and the pixel size of each resolution.
 * StudioConfig::defaults collects the three default lists and a default OutputProfile into a new
 * value, so callers may change what they get without touching shared state. Scene layers are built
 * through one helper, with rectangles given as fractions of the canvas.
 */
#include "core/config.hpp"

#include "core/ingest_hosts.hpp"
#include "platform/audio_bus.hpp"

namespace vl::core {

// The switch covers each enumerator; the return after it serves a value cast from outside the
// enumeration, which gets the 720p size.
ResolutionSize resolution_size(Resolution resolution)
{
    switch (resolution) {
    case Resolution::P720:
        return {1280, 720};
    case Resolution::P1080:
        return {1920, 1080};
    case Resolution::P1440:
        return {2560, 1440};
    case Resolution::P2160:
        return {3840, 2160};
    }
    return {1280, 720};
}

namespace {

// Sets each field except image_path, which stays empty. Layers start visible and unlocked, so a
// caller wanting a locked one changes it after adding it.
SourceItem layer(const char* id, const char* name, SourceKind kind, float x, float y, float w, float h,
                 const char* text = "")
{
    SourceItem item;
    item.id = id;
    item.name = name;
    item.kind = kind;
    item.visible = true;
    item.locked = false;
    item.x = x;
    item.y = y;
    item.w = w;
    item.h = h;
    item.text = text;
    return item;
}

} // namespace

std::vector<Scene> default_scenes()
{
    // Order matters because sources are drawn first to last: the screen fills the canvas, then the
    // camera and the title go over it. The camera ends at 0.72 + 0.25 = 0.97 across and 0.63 +
    // 0.30 = 0.93 down, inside the canvas.
    Scene main {"scene-main", "CH 01", "Principal (Pantalla + Cam)", {}};
    main.sources.push_back(layer("src-display", "Monitor Principal (WGC)", SourceKind::DisplayCapture, 0, 0, 1, 1));
    main.sources.back().locked = true;
    main.sources.push_back(layer("src-cam", "Camara PiP", SourceKind::Camera, 0.72f, 0.63f, 0.25f, 0.30f));
    main.sources.push_back(layer("src-lower", "Pleca / Titulo en vivo", SourceKind::TextOverlay, 0.02f, 0.85f,
                                 0.44f, 0.10f, "EN VIVO - VINTRALUME STUDIO"));

    Scene cam {"scene-cam", "CH 02", "Solo Camara", {}};
    cam.sources.push_back(layer("src-cam-full", "Camara Pantalla Completa", SourceKind::Camera, 0, 0, 1, 1));
    cam.sources.push_back(layer("src-cam-lower", "Pleca presentador", SourceKind::TextOverlay, 0.03f, 0.84f, 0.42f,
                                0.10f, "TRANSMISION EN DIRECTO"));

    Scene brb {"scene-brb", "CH 03", "Pausa / Carta de ajuste", {}};
    // Centred across: 0.25 on the left, 0.50 wide, 0.25 left over on the right.
    brb.sources.push_back(layer("src-brb-text", "Volvemos enseguida", SourceKind::TextOverlay, 0.25f, 0.72f, 0.50f,
                                0.11f, "VOLVEMOS ENSEGUIDA - VINTRALUME"));

    return {main, cam, brb};
}

std::vector<AudioChannel> default_audio_channels()
{
    // The last value is the meter level, which starts at rest and is not saved.
    return {
        AudioChannel {"audio-mic", "Microfono (WASAPI)", platform::default_mic_gain_percent, false, 0.0f},
        AudioChannel {"audio-desktop", "Audio del sistema", platform::default_system_gain_percent, false, 0.0f},
    };
}

std::vector<StreamDestination> default_destinations()
{
    // Only the first destination starts enabled. The last one is the only one on the vertical
    // canvas.
    return {
        StreamDestination {"dest-vintralume", "Mi Canal Vintralume", StreamPlatform::VintraLume,
                           ingest_hosts::vintralume, "", CanvasOrientation::Horizontal16x9, true},
        StreamDestination {"dest-youtube", "YouTube Principal", StreamPlatform::YouTube, ingest_hosts::youtube, "",
                           CanvasOrientation::Horizontal16x9, false},
        StreamDestination {"dest-tiktok", "TikTok Vertical", StreamPlatform::TikTok, ingest_hosts::tiktok, "",
                           CanvasOrientation::Vertical9x16, false},
    };
}

StudioConfig StudioConfig::defaults()
{
    StudioConfig config;
    config.active_scene_index = 0;
    config.scenes = default_scenes();
    config.audio_channels = default_audio_channels();
    config.destinations = default_destinations();
    config.output = OutputProfile {};
    return config;
}

} // namespace vl::core
