#include "platform/folders.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace vl::platform {

Status make_private_folders(const std::filesystem::path& folder)
{
    std::filesystem::path partial;
    for (const auto& part : folder) {
        if (part.empty())
            continue;
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0)
            continue;
        int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return fail_os("mkdir", error == EEXIST ? ENOTDIR : error);
    }
    return {};
}

} // namespace vl::platform
