/*
 * Checks how the home, config, data and videos folders are worked out from environment variables
 * and from the user-dirs.dirs file. Environment clears the relevant variables, sets those of one
 * case and restores the old ones on destruction, so the machine's own settings do not leak into
 * the results. The variables belong to the whole process, so these tests must not run beside
 * threads that read or change them.
 */
#include "platform/folders.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;
using vl::test::write_file;

// Sets the variables for one case and puts back what was there.
class Environment {
public:
    // Only the four names in the loop are saved and cleared. A variable outside that list would be
    // set here and stay set after the test.
    explicit Environment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_VIDEOS_DIR"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (auto [name, value] : values)
            ::setenv(name, value, 1);
    }
    ~Environment()
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }

private:
    // nullopt stands for a variable that was not set, which differs from one set to an empty
    // string.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// One rule for every variable: unset, empty or relative values are ignored.
TEST(KnownFolders, AbsoluteValuesOnlyThenTheHomeFolder)
{
    using Folder = std::optional<fs::path>;
    struct Case {
        const char* what;
        std::initializer_list<std::pair<const char*, const char*>> env;
        // An empty Folder means that no folder can be told; without a home, only the absolute XDG
        // values still give a result.
        Folder home, config, data, videos;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, {}},
        {"home only", {{"HOME", "/h"}}, "/h", "/h/.config", "/h/.local/share", "/h/Videos"},
        {"xdg values", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_VIDEOS_DIR", "/v"}},
         "/h", "/c", "/d", "/v"},
        {"relative values", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_DATA_HOME", "./d"}, {"XDG_VIDEOS_DIR", "v"}},
         "/h", "/h/.config", "/h/.local/share", "/h/Videos"},
        {"empty values", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_VIDEOS_DIR", ""}},
         "/h", "/h/.config", "/h/.local/share", "/h/Videos"},
        {"relative home", {{"HOME", "h"}}, {}, {}, {}, {}},
        {"xdg values without home", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, {}, "/c", "/d", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Destroyed at the end of each pass, so every case starts from the original environment.
        Environment env(c.env);
        EXPECT_EQ(vl::platform::home_folder(), c.home);
        EXPECT_EQ(vl::platform::config_home(), c.config);
        EXPECT_EQ(vl::platform::data_home(), c.data);
        EXPECT_EQ(vl::platform::videos_folder(), c.videos);
    }
}

TEST(KnownFolders, VideosFolderFromUserDirsWithoutBlockingOnAFifo)
{
    TempDir dir;
    fs::create_directories(dir / "config");
    // The temporary path behind c_str() lives until the constructor has returned, and setenv
    // copies the text.
    Environment env({{"HOME", dir.path().c_str()}, {"XDG_CONFIG_HOME", (dir / "config").c_str()}});
    write_file(dir / "config" / "user-dirs.dirs",
               "XDG_VIDEOS_DIR=\"$HOME/V\xC3\xAD" "deos\"\nXDG_MUSIC_DIR=\"$HOME/M\"\n");
    // The literal is split because the "de" after \xAD would otherwise be read as more hex digits.
    EXPECT_EQ(vl::platform::videos_folder(), dir / "V\xC3\xAD" "deos");
    write_file(dir / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"relative/v\"\n");
    EXPECT_EQ(vl::platform::videos_folder(), dir / "Videos");
    fs::remove(dir / "config" / "user-dirs.dirs");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "config" / "user-dirs.dirs").c_str(), 0600), 0);
    EXPECT_EQ(vl::platform::videos_folder(), dir / "Videos");
}

} // namespace
