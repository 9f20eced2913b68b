/*
 * Gives each test its own folder and small helpers to read, write and inspect files in it. TempDir
 * creates the folder on construction and removes the tree on destruction, ignoring errors there.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vl::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-test-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data()))
        std::abort();
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // A test may have taken away its own access to the folder; without these bits the removal
    // would fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

mode_t mode_of(const std::filesystem::path& path)
{
    // Zeroed so that a failed lstat(), which EXPECT_EQ reports without stopping, yields mode 0.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace vl::test
