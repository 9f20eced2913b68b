// The swap on a real folder, with shell scripts standing in for the studio's executable.

#include "app/self_update.hpp"
#include "base/process_spawn.hpp"
#include "core/updater_transfer.hpp"
#include "updater_harness.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vl::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A folder holding "vintralume-studio.exe" (the old script) and its staged new version.
struct SwapFolder {
    // Declared first because the paths below are built from it, and members are initialised in the
    // order of their declaration.
    test::TempDir dir;
    fs::path exe = dir / "vintralume-studio.exe";
    fs::path staged = dir / "vintralume-studio.exe.new";
    fs::path old = dir / "vintralume-studio.exe.old";
    // Written only by the new script when it is started, so the existence of this file is the sign
    // that a relaunch took place.
    fs::path args = dir / "args";
    std::string old_script = "#!/bin/sh\necho old\n";
    std::string new_script;

    SwapFolder()
    {
        // The script prints its arguments one per line into args.tmp and then renames that file to
        // args. The rename makes the complete file appear in one step, so a test that waits for
        // args to exist can't read a half-written list.
        new_script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + ".tmp' && mv '" + args.string() +
                     ".tmp' '" + args.string() + "'\n";
        write_script(exe, old_script);
        write_script(staged, new_script);
    }
    static void write_script(const fs::path& path, const std::string& text)
    {
        write_file(path, text);
        // The scripts are started directly as programs, which the system refuses without the
        // execute bit.
        fs::permissions(path, fs::perms(0755));
    }
    // Hashes the staged file as it is at the time of the call, so the point at which a test calls
    // this decides which content the manifest vouches for. The staged file has to exist, because
    // the digest is dereferenced directly.
    core::ReleaseManifest manifest() const
    {
        auto digest = core::sha256_file(staged);
        core::ReleaseManifest manifest = test::test_manifest();
        manifest.sha256 = digest->sha256_hex;
        manifest.size_bytes = digest->bytes;
        return manifest;
    }
    bool executable(const fs::path& path) const { return ::access(path.c_str(), X_OK) == 0; }
};

// Gives the real swap operations with chosen steps made to fail. A rename whose source is from
// returns error, links = false also refuses the hard link, and a revert_error other than 0 makes
// the move back onto the .exe name fail too. With (staged, EACCES, false, EIO) the old version is
// moved aside for real, placing the new one gives EACCES and restoring the old one gives EIO.
SwapSystem failing_rename_of(const fs::path& from, int error, bool links = true, int revert_error = 0)
{
    SwapSystem system = system_swap();
    // Copied before the member is replaced, so that the new function can still reach the real
    // rename.
    auto real_rename = system.rename;
    system.rename = [=](const fs::path& a, const fs::path& b) {
        // Tested before the destination: placing the staged file also ends on a .exe name, and it
        // has to report error, not revert_error.
        if (a == from)
            return error;
        // extension() gives only the last suffix, so "vintralume-studio.exe.old" counts as ".old"
        // and moving the old version aside isn't caught here. Only a move back onto the
        // executable's own name is.
        if (revert_error != 0 && b.extension() == ".exe")
            return revert_error;
        return real_rename(a, b);
    };
    if (!links)
        system.link = [](const fs::path&, const fs::path&) { return EPERM; };
    return system;
}

// Runs both ways of keeping the old version: a hard link to .exe.old followed by a rename over the
// executable, or, where links are refused, two renames. Both have to leave the same files behind
// and start the new version with the same arguments.
TEST(SelfUpdateSwap, SwapKeepsTheOldVersionAndRelaunchesWithTheCleanupArgument)
{
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard link" : "two renames");
        SwapFolder f;
        // A hard link can't be made over a name that exists, so a leftover that stayed would block
        // the first way.
        write_file(f.old, "stale leftover"); // an earlier update's old version goes first
        SwapSystem system = system_swap();
        if (!links)
            system.link = [](const fs::path&, const fs::path&) { return EXDEV; };
        // The third argument asks for the relaunch; the tests that pass false look at the files
        // alone.
        ASSERT_TRUE(apply_staged_update(f.exe, f.staged, true, f.manifest(), system));
        EXPECT_EQ(read_file(f.old), f.old_script);
        EXPECT_EQ(read_file(f.exe), f.new_script);
        EXPECT_TRUE(f.executable(f.exe));
        EXPECT_FALSE(fs::exists(f.staged));
        // The relaunched script runs in a process of its own, so its output is waited for instead
        // of being expected at once.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(f.args); }));
        EXPECT_EQ(read_file(f.args), "--cleanup-old\n" + f.old.string() + "\n");
    }
}

