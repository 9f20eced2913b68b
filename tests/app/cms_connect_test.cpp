// The channel sign-in: the form's checks with a counting launcher, the result step with a fake
// sign-in, and the whole request against the in-process TLS server with its own CA.
#include "app/cms_connect.hpp"
#include "app/destinations.hpp"
#include "app/studio_app.hpp"
#include "fake_frame_ui.hpp"
#include "studio_fixture.hpp"

#include "support/eventually.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace vl::app {
namespace {

using core::CanvasOrientation;
using core::CmsChannel;
using core::StreamDestination;
using core::StreamPlatform;
using namespace std::chrono_literals;

// Two answers for the same slug and e-mail. Name, ingest address and key differ, so a second
// sign-in that updates the destination can be told from one that leaves it alone.
const CmsChannel channel_a {"Canal Ana", "ana", "rtmps://ingest.example/live", "clave-a", "ana@ejemplo.es"};
const CmsChannel channel_b {"Canal Ana 2", "ana", "rtmps://ingest2.example/live", "clave-b", "ana@ejemplo.es"};

// A launcher that keeps the bodies it is given (or refuses them) and a sign-in that answers from
// a script, recording what it was asked.
struct Launcher {
    // Workers that were started but have not run. Holding them here lets a test act between the
    // submit and the moment the result arrives.
    std::deque<std::function<void()>> bodies;
    // When set, spawn fails and the body it was given is dropped without running.
    bool refuse = false;
    std::vector<std::pair<std::string, std::string>> logins;
    // One answer is consumed per sign-in, so a test must queue it before run_next unless
    // login_throws is set; taking the front of an empty deque is undefined.
    std::deque<Result<CmsChannel>> answers;
    bool login_throws = false;

    // The lambdas capture this, so the launcher must outlive the app that holds them and stay at
    // the same address. Assigning a fresh Launcher over it keeps the address and resets the
    // script.
    CmsConnectServices services()
    {
        CmsConnectServices s;
        s.login = [this](std::string_view email, std::string_view password) -> Result<CmsChannel> {
            // Recorded before the throw, so a sign-in that fails this way still counts as asked.
            logins.emplace_back(email, password);
            if (login_throws)
                throw std::runtime_error("fallo interno");
            Result<CmsChannel> answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        };
        s.spawn = [this](std::function<void()> body) -> Status {
            if (refuse)
                return fail("No se pudo iniciar el hilo ");
            bodies.push_back(std::move(body));
            return {};
        };
        return s;
    }
    // Runs the oldest started worker to its end.
    void run_next()
    {
        // The body leaves the queue before it runs, so the queue already shows what is still
        // waiting.
        auto body = std::move(bodies.front());
        bodies.pop_front();
        body();
    }
};

// Wires a StudioApp to the scripted launcher and replaces saving with a recorder. A full sign-in
// takes three steps: connect() submits, run_next() plays the worker, and
// handle_cms_connect_result() applies the outcome as the app would.
struct CmsConnectFixture : testing::Test {
    CmsConnectFixture()
    {
        app = fixture.make_app();
        app->services.cms_connect = launcher.services();
        // Stores a copy of the destinations at each save, so a test can check how often the app
        // saved and what the list held at that moment.
        app->services.save_config = [this](const core::StudioConfig& config) -> Status {
            saved.push_back(config.destinations);
            return {};
        };
    }
    CmsConnectState& state() { return app->cms_connect; }
    std::vector<StreamDestination>& list() { return app->config.destinations; }
    // Fills the form and submits it through the same function the window uses. The defaults are
    // valid input, so a bare connect() is expected to start a worker.
    void connect(std::string email = "ana@ejemplo.es", std::string password = "secreta")
    {
        state().email = std::move(email);
        state().password = std::move(password);
        submit_cms_connect(state(), app->services.cms_connect);
    }

