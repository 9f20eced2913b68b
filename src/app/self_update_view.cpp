// What the window shows of the updater (drawn by ui/update_prompts.cpp) and what its controls do.

#include "app/self_update.hpp"

#include "app/studio_app.hpp"
#include "app/text_format.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vl::app {

namespace {

// The pointer leads into state, so it holds only until that state is replaced. States that carry
// no manifest give null.
const core::ReleaseManifest* offered_manifest(const UpdateState& state)
{
    if (const auto* available = std::get_if<update_state::Available>(&state))
        return &available->manifest;
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return &downloading->manifest;
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return &ready->manifest;
    return nullptr;
}

std::string downloaded_mb(const update_state::Downloading& downloading)
{
    return format_mb(downloading.downloaded) + " MB" + update_total_part(downloading.total);
}

} // namespace

// Whole percent, rounded down: 1 of 3 bytes gives 100 / 3 = 33. An unknown or zero total gives 0,
// which also avoids dividing by zero, and receiving more than the announced total stays at 100.
uint64_t download_percent(uint64_t downloaded, std::optional<uint64_t> total)
{
    if (!total || *total == 0)
        return 0;
    // downloaded × 100 cannot overflow for any size the updater accepts; guard anyway.
    const uint64_t scaled = downloaded > UINT64_MAX / 100 ? UINT64_MAX : downloaded * 100;
    return std::min<uint64_t>(scaled / *total, 100);
}

// The same rules as download_percent on a scale of 0 to 1: 30 of 120 bytes gives 0.25, and an
// unknown total gives an empty bar.
float download_fraction(uint64_t downloaded, std::optional<uint64_t> total)
{
    if (!total || *total == 0)
        return 0.0f;
    return std::min(static_cast<float>(downloaded) / static_cast<float>(*total), 1.0f);
}

// The dash belongs to the returned text, so callers append it directly. Notes made only of
// whitespace give an empty string, and the label doesn't end in a lone dash.
std::string update_notes_part(std::string_view notes, size_t max_chars)
{
    if (trim_unicode_whitespace(notes).empty())
        return {};
    return " — " + truncate_chars(notes, max_chars);
}

// The separator is included here for the same reason: with no known total, the label shows just
// the amount downloaded.
std::string update_total_part(std::optional<uint64_t> total)
{
    if (!total || *total == 0)
        return {};
    return fmt::format(" / {} MB", format_mb(*total));
}

// The three states with something to offer or follow get a prompt; the others get a default
// HeaderPrompt. The progress prompt has no third text.
HeaderPrompt header_update_prompt(const UpdateState& state)
{
    if (const auto* available = std::get_if<update_state::Available>(&state)) {
        const std::string& notes = available->manifest.notes;
        return {HeaderPromptKind::Install, fmt::format("Actualizar v{}", available->manifest.version),
                notes.empty() ? std::string("Nueva version disponible") : notes};
    }
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return {HeaderPromptKind::Progress,
                fmt::format("v{} · {}%", downloading->manifest.version,
                            download_percent(downloading->downloaded, downloading->total)),
                {}};
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return {HeaderPromptKind::Restart, fmt::format("Reiniciar para v{}", ready->manifest.version),
                "Ya descargada y verificada. Clic para reiniciar ahora, o se aplicara sola al cerrar."};
    return {};
}

// Decides which banner the window shows. Dismissing hides the Available and Ready banners for one
// exact version, so a later release appears again; Progress and Applying ignore it.
UpdateBanner visible_update_banner(const UpdateState& state, const std::optional<std::string>& dismissed_version,
                                   bool auto_update)
{
    auto dismissed = [&](const core::ReleaseManifest& manifest) {
        return dismissed_version && *dismissed_version == manifest.version;
    };
    // With auto_update on, an offered version is downloaded by the schedule without being asked
    // for, so the banner offering it appears only when the setting is off.
    if (const auto* available = std::get_if<update_state::Available>(&state))
        return !auto_update && !dismissed(available->manifest) ? UpdateBanner::Available : UpdateBanner::None;
    // A silent download shows no banner, though the header prompt and the status line still report
    // it.
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return downloading->silent ? UpdateBanner::None : UpdateBanner::Progress;
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return dismissed(ready->manifest) ? UpdateBanner::None : UpdateBanner::Ready;
    if (std::holds_alternative<update_state::Applying>(state))
        return UpdateBanner::Applying;
    return UpdateBanner::None;
}

// Gives text for the same four states that can have a banner and an empty string for the others.
// It doesn't look at dismissal or at silent downloads, which visible_update_banner decides.
std::string update_banner_label(const UpdateState& state)
{
    if (const auto* available = std::get_if<update_state::Available>(&state))
        return fmt::format("Nueva version v{} disponible{}", available->manifest.version,
                           update_notes_part(available->manifest.notes, 70));
    if (const auto* downloading = std::get_if<update_state::Downloading>(&state))
        return fmt::format("Descargando vintralume studio v{} ({}) — verificacion Ed25519 + SHA-256...",
                           downloading->manifest.version, downloaded_mb(*downloading));
    if (const auto* ready = std::get_if<update_state::Ready>(&state))
        return fmt::format("v{} lista para instalar (tambien se aplicara sola al cerrar){}", ready->manifest.version,
                           update_notes_part(ready->manifest.notes, 65));
    if (const auto* applying = std::get_if<update_state::Applying>(&state))
        return fmt::format("Actualizacion v{} verificada. Reiniciando studio...", applying->version);
    return {};
}

