#pragma once
// Whole files: reading a regular file, writing every byte, replacing a file atomically, and the
// clean-up of the temporary files a killed replace leaves behind.

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vl {

// The whole content of the regular file at `path`. A FIFO, device or folder there is refused
// without blocking (open fails with EINVAL or EISDIR); a file longer than `max_bytes` with EFBIG.
// Errors are fail_os ("<call> fallo" with the system's cause).
Result<std::string> read_regular_file(const std::filesystem::path& path, bool follow_symlink = true,
                                      uint64_t max_bytes = UINT64_MAX);

// Writes every byte (restarting after EINTR and short writes); "write fallo" on error.
Status write_all(int fd, std::span<const uint8_t> bytes);
Status write_all(int fd, std::string_view bytes);

// A new file beside `path`, named "<path>.XXXXXX", created exclusively with mode 0600 (never
// through a link planted at that name).
struct TemporaryFile {
    UniqueFd fd;
    std::filesystem::path path;
};
Result<TemporaryFile> create_temporary_beside(const std::filesystem::path& path);

struct ReplaceOptions {
    mode_t mode = 0600;
    bool sync = false; // fsync the file before the rename and the folder after it
    // Runs after the new content is complete and before the rename; an error keeps `path` as it was.
    std::function<Status()> before_rename;
};

// Writes `bytes` to a temporary file beside `path` and renames it over `path`: readers see the old
// content or the new, never a mix. On any failure the temporary file is removed and `path` is
// left as it was.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const ReplaceOptions& options = {});

// Removes the temporary files create_temporary_beside(`path`) left (a process killed mid-way)
// whose last change is older than `min_age`. Best effort: failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& path,
                              std::chrono::seconds min_age = std::chrono::seconds(60));

} // namespace vl
