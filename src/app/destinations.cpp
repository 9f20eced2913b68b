// Index: presets · rows · the editor's operations.

#include "app/destinations.hpp"

#include "app/live_controls.hpp"
#include "app/studio_app.hpp"
#include "base/text.hpp"
#include "core/ingest_hosts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>

namespace vl::app {

using core::CanvasOrientation;
using core::StreamPlatform;

// ---- Presets ---------------------------------------------------------------------------------

namespace {
constexpr auto horizontal = CanvasOrientation::Horizontal16x9;
constexpr auto portrait = CanvasOrientation::Vertical9x16;
namespace hosts = core::ingest_hosts;

// The last row has to stay the custom RTMP one, because destination_preset falls back to it. The
// array size is written out, so a tenth row needs the 9 raised, while a removed row with the 9
// kept would leave an entry with null texts at the end.
constexpr std::array<DestinationPreset, 9> presets {{
    {StreamPlatform::VintraLume, "Vintralume Canal", hosts::vintralume, horizontal},
    {StreamPlatform::YouTube, "YouTube Live", hosts::youtube, horizontal},
    {StreamPlatform::Twitch, "Twitch", hosts::twitch, horizontal},
    {StreamPlatform::Kick, "Kick", hosts::kick, horizontal},
    {StreamPlatform::TikTok, "TikTok Live", hosts::tiktok, portrait},
    {StreamPlatform::Instagram, "Instagram Live", hosts::instagram, portrait},
    {StreamPlatform::Facebook, "Facebook Live", hosts::facebook, horizontal},
    {StreamPlatform::X, "X / Periscope", hosts::x, horizontal},
    {StreamPlatform::CustomRtmp, "RTMP Personalizado", hosts::custom_rtmp, horizontal},
}};
} // namespace

std::span<const DestinationPreset> destination_presets() { return presets; }

// Returns a reference into the static table, so it stays valid for the whole run and needs no
// copy.
const DestinationPreset& destination_preset(StreamPlatform platform)
{
    for (const DestinationPreset& preset : presets)
        if (preset.platform == platform)
            return preset;
    // A platform value without a row gets the custom RTMP preset, so callers need no check.
    return presets.back();
}

// ---- Rows ------------------------------------------------------------------------------------

bool destination_ready(const core::StreamDestination& destination)
{
    return !trim_unicode_whitespace(destination.stream_key).empty();
}

// The result points into the caller's span and lives no longer than that storage.
const core::DestinationStatus* find_destination_status(std::span<const core::DestinationStatus> statuses,
                                                       std::string_view id)
{
    for (const core::DestinationStatus& status : statuses)
        if (status.id == id)
            return &status;
    return nullptr;
}

// A status in progress wins over the stored settings; the enabled flag and the key only shape the
// look of an idle row.
DestinationRowLook destination_row_look(const core::StreamDestination& destination,
                                        const core::DestinationStatus* status)
{
    using Kind = core::DestinationState::Kind;
    if (status) {
        switch (status->state.kind) {
        case Kind::Connecting:
            return {"Conectando...", palette::amber, palette::amber};
        case Kind::Live:
            return {fmt::format("En vivo · {} kbps", status->bitrate_kbps), palette::light_green, palette::green};
        case Kind::Reconnecting:
            return {fmt::format("Reconectando (#{})", status->state.attempt), palette::red, palette::red};
        // Stopped leaves the switch and ends in the same idle look as a row without a status.
        case Kind::Stopped:
            break;
        }
    }
    const Rgba stroke = destination.enabled ? palette::soft_outline : palette::faint_outline;
    if (destination_ready(destination))
        return {"Listo para emitir", palette::light_green, stroke};
    return {"Falta Stream Key", palette::muted_text, stroke};
}

void apply_destination_row_requests(StudioApp& app, const DestinationRowRequests& requests)
{
    auto& destinations = app.config.destinations;
    // The indices were taken while the rows were drawn, so each is checked against the list as it
    // is now, and one past the end is dropped.
    if (requests.key && *requests.key < destinations.size())
        open_destination_editor(app.destination_form, *requests.key, destinations[*requests.key]);
    if (requests.toggle && *requests.toggle < destinations.size()) {
        core::StreamDestination& destination = destinations[*requests.toggle];
        destination.enabled = !destination.enabled;
        save_settings(app);
    }
}

// ---- The editor's operations -----------------------------------------------------------------

void open_new_destination(DestinationForm& form)
{
    const DestinationPreset& youtube = destination_preset(StreamPlatform::YouTube);
    // An empty editing_index is what makes save_destination_form append instead of update.
    form.editing_index.reset();
    form.edited.reset();
    form.label = youtube.label;
    form.platform = youtube.platform;
    form.ingest_url = youtube.ingest_url;
    // Closing keeps the typed texts, so without this the previous destination's key would show up
    // in the new one.
    form.stream_key.clear();
    form.canvas = horizontal;
    form.open = true;
}

void choose_destination_preset(DestinationForm& form, StreamPlatform platform)
{
    // Choosing the current platform again must not overwrite a label or server the user has typed.
    // An unset platform equals no value, so a first choice is applied. The stream key is kept
    // across a change.
    if (form.platform == platform)
        return;
    const DestinationPreset& preset = destination_preset(platform);
    form.platform = preset.platform;
    form.ingest_url = preset.ingest_url;
    form.label = preset.label;
    form.canvas = preset.canvas;
}

// Example: the editor opens on index 1 with id "a", then an insertion at the top moves "a" to 2.
// Index 1 now holds another id, the search finds "a" at 2, and save or delete acts there.
std::optional<size_t> edited_destination_index(const DestinationForm& form, const core::StudioConfig& config)
{
    if (!form.editing_index)
        return std::nullopt;
    const auto& destinations = config.destinations;
    const size_t index = *form.editing_index;
    // An opening that did not say which destination (or a newer opening on another index):
    // the index alone.
    if (!form.edited || form.edited->index != index)
        return index < destinations.size() ? std::optional(index) : std::nullopt;
    const std::string& id = form.edited->id;
    // The remembered position is tried before the search, so it also wins if two entries share an
    // id.
    if (index < destinations.size() && destinations[index].id == id)
        return index;
    const auto found = std::ranges::find(destinations, id, &core::StreamDestination::id);
    if (found == destinations.end())
        return std::nullopt;
    return static_cast<size_t>(found - destinations.begin());
}

// The minimum of two means a delete from the editor leaves at least one destination in the list.
bool destination_delete_offered(const DestinationForm& form, const core::StudioConfig& config)
{
    return form.editing_index.has_value() && config.destinations.size() >= 2;
}

namespace {
std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// "dest-" and the wall clock's milliseconds since the epoch (0 for a clock set before 1970).
std::string new_destination_id(const Clock& clock)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    return fmt::format("dest-{}", std::max<int64_t>(ms, 0));
}
} // namespace