std::string update_section_heading() { return fmt::format("Actualizaciones (v{})", studio_version); }

UpdateStatusLine update_status_line(const UpdateState& state)
{
    using namespace update_state;
    // The final else handles Error through its text member. A state type added later without its
    // own branch would land there, and would fail to compile if it had no such member.
    return std::visit(
        [](const auto& s) -> UpdateStatusLine {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Idle>)
                return {"Comprobacion automatica al iniciar y cada 4 horas.", 11.0f, palette::muted_text};
            else if constexpr (std::is_same_v<S, Checking>)
                return {"Buscando actualizaciones...", 11.0f, palette::amber};
            else if constexpr (std::is_same_v<S, UpToDate>)
                return {fmt::format("Estas al dia (revisado {}).", s.checked_at), 11.0f, palette::light_green};
            else if constexpr (std::is_same_v<S, Available>)
                return {fmt::format("Nueva version v{} disponible", s.manifest.version), 11.5f, palette::green};
            else if constexpr (std::is_same_v<S, Downloading>)
                return {fmt::format("Descargando v{} en segundo plano: {}", s.manifest.version, downloaded_mb(s)), 11.0f,
                        palette::amber};
            else if constexpr (std::is_same_v<S, Ready>)
                return {fmt::format("v{} lista (se aplicara sola al cerrar)", s.manifest.version), 11.5f,
                        palette::light_green};
            else if constexpr (std::is_same_v<S, Applying>)
                return {fmt::format("Aplicando v{} y reiniciando...", s.version), 11.0f, palette::light_green};
            else
                return {truncate_chars(s.text, 110), 10.5f, palette::red};
        },
        state);
}

// Only an offered update shows its notes in this section; once the download starts they disappear.
// Blank notes give nullopt, so the caller can leave the line out.
std::optional<std::string> update_section_notes(const UpdateState& state)
{
    const auto* available = std::get_if<update_state::Available>(&state);
    if (!available || trim_unicode_whitespace(available->manifest.notes).empty())
        return std::nullopt;
    return truncate_chars(available->manifest.notes, 90);
}

// A check is refused while another check, a download or an installation is under way. Ready allows
// one: the staged update waits in kept_ready and comes back unless something newer is found.
bool update_check_enabled(const UpdateState& state)
{
    return !std::holds_alternative<update_state::Checking>(state) &&
           !std::holds_alternative<update_state::Downloading>(state) &&
           !std::holds_alternative<update_state::Applying>(state);
}

// The header and the banner share their wording, and the sidebar section has its own shorter one.
std::string_view update_refusal_text(UpdateControl control)
{
    switch (control) {
    case UpdateControl::HeaderInstall:
    case UpdateControl::BannerInstall: return "Deten la transmision o grabacion antes de instalar la actualizacion.";
    case UpdateControl::HeaderRestart:
    case UpdateControl::BannerRestart: return "Deten la transmision o grabacion antes de reiniciar Studio.";
    case UpdateControl::SectionInstall: return "Deten la transmision o grabacion antes de actualizar.";
    case UpdateControl::SectionRestart: return "Deten la transmision o grabacion antes de reiniciar.";
    }
    // Reached only by a value outside the enumerators above. With no default in the switch, the
    // compiler can warn when a new control has no text.
    return {};
}

// shown is the state the pressed control was drawn from, so an install takes the version the user
// was looking at. A broadcast or recording blocks install and restart alike, with a notice.
void press_update_control(StudioApp& app, UpdateControl control, const UpdateState& shown)
{
    if (app.live() || app.recording()) {
        show_notice(app, NoticeKind::Warning, std::string(update_refusal_text(control)));
        return;
    }
    const bool install = control == UpdateControl::HeaderInstall || control == UpdateControl::BannerInstall ||
                         control == UpdateControl::SectionInstall;
    // A restart uses the updater's current state rather than shown, and does nothing if that is no
    // longer Ready.
    if (!install) {
        apply_update_and_restart(app);
        return;
    }
    // If the shown state carries no manifest, the press has no effect.
    if (const core::ReleaseManifest* manifest = offered_manifest(shown))
        start_update_download(app, *manifest, false, true);
}

void press_update_check(StudioApp& app)
{
    // A check asked for by hand forgets the earlier dismissal, so the same version can show its
    // banner again if it is found.
    app.updater.dismissed_version.reset();
    start_update_check(app, false);
}

// One version is remembered at a time; dismissing another replaces it. The text must equal the
// manifest's version exactly for visible_update_banner to match it.
void dismiss_update_version(StudioApp& app, const std::string& version) { app.updater.dismissed_version = version; }

} // namespace vl::app