// Each block breaks one step and then checks the message, the content of the executable and what
// is left under the .old and .new names. Which of the two leftovers may stay depends on how far
// the swap got.
TEST(SelfUpdateSwap, FailuresLeaveARunnableExecutable)
{
    {
        SCOPED_TRACE("the staged file is gone");
        SwapFolder f;
        fs::remove(f.staged);
        // Uses the plain test manifest, since the folder's manifest() would have to hash the file
        // just removed. The missing file is reported as a failed placing and not as a digest
        // mismatch.
        auto result = apply_staged_update(f.exe, f.staged, false, test::test_manifest());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(), "No se pudo colocar el nuevo ejecutable (revertido)");
        EXPECT_EQ(read_file(f.exe), f.old_script);
        EXPECT_FALSE(fs::exists(f.old));
    }
    {
        SCOPED_TRACE("the staged file changed since it was verified");
        SwapFolder f;
        // Taken before the staged script is rewritten. Taken afterwards, it would match the
        // changed file and the swap would go through.
        const auto manifest = f.manifest();
        SwapFolder::write_script(f.staged, "#!/bin/sh\necho otro\n");
        auto result = apply_staged_update(f.exe, f.staged, false, manifest);
        ASSERT_FALSE(result);
        // Only the start of the message is compared, up to the first 12 of the 64 hex digits of
        // the expected digest. That neither file was moved shows that the digest is compared
        // before the swap begins.
        EXPECT_TRUE(result.error().outermost().starts_with("SHA-256 no coincide (descarga corrupta o alterada). "
                                                           "Esperado " +
                                                           manifest.sha256.substr(0, 12)));
        EXPECT_EQ(read_file(f.exe), f.old_script);
        EXPECT_FALSE(fs::exists(f.old));
    }
    // With the link, the executable never leaves its name and only the extra .old name has to go.
    // With the two renames, the old version has to be moved back. The caller sees the same message
    // and the same files either way.
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "placing fails after the link" : "placing fails after the move, revert works");
        SwapFolder f;
        auto result = apply_staged_update(f.exe, f.staged, false, f.manifest(), failing_rename_of(f.staged, EACCES, links));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(), "No se pudo colocar el nuevo ejecutable (revertido)");
        EXPECT_EQ(read_file(f.exe), f.old_script);
        EXPECT_TRUE(f.executable(f.exe));
        EXPECT_FALSE(fs::exists(f.old));
        EXPECT_FALSE(fs::exists(f.staged)) << "a new download is needed";
    }
    {
        SCOPED_TRACE("placing and the revert both fail");
        SwapFolder f;
        // The old version has already been moved to .exe.old when both later renames fail, so that
        // is the only name under which it survives. The staged file is kept here, unlike after a
        // revert that worked.
        auto result =
            apply_staged_update(f.exe, f.staged, false, f.manifest(), failing_rename_of(f.staged, EACCES, false, EIO));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(),
                  "No se pudo colocar el nuevo ejecutable ni restaurar la version anterior (queda en .exe.old)");
        EXPECT_EQ(read_file(f.old), f.old_script);
        EXPECT_EQ(read_file(f.staged), f.new_script) << "kept for another try";
    }
    {
        SCOPED_TRACE("the old version cannot be moved aside");
        SwapFolder f;
        // The link has to be refused for this case, because only the way with two renames ever
        // renames the executable itself. Nothing has moved when that first rename fails, so both
        // files stay as they were.
        auto result =
            apply_staged_update(f.exe, f.staged, false, f.manifest(), failing_rename_of(f.exe, EACCES, false));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().outermost(), "No se pudo mover la version anterior (.exe.old)");
        EXPECT_EQ(read_file(f.exe), f.old_script);
        EXPECT_EQ(read_file(f.staged), f.new_script);
    }
    {
        SCOPED_TRACE("the new process cannot start");
        SwapFolder f;
        SwapSystem system = system_swap();
        system.relaunch = [](const fs::path&, std::span<const std::string>) -> std::expected<pid_t, Error> {
            return fail("posix_spawn fallo");
        };
        // The relaunch comes after the files are in place, so an error from here doesn't mean that
        // nothing was changed.
        auto result = apply_staged_update(f.exe, f.staged, true, f.manifest(), system);
        ASSERT_FALSE(result);
        // chain() joins the outer message and its cause with a colon, while outermost() in the
        // blocks above gives the outer message alone.
        EXPECT_EQ(result.error().chain(),
                  "Actualizacion aplicada, pero no se pudo relanzar la app automaticamente: posix_spawn fallo");
        EXPECT_EQ(read_file(f.exe), f.new_script) << "the swap stays done";
    }
}

