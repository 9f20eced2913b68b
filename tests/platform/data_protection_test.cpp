/*
 * Exercises the object from make_data_protection, which encrypts short strings with a key kept as
 * secret.key in a given folder. The fixture cases follow that key through its life: made by the
 * first protect, read back by later objects, refused when it does not fit, then replaced. The race
 * cases let two savers loose on an empty folder, as threads and then as processes, and check that
 * both blobs open with the key left on disk. Separate objects share nothing but the folder, so
 * building a new object on it is how a test proves that the key really came from disk.
 */
#include "platform/data_protection.hpp"

#include "support/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vl::platform::make_data_protection;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// Members are initialised in declaration order, so dir must stay first: the two paths are built
// from it. Neither level below dir is created here, which lets the tests see what protect creates
// by itself.
struct DataProtectionTest : testing::Test {
    TempDir dir;
    fs::path folder = dir / "data" / "studio";
    fs::path key_path = folder / "secret.key";
};

TEST_F(DataProtectionTest, RoundTripCreatesPrivateKeyOnFirstProtect)
{
    auto protection = make_data_protection(folder);
    // Building the object writes no key; that is left to the first protect.
    ASSERT_FALSE(fs::exists(key_path));

    auto blob = protection->protect("live_abc123");
    ASSERT_TRUE(blob) << blob.error().chain();
    EXPECT_EQ(blob->find("live_abc123"), std::string::npos);
    // Version byte, 12-byte nonce, ciphertext, 16-byte tag.
    EXPECT_EQ(blob->size(), 1 + 12 + 11 + 16u);

    // Both missing levels get 0700, the parent "data" as well as the last one.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(fs::file_size(key_path), 32u);

    auto plain = protection->unprotect(*blob);
    ASSERT_TRUE(plain) << plain.error().chain();
    EXPECT_EQ(*plain, "live_abc123");

    // A fresh nonce each time; a second object reads the same key file.
    auto again = make_data_protection(folder)->protect("live_abc123");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *blob);
    EXPECT_EQ(make_data_protection(folder)->unprotect(*again).value_or(""), "live_abc123");
}

// Empty text maps to an empty blob and back without a key, and a failed unprotect must leave no
// folder behind.
TEST_F(DataProtectionTest, EmptyAndUnprotectCreateNoKey)
{
    auto protection = make_data_protection(folder);
    // The fallback "x" tells a failure apart from a successful empty result.
    EXPECT_EQ(protection->protect("").value_or("x"), "");
    EXPECT_EQ(protection->unprotect("").value_or("x"), "");
    // 33 bytes is room for a version byte, a nonce, 4 bytes of ciphertext and a tag, so the
    // refusal cannot be put down to length alone.
    std::string some_blob(1 + 12 + 4 + 16, '\x01');
    EXPECT_FALSE(protection->unprotect(some_blob));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DataProtectionTest, DamagedOrForeignBlobsAreRefused)
{
    auto protection = make_data_protection(folder);
    std::string blob = protection->protect("secret-key").value();

    // Ten characters of text give a blob of 1 + 12 + 10 + 16 = 39 bytes. One bit is flipped in
    // each byte in turn, so damage to the version, nonce, ciphertext or tag has to be noticed.
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string flipped = blob;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        EXPECT_FALSE(protection->unprotect(flipped)) << "byte " << i;
    }
    // 20 bytes is less than the 29 that version, nonce and tag take together, so the length must
    // be checked before the blob is split.
    EXPECT_FALSE(protection->unprotect(blob.substr(0, 20)));

    // Another user's (or machine's) key cannot open it.
    auto other = make_data_protection(dir / "other");
    // Gives the second folder a key of its own; without this the refusal below would only show
    // that the key is missing.
    ASSERT_TRUE(other->protect("x"));
    EXPECT_FALSE(other->unprotect(blob));
}

TEST_F(DataProtectionTest, OwnKeyFileWithLooseModeIsTightenedAndUsed)
{
    auto protection = make_data_protection(folder);
    std::string blob = protection->protect("k").value();
    ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);

    // The same object has already used this key, yet unprotect must still look at the file again
    // to put its mode right.
    EXPECT_EQ(protection->unprotect(blob).value_or(""), "k");
    EXPECT_EQ(mode_of(key_path), 0600u);
}

