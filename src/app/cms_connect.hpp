#pragma once
// The channel sign-in window's state and the per-frame result step: a worker signs in to the
// content service and the answer becomes the companion-channel destination.

#include "base/oneshot.hpp"
#include "core/vintralume_client.hpp"

#include <optional>
#include <string>
#include <variant>

namespace vl::app {

struct StudioApp;

// A signed-in channel, or the outermost message of the error.
using CmsConnectResult = std::variant<core::CmsChannel, std::string>;

struct CmsConnectState {
    bool open = false;
    std::string email;
    std::string password;
    bool connecting = false;
    std::optional<std::string> message;
    std::optional<OneShotReceiver<CmsConnectResult>> result_receiver;
};

inline constexpr const char* cms_connect_title = "Conectar canal Vintralume (1 clic)";

// The sidebar button: a fresh password, no message, no request under way, shown.
void open_cms_connect(CmsConnectState& state);
// The window's close button (like "Cancelar"): hidden, not connecting, result dropped.
void close_cms_connect(CmsConnectState& state);
// Per-frame step: takes at most one result and applies it.
void handle_cms_connect_result(StudioApp& app);

} // namespace vl::app
