/*
 * Checks the clean-up after an update in its two steps: first choosing which leftover files may
 * go, then deleting them. The choice depends on the command line, the path of the running
 * executable and what lies beside it. Deletion takes the resulting paths in order and retries each
 * one for a limited time. Real files in a temporary folder show what is gone, and a manual clock
 * measures the waits without spending them.
 */
#include "app/process_entry.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>


namespace vl::app {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(CleanupList, OnlyOurOwnPreviousExecutableIsEverListed)
{
    test::TempDir dir;
    const auto exe = dir.path() / "vintralume-studio";
    const auto old_path = dir.path() / "vintralume-studio.exe.old";
    const std::string old_text = old_path.string();
    // The doubled separator makes a different string but an equal path, so the comparison has to
    // work on paths. The old file exists in that case too, and still only one entry may result.
    const std::string doubled = dir.path().string() + "//vintralume-studio.exe.old";
    const std::string foreign = (dir.path() / "documento-importante.txt").string();
    test::write_file(dir.path() / "documento-importante.txt", "no tocar");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool old_exists;
        Paths expected;
    };
    // A flagged path is listed even before its file exists. Where a flag is expected to add
    // nothing, the old file is left out, since its mere presence would put it on the list.
    const std::vector<Case> cases = {
        {"no flag, no old file: nothing to do", {"studio"}, false, {}},
        {"no flag, an old file: listed", {"studio"}, true, {old_path}},
        {"the updater's flag: listed once", {"studio", "--cleanup-old", old_text}, true, {old_path}},
        {"the flag before the file exists", {"studio", "--cleanup-old", old_text}, false, {old_path}},
        {"flag twice: only the first counts", {"studio", "--cleanup-old", foreign, "--cleanup-old", old_text}, false, {}},
        {"flag last: adds nothing", {"studio", "--cleanup-old"}, false, {}},
        {"a//b equals a/b", {"studio", "--cleanup-old", doubled}, true, {doubled}},
        {"a foreign path is ignored", {"studio", "--cleanup-old", foreign}, false, {}},
        {"the program path is not scanned", {"--cleanup-old", old_text}, false, {}},
    };
    for (const Case& c : cases) {
        // Each case starts without the old file; removing a missing file is not an error.
        std::filesystem::remove(old_path);
        if (c.old_exists)
            test::write_file(old_path, "old");
        EXPECT_EQ(build_cleanup_list(c.args, exe), c.expected) << c.what;
    }
    // Without our own path no flagged path can be checked: nothing at all.
    EXPECT_EQ(build_cleanup_list(std::vector<std::string> {"studio", "--cleanup-old", old_text}, std::nullopt), Paths {});
    EXPECT_EQ(test::read_file(dir.path() / "documento-importante.txt"), "no tocar");
}

TEST(CleanupList, StaleStagedDownloadIsDeletedAtOnce)
{
    test::TempDir dir;
    const auto exe = dir.path() / "vintralume-studio";
    test::write_file(dir.path() / "vintralume-studio.exe.new", "a half download");
    // The staged file is gone after building the list and is not part of it, so this call changes
    // the disk by itself.
    EXPECT_EQ(build_cleanup_list(std::vector<std::string> {"studio"}, exe), Paths {});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "vintralume-studio.exe.new"));
}

TEST(CleanupLeftovers, RetriesEachPathThenGoesOn)
{
    test::TempDir dir;
    test::ManualClock clock;
    // A path that never existed: one look, no wait.
    cleanup_update_leftovers({dir.path() / "nada"}, clock);
    EXPECT_EQ(clock.elapsed(), std::chrono::nanoseconds(0));

    // A file that stays locked (its old process still runs): 25 attempts 150 ms apart, then the
    // next path.
    test::write_file(dir.path() / "a.exe.old", "x");
    test::write_file(dir.path() / "b.exe.old", "y");
    std::vector<std::filesystem::path> attempts;
    cleanup_update_leftovers({dir.path() / "a.exe.old", dir.path() / "b.exe.old"}, clock,
                             [&](const std::filesystem::path& path) {
                                 // This stands in for the real deletion and records each try. The
                                 // first path fails 25 times, the second succeeds at once, which
                                 // makes 26.
                                 attempts.push_back(path);
                                 if (path.filename() == "a.exe.old")
                                     return false;
                                 std::filesystem::remove(path);
                                 return true;
                             });
    EXPECT_EQ(attempts.size(), 26u);
    // The wait also follows the last failed try: 25 × 150 = 3750 ms, not 24 × 150. The second path
    // adds none.
    EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(25 * 150));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a.exe.old"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.exe.old"));

    // Only a regular file is deleted: a folder or a link under that name stays.
    std::filesystem::create_directory(dir.path() / "c.exe.old");
    // The link's target is a regular file, so a check that follows links would take the link for
    // one.
    std::filesystem::create_symlink(dir.path() / "objetivo", dir.path() / "d.exe.old");
    test::write_file(dir.path() / "objetivo", "z");
    cleanup_update_leftovers({dir.path() / "c.exe.old", dir.path() / "d.exe.old"}, clock);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "c.exe.old"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "d.exe.old"));
    EXPECT_EQ(test::read_file(dir.path() / "objetivo"), "z");
}

} // namespace
} // namespace vl::app
