/*
 * Runs the folder and image pickers and the folder openers against shell scripts standing in for
 * the desktop tools, then compares the recorded argument lists and returned paths. The fixture
 * puts its script directory first on PATH; a test sets the dialog's reply, calls the function and
 * reads back the record the script left in the temp directory. PATH and the working directory
 * belong to the whole process, so each change to them is undone. A last test, outside the fixture,
 * covers the start-up guard and error wrapping.
 */
#include "platform/mf_guard.hpp"
#include "platform/shell.hpp"

#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// Puts fake `zenity` and `xdg-open` on PATH. Each writes its arguments, one per NUL, to
// <name>.args; zenity then prints answer.txt and exits with the code in code.txt.
class FakeShell : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bin_);
        // `$0` is bin/<name>, so `/../` puts the record in the temp directory itself, as in
        // zenity.args. It is written as .tmp and then renamed, so a poller that sees the .args
        // file finds it complete. Without .answer and .code files, as for xdg-open, the script
        // prints nothing and exits with 0.
        const std::string script = "#!/bin/sh\n"
                                   "out=\"$(dirname \"$0\")/../$(basename \"$0\")\"\n"
                                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                                   "mv \"$out.tmp\" \"$out.args\"\n"
                                   "[ -f \"$out.answer\" ] && cat \"$out.answer\"\n"
                                   "exit $(cat \"$out.code\" 2>/dev/null || echo 0)\n";
        for (const char* name : {"zenity", "xdg-open"}) {
            write_file(bin_ / name, script);
            chmod((bin_ / name).c_str(), 0755);
        }
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The old PATH stays behind the fakes because the script itself needs dirname, basename,
        // mv and cat.
        use_path(bin_.string() + ":" + old_path_);
    }
    void TearDown() override { use_path(old_path_); }

    void use_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

    void answer(std::string_view text, int code = 0)
    {
        write_file(dir_ / "zenity.answer", text);
        write_file(dir_ / "zenity.code", std::to_string(code));
    }

    std::vector<std::string> args_of(const char* name)
    {
        std::string raw = read_file(dir_ / (std::string(name) + ".args"));
        std::vector<std::string> args;
        size_t start = 0;
        // Each argument ends with a NUL, the last one too: "a\0b\0" gives ends 1 and 3, hence
        // {"a", "b"}. Empty arguments and ones with newlines survive.
        for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(raw.substr(start, end - start));
        return args;
    }

    // xdg-open runs detached: wait (bounded) for its record.
    std::vector<std::string> wait_for_open()
    {
        const fs::path record = dir_ / "xdg-open.args";
        // At most 500 waits of 10 ms, about 5 s.
        for (int i = 0; i < 500 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto args = args_of("xdg-open");
        // Without this, the next wait in the same test would return at once with the old record.
        fs::remove(record);
        return args;
    }

    TempDir dir_;
    // Initialized from dir_, so it must stay declared after it.
    fs::path bin_ = dir_ / "bin";
    std::string old_path_;
};

