#pragma once
// The channel sign-in window's state, the form's submit, the worker and the per-frame result
// step: a worker signs in to the content service and the answer becomes the companion-channel
// destination.

#include "app/frame_ui.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "core/vintralume_client.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What a sign-in reaches outside the window: the service and a thread to ask it on.
struct CmsConnectServices {
    using Login = std::function<Result<core::CmsChannel>(std::string_view email, std::string_view password)>;
    Login login;
    // Starts `body` on its own detached thread; an error when no thread could start.
    std::function<Status(std::function<void()> body)> spawn;

    // The built-in service through its HTTPS client, on an unnamed detached thread.
    static CmsConnectServices system();
};

inline constexpr const char* cms_connect_title = "Conectar canal Vintralume (1 clic)";
inline constexpr const char* cms_missing_fields_message = "Completa tu correo y contraseña del CMS.";
inline constexpr const char* cms_cancelled_message = "Conexion cancelada inesperadamente.";

// The sidebar button: a fresh password, no message, no request under way, shown.
void open_cms_connect(CmsConnectState& state);
// "Cancelar" and the window's close button: hidden, not connecting, result dropped, the password
// wiped from memory.
void close_cms_connect(CmsConnectState& state);

// "Conectar mi canal" or Enter in the password field: checks the fields and starts one worker.
void submit_cms_connect(CmsConnectState& state, const CmsConnectServices& services);

// Enter submits when the password field lost the keyboard in this frame and an Enter key press
// (the keypad's too) is among the frame's key presses; nothing happens while connecting.
void cms_connect_keyboard_submit(CmsConnectState& state, const CmsConnectServices& services,
                                 bool password_lost_focus, std::span<const KeyPress> presses);

// The worker's body: signs in and sends the channel or the error's outermost message.
void cms_connect_worker(OneShotSender<CmsConnectResult> sender, std::string email, std::string password,
                        const CmsConnectServices::Login& login);

// Per-frame step: takes at most one result and applies it.
void handle_cms_connect_result(StudioApp& app);

// Overwrites the text's bytes before emptying it (a password must not linger in freed memory).
void wipe_text(std::string& text);

} // namespace vl::app