    test::StudioFixture fixture;
    // Declared before app, and so destroyed after it, because the app's services point back here.
    Launcher launcher;
    std::unique_ptr<StudioApp> app;
    std::vector<std::vector<StreamDestination>> saved;
};

TEST_F(CmsConnectFixture, EmptyFieldsStartNoWorker)
{
    open_cms_connect(state());
    // An e-mail made of white space counts as empty, since it is trimmed before the check.
    const std::pair<std::string, std::string> refused[] = {{"", "x"}, {" \t ", "x"}, {"ana@ejemplo.es", ""}};
    for (const auto& [email, password] : refused) {
        connect(email, password);
        EXPECT_EQ(state().message, "Completa tu correo y contraseña del CMS.") << email;
        EXPECT_FALSE(state().connecting);
        EXPECT_FALSE(state().result_receiver);
    }
    EXPECT_TRUE(launcher.bodies.empty());

    // The e-mail is trimmed, the password sent as typed, spaces and all.
    launcher.answers.push_back(fail("x"));
    connect("  ana@ejemplo.es \n", "   ");
    EXPECT_TRUE(state().connecting);
    EXPECT_FALSE(state().message);
    ASSERT_EQ(launcher.bodies.size(), 1u);
    launcher.run_next();
    ASSERT_EQ(launcher.logins.size(), 1u);
    EXPECT_EQ(launcher.logins[0], (std::pair<std::string, std::string> {"ana@ejemplo.es", "   "}));

    // A second submit while connecting starts nothing.
    connect();
    // The first worker has run, but its result was not handled, so the state is still connecting.
    // run_next emptied the queue, so anything in it now would be a second worker.
    EXPECT_TRUE(launcher.bodies.empty());
}

// Enter submits when it arrives as the password field loses focus, whether or not other keys come
// with it. Focus loss alone, Enter alone, or a sign-in already under way must start nothing. The
// bodies are counted and not run, so no answers are queued.
TEST_F(CmsConnectFixture, EnterInThePasswordFieldConnects)
{
    struct Case {
        const char* what;
        bool lost_focus;
        std::vector<KeyPress> presses;
        bool connecting_before;
        size_t started;
    };
    const Case cases[] = {
        {"Enter as the password field lets go", true, {{Key::Enter, false}}, false, 1},
        {"Enter among other keys", true, {{Key::Other, false}, {Key::Enter, true}}, false, 1},
        {"the field let go without Enter", true, {{Key::Other, false}}, false, 0},
        {"Enter while another field holds the keyboard", false, {{Key::Enter, false}}, false, 0},
        {"Enter while connecting", true, {{Key::Enter, false}}, true, 0},
    };
    for (const Case& c : cases) {
        // The state and launcher are shared by the cases, so workers left by the previous one must
        // go before counting.
        launcher.bodies.clear();
        open_cms_connect(state());
        state().email = "ana@ejemplo.es";
        state().password = "secreta";
        // Set after open_cms_connect, which ends any connecting state; the other order would lose
        // the value.
        state().connecting = c.connecting_before;
        cms_connect_keyboard_submit(state(), app->services.cms_connect, c.lost_focus, c.presses);
        EXPECT_EQ(launcher.bodies.size(), c.started) << c.what;
    }
}

TEST_F(CmsConnectFixture, ASuccessInsertsTheChannelAtTheTop)
{
    // A destination of another platform must survive and move down to index 1.
    list() = {{"yt", "YouTube", StreamPlatform::YouTube, "rtmp://yt/", "k", CanvasOrientation::Horizontal16x9, false}};
    // A leftover recording path in the notice, to prove that the sign-in's notice clears it.
    app->notice.saved_recording_path = "/videos/vintralume-1.mp4";
    open_cms_connect(state());
    launcher.answers.push_back(channel_a);
    connect();
    launcher.run_next();
    handle_cms_connect_result(*app);

    ASSERT_EQ(list().size(), 2u);
    EXPECT_EQ(list()[0], (StreamDestination {"dest-vintralume", "Canal Ana", StreamPlatform::VintraLume,
                                             "rtmps://ingest.example/live", "clave-a", CanvasOrientation::Horizontal16x9,
                                             true}));
    EXPECT_EQ(list()[1].id, "yt");
    ASSERT_EQ(saved.size(), 1u);
    // The saved copy equals the final list, so the save happened after the insertion.
    EXPECT_EQ(saved[0], list());
    EXPECT_FALSE(state().open);
    EXPECT_FALSE(state().connecting);
    EXPECT_FALSE(state().result_receiver);
    // The password is wiped on success, while the e-mail is kept for the next opening.
    EXPECT_EQ(state().password, "");
    EXPECT_EQ(app->notice.text, "Canal Vintralume conectado en 1 clic: Canal Ana");
    EXPECT_EQ(app->notice.color, notice_color::success);
    EXPECT_FALSE(app->notice.saved_recording_path);

    // Reopening keeps the e-mail and offers an empty password.
    open_cms_connect(state());
    EXPECT_EQ(state().email, "ana@ejemplo.es");
    EXPECT_EQ(state().password, "");
    EXPECT_FALSE(state().message);
}

TEST_F(CmsConnectFixture, ASuccessUpdatesTheFirstCompanionChannelInPlace)
{
    // Two companion channels follow a foreign one. The first, "mio", must take the new name,
    // address and key, turn from vertical to horizontal and have its last flag set, while keeping
    // its id and position. The second must not change.
    list() = {
        {"yt", "YouTube", StreamPlatform::YouTube, "rtmp://yt/", "k", CanvasOrientation::Horizontal16x9, true},
        {"mio", "Viejo", StreamPlatform::VintraLume, "rtmps://viejo/", "vieja", CanvasOrientation::Vertical9x16, false},
        {"otro", "Otro", StreamPlatform::VintraLume, "rtmps://otro/", "otra", CanvasOrientation::Vertical9x16, false},
    };
    // A copy, since a reference would follow any change and the comparison below could not fail.
    const StreamDestination untouched = list()[2];
    // The first round overwrites "mio" with channel_a and the second with channel_b, so the
    // expected values are those of channel_b and two saves are recorded.
    for (const CmsChannel& channel : {channel_a, channel_b}) {
        open_cms_connect(state());
        launcher.answers.push_back(channel);
        connect();
        launcher.run_next();
        handle_cms_connect_result(*app);
    }
    ASSERT_EQ(list().size(), 3u); // signing in twice leaves one
    EXPECT_EQ(list()[1], (StreamDestination {"mio", "Canal Ana 2", StreamPlatform::VintraLume,
                                             "rtmps://ingest2.example/live", "clave-b",
                                             CanvasOrientation::Horizontal16x9, true}));
    EXPECT_EQ(list()[2], untouched);
    EXPECT_EQ(saved.size(), 2u);
}

// Three ways to fail: an error from the sign-in, an exception in the worker and a thread that does
// not start. In each one the window stays open with a message, the typed fields are kept for
// another try, and the destinations are neither changed nor saved.
TEST_F(CmsConnectFixture, FailuresStayInTheWindowWithTheirMessage)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"an error: its outermost message",
         [&] {
             // The inner cause must not reach the window; the message shown is the context wrapped
             // around it.
             launcher.answers.push_back(
                 fail(Error("causa interna").context("Tu cuenta no tiene un canal asignado en Vintralume.")));
         },
         "Tu cuenta no tiene un canal asignado en Vintralume."},
        {"a worker that throws", [&] { launcher.login_throws = true; }, "Conexion cancelada inesperadamente."},
        {"a thread that cannot start", [&] { launcher.refuse = true; }, "Conexion cancelada inesperadamente."},
    };
    for (const Case& c : cases) {
        // Clears the script and flags of the previous case, so a refusal or throw does not carry
        // over.
        launcher = Launcher {};
        app->services.cms_connect = launcher.services();
        const auto before = list();
        open_cms_connect(state());
        c.arrange();
        connect("ana@ejemplo.es", "mala");
        // With a refused thread the queue is empty and the loop does nothing; the result step must
        // then report the failure by itself.
        while (!launcher.bodies.empty())
            launcher.run_next();
        handle_cms_connect_result(*app);
        EXPECT_TRUE(state().open) << c.what;
        EXPECT_FALSE(state().connecting) << c.what;
        EXPECT_FALSE(state().result_receiver) << c.what;
        EXPECT_EQ(state().message, c.message) << c.what;
        EXPECT_EQ(state().email, "ana@ejemplo.es") << c.what;
        EXPECT_EQ(state().password, "mala") << c.what;
        EXPECT_EQ(list(), before) << c.what;
        EXPECT_TRUE(saved.empty()) << c.what;
    }
    // The next attempt clears the message as it starts.
    launcher = Launcher {};
    app->services.cms_connect = launcher.services();
    // The state still carries the last case's message. The worker is left waiting, so the cleared
    // message comes from the submit and not from a result.
    connect();
    EXPECT_FALSE(state().message);
    EXPECT_TRUE(state().connecting);
}