// A rename changes which file the name leads to, while the running process keeps the file it has
// open. That is what lets the program be replaced without stopping it.
TEST(SelfUpdateSwap, RunningProgramIsReplacedWhileItRuns)
{
    SwapFolder f;
    // The loop has no end of its own, so the child is certain to be running during the swap and
    // has to be killed by the test.
    SwapFolder::write_script(f.exe, "#!/bin/sh\nwhile true; do sleep 0.05; done\n");
    const std::vector<std::string> argv {f.exe.string()};
    SpawnOptions options;
    options.search_path = false;
    auto child = spawn_process(argv, options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(apply_staged_update(f.exe, f.staged, false, f.manifest()));
    // Signal 0 delivers nothing and only reports whether the process exists.
    EXPECT_EQ(::kill(*child, 0), 0) << "still running";
    EXPECT_EQ(read_file(f.exe), f.new_script);
    ::kill(*child, SIGKILL);
    // A killed child stays in the process table until its parent collects it.
    wait_for_exit(*child);
}

// The window's install with restart and the exit step, on the harness's app.
struct InstallFixture {
    SwapFolder folder;
    // Counts every call, the refused ones too, since it goes up before relaunch_fails is looked
    // at.
    int relaunches = 0;
    bool relaunch_fails = false;
    // Declared last, after the members that its callback uses through this; for the same reason
    // the fixture can't be copied or moved to another address. The false turns automatic updates
    // off, so that only the test's own calls start anything.
    test::UpdaterHarness h {false, [this](StudioServices& services) {
                                services.updater.swap.relaunch = [this](const fs::path& exe,
                                                                        std::span<const std::string> argv)
                                    -> std::expected<pid_t, Error> {
                                    ++relaunches;
                                    if (relaunch_fails)
                                        return fail("posix_spawn fallo");
                                    // Starts the new script for real, so a test can look for the
                                    // args file as well as the counter.
                                    return spawn_relaunch(exe, argv);
                                };
                            }};
    InstallFixture()
    {
        h.executable = folder.exe;
        // Puts the app straight into Ready without a check or a download. The manifest is hashed
        // here, so a test that removes the staged file afterwards still holds a valid one.
        h.updater().state = update_state::Ready {folder.manifest(), folder.staged};
    }
};

// Closing the app also installs a staged update, so an install with restart has to mark itself as
// done before the close that it asks for.
TEST(SelfUpdateSwap, InstallWithRestartThenCloseDoesNotSwapTwice)
{
    InstallFixture f;
    f.h.updater().state = update_state::Available {test::test_manifest()};
    apply_update_and_restart(*f.h.app);
    // Index 3 is the place of Available in the state variant, so the call left the state as it
    // was.
    EXPECT_EQ(f.h.updater().state.index(), 3u) << "only Ready installs";
    EXPECT_EQ(read_file(f.folder.exe), f.folder.old_script);

    // The Available state above replaced the one set by the fixture, so Ready has to be built
    // again.
    f.h.updater().state = update_state::Ready {f.folder.manifest(), f.folder.staged};
    apply_update_and_restart(*f.h.app);
    ASSERT_TRUE(std::holds_alternative<update_state::Applying>(f.h.updater().state));
    EXPECT_EQ(std::get<update_state::Applying>(f.h.updater().state).version, "1.0.4");
    EXPECT_TRUE(f.h.updater().applied);
    EXPECT_TRUE(f.h.updater().close_requested);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(f.folder.args); }));
    EXPECT_EQ(read_file(f.folder.args), "--cleanup-old\n" + f.folder.old.string() + "\n");

    // One relaunch in total, and .old still holding the old script, show that the close left the
    // finished swap alone.
    f.h.app->on_exit();
    EXPECT_EQ(f.relaunches, 1);
    EXPECT_EQ(read_file(f.folder.old), f.folder.old_script);
    EXPECT_EQ(read_file(f.folder.exe), f.folder.new_script);
    EXPECT_FALSE(fs::exists(f.folder.staged));
}

