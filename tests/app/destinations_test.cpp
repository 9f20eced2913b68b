// The destination rows' looks and requests, the editor's operations, and the editor kept on its
// destination when the list shifts under it.
#include "app/destinations.hpp"
#include "app/studio_app.hpp"
#include "core/config_file.hpp"
#include "core/ingest_hosts.hpp"
#include "platform/data_protection.hpp"
#include "studio_fixture.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vl::app {
namespace {

using core::CanvasOrientation;
using core::DestinationState;
using core::StreamDestination;
using core::StreamPlatform;
using Kind = DestinationState::Kind;

// Only the id, key and enabled flag vary; the rest is fixed, so tests can compare whole
// destinations. The values follow the order of the struct's members.
StreamDestination destination(std::string id, std::string key = "", bool enabled = true)
{
    return {std::move(id), "Destino", StreamPlatform::YouTube, core::ingest_hosts::youtube, std::move(key),
            CanvasOrientation::Horizontal16x9, enabled};
}

// The bitrate comes before the attempt, so a reconnecting status passes 0 first: (id,
// Reconnecting, 0, 3) is the third attempt.
core::DestinationStatus status(std::string id, Kind kind, uint32_t kbps = 0, uint32_t attempt = 0)
{
    core::DestinationStatus s;
    s.id = std::move(id);
    s.state.kind = kind;
    s.state.attempt = attempt;
    s.bitrate_kbps = kbps;
    return s;
}

TEST(DestinationRows, StatusLineTextColourAndStroke)
{
    struct Case {
        const char* what;
        StreamDestination destination;
        // Empty means that nothing was reported for the destination; the loop then passes a null
        // pointer.
        std::optional<core::DestinationStatus> status;
        std::string line;
        Rgba text;
        Rgba stroke;
    };
    // The two idle strokes differ only in their last component: 56 for an enabled destination, 30
    // for a disabled one.
    const Rgba soft {242, 239, 232, 56};
    const Rgba faint {242, 239, 232, 30};
    // A connecting, live or reconnecting state decides the whole look, even for a row that is
    // disabled or has no key. Stopped and no status both fall back to the key for the text and to
    // the enabled flag for the stroke. " k " counts as a key, while " \t " counts as none.
    const Case cases[] = {
        {"connecting", destination("a"), status("a", Kind::Connecting), "Conectando...", palette::amber, palette::amber},
        {"live, disabled", destination("a", "", false), status("a", Kind::Live, 2480), "En vivo · 2480 kbps",
         palette::light_green, palette::green},
        {"reconnecting", destination("a", "k"), status("a", Kind::Reconnecting, 0, 3), "Reconectando (#3)", palette::red,
         palette::red},
        {"stopped, ready, enabled", destination("a", "k"), status("a", Kind::Stopped), "Listo para emitir",
         palette::light_green, soft},
        {"no status, ready, disabled", destination("a", " k ", false), std::nullopt, "Listo para emitir",
         palette::light_green, faint},
        {"no status, key of spaces, enabled", destination("a", " \t "), std::nullopt, "Falta Stream Key",
         palette::muted_text, soft},
        {"no status, no key, disabled", destination("a", "", false), std::nullopt, "Falta Stream Key",
         palette::muted_text, faint},
    };
    for (const Case& c : cases) {
        const DestinationRowLook look = destination_row_look(c.destination, c.status ? &*c.status : nullptr);
        EXPECT_EQ(look.status_line, c.line) << c.what;
        EXPECT_EQ(look.status_color, c.text) << c.what;
        EXPECT_EQ(look.stroke, c.stroke) << c.what;
    }
}

TEST(DestinationRows, TheFirstStatusWithTheIdIsShown)
{
    // Two entries share the id "a". The reconnecting one comes first, so its attempt 2 is shown
    // and the later live entry with 9 kbps is ignored.
    const std::vector<core::DestinationStatus> statuses {status("b", Kind::Live, 1), status("a", Kind::Reconnecting, 0, 2),
                                                         status("a", Kind::Live, 9)};
    const core::DestinationStatus* found = find_destination_status(statuses, "a");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(destination_row_look(destination("a"), found).status_line, "Reconectando (#2)");
    EXPECT_EQ(find_destination_status(statuses, "A"), nullptr); // exact text comparison
}

// Gives each test an app whose saves are recorded and whose clock stands still. Tests change the
// form and the list directly, as typing would, then call the operation under test.
struct DestinationsFixture : testing::Test {
    DestinationsFixture()
    {
        app = fixture.make_app();
        // Replaces the real save: each call keeps a copy of the destinations, so a test can count
        // the saves and compare what the last one held.
        app->services.save_config = [this](const core::StudioConfig& config) -> Status {
            saved.push_back(config.destinations);
            return {};
        };
        app->services.clock = &wall;
    }
    // Declared before `app`, so it is destroyed after the app it made.
    test::StudioFixture fixture;
    std::unique_ptr<StudioApp> app;
    // New destinations take their id from this time in milliseconds, which makes the id
    // predictable: "dest-1767000000123".
    test::ManualClock wall {{}, std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'000'000'123))};
    std::vector<std::vector<StreamDestination>> saved;
    // This and list() return references into the app, so an assignment through them changes the
    // state that the operations read.
    DestinationForm& form() { return app->destination_form; }
    std::vector<StreamDestination>& list() { return app->config.destinations; }
};

TEST_F(DestinationsFixture, RowRequestsToggleAndOpenTheEditor)
{
    list() = {destination("a", "k", true), destination("b", "", false)};
    apply_destination_row_requests(*app, {.toggle = 1, .key = {}});
    EXPECT_TRUE(list()[1].enabled);
    ASSERT_EQ(saved.size(), 1u);
    // Index 0 is a real request, different from an empty one, which is why the requests hold
    // optionals and not plain numbers.
    apply_destination_row_requests(*app, {.toggle = 0, .key = {}});
    EXPECT_FALSE(list()[0].enabled);

    // Changed after the toggles so that the form can only show "Segundo" if opening copies the
    // destination as it is now.
    list()[1].label = "Segundo";
    apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
    EXPECT_TRUE(form().open);
    EXPECT_EQ(form().editing_index, 1u);
    EXPECT_EQ(form().label, "Segundo");
    EXPECT_EQ(saved.size(), 2u); // opening saves nothing

    // Indices outside the list change nothing.
    form().open = false;
    // 2 is the first index past the end of this list of two.
    apply_destination_row_requests(*app, {.toggle = 2, .key = {}});
    apply_destination_row_requests(*app, {.toggle = {}, .key = 5});
    EXPECT_FALSE(form().open);
    EXPECT_EQ(saved.size(), 2u);
}

TEST_F(DestinationsFixture, PresetsSetTheirUrlLabelAndCanvas)
{
    ASSERT_EQ(destination_presets().size(), 9u);
    // Each preset's position must equal its platform's enum value, so reordering either one
    // without the other fails here.
    for (size_t i = 0; i < destination_presets().size(); ++i)
        EXPECT_EQ(static_cast<size_t>(destination_presets()[i].platform), i);

    open_new_destination(form());
    EXPECT_EQ(form().label, "YouTube Live");
    EXPECT_EQ(form().ingest_url, core::ingest_hosts::youtube);
    EXPECT_EQ(form().canvas, CanvasOrientation::Horizontal16x9);
    // An empty index is what marks the form as holding a new destination and not a stored one.
    EXPECT_FALSE(form().editing_index);

    form().stream_key = "clave";
    // A change of platform replaces the label, address and canvas, but leaves the key typed just
    // before.
    choose_destination_preset(form(), StreamPlatform::TikTok);
    EXPECT_EQ(form().label, "TikTok Live");
    EXPECT_EQ(form().canvas, CanvasOrientation::Vertical9x16);
    EXPECT_EQ(form().stream_key, "clave"); // the key survives a change of preset
    choose_destination_preset(form(), StreamPlatform::Instagram);
    EXPECT_EQ(form().canvas, CanvasOrientation::Vertical9x16);

    // The same preset again keeps what was typed.
    form().label = "Mi nombre";
    form().ingest_url = "rtmp://mio/";
    form().canvas = CanvasOrientation::Horizontal16x9;
    choose_destination_preset(form(), StreamPlatform::Instagram);
    EXPECT_EQ(form().label, "Mi nombre");
    EXPECT_EQ(form().ingest_url, "rtmp://mio/");
    EXPECT_EQ(form().canvas, CanvasOrientation::Horizontal16x9);

    choose_destination_preset(form(), StreamPlatform::CustomRtmp);
    EXPECT_EQ(form().ingest_url, "rtmp://");
    EXPECT_EQ(form().label, "RTMP Personalizado");
}

TEST_F(DestinationsFixture, SavingANewOneAppendsItDisabledWithATimeId)
{
    struct Case {
        const char* what;
        StreamPlatform preset;
        std::string typed_name;
        // The canvas picked by hand after the preset; empty leaves the one that the preset chose.
        std::optional<CanvasOrientation> clicked_canvas;
        std::string stored_name;
        CanvasOrientation stored_canvas;
    };
    const Case cases[] = {
        {"empty name takes the preset's label", StreamPlatform::Twitch, "  ", std::nullopt, "Twitch",
         CanvasOrientation::Horizontal16x9},
        {"name trimmed", StreamPlatform::YouTube, "  Mi canal \t", std::nullopt, "Mi canal",
         CanvasOrientation::Horizontal16x9},
        {"TikTok then 16:9 clicked", StreamPlatform::TikTok, "", CanvasOrientation::Horizontal16x9, "TikTok Live",
         CanvasOrientation::Horizontal16x9},
        {"TikTok stays 9:16", StreamPlatform::TikTok, "", std::nullopt, "TikTok Live", CanvasOrientation::Vertical9x16},
    };
    for (const Case& c : cases) {
        // Starting again from one destination keeps the cases apart; the fixed clock gives every
        // case the same new id.
        list() = {destination("a", "k")};
        open_new_destination(form());
        // The preset has to come before the typed values, because switching platform overwrites
        // the name, address and canvas.
        choose_destination_preset(form(), c.preset);
        form().label = c.typed_name;
        // The spaces around the address, and the space and tab around the key, must be gone from
        // what is stored.
        form().ingest_url = "  rtmp://servidor/app/ ";
        form().stream_key = " \tclave-1 ";
        if (c.clicked_canvas)
            form().canvas = *c.clicked_canvas;
        save_destination_form(*app);
        ASSERT_EQ(list().size(), 2u) << c.what;
        const StreamDestination& added = list()[1];
        EXPECT_EQ(added.id, "dest-1767000000123") << c.what;
        EXPECT_EQ(added.label, c.stored_name) << c.what;
        EXPECT_EQ(added.platform, c.preset) << c.what;
        EXPECT_EQ(added.ingest_url, "rtmp://servidor/app/") << c.what;
        EXPECT_EQ(added.stream_key, "clave-1") << c.what;
        EXPECT_EQ(added.canvas, c.stored_canvas) << c.what;
        // A new destination starts disabled even with a valid key, so the user has to switch it
        // on.
        EXPECT_FALSE(added.enabled) << c.what;
        EXPECT_FALSE(form().open) << c.what;
        // The saves pile up over the cases, so the last one belongs to this case. back() needs a
        // list that isn't empty, hence the assertion that stops the test.
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back(), list()) << c.what;
        EXPECT_EQ(destination_row_look(added, nullptr).status_line, "Listo para emitir") << c.what;
    }
}

TEST_F(DestinationsFixture, SavingAnEditedOneUpdatesItInPlace)
{
    // The second one starts on YouTube, so choosing Kick below is a real change of platform and
    // fills in Kick's address.
    list() = {destination("a", "k"), destination("b", "vieja", false)};
    apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
    form().label = "   ";
    form().stream_key = "   ";
    // This replaces the spaces typed as a name with Kick's label, so the name is cleared again
    // afterwards. The key of spaces survives the change and reaches the save.
    choose_destination_preset(form(), StreamPlatform::Kick);
    form().label = "";
    save_destination_form(*app);
    const StreamDestination& edited = list()[1];
    EXPECT_EQ(edited.id, "b");
    EXPECT_EQ(edited.label, ""); // an edited one keeps an empty name
    EXPECT_EQ(edited.platform, StreamPlatform::Kick);
    EXPECT_EQ(edited.ingest_url, core::ingest_hosts::kick);
    EXPECT_EQ(edited.stream_key, ""); // a key of spaces is stored empty
    EXPECT_FALSE(edited.enabled);
    EXPECT_EQ(destination_row_look(edited, nullptr).status_line, "Falta Stream Key");
    EXPECT_EQ(list()[0], destination("a", "k"));
    // Opening the editor and choosing a preset save nothing; the one save comes from
    // save_destination_form.
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(DestinationsFixture, DeleteIsOfferedForAStoredOneOfAtLeastTwo)
{
    // With a single destination, deleting is refused, so the list can't be emptied from the
    // editor.
    list() = {destination("a", "k")};
    apply_destination_row_requests(*app, {.toggle = {}, .key = 0});
    EXPECT_FALSE(destination_delete_offered(form(), app->config));
    delete_edited_destination(*app); // not offered: nothing is removed
    EXPECT_EQ(list().size(), 1u);

    list().push_back(destination("b", "k2"));
    open_new_destination(form());
    // There are two destinations now, but the form holds a new one, so there is nothing stored to
    // delete.
    EXPECT_FALSE(destination_delete_offered(form(), app->config));

    apply_destination_row_requests(*app, {.toggle = {}, .key = 0});
    EXPECT_TRUE(destination_delete_offered(form(), app->config));
    delete_edited_destination(*app);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].id, "b");
    EXPECT_FALSE(form().open);
    // One save for the deletion that went through; the refused one above must not have saved.
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(DestinationsFixture, CancelAndTheCloseButtonSaveNothing)
{
    list() = {destination("a", "k")};
    // `auto` drops the reference, so this is a copy that later changes to the list can't touch.
    const auto before = list();
    open_new_destination(form());
    form().label = "Escrito";
    form().stream_key = "secreta";
    close_destination_editor(form());
    EXPECT_FALSE(form().open);
    EXPECT_EQ(form().label, "Escrito"); // kept until the next opening
    EXPECT_EQ(list(), before);
    EXPECT_TRUE(saved.empty());
    // The reset happens on opening, not on closing: the name and key typed before are replaced by
    // the YouTube preset and an empty key.
    open_new_destination(form());
    EXPECT_EQ(form().label, "YouTube Live");
    EXPECT_EQ(form().stream_key, "");
}

// A sign-in inserts its destination at the top while the editor is open on another one: the
// editor still saves and deletes the destination it opened on.
TEST_F(DestinationsFixture, TheEditorFollowsItsDestinationWhenTheListShifts)
{
    // Every destination moves down one place. With the editor open on "b" at index 1, "b" is now
    // at 2 and index 1 holds "a".
    auto sign_in_inserts_at_top = [&] {
        list().insert(list().begin(), destination("dest-vintralume", "clave-canal"));
    };
    {
        list() = {destination("a", "ka"), destination("b", "kb")};
        apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
        sign_in_inserts_at_top();
        form().stream_key = "nueva";
        save_destination_form(*app);
        // Saving by the old index would have put "nueva" into "a", so the next lines check the
        // neighbours as well.
        EXPECT_EQ(list()[2].id, "b");
        EXPECT_EQ(list()[2].stream_key, "nueva");
        EXPECT_EQ(list()[1].stream_key, "ka");
        EXPECT_EQ(list()[0].stream_key, "clave-canal");
    }
    {
        list() = {destination("a", "ka"), destination("b", "kb")};
        apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
        sign_in_inserts_at_top();
        // Going by the old index 1 would remove "a" and keep "b"; the expected list has it the
        // other way round.
        delete_edited_destination(*app);
        ASSERT_EQ(list().size(), 2u);
        EXPECT_EQ(list()[0].id, "dest-vintralume");
        EXPECT_EQ(list()[1].id, "a");
    }
    {
        // The destination is gone: nothing changes, the editor closes.
        list() = {destination("a", "ka"), destination("b", "kb")};
        apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
        list().erase(list().begin() + 1);
        // Puts "c" at index 1, where "b" was. The list still has two entries, so a range check
        // alone would pass and the save would overwrite "c".
        list().push_back(destination("c", "kc"));
        const auto before = list();
        form().stream_key = "nueva";
        save_destination_form(*app);
        EXPECT_EQ(list(), before);
        EXPECT_FALSE(form().open);
        // The list is now "a" and "c", and the editor opens on "c". Once "c" is gone, "d" and "e"
        // bring the list to three, so it isn't the minimum of two that stops the deletion.
        apply_destination_row_requests(*app, {.toggle = {}, .key = 1});
        list().erase(list().begin() + 1);
        list().push_back(destination("d", "kd"));
        list().push_back(destination("e", "ke"));
        const auto before_delete = list();
        delete_edited_destination(*app);
        EXPECT_EQ(list(), before_delete);
    }
    {
        // An opening that names only the index (going live's) edits by the index, as before.
        list() = {destination("a", "ka"), destination("b", "kb")};
        // Opening on "a" and closing first checks that nothing remembered from that opening
        // outlives it: otherwise the save below would land on index 0 instead of 1.
        apply_destination_row_requests(*app, {.toggle = {}, .key = 0});
        close_destination_editor(form());
        form().editing_index = 1;
        form().open = true;
        form().stream_key = "por-indice";
        save_destination_form(*app);
        EXPECT_EQ(list()[1].stream_key, "por-indice");
        EXPECT_EQ(list()[0].stream_key, "ka");
    }
}

TEST(DestinationKeys, ASavedKeyIsStoredProtected)
{
    test::TempDir dir;
    // The same object protects the key on saving and recovers it on loading.
    auto protection = platform::make_data_protection(dir.path() / "data");
    core::StudioConfig config = core::StudioConfig::defaults();
    config.destinations = {destination("a", "clave-muy-secreta-1")};
    const auto path = dir.path() / "config.json";
    ASSERT_TRUE(core::save_config(config, path, *protection));
    // Reads the raw file, since load_config would give the key back in plain text and prove
    // nothing about what is on disk.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str().find("clave-muy-secreta-1"), std::string::npos);
    // The marker shows that the key was written in protected form and not just left out; loading
    // it back then shows that it can be recovered whole.
    EXPECT_NE(text.str().find(core::protected_key_marker), std::string::npos);
    EXPECT_EQ(core::load_config(path, *protection).destinations[0].stream_key, "clave-muy-secreta-1");
}

} // namespace
} // namespace vl::app
