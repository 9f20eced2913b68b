#pragma once
// The destination list and its editor: the rows' looks, the row requests, the nine presets and
// the edits the editor makes to the settings' destination list.
//
// Index: the editor's state · presets · rows · the editor's operations.

#include "app/palette.hpp"
#include "core/config.hpp"
#include "core/multistream.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::app {

struct StudioApp;

// ---- The editor's state ----------------------------------------------------------------------

// The destination being edited, as it was when the editor opened on it: the list can shift
// under an open editor (a sign-in inserts at the top), so the id says which one it is.
struct EditedDestination {
    size_t index = 0;
    std::string id;
};

struct DestinationForm {
    std::optional<size_t> editing_index;
    std::string label;
    std::string ingest_url;
    std::string stream_key;
    bool open = false;
    // No choice until the editor first opens; every way of opening sets both.
    std::optional<core::CanvasOrientation> canvas;
    std::optional<core::StreamPlatform> platform;
    // Set by every opening on a stored destination; dropped whenever the editor closes.
    std::optional<EditedDestination> edited;
};

inline constexpr const char* destination_editor_add_title = "Agregar destino RTMP";
inline constexpr const char* destination_editor_edit_title = "Editar destino RTMP";

// ---- Presets ---------------------------------------------------------------------------------

struct DestinationPreset {
    core::StreamPlatform platform;
    const char* label;
    const char* ingest_url;
    core::CanvasOrientation canvas; // set when the preset is chosen
};

// The nine presets in the platforms' declared order (the combo box's order).
std::span<const DestinationPreset> destination_presets();
const DestinationPreset& destination_preset(core::StreamPlatform platform);

// ---- Rows ------------------------------------------------------------------------------------

// The trimmed stream key is not empty (the server is judged when going live).
bool destination_ready(const core::StreamDestination& destination);

// The first status with the destination's id, none when no entry matches.
const core::DestinationStatus* find_destination_status(std::span<const core::DestinationStatus> statuses,
                                                       std::string_view id);

struct DestinationRowLook {
    std::string status_line;
    Rgba status_color;
    Rgba stroke;
};
DestinationRowLook destination_row_look(const core::StreamDestination& destination,
                                        const core::DestinationStatus* status);

// What the rows asked for this frame (at most one click arrives per frame).
struct DestinationRowRequests {
    std::optional<size_t> toggle;
    std::optional<size_t> key;
};
// After the rows: "Clave" opens the editor on its destination, a toggled checkbox flips and saves.
void apply_destination_row_requests(StudioApp& app, const DestinationRowRequests& requests);

// ---- The editor's operations -----------------------------------------------------------------

// "+ Agregar": a new destination on the YouTube preset, with an empty key.
void open_new_destination(DestinationForm& form);

// A preset chosen in the combo box; the current one again changes nothing.
void choose_destination_preset(DestinationForm& form, core::StreamPlatform platform);

// "Eliminar" is offered while editing a stored destination of a list of at least two.
bool destination_delete_offered(const DestinationForm& form, const core::StudioConfig& config);

// "Guardar destino": updates or appends, saves, closes.
void save_destination_form(StudioApp& app);
// "Eliminar": removes the edited destination (saved) and closes in every case.
void delete_edited_destination(StudioApp& app);
// "Cancelar" and the editor's own close button: hidden, the typed texts kept for the next opening.
void close_destination_editor(DestinationForm& form);

// The index the editor's save or delete acts on: the form's index while it still holds the
// destination the editor opened on, else that destination wherever it went; none when it is gone
// or the index lies outside the list.
std::optional<size_t> edited_destination_index(const DestinationForm& form, const core::StudioConfig& config);

} // namespace vl::app
