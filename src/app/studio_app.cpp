// Start-up of the application object: inventories, settings with their device indices
// repaired, screen capture, camera and audio, the updater; and the brand logo file.

#include "app/studio_app.hpp"

#include "app/live_controls.hpp"
#include "base/log.hpp"
#include "core/config_file.hpp"
#include "embedded/brand.hpp"
#include "platform/shell.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace vl::app {

StudioServices system_services()
{
    StudioServices services;
    services.inventory = [] { return platform::gpu_inventory(); };
    services.list_windows = [](std::string_view own_title) { return platform::list_windows(own_title); };
    services.load_config = [] { return core::load_config(); };
    services.pick_image_file = [] { return platform::pick_image_file(); };
    services.pick_recordings_folder = [] { return platform::pick_recordings_folder(); };
    services.save_config = [](const core::StudioConfig& config) { return core::save_config(config); };
    services.config_path = [] { return core::config_path(); };
    services.capture_opener = [](const platform::CaptureTarget& target) { return platform::open_capture_source(target); };
    services.cameras = platform::system_cameras();
    services.start_audio = [] { return platform::start_audio_capture(); };
    services.set_capture_exclusion = [](std::string_view title, bool exclude) {
        return platform::set_capture_exclusion(title, exclude);
    };
    services.pipeline_engine = [](const platform::GpuInventory& inventory) {
        return media::studio_pipeline_engine(inventory.gpus);
    };
    return services;
}

Rgba notice_kind_color(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::Success: return notice_color::success;
    case NoticeKind::Warning: return notice_color::warning;
    case NoticeKind::Error: return notice_color::error;
    case NoticeKind::Information: return notice_color::information;
    }
    return notice_color::information;
}

void show_notice(StudioApp& app, NoticeKind kind, std::string text)
{
    app.notice.text = std::move(text);
    app.notice.color = notice_kind_color(kind);
}

void save_settings(StudioApp& app)
{
    if (!app.services.save_config)
        return;
    const Status saved = app.services.save_config(app.config);
    if (!saved && !app.settings_save_failing)
        logger("vintralume_studio::studio_app")->warn("No se pudieron guardar los ajustes: {}", saved.error().chain());
    app.settings_save_failing = !saved;
}

const core::Scene* active_scene(const core::StudioConfig& config)
{
    if (config.active_scene_index >= config.scenes.size())
        return nullptr;
    return &config.scenes[config.active_scene_index];
}

core::Scene* active_scene(core::StudioConfig& config)
{
    if (config.active_scene_index >= config.scenes.size())
        return nullptr;
    return &config.scenes[config.active_scene_index];
}

bool camera_needed(const core::StudioConfig& config)
{
    const core::Scene* scene = active_scene(config);
    return scene && scene->shows(core::SourceKind::Camera);
}

void repair_device_indices(core::OutputProfile& output, const platform::GpuInventory& inventory)
{
    if (output.selected_gpu_index >= inventory.gpus.size())
        output.selected_gpu_index = inventory.gpus.empty() ? 0 : inventory.best_gpu;
    if (output.selected_display_index >= inventory.monitors.size())
        output.selected_display_index = 0;
    // With no camera listed the stored choice stays for when the camera comes back.
    if (!inventory.cameras.empty() && output.selected_camera_index >= inventory.cameras.size())
        output.selected_camera_index = 0;
}

std::unique_ptr<StudioApp> create_studio_app(StudioServices services)
{
    auto app = std::make_unique<StudioApp>();
    app->services = std::move(services);
    StudioServices& sv = app->services;

    app->inventory = sv.inventory();
    app->windows = sv.list_windows(studio_window_title);
    app->config = sv.load_config();
    repair_device_indices(app->config.output, app->inventory);

    app->capture_target = platform::DisplayTarget {static_cast<size_t>(app->config.output.selected_display_index)};
    app->capture = platform::start_capture(app->capture_target, sv.capture_opener, *sv.clock);

    const auto camera_index = static_cast<size_t>(app->config.output.selected_camera_index);
    app->camera = platform::new_camera_handle(camera_index, sv.cameras, *sv.clock);
    if (camera_needed(app->config))
        platform::sync_camera(*app->camera, true, camera_index);

    app->audio = sv.start_audio();

    app->updater = new_updater(sv.clock->now());
    if (app->config.output.auto_update)
        start_update_check(*app, true);

    const auto now = sv.clock->now();
    app->last_screen_preview_at = now;
    app->last_camera_preview_at = now;
    return app;
}

StudioApp::~StudioApp()
{
    capture.reset();
    camera.reset();
    platform::stop_audio_capture(audio);
    pipeline.reset();
}

void StudioApp::on_exit()
{
    shutdown_pipeline(*this);
    apply_update_on_exit(*this);
}

void StudioApp::release_textures(FrameUi& ui)
{
    if (screen_preview_texture)
        ui.free_texture(*screen_preview_texture);
    if (camera_preview_texture)
        ui.free_texture(*camera_preview_texture);
    for (auto& [path, texture] : overlay_textures)
        if (texture)
            ui.free_texture(*texture);
    screen_preview_texture.reset();
    camera_preview_texture.reset();
    overlay_textures.clear();
}

std::string ensure_brand_logo_file(const std::filesystem::path& config_path)
{
    std::filesystem::path folder = config_path.parent_path();
    if (folder.empty())
        folder = ".";
    const std::filesystem::path path = folder / "brand" / "logo-mark.png";
    std::error_code ec;
    const auto existing = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(existing)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        // Through a temporary file and a rename: a half-written logo never takes the name.
        std::filesystem::path temporary = path;
        temporary += ".tmp-" + std::to_string(::getpid());
        const auto bytes = embedded::logo_mark_png();
        bool written = false;
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            written = static_cast<bool>(out);
        }
        if (!written || std::rename(temporary.c_str(), path.c_str()) != 0)
            std::filesystem::remove(temporary, ec);
    }
    return path.string();
}

std::string ensure_brand_logo_file() { return ensure_brand_logo_file(core::config_path()); }

} // namespace vl::app