// Files that are not our key: refused when unprotecting (the key loads empty), moved aside and
// replaced by a new key at the next protect.
TEST_F(DataProtectionTest, UnusableKeyFilesAreRefusedThenReplaced)
{
    // plant spoils a good key file in place. foreign_owner leaves the file's owner alone and
    // changes the uid the object expects instead, because giving a file to another user needs
    // privileges.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool foreign_owner;
    };
    const Case cases[] = {
        {"foreign owner", [](const fs::path&) {}, true},
        {"foreign owner, readable by others", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }, true},
        {"wrong size", [](const fs::path& p) { write_file(p, std::string(31, 'k')); }, false},
        {"directory",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         false},
        {"symbolic link",
         [](const fs::path& p) {
             // The link leads to the genuine key, so a loader that followed it would open the
             // blob; the refusal must come from the link itself.
             fs::path target = p.parent_path() / "target.key";
             fs::rename(p, target);
             fs::create_symlink(target, p);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        fs::path case_folder = case_dir / "studio";
        fs::path case_key = case_folder / "secret.key";
        // Made before plant runs, so this blob would open if the planted key were accepted.
        std::string blob = make_data_protection(case_folder)->protect("old-key").value();
        c.plant(case_key);
        uid_t owner = c.foreign_owner ? ::geteuid() + 1 : ::geteuid();
        auto protection = make_data_protection(case_folder, owner);

        EXPECT_FALSE(protection->unprotect(blob));

        auto fresh = protection->protect("new-key");
        ASSERT_TRUE(fresh) << fresh.error().chain();
        // symlink_status looks at the moved entry itself instead of following it, which matters
        // for the link case. The suffix is added to a temporary copy, so case_key keeps its value.
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(case_key) += ".bad")));
        // A new key file belongs to this process, which is still not the owner passed in for the
        // foreign cases, so reading it back is checked only for the others.
        if (!c.foreign_owner) {
            EXPECT_EQ(fs::file_size(case_key), 32u);
            EXPECT_EQ(mode_of(case_key), 0600u);
            EXPECT_EQ(protection->unprotect(*fresh).value_or(""), "new-key");
        }
    }
}

TEST(DataFolder, FollowsXdgDataHomeElseHome)
{
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    // The text is copied because setenv may invalidate what getenv returned. From here on the two
    // pointers only say whether the variable was set.
    std::string data = saved_data ? saved_data : "", home = saved_home ? saved_home : "";

    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(vl::platform::default_data_folder(), fs::path("/x/data/vintralume/studio"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(vl::platform::default_data_folder(), fs::path("/home/u/.local/share/vintralume/studio"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With neither variable usable the result is relative to the current folder.
    EXPECT_EQ(vl::platform::default_data_folder(), fs::path("./vintralume/studio"));

    // A variable that was unset is removed again, not left behind as an empty one.
    saved_data ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}


// Savers racing on the very first key (threads of one studio, or two studios) all succeed,
// and every blob opens with the key left on disk: the loser of the race uses the winner's key.
TEST(DataProtectionRace, FirstKeyMadeByConcurrentSaversIsShared)
{
    constexpr int rounds = 300;
    // The window for the race is narrow, so it is tried many times, with an untouched folder in
    // every round.
    for (int round = 0; round < rounds; ++round) {
        TempDir dir;
        fs::path folder = dir / "studio";
        std::string blobs[2];
        std::string errors[2];
        std::atomic<int> ready {0};
        auto save = [&](int i) {
            auto protection = make_data_protection(folder);
            // Each thread counts itself in and spins until both have arrived, so the two protect
            // calls start almost together. Each then writes only its own slot of blobs or errors,
            // which the main thread reads after the joins.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            auto blob = protection->protect("clave-" + std::to_string(i));
            if (blob)
                blobs[i] = *blob;
            else
                errors[i] = blob.error().chain();
        };
        std::thread first(save, 0), second(save, 1);
        first.join();
        second.join();
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(errors[i], "") << "round " << round;
            ASSERT_EQ(make_data_protection(folder)->unprotect(blobs[i]).value_or(""), "clave-" + std::to_string(i))
                << "round " << round;
        }
        // A .bad file would mean that one saver took the other's fresh key for an unusable one and
        // moved it aside.
        ASSERT_FALSE(fs::exists(folder / "secret.key.bad")) << "round " << round;
    }
}

TEST(DataProtectionRace, FirstKeyMadeByConcurrentProcessesIsShared)
{
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        TempDir dir;
        fs::path folder = dir / "studio";
        int go[2];
        // The pipe is the starting gate: nothing is written to it, and the children wait for its
        // end of file.
        ASSERT_EQ(::pipe(go), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            // The child closes its copy of the write end first; while that stayed open, its own
            // read would wait forever. It leaves through _exit, so it does not run the destructor
            // of dir, which the parent still needs.
            if (children[i] == 0) {
                ::close(go[1]);
                char start;
                (void)!::read(go[0], &start, 1); // both start when the parent closes the pipe
                auto blob = make_data_protection(folder)->protect("clave-" + std::to_string(i));
                if (!blob)
                    ::_exit(2);
                write_file(dir / ("blob" + std::to_string(i)), *blob);
                ::_exit(0);
            }
        }
        ::close(go[0]);
        ::close(go[1]);
        // Both children are collected before any blob is read, so the files are complete. Exit
        // code 2 reports a failed protect.
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(make_data_protection(folder)->unprotect(read_file(dir / ("blob" + std::to_string(i)))).value_or(""),
                      "clave-" + std::to_string(i))
                << "round " << round;
    }
}

} // namespace
