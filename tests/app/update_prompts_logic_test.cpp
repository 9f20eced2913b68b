// What the window shows of the updater and what its controls do, without a window.

#include "app/self_update.hpp"
#include "updater_harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vl::app {
namespace {

using test::test_manifest;

// The braces follow the field order of Downloading, which is not the order of the parameters. The
// manifest is the default one, version 1.0.4. silent is left false for the banner cases, since a
// silent download shows no banner.
update_state::Downloading downloading(uint64_t done, std::optional<uint64_t> total, bool silent = false)
{
    return {silent, done, test_manifest(), total};
}

TEST(UpdatePrompts, ProgressPercentFractionAndSizes)
{
    struct Case {
        uint64_t done;
        std::optional<uint64_t> total;
        uint64_t percent;
        float fraction;
        const char* banner;
    };
    // One MB is 1'048'576 bytes, so 3'145'728 of 10'485'760 reads 3.0 of 10.0 MB and 30 percent.
    // An unknown total and a total of 0 must look alike: 0 percent, fraction 0 and a banner
    // without the second size, with no division by zero. In the last row percent and fraction stop
    // at 100 and 1, while the banner still shows the 20.0 MB received.
    const Case cases[] = {
        {3'145'728, 10'485'760, 30, 0.3f,
         "Descargando vintralume studio v1.0.4 (3.0 MB / 10.0 MB) — verificacion Ed25519 + SHA-256..."},
        {3'145'728, std::nullopt, 0, 0.0f,
         "Descargando vintralume studio v1.0.4 (3.0 MB) — verificacion Ed25519 + SHA-256..."},
        {3'145'728, 0, 0, 0.0f, "Descargando vintralume studio v1.0.4 (3.0 MB) — verificacion Ed25519 + SHA-256..."},
        // More than announced: capped.
        {20'971'520, 10'485'760, 100, 1.0f,
         "Descargando vintralume studio v1.0.4 (20.0 MB / 10.0 MB) — verificacion Ed25519 + SHA-256..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banner);
        EXPECT_EQ(download_percent(c.done, c.total), c.percent);
        EXPECT_FLOAT_EQ(download_fraction(c.done, c.total), c.fraction);
        const UpdateState state = downloading(c.done, c.total);
        EXPECT_EQ(update_banner_label(state), c.banner);
        // The header repeats the capped percentage, and shows 0% when the total is unknown or 0.
        EXPECT_EQ(header_update_prompt(state).caption, fmt::format("v1.0.4 · {}%", c.percent));
    }
    EXPECT_EQ(update_status_line(downloading(3'145'728, 10'485'760)).text,
              "Descargando v1.0.4 en segundo plano: 3.0 MB / 10.0 MB");
}

TEST(UpdatePrompts, NotesPartOfTheBanners)
{
    const std::string hundred(100, 'n');
    // The three places cut at different lengths, dots included: 62 + 3 = 65 characters here, 67 +
    // 3 = 70 in the Available banner and 87 + 3 = 90 in the section.
    EXPECT_EQ(update_banner_label(update_state::Ready {test_manifest("1.0.4", hundred), "x"}),
              "v1.0.4 lista para instalar (tambien se aplicara sola al cerrar) — " + std::string(62, 'n') + "...");
    EXPECT_EQ(update_banner_label(update_state::Available {test_manifest("1.0.4", hundred)}),
              "Nueva version v1.0.4 disponible — " + std::string(67, 'n') + "...");
    // Blank notes count as none, so the dash goes too. Trimming serves that decision alone: the
    // next case keeps the spaces around the text, hence two spaces after its dash.
    EXPECT_EQ(update_banner_label(update_state::Available {test_manifest("1.0.4", "   ")}),
              "Nueva version v1.0.4 disponible");
    EXPECT_EQ(update_banner_label(update_state::Available {test_manifest("1.0.4", " Arreglos ")}),
              "Nueva version v1.0.4 disponible —  Arreglos ");
    EXPECT_EQ(update_section_notes(update_state::Available {test_manifest("1.0.4", hundred)}),
              std::string(87, 'n') + "...");
    // The section gives no value for blank notes, not an empty string, so a caller has to check
    // before using the text.
    EXPECT_EQ(update_section_notes(update_state::Available {test_manifest("1.0.4", "\t ")}), std::nullopt);
}

TEST(UpdatePrompts, HeaderPromptAndWhichBannerShows)
{
    const UpdateState available = update_state::Available {test_manifest("1.0.4", "Mejoras")};
    EXPECT_EQ(header_update_prompt(available).kind, HeaderPromptKind::Install);
    EXPECT_EQ(header_update_prompt(available).caption, "Actualizar v1.0.4");
    EXPECT_EQ(header_update_prompt(available).tooltip, "Mejoras");
    // The default manifest has empty notes, and the tooltip then falls back to a fixed sentence.
    EXPECT_EQ(header_update_prompt(update_state::Available {test_manifest()}).tooltip, "Nueva version disponible");
    const UpdateState ready = update_state::Ready {test_manifest(), "x"};
    EXPECT_EQ(header_update_prompt(ready).caption, "Reiniciar para v1.0.4");
    EXPECT_EQ(header_update_prompt(update_state::Error {"fallo"}).kind, HeaderPromptKind::None);

    const std::optional<std::string> none;
    const std::optional<std::string> postponed = "1.0.4";
    const std::optional<std::string> other = "1.0.2";
    EXPECT_EQ(visible_update_banner(available, none, false), UpdateBanner::Available);
    // Postponing belongs to one version: having put off 1.0.2 does not hide 1.0.4.
    EXPECT_EQ(visible_update_banner(available, other, false), UpdateBanner::Available);
    EXPECT_EQ(visible_update_banner(available, postponed, false), UpdateBanner::None);
    // A true third argument hides the Available banner but not the Ready one below, whereas a
    // postponed version hides both.
    EXPECT_EQ(visible_update_banner(available, none, true), UpdateBanner::None);
    EXPECT_EQ(visible_update_banner(downloading(0, 1, true), none, false), UpdateBanner::None);
    EXPECT_EQ(visible_update_banner(downloading(0, 1, false), none, false), UpdateBanner::Progress);
    EXPECT_EQ(visible_update_banner(ready, none, true), UpdateBanner::Ready);
    EXPECT_EQ(visible_update_banner(ready, postponed, true), UpdateBanner::None);
    // Applying shows in spite of the postponed version and the true flag, so neither may be tested
    // before the state is.
    EXPECT_EQ(visible_update_banner(update_state::Applying {"1.0.4"}, postponed, true), UpdateBanner::Applying);
    EXPECT_EQ(visible_update_banner(update_state::Error {"fallo"}, none, false), UpdateBanner::None);
}

TEST(UpdatePrompts, SectionStatusAndCheckButton)
{
    // The heading takes no state and shows 1.0.3, which the harness gives as the current version,
    // not the 1.0.4 on offer.
    EXPECT_EQ(update_section_heading(), "Actualizaciones (v1.0.3)");
    const auto error = update_status_line(update_state::Error {std::string(200, 'e')});
    // The error is cut to 110 characters: 107 of its own and the three dots.
    EXPECT_EQ(error.text, std::string(107, 'e') + "...");
    EXPECT_EQ(error.color, palette::red);
    EXPECT_EQ(update_status_line(update_state::UpToDate {"14:05"}).text, "Estas al dia (revisado 14:05).");
    EXPECT_EQ(update_status_line(update_state::Ready {test_manifest(), "x"}).text,
              "v1.0.4 lista (se aplicara sola al cerrar)");
    // A second check must not start while a check, a download or an install is under way. The
    // printed index tells which alternative failed.
    for (const UpdateState& state : {UpdateState {update_state::Checking {}}, UpdateState {downloading(0, 1)},
                                     UpdateState {update_state::Applying {"1.0.4"}}})
        EXPECT_FALSE(update_check_enabled(state)) << state.index();
    // Available and Ready keep the button on, so a version already found does not stop the user
    // from looking again.
    for (const UpdateState& state :
         {UpdateState {update_state::Idle {}}, UpdateState {update_state::UpToDate {"1"}},
          UpdateState {update_state::Available {test_manifest()}}, UpdateState {update_state::Ready {test_manifest(), "x"}},
          UpdateState {update_state::Error {"e"}}})
        EXPECT_TRUE(update_check_enabled(state)) << state.index();
}

TEST(UpdatePrompts, InstallAndRestartAreRefusedWhileLiveOrRecording)
{
    struct Case {
        UpdateControl control;
        const char* refusal;
    };
    // The wording depends on the place as well as the action: header and banner share a sentence,
    // the section has a shorter one.
    const Case cases[] = {
        {UpdateControl::HeaderInstall, "Deten la transmision o grabacion antes de instalar la actualizacion."},
        {UpdateControl::BannerInstall, "Deten la transmision o grabacion antes de instalar la actualizacion."},
        {UpdateControl::HeaderRestart, "Deten la transmision o grabacion antes de reiniciar Studio."},
        {UpdateControl::BannerRestart, "Deten la transmision o grabacion antes de reiniciar Studio."},
        {UpdateControl::SectionInstall, "Deten la transmision o grabacion antes de actualizar."},
        {UpdateControl::SectionRestart, "Deten la transmision o grabacion antes de reiniciar."},
    };
    for (const Case& c : cases) {
        // Live and recording are set one at a time, so either alone must be enough to refuse. Six
        // controls by two reasons make twelve runs, each on a fresh harness so that no state
        // carries over.
        for (bool live : {true, false}) {
            SCOPED_TRACE(std::string(c.refusal) + (live ? " (live)" : " (recording)"));
            test::UpdaterHarness h(false);
            const bool install = c.control == UpdateControl::HeaderInstall ||
                                 c.control == UpdateControl::BannerInstall || c.control == UpdateControl::SectionInstall;
            // The control is pressed on the state that offers it: Available for an install, Ready
            // with a staged path for a restart.
            const UpdateState shown = install ? UpdateState {update_state::Available {test_manifest()}}
                                              : UpdateState {update_state::Ready {test_manifest(), "/nada/x.exe.new"}};
            h.updater().state = shown;
            // This and the saved path are set to show that a refusal leaves them alone: the notice
            // changes text and colour but keeps the path, and the version stays postponed.
            h.updater().dismissed_version = "1.0.4";
            h.app->notice.saved_recording_path = "/videos/a.mp4";
            if (live)
                h.app->live_clock.state = LiveState::Live;
            else
                h.app->recording_started_at = h.fixture.clock.now();
            press_update_control(*h.app, c.control, shown);
            EXPECT_EQ(h.app->notice.text, c.refusal);
            EXPECT_EQ(h.app->notice.color, palette::amber);
            EXPECT_EQ(h.app->notice.saved_recording_path, "/videos/a.mp4");
            // Compares which alternative is held, not its contents.
            EXPECT_EQ(h.updater().state.index(), shown.index());
            EXPECT_EQ(h.updater().dismissed_version, "1.0.4");
            EXPECT_TRUE(h.launched.empty());

            // Off air the same control works.
            h.app->live_clock.state = LiveState::NotLive;
            h.app->recording_started_at.reset();
            press_update_control(*h.app, c.control, shown);
            if (install) {
                // The press itself moves the state to Downloading, although the launcher still
                // holds the worker's body. A download asked for by hand is not silent and lifts
                // the postponement.
                ASSERT_TRUE(std::holds_alternative<update_state::Downloading>(h.updater().state));
                EXPECT_FALSE(std::get<update_state::Downloading>(h.updater().state).silent);
                EXPECT_EQ(h.updater().dismissed_version, std::nullopt);
                // The harness reads this answer when the held body runs, so it has to be set
                // before run_workers. The worker's message then waits for frame to take it up.
                h.stage_answer = std::filesystem::path("/nada/x.exe.new");
                h.run_workers();
                h.frame();
                // Applied when ready: the staged file is not there, so the install reports it.
                EXPECT_TRUE(std::holds_alternative<update_state::Error>(h.updater().state));
            } else {
                // A restart needs no worker: the press goes straight to the missing staged file,
                // so the Error is there without a frame.
                EXPECT_TRUE(std::holds_alternative<update_state::Error>(h.updater().state)) << "tried to install";
            }
        }
    }
}

TEST(UpdatePrompts, CheckButtonClearsThePostponedVersion)
{
    test::UpdaterHarness h(false);
    h.updater().state = update_state::Available {test_manifest()};
    dismiss_update_version(*h.app, "1.0.4");
    EXPECT_EQ(visible_update_banner(h.updater().state, h.updater().dismissed_version, false), UpdateBanner::None);
    // Pressing the button lifts the postponement and launches exactly one worker. Its body stays
    // held, so no answer arrives in this test.
    press_update_check(*h.app);
    EXPECT_EQ(h.updater().dismissed_version, std::nullopt);
    EXPECT_EQ(h.launched, (std::vector<std::string> {"zqk-update-check"}));
}

} // namespace
} // namespace vl::app