TEST_F(FakeShell, PickersPassTheirArgvAndReturnTheAnswerUnchanged)
{
    // Just one trailing newline is dropped: a reply ending in two keeps the first, and spaces at
    // either end stay. A nonzero exit code discards the reply even when a path was printed, and a
    // reply with nothing before the newline counts as no choice.
    struct Case {
        std::string output;
        int code;
        std::optional<fs::path> result;
    } cases[] = {
        {"/home/ana/Mis Vídeos/it's \"$(rm -rf ~)\" `x`\n", 0, "/home/ana/Mis Vídeos/it's \"$(rm -rf ~)\" `x`"},
        {"/ruta/espacio final \n\n", 0, "/ruta/espacio final \n"},
        {"-empieza con guion\n", 0, "-empieza con guion"},
        {"/sin/salto", 0, "/sin/salto"},
        {" /con espacio delante\n", 0, " /con espacio delante"},
        {"/cancelado\n", 1, std::nullopt},
        {"\n", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        answer(c.output, c.code);
        EXPECT_EQ(pick_recordings_folder(), c.result) << c.output;
        EXPECT_EQ(pick_image_file(), c.result) << c.output;
    }
    // The last case left an empty reply; the pickers need a path again to succeed. Each run
    // overwrites zenity.args, so the arguments are checked straight after each call.
    answer("/x\n");
    ASSERT_TRUE(pick_recordings_folder());
    EXPECT_EQ(args_of("zenity"), (std::vector<std::string> {"--file-selection", "--directory",
                                                            "--title=Elegir carpeta para grabaciones MP4"}));
    ASSERT_TRUE(pick_image_file());
    EXPECT_EQ(args_of("zenity"),
              (std::vector<std::string> {"--file-selection", "--title=Seleccionar imagen o logo (PNG / JPG)",
                                         "--file-filter=Imagenes (PNG, JPG) | *.[pP][nN][gG] *.[jJ][pP][gG] *.[jJ][pP][eE][gG]"}));
}

TEST_F(FakeShell, MissingZenityGivesNothing)
{
    TempDir empty;
    // PATH is now this empty directory alone, so a zenity installed on the machine cannot be found
    // either.
    use_path(empty.path().string());
    EXPECT_EQ(pick_recordings_folder(), std::nullopt);
    EXPECT_EQ(pick_image_file(), std::nullopt);
}

TEST_F(FakeShell, OpenFolderOpensTheFileFolderOrCreatesIt)
{
    // An existing recording: its folder is opened.
    const fs::path recordings = dir_ / "Grabaciones 'en vivo' $(date)";
    fs::create_directories(recordings);
    write_file(recordings / "directo 1.mp4", "x");
    open_folder(recordings / "directo 1.mp4");
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {recordings.string()}));

    // A folder that does not exist yet is created first.
    const fs::path missing = dir_ / "nueva \"carpeta\"" / "-sub";
    open_folder(missing);
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {missing.string()}));
    EXPECT_TRUE(fs::is_directory(missing));

    // A relative path that looks like an option goes out absolute.
    const fs::path before = fs::current_path();
    // The relative name resolves against the working directory at the time of the call, so the old
    // one can be restored before the wait.
    fs::current_path(dir_.path());
    open_folder("-carpeta");
    fs::current_path(before);
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {(dir_ / "-carpeta").string()}));

    // A folder whose name has a dot is still a folder: made and opened, never its parent.
    const fs::path dotted = dir_ / "Videos" / "Grabaciones.2024";
    open_folder(dotted);
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {dotted.string()}));
    EXPECT_TRUE(fs::is_directory(dotted));

    // A symbolic link to a file is not a file: it is opened as given.
    fs::create_symlink(recordings / "directo 1.mp4", dir_ / "enlace.mp4");
    open_folder(dir_ / "enlace.mp4");
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {(dir_ / "enlace.mp4").string()}));
}

TEST_F(FakeShell, OpenExistingFolderCreatesNothing)
{
    // The folder of a saved recording moved away since, folder and all: opened as it was
    // named, nothing made in its place.
    const fs::path vanished = dir_ / "ya no" / "Grabaciones.2024";
    open_existing_folder(vanished);
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {vanished.string()}));
    // Checks the parent, which would exist if any part of the path had been created.
    EXPECT_FALSE(fs::exists(dir_ / "ya no"));

    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    open_existing_folder("-carpeta");
    fs::current_path(before);
    EXPECT_EQ(wait_for_open(), (std::vector<std::string> {(dir_ / "-carpeta").string()}));
    EXPECT_FALSE(fs::exists(dir_ / "-carpeta"));
}

TEST_F(FakeShell, OpenFolderWithoutXdgOpenDoesNothing)
{
    TempDir empty;
    use_path(empty.path().string());
    open_folder(dir_ / "algo");
    // The folder is still created although nothing can open it, and the call returns normally.
    EXPECT_TRUE(fs::is_directory(dir_ / "algo"));
}

TEST(MfGuard, StartsAndErrorsFollowTheConvention)
{
    auto guard = start_media_foundation();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->mf_started());

    EXPECT_TRUE(check_hresult(0, "MFStartup fallo"));
    // Positive codes count as success like 0; the negative one below is the failure.
    EXPECT_TRUE(check_hresult(7, "MFStartup fallo"));
    auto failed = check_hresult(-ENODEV, "CreateCaptureSession fallo");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outermost(), "CreateCaptureSession fallo");
    // Two messages: the given text outermost, and a cause beneath it; the chain must contain the
    // numeric code.
    EXPECT_EQ(failed.error().messages().size(), 2u);
    EXPECT_NE(failed.error().chain().find(std::to_string(-ENODEV)), std::string::npos);
}

} // namespace
} // namespace vl::platform
