/*
 * Exercises the file helpers against real entries in a temporary directory, then the big-endian
 * byte helpers in memory. Reading must accept regular files within a size limit and refuse the
 * rest; replacing must leave either the old content or the new under the final name, with no stray
 * files. The byte helpers are checked by writing a known sequence and reading it back at the
 * matching offsets.
 */
#include "base/file_io.hpp"

#include "base/big_endian.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithoutBlocking)
{
    TempDir dir;
    // The explicit length keeps the zero byte and what follows; a plain literal would end at "a".
    write_file(dir / "file", std::string("a\0b", 3));
    fs::create_directory(dir / "folder");
    // A fifo with no writer would block an ordinary open for reading, so a reader that waits would
    // hang the test here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "file", dir / "link");

    EXPECT_EQ(vl::read_regular_file(dir / "file").value_or(""), std::string("a\0b", 3));
    EXPECT_EQ(vl::read_regular_file(dir / "link").value_or(""), std::string("a\0b", 3));
    struct Case {
        const char* name;
        bool follow;
        uint64_t max_bytes;
        const char* error;
    };
    // The link is refused just because following is off; the same link was read above. The file
    // holds 3 bytes, so a limit of 2 fails during the read, after a successful open.
    const Case refused[] = {
        {"missing", true, UINT64_MAX, "open fallo"},
        {"folder", true, UINT64_MAX, "open fallo"},
        {"fifo", true, UINT64_MAX, "open fallo"},
        {"link", false, UINT64_MAX, "open fallo"},
        {"file", true, 2, "read fallo"},
    };
    for (const auto& c : refused) {
        auto content = vl::read_regular_file(dir / c.name, c.follow, c.max_bytes);
        ASSERT_FALSE(content) << c.name;
        EXPECT_EQ(content.error().outermost(), c.error) << c.name;
    }
    // The limit is inclusive: 3 bytes pass with a limit of 3.
    EXPECT_TRUE(vl::read_regular_file(dir / "file", true, 3));
}

TEST(ReplaceFileAtomically, NewContentOrTheOldOneAndNoLeftovers)
{
    TempDir dir;
    fs::path path = dir / "settings.json";
    ASSERT_TRUE(vl::replace_file_atomically(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A step before the rename that fails keeps the old file.
    auto refused = vl::replace_file_atomically(path, "second", {.before_rename = [] { return vl::Status(vl::fail("no")); }});
    ASSERT_FALSE(refused);
    // The hook's error comes back as it stands, with no context added.
    EXPECT_EQ(refused.error().chain(), "no");
    EXPECT_EQ(read_file(path), "first");

    ASSERT_TRUE(vl::replace_file_atomically(path, "third", {.mode = 0755, .sync = true, .before_rename = {}}));
    EXPECT_EQ(read_file(path), "third");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // One entry remains after two replacements and a refused one, so no temporary file outlived
    // its attempt.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A link at the final name is replaced, never written through.
    write_file(dir / "victim", "victim");
    fs::remove(path);
    fs::create_symlink(dir / "victim", path);
    ASSERT_TRUE(vl::replace_file_atomically(path, "fourth"));
    EXPECT_FALSE(fs::is_symlink(path));
    // Writing through the link would have changed this file.
    EXPECT_EQ(read_file(dir / "victim"), "victim");
}

TEST(BigEndian, WritesAndReadsMostSignificantFirst)
{
    // The widths 2 + 3 + 4 + 8 make 17 bytes, 0x11, holding 1 to 17 in order; a swapped byte
    // breaks the sequence. The fields start at offsets 0, 2, 5 and 9.
    std::vector<uint8_t> out;
    vl::put_be16(out, 0x0102);
    vl::put_be24(out, 0x030405);
    vl::put_be32(out, 0x06070809);
    vl::put_be64(out, 0x0A0B0C0D0E0F1011);
    std::vector<uint8_t> expected(0x11);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(out, expected);
    std::span<const uint8_t> in(out);
    EXPECT_EQ(vl::get_be16(in), 0x0102u);
    EXPECT_EQ(vl::get_be24(in.subspan(2)), 0x030405u);
    EXPECT_EQ(vl::get_be32(in.subspan(5)), 0x06070809u);
    EXPECT_EQ(vl::get_be64(in.subspan(9)), 0x0A0B0C0D0E0F1011u);
    // Overwrites the first four bytes in place, where the put functions append.
    vl::store_be32(out.data(), 0xFFFEFDFC);
    EXPECT_EQ(vl::get_be32(in), 0xFFFEFDFCu);
}

} // namespace
