/*
 * Reads whole files and replaces them by way of a temporary file renamed over the target.
 * replace_file_atomically runs create_temporary_beside, write_all and the rename in that order,
 * while remove_stale_temporaries finds leftovers by the shape of their names. Failed system calls
 * are reported with their errno, except in that clean-up.
 */
#include "base/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vl {

namespace {

// mkostemp needs the name to end in six X's and fills them in. The length also decides which names
// the clean-up matches.
constexpr std::string_view temporary_suffix = ".XXXXXX";

bool is_temporary_name_of(std::string_view name, std::string_view base)
{
    // For base "a.txt", "a.txt.Ab12Cd" passes and "a.txt.bak" does not. The size test comes first,
    // so name[base.size()] is in range.
    if (name.size() != base.size() + temporary_suffix.size() || !name.starts_with(base) || name[base.size()] != '.')
        return false;
    for (char c : name.substr(base.size() + 1)) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum)
            return false;
    }
    return true;
}

// A rename changes the folder's entries, which an fsync of the file alone need not make durable. A
// bare file name has no parent, so the current folder is used.
Status sync_folder_of(const std::filesystem::path& path)
{
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail_os("open", errno);
    if (::fsync(fd.get()) != 0)
        return fail_os("fsync", errno);
    return {};
}

} // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, bool follow_symlink, uint64_t max_bytes)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_symlink ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd)
        return fail_os("open", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail_os("fstat", errno);
    // The type is taken from the open descriptor, so the file checked is the one read even if the
    // path changes meanwhile.
    if (!S_ISREG(st.st_mode))
        return fail_os("open", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return fail_os("read", EFBIG);
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail_os("read", errno);
        if (n == 0)
            break;
        // Checked again while reading, because the file can grow after fstat and some files report
        // size 0 yet have content.
        if (content.size() + static_cast<size_t>(n) > max_bytes)
            return fail_os("read", EFBIG);
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

Status write_all(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail_os("write", errno);
        // Treated as an error because retrying a write that makes no progress could loop forever.
        if (n == 0)
            return fail_os("write", EIO);
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
}

Status write_all(int fd, std::string_view bytes)
{
    return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<TemporaryFile> create_temporary_beside(const std::filesystem::path& path)
{
    // mkostemp writes the chosen letters into this string, so it must be mutable and afterwards
    // holds the real path.
    std::string name = path.string() + std::string(temporary_suffix);
    // mkostemp opens with O_CREAT|O_EXCL: a link at the chosen name makes it pick another.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return fail_os("mkstemp", errno);
    return TemporaryFile {UniqueFd(fd), std::filesystem::path(std::move(name))};
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const ReplaceOptions& options)
{
    TemporaryFile temp = VL_TRY(create_temporary_beside(path));
    Status written = write_all(temp.fd.get(), bytes);
    // mkostemp already creates the file with mode 0600. Each step from here runs only while
    // `written` holds, so the first error is the one returned.
    if (written && options.mode != 0600 && ::fchmod(temp.fd.get(), options.mode) != 0)
        written = fail_os("fchmod", errno);
    // Must precede the rename, or a crash could leave the final name on content that never reached
    // the disk.
    if (written && options.sync && ::fsync(temp.fd.get()) != 0)
        written = fail_os("fsync", errno);
    // Closed even after an earlier failure. Some file systems report write errors only at close,
    // so its result is checked before the rename.
    if (temp.fd.close() != 0 && written)
        written = fail_os("close", errno);
    if (written && options.before_rename)
        written = options.before_rename();
    if (written && ::rename(temp.path.c_str(), path.c_str()) != 0)
        written = fail_os("rename", errno);
    if (!written) {
        ::unlink(temp.path.c_str());
        return written;
    }
    if (options.sync)
        return sync_folder_of(path);
    return {};
}

void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds min_age)
{
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string base = path.filename().string();
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd)
        return;
    // closedir also closes the stream's descriptor, so the stream gets a duplicate and folder_fd
    // stays usable for fstatat and unlinkat.
    DIR* dir = ::fdopendir(::dup(folder_fd.get()));
    if (!dir)
        return;
    std::time_t now = std::time(nullptr);
    while (dirent* entry = ::readdir(dir)) {
        if (!is_temporary_name_of(entry->d_name, base))
            continue;
        struct stat st {};
        // A matching name is not enough: links, folders and other users' files are left alone.
        if (::fstatat(folder_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // A younger file may belong to a replace still running. With 60 seconds, one changed 59
        // seconds ago stays.
        if (now - st.st_mtime >= min_age.count())
            ::unlinkat(folder_fd.get(), entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace vl
