#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vl::test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// The permission bits of `path` itself (a link is not followed); a missing file fails the test.
mode_t mode_of(const std::filesystem::path& path);

} // namespace vl::test