// Leaving the window does not stop a worker that has started, so its answer can come at any time
// afterwards. Each way of leaving must detach that answer: no destination, notice or message may
// come from it, even when the window is open again.
TEST_F(CmsConnectFixture, ALateResultIsIgnored)
{
    const std::function<void()> leave_ways[] = {
        [&] { close_cms_connect(state()); },                            // "Cancelar" or the close button
        [&] { open_cms_connect(state()); },                             // the sidebar button again
        [&] { close_cms_connect(state()); open_cms_connect(state()); }, // closed, then reopened
    };
    for (const auto& leave : leave_ways) {
        const auto before = list();
        // Cleared each round, so a notice seen below can come from this round alone.
        app->notice.text.reset();
        open_cms_connect(state());
        launcher.answers.push_back(channel_a);
        connect();
        leave();
        EXPECT_FALSE(state().connecting);
        EXPECT_EQ(state().password, "");
        // The worker succeeds here, after the window was left, which is the late result under
        // test.
        launcher.run_next();
        // Runs a whole app frame instead of calling the result step directly. The temporary UI
        // lives until the end of this statement, long enough for the update.
        app->update(*std::make_unique<test::FakeFrameUi>());
        EXPECT_EQ(list(), before);
        EXPECT_FALSE(app->notice.text);
        EXPECT_FALSE(state().message);
    }
}

