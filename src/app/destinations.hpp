#pragma once
// The destination list and its editor: the editor's state and the edits it makes to the
// settings' destination list.

#include "core/config.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace vl::app {

struct DestinationForm {
    std::optional<size_t> editing_index;
    std::string label;
    std::string ingest_url;
    std::string stream_key;
    bool open = false;
    // No choice until the editor first opens; every way of opening sets both.
    std::optional<core::CanvasOrientation> canvas;
    std::optional<core::StreamPlatform> platform;
};

inline constexpr const char* destination_editor_add_title = "Agregar destino RTMP";
inline constexpr const char* destination_editor_edit_title = "Editar destino RTMP";

// The editor's own close button: hidden, the typed texts kept for the next opening.
void close_destination_editor(DestinationForm& form);

} // namespace vl::app