void save_destination_form(StudioApp& app)
{
    DestinationForm& form = app.destination_form;
    // The fallbacks cover a form that no opening has filled yet; they match what
    // open_new_destination sets.
    const StreamPlatform platform = form.platform.value_or(StreamPlatform::YouTube);
    const CanvasOrientation canvas = form.canvas.value_or(horizontal);
    auto& destinations = app.config.destinations;
    if (form.editing_index) {
        // If the destination has gone meanwhile, the typed values are dropped rather than written
        // over another entry or added as a new one; the editor still closes.
        if (const auto index = edited_destination_index(form, app.config)) {
            // The id and the enabled flag are left alone, so statuses looked up by id still match
            // after an edit.
            core::StreamDestination& destination = destinations[*index];
            destination.label = trimmed(form.label);
            destination.platform = platform;
            destination.ingest_url = trimmed(form.ingest_url);
            destination.stream_key = trimmed(form.stream_key);
            destination.canvas = canvas;
        }
    } else {
        core::StreamDestination destination;
        destination.id = new_destination_id(*app.services.clock);
        destination.label = trimmed(form.label);
        // A label of nothing but whitespace is empty after trimming, and a new destination then
        // takes its platform's preset name.
        if (destination.label.empty())
            destination.label = destination_preset(platform).label;
        destination.platform = platform;
        destination.ingest_url = trimmed(form.ingest_url);
        destination.stream_key = trimmed(form.stream_key);
        destination.canvas = canvas;
        destination.enabled = false; // takes no part in going live until ticked
        destinations.push_back(std::move(destination));
    }
    save_settings(app);
    // Closing comes last because it drops form.edited, which the index lookup above depends on.
    close_destination_editor(form);
}

void delete_edited_destination(StudioApp& app)
{
    DestinationForm& form = app.destination_form;
    const auto index = edited_destination_index(form, app.config);
    // Both checks are needed: the index shows that the destination still exists, the offer that it
    // is not the only one left.
    if (index && destination_delete_offered(form, app.config)) {
        auto& destinations = app.config.destinations;
        destinations.erase(destinations.begin() + static_cast<std::ptrdiff_t>(*index));
        save_settings(app);
    }
    close_destination_editor(form);
}

void close_destination_editor(DestinationForm& form)
{
    // editing_index keeps its value; only the id is dropped. Until the next opening,
    // edited_destination_index would go by the index alone.
    form.open = false;
    form.edited.reset();
}

} // namespace vl::app