// The result step runs on the UI's path and must return at once when there is no answer. It also
// has to keep the receiver, or the answer that comes later would be lost.
TEST_F(CmsConnectFixture, TheResultIsReadWithoutWaiting)
{
    open_cms_connect(state());
    launcher.answers.push_back(channel_a);
    connect();
    handle_cms_connect_result(*app); // the worker has not run: nothing happens
    EXPECT_TRUE(state().connecting);
    EXPECT_TRUE(state().result_receiver);
    launcher.run_next();
    handle_cms_connect_result(*app);
    EXPECT_FALSE(state().open);
}

// The editor open on the second destination while a sign-in inserts at the top: its save and its
// delete still reach the destination it opened on.
TEST_F(CmsConnectFixture, ASignInUnderAnOpenEditorShiftsNothingItEdits)
{
    // The list starts as YouTube at 0 and TikTok at 1, with the editor on index 1. The sign-in
    // inserts at 0, which moves TikTok to 2 and leaves YouTube at 1. An editor that trusted its
    // old index would then save to or delete YouTube. Both actions are tried, each on a rebuilt
    // list.
    for (const bool remove : {false, true}) {
        list() = core::default_destinations();
        list().erase(list().begin()); // no companion channel: the sign-in inserts at 0
        // A request on row 1's key opens the editor there, as the assertion below confirms.
        apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
        ASSERT_EQ(app->destination_form.editing_index, 1u);
        open_cms_connect(state());
        launcher.answers.push_back(channel_a);
        connect();
        launcher.run_next();
        handle_cms_connect_result(*app);
        ASSERT_EQ(list()[0].id, "dest-vintralume");
        if (remove) {
            delete_edited_destination(*app);
            // TikTok, the edited destination, is gone; the channel and YouTube remain.
            ASSERT_EQ(list().size(), 2u);
            EXPECT_EQ(list()[0].id, "dest-vintralume");
            EXPECT_EQ(list()[1].id, "dest-youtube");
        } else {
            app->destination_form.stream_key = "clave-tiktok";
            save_destination_form(*app);
            EXPECT_EQ(list()[2].id, "dest-tiktok");
            EXPECT_EQ(list()[2].stream_key, "clave-tiktok");
            EXPECT_EQ(list()[1].stream_key, "");
            EXPECT_EQ(list()[0].stream_key, "clave-a");
        }
    }
}