// Here on_exit() is the only thing that installs: no button is pressed and nothing is started
// afterwards.
TEST(SelfUpdateSwap, QuietInstallAtClose)
{
    {
        SCOPED_TRACE("a Ready update is installed without a relaunch");
        InstallFixture f;
        f.h.app->on_exit();
        EXPECT_TRUE(f.h.updater().applied);
        EXPECT_EQ(f.relaunches, 0);
        EXPECT_EQ(read_file(f.folder.exe), f.folder.new_script);
        EXPECT_EQ(read_file(f.folder.old), f.folder.old_script);
        // The state isn't moved on by the quiet install; applied is what tells that it took place.
        EXPECT_TRUE(std::holds_alternative<update_state::Ready>(f.h.updater().state));
    }
    {
        SCOPED_TRACE("the staged file was deleted by hand");
        InstallFixture f;
        fs::remove(f.folder.staged);
        // A failed install at close has no window left to show it, so what counts is that the old
        // program remains and no .old file is left.
        f.h.app->on_exit();
        EXPECT_FALSE(f.h.updater().applied);
        EXPECT_EQ(read_file(f.folder.exe), f.folder.old_script);
        EXPECT_FALSE(fs::exists(f.folder.old));
    }
    {
        SCOPED_TRACE("a check started from Ready still installs at close");
        InstallFixture f;
        // The worker is never run, so the app closes while the check is still open. The staged
        // update has to be remembered during the check for the close to find it.
        start_update_check(*f.h.app, false);
        f.h.app->on_exit();
        EXPECT_TRUE(f.h.updater().applied);
        EXPECT_EQ(read_file(f.folder.exe), f.folder.new_script);
    }
}

TEST(SelfUpdateSwap, FailedInstallFromTheWindowShowsTheErrorAndKeepsRunning)
{
    {
        SCOPED_TRACE("staged file gone");
        InstallFixture f;
        fs::remove(f.folder.staged);
        apply_update_and_restart(*f.h.app);
        ASSERT_TRUE(std::holds_alternative<update_state::Error>(f.h.updater().state));
        // The text goes on with the cause, which comes from the system, so only the fixed part is
        // compared.
        EXPECT_TRUE(std::get<update_state::Error>(f.h.updater().state)
                        .text.starts_with("No se pudo colocar el nuevo ejecutable (revertido): "));
        EXPECT_FALSE(f.h.updater().close_requested);
    }
    {
        SCOPED_TRACE("relaunch refused");
        InstallFixture f;
        // Read by the callback at each relaunch, so setting it after the fixture is built is in
        // time.
        f.relaunch_fails = true;
        apply_update_and_restart(*f.h.app);
        ASSERT_TRUE(std::holds_alternative<update_state::Error>(f.h.updater().state));
        EXPECT_EQ(std::get<update_state::Error>(f.h.updater().state).text,
                  "Actualizacion aplicada, pero no se pudo relanzar la app automaticamente: posix_spawn fallo");
        EXPECT_FALSE(f.h.updater().close_requested);
        // The files have been swapped at this point, yet applied stays false because the install
        // as a whole ended in an error.
        EXPECT_FALSE(f.h.updater().applied);
        // The state is Error and no longer Ready, so the close finds nothing to install.
        f.h.app->on_exit();
        EXPECT_EQ(read_file(f.folder.old), f.folder.old_script) << "no second swap at close";
    }
    {
        SCOPED_TRACE("executable path unknown");
        InstallFixture f;
        // The path is asked for at install time, so replacing the function after the app was built
        // still has an effect.
        f.h.app->services.updater.executable_path = []() -> Result<fs::path> { return fail("readlink fallo"); };
        apply_update_and_restart(*f.h.app);
        EXPECT_EQ(std::get<update_state::Error>(f.h.updater().state).text,
                  "No se pudo ubicar el ejecutable actual: readlink fallo");
    }
}

} // namespace
} // namespace vl::app
