/*
 * Drives the updater's states through a harness that holds back the workers, so each test decides
 * when an answer arrives. A start function takes the busy flag, sets the state and launches a
 * named worker. run_workers() then lets the worker send its single message, or drop_workers()
 * makes it vanish without one, and the next frame() picks up the result, moves the state and may
 * launch another worker. Answers have to be set before run_workers(), and nothing changes in the
 * state until a frame has run. The last test calls the worker functions directly, without the
 * harness.
 */
#include "app/self_update.hpp"
#include "updater_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vl::app {
namespace {

using namespace std::chrono_literals;
using test::UpdaterHarness;

// Has to follow the order of the alternatives in the state variant, because the values are
// compared with state.index(). Failed stands for update_state::Error. The size_t base lets the
// comparison go without a cast.
enum StateIndex : size_t { Idle, Checking, UpToDate, Available, Downloading, Ready, Applying, Failed };

// Silent and requested starts differ in how a failure ends: a silent check falls back to Idle and
// a silent download to Available, while the ones asked for by the user end in Failed with a text.
enum class Start { SilentCheck, ManualCheck, SilentDownload, WindowDownload };

void start(UpdaterHarness& h, Start how)
{
    switch (how) {
    case Start::SilentCheck: start_update_check(*h.app, true); break;
    case Start::ManualCheck: start_update_check(*h.app, false); break;
    case Start::SilentDownload: start_update_download(*h.app, test::test_manifest(), true, false); break;
    case Start::WindowDownload: start_update_download(*h.app, test::test_manifest(), false, true); break;
    }
}

// Each row starts one worker, lets it answer and runs a single frame, then compares the state and
// whether that frame launched a download by itself.
TEST(SelfUpdate, EachWorkerAnswerLeadsToItsState)
{
    struct Case {
        const char* name;
        Start start;
        // Makes both the check and the download fail, so a row needn't know which of the two its
        // worker asks for.
        bool fails;
        bool newer; // a check that succeeds: Available, else UpToDate
        bool auto_update;
        // Passed to frame() as the sign that a recording or broadcast is running, which holds back
        // the automatic download.
        bool live;
        size_t expected;
        // Also the expected value of the busy flag after the frame, since a new download takes it
        // again.
        bool download_starts;
    };
    // The two "newer, automatic" rows differ only in live. With false, the frame that takes the
    // answer launches the silent download at once and the state is Downloading; with true, it
    // stops at Available and launches nothing.
    const Case cases[] = {
        {"up to date", Start::SilentCheck, false, false, true, false, UpToDate, false},
        // The worker has sent while the flag is still taken: the automatic download starts anyway.
        {"newer, automatic, idle", Start::SilentCheck, false, true, true, false, Downloading, true},
        {"newer, automatic, live", Start::SilentCheck, false, true, true, true, Available, false},
        {"newer, manual updates", Start::ManualCheck, false, true, false, false, Available, false},
        {"silent check fails", Start::SilentCheck, true, false, true, false, Idle, false},
        {"button check fails", Start::ManualCheck, true, false, true, false, Failed, false},
        {"download staged", Start::SilentDownload, false, false, true, false, Ready, false},
        {"window download staged while recording", Start::WindowDownload, false, false, true, true, Ready, false},
        {"silent download fails", Start::SilentDownload, true, false, true, false, Available, false},
        {"window download fails", Start::WindowDownload, true, false, true, false, Failed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterHarness h(c.auto_update);
        if (c.fails) {
            // context() puts its text in front of the cause, which gives "Fallo la consulta: sin
            // red" in the Error state.
            h.check_answer = fail(vl::Error("sin red").context("Fallo la consulta"));
            h.stage_answer = fail(vl::Error("sin red").context("Fallo la descarga"));
        } else if (c.newer) {
            // Rows that neither fail nor offer a version keep the harness's own answers: up to
            // date for a check, a staged file for a download.
            h.check_answer = test::available(test::test_manifest());
        }
        start(h, c.start);
        // Counted after the start, so that the worker launched by the row itself isn't taken for
        // one launched by the frame.
        const size_t launches = h.launched.size();
        // The flag is taken by the start itself, before the worker has run at all.
        EXPECT_TRUE(h.updater().busy->load());
        h.run_workers();
        h.frame(c.live);
        EXPECT_EQ(h.updater().state.index(), c.expected);
        EXPECT_EQ(h.launched.size() > launches, c.download_starts);
        if (c.download_starts) {
            EXPECT_EQ(h.launched.back(), "zqk-update-download");
            EXPECT_TRUE(std::get<update_state::Downloading>(h.updater().state).silent);
        }
        if (c.expected == Failed) {
            EXPECT_EQ(std::get<update_state::Error>(h.updater().state).text,
                      c.start == Start::ManualCheck ? "Fallo la consulta: sin red" : "Fallo la descarga: sin red");
        }
        if (c.expected == Available) {
            EXPECT_EQ(std::get<update_state::Available>(h.updater().state).manifest, test::test_manifest());
        }
        // The answer frees the flag, and only a download started in the same frame holds it again.
        EXPECT_EQ(h.updater().busy->load(), c.download_starts);
        EXPECT_FALSE(h.updater().applied);
    }
}

// The time zone is fixed to UTC and tzset() makes the C library read it, so the text doesn't
// depend on the machine. The setting belongs to the whole process and stays after the test.
TEST(SelfUpdate, UpToDateShowsTheLocalTimeOfTheAnswer)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    UpdaterHarness h(true);
    // The manual clock starts at midnight UTC, so 14 hours and 5 minutes later the text has to be
    // "14:05".
    h.fixture.clock.advance(14h + 5min);
    start_update_check(*h.app, true);
    h.run_workers();
    h.frame();
    EXPECT_EQ(std::get<update_state::UpToDate>(h.updater().state).checked_at, "14:05");
}

// Checks and downloads share one busy flag, so while a check is open neither a second check nor a
// download may start.
TEST(SelfUpdate, SecondStartWhileBusyChangesNothing)
{
    UpdaterHarness h(true);
    h.fixture.clock.advance(10s);
    start_update_check(*h.app, false);
    const auto first = h.updater().last_check;
    // Without this second, a repeated start that did overwrite last_check would write the same
    // value and go unnoticed.
    h.fixture.clock.advance(1s);
    start_update_check(*h.app, false);
    start_update_download(*h.app, test::test_manifest(), false, true);
    EXPECT_EQ(h.updater().last_check, first);
    EXPECT_EQ(h.launched, (std::vector<std::string> {"zqk-update-check"}));
    EXPECT_EQ(h.updater().state.index(), Checking);
}

// Covers a worker that ends without sending and a thread that could not be started. No message
// will ever come in either case, so the frame has to notice it and free the updater, or the
// buttons would stay blocked.
TEST(SelfUpdate, WorkerThatEndsWithoutAWordLeavesTheUserAControl)
{
    struct Case {
        const char* name;
        Start start;
        bool launcher_fails;
        // A lost check goes back to Idle. A lost download goes back to Available with its
        // manifest, so that the user can ask for it again.
        size_t expected;
    };
    const Case cases[] = {
        {"check worker gone", Start::ManualCheck, false, Idle},
        {"check thread never started", Start::SilentCheck, true, Idle},
        {"download worker gone", Start::WindowDownload, false, Available},
        {"download thread never started", Start::SilentDownload, true, Available},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterHarness h(true);
        // Has to be set before the start, which is when the launcher is called.
        h.launcher_fails = c.launcher_fails;
        start(h, c.start);
        h.drop_workers();
        // Taken before the frame, so that a retry launched by the frame would show as a
        // difference.
        const size_t launches = h.launched.size();
        h.frame();
        EXPECT_EQ(h.updater().state.index(), c.expected);
        // The receiver is dropped together with the lost worker, so later frames have nothing left
        // to poll.
        EXPECT_FALSE(h.updater().results.has_value());
        if (c.expected == Available) {
            EXPECT_EQ(std::get<update_state::Available>(h.updater().state).manifest, test::test_manifest());
        }
        // Nothing is retried at once.
        EXPECT_FALSE(h.updater().busy->load());
        EXPECT_EQ(h.launched.size(), launches);
        start_update_check(*h.app, false);
        EXPECT_EQ(h.updater().state.index(), Checking) << "the button works again";
    }
}

// With automatic updates on, Available would normally start a download at the next quiet frame.
// After a failed silent download it must not, or a broken connection would be tried again at every
// frame.
TEST(SelfUpdate, FailedSilentDownloadWaitsForTheNextScheduledCheck)
{
    UpdaterHarness h(true);
    h.stage_answer = fail("Error de red");
    start_update_download(*h.app, test::test_manifest(), true, false);
    h.run_workers();
    // Fifty frames spread over fifty minutes stay well inside the four-hour interval, so the list
    // of launches must still hold the first download alone.
    for (int i = 0; i < 50; ++i) {
        h.fixture.clock.advance(1min);
        h.frame();
    }
    EXPECT_EQ(h.updater().state.index(), Available);
    EXPECT_EQ(h.launched, (std::vector<std::string> {"zqk-update-download"}));

    // A whole interval on top of the fifty minutes makes the check due, whatever part of it had
    // already passed.
    h.fixture.clock.advance(update_check_interval);
    h.frame();
    EXPECT_EQ(h.launched.back(), "zqk-update-check");
    // The answers are read when the worker runs, so they can still be changed after the launch.
    h.check_answer = test::available(test::test_manifest());
    // Only the path is stored in the state here, so no such file has to exist.
    h.stage_answer = std::filesystem::path("/opt/vintralume/vintralume-studio.exe.new");
    h.run_workers();
    // This frame takes the answer of the check and launches the download in one go, which shows
    // that the earlier failure no longer holds it back.
    h.frame();
    EXPECT_EQ(h.launched.back(), "zqk-update-download");
    h.run_workers();
    h.frame();
    EXPECT_EQ(h.updater().state.index(), Ready);
}

// The interval is 4 h = 14,400 s. At 14,399 s nothing may start, and one second later the check
// has to, so the limit itself counts as due.
TEST(SelfUpdate, ScheduleChecksEveryFourHoursFromIdleUpToDateAndError)
{
    for (UpdateState from : {UpdateState {update_state::Idle {}}, UpdateState {update_state::UpToDate {"10:00"}},
                             UpdateState {update_state::Error {"fallo"}}}) {
        SCOPED_TRACE(from.index());
        UpdaterHarness h(true);
        h.updater().state = from;
        // Sets the start of the interval to the present, so that the two steps below land exactly
        // on either side of the limit.
        h.updater().last_check = h.fixture.clock.now();
        h.fixture.clock.advance(14'399s);
        h.frame();
        EXPECT_TRUE(h.launched.empty());
        h.fixture.clock.advance(1s);
        h.frame();
        EXPECT_EQ(h.launched, (std::vector<std::string> {"zqk-update-check"}));
        EXPECT_EQ(h.updater().state.index(), Checking);
    }
}

// Each block has its own harness and looks at one condition that holds back or releases an
// automatic start.
TEST(SelfUpdate, ScheduleRules)
{
    {
        SCOPED_TRACE("a last check in the future never counts as passed");
        UpdaterHarness h(true);
        // After the 5 hours below, the last check still lies 19 hours ahead. The time passed is
        // then negative, which must not be taken for a long interval.
        h.updater().last_check = h.fixture.clock.now() + 24h;
        h.fixture.clock.advance(5h);
        h.frame();
        EXPECT_TRUE(h.launched.empty());
    }
    {
        SCOPED_TRACE("automatic updates off");
        UpdaterHarness h(false);
        h.fixture.clock.advance(5h);
        // Five hours are more than the interval and a version is on offer, so both a check and a
        // download would start if automatic updates were on.
        h.updater().state = update_state::Available {test::test_manifest()};
        h.frame();
        EXPECT_TRUE(h.launched.empty());
    }
    {
        SCOPED_TRACE("a download deferred by a recording starts at the frame after it stops");
        UpdaterHarness h(true);
        h.check_answer = test::available(test::test_manifest());
        start_update_check(*h.app, true);
        h.run_workers();
        h.frame(true);
        EXPECT_EQ(h.updater().state.index(), Available);
        // A second live frame shows that the wait lasts as long as the recording and not just for
        // the frame that took the answer.
        h.frame(true);
        EXPECT_EQ(h.launched.size(), 1u);
        h.frame(false);
        EXPECT_EQ(h.launched.back(), "zqk-update-download");
        EXPECT_EQ(h.updater().state.index(), Downloading);
        // The total is known from the manifest's size before the first byte has arrived.
        EXPECT_FALSE(std::get<update_state::Downloading>(h.updater().state).total == std::nullopt);
    }
}

// While the check runs, the state is Checking and the staged update is only remembered. It comes
// back unless the answer offers another version, so a failed check can't cost the user a finished
// download.
TEST(SelfUpdate, CheckFromReadyKeepsTheStagedUpdateUnlessANewerOneIsOffered)
{
    const update_state::Ready ready {test::test_manifest("1.0.4"), "/opt/vintralume/vintralume-studio.exe.new"};
    struct Case {
        const char* name;
        Result<core::UpdateCheck> answer;
        size_t expected;
    };
    const Case cases[] = {
        {"offline", fail("sin red"), Ready},
        {"up to date", test::up_to_date(), Ready},
        {"the same version", test::available(test::test_manifest("1.0.4")), Ready},
        {"a newer version", test::available(test::test_manifest("1.0.5")), Available},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Automatic updates are off, so the newer version stays at Available. With them on, the
        // same frame would go on to Downloading.
        UpdaterHarness h(false);
        h.updater().state = ready;
        h.check_answer = c.answer;
        start_update_check(*h.app, false);
        EXPECT_EQ(h.updater().state.index(), Checking);
        h.run_workers();
        h.frame();
        EXPECT_EQ(h.updater().state.index(), c.expected);
        if (c.expected == Ready) {
            // The path shows that it is the same staged file and not just the same kind of state.
            EXPECT_EQ(std::get<update_state::Ready>(h.updater().state).staged_path, ready.staged_path);
        }
    }
    // A check from Ready whose worker vanished also goes back to Ready.
    UpdaterHarness h(false);
    h.updater().state = ready;
    start_update_check(*h.app, false);
    h.drop_workers();
    h.frame();
    EXPECT_EQ(h.updater().state.index(), Ready);
}

// The progress passes through shared atomic counters: the worker writes them, and each frame
// copies them into the Downloading state. Here the test writes them in the worker's place.
TEST(SelfUpdate, DownloadsSetCountersTotalAndDismissedVersion)
{
    UpdaterHarness h(false);
    h.updater().dismissed_version = "1.0.4";
    auto manifest = test::test_manifest();
    // A size of 0 means that the manifest doesn't know it, so the total has to be empty and not
    // zero.
    manifest.size_bytes = 0;
    start_update_download(*h.app, manifest, true, false);
    EXPECT_EQ(h.updater().dismissed_version, "1.0.4") << "a silent download leaves it";
    EXPECT_EQ(std::get<update_state::Downloading>(h.updater().state).total, std::nullopt);
    h.updater().downloaded->store(3'145'728);
    h.frame();
    EXPECT_EQ(std::get<update_state::Downloading>(h.updater().state).downloaded, 3'145'728u);
    EXPECT_EQ(std::get<update_state::Downloading>(h.updater().state).total, std::nullopt);
    // The total can also become known later, during the transfer, and the next frame then shows
    // it.
    h.updater().total->store(10'485'760);
    h.frame();
    EXPECT_EQ(std::get<update_state::Downloading>(h.updater().state).total, 10'485'760u);

    // Frees the busy flag; the second download would be refused without it.
    h.drop_workers();
    h.frame();
    start_update_download(*h.app, test::test_manifest(), false, true);
    EXPECT_EQ(h.updater().dismissed_version, std::nullopt) << "a window download clears it";
    // The counter starts again from 0 and doesn't go on from the 3,145,728 bytes of the download
    // before.
    EXPECT_EQ(h.updater().downloaded->load(), 0u);
    EXPECT_EQ(h.updater().total->load(), 10'485'760u);
}

// The workers are called on the test's own thread, so each message is already waiting when the
// receiver is polled.
TEST(SelfUpdate, WorkersSendTheirOutcomeAsOneMessage)
{
    auto [sender, receiver] = make_oneshot<UpdateWorkerMsg>();
    UpdaterServices services;
    // Makes the download worker end before any transfer, so the test needs no network and no
    // files.
    services.executable_path = []() -> Result<std::filesystem::path> { return fail("readlink fallo"); };
    // One counter serves for both bytes and total, since this run ends before it has any progress
    // to report.
    auto downloaded = std::make_shared<std::atomic<uint64_t>>(0);
    DownloadJob job {test::test_manifest(), downloaded, downloaded, true, true};
    update_download_worker(std::move(sender), job, services);
    auto poll = receiver.try_receive();
    ASSERT_EQ(poll.status, OneShotStatus::Ready);
    const auto& message = std::get<DownloadFinished>(*poll.value);
    // The result holds either a value or a text. A failure crosses over as the finished text, with
    // its causes joined by colons.
    EXPECT_EQ(std::get<std::string>(message.result), "No se pudo ubicar el ejecutable actual: readlink fallo");
    // The flags and the manifest come back in the message, so that the receiving side can choose
    // the next state from the message alone.
    EXPECT_TRUE(message.silent);
    EXPECT_TRUE(message.apply_when_ready);
    EXPECT_EQ(message.manifest, test::test_manifest());

    auto [check_sender, check_receiver] = make_oneshot<UpdateWorkerMsg>();
    std::string asked;
    update_check_worker(
        std::move(check_sender),
        [&](std::string_view version, const core::UpdaterSettings&) -> Result<core::UpdateCheck> {
            // Copied into a string of the test's own, because a string_view is only good for as
            // long as the text it points to.
            asked = version;
            return fail(vl::Error("sin red").context("Fallo"));
        },
        {}, false);
    // The check is asked with the running version, which is older than the 1.0.4 that the test
    // manifest offers.
    EXPECT_EQ(asked, "1.0.3");
    auto check_poll = check_receiver.try_receive();
    ASSERT_EQ(check_poll.status, OneShotStatus::Ready);
    EXPECT_EQ(std::get<std::string>(std::get<CheckFinished>(*check_poll.value).result), "Fallo: sin red");
}

} // namespace
} // namespace vl::app
