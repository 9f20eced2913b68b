// Index: services · opening and closing · submit and worker · the result step.

#include "app/cms_connect.hpp"

#include "app/studio_app.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

#include <algorithm>
#include <memory>

namespace vl::app {

// ---- Services --------------------------------------------------------------------------------

CmsConnectServices CmsConnectServices::system()
{
    CmsConnectServices services;
    // Captures nothing and builds its settings on each call, so the copy of this function that a
    // worker holds depends on no window state.
    services.login = [](std::string_view email, std::string_view password) {
        return core::cms_login(core::CmsClientSettings {}, email, password);
    };
    services.spawn = [](std::function<void()> body) { return try_spawn_detached("", std::move(body)); };
    return services;
}

// The loop runs to the capacity, not the size: a password shortened from 12 characters to 3 can
// still have old characters behind its end. Writing through a volatile pointer keeps the compiler
// from dropping the stores as dead ones.
void wipe_text(std::string& text)
{
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.capacity(); ++i)
        bytes[i] = 0;
    text.clear();
}

// ---- Opening and closing ---------------------------------------------------------------------

void open_cms_connect(CmsConnectState& state)
{
    // The email is left as it was, so a reopened window still shows it.
    wipe_text(state.password);
    state.message.reset();
    state.connecting = false;
    state.result_receiver.reset(); // a result still on its way is discarded
    state.open = true;
}

// The worker is not stopped. Without a receiver handle_cms_connect_result returns at once, so a
// late answer changes neither the window nor the destinations.
void close_cms_connect(CmsConnectState& state)
{
    state.open = false;
    state.connecting = false;
    state.result_receiver.reset();
    wipe_text(state.password);
}

// ---- Submit and worker -----------------------------------------------------------------------

void submit_cms_connect(CmsConnectState& state, const CmsConnectServices& services)
{
    // A second submit would replace result_receiver and lose the answer of the worker already
    // running.
    if (state.connecting)
        return;
    // An email of nothing but whitespace counts as missing. The password is passed on as typed,
    // since spaces may belong to it.
    const std::string email(trim_unicode_whitespace(state.email));
    if (email.empty() || state.password.empty()) {
        state.message = cms_missing_fields_message;
        return;
    }
    // Set before the thread is asked for. The result step clears it again for a success, an error
    // and a closed channel alike, so a failed spawn cannot leave the form stuck.
    state.connecting = true;
    state.message.reset();
    auto [sender, receiver] = make_oneshot<CmsConnectResult>();
    state.result_receiver = std::move(receiver);
    // The body owns the sender: a thread that cannot start, or a body that ends without
    // sending, closes the channel, and the result step reads that as a cancelled connection.
    auto owned_sender = std::make_shared<OneShotSender<CmsConnectResult>>(std::move(sender));
    // std::function needs a copyable callable, which the shared pointer provides whatever the
    // sender allows. Email, password and login are copies, so the worker does not touch the
    // window's state while the user edits or closes it. The body moves its sender and password
    // out, so it can run once.
    auto body = [owned_sender, email, password = state.password, login = services.login]() mutable {
        cms_connect_worker(std::move(*owned_sender), std::move(email), std::move(password), login);
    };
    (void)services.spawn(std::move(body)); // a failure shows through the closed channel
}

// Neither sign is enough alone: a click elsewhere also takes the focus away, and Enter may have
// been pressed in another field.
void cms_connect_keyboard_submit(CmsConnectState& state, const CmsConnectServices& services,
                                 bool password_lost_focus, std::span<const KeyPress> presses)
{
    if (!password_lost_focus || state.connecting)
        return;
    if (std::ranges::any_of(presses, [](const KeyPress& press) { return press.key == Key::Enter; }))
        submit_cms_connect(state, services);
}

void cms_connect_worker(OneShotSender<CmsConnectResult> sender, std::string email, std::string password,
                        const CmsConnectServices::Login& login)
{
    // Login is a caller-supplied function and may throw. Catching here keeps the exception inside
    // the thread and lets this password copy be wiped on that path too.
    try {
        Result<core::CmsChannel> channel = login(email, password);
        // Login received a view of this string, so the wipe has to wait until it returns.
        wipe_text(password);
        if (channel)
            std::move(sender).send(std::move(*channel));
        else
            std::move(sender).send(channel.error().outermost()); // the outermost message alone
    } catch (...) {
        // Nothing is sent: the sender's end closes and the window reports the cancelled connection.
        wipe_text(password);
    }
}

// ---- The result step -------------------------------------------------------------------------

namespace {

void apply_channel(StudioApp& app, const core::CmsChannel& channel)
{
    auto& destinations = app.config.destinations;
    // Matched by platform, not by id, so a destination the user added under another id is updated
    // in place and keeps its id and position.
    const auto found = std::ranges::find(destinations, core::StreamPlatform::VintraLume, &core::StreamDestination::platform);
    if (found != destinations.end()) {
        found->label = channel.name;
        found->ingest_url = channel.rtmp_url;
        found->stream_key = channel.stream_key;
        found->canvas = core::CanvasOrientation::Horizontal16x9;
        found->enabled = true;
    } else {
        core::StreamDestination destination;
        destination.id = "dest-vintralume";
        destination.label = channel.name;
        destination.platform = core::StreamPlatform::VintraLume;
        destination.ingest_url = channel.rtmp_url;
        destination.stream_key = channel.stream_key;
        destination.canvas = core::CanvasOrientation::Horizontal16x9;
        destination.enabled = true;
        destinations.insert(destinations.begin(), std::move(destination));
    }
    save_settings(app);
}

} // namespace

void handle_cms_connect_result(StudioApp& app)
{
    CmsConnectState& state = app.cms_connect;
    if (!state.result_receiver)
        return;
    OneShotPoll<CmsConnectResult> poll = state.result_receiver->try_receive();
    // Nothing is changed while the worker is busy; the next frame asks again.
    if (poll.status == OneShotStatus::Pending)
        return;
    // From here the attempt is over, whatever its outcome, and dropping the receiver makes sure it
    // is handled once.
    state.connecting = false;
    state.result_receiver.reset();
    if (poll.status == OneShotStatus::Closed || !poll.value) {
        state.message = cms_cancelled_message;
        return;
    }
    // The window stays open with both fields filled, so the user can correct one and submit again.
    if (const std::string* error = std::get_if<std::string>(&*poll.value)) {
        state.message = *error;
        return;
    }
    const core::CmsChannel& channel = std::get<core::CmsChannel>(*poll.value);
    // The form's own copy is kept until a sign-in succeeds or the window is closed or reopened;
    // the worker wiped only its own.
    wipe_text(state.password);
    apply_channel(app, channel);
    state.open = false;
    show_notice(app, NoticeKind::Success, "Canal Vintralume conectado en 1 clic: " + channel.name);
    // A sign-in has no recording behind it, so its notice must not carry the path of one.
    app.notice.saved_recording_path.reset();
}

} // namespace vl::app