TEST(CmsConnectTls, SignsInAgainstTheServerOnADetachedWorker)
{
    test::TestCa ca;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
        R"({"user":{"email":"ana@ejemplo.es"},"tenant":{"nombre":"Canal Ñandú","slug":"ana",)"
        R"("branding":{"rtmp_url":"rtmps://ingest.example/live","stream_key":"clave-1"}}})";
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                                R"({"error":"credenciales"})";
    // The certificate is issued for the loopback address that base_url uses. The scripts are
    // served in order, one per connection: the first sign-in is refused with 401, the second
    // succeeds.
    test::TlsServer server(ca.issue({"127.0.0.1"}), {test::reply_script(refusal), test::reply_script(answer)});

    core::CmsClientSettings settings;
    settings.base_url = "https://127.0.0.1:" + std::to_string(server.port());
    // The client is given the test's own CA, without which it would have no reason to accept this
    // certificate.
    settings.trust_store = core::net::TrustStore::from_pem(ca.cert_pem());
    settings.connect_timeout = 5s;
    settings.receive_timeout = 5s;
    CmsConnectServices services = CmsConnectServices::system(); // the real detached thread
    // Just the sign-in is replaced, to hand it the test's settings; they are captured by value, so
    // the detached worker does not depend on this function's locals.
    services.login = [settings](std::string_view email, std::string_view password) {
        return core::cms_login(settings, email, password);
    };

    test::StudioFixture fixture;
    fixture.config.destinations = {};
    auto app = fixture.make_app();
    app->services.cms_connect = services;
    CmsConnectState& state = app->cms_connect;

    open_cms_connect(state);
    state.email = " ana@ejemplo.es ";
    state.password = "contraseña";
    submit_cms_connect(state, app->services.cms_connect);
    // The worker runs on a real thread, so the result step is polled, much as frames would do it,
    // until it has taken the answer and cleared connecting.
    ASSERT_TRUE(test::eventually([&] {
        handle_cms_connect_result(*app);
        return !state.connecting;
    }));
    // The exact wording of the refusal is not checked, just that there is some text and the window
    // stays open.
    ASSERT_TRUE(state.message);
    EXPECT_FALSE(state.message->empty());
    EXPECT_TRUE(state.open);

    // Submits again without retyping: a failure keeps the e-mail and password in the state.
    submit_cms_connect(state, app->services.cms_connect);
    ASSERT_TRUE(test::eventually([&] {
        handle_cms_connect_result(*app);
        return !state.connecting;
    }));
    EXPECT_FALSE(state.message) << *state.message;
    EXPECT_FALSE(state.open);
    ASSERT_EQ(app->config.destinations.size(), 1u);
    // Follows the JSON answer into the destination: nombre becomes the name, rtmp_url the address
    // and stream_key the key. The non-ASCII name checks that UTF-8 survives the trip.
    EXPECT_EQ(app->config.destinations[0],
              (StreamDestination {"dest-vintralume", "Canal Ñandú", StreamPlatform::VintraLume,
                                  "rtmps://ingest.example/live", "clave-1", CanvasOrientation::Horizontal16x9, true}));
    EXPECT_EQ(app->notice.text, "Canal Vintralume conectado en 1 clic: Canal Ñandú");

    // The server is stopped before its record is read, so the two sign-ins are complete in it.
    server.stop();
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_NE(connections[1].received.find("POST /api/v1/auth/login HTTP/1.1\r\n"), std::string::npos);
    // The e-mail was typed with a space on either side and is sent without them, while the
    // password goes out as typed, in plain UTF-8 and not as an escape sequence.
    EXPECT_NE(connections[1].received.find(R"({"email":"ana@ejemplo.es","password":"contraseña"})"),
              std::string::npos);
}

} // namespace
} // namespace vl::app
