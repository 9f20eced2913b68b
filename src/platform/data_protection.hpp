#pragma once
// Data protection for the current user: keeps secrets (stream keys) out of plain text on disk.
// protect() output can only be unprotected by the same user on the same machine.

#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vl::platform {

class DataProtection {
public:
    virtual ~DataProtection() = default;

    // Protects `plain`; an empty string protects to an empty string (no key is needed for it).
    virtual Result<std::string> protect(std::string_view plain) = 0;
    // The bytes given to protect(); an error when `blob` is damaged or was protected elsewhere.
    virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// The per-user data folder: $XDG_DATA_HOME or ~/.local/share, then "vintralume/studio";
// "./vintralume/studio" when neither is known.
std::filesystem::path default_data_folder();

// Protection with the user key kept in `folder`/secret.key. The key file must belong to `owner`.
std::unique_ptr<DataProtection> make_data_protection(std::filesystem::path folder, uid_t owner);
std::unique_ptr<DataProtection> make_data_protection(std::filesystem::path folder);

// The protection of the current user, with its key in default_data_folder().
DataProtection& default_data_protection();

} // namespace vl::platform
